// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/picture_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "stream/picture_convert_simd.h"
#include "stream/picture_scale.h"
#include "util/cpu_features.h"

namespace {

// The host's buffer need not be 2-byte aligned: samples are read bytewise
// (one load where the machine allows unaligned ones).
uint16_t read_sample(const uint8_t* at) {
  uint16_t sample;
  std::memcpy(&sample, at, sizeof sample);
  return sample;
}

// floor(n / divisor) for every n below 2^24 (a sample times 255) as one
// multiply and shift. ARMv7 boards without a divide instruction would
// otherwise call a library division for every sample. The multiplier is
// ceil(2^(24 + l) / divisor) with 2^l the first power of two not below the
// divisor, which makes the quotient exact over that whole range.
class sample_divider {
 public:
  explicit sample_divider(uint32_t divisor) {
    unsigned l = 0;
    while ((uint32_t(1) << l) < divisor) ++l;
    shift_ = 24 + l;
    multiplier_ = uint32_t(((uint64_t(1) << shift_) + divisor - 1) / divisor);
  }
  uint32_t operator()(uint32_t n) const { return uint32_t((uint64_t(n) * multiplier_) >> shift_); }

 private:
  uint32_t multiplier_;
  unsigned shift_;
};

void convert_16bit(const uint8_t* in, uint8_t* out, size_t samples, int32_t copies,
                   int32_t significant_bits) {
  const int32_t max = int32_t(uint32_t(std::pow(2.0, significant_bits) - 1.0) & 0xFFFF);
  const sample_divider divide_by_max{uint32_t(max)};
  size_t i = 0;
  if (cpu_vector_kernels() != vector_kernels::none)
    i = samples16_to_rgb24_simd(in, out, i, samples, copies, significant_bits);
  out += i * size_t(copies);
  for (; i < samples; ++i) {
    const uint8_t value = uint8_t(divide_by_max(uint32_t(read_sample(in + 2 * i)) * 255));
    for (int32_t c = 0; c < copies; ++c) *out++ = value;
  }
}

void convert_8bit_grey(const uint8_t* in, uint8_t* out, size_t pixels) {
  size_t i = 0;
  if (cpu_vector_kernels() != vector_kernels::none) i = grey8_to_rgb24_simd(in, out, i, pixels);
  out += 3 * i;
  for (; i < pixels; ++i) {
    out[0] = out[1] = out[2] = in[i];
    out += 3;
  }
}

// pixels consecutive pixels of the host's buffer, from its pixel index first.
void convert_pixels_to_rgb24(const frame_description& frame, size_t first, size_t pixels,
                             uint8_t* out) {
  const auto* in = static_cast<const uint8_t*>(frame.data);
  const size_t bytes_per_pixel = size_t(frame.channels) * size_t(frame.bit_depth / 8);
  in += first * bytes_per_pixel;
  if (frame.bit_depth == 16) {
    const int32_t copies = frame.channels == 1 ? 3 : 1;
    convert_16bit(in, out, pixels * size_t(frame.channels), copies, frame.significant_bits);
  } else if (frame.channels == 3) {
    std::memcpy(out, in, pixels * 3);
  } else {
    convert_8bit_grey(in, out, pixels);
  }
}

uint32_t high_half(uint32_t value, uint16_t coefficient) { return (value * coefficient) >> 16; }

uint8_t luma(uint32_t r, uint32_t g, uint32_t b) {
  using namespace bt601;
  return uint8_t(
      (high_half(r << 8, y_r) + high_half(g << 8, y_g) + high_half(b << 8, y_b) + y_offset) >> 8);
}
// From the sum of a 2x2 block: four times its mean, so two more bits count.
uint8_t chroma_u(uint32_t r, uint32_t g, uint32_t b) {
  using namespace bt601;
  return uint8_t(
      (c_offset + high_half(b << 6, u_b) - high_half(r << 6, u_r) - high_half(g << 6, u_g)) >> 8);
}
uint8_t chroma_v(uint32_t r, uint32_t g, uint32_t b) {
  using namespace bt601;
  return uint8_t(
      (c_offset + high_half(r << 6, v_r) - high_half(g << 6, v_g) - high_half(b << 6, v_b)) >> 8);
}

// Pixels from x on; x is even. Each chroma sample is its 2x2 block's mean
// colour, sited in the block's centre as the scaler takes 4:2:0 to be; the
// last column of an odd width pairs with itself. Rows hold RGB24 with
// channels 3, or one grey byte a pixel standing for equal red, green and
// blue with channels 1.
template <size_t channels>
void rows_to_i420_plain(const i420_row_pair& rows, size_t x, size_t width) {
  auto at = [](const uint8_t* row, size_t pixel, size_t k) {
    return row[channels * pixel + (channels == 3 ? k : 0)];
  };
  auto luma_of = [&](const uint8_t* row, size_t pixel) {
    return luma(at(row, pixel, 0), at(row, pixel, 1), at(row, pixel, 2));
  };
  for (; x < width; x += 2) {
    const size_t right = x + 1 < width ? x + 1 : x;
    rows.luma0[x] = luma_of(rows.row0, x);
    rows.luma1[x] = luma_of(rows.row1, x);
    if (right != x) {
      rows.luma0[right] = luma_of(rows.row0, right);
      rows.luma1[right] = luma_of(rows.row1, right);
    }
    uint32_t sum[3];
    for (size_t k = 0; k < 3; ++k) {
      const uint32_t top = uint32_t(at(rows.row0, x, k)) + at(rows.row0, right, k);
      const uint32_t bottom = uint32_t(at(rows.row1, x, k)) + at(rows.row1, right, k);
      sum[k] = top + bottom;
    }
    rows.u[x / 2] = chroma_u(sum[0], sum[1], sum[2]);
    rows.v[x / 2] = chroma_v(sum[0], sum[1], sum[2]);
  }
}

}  // namespace

