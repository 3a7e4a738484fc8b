// SPDX-License-Identifier: LGPL-2.1-or-later
#include "util/format.h"

#include <gtest/gtest.h>

namespace {

// Checks that the formatting helpers treat the limit as a buffer size with room for a terminator,
// so that a result has at most limit - 1 characters.
TEST(FormatString, CutsToLimitMinusOne) {
  struct row {
    size_t limit;
    const char* expected;
  };
  const std::string forty(40, 'x');
  // Of the forty characters, limit 32 keeps 31 and limit 41 keeps all. Limits 1 and 0 both give an
  // empty string, so limit - 1 must not wrap at zero.
  const row rows[] = {
      {32, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {41, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {1, ""},
      {0, ""},
  };
  for (const row& r : rows) {
    EXPECT_EQ(format_string(r.limit, "%s", forty.c_str()), r.expected) << "limit " << r.limit;
  }
}

TEST(FormatString, FormatsArguments) {
  EXPECT_EQ(format_string(1024, "RTSP/1.0 %d %s", 200, "OK"), "RTSP/1.0 200 OK");
  EXPECT_EQ(format_string(32, "%u-%u", 5000u, 5001u), "5000-5001");
}

TEST(FormatString, LimitsAboveStackBufferWork) {
  const std::string long_text(3000, 'y');
  EXPECT_EQ(format_string(4096, "%s", long_text.c_str()), long_text);
  EXPECT_EQ(format_string(2001, "%s", long_text.c_str()), long_text.substr(0, 2000));
}

TEST(FormatInto, ReplacesTargetContentAndReturnsIt) {
  std::string target = "old content that is longer";
  std::string& result = format_into(target, 32, "%s=%d", "port", 554);
  // Comparing addresses proves that the caller gets its own string back, not a copy.
  EXPECT_EQ(&result, &target);
  EXPECT_EQ(target, "port=554");
}

}  // namespace
