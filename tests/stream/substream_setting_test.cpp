// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/substream_setting.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A text and the setting it should give. In refused rows width, height and every are all 0, but
// every is not compared there.
struct setting_case {
  const char* text;
  int32_t width, height, every;  // width 0: no sub-stream
};

TEST(SubstreamSetting, EvenSizesOf64To1920x1080AndEveryNthOf1To30) {
  // The limits come in pairs: 64 passes and 62 fails, 1920 passes and 1922 fails, @30 passes and
  // @31 fails. Without "@" every is 1, and a capital X is accepted. Signs, blanks and a second "@"
  // are refused, as is 640 with leading zeros. 99999999999 does not fit 32 bits and must not wrap
  // into a valid width.
  const setting_case cases[] = {{"640x360", 640, 360, 1},
                                {"640x480@5", 640, 480, 5},
                                {"64x64", 64, 64, 1},
                                {"1920x1080@30", 1920, 1080, 30},
                                {"320X180@1", 320, 180, 1},
                                {"641x360", 0, 0, 0},
                                {"640x361", 0, 0, 0},
                                {"62x64", 0, 0, 0},
                                {"64x62", 0, 0, 0},
                                {"1922x1080", 0, 0, 0},
                                {"1920x1082", 0, 0, 0},
                                {"640x360@0", 0, 0, 0},
                                {"640x360@31", 0, 0, 0},
                                {"640x360@", 0, 0, 0},
                                {"640x", 0, 0, 0},
                                {"x360", 0, 0, 0},
                                {"", 0, 0, 0},
                                {"garbage", 0, 0, 0},
                                {" 640x360", 0, 0, 0},
                                {"640x360 ", 0, 0, 0},
                                {"+640x360", 0, 0, 0},
                                {"640x-360", 0, 0, 0},
                                {"640x360@-1", 0, 0, 0},
                                {"640x360@5@5", 0, 0, 0},
                                {"00000640x360", 0, 0, 0},
                                {"99999999999x360", 0, 0, 0}};
  for (const setting_case& c : cases) {
    // A new string for each text, so the reason for an earlier refusal cannot satisfy the check
    // below.
    std::string reason;
    const substream_setting got = parse_substream_setting(c.text, reason);
    EXPECT_EQ(got.width, c.width) << '"' << c.text << '"';
    EXPECT_EQ(got.height, c.height) << '"' << c.text << '"';
    if (c.width == 0) {
      EXPECT_FALSE(got.on()) << '"' << c.text << '"';
      // A refusal has to say why, besides leaving the sub-stream off.
      EXPECT_FALSE(reason.empty()) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(got.every, c.every) << '"' << c.text << '"';
    }
  }
  std::string reason;
  // A null text means no sub-stream, like a refused one.
  EXPECT_FALSE(parse_substream_setting(nullptr, reason).on());
}

}  // namespace
