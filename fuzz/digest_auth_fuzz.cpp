// SPDX-License-Identifier: LGPL-2.1-or-later
// Feeds arbitrary bytes to the Digest side of the server as a client or an
// owner's file could present them: the Authorization parser, the check of a
// request with that header, the nonce check, and the credentials-file parser.
//
// What must hold for any input:
// - nothing reads past the input (the sanitizers see to that);
// - an accepted header has the five fields the check needs, and written out
//   again as quoted strings it parses to the same fields;
// - nothing the fuzzer makes is admitted: it knows no password, and cannot
//   forge the nonce's MAC, whether the header is its own or carries a nonce
//   the guard really made (with a response from the input);
// - a credentials file gives users of one realm only.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/digest_auth.h"

namespace {

const std::string uri = "rtsp://127.0.0.1:554/";
constexpr uint32_t client = 0x7F000001;

const digest_guard& guard() {
  static const digest_guard* const made = [] {
    const std::string line = "viewer:camera:4c9d62e4e5c5fa6c6e5e8f9f1a2b3c4d\n";
    digest_credentials credentials;
    parse_credentials(line.data(), line.size(), credentials);
    return new digest_guard(std::move(credentials), 60);
  }();
  return *made;
}

std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool same(const digest_fields& a, const digest_fields& b) {
  return a.username == b.username && a.realm == b.realm && a.nonce == b.nonce && a.uri == b.uri &&
         a.response == b.response && a.algorithm == b.algorithm && a.qop == b.qop && a.nc == b.nc &&
         a.cnonce == b.cnonce;
}

void check_round_trip(const digest_fields& f) {
  std::string again = "Digest username=" + quoted(f.username) + ", realm=" + quoted(f.realm) +
                      ", nonce=" + quoted(f.nonce) + ", uri=" + quoted(f.uri) +
                      ", response=" + quoted(f.response);
  if (!f.algorithm.empty()) again += ", algorithm=" + quoted(f.algorithm);
  if (!f.qop.empty()) again += ", qop=" + quoted(f.qop);
  if (!f.nc.empty()) again += ", nc=" + quoted(f.nc);
  if (!f.cnonce.empty()) again += ", cnonce=" + quoted(f.cnonce);
  digest_fields parsed;
  if (!parse_authorization(again, parsed) || !same(parsed, f)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  digest_fields fields;
  if (parse_authorization(input, fields)) {
    if (fields.username.empty() || fields.realm.empty() || fields.nonce.empty() ||
        fields.uri.empty() || fields.response.empty())
      __builtin_trap();
    check_round_trip(fields);
  }
  if (guard().check(input, "DESCRIBE", uri, client, 10) == digest_verdict::accepted)
    __builtin_trap();
  if (guard().check_nonce(input, client, 10) != nonce_state::foreign) __builtin_trap();

  // The input as the response (and whatever follows) to a real, fresh nonce.
  const std::string framed = "Digest username=\"viewer\", realm=\"camera\", nonce=\"" +
                             guard().make_nonce(client, 10) + "\", uri=\"" + uri +
                             "\", response=\"" + input;
  if (guard().check(framed, "DESCRIBE", uri, client, 10) == digest_verdict::accepted)
    __builtin_trap();

  digest_credentials credentials;
  parse_credentials(input.data(), input.size(), credentials);
  if (credentials.ha1_by_user.empty() != credentials.realm.empty()) __builtin_trap();
  return 0;
}
