// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/picture_scale.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "stream/i420_layout.h"
#include "stream/picture_scale_simd.h"
#include "util/cpu_features.h"

namespace {

// Must itself fit an int16_t: when a single source sample carries a whole window, quantise stores
// this value as its weight.
constexpr int32_t weight_one = 1 << scale_weight_bits;
// The row pass leaves its results with fraction bits and the column weights add their own; one
// shift at the end removes both, so the column pass rounds only once.
constexpr int column_shift = scale_weight_bits + scale_row_fraction_bits;
// The column kernels take their taps 4 at a time.
constexpr int32_t column_tap_step = 4;

// The rounded high half of a 16 x 16-bit product, as the vector units'
// rounding multiply gives it.
int32_t rounded_high_product(int32_t a, int32_t b) { return (a * b + (1 << 14)) >> 15; }

// One output sample's window: weights over source samples lo, lo + 1, ...
struct sample_window {
  int32_t lo;
  std::vector<double> weights;
};

// A triangle around the output's centre in source coordinates. Enlarging keeps the radius at 1,
// which is linear interpolation; shrinking widens it to the ratio, so all source samples count. At
// ratio 2, output 0 has centre 0.5 and radius 2: samples -1 to 2 weigh 0.25, 0.75, 0.75 and 0.25.
sample_window window_of(int32_t i, int32_t source_size, double ratio, int32_t window) {
  const double radius = std::max(ratio, 1.0);
  const double centre = (i + 0.5) * ratio - 0.5;
  const int32_t first = int32_t(std::floor(centre - radius)) + 1;
  // Samples beyond an edge fold onto the edge sample, hence the += below. In the example above,
  // sample -1 adds its 0.25 to sample 0, giving 1.0, 0.75, 0.25 and an unused 0.
  auto inside = [&](int32_t k) { return std::clamp(k, int32_t(0), source_size - 1); };
  sample_window w{inside(first), std::vector<double>(size_t(window), 0.0)};
  for (int32_t k = first; k < first + window; ++k) {
    const double weight = 1.0 - std::fabs(k - centre) / radius;
    // The window is rounded up to whole samples, so its last ones can lie on or outside the
    // triangle, where the formula gives zero or less.
    if (weight > 0) w.weights[size_t(inside(k) - w.lo)] += weight;
  }
  return w;
}

// Weights as fractions of weight_one that sum to it exactly.
void quantise(const std::vector<double>& weights, int16_t* out) {
  double total = 0;
  for (double w : weights) total += w;
  int32_t sum = 0;
  size_t largest = 0;
  for (size_t k = 0; k < weights.size(); ++k) {
    out[k] = int16_t(std::lround(weights[k] / total * weight_one));
    sum += out[k];
    if (out[k] > out[largest]) largest = k;
  }
  // Rounding each weight alone can miss the sum: three equal weights cannot split a power of two
  // and end up one off. The largest weight takes the difference, where it matters least; without
  // this, flat areas would change brightness.
  out[largest] = int16_t(out[largest] + weight_one - sum);
}

bool same_weights(const scale_filter& f, int32_t a, int32_t b) {
  const auto taps = size_t(f.taps);
  return std::equal(&f.weights[size_t(a) * taps], &f.weights[size_t(a + 1) * taps],
                    &f.weights[size_t(b) * taps]);
}

// Outputs from first on, in pairs, that repeat the pair at first.
int32_t three_to_two_run_end(const scale_filter& f, int32_t first) {
  // Returns first itself when there is no pair to start from. The fourth weight has to be zero
  // because a 3:2 window covers three samples and the fourth tap is only padding.
  const auto size = int32_t(f.start.size());
  if (f.taps != 4 || first + 1 >= size) return first;
  for (int32_t k : {first, first + 1})
    if (f.weights[size_t(k) * 4 + 3] != 0) return first;
  int32_t end = first + 2;
  while (end + 1 < size && f.start[size_t(end)] == f.start[size_t(end - 2)] + 3 &&
         f.start[size_t(end + 1)] == f.start[size_t(end - 1)] + 3 && same_weights(f, end, first) &&
         same_weights(f, end + 1, first + 1))
    end += 2;
  return end;
}

// The longest such run from one of the first outputs: only the windows that
// fold at the edges break the pattern.
void find_three_to_two_run(scale_filter& f) {
  // Scaling 12 samples to 8, output 0 folds at the left edge and output 7 is moved back at the
  // right one. Starting at 1, the pairs (1,2), (3,4) and (5,6) match, with starts 1,2 then 4,5
  // then 7,8, so the run is [1, 7).
  for (int32_t first = 0; first < 4; ++first) {
    const int32_t end = three_to_two_run_end(f, first);
    if (end - first > f.pairs_end - f.pairs_first) {
      f.pairs_first = first;
      f.pairs_end = end;
    }
  }
  // A lone pair trivially matches itself, so a length of 2 says nothing about the ratio; at least
  // one repeat is needed.
  if (f.pairs_end - f.pairs_first < 4) f.pairs_first = f.pairs_end = 0;
}

// Outputs from first on whose windows step by 2 with the weights of first's.
int32_t two_to_one_run_end(const scale_filter& f, int32_t first) {
  const auto size = int32_t(f.start.size());
  if (f.taps != 4) return first;
  int32_t end = first + 1;
  while (end < size && f.start[size_t(end)] == f.start[size_t(end - 1)] + 2 &&
         same_weights(f, end, first))
    ++end;
  return end;
}

// As for 3:2: the longest run from one of the first outputs.
void find_two_to_one_run(scale_filter& f) {
  // The size check matters here because two_to_one_run_end counts first as a run of one without
  // testing that it exists.
  for (int32_t first = 0; first < 4 && first < int32_t(f.start.size()); ++first) {
    const int32_t end = two_to_one_run_end(f, first);
    if (end - first > f.halves_end - f.halves_first) {
      f.halves_first = first;
      f.halves_end = end;
    }
  }
  // Shorter runs are left to the generic kernels. Scaling 20 samples to 10 gives outputs 1 to 8,
  // just enough; 16 to 8 gives only 1 to 6 and is dropped.
  if (f.halves_end - f.halves_first < 8) f.halves_first = f.halves_end = 0;
}

}  // namespace

