// SPDX-License-Identifier: LGPL-2.1-or-later
#include "onvif_discovery.h"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "onvif_device.h"

namespace relay {

namespace {

// Makes the relay findable by WS-Discovery over one UDP socket on the GLib main loop. start joins
// the multicast group on each suitable interface and sends a Hello; after that each datagram
// passes from receive through the sender's budget and the XML parser to answer, which replies to
// the sender alone. The destructor says Bye while the socket is still open. Hellos and replies
// name the address of the interface concerned, so a client gets a URL it can reach from its own
// network.
constexpr uint16_t discovery_port = 3702;
constexpr const char* group = "239.255.255.250";
constexpr const char* addressing_ns = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr const char* discovery_ns = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
// The prefixes dn and tds have to be declared on the envelope that send_to writes, as these names
// stand inside element text.
constexpr const char* our_types = "dn:NetworkVideoTransmitter tds:Device";
// Answers a second to one sender: a recorder probes once or twice, and a
// flood costs one look-up a packet.
constexpr int answers_per_second = 4;
// Bounds the budget table, so that many different source addresses cannot make it grow without
// end.
constexpr size_t senders_kept = 1024;
// The sender's MessageID is echoed in the reply, so its length is limited; a longer one gets no
// answer.
constexpr size_t id_limit = 256;

std::string random_id() {
  char* uuid = g_uuid_string_random();
  const std::string id = std::string("urn:uuid:") + uuid;
  g_free(uuid);
  return id;
}

std::string address_text(in_addr a) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string local_name(const std::string& qualified) {
  const size_t colon = qualified.find(':');
  return colon == std::string::npos ? qualified : qualified.substr(colon + 1);
}

// RFC 3986 matching, the default: a scope of the probe matches one of ours
// that it equals or that continues it past a "/".
bool scope_matches(const std::string& asked, const std::string& ours, bool exact) {
  if (asked == ours) return true;
  if (exact || ours.compare(0, asked.size(), asked) != 0) return false;
  return asked.back() == '/' || ours[asked.size()] == '/';
}

}  // namespace

onvif_discovery::onvif_discovery(const options& o) : options_(o) {}

onvif_discovery::~onvif_discovery() {
  // Nothing to undo when no socket was opened. After a failed bind the interface list is empty, so
  // announce sends nothing and only the close remains.
  if (fd_ < 0) return;
  announce("Bye");
  if (source_) g_source_remove(source_);
  close(fd_);
}

bool onvif_discovery::start() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Asks the kernel to report the local address with each datagram. receive drops a datagram
  // without it, so discovery would stay silent if this were removed.
  setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(discovery_port);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    std::fprintf(stderr, "vlrtsp-relay: cannot listen for ONVIF discovery on UDP %u: %s\n",
                 discovery_port, std::strerror(errno));
    return false;
  }
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) == 0) {
    for (const ifaddrs* a = all; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) ||
          !(a->ifa_flags & IFF_MULTICAST) || !(a->ifa_flags & IFF_UP))
        continue;
      ip_mreq join{};
      inet_pton(AF_INET, group, &join.imr_multiaddr);
      join.imr_interface = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      // Only interfaces that joined are remembered, and announce later sends on exactly these. One
      // that fails to join is passed over and the others still work.
      if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0)
        interfaces_.push_back(join.imr_interface);
    }
    freeifaddrs(all);
  }
  // Start time in seconds, sent as InstanceId: a later run has a higher number, which tells
  // clients that MessageNumber began again. It must be set before the Hello, which already carries
  // it.
  instance_ = guint64(g_get_real_time() / G_USEC_PER_SEC);
  source_ = g_unix_fd_add(fd_, G_IO_IN, on_readable, this);
  announce("Hello");
  return true;
}

gboolean onvif_discovery::on_readable(gint, GIOCondition, gpointer self) {
  static_cast<onvif_discovery*>(self)->receive();
  return G_SOURCE_CONTINUE;
}

// One datagram at a time; what is over budget is dropped before it is read
// as XML.
void onvif_discovery::receive() {
  // Large enough for any UDP payload over IPv4. Being static, it is shared by all calls, which is
  // fine while receive runs on the main loop's thread only.
  static char buffer[65536];
  char control[256];
  sockaddr_in from{};
  iovec io = {buffer, sizeof buffer};
  msghdr m{};
  m.msg_name = &from;
  m.msg_namelen = sizeof from;
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t size = recvmsg(fd_, &m, 0);
  // Also covers an empty datagram and a read that found nothing. Whatever is still queued makes
  // the descriptor readable again, so the loop calls back for it.
  if (size <= 0 || (m.msg_flags & MSG_TRUNC)) return;
  in_addr local{};
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
      local = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_spec_dst;
  if (local.s_addr == 0 || !within_budget(from.sin_addr.s_addr)) return;
  soap::envelope request;
  std::string problem;
  if (soap::parse_envelope(std::string(buffer, size_t(size)), request, problem) ==
      soap::parse_outcome::ok)
    answer(request, from, local);
}

bool onvif_discovery::within_budget(uint32_t sender) {
  const gint64 now = g_get_monotonic_time();
  // Only a sender not yet known pays for the sweep of entries older than a second. If the table is
  // still full it is turned away, while known senders keep their budgets.
  if (budgets_.size() >= senders_kept && !budgets_.count(sender)) {
    for (auto b = budgets_.begin(); b != budgets_.end();)
      b = now - b->second.window_start > G_USEC_PER_SEC ? budgets_.erase(b) : std::next(b);
    if (budgets_.size() >= senders_kept) return false;
  }
  sender_budget& b = budgets_[sender];
  if (now - b.window_start > G_USEC_PER_SEC) b = {now, 0};
  // Counts each datagram, answered or not: the fourth in a window passes, and the fifth is dropped
  // until more than a second has gone by since the window began.
  return ++b.answered <= answers_per_second;
}