crop_geometry compute_crop(int32_t input_width, int32_t input_height, int32_t output_width,
                           int32_t output_height) {
  const float ratio = float(output_width) / float(output_height);
  crop_geometry crop = {input_width, int32_t(float(input_width) / ratio), 0, 0};
  if (crop.height > input_height) {
    crop.height = input_height;
    crop.width = int32_t(float(input_height) * ratio);
  }
  crop.x = (input_width - crop.width) / 2;
  crop.y = (input_height - crop.height) / 2;
  return crop;
}

uint64_t conversion_scratch_size(const frame_description& frame, const crop_geometry& crop) {
  if (frame.bit_depth == 8) return 0;
  return 2 * uint64_t(frame.channels) * uint64_t(crop.width);
}

void rgb24_rows_to_i420(const i420_row_pair& rows, size_t width, vector_kernels kernels) {
  size_t done = 0;
  if (kernels == vector_kernels::wide) done = rgb24_rows_to_i420_avx2(rows, done, width);
  if (kernels != vector_kernels::none) done = rgb24_rows_to_i420_simd(rows, done, width);
  rows_to_i420_plain<3>(rows, done, width);
}

void grey_rows_to_i420(const i420_row_pair& rows, size_t width, vector_kernels kernels) {
  size_t done = 0;
  if (kernels != vector_kernels::none) done = grey_rows_to_i420_simd(rows, done, width);
  rows_to_i420_plain<1>(rows, done, width);
}

namespace {

// Converts row pairs of the crop in order: where(y, pair) gives the outputs
// of the pair at row y (pair false for a last odd row), done(y) runs after
// each.
template <typename where_fn, typename done_fn>
void convert_row_pairs(const frame_description& frame, const crop_geometry& crop, uint8_t* scratch,
                       int32_t first_pair, int32_t end_pair, where_fn where, done_fn done) {
  // Grey stays one byte a pixel, for its own kernel.
  const bool grey = frame.channels == 1;
  const bool packed = frame.bit_depth == 8;
  const size_t row_bytes = size_t(frame.channels) * size_t(crop.width);
  const vector_kernels kernels = cpu_vector_kernels();
  // The row of the crop at y, converted into scratch slot when the host's
  // samples are not bytes already.
  auto crop_row = [&](int32_t y, int slot) -> const uint8_t* {
    const size_t first = size_t(crop.y + y) * size_t(frame.input_width) + size_t(crop.x);
    if (packed) return static_cast<const uint8_t*>(frame.data) + size_t(frame.channels) * first;
    uint8_t* row = scratch + size_t(slot) * row_bytes;
    convert_16bit(static_cast<const uint8_t*>(frame.data) + 2 * size_t(frame.channels) * first, row,
                  row_bytes, 1, frame.significant_bits);
    return row;
  };
  for (int32_t y = 2 * first_pair; y < 2 * end_pair && y < crop.height; y += 2) {
    const bool pair = y + 1 < crop.height;
    i420_row_pair rows = where(y, pair);
    rows.row0 = crop_row(y, 0);
    rows.row1 = pair ? crop_row(y + 1, 1) : rows.row0;
    if (grey)
      grey_rows_to_i420(rows, size_t(crop.width), kernels);
    else
      rgb24_rows_to_i420(rows, size_t(crop.width), kernels);
    done(y);
  }
}

}  // namespace

void convert_to_i420(const frame_description& frame, const crop_geometry& crop, uint8_t* scratch,
                     uint8_t* out) {
  const i420_layout layout = layout_of_i420(crop.width, crop.height);
  uint8_t* u = out + layout.luma_size;
  uint8_t* v = u + layout.chroma_size;
  auto where = [&](int32_t y, bool pair) {
    uint8_t* luma0 = out + size_t(y) * size_t(crop.width);
    const size_t chroma = size_t(y / 2) * layout.chroma_width;
    return i420_row_pair{nullptr,    nullptr,   luma0, pair ? luma0 + crop.width : luma0,
                         u + chroma, v + chroma};
  };
  convert_row_pairs(frame, crop, scratch, 0, (crop.height + 1) / 2, where, [](int32_t) {});
}

void convert_band_to_scaled_i420(const frame_description& frame, const crop_geometry& crop,
                                 i420_scaler& scaler, int band, uint8_t* scratch, uint8_t* out) {
  scaler.begin_band(band);
  auto where = [&](int32_t y, bool pair) {
    uint8_t* luma0 = scaler.ring_row(band, 0, y);
    return i420_row_pair{nullptr,
                         nullptr,
                         luma0,
                         pair ? scaler.ring_row(band, 0, y + 1) : luma0,
                         scaler.ring_row(band, 1, y / 2),
                         scaler.ring_row(band, 2, y / 2)};
  };
  auto done = [&](int32_t y) {
    scaler.scale_ready_rows(band, std::min(y + 2, crop.height), y / 2 + 1, out);
  };
  const i420_scaler::pair_range pairs = scaler.pairs_of_band(band);
  convert_row_pairs(frame, crop, scratch, pairs.first, pairs.end, where, done);
}

void convert_to_scaled_i420(const frame_description& frame, const crop_geometry& crop,
                            i420_scaler& scaler, uint8_t* scratch, uint8_t* out) {
  for (int band = 0; band < scaler.bands(); ++band)
    convert_band_to_scaled_i420(frame, crop, scaler, band, scratch, out);
}

void convert_to_rgb24(const frame_description& frame, uint8_t* out) {
  // Rows carry no padding on either side, so the frame is one block.
  convert_pixels_to_rgb24(frame, 0, size_t(frame.input_width) * size_t(frame.input_height), out);
}
