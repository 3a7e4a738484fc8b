// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rawproc/colour_convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "rawproc.h"

namespace {

// One four-byte group carries two pixels that share their chroma, hence six expected output bytes.
struct YuvCase {
  const char* what;
  uint8_t group[4];
  uint8_t expected[6];
};

TEST(YuvToRgb, LumaIsInBytesOneAndThree) {
  // Luma 128 contributes 130. In the second case both chroma bytes are 16, so red is 130 - 178 and
  // clamps to 0, green is 130 + 43 + 91 = 264 and clamps to 255, and blue is 130 - 226, again 0.
  // In the third, red rises by 114 to 244 while blue falls below zero.
  const YuvCase cases[] = {
      {"neutral chroma adds nothing", {128, 16, 128, 235}, {0, 0, 0, 254, 254, 254}},
      {"low chroma clamps both ways", {16, 128, 16, 128}, {0, 255, 0, 0, 255, 0}},
      {"byte 0 feeds red, byte 2 blue", {200, 128, 60, 128}, {244, 157, 0, 244, 157, 0}},
  };
  // Both codes must select the same byte order.
  for (uint32_t fourcc : {RAWPROC_FOURCC_YUY2, RAWPROC_FOURCC_YUYV}) {
    for (const YuvCase& c : cases) {
      uint8_t rgb[6] = {};
      // bit_depth and out_bits are not looked at.
      ASSERT_EQ(0, RAWPROC_DeBayer(c.group, rgb, 2, 1, fourcc, 0, 0, 0));
      EXPECT_EQ(std::vector<uint8_t>(c.expected, c.expected + 6),
                std::vector<uint8_t>(rgb, rgb + 6))
          << c.what;
    }
  }
}

TEST(YuvToRgb, OddPixelCountLeavesTheLastPixelUntouched) {
  std::vector<uint8_t> yuv(9 * 2, 128), rgb(9 * 3, 0xA5);
  // Nine pixels make four whole groups, which is 8 pixels or 24 output bytes; the ninth has no
  // partner and keeps its 0xA5 fill.
  ASSERT_EQ(0, RAWPROC_DeBayer(yuv.data(), rgb.data(), 3, 3, RAWPROC_FOURCC_YUY2, 8, 24, 0));
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(130, rgb[i]) << i;  // (128 - 16) * 1.164 = 130.4
  for (size_t i = 24; i < 27; ++i) EXPECT_EQ(0xA5, rgb[i]) << i;
}

TEST(YuvTables, ProductsTruncateTowardZero) {
  const rawproc::YuvTables& t = rawproc::yuv_tables();
  struct Row {
    int b, luma, cr_red, cb_green, cr_green, cb_blue;
  };
  // Flooring would turn -18.6 into -19 and -258.3 into -259. Entries such as 278 and -258 also
  // show that the tables need signed values wider than a byte; clamping comes after the terms are
  // added.
  const Row rows[] = {
      {0, -18, -204, -50, -104, -258},  // -16 * 1.164 = -18.6, -128 * 2.018 = -258.3
      {16, 0, -178, -43, -91, -226},
      {128, 130, 0, 0, 0, 0},
      {255, 278, 202, 49, 103, 256},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.luma, t.luma[r.b]) << r.b;
    EXPECT_EQ(r.cr_red, t.cr_red[r.b]) << r.b;
    EXPECT_EQ(r.cb_green, t.cb_green[r.b]) << r.b;
    EXPECT_EQ(r.cr_green, t.cr_green[r.b]) << r.b;
    EXPECT_EQ(r.cb_blue, t.cb_blue[r.b]) << r.b;
  }
}

// sample is stored as one byte or one 16-bit word, depending on bit_depth; expected is the value
// of all three channels.
struct GreyCase {
  const char* what;
  uint8_t bit_depth, out_bits;
  uint16_t sample;
  unsigned expected;
};

TEST(GreyToRgb, ChannelsAreEqual) {
  // For RGB24 the sample is masked to its depth and shifted down to 8 bits: 0x1ABC at 12 bits
  // becomes 0xABC, then 0xAB. RGB48 gets the sample without scaling, so 10-bit 0x3FF stays 0x3FF.
  const GreyCase cases[] = {
      {"8-bit", 8, 24, 0xC3, 0xC3},
      {"1-bit depth still reads bytes", 1, 24, 0x7E, 0x7E},
      {"12-bit keeps the top 8 significant bits", 12, 24, 0x0ABC, 0xAB},
      {"bits above the depth are masked off", 12, 24, 0x1ABC, 0xAB},
      {"16-bit to RGB24", 16, 24, 0xBEEF, 0xBE},
      {"10-bit to RGB48 passes the sample", 10, 48, 0x3FF, 0x3FF},
      {"16-bit to RGB48", 16, 48, 0xBEEF, 0xBEEF},
  };
  for (uint32_t fourcc : {RAWPROC_FOURCC_MONO, RAWPROC_FOURCC_YYYY}) {
    for (const GreyCase& c : cases) {
      const int width = 5, height = 3;
      std::vector<uint16_t> rgb48(width * height * 3, 0);
      std::vector<uint8_t> rgb24(width * height * 3, 0);
      void* dst = c.out_bits == 48 ? static_cast<void*>(rgb48.data()) : rgb24.data();
      // Depths up to 8 take one byte per pixel, deeper ones two, so the source buffer has to
      // change type with the depth.
      if (c.bit_depth <= 8) {
        std::vector<uint8_t> frame(width * height, uint8_t(c.sample));
        ASSERT_EQ(0, RAWPROC_DeBayer(frame.data(), dst, width, height, fourcc, c.bit_depth,
                                     c.out_bits, 0));
      } else {
        std::vector<uint16_t> frame(width * height, c.sample);
        ASSERT_EQ(0, RAWPROC_DeBayer(frame.data(), dst, width, height, fourcc, c.bit_depth,
                                     c.out_bits, 0));
      }
      // Both buffers have 45 elements, so the size of one bounds the index for either.
      for (size_t i = 0; i < rgb24.size(); ++i) {
        const unsigned got = c.out_bits == 48 ? rgb48[i] : rgb24[i];
        ASSERT_EQ(c.expected, got) << c.what << " at " << i;
      }
    }
  }
}

}  // namespace

namespace {

TEST(YuvToRgbFastPath, MatchesTableLookupsOnEveryByteValue) {
  std::mt19937 random(5);
  // Small and odd group counts exercise leftovers after any batch. Only 4099 groups are enough for
  // the whole 1024-byte pattern below, with random bytes after it.
  for (size_t groups : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{17}, size_t{4099}}) {
    std::vector<uint8_t> yuv(groups * 4);
    for (uint8_t& b : yuv) b = uint8_t(random());
    // Every byte value in every position at least once.
    for (size_t i = 0; i < yuv.size() && i < 1024; ++i) yuv[i] = uint8_t(i / 4);
    // Three guard bytes follow the output and take part in the comparison, so writing up to one
    // pixel too far shows up.
    std::vector<uint8_t> fast(groups * 6 + 3, 0x5A), reference(groups * 6 + 3, 0x5A);
    rawproc::yuv422_to_rgb24(yuv.data(), fast.data(), groups);
    rawproc::yuv422_to_rgb24_reference(yuv.data(), reference.data(), groups);
    ASSERT_EQ(reference, fast) << groups << " groups";
  }
}

}  // namespace
