// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rawproc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A byte buffer whose data starts offset bytes after a malloc boundary, so
// 16-bit samples can be placed at an odd address.
class PlacedBuffer {
 public:
  // With offset 1 the data starts at an odd address, since the vector's own storage is aligned for
  // larger types.
  PlacedBuffer(size_t size, size_t offset) : storage_(size + offset + 1, 0x5A), offset_(offset) {}
  uint8_t* data() { return storage_.data() + offset_; }
  // Returns a copy, so the result outlives the buffer; n must not exceed the size given at
  // construction.
  std::vector<uint8_t> bytes(size_t n) const {
    return {storage_.begin() + offset_, storage_.begin() + offset_ + n};
  }

 private:
  std::vector<uint8_t> storage_;
  size_t offset_;
};

// Gives count 16-bit samples in host byte order, limited to the bits in mask. Equal seeds give
// equal bytes.
std::vector<uint8_t> random_samples(size_t count, uint16_t mask, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count * 2);
  for (size_t i = 0; i < count; ++i) {
    const uint16_t sample = uint16_t(random() & mask);
    // Copying bytewise puts the sample into byte storage without needing a 16-bit pointer into it.
    std::memcpy(&bytes[2 * i], &sample, 2);
  }
  return bytes;
}

struct DeBayerCase {
  const char* what;
  uint32_t fourcc;
  uint8_t bit_depth, out_bits;
};

// Hosts hand frames at any address: 16-bit input and RGB48 output at odd
// addresses give the bytes of the aligned call.
TEST(RawprocAlignment, DeBayerSixteenBitAtOddAddresses) {
  // The cases pair Bayer and grey input with both output widths, because reading words and writing
  // words at odd addresses are separate concerns: RGB24 output is bytes and has only the input
  // side.
  const DeBayerCase cases[] = {
      {"Bayer 12-bit to RGB48", RAWPROC_FOURCC_RGGB, 12, 48},
      {"Bayer 12-bit to RGB24", RAWPROC_FOURCC_GBRG, 12, 24},
      {"Bayer 16-bit to RGB48", RAWPROC_FOURCC_BGGR, 16, 48},
      {"grey 10-bit to RGB48", RAWPROC_FOURCC_MONO, 10, 48},
      {"grey 14-bit to RGB24", RAWPROC_FOURCC_YYYY, 14, 24},
  };
  const int sizes[][2] = {{4, 4}, {37, 9}, {130, 7}};
  for (const auto& c : cases) {
    for (const auto& size : sizes) {
      const size_t pixels = size_t(size[0]) * size[1];
      // out_bits / 8 is bytes per pixel, 3 for RGB24 and 6 for RGB48.
      const size_t out_size = pixels * (c.out_bits / 8);
      // The mask keeps samples within the depth: 12 bits give 0xFFF and 16 bits give 0xFFFF.
      const std::vector<uint8_t> input =
          random_samples(pixels, uint16_t((1u << c.bit_depth) - 1), 17);
      std::vector<uint8_t> expected;
      // Offset 0 has to come first, as its output becomes the expected bytes for offset 1. Source
      // and destination are shifted together.
      for (size_t offset : {0, 1}) {
        PlacedBuffer src(input.size(), offset), dst(out_size, offset);
        std::memcpy(src.data(), input.data(), input.size());
        ASSERT_EQ(0, RAWPROC_DeBayer(src.data(), dst.data(), size[0], size[1], c.fourcc,
                                     c.bit_depth, c.out_bits, 0))
            << c.what;
        if (offset == 0)
          expected = dst.bytes(out_size);
        else
          EXPECT_EQ(expected, dst.bytes(out_size)) << c.what << " " << size[0] << "x" << size[1];
      }
    }
  }
}

TEST(RawprocAlignment, BinningSixteenBitAtOddAddresses) {
  const unsigned sizes[][2] = {{16, 16}, {67, 21}, {260, 18}};
  // The step of 3 picks the factors 2, 5 and 8: both ends of the range and an odd one.
  for (unsigned bin = 2; bin <= 8; bin += 3) {
    for (uint8_t bayer : {0, 1}) {
      for (uint8_t mode : {RAWPROC_MODE_SATURATE, RAWPROC_MODE_SUM, RAWPROC_MODE_MEAN}) {
        for (const auto& size : sizes) {
          const size_t pixels = size_t(size[0]) * size[1];
          // The seed leaves out the mode, so the three modes see the same samples for a given
          // size, factor and bayer setting.
          const std::vector<uint8_t> input = random_samples(pixels, 0xFFF, bin * 7 + bayer);
          std::vector<uint8_t> expected;
          for (size_t offset : {0, 1}) {
            // Binning works in place, so each offset starts from a newly filled buffer.
            PlacedBuffer frame(input.size(), offset);
            std::memcpy(frame.data(), input.data(), input.size());
            ASSERT_EQ(0, RAWPROC_Binning(frame.data(), size[0], size[1], bin, RAWPROC_FORMAT_RAW12,
                                         bayer, mode));
            // The whole frame is kept, not just the output, so the bytes behind the binned image
            // are compared too.
            if (offset == 0)
              expected = frame.bytes(input.size());
            else
              EXPECT_EQ(expected, frame.bytes(input.size()))
                  << size[0] << "x" << size[1] << " bin " << bin << " bayer " << int(bayer)
                  << " mode " << int(mode);
          }
        }
      }
    }
  }
}

}  // namespace
