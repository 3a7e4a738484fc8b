// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rawproc/binning.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "rawproc.h"

namespace {

// Byte i holds i modulo 256, so an 8x8 frame holds 0 to 63 without wrapping and block sums can be
// worked out by hand.
std::vector<uint8_t> ramp8(unsigned width, unsigned height) {
  std::vector<uint8_t> frame(size_t(width) * height);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i);  // 8 r + c for width 8
  return frame;
}

// bayer and mode are passed to the call as they stand; expected is the first output row for bin 2
// on an 8 pixel wide ramp.
struct FirstRowCase {
  const char* what;
  uint8_t bayer, mode;
  uint8_t expected[4];
};

TEST(Binning, EightBitFirstOutputRow) {
  // Grid binning joins adjacent samples: the first block is 0 + 1 + 8 + 9 = 18, and its mean 4.5
  // truncates to 4. Bayer binning joins samples two apart, so that colours stay separate: 0 + 2 +
  // 16 + 18 = 36, then 1 + 3 + 17 + 19 = 40 for the neighbouring colour. The last case shows that
  // bayer 0xFF groups like 1 and that mode 0x7F gives the mean.
  const FirstRowCase cases[] = {
      {"grid, saturating sum", 0, RAWPROC_MODE_SATURATE, {18, 26, 34, 42}},
      {"Bayer, saturating sum", 1, RAWPROC_MODE_SATURATE, {36, 40, 52, 56}},
      {"grid, mean", 0, RAWPROC_MODE_MEAN, {4, 6, 8, 10}},
      {"Bayer, mean", 0xFF, 0x7F, {9, 10, 13, 14}},
  };
  for (const FirstRowCase& c : cases) {
    // Binning overwrites its input, so each case needs a new ramp.
    std::vector<uint8_t> frame = ramp8(8, 8);
    ASSERT_EQ(0, RAWPROC_Binning(frame.data(), 8, 8, 2, RAWPROC_FORMAT_RAW8, c.bayer, c.mode));
    // The output is packed at the start of the buffer with a width of 8 / 2 = 4, so bytes 0 to 3
    // are exactly the first output row.
    EXPECT_EQ(std::vector<uint8_t>(c.expected, c.expected + 4),
              std::vector<uint8_t>(frame.begin(), frame.begin() + 4))
        << c.what;
  }
}

// The whole frame is filled with sample, so the raw sum is bin * bin * sample whichever samples a
// block picks, and one expected value serves both bayer settings.
struct CombineCase {
  const char* what;
  uint8_t format;
  unsigned bin;
  uint16_t sample;
  uint8_t mode;
  unsigned expected;
};

TEST(Binning, CombiningRules) {
  // Four samples of 100 sum to 400: saturation gives 255, the wrapped sum 400 - 256 = 144, the
  // mean 100. Nine of 4000 give 36000, which the plain sum keeps although it exceeds 12 bits,
  // while saturation stops at 4095. The bin 8 case adds up to 64 * 40000 = 2560000, so a 16-bit
  // accumulator would not do. Mode 0x41 is expected to average as well.
  const CombineCase cases[] = {
      {"8-bit saturates at 255", RAWPROC_FORMAT_RAW8, 2, 100, RAWPROC_MODE_SATURATE, 255},
      {"8-bit plain sum wraps", RAWPROC_FORMAT_RAW8, 2, 100, RAWPROC_MODE_SUM, 144},
      {"8-bit mean", RAWPROC_FORMAT_RAW8, 2, 100, RAWPROC_MODE_MEAN, 100},
      {"12-bit saturates at 4095", RAWPROC_FORMAT_RAW12, 3, 4000, RAWPROC_MODE_SATURATE, 4095},
      {"12-bit plain sum keeps 16 bits", RAWPROC_FORMAT_RAW12, 3, 4000, RAWPROC_MODE_SUM, 36000},
      {"12-bit mean", RAWPROC_FORMAT_RAW12, 3, 4000, 0x41, 4000},
      {"16-bit plain sum wraps", RAWPROC_FORMAT_RAW16, 2, 40000, RAWPROC_MODE_SUM,
       (4 * 40000) & 0xFFFF},
      {"16-bit saturates at 65535", 16, 8, 40000, RAWPROC_MODE_SATURATE, 65535},
      {"11-bit saturates at 2047", RAWPROC_FORMAT_RAW11, 2, 1000, RAWPROC_MODE_SATURATE, 2047},
      {"10-bit saturates at 1023", RAWPROC_FORMAT_RAW10, 2, 300, RAWPROC_MODE_SATURATE, 1023},
      {"14-bit sum below the limit", RAWPROC_FORMAT_RAW14, 2, 4000, RAWPROC_MODE_SATURATE, 16000},
      {"code 12 is 12-bit", RAWPROC_FORMAT_RAW12_B, 2, 2000, RAWPROC_MODE_SATURATE, 4095},
      {"RGB24 saturates", RAWPROC_FORMAT_RGB24, 2, 100, RAWPROC_MODE_SATURATE, 255},
      {"RGB24 mean", RAWPROC_FORMAT_RGB24, 5, 77, RAWPROC_MODE_MEAN, 77},
  };
  for (const CombineCase& c : cases) {
    for (uint8_t bayer : {0, 1}) {
      // Two blocks per side give a 2x2 output, the smallest that is not empty once sizes are
      // rounded down to even.
      const unsigned side = 2 * c.bin;
      // These two formats use one byte per channel sample; the others in the table are stored as
      // 16-bit words, whatever their significant bits.
      if (c.format == RAWPROC_FORMAT_RAW8 || c.format == RAWPROC_FORMAT_RGB24) {
        const size_t channels = c.format == RAWPROC_FORMAT_RGB24 ? 3 : 1;
        std::vector<uint8_t> frame(side * side * channels, uint8_t(c.sample));
        ASSERT_EQ(0, RAWPROC_Binning(frame.data(), side, side, c.bin, c.format, bayer, c.mode));
        // The 2x2 output has four pixels, so this covers the output and stops before the leftover
        // input.
        for (size_t i = 0; i < 4 * channels; ++i)
          EXPECT_EQ(c.expected, frame[i]) << c.what << " bayer " << int(bayer);
      } else {
        std::vector<uint16_t> frame(side * side, c.sample);
        ASSERT_EQ(0, RAWPROC_Binning(frame.data(), side, side, c.bin, c.format, bayer, c.mode));
        for (size_t i = 0; i < 4; ++i)
          EXPECT_EQ(c.expected, frame[i]) << c.what << " bayer " << int(bayer);
      }
    }
  }
}

