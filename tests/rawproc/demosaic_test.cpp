// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rawproc/demosaic.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "rawproc.h"
#include "rawproc/simd_kernels.h"

#if defined(__SANITIZE_ADDRESS__)
// The allocation-failure test asks for far more than the sanitizer's allocator
// serves; let it report null like the system allocator instead of aborting.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace {

using rawproc::Mosaic;

// Plain unsigned channels let the same expected pixel be compared with 8-bit and 16-bit images.
struct Rgb {
  unsigned r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// GoogleTest uses this to print readable pixel values when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Rgb& p) {
  return os << '(' << p.r << ", " << p.g << ", " << p.b << ')';
}

// Sample at row r, column c is 10 r + c.
template <typename Sample>
std::vector<Sample> gradient(int width, int height) {
  // The largest frame used here is 9x8, whose last sample is 78, so the values fit a byte and are
  // the same for both sample types.
  std::vector<Sample> frame(size_t(width) * height);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) frame[size_t(r) * width + c] = Sample(10 * r + c);
  return frame;
}

template <typename Sample>
Rgb pixel(const std::vector<Sample>& rgb, int width, int row, int column) {
  // Output pixels are three interleaved samples in r, g, b order, with no padding between rows.
  const size_t i = (size_t(row) * width + column) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// row and column choose the output pixel to look at; the frame is always the gradient of the given
// size.
struct PixelCase {
  const char* what;
  uint32_t fourcc;
  int width, height, row, column;
  Rgb expected;
};

TEST(DeBayer, GradientPixelsFollowTheBorderAndInteriorRules) {
  // At the red corner the sample is 0, green is (1 + 10) / 2 = 5 after truncation and blue is the
  // diagonal 11. At an interior green site such as row 2, column 3, green is not the own 23 but
  // (23 + 12) / 2 = 17, using the green to its upper left, whereas a border site keeps its own
  // value. That difference is what tells the two rules apart: in the 8x8 frame row 6 keeps 65, in
  // the 7x7 frame row 5 turns 54 into 48.
  const PixelCase cases[] = {
      {"corner red site, green from two", RAWPROC_FOURCC_RGGB, 8, 8, 0, 0, {0, 5, 11}},
      {"interior green takes its upper-left green", RAWPROC_FOURCC_RGGB, 8, 8, 2, 3, {23, 17, 23}},
      {"4x4 is border only", RAWPROC_FOURCC_RGGB, 4, 4, 3, 3, {22, 27, 33}},
      {"odd size: row height-2 is interior", RAWPROC_FOURCC_RGGB, 7, 7, 5, 4, {54, 48, 54}},
      {"even size: row height-2 is border", RAWPROC_FOURCC_RGGB, 8, 8, 6, 5, {65, 65, 65}},
      {"odd size corner", RAWPROC_FOURCC_RGGB, 7, 7, 6, 6, {66, 60, 55}},
      {"odd width: column width-2 is interior", RAWPROC_FOURCC_RGGB, 9, 8, 3, 6, {36, 30, 36}},
      {"BGGR corner", RAWPROC_FOURCC_BGGR, 8, 8, 0, 0, {11, 5, 0}},
      {"0x47425247 starts G B", RAWPROC_FOURCC_GRBG, 8, 8, 0, 0, {10, 0, 1}},
      {"G B R G code starts G R", RAWPROC_FOURCC_GBRG, 8, 8, 0, 0, {1, 0, 10}},
      {"unknown code starts G R", 0x12345678u, 8, 8, 0, 0, {1, 0, 10}},
  };
  for (const PixelCase& c : cases) {
    const std::vector<uint8_t> frame = gradient<uint8_t>(c.width, c.height);
    // The 0xEE fill lies above every expected value, so a pixel that was never written cannot
    // pass.
    std::vector<uint8_t> rgb(frame.size() * 3, 0xEE);
    ASSERT_EQ(0, RAWPROC_DeBayer(frame.data(), rgb.data(), c.width, c.height, c.fourcc, 8, 24, 0));
    EXPECT_EQ(c.expected, pixel(rgb, c.width, c.row, c.column)) << c.what;

    // The same gradient goes through the 16-bit path. Its values are far below the 12-bit limit,
    // so the expected pixel does not change.
    const std::vector<uint16_t> frame16 = gradient<uint16_t>(c.width, c.height);
    std::vector<uint16_t> rgb48(frame.size() * 3, 0xEEEE);
    ASSERT_EQ(
        0, RAWPROC_DeBayer(frame16.data(), rgb48.data(), c.width, c.height, c.fourcc, 12, 48, 0));
    EXPECT_EQ(c.expected, pixel(rgb48, c.width, c.row, c.column)) << c.what << " (16-bit)";
  }
}

TEST(DeBayer, ConstantFrameStaysConstantInEveryLayout) {
  for (uint32_t fourcc :
       {RAWPROC_FOURCC_RGGB, RAWPROC_FOURCC_BGGR, RAWPROC_FOURCC_GRBG, RAWPROC_FOURCC_GBRG}) {
    // Size 4 consists of border only, 5 and 37 bring in the odd-size edges, and 8 has an even-size
    // interior.
    for (int size : {4, 5, 8, 37}) {
      std::vector<uint8_t> frame(size * size, 100), rgb(frame.size() * 3, 0);
      ASSERT_EQ(0, RAWPROC_DeBayer(frame.data(), rgb.data(), size, size, fourcc, 8, 24, 0));
      EXPECT_EQ(std::vector<uint8_t>(rgb.size(), 100), rgb)
          << std::hex << fourcc << std::dec << " size " << size;
    }
  }
}

TEST(DeBayer, SixteenBitLimitsOnlyAveragedBorderChannels) {
  // Words above the 12 significant bits: the border mean is limited to 4095,
  // own samples and interior results are passed on.
  const int size = 8;
  std::vector<uint16_t> frame(size * size, 5000), rgb48(frame.size() * 3, 0);
  ASSERT_EQ(
      0, RAWPROC_DeBayer(frame.data(), rgb48.data(), size, size, RAWPROC_FOURCC_RGGB, 12, 48, 0));
  // The extra parentheses keep the macro from splitting the braces at their commas. Red is the
  // site's own sample and passes unchanged, while the two channels taken from neighbours are cut
  // to 4095.
  EXPECT_EQ((Rgb{5000, 4095, 4095}), pixel(rgb48, size, 0, 0));  // red site
  EXPECT_EQ((Rgb{4095, 5000, 4095}), pixel(rgb48, size, 0, 1));  // green site
  EXPECT_EQ((Rgb{5000, 5000, 5000}), pixel(rgb48, size, 2, 2));
  EXPECT_EQ((Rgb{5000, 5000, 5000}), pixel(rgb48, size, 5, 4));

  std::vector<uint8_t> rgb24(frame.size() * 3, 0);
  ASSERT_EQ(
      0, RAWPROC_DeBayer(frame.data(), rgb24.data(), size, size, RAWPROC_FOURCC_RGGB, 12, 24, 0));
  // The 12-bit to 8-bit step shifts by 4 and keeps the low byte: 5000 >> 4 = 312, which becomes
  // 56, whereas a limited 4095 gives 255. Samples above their depth therefore wrap here instead of
  // saturating.
  EXPECT_EQ((Rgb{(5000 >> 4) & 0xFF, 255, 255}), pixel(rgb24, size, 0, 0));
  EXPECT_EQ((Rgb{(5000 >> 4) & 0xFF, (5000 >> 4) & 0xFF, (5000 >> 4) & 0xFF}),
            pixel(rgb24, size, 2, 2));
}

TEST(DeBayer, SixteenBitToRgb24IsTheRgb48ResultShifted) {
  std::mt19937 random(7);
  // These depths give shifts of 1, 4 and 8, including both ends of the range for 16-bit input.
  for (unsigned bits : {9u, 12u, 16u}) {
    const int width = 23, height = 13;
    std::vector<uint16_t> frame(width * height);
    // Samples stay within the stated depth, so the relation is checked without the effect of stray
    // high bits.
    for (uint16_t& s : frame) s = uint16_t(random() & ((1u << bits) - 1));
    std::vector<uint16_t> rgb48(frame.size() * 3);
    std::vector<uint8_t> rgb24(frame.size() * 3);
    ASSERT_EQ(0, RAWPROC_DeBayer(frame.data(), rgb48.data(), width, height, RAWPROC_FOURCC_BGGR,
                                 uint8_t(bits), 48, 0));
    ASSERT_EQ(0, RAWPROC_DeBayer(frame.data(), rgb24.data(), width, height, RAWPROC_FOURCC_BGGR,
                                 uint8_t(bits), 24, 0));
    for (size_t i = 0; i < rgb48.size(); ++i)
      ASSERT_EQ((rgb48[i] >> (bits - 8)) & 0xFF, rgb24[i]) << "bits " << bits << " sample " << i;
  }
}

// result is the expected return value; whichever it is, the output buffer must stay as it was.
struct RejectCase {
  const char* what;
  uint32_t fourcc;
  int width, height;
  uint8_t bit_depth, out_bits, options;
  int32_t result;
};

TEST(DeBayer, UnacceptedArgumentsLeaveTheOutputUntouched) {
  // Only nonzero options report 1, even for YUV input. Unsupported depths, output formats and
  // sizes return 0, so a caller cannot tell from the return value alone that an image was
  // produced.
  const RejectCase cases[] = {
      {"options set", RAWPROC_FOURCC_RGGB, 8, 8, 8, 24, 1, 1},
      {"options set on YUV", RAWPROC_FOURCC_YUY2, 8, 8, 8, 24, 0x80, 1},
      {"8-bit Bayer to RGB48", RAWPROC_FOURCC_RGGB, 8, 8, 8, 48, 0, 0},
      {"7-bit Bayer", RAWPROC_FOURCC_RGGB, 8, 8, 7, 24, 0, 0},
      {"17-bit Bayer", RAWPROC_FOURCC_RGGB, 8, 8, 17, 48, 0, 0},
      {"32 output bits", RAWPROC_FOURCC_RGGB, 8, 8, 12, 32, 0, 0},
      {"8-bit grey to RGB48", RAWPROC_FOURCC_MONO, 8, 8, 8, 48, 0, 0},
      {"17-bit grey", RAWPROC_FOURCC_YYYY, 8, 8, 17, 24, 0, 0},
      {"Bayer 3 rows", RAWPROC_FOURCC_RGGB, 8, 3, 8, 24, 0, 0},
      {"Bayer 3 columns", RAWPROC_FOURCC_BGGR, 3, 8, 8, 24, 0, 0},
      {"16-bit Bayer 3 rows to RGB24", RAWPROC_FOURCC_RGGB, 8, 3, 12, 24, 0, 0},
      {"zero width", RAWPROC_FOURCC_MONO, 0, 8, 8, 24, 0, 0},
      {"negative height", RAWPROC_FOURCC_YUYV, 8, -2, 8, 24, 0, 0},
  };
  // 64 words hold an 8x8 frame at 16 bits, which is also enough for the 8-bit cases.
  const std::vector<uint16_t> frame(64, 0x0123);
  for (const RejectCase& c : cases) {
    // Six bytes per pixel is the RGB48 size, the largest output a case asks for.
    std::vector<uint8_t> dst(64 * 6, 0xA5);
    EXPECT_EQ(c.result, RAWPROC_DeBayer(frame.data(), dst.data(), c.width, c.height, c.fourcc,
                                        c.bit_depth, c.out_bits, c.options))
        << c.what;
    EXPECT_EQ(std::vector<uint8_t>(dst.size(), 0xA5), dst) << c.what;
  }
}

// In mode 1 Linux grants allocations without checking them against memory. If the file cannot be
// read, the result is false and the test runs.
bool overcommit_always() {
  std::ifstream f("/proc/sys/vm/overcommit_memory");
  int mode = 0;
  return (f >> mode) && mode == 1;
}

TEST(DeBayer, MissingTemporaryImageReturnsOneAndWritesNothing) {
  if (overcommit_always())
    GTEST_SKIP() << "vm.overcommit_memory=1 would grant the huge temporary image";
  // These buffers are far smaller than the sizes passed below. That works only because the call
  // has to fail on its temporary image before it touches input or output, so the allocation must
  // stay ahead of the pixel work.
  const std::vector<uint16_t> frame(64, 0x0123);
  std::vector<uint8_t> dst(64, 0xA5);
  // About 6.6 TB of temporary image (and beyond the address space on 32-bit).
  EXPECT_EQ(1, RAWPROC_DeBayer(frame.data(), dst.data(), 1 << 20, 1 << 20, RAWPROC_FOURCC_RGGB, 12,
                               24, 0));
  EXPECT_EQ(1, RAWPROC_DeBayer(frame.data(), dst.data(), INT32_MAX, INT32_MAX, RAWPROC_FOURCC_RGGB,
                               12, 24, 0));
  EXPECT_EQ(std::vector<uint8_t>(dst.size(), 0xA5), dst);
}

// The fast path (vector kernels where the CPU has them) must give the bytes of
// the plain rules on random frames of every size class, odd ones included.
template <typename Sample>
void expect_fast_equals_reference(uint32_t maxv, uint32_t sample_mask) {
  std::mt19937 random(12345);
  // 4x4 has no interior, and the other sizes mix odd and even sides with widths just around 16, 32
  // and 64, where leftover columns after a vector step differ.
  const int sizes[][2] = {{4, 4},   {5, 5},   {6, 9},  {7, 4},   {10, 5},  {11, 6},  {12, 7},
                          {16, 8},  {17, 6},  {18, 7}, {19, 19}, {20, 5},  {31, 11}, {33, 9},
                          {34, 10}, {35, 12}, {64, 6}, {65, 7},  {97, 13}, {130, 9}, {255, 5}};
  for (const auto& size : sizes) {
    for (int layout = 0; layout < 4; ++layout) {
      const size_t width = size[0], height = size[1];
      std::vector<Sample> frame(width * height);
      for (Sample& s : frame) s = Sample(random() & sample_mask);
      // The layout index is given directly, so all four colour orders run without going through a
      // fourcc. The struct holds a pointer to frame, which must outlive it.
      const Mosaic<Sample> in{frame.data(), width, height, layout, maxv};
      // Both images start with the same fill, so a site that only one of the two writes shows as a
      // difference.
      std::vector<Sample> fast(frame.size() * 3, 0x5A), reference(frame.size() * 3, 0x5A);
      rawproc::demosaic(in, fast.data());
      rawproc::demosaic_reference(in, reference.data());
      ASSERT_EQ(reference, fast) << width << "x" << height << " layout " << layout;
    }
  }
}

// Each vector kernel the CPU runs, called directly: where AVX2 is there, the
// dispatch gives the 128-bit kernels only the narrow frames. The sites a
// kernel must write (columns 2 to w - 3, w - 2 for an odd width, of the block
// rows and of the border rows next to them) are spoilt in a copy of the
// reference image; the kernel has to give them back.
template <typename Sample>
struct VectorKernel {
  const char* name;
  bool available;
  // Handles rows y and y + 1 from column 2 and returns the column where it stopped, from which
  // scalar code has to continue.
  size_t (*blocks)(const Mosaic<Sample>&, Sample*, size_t);
  // Fills the inner columns of one border row; the test requires true, meaning the row was done.
  bool (*border_row)(const Mosaic<Sample>&, Sample*, size_t);
};

template <typename Sample>
void expect_kernel_restores_reference(const VectorKernel<Sample>& kernel, uint32_t sample_mask) {
  std::mt19937 random(99);
  // Widths start at 40, so there is room for vector steps, and heights of both parities cover the
  // two ways the bottom rows are handled.
  const int sizes[][2] = {{40, 9}, {41, 6}, {67, 8}, {130, 7}, {255, 10}};
  for (const auto& size : sizes) {
    for (int layout = 0; layout < 4; ++layout) {
      const size_t w = size[0], h = size[1];
      std::vector<Sample> frame(w * h);
      for (Sample& s : frame) s = Sample(random() & sample_mask);
      // A limit of 1023 with full 16-bit samples makes the border averages hit it; 8-bit samples
      // never reach it.
      const Mosaic<Sample> in{frame.data(), w, h, layout, 1023};
      std::vector<Sample> reference(frame.size() * 3);
      rawproc::demosaic_reference(in, reference.data());
      std::vector<Sample> out = reference;
      // This is an exclusive end: width 40 gives 2 + 18 * 2 = 38, so column 37 is the last, and
      // width 41 gives 40, so column 39 is.
      const size_t column_end = 2 + (w - 3) / 2 * 2;
      // Rows 1 to h - 2 are spoilt; the outermost rows and columns keep their reference values,
      // because these kernels do not produce them.
      for (size_t y = 1; y < h - 1; ++y)
        std::fill(out.begin() + (y * w + 2) * 3, out.begin() + (y * w + column_end) * 3, 0x5A);
      ASSERT_TRUE(kernel.border_row(in, out.data(), 1)) << kernel.name;
      // Blocks are two rows high. The scalar routine finishes the columns from where the kernel
      // stopped up to w - 2, as a kernel may leave a remainder.
      for (size_t y = 2; y < h - 2; y += 2)
        rawproc::interior_blocks_scalar(in, out.data(), y, kernel.blocks(in, out.data(), y), w - 2);
      // With an even height the blocks end at row h - 3, so row h - 2 is a border row and needs
      // its own call. With an odd height the last block already includes it.
      if (h % 2 == 0) {
        ASSERT_TRUE(kernel.border_row(in, out.data(), h - 2)) << kernel.name;
      }
      // Comparing the full image also catches a kernel that writes outside the spoilt sites.
      ASSERT_EQ(reference, out) << kernel.name << " " << w << "x" << h << " layout " << layout;
    }
  }
}

template <typename Sample>
void expect_every_kernel_restores_reference(uint32_t sample_mask) {
  const VectorKernel<Sample> kernels[] = {
      {"128-bit", rawproc::simd_available(), rawproc::interior_blocks_simd,
       rawproc::border_row_inner_simd},
      {"AVX2", rawproc::avx2_available(), rawproc::interior_blocks_avx2,
       rawproc::border_row_inner_avx2},
  };
  // Kernels the CPU lacks are passed over, so on a CPU with neither this finishes without
  // comparing anything.
  for (const VectorKernel<Sample>& kernel : kernels)
    if (kernel.available) expect_kernel_restores_reference(kernel, sample_mask);
}

TEST(DeBayerFastPath, EachVectorKernelGivesTheReferenceSites) {
  expect_every_kernel_restores_reference<uint8_t>(0xFF);
  expect_every_kernel_restores_reference<uint16_t>(0xFFFF);
}

// The cross runs say which path the emulated CPU must get (an ARMv7 with NEON,
// and one without), so the byte comparisons above are known to have covered
// the vector kernels.
TEST(DeBayerFastPath, VectorKernelsChosenExactlyWhenTheCpuHasThem) {
  // Without the variable there is nothing to compare against, so an ordinary run is skipped and
  // does not fail.
  const char* expected = std::getenv("RAWPROC_EXPECT_SIMD");
  if (expected == nullptr)
    GTEST_SKIP() << "RAWPROC_EXPECT_SIMD (0 or 1) is set only by the runs on emulated CPUs";
  // Only the exact text 1 expects vector kernels; any other value expects none.
  EXPECT_EQ(std::string(expected) == "1", rawproc::simd_available());
}

TEST(DeBayerFastPath, EightBitMatchesReference) {
  // The property goes into the test report, so that a pass can be read together with whether
  // vector kernels were available.
  RecordProperty("simd", rawproc::simd_available() ? "yes" : "no");
  expect_fast_equals_reference<uint8_t>(255, 0xFF);
}

TEST(DeBayerFastPath, SixteenBitMatchesReference) {
  expect_fast_equals_reference<uint16_t>(4095, 0xFFF);
  // Words beyond the significant bits take the limited and unlimited paths.
  expect_fast_equals_reference<uint16_t>(1023, 0xFFFF);
}

}  // namespace
