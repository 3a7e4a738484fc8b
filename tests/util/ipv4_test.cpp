// SPDX-License-Identifier: LGPL-2.1-or-later
#include "util/ipv4.h"

#include <gtest/gtest.h>

namespace {

// Checks that the parser takes exactly four decimal parts from 0 to 255, returning 1 with the
// bytes in text order, or 0 with the output untouched.
TEST(ParseIpv4, AcceptsDottedQuads) {
  struct row {
    const char* text;
    uint8_t bytes[4];
  };
  const row rows[] = {
      {"0.0.0.0", {0, 0, 0, 0}},
      {"10.1.2.3", {10, 1, 2, 3}},
      {"255.255.255.255", {255, 255, 255, 255}},
      {"239.0.0.1", {239, 0, 0, 1}},
      {"192.168.100.0", {192, 168, 100, 0}},
  };
  for (const row& r : rows) {
    // No accepted row contains a 9, so a byte the parser failed to write shows up.
    uint8_t out[4] = {9, 9, 9, 9};
    ASSERT_EQ(parse_ipv4(r.text, out), 1) << r.text;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], r.bytes[i]) << r.text;
  }
}

TEST(ParseIpv4, RejectsEverythingElseWithoutWriting) {
  const char* rejected[] = {
      "10.1.2",    "10.1.2.3.", "1.2.3.256", "01.2.3.4", "1..2.3",     "1.2.3.4 ", " 1.2.3.4",
      "1.2.3.4.5", "",          ".1.2.3",    "1.2.3.",   "1.2.3.0004", "1.2.3.-4", "1.2.3.4x",
      "a.b.c.d",   "1.2.3.00",  "1.2.3.999", "1,2,3,4",  "1.2.3.1000",
  };
  for (const char* text : rejected) {
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(parse_ipv4(text, out), 0) << '"' << text << '"';
    for (uint8_t b : out) EXPECT_EQ(b, 9) << text;
  }
  uint8_t out[4];
  EXPECT_EQ(parse_ipv4(nullptr, out), 0);
}

}  // namespace
