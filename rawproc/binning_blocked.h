// SPDX-License-Identifier: LGPL-2.1-or-later
// The binning loops: one per sample type, bin factor, combining rule and
// horizontal grouping. Included by the baseline and by the vector build, so
// everything here has internal linkage: the two builds must never be merged.
//
// Each output row takes a strip of input columns at a time: the bin input rows
// are first added column by column into a small stack buffer (this loop
// vectorises), then bin column sums of the same group make one output sample.
// A strip is read completely before its outputs are written, and every output
// lies at or before the inputs that later strips still need, so the frame can be
// binned in place in a single pass.
#ifndef RAWPROC_BINNING_BLOCKED_H
#define RAWPROC_BINNING_BLOCKED_H

#include <cstddef>
#include <cstdint>

#include "rawproc/binning.h"

namespace rawproc {
namespace {

template <typename Element>
struct Wide;
template <>
struct Wide<uint8_t> {
  using type = uint16_t;  // 8 rows of 255 per column, 64 samples per output
};
template <>
struct Wide<uint16_t> {
  using type = uint32_t;
};

template <Combine combine_mode, unsigned summed_count>
struct Finish {
  template <typename Element, typename Sum>
  static Element apply(Sum sum, Sum maxv) {
    if (combine_mode == Combine::saturate) return static_cast<Element>(sum < maxv ? sum : maxv);
    if (combine_mode == Combine::plain_sum) return static_cast<Element>(sum);
    return static_cast<Element>(sum / summed_count);
  }
};

constexpr size_t strip_sums = 1536;

// group_size elements side by side form one horizontal group: 1 in grid mode, the
// two sites of a mosaic row, or the three channels of an RGB24 pixel.
template <typename Element, unsigned bin_size, Combine combine_mode, unsigned group_size>
void bin_rows_blocked(const BinJob& job) {
  using Sum = typename Wide<Element>::type;
  Element* data = static_cast<Element*>(job.data);
  const size_t channels = job.sample_class == SampleClass::rgb24 ? 3 : 1;
  const size_t row_step = job.bayer ? 2 : 1;
  const size_t in_stride = job.width * channels;
  const size_t out_columns = job.out_width * channels;
  constexpr size_t strip_groups = strip_sums / (group_size * bin_size);
  constexpr size_t strip_out = strip_groups * group_size;
  const Sum maxv = static_cast<Sum>(job.maxv);
  Sum sums[strip_sums];

  for (size_t y = 0; y < job.out_height; ++y) {
    const size_t first_row = (y / row_step) * row_step * bin_size + y % row_step;
    const Element* rows[bin_size];
    for (unsigned i = 0; i < bin_size; ++i) rows[i] = data + (first_row + i * row_step) * in_stride;
    Element* out = data + y * out_columns;
    for (size_t o0 = 0; o0 < out_columns; o0 += strip_out) {
      const size_t o1 = out_columns - o0 < strip_out ? out_columns : o0 + strip_out;
      const size_t e0 = o0 * bin_size, n = (o1 - o0) * bin_size;
      for (size_t e = 0; e < n; ++e) {
        Sum s = 0;
        for (unsigned i = 0; i < bin_size; ++i) s += rows[i][e0 + e];
        sums[e] = s;
      }
      for (size_t g = 0; g < (o1 - o0) / group_size; ++g) {
        for (unsigned q = 0; q < group_size; ++q) {
          const Sum* column = sums + g * group_size * bin_size + q;
          Sum s = 0;
          for (unsigned j = 0; j < bin_size; ++j) s += column[j * group_size];
          out[o0 + g * group_size + q] =
              Finish<combine_mode, bin_size * bin_size>::template apply<Element>(s, maxv);
        }
      }
    }
  }
}

template <typename Element, unsigned bin_size, Combine combine_mode>
void bin_grouped(const BinJob& job) {
  if (job.sample_class == SampleClass::rgb24)
    bin_rows_blocked<Element, bin_size, combine_mode, 3>(job);
  else if (job.bayer)
    bin_rows_blocked<Element, bin_size, combine_mode, 2>(job);
  else
    bin_rows_blocked<Element, bin_size, combine_mode, 1>(job);
}

template <typename Element, unsigned bin_size>
void bin_combined(const BinJob& job) {
  switch (job.combine) {
    case Combine::saturate:
      bin_grouped<Element, bin_size, Combine::saturate>(job);
      break;
    case Combine::plain_sum:
      bin_grouped<Element, bin_size, Combine::plain_sum>(job);
      break;
    case Combine::mean:
      bin_grouped<Element, bin_size, Combine::mean>(job);
      break;
  }
}

template <typename Element>
void bin_factor(const BinJob& job) {
  switch (job.bin) {
    case 2:
      bin_combined<Element, 2>(job);
      break;
    case 3:
      bin_combined<Element, 3>(job);
      break;
    case 4:
      bin_combined<Element, 4>(job);
      break;
    case 5:
      bin_combined<Element, 5>(job);
      break;
    case 6:
      bin_combined<Element, 6>(job);
      break;
    case 7:
      bin_combined<Element, 7>(job);
      break;
    case 8:
      bin_combined<Element, 8>(job);
      break;
    default:
      break;
  }
}

void bin_frame_blocked_impl(const BinJob& job) {
  if (job.sample_class == SampleClass::raw16)
    bin_factor<uint16_t>(job);
  else
    bin_factor<uint8_t>(job);
}

}  // namespace
}  // namespace rawproc

#endif