scale_filter make_scale_filter(int32_t source_size, int32_t target_size, double ratio,
                               int32_t round_taps_to) {
  // At most this many source samples lie strictly inside the triangle.
  const int32_t window = int32_t(std::ceil(2 * std::max(ratio, 1.0)));
  // A small source can be narrower than the window. Folding has already brought the weights inside
  // the source, so cutting the window to this size loses only zeros.
  const int32_t used = std::min(window, source_size);
  scale_filter filter;
  // Padding taps keep weight zero, but a kernel still reads their samples, so start + taps may
  // pass the source's end and the caller's row needs room there. With round_taps_to 1 there is no
  // padding.
  filter.taps = (used + round_taps_to - 1) / round_taps_to * round_taps_to;
  filter.start.resize(size_t(target_size));
  filter.weights.assign(size_t(target_size) * size_t(filter.taps), 0);
  for (int32_t i = 0; i < target_size; ++i) {
    sample_window w = window_of(i, source_size, ratio, window);
    w.weights.resize(size_t(used));
    // Near the far edge the window moves back to end at the last sample, and its weights move up
    // by the same amount. For 12 to 8, output 7 has lo 10 and weights 0.5, 1, 0; it becomes start
    // 9 with 0, 0.5, 1.
    const int32_t start = std::min(w.lo, source_size - used);
    filter.start[size_t(i)] = start;
    std::vector<double> placed(size_t(used), 0.0);
    for (int32_t k = 0; k + (w.lo - start) < used; ++k)
      placed[size_t(k + w.lo - start)] = w.weights[size_t(k)];
    quantise(placed, &filter.weights[size_t(i) * size_t(filter.taps)]);
  }
  find_three_to_two_run(filter);
  find_two_to_one_run(filter);
  return filter;
}