TEST(Binning, Rgb24MeanOfOneValueAnywhereInTheBlock) {
  // The positions index an 8x8 block row by row: its four corners and 27, which is row 3, column
  // 3. A sample that is skipped in the summing would turn the mean into 0.
  for (unsigned position : {0u, 7u, 27u, 56u, 63u}) {
    std::vector<uint8_t> frame(16 * 16 * 3, 0);
    const unsigned row = position / 8, column = position % 8;
    // The block is 8 wide but the frame is 16 wide, so position has to be split into row and
    // column first. Only channel 0 is set, and 64 / (8 * 8) = 1 is the smallest nonzero mean.
    frame[(row * 16 + column) * 3] = 64;
    ASSERT_EQ(0,
              RAWPROC_Binning(frame.data(), 16, 16, 8, RAWPROC_FORMAT_RGB24, 0, RAWPROC_MODE_MEAN));
    EXPECT_EQ(1, frame[0]) << "position " << position;
    // Channel 1 of the same pixel and channel 0 of the next one stay 0, which shows that the value
    // does not leak across channels or blocks.
    EXPECT_EQ(0, frame[1]);
    EXPECT_EQ(0, frame[3]);
  }
}

// out_width and out_height are the expected output dimensions; the call does not return them, so
// the test infers them from which samples changed.
struct SizeCase {
  unsigned width, height, bin;
  size_t out_width, out_height;
};

TEST(Binning, OutputSizeRoundsDownToEvenAndKeepsTheRest) {
  // Each side is divided by bin and then rounded down to even: 9 / 2 = 4 stays 4, 7 / 2 = 3
  // becomes 2, and 15 / 8 = 1 becomes 0, which leaves no output at all.
  const SizeCase cases[] = {
      {6, 6, 2, 2, 2},    {9, 7, 2, 4, 2},   {3, 3, 2, 0, 0},
      {17, 40, 4, 4, 10}, {64, 15, 8, 8, 0}, {100, 100, 7, 14, 14},
  };
  for (const SizeCase& c : cases) {
    // The seed depends only on the dimensions, so a failing size can be repeated with the same
    // samples.
    std::mt19937 random(c.width * 131 + c.height);
    std::vector<uint16_t> frame(size_t(c.width) * c.height);
    for (uint16_t& s : frame) s = uint16_t(random() & 0xFFF);
    // The call works in place, so both the check of the tail and the hand-made mean need the input
    // as it was.
    const std::vector<uint16_t> before = frame;
    ASSERT_EQ(0, RAWPROC_Binning(frame.data(), c.width, c.height, c.bin, RAWPROC_FORMAT_RAW12, 0,
                                 RAWPROC_MODE_MEAN));
    const size_t out = c.out_width * c.out_height;
    // The output is packed without row gaps, so everything from index out onwards must still be
    // input. With out equal to 0 this compares the whole frame.
    EXPECT_EQ(std::vector<uint16_t>(before.begin() + out, before.end()),
              std::vector<uint16_t>(frame.begin() + out, frame.end()))
        << c.width << "x" << c.height << " bin " << c.bin;
    if (out == 0) continue;
    // The last output sample is the mean of the last full block.
    uint64_t sum = 0;
    // For 9x7 with bin 2 the output is 4x2, so the last block covers input rows 2 and 3 and
    // columns 6 and 7; column 8 and rows 4 to 6 take no part.
    for (unsigned i = 0; i < c.bin; ++i)
      for (unsigned j = 0; j < c.bin; ++j)
        sum += before[((c.out_height - 1) * c.bin + i) * c.width + (c.out_width - 1) * c.bin + j];
    EXPECT_EQ(sum / (c.bin * c.bin), frame[out - 1])
        << c.width << "x" << c.height << " bin " << c.bin;
  }
}

