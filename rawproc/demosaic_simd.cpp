// Vector interior pass. A 16-byte load at column x, seen as lanes twice the
// sample width, holds the even columns in the low halves and the odd columns
// in the high halves: each 2x2 block's sites get their own lanes, wide enough
// for the exact neighbour sums, and the results go back with one shift and or.
#include "rawproc/simd_kernels.h"

#if defined(__SSSE3__) || defined(__ARM_NEON)
#include "rawproc/simd_vectors.h"

namespace rawproc {
namespace {

template <typename Sample>
struct Lanes;
template <>
struct Lanes<uint8_t> {
  using V = u16x8;
  static constexpr unsigned lane_shift = 8;
};
template <>
struct Lanes<uint16_t> {
  using V = u32x4;
  static constexpr unsigned lane_shift = 16;
};

// One row around a vector of block columns x + 2k: the samples at columns
// x - 1 + 2k, x + 2k, x + 1 + 2k and x + 2 + 2k.
template <typename Sample>
struct Taps {
  using V = typename Lanes<Sample>::V;
  V west, even, odd, east;

  explicit Taps(const Sample* p) {
    constexpr unsigned lane_shift = Lanes<Sample>::lane_shift;
    constexpr V low_mask = V{} + ((1u << lane_shift) - 1);
    const V before = load16<V>(p - 1), at = load16<V>(p), after = load16<V>(p + 1);
    west = before & low_mask;
    even = at & low_mask;
    odd = at >> lane_shift;
    east = after >> lane_shift;
  }
};

// Channels of one row of sites; green_even says whether the even columns are
// the green sites. Returns the row's own non-green colour first, then green,
// then the third colour, each with even columns in the low lane halves.
template <typename Sample, bool green_even>
__attribute__((always_inline)) inline void row_channels(const Taps<Sample>& up,
                                                        const Taps<Sample>& row,
                                                        const Taps<Sample>& down,
                                                        typename Lanes<Sample>::V out[3]) {
  using V = typename Lanes<Sample>::V;
  constexpr unsigned lane_shift = Lanes<Sample>::lane_shift;
  V own_e, own_o, green_e, green_o, third_e, third_o;
  if (green_even) {
    own_e = (row.west + row.odd) >> 1;
    third_e = (up.even + down.even) >> 1;
    green_e = (row.even + up.west) >> 1;
    own_o = row.odd;
    green_o = (up.odd + down.odd + row.even + row.east) >> 2;
    third_o = (up.even + up.east + down.even + down.east) >> 2;
  } else {
    own_e = row.even;
    green_e = (up.even + down.even + row.west + row.odd) >> 2;
    third_e = (up.west + up.odd + down.west + down.odd) >> 2;
    own_o = (row.even + row.east) >> 1;
    third_o = (up.odd + down.odd) >> 1;
    green_o = (row.odd + up.even) >> 1;
  }
  out[0] = own_e | (own_o << lane_shift);
  out[1] = green_e | (green_o << lane_shift);
  out[2] = third_e | (third_o << lane_shift);
}

// One vector of sites of one row, from the rows above and below it, stored as
// RGB. own_red says whether the row's non-green colour is red.
template <typename Sample, bool green_even, bool own_red>
__attribute__((always_inline)) inline void row_vector(const Sample* row, size_t w, Sample* out) {
  const Taps<Sample> up(row - w), here(row), down(row + w);
  typename Lanes<Sample>::V channels[3];
  row_channels<Sample, green_even>(up, here, down, channels);
  const u8x16 own = u8x16(channels[0]), green = u8x16(channels[1]), third = u8x16(channels[2]);
  if (own_red)
    store_rgb<sizeof(Sample)>(out, own, green, third);
  else
    store_rgb<sizeof(Sample)>(out, third, green, own);
}

// Whole vectors from block column 2 on; the last one is moved back to end at
// the last block, recomputing a few sites, so no scalar tail is left.
template <typename Sample, bool green_even, bool own_red>
void row_vectors(const Sample* row, size_t w, Sample* out) {
  constexpr size_t pixels_per_vector = 16 / sizeof(Sample);
  const size_t last = (w - pixels_per_vector - 1) & ~size_t{1};
  for (size_t x = 2; x < last; x += pixels_per_vector)
    row_vector<Sample, green_even, own_red>(row + x, w, out + x * 3);
  row_vector<Sample, green_even, own_red>(row + last, w, out + last * 3);
}

// Rows one at a time keep the live vectors within the register file.
template <typename Sample>
size_t interior_blocks(const Mosaic<Sample>& in, Sample* dst, size_t y) {
  constexpr size_t pixels_per_vector = 16 / sizeof(Sample);
  const size_t w = in.width;
  if (w < pixels_per_vector + 3) return 2;
  for (size_t r = y; r < y + 2; ++r) {
    const Colour even = site_colour(in.layout, 0, r), odd = site_colour(in.layout, 1, r);
    const Sample* row = in.samples + r * w;
    Sample* out = dst + r * w * 3;
    if (even == channel_green)
      odd == channel_red ? row_vectors<Sample, true, true>(row, w, out)
                         : row_vectors<Sample, true, false>(row, w, out);
    else
      even == channel_red ? row_vectors<Sample, false, true>(row, w, out)
                          : row_vectors<Sample, false, false>(row, w, out);
  }
  return w - 2;
}

}  // namespace

size_t interior_blocks_simd(const Mosaic<uint8_t>& in, uint8_t* dst, size_t y) {
  return interior_blocks(in, dst, y);
}
size_t interior_blocks_simd(const Mosaic<uint16_t>& in, uint16_t* dst, size_t y) {
  return interior_blocks(in, dst, y);
}

}  // namespace rawproc

#else

namespace rawproc {

size_t interior_blocks_simd(const Mosaic<uint8_t>&, uint8_t*, size_t) { return 2; }
size_t interior_blocks_simd(const Mosaic<uint16_t>&, uint16_t*, size_t) { return 2; }

}  // namespace rawproc

#endif
