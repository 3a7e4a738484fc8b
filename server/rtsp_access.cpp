// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/rtsp_access.h"

#include <utility>

rtsp_access::rtsp_access(digest_credentials credentials, uint32_t nonce_lifetime_seconds,
                         const pacing_rule& rule)
    : guard_(new digest_guard(std::move(credentials), nonce_lifetime_seconds)), pacing_(rule) {}

rtsp_access::rtsp_access() : guard_(new digest_guard()) {}

rtsp_access::~rtsp_access() = default;

rtsp_access::decision rtsp_access::decide(const rtsp_header& request, uint32_t address,
                                          int32_t now_seconds, uint64_t now_ms) {
  decision d;
  if (closed()) {
    d.kind = outcome::challenge;
    return d;
  }
  // Clients ask what the server offers before they know they need to log in.
  if (request.method == rtsp_method_options) return d;
  // A client hashes the name it sent; the parser matched it ignoring case,
  // and RTSP's names are upper case. An unknown method's name is not kept,
  // so it cannot be admitted (it would get 405 anyway).
  const std::string method =
      request.method > rtsp_method_unknown && request.method < rtsp_method_name_count
          ? rtsp_method_names[request.method]
          : std::string();
  switch (guard_->check(request.get_header("Authorization"), method, request.uri, address,
                        now_seconds)) {
    case digest_verdict::accepted:
      return d;
    case digest_verdict::missing:
      d.kind = outcome::challenge;
      return d;
    case digest_verdict::stale:
      d.kind = outcome::stale;
      return d;
    case digest_verdict::refused:
      break;
  }
  const pacing_decision paced = pacing_.note_failure(address, now_ms);
  d.kind = outcome::refuse;
  d.delay_ms = paced.delay_ms;
  d.close = paced.close;
  return d;
}

std::string rtsp_access::challenge(uint32_t address, int32_t now_seconds, bool stale) const {
  return guard_->challenge(address, now_seconds, stale);
}