void onvif_discovery::answer(const soap::envelope& request, const sockaddr_in& to, in_addr local) {
  const soap::element& call = *request.action;
  if (call.ns != discovery_ns) return;
  const soap::element* header = request.root.child("Header", soap::envelope_ns);
  const std::string id = header ? header->text_at({"MessageID"}) : "";
  // The reply must name the message it relates to. An empty id would also make matches build a
  // Hello instead of a reply.
  if (id.empty() || id.size() > id_limit) return;
  if (call.name == "Probe" && probe_matches(call)) {
    send_to(matches("Probe", id, local), to);
  } else if (call.name == "Resolve" &&
             call.text_at({"EndpointReference", "Address"}) == endpoint_reference()) {
    send_to(matches("Resolve", id, local), to);
  }
}

bool onvif_discovery::probe_matches(const soap::element& probe) const {
  std::istringstream types(probe.text_at({"Types"}));
  // Every type asked for must be one of ours, compared without its prefix, since each sender
  // chooses its own. No types at all means any device.
  for (std::string t; types >> t;)
    if (local_name(t) != "NetworkVideoTransmitter" && local_name(t) != "Device") return false;
  const soap::element* scopes = probe.child("Scopes");
  if (!scopes) return true;
  const std::string by = scopes->attribute("MatchBy");
  // An absent MatchBy means the RFC 3986 rule. A rule not known here matches nothing, rather than
  // being taken for the default.
  if (!by.empty() && by != "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986" &&
      by != "http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0")
    return false;
  const bool exact = by.find("strcmp0") != std::string::npos;
  const std::vector<std::string> ours = onvif_scopes(options_);
  std::istringstream asked(scopes->text);
  // All scopes asked for must be found, each in at least one of ours. An empty list finds nothing
  // missing and so matches.
  for (std::string s; asked >> s;) {
    bool found = false;
    for (const std::string& o : ours) found = found || scope_matches(s, o, exact);
    if (!found) return false;
  }
  return true;
}

// Each call takes a new message number and a new id, so it must be called once for each message
// sent. Hellos on two interfaces, for example, carry the numbers 1 and 2.
std::string onvif_discovery::header(const char* action, const std::string& relates_to) {
  std::string out = std::string("<s:Header><wsa:MessageID>") + random_id() + "</wsa:MessageID>";
  if (!relates_to.empty())
    out += "<wsa:RelatesTo>" + soap::escape(relates_to) +
           "</wsa:RelatesTo><wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/"
           "anonymous</wsa:To>";
  else
    out += "<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>";
  return out + "<wsa:Action>" + discovery_ns + "/" + action +
         "</wsa:Action><d:AppSequence InstanceId=\"" + std::to_string(instance_) +
         "\" MessageNumber=\"" + std::to_string(++message_number_) + "\"/></s:Header>";
}

std::string onvif_discovery::matches(const char* kind, const std::string& relates_to,
                                     in_addr local) {
  std::string scopes;
  for (const std::string& s : onvif_scopes(options_)) scopes += (scopes.empty() ? "" : " ") + s;
  const std::string xaddr = std::string(options_.outside.http_scheme()) + "://" +
                            address_text(local) + ":" + options_.http_port +
                            "/onvif/device_service";
  const std::string item = std::string("<wsa:EndpointReference><wsa:Address>") +
                           endpoint_reference() +
                           "</wsa:Address></wsa:EndpointReference><d:Types>" + our_types +
                           "</d:Types><d:Scopes>" + soap::escape(scopes) + "</d:Scopes><d:XAddrs>" +
                           xaddr + "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion>";
  // For kind "Probe" this gives "ProbeMatches" as both action and outer element, with "ProbeMatch"
  // inside; "Resolve" works the same way.
  const std::string matched = std::string(kind) + "Matches";
  if (relates_to.empty())  // a Hello
    return header(kind, "") + "<s:Body><d:" + kind + ">" + item + "</d:" + kind + "></s:Body>";
  return header(matched.c_str(), relates_to) + "<s:Body><d:" + matched + "><d:" + kind + "Match>" +
         item + "</d:" + kind + "Match></d:" + matched + "></s:Body>";
}

// Hello and Bye go to the group on each interface, each naming that
// interface's address.
void onvif_discovery::announce(const char* kind) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(discovery_port);
  inet_pton(AF_INET, group, &to.sin_addr);
  for (const in_addr& local : interfaces_) {
    // Chooses the interface the next multicast leaves by. Without it every copy would go out by
    // the system's default one, whatever address it names.
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
    const bool hello = std::strcmp(kind, "Hello") == 0;
    const std::string body =
        hello
            ? matches("Hello", "", local)
            : header("Bye", "") + "<s:Body><d:Bye><wsa:EndpointReference><wsa:Address>" +
                  endpoint_reference() + "</wsa:Address></wsa:EndpointReference></d:Bye></s:Body>";
    send_to(body, to);
  }
}

void onvif_discovery::send_to(const std::string& text, const sockaddr_in& to) {
  // Declares every prefix used by the parts built above, so a new prefix in header, matches or
  // announce has to be added here.
  const std::string whole =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"") +
      soap::envelope_ns + "\" xmlns:wsa=\"" + addressing_ns + "\" xmlns:d=\"" + discovery_ns +
      "\" xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" xmlns:tds=\"" + soap::device_ns +
      "\">" + text + "</s:Envelope>";
  sendto(fd_, whole.data(), whole.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace relay
