// SPDX-License-Identifier: LGPL-2.1-or-later
// Feeds arbitrary bytes to the relay's ONVIF side as a client on the network
// could send them: the SOAP envelope reader and the WS-Security header's
// check.
//
// What must hold for any input:
// - nothing reads past the input (the sanitizers see to that);
// - an envelope read is a SOAP 1.2 Envelope with a call, its tree within
//   the depth and element limits;
// - no token is admitted: the fuzzer knows no password's digest, and a
//   token once refused stays refused;
// - text escaped and read again is the same text.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/vlrtsp-relay/soap_envelope.h"
#include "tools/vlrtsp-relay/soap_security.h"

namespace {

using relay::soap::element;

size_t depth_and_count(const element& e, size_t& count) {
  ++count;
  size_t deepest = 0;
  for (const element& c : e.children) {
    const size_t d = depth_and_count(c, count);
    if (d > deepest) deepest = d;
  }
  return deepest + 1;
}

// Text that XML can carry as it is: valid UTF-8, no control characters but
// tab and newline (a carriage return is read as a newline).
bool plain(const std::string& text) {
  if (!g_utf8_validate(text.data(), gssize(text.size()), nullptr)) return false;
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return false;
  return true;
}

void check_round_trip(const std::string& text) {
  if (!plain(text)) return;
  const std::string xml = std::string("<s:Envelope xmlns:s=\"") + relay::soap::envelope_ns +
                          "\"><s:Body><c a=\"" + relay::soap::escape(text) + "\">" +
                          relay::soap::escape(text) + "</c></s:Body></s:Envelope>";
  relay::soap::envelope again;
  std::string problem;
  if (relay::soap::parse_envelope(xml, again, problem) != relay::soap::parse_outcome::ok)
    __builtin_trap();
  if (again.action->text != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  relay::soap::envelope request;
  std::string problem;
  if (relay::soap::parse_envelope(input, request, problem) == relay::soap::parse_outcome::ok) {
    if (!request.action || request.root.name != "Envelope" ||
        request.root.ns != relay::soap::envelope_ns)
      __builtin_trap();
    size_t count = 0;
    if (depth_and_count(request.root, count) > relay::soap::depth_limit ||
        count > relay::soap::element_limit)
      __builtin_trap();
  }

  // The token as read, and the input as each of its fields.
  static relay::soap::token_checker checker;
  const gint64 now = 1798761600;  // 2027-01-01
  relay::soap::username_token token = request.token;
  if (checker.check(token, "secret", now) == relay::soap::token_verdict::admitted) __builtin_trap();
  token = {"viewer", input,
           "http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordDigest",
           "bm9uY2U=", "2027-01-01T00:00:00Z"};
  if (checker.check(token, "secret", now) == relay::soap::token_verdict::admitted) __builtin_trap();
  token.password = relay::soap::password_digest("bm9uY2U=", input, "secret");
  token.created = input;
  const relay::soap::token_verdict v = checker.check(token, "secret", now);
  // Right, but for a created time out of the window or no time at all.
  if (v == relay::soap::token_verdict::admitted &&
      checker.check(token, "secret", now) != relay::soap::token_verdict::replayed)
    __builtin_trap();

  check_round_trip(input);
  return 0;
}
