// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/keyframe_interval.h"

#include <gtest/gtest.h>

namespace {

// Checks that parse_keyframe_interval takes plain digits from 1 to 1000 and answers 0, meaning no
// interval, for null, signs, spaces, trailing text, other notations and numbers too long for an
// integer.
struct interval_case {
  const char* text;
  int32_t pictures;  // 0: no interval
};

TEST(KeyframeInterval, WholeNumbersOfOneToAThousandOnly) {
  const interval_case cases[] = {
      {"1", 1},     {"30", 30}, {"60", 60}, {"1000", 1000}, {"0", 0},
      {"1001", 0},  {"-5", 0},  {"+30", 0}, {" 30", 0},     {"30 ", 0},
      {"30fps", 0}, {"", 0},    {"2.5", 0}, {"0x10", 0},    {"99999999999999999999", 0}};
  for (const interval_case& c : cases)
    EXPECT_EQ(parse_keyframe_interval(c.text), c.pictures) << '"' << c.text << '"';
  EXPECT_EQ(parse_keyframe_interval(nullptr), 0);
}

}  // namespace