void scale_rows(const uint8_t* const* rows, const int16_t* weights, int32_t taps, int32_t width,
                int16_t* out, vector_kernels kernels) {
  // Each kernel returns where it stopped and the next one resumes there, down to the plain loop
  // for the rest.
  int32_t x = 0;
  if (kernels == vector_kernels::wide) x = scale_rows_avx2(rows, weights, taps, x, width, out);
  if (kernels != vector_kernels::none) x = scale_rows_simd(rows, weights, taps, x, width, out);
  for (; x < width; ++x) {
    int32_t sum = 0;
    // Each term is rounded before summing, as in the vector units; rounding the sum instead would
    // give different results. 255 << 7 is 32640, which still fits a signed 16-bit lane. A sample
    // of 200 with weight 4096 gives 3200.
    for (int32_t k = 0; k < taps; ++k) sum += rounded_high_product(rows[k][x] << 7, weights[k]);
    out[x] = int16_t(sum);
  }
}

namespace {

// Outputs [x, end) by the generic kernels and the plain code.
void scale_column_span(const int16_t* row, const scale_filter& filter, int32_t x, int32_t end,
                       uint8_t* out, vector_kernels kernels) {
  if (filter.taps % column_tap_step != 0) kernels = vector_kernels::none;
  if (kernels == vector_kernels::wide) x = scale_columns_avx2(row, filter, x, end, out);
  if (kernels != vector_kernels::none) x = scale_columns_simd(row, filter, x, end, out);
  for (; x < end; ++x) {
    const int16_t* source = row + filter.start[size_t(x)];
    const int16_t* weights = &filter.weights[size_t(x) * size_t(filter.taps)];
    int32_t sum = 0;
    for (int32_t k = 0; k < filter.taps; ++k) sum += int32_t(source[k]) * weights[k];
    out[x] = uint8_t(std::clamp((sum + (1 << (column_shift - 1))) >> column_shift, 0, 255));
  }
}

}  // namespace

void scale_columns(const int16_t* row, const scale_filter& filter, int32_t width, uint8_t* out,
                   vector_kernels kernels) {
  // The filter's runs may reach past the width asked for, so they are cut to it. Outputs before
  // the run go through the generic span, and the last call picks up wherever the run's kernel
  // stopped.
  int32_t x = 0;
  const int32_t pairs_end = std::min(filter.pairs_end, width);
  const int32_t halves_end = std::min(filter.halves_end, width);
  if (kernels != vector_kernels::none && filter.pairs_first < pairs_end) {
    scale_column_span(row, filter, 0, filter.pairs_first, out, kernels);
    x = scale_columns_three_to_two_simd(row, filter, filter.pairs_first, pairs_end, out);
  } else if (kernels != vector_kernels::none && filter.halves_first < halves_end) {
    scale_column_span(row, filter, 0, filter.halves_first, out, kernels);
    x = scale_columns_two_to_one_simd(row, filter, filter.halves_first, halves_end, out);
  }
  scale_column_span(row, filter, x, width, out, kernels);
}

