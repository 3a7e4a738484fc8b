// SPDX-License-Identifier: LGPL-2.1-or-later
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the hex and Base64 helpers against tables of inputs and expected texts. Where a test must
// see which characters were written, it fills the output with dots first, and the terminator of
// that filling ends the string for the comparison. Inputs pass through a C string, so a row cannot
// contain a zero byte.
std::string bytes_of(const char* text) { return text; }

TEST(HexEncode, WritesTwoDigitsPerByteInChosenCase) {
  const uint8_t source[] = {0x42, 0xC0, 0x1F};
  struct row {
    bool upper;
    const char* expected;
  };
  for (const row& r : {row{true, "42C01F"}, row{false, "42c01f"}}) {
    // Three bytes give six digits, which replace the six dots. The seventh character stays the
    // terminator set here, which the comparison below needs.
    char out[7] = "......";
    hex_encode(out, source, 3, r.upper);
    EXPECT_EQ(std::string(out), r.expected);
  }
}

TEST(HexEncodeChecked, WritesNothingUnlessEverythingFits) {
  const uint8_t source[] = {0x42, 0xC0, 0x1F};
  struct row {
    bool null_dest;
    bool null_src;
    size_t capacity;
    const char* expected;
  };
  // Three bytes need a capacity of exactly 6. With 5, even the pairs that would fit must not
  // appear, and the two dots left after a success show that no terminator is added.
  const row rows[] = {
      {false, false, 6, "42C01F.."}, {false, false, 8, "42C01F.."}, {false, false, 5, "........"},
      {true, false, 8, "........"},  {false, true, 8, "........"},
  };
  for (const row& r : rows) {
    char out[9] = "........";
    hex_encode_checked(r.null_dest ? nullptr : out, r.capacity, r.null_src ? nullptr : source, 3,
                       true);
    EXPECT_EQ(std::string(out), r.expected) << "capacity " << r.capacity;
  }
}

TEST(HexEncodeChecked, HugeCountDoesNotWrapTheCapacityCheck) {
  // 2 * count wraps around to a small number; the check must still refuse.
  const uint8_t source[1] = {0xAB};
  char out[3] = "..";
  // With a 64-bit size_t the count is 2^63 + 1, and its double wraps to 2, which equals the
  // capacity given.
  hex_encode_checked(out, 2, source, (SIZE_MAX / 2) + 2, true);
  EXPECT_EQ(std::string(out), "..");
}

TEST(HexDecode, ReadsEitherCaseAndRefusesOtherCharacters) {
  struct row {
    const char* text;
    bool ok;
    uint8_t first, second;
  };
  const row rows[] = {
      {"42c0", true, 0x42, 0xC0}, {"42C0", true, 0x42, 0xC0}, {"fF00", true, 0xFF, 0x00},
      {"4g00", false, 0, 0},      {"42 0", false, 0, 0},      {"-100", false, 0, 0},
  };
  for (const row& r : rows) {
    uint8_t out[2] = {};
    EXPECT_EQ(hex_decode(out, r.text, 2), r.ok) << r.text;
    // Only the result is checked for refused text, so the buffer's content after a failure is left
    // open.
    if (r.ok) {
      EXPECT_EQ(out[0], r.first) << r.text;
      EXPECT_EQ(out[1], r.second) << r.text;
    }
  }
}

TEST(Base64Encode, MatchesRfcVectors) {
  struct row {
    const char* input;
    const char* expected;
  };
  // Input lengths of 1, 2 and 3 bytes cover two, one and no padding characters. The last row has
  // bytes above 0x7F and reaches the digit '/'.
  const row rows[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"foobar", "Zm9vYmFy"},
      {"fooba", "Zm9vYmE="},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const row& r : rows) {
    std::string input = bytes_of(r.input);
    char out[16] = {};
    size_t n = base64_encode(out, reinterpret_cast<const uint8_t*>(input.data()), input.size());
    EXPECT_EQ(std::string(out, n), r.expected) << r.input;
    EXPECT_EQ(n, base64_encoded_size(input.size()));
  }
}

}  // namespace
