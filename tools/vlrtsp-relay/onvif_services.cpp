// SPDX-License-Identifier: LGPL-2.1-or-later
#include "onvif_services.h"

#include <gio/gio.h>

#include <cstring>

#include "onvif_device.h"
#include "onvif_media.h"
#include "soap_envelope.h"

namespace relay {

namespace {

// Carries an ONVIF request over HTTP from raw body to SOAP answer. The answer method checks path,
// HTTP method, envelope, login and namespace in that order, and the first check that fails sends
// its fault and ends the request. The login comes after parsing because the token it judges
// travels inside the envelope. Whatever the outcome, the reply goes out through send, which wraps
// the body in an envelope.
constexpr const char* prefix = "/onvif/";

void send(SoupServerMessage* message, const soap::answer& a) {
  const std::string text = soap::wrap(a.body);
  soup_server_message_set_status(message, a.status, nullptr);
  // The text is a local that ends with this function, so libsoup has to take a copy.
  soup_server_message_set_response(message, "application/soap+xml; charset=utf-8", SOUP_MEMORY_COPY,
                                   text.data(), text.size());
}

// The calls a client makes before it knows how to log in.
bool before_login(const soap::element& call) {
  // Names alone are compared here; a listed name in the wrong namespace still meets the namespace
  // check in answer.
  static const char* const names[] = {"GetSystemDateAndTime", "GetServices",
                                      "GetServiceCapabilities", "GetWsdlUrl",
                                      "GetEndpointReference"};
  for (const char* n : names)
    if (call.name == n) return true;
  return false;
}

// The address this connection reached, so that every URL in the answer works
// from where the client stands.
std::string local_host(SoupServerMessage* message) {
  GSocketAddress* local = soup_server_message_get_local_address(message);
  // Without an IP socket address there is nothing to name, so the loopback address stands in.
  if (!local || !G_IS_INET_SOCKET_ADDRESS(local)) return "127.0.0.1";
  // The address is borrowed from the socket address and must not be released; only the string made
  // from it is freed.
  GInetAddress* address = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(local));
  char* text = g_inet_address_to_string(address);
  std::string host = text;
  g_free(text);
  // An IPv4 client on a dual-stack socket shows up as a mapped IPv6 address. Dropping the seven
  // characters of "::ffff:" leaves the plain dotted form, which needs no brackets.
  if (host.rfind("::ffff:", 0) == 0 && host.find('.') != std::string::npos) return host.substr(7);
  // A URL needs brackets round an IPv6 address, or its colons would run into the port.
  return g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6 ? "[" + host + "]" : host;
}

std::string request_body(SoupServerMessage* message) {
  GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(message));
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(body, &size));
  // GLib may give a null pointer for an empty body, and a string must not be built from one.
  std::string text = data ? std::string(data, size) : std::string();
  g_bytes_unref(body);
  return text;
}

}  // namespace

onvif_services::onvif_services(const options& o, const feed_list& feeds, login* guard)
    : options_(o), feeds_(feeds), guard_(guard) {}

bool onvif_services::serves(const std::string& path) { return path.rfind(prefix, 0) == 0; }

void onvif_services::refuse(SoupServerMessage* message, unsigned status,
                            const std::string& reason) {
  send(message, {status, soap::fault("Sender", "ter:InvalidArgs", reason)});
}

void onvif_services::answer(SoupServerMessage* message, const std::string& path) {
  const bool device = path == "/onvif/device_service";
  if (!device && path != "/onvif/media_service")
    return send(message, {404, soap::fault("Sender", "ter:InvalidArgs", "no such service")});
  if (std::strcmp(soup_server_message_get_method(message), "POST") != 0)
    return send(message, {405, soap::fault("Sender", "ter:InvalidArgs", "POST a SOAP envelope")});
  soap::envelope request;
  std::string problem;
  const soap::parse_outcome read = soap::parse_envelope(request_body(message), request, problem);
  if (read == soap::parse_outcome::not_soap12)
    return send(message, {400, soap::fault("VersionMismatch", "ter:WellFormed", problem)});
  if (read != soap::parse_outcome::ok)
    return send(message, soap::sender_fault("ter:WellFormed", problem));
  // Reached only when parsing succeeded. The element belongs to request, which has to outlive
  // call.
  const soap::element& call = *request.action;
  // A null guard admits everyone, and so do the calls that before_login lists.
  const onvif_access access = guard_ && !before_login(call)
                                  ? guard_->admit_onvif(message, request.token)
                                  : onvif_access::admitted;
  if (access == onvif_access::refused)
    return send(message, soap::sender_fault("ter:NotAuthorized", "Sender not authorized"));
  // Unlike a plain refusal, a challenge sets status 401 itself, which HTTP clients take as a
  // request to authenticate.
  if (access == onvif_access::challenged)
    return send(message,
                {401, soap::fault("Sender", "ter:NotAuthorized", "Sender not authorized")});
  const onvif_site site{options_, feeds_, local_host(message)};
  const char* ns = device ? soap::device_ns : soap::media_ns;
  // media_call looks at names only, so this test keeps a call meant for one service from being
  // answered by the other: GetServiceCapabilities, for one, is a name that both have.
  if (call.ns != ns)
    return send(message, soap::receiver_fault("ter:ActionNotSupported",
                                              "this service does not offer that action"));
  send(message, device ? device_call(call, site) : media_call(call, site));
}

}  // namespace relay
