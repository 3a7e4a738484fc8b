// SPDX-License-Identifier: LGPL-2.1-or-later
// Vector interior pass, for any vector width. A vector load at column x, seen
// as lanes twice the sample width, holds the even columns in the low halves
// and the odd columns in the high halves: each 2x2 block's sites get their own
// lanes, wide enough for the exact neighbour sums, and the interleaving store
// takes the results in those lanes. Include only after simd_vectors.h, from the files
// built with the vector flags.
#ifndef RAWPROC_DEMOSAIC_KERNEL_H
#define RAWPROC_DEMOSAIC_KERNEL_H

#include <type_traits>
#include <utility>

#include "rawproc/demosaic.h"
#include "rawproc/simd_vectors.h"

namespace rawproc {
namespace {

template <typename Sample, size_t bytes>
struct Lanes {
  using Lane = std::conditional_t<sizeof(Sample) == 1, uint16_t, uint32_t>;
  using V = vector_of<Lane, bytes>;
  static constexpr unsigned lane_shift = 8 * sizeof(Sample);
  static constexpr size_t pixels_per_vector = bytes / sizeof(Sample);
};

// One row around a vector of block columns x + 2k: the samples at columns
// x - 1 + 2k, x + 2k, x + 1 + 2k and x + 2 + 2k.
template <typename Sample, size_t bytes>
struct Taps {
  using V = typename Lanes<Sample, bytes>::V;
  V west, even, odd, east;