// result 1 means the call was refused, 0 that it was accepted; in both cases the frame must come
// back unchanged.
struct ArgumentCase {
  const char* what;
  unsigned width, height, bin;
  uint8_t format;
  int32_t result;
};

TEST(Binning, RejectedOrEmptyCallsChangeNothing) {
  // Return value and effect are separate: formats 5, 10 and 11 report 0 yet do nothing, while 19
  // and 255 report 1. A size that rounds to no output, such as 3 / 2 = 1 and then 0, also counts
  // as success.
  const ArgumentCase cases[] = {
      {"bin 9", 16, 16, 9, RAWPROC_FORMAT_RAW8, 1},
      {"bin 1", 16, 16, 1, RAWPROC_FORMAT_RAW8, 0},
      {"bin 0", 16, 16, 0, RAWPROC_FORMAT_RAW8, 0},
      {"format 19", 16, 16, 2, 19, 1},
      {"format 255", 16, 16, 2, 255, 1},
      {"format 5", 16, 16, 2, 5, 0},
      {"format 10", 16, 16, 2, 10, 0},
      {"format 11", 16, 16, 2, 11, 0},
      {"3x3 with bin 2", 3, 3, 2, RAWPROC_FORMAT_RAW8, 0},
      {"one output row", 16, 3, 2, RAWPROC_FORMAT_RGB24, 0},
  };
  for (const ArgumentCase& c : cases) {
    // Sized for the largest case, 16x16 with three bytes per pixel, so all cases can share it.
    std::vector<uint8_t> frame(16 * 16 * 3);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7);
    const std::vector<uint8_t> before = frame;
    EXPECT_EQ(c.result, RAWPROC_Binning(frame.data(), c.width, c.height, c.bin, c.format, 0, 0))
        << c.what;
    EXPECT_EQ(before, frame) << c.what;
  }
}

// Every loop of the fast builds gives the bytes of the plain rules, in place,
// with the bytes after the output untouched.
TEST(BinningFastPath, EveryClassFactorAndModeMatchesReference) {
  using rawproc::BinJob;
  using rawproc::Combine;
  using rawproc::SampleClass;
  std::mt19937 random(99);
  const SampleClass classes[] = {SampleClass::raw8, SampleClass::raw16, SampleClass::rgb24};
  const Combine combines[] = {Combine::saturate, Combine::plain_sum, Combine::mean};
  const unsigned sizes[][2] = {{16, 16},  {17, 19},  {37, 23},  {64, 33},
                               {129, 18}, {515, 17}, {1030, 16}};
  for (SampleClass sample_class : classes) {
    // Bytes per pixel, used to size the raw byte buffers that the job later reads as the given
    // class.
    const size_t element = sample_class == SampleClass::raw8    ? 1
                           : sample_class == SampleClass::raw16 ? 2
                                                                : 3;
    for (unsigned bin = 2; bin <= 8; ++bin) {
      for (Combine combine : combines) {
        for (bool bayer : {false, true}) {
          // Colour-separated grouping is only exercised for the single-channel classes.
          if (bayer && sample_class == SampleClass::rgb24) continue;
          for (const auto& size : sizes) {
            // Division binds tighter than &, so this is (size / bin) with the lowest bit cleared.
            // The job carries the output size, so the test has to apply the same rounding as the
            // public call.
            const size_t out_width = size[0] / bin & ~size_t{1},
                         out_height = size[1] / bin & ~size_t{1};
            if (out_width == 0 || out_height == 0) continue;
            std::vector<uint8_t> frame(size_t(size[0]) * size[1] * element);
            for (uint8_t& b : frame) b = uint8_t(random());
            // The raw16 words are random over all 16 bits, so single samples can already exceed
            // 4095 before anything is summed.
            const uint32_t maxv = sample_class == SampleClass::raw16 ? 4095 : 255;
            BinJob job{nullptr, size[0],      size[1], out_width, out_height,
                       bin,     sample_class, bayer,   combine,   maxv};
            // All three routines write in place, so each gets its own copy of the same input.
            std::vector<uint8_t> reference = frame, fast = frame, blocked = frame;
            job.data = reference.data();
            rawproc::bin_frame_reference(job);
            job.data = fast.data();
            rawproc::bin_frame(job);
            job.data = blocked.data();
            rawproc::bin_frame_blocked(job);
            // Whole buffers are compared, so a write beyond the packed output fails as well as a
            // wrong result.
            ASSERT_EQ(reference, fast)
                << size[0] << "x" << size[1] << " bin " << bin << " class " << int(sample_class)
                << " combine " << int(combine) << " bayer " << bayer;
            ASSERT_EQ(reference, blocked) << size[0] << "x" << size[1] << " bin " << bin;
          }
        }
      }
    }
  }
}

}  // namespace