bool i420_scaler::init(int32_t source_width, int32_t source_height, int32_t target_width,
                       int32_t target_height, int bands) {
  if (source_width <= 0 || source_height <= 0 || target_width <= 0 || target_height <= 0 ||
      bands < 1)
    return false;
  source_width_ = source_width;
  source_height_ = source_height;
  target_width_ = target_width;
  target_height_ = target_height;
  // Chroma uses luma's ratios rather than its own, which rounding would skew for odd sizes: 101
  // rows to 50 is 2.02, but the chroma rows, 51 to 25, would give 2.04 and drift against luma.
  const double across = double(source_width) / target_width;
  const double down = double(source_height) / target_height;
  const int32_t source_chroma_width = int32_t(layout_of_i420(source_width, 1).chroma_width);
  try {
    luma_ = {make_scale_filter(source_width, target_width, across, column_tap_step),
             make_scale_filter(source_height, target_height, down, 1)};
    chroma_ = {
        make_scale_filter(source_chroma_width, (target_width + 1) / 2, across, column_tap_step),
        make_scale_filter((source_height + 1) / 2, (target_height + 1) / 2, down, 1)};
    for (int plane = 0; plane < 3; ++plane) planes_[plane] = geometry(plane);
    // The window of the output row still waiting, and the second row of the
    // luma pair that brought its last row in. Chroma keeps one spare.
    ring_rows_[0] = luma_.rows.taps + 1;
    ring_rows_[1] = ring_rows_[2] = chroma_.rows.taps + 1;
    band_state band = {};
    // The extra room takes the reads of padding taps past the last sample. What lies there does
    // not matter, as those taps weigh zero.
    band.row.assign(size_t(source_width) + size_t(luma_.columns.taps) + column_tap_step, 0);
    band.source_rows.resize(size_t(std::max(luma_.rows.taps, chroma_.rows.taps)));
    for (int plane = 0; plane < 3; ++plane)
      band.rings[plane].assign(size_t(ring_rows_[plane]) * size_t(planes_[plane].source_width), 0);
    // Each band gets its own copy of the row buffer, pointers and rings, so bands share no working
    // memory.
    bands_.assign(size_t(bands), band);
  } catch (const std::bad_alloc&) {
    bands_.clear();
    return false;
  }
  kernels_ = cpu_vector_kernels();
  return true;
}

i420_scaler::plane_geometry i420_scaler::geometry(int plane) const {
  const i420_layout target = layout_of_i420(target_width_, target_height_);
  if (plane == 0) return {source_width_, target_width_, target_height_, 0};
  return {int32_t(layout_of_i420(source_width_, 1).chroma_width), int32_t(target.chroma_width),
          (target_height_ + 1) / 2, target.luma_size + uint32_t(plane - 1) * target.chroma_size};
}

// A band ends where the next begins, so rows are neither skipped nor done twice: 10 rows in 4
// bands give 0-2, 2-5, 5-7 and 7-10, ends excluded. With more bands than rows some are empty. The
// 64-bit product avoids overflow.
i420_scaler::pair_range i420_scaler::rows_of_band(int band, int plane) const {
  const int64_t height = planes_[plane].target_height;
  return {int32_t(height * band / bands()), int32_t(height * (band + 1) / bands())};
}

// Source row pairs the band has to be fed, covering both luma and chroma windows. Luma rows 3 to 6
// need pairs 1 to 3, so the end rounds up to 4; a chroma row's number is its pair's number
// already.
i420_scaler::pair_range i420_scaler::pairs_of_band(int band) const {
  const pair_range luma = rows_of_band(band, 0), chroma = rows_of_band(band, 1);
  const scale_filter& luma_rows = luma_.rows;
  const scale_filter& chroma_rows = chroma_.rows;
  pair_range pairs = {INT32_MAX, 0};
  if (luma.first < luma.end) {
    pairs.first = luma_rows.start[size_t(luma.first)] / 2;
    pairs.end = (luma_rows.start[size_t(luma.end - 1)] + luma_rows.taps + 1) / 2;
  }
  if (chroma.first < chroma.end) {
    pairs.first = std::min(pairs.first, chroma_rows.start[size_t(chroma.first)]);
    pairs.end = std::max(pairs.end, chroma_rows.start[size_t(chroma.end - 1)] + chroma_rows.taps);
  }
  // A band without output rows still has first at INT32_MAX; this turns it into an empty range.
  if (pairs.first > pairs.end) pairs.first = pairs.end;
  return pairs;
}

