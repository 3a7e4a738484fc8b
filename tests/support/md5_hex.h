// SPDX-License-Identifier: LGPL-2.1-or-later
// The lower-case hex MD5 of a text, as Digest authentication writes its
// hashes: what the tests compute their expected responses with.
#pragma once

#include <cstdint>
#include <string>

#include "util/encoding.h"
#include "util/md5.h"

namespace test_support {

inline std::string hex_of_digest(const uint8_t digest[md5_digest_size]) {
  char text[2 * md5_digest_size];
  hex_encode(text, digest, md5_digest_size, false);
  return std::string(text, sizeof text);
}

inline std::string md5_hex(const std::string& text) {
  uint8_t digest[md5_digest_size];
  md5_sum(text.data(), text.size(), digest);
  return hex_of_digest(digest);
}

}  // namespace test_support
