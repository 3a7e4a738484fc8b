// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/picture_convert.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "stream/picture_convert_simd.h"
#include "util/cpu_features.h"

namespace {

using bytes = std::vector<uint8_t>;

// Checks the two conversions of a host frame: convert_to_rgb24 packs grey or RGB samples of 8 or
// 16 bits into RGB24, and convert_to_i420 turns a crop into a luma plane followed by quarter-size
// U and V planes. Expected bytes come from tables, from the scaling rule worked out again, or from
// a second path that must agree, such as plain rows against vector rows. The random inputs have
// fixed seeds, so a failure repeats.
struct rgb_case {
  const char* name;
  int32_t width, height, bit_depth, significant_bits, channels;
  std::vector<uint16_t> samples;  // bytes for 8-bit frames
  bytes expected;
};

TEST(PictureConvert, TurnsEveryFormatIntoPackedRgb) {
  // 16-bit samples scale as s x 255 / (2^bits - 1), rounded down and cut to 8 bits. With 10 bits,
  // 2047 x 255 / 1023 = 510, whose low byte is 254; with 12 bits, 2048 gives 127. The 8-bit rows
  // carry 0 or 8 significant bits with no effect on the result.
  const rgb_case cases[] = {
      {"8-bit RGB is copied", 2, 1, 8, 0, 3, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
      {"8-bit grey triples each sample", 1, 1, 8, 8, 1, {7}, {7, 7, 7}},
      {"8-bit grey 2x2", 2, 2, 8, 0, 1, {1, 2, 3, 4}, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}},
      {"16-bit of 16", 2, 1, 16, 16, 1, {65535, 257}, {255, 255, 255, 1, 1, 1}},
      {"16-bit of 10", 2, 1, 16, 10, 1, {1023, 0}, {255, 255, 255, 0, 0, 0}},
      {"16-bit of 10 wraps above max", 1, 1, 16, 10, 1, {2047}, {254, 254, 254}},
      {"16-bit RGB of 12", 1, 1, 16, 12, 3, {4095, 0, 2048}, {255, 0, 127}},
      {"16-bit RGB of 8", 1, 1, 16, 8, 3, {255, 128, 256}, {255, 128, 0}},
      {"16-bit RGB of 14", 1, 1, 16, 14, 3, {16383, 8191, 64}, {255, 127, 0}},
  };
  // Hosts may hand 16-bit samples at any address, odd ones included.
  for (size_t offset : {0, 1}) {
    for (const auto& c : cases) {
      // The filler in front moves the samples by offset bytes, so offset 1 puts 16-bit samples at
      // an odd address, where they can't be read through a plain uint16_t pointer.
      bytes frame(offset);
      if (c.bit_depth == 8) {
        frame.insert(frame.end(), c.samples.begin(), c.samples.end());
      } else {
        const auto* raw = reinterpret_cast<const uint8_t*>(c.samples.data());
        frame.insert(frame.end(), raw, raw + 2 * c.samples.size());
      }
      const frame_description host = {
          frame.data() + offset, c.width,   c.height, 64, 48, c.bit_depth,
          c.significant_bits,    c.channels};
      bytes rgb(c.expected.size());
      convert_to_rgb24(host, rgb.data());
      EXPECT_EQ(rgb, c.expected) << c.name << " at offset " << offset;
    }
  }
}

// Every 16-bit sample value at every accepted depth, grey and as RGB (the
// last pixel's two spare samples 0), against the rule (s x 255) / (2^bits -
// 1), low 8 bits.
TEST(PictureConvert, SixteenBitScalingHoldsForEverySampleValue) {
  std::vector<uint16_t> samples(65536 + 2);
  for (size_t s = 0; s < 65536; ++s) samples[s] = uint16_t(s);
  for (int32_t channels : {1, 3}) {
    // The two extra samples make 65538, which divides by three: RGB is one row of 21846 pixels,
    // while grey uses 256 x 256 and leaves the extras out.
    const int32_t width = channels == 1 ? 256 : int32_t(samples.size() / 3);
    const int32_t height = channels == 1 ? 256 : 1;
    const size_t used = size_t(width) * size_t(height) * size_t(channels);
    for (int32_t bits : {8, 10, 12, 14, 16}) {
      const uint32_t max = (uint32_t(1) << bits) - 1;
      bytes expected;
      for (size_t i = 0; i < used; ++i)
        expected.insert(expected.end(), channels == 1 ? 3 : 1, uint8_t(samples[i] * 255 / max));
      const frame_description host = {samples.data(), width, height, 64, 48, 16, bits, channels};
      bytes rgb(expected.size());
      convert_to_rgb24(host, rgb.data());
      EXPECT_EQ(rgb, expected) << bits << " significant bits, " << channels << " channels";
    }
  }
}

struct colour_case {
  const char* name;
  uint8_t r, g, b;
  uint8_t y, u, v;
};

// BT.601 studio range: black and white at 16 and 235, the primaries where
// the standard puts them.
TEST(PictureConvert, KnownColoursGetTheirStudioRangeValues) {
  const colour_case cases[] = {
      {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 235, 128, 128},
      {"red", 255, 0, 0, 81, 90, 240},   {"green", 0, 255, 0, 145, 54, 34},
      {"blue", 0, 0, 255, 41, 240, 110}, {"grey", 128, 128, 128, 126, 128, 128},
  };
  for (const auto& c : cases) {
    // Four equal pixels make one chroma block, so averaging can't change the colour and the six
    // output bytes are four Y, one U and one V.
    const bytes rgb = {c.r, c.g, c.b, c.r, c.g, c.b, c.r, c.g, c.b, c.r, c.g, c.b};
    const frame_description host = {rgb.data(), 2, 2, 2, 2, 8, 8, 3};
    bytes i420(6);
    convert_to_i420(host, compute_crop(2, 2, 2, 2), nullptr, i420.data());
    EXPECT_EQ(i420, (bytes{c.y, c.y, c.y, c.y, c.u, c.v})) << c.name;
  }
}

// The vector path gives the plain path's bytes at every width's remainder,
// for row pairs and for a last row paired with itself; grey rows give what
// their RGB24 rows give.
TEST(PictureConvert, VectorRowsEqualPlainRows) {
  if (cpu_vector_kernels() == vector_kernels::none) GTEST_SKIP() << "no vector unit here";
  std::mt19937 random(7);
  for (size_t width = 1; width <= 70; ++width) {
    bytes grey_top(width), grey_bottom(width);
    for (auto& b : grey_top) b = uint8_t(random());
    for (auto& b : grey_bottom) b = uint8_t(random());
    for (bool grey : {false, true}) {
      bytes top(3 * width), bottom(3 * width);
      for (size_t i = 0; i < 3 * width; ++i) {
        // For grey, i / 3 repeats each sample as R, G and B, so the plain RGB24 path can serve as
        // the reference for grey_rows_to_i420.
        top[i] = grey ? grey_top[i / 3] : uint8_t(random());
        bottom[i] = grey ? grey_bottom[i / 3] : uint8_t(random());
      }
      for (const vector_kernels kernels :
           {vector_kernels::none, vector_kernels::base, vector_kernels::wide}) {
        // Relies on the enumerators rising from none through base to wide. Grey rows are compared
        // at none and base only; at none this sets the plain grey path against the plain RGB path.
        if (kernels > cpu_vector_kernels() || (grey && kernels == vector_kernels::wide)) continue;
        for (bool single : {false, true}) {
          const size_t chroma = (width + 1) / 2;
          // Two luma rows come first, then one row each of U and V, rounded up for odd widths:
          // width 5 has 3 chroma samples, so U starts at 10, V at 13, and the buffer holds 16.
          bytes plain(2 * width + 2 * chroma), vector(plain.size());
          auto rows = [&](bytes& out, const bytes& row0, const bytes& row1) {
            // A single row is its own partner: both source pointers and both luma pointers
            // coincide. The second luma row then keeps its initial zeros in both buffers, so
            // comparing them whole still works.
            uint8_t* luma1 = single ? out.data() : out.data() + width;
            return i420_row_pair{row0.data(),
                                 single ? row0.data() : row1.data(),
                                 out.data(),
                                 luma1,
                                 out.data() + 2 * width,
                                 out.data() + 2 * width + chroma};
          };
          rgb24_rows_to_i420(rows(plain, top, bottom), width, vector_kernels::none);
          if (grey)
            grey_rows_to_i420(rows(vector, grey_top, grey_bottom), width, kernels);
          else
            rgb24_rows_to_i420(rows(vector, top, bottom), width, kernels);
          EXPECT_EQ(vector, plain)
              << "width " << width << (grey ? ", grey" : "") << (single ? ", single row" : "")
              << ", kernels " << int(kernels);
        }
      }
    }
  }
}

// The crop is taken where it lies: its picture is the picture of the same
// pixels cut out first, with odd sizes and odd offsets.
TEST(PictureConvert, ConvertsTheCropWhereItLies) {
  constexpr int32_t width = 41, height = 29;
  std::mt19937 random(3);
  bytes frame(size_t(width) * height * 3);
  for (auto& b : frame) b = uint8_t(random());
  const crop_geometry crop = {23, 17, 7, 5};
  bytes cut;
  for (int32_t y = 0; y < crop.height; ++y) {
    // Steps to the crop's row in the packed frame: for y = 0 that is 3 x (5 x 41 + 7) = 636 bytes
    // in.
    const auto row = frame.begin() + 3 * ((crop.y + y) * width + crop.x);
    cut.insert(cut.end(), row, row + 3 * crop.width);
  }
  const frame_description whole = {frame.data(), width, height, 46, 34, 8, 8, 3};
  const frame_description alone = {cut.data(), crop.width, crop.height, 46, 34, 8, 8, 3};
  // convert_to_i420 writes at the crop's size, not at the 46x34 output size named in the frame, so
  // the crop sizes the buffer.
  bytes from_whole(i420_buffer_size(crop.width, crop.height));
  bytes from_cut(from_whole.size());
  convert_to_i420(whole, crop, nullptr, from_whole.data());
  convert_to_i420(alone, {crop.width, crop.height, 0, 0}, nullptr, from_cut.data());
  EXPECT_EQ(from_whole, from_cut);
  // The last row and column pair with themselves: a flat picture stays flat.
  const bytes flat(size_t(width) * height * 3, 200);
  const frame_description flat_frame = {flat.data(), width, height, 46, 34, 8, 8, 3};
  convert_to_i420(flat_frame, crop, nullptr, from_whole.data());
  // Grey 200 gives luma 16 + 219 x 200 / 255, rounded to 188, and neutral chroma 128. An edge that
  // read beyond its own pixels in a wrong way could not hide behind random data here.
  const i420_layout layout = layout_of_i420(crop.width, crop.height);
  for (size_t i = 0; i < from_whole.size(); ++i)
    EXPECT_EQ(from_whole[i], i < layout.luma_size ? 188 : 128) << "byte " << i;
}

}  // namespace