  explicit Taps(const Sample* p) {
    constexpr unsigned lane_shift = Lanes<Sample, bytes>::lane_shift;
    constexpr V low_mask = V{} + ((1u << lane_shift) - 1);
    const V before = load_vector<V>(p - 1), at = load_vector<V>(p);
    const V after = load_vector<V>(p + 1);
    west = before & low_mask;
    even = at & low_mask;
    odd = at >> lane_shift;
    east = after >> lane_shift;
  }
};

// Channels of one row of sites; green_even says whether the even columns are
// the green sites. Gives the row's own non-green colour first, then green,
// then the third colour, of the even and of the odd columns. The border rule
// (border_rule) keeps a green site's own sample as its green and limits the
// means to maxv; with all eight neighbours present its means are the interior
// sums shifted.
template <typename Sample, size_t bytes, bool green_even, bool border_rule,
          typename V = typename Lanes<Sample, bytes>::V>
__attribute__((always_inline)) inline void row_channels(const Taps<Sample, bytes>& up,
                                                        const Taps<Sample, bytes>& row,
                                                        const Taps<Sample, bytes>& down, V maxv,
                                                        V even[3], V odd[3]) {
  V &own_e = even[0], &green_e = even[1], &third_e = even[2];
  V &own_o = odd[0], &green_o = odd[1], &third_o = odd[2];
  if (green_even) {
    own_e = (row.west + row.odd) >> 1;
    third_e = (up.even + down.even) >> 1;
    green_e = border_rule ? row.even : (row.even + up.west) >> 1;
    own_o = row.odd;
    green_o = (up.odd + down.odd + row.even + row.east) >> 2;
    third_o = (up.even + up.east + down.even + down.east) >> 2;
  } else {
    own_e = row.even;
    green_e = (up.even + down.even + row.west + row.odd) >> 2;
    third_e = (up.west + up.odd + down.west + down.odd) >> 2;
    own_o = (row.even + row.east) >> 1;
    third_o = (up.odd + down.odd) >> 1;
    green_o = border_rule ? row.odd : (row.odd + up.even) >> 1;
  }
  // Means of 8-bit samples cannot pass 255.
  if (border_rule && sizeof(Sample) > 1) {
    V* means[] = {green_even ? &own_e : &own_o, green_even ? &green_o : &green_e, &third_e,
                  &third_o};
    for (V* m : means) *m = *m > maxv ? maxv : *m;
  }
}

// One vector of sites of one row, from the rows above and below it, stored as
// RGB. own_red says whether the row's non-green colour is red.
template <typename Sample, size_t bytes, bool green_even, bool own_red, bool border_rule>
__attribute__((always_inline)) inline void row_vector(const Sample* row, size_t w,
                                                      typename Lanes<Sample, bytes>::V maxv,
                                                      Sample* out) {
  using V = typename Lanes<Sample, bytes>::V;
  const Taps<Sample, bytes> up(row - w), here(row), down(row + w);
  V even[3], odd[3];
  row_channels<Sample, bytes, green_even, border_rule>(up, here, down, maxv, even, odd);
  if (!own_red) {
    std::swap(even[0], even[2]);
    std::swap(odd[0], odd[2]);
  }
  store_rgb_sites<sizeof(Sample)>(out, even, odd);
}

// Whole vectors from column 2 on; the last one is moved back to end at column
// w - 3 (w - 2 for an odd width), recomputing a few sites, so no scalar tail
// is left.
template <typename Sample, size_t bytes, bool green_even, bool own_red, bool border_rule>
void row_vectors(const Sample* row, size_t w, uint32_t maxv, Sample* out) {
  using V = typename Lanes<Sample, bytes>::V;
  constexpr size_t pixels_per_vector = Lanes<Sample, bytes>::pixels_per_vector;
  const V limit = V{} + static_cast<typename Lanes<Sample, bytes>::Lane>(maxv);
  const size_t last = (w - pixels_per_vector - 1) & ~size_t{1};
  for (size_t x = 2; x < last; x += pixels_per_vector)
    row_vector<Sample, bytes, green_even, own_red, border_rule>(row + x, w, limit, out + x * 3);
  row_vector<Sample, bytes, green_even, own_red, border_rule>(row + last, w, limit, out + last * 3);
}

template <typename Sample, size_t bytes>
bool fits_a_vector(const Mosaic<Sample>& in) {
  return in.width >= Lanes<Sample, bytes>::pixels_per_vector + 3;
}

// Row r from column 2 to w - 3 (w - 2 for an odd width), by the chosen rule.
template <typename Sample, size_t bytes, bool border_rule>
void row_sites(const Mosaic<Sample>& in, Sample* dst, size_t r) {
  const size_t w = in.width;
  const Colour even = site_colour(in.layout, 0, r), odd = site_colour(in.layout, 1, r);
  const Sample* row = in.samples + r * w;
  Sample* out = dst + r * w * 3;
  if (even == channel_green)
    odd == channel_red ? row_vectors<Sample, bytes, true, true, border_rule>(row, w, in.maxv, out)
                       : row_vectors<Sample, bytes, true, false, border_rule>(row, w, in.maxv, out);
  else
    even == channel_red
        ? row_vectors<Sample, bytes, false, true, border_rule>(row, w, in.maxv, out)
        : row_vectors<Sample, bytes, false, false, border_rule>(row, w, in.maxv, out);
}

// Rows one at a time keep the live vectors within the register file. Returns
// the first block column left for the scalar code: 2 when the frame is too
// narrow for one vector.
template <typename Sample, size_t bytes>
size_t interior_blocks(const Mosaic<Sample>& in, Sample* dst, size_t y) {
  if (!fits_a_vector<Sample, bytes>(in)) return 2;
  row_sites<Sample, bytes, false>(in, dst, y);
  row_sites<Sample, bytes, false>(in, dst, y + 1);
  return in.width - 2;
}

// A border row with rows above and below it, from column 2 to w - 3 (w - 2
// for an odd width); false when the frame is too narrow for one vector.
template <typename Sample, size_t bytes>
bool border_row_inner(const Mosaic<Sample>& in, Sample* dst, size_t y) {
  if (!fits_a_vector<Sample, bytes>(in)) return false;
  row_sites<Sample, bytes, true>(in, dst, y);
  return true;
}

}  // namespace
}  // namespace rawproc

#endif
