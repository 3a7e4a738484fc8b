// SPDX-License-Identifier: LGPL-2.1-or-later
// SOAP 1.2 envelopes for the relay's ONVIF side: reading a request with
// GLib's GMarkup (it has no DTD, no entity beyond the five predefined and no
// network, so there is nothing to switch off), and writing answers and faults.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace relay {
namespace soap {

constexpr const char* envelope_ns = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* device_ns = "http://www.onvif.org/ver10/device/wsdl";
constexpr const char* media_ns = "http://www.onvif.org/ver10/media/wsdl";
constexpr const char* schema_ns = "http://www.onvif.org/ver10/schema";
constexpr const char* security_ns =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr const char* utility_ns =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

// Beyond these a request is refused: no real call comes near them.
constexpr size_t depth_limit = 32;
constexpr size_t element_limit = 2000;

struct element {
  std::string ns, name;  // the namespace's URI and the local name
  std::vector<std::pair<std::string, std::string>> attributes;  // local name, value
  std::string text;
  std::vector<element> children;

  // The first child of that local name (in that namespace unless ns is null).
  const element* child(const char* local, const char* in_ns = nullptr) const;
  // The text of the child at that path of local names; empty for none.
  std::string text_at(std::initializer_list<const char*> path) const;
  std::string attribute(const char* local) const;
};

// WS-Security's UsernameToken, as sent; empty user for none.
struct username_token {
  std::string user, password, password_type, nonce, created;
};

struct envelope {
  envelope() = default;
  envelope(const envelope&) = delete;  // action points into root
  envelope& operator=(const envelope&) = delete;
  element root;
  const element* action = nullptr;  // the Body's first element
  username_token token;
};

enum class parse_outcome { ok, malformed, not_soap12 };

// Reads a whole request; problem says why when it is not ok (for the fault's
// reason: it never quotes the input).
parse_outcome parse_envelope(const std::string& xml, envelope& out, std::string& problem);

// XML text and attribute values.
std::string escape(const std::string& text);

// A whole envelope around body (the Body's content), with the prefixes s,
// tds, trt, tt and ter declared.
std::string wrap(const std::string& body);

// A fault's Body content: code is "Sender" or "Receiver", subcode a ter: name.
std::string fault(const char* code, const char* subcode, const std::string& reason);

// An HTTP status with the Body's content. SOAP 1.2 over HTTP: a Sender fault
// is 400, a Receiver fault 500.
struct answer {
  unsigned status = 200;
  std::string body;
};
answer ok(std::string body);
answer sender_fault(const char* subcode, const std::string& reason);
answer receiver_fault(const char* subcode, const std::string& reason);

}  // namespace soap
}  // namespace relay