// Needed before each picture's first rows: scale_ready_rows resumes from next_row, which otherwise
// still stands at the end of the previous picture.
void i420_scaler::begin_band(int band) {
  for (int plane = 0; plane < 3; ++plane)
    bands_[size_t(band)].next_row[plane] = rows_of_band(band, plane).first;
}

// A row stays readable until the ring has gone round once: with 5 slots, row 7 takes slot 2 and
// overwrites row 2.
uint8_t* i420_scaler::ring_row(int band, int plane, int32_t row) {
  const size_t slot = size_t(row % ring_rows_[plane]);
  return bands_[size_t(band)].rings[plane].data() + slot * size_t(planes_[plane].source_width);
}

// The counts are source rows available so far, counted from the picture's top. A window starting
// at row 6 with 3 taps waits for a count of 9. Call it after each pair, before later rows
// overwrite the ones a waiting window needs.
void i420_scaler::scale_ready_rows(int band, int32_t luma_rows, int32_t chroma_rows,
                                   uint8_t* target) {
  band_state& state = bands_[size_t(band)];
  for (int plane = 0; plane < 3; ++plane) {
    const scale_filter& rows = filters(plane).rows;
    const int32_t available = plane == 0 ? luma_rows : chroma_rows;
    const int32_t end = rows_of_band(band, plane).end;
    int32_t& y = state.next_row[plane];
    for (; y < end && rows.start[size_t(y)] + rows.taps <= available; ++y) {
      for (int32_t k = 0; k < rows.taps; ++k)
        state.source_rows[size_t(k)] = ring_row(band, plane, rows.start[size_t(y)] + k);
      scale_row(state, plane, y, target);
    }
  }
}

void i420_scaler::scale(const uint8_t* source, uint8_t* target) {
  scale_window(source, {source_width_, source_height_, 0, 0}, target);
}

// Reads rows straight from the picture, without the rings, and writes every output row. It borrows
// band 0's buffers, so it must not run at the same time as that band. The window's size is the
// source size given to init.
void i420_scaler::scale_window(const uint8_t* picture, const picture_window& window,
                               uint8_t* target) {
  const i420_layout layout = layout_of_i420(window.picture_width, window.picture_height);
  band_state& state = bands_[0];
  for (int plane = 0; plane < 3; ++plane) {
    const plane_geometry& g = planes_[plane];
    const scale_filter& rows = filters(plane).rows;
    const int shift = plane == 0 ? 0 : 1;
    const size_t stride = plane == 0 ? size_t(window.picture_width) : layout.chroma_width;
    const uint8_t* first =
        picture + (plane == 0 ? 0 : layout.luma_size + uint32_t(plane - 1) * layout.chroma_size) +
        size_t(window.y >> shift) * stride + size_t(window.x >> shift);
    for (int32_t y = 0; y < g.target_height; ++y) {
      for (int32_t k = 0; k < rows.taps; ++k)
        state.source_rows[size_t(k)] = first + size_t(rows.start[size_t(y)] + k) * stride;
      scale_row(state, plane, y, target);
    }
  }
}

// Expects source_rows to hold the window of output row y. Blends them vertically at source width
// into band.row, then scales that across. It writes only row y of the plane, so bands never touch
// each other's output.
void i420_scaler::scale_row(band_state& band, int plane, int32_t y, uint8_t* target) {
  const plane_geometry& g = planes_[plane];
  const scale_filter& rows = filters(plane).rows;
  scale_rows(band.source_rows.data(), &rows.weights[size_t(y) * size_t(rows.taps)], rows.taps,
             g.source_width, band.row.data(), kernels_);
  scale_columns(band.row.data(), filters(plane).columns, g.target_width,
                target + g.target_offset + size_t(y) * size_t(g.target_width), kernels_);
}
