// SPDX-License-Identifier: LGPL-2.1-or-later
// Vector build of the binning loops, plus dedicated kernels for the most used
// case, bin 2: raw frames as a plain grid or as a mosaic, and RGB24.
#include "rawproc/binning_blocked.h"
#include "rawproc/simd_kernels.h"

#if defined(__SSSE3__) || defined(__ARM_NEON)
#include "rawproc/simd_vectors.h"

namespace rawproc {
namespace {

template <typename Element>
struct PairLanes;
template <>
struct PairLanes<uint8_t> {
  using V = u16x8;  // a lane holds two neighbouring 8-bit samples, then their sum
  using Lane = uint16_t;
  using Narrow = u8x16;
  static constexpr unsigned lane_shift = 8;
};
template <>
struct PairLanes<uint16_t> {
  using V = u32x4;
  using Lane = uint32_t;
  using Narrow = u16x8;
  static constexpr unsigned lane_shift = 16;
};

template <typename Element, Combine combine_mode, typename V>
__attribute__((always_inline)) inline V finish(V sum, V maxv) {
  if (combine_mode == Combine::saturate) return sum < maxv ? sum : maxv;
  if (combine_mode == Combine::plain_sum)
    return sum & static_cast<typename PairLanes<Element>::Lane>(Element(~0u));
  return sum >> 2;
}

// Sums of horizontally adjacent sample pairs of two rows, in lanes twice as wide.
template <typename Element>
__attribute__((always_inline)) inline typename PairLanes<Element>::V quad_sums(const Element* a,
                                                                               const Element* b) {
  using V = typename PairLanes<Element>::V;
  constexpr unsigned lane_shift = PairLanes<Element>::lane_shift;
  constexpr V low_mask = V{} + ((1u << lane_shift) - 1);
  const V top = load_vector<V>(a), bottom = load_vector<V>(b);
  return (top & low_mask) + (top >> lane_shift) + (bottom & low_mask) + (bottom >> lane_shift);
}

// Low halves of the lanes of two vectors, in order.
inline u8x16 narrow(u16x8 low, u16x8 high) {
  return __builtin_shuffle(u8x16(low), u8x16(high),
                           u8x16{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30});
}
inline u16x8 narrow(u32x4 low, u32x4 high) {
  return __builtin_shuffle(u16x8(low), u16x8(high), u16x8{0, 2, 4, 6, 8, 10, 12, 14});
}

// One vector of outputs per step from two vectors of columns of two rows; each
// step has read its inputs before it writes, and writes only where no later
// step reads.
template <typename Element, Combine combine_mode>
void bin2_grid(const BinJob& job) {
  using V = typename PairLanes<Element>::V;
  constexpr size_t step_elements = 16 / sizeof(Element);
  Element* data = static_cast<Element*>(job.data);
  const size_t w = job.width, out_w = job.out_width;
  const V maxv = V{} + static_cast<typename PairLanes<Element>::Lane>(job.maxv);
  for (size_t y = 0; y < job.out_height; ++y) {
    const Element *a = data + 2 * y * w, *b = a + w;
    Element* out = data + y * out_w;
    size_t x = 0;
    for (; x + step_elements <= out_w; x += step_elements) {
      const V low = finish<Element, combine_mode>(quad_sums(a + 2 * x, b + 2 * x), maxv);
      const V high = finish<Element, combine_mode>(
          quad_sums(a + 2 * x + step_elements, b + 2 * x + step_elements), maxv);
      store_vector(out + x, narrow(low, high));
    }
    using Sum = typename Wide<Element>::type;
    for (; x < out_w; ++x) {
      const Sum s = static_cast<Sum>(a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]);
      out[x] = Finish<combine_mode, 4>::template apply<Element, Sum>(s, static_cast<Sum>(job.maxv));
    }
  }
}

inline u16x8 even_lanes(u16x8 a, u16x8 b) {
  return __builtin_shuffle(a, b, u16x8{0, 2, 4, 6, 8, 10, 12, 14});
}
inline u16x8 odd_lanes(u16x8 a, u16x8 b) {
  return __builtin_shuffle(a, b, u16x8{1, 3, 5, 7, 9, 11, 13, 15});
}
inline u32x4 even_lanes(u32x4 a, u32x4 b) { return __builtin_shuffle(a, b, u32x4{0, 2, 4, 6}); }
inline u32x4 odd_lanes(u32x4 a, u32x4 b) { return __builtin_shuffle(a, b, u32x4{1, 3, 5, 7}); }

// Bayer mode, bin 2: output row y takes input rows 2y - p and 2y - p + 2
// (p = y mod 2), and the output sites 2n and 2n + 1 the input columns 4n, 4n + 2
// and 4n + 1, 4n + 3. Lanes twice the sample width split even and odd columns;
// adding neighbouring lanes then gives the even and the odd outputs, which one
// shift and or put back in order. In-place order as in bin2_grid.
template <typename Element, Combine combine_mode>
void bin2_bayer(const BinJob& job) {
  using V = typename PairLanes<Element>::V;
  constexpr unsigned lane_shift = PairLanes<Element>::lane_shift;
  constexpr V low_mask = V{} + ((1u << lane_shift) - 1);
  constexpr size_t step_elements = 16 / sizeof(Element);
  Element* data = static_cast<Element*>(job.data);
  const size_t w = job.width, out_w = job.out_width;
  const V maxv = V{} + static_cast<typename PairLanes<Element>::Lane>(job.maxv);
  for (size_t y = 0; y < job.out_height; ++y) {
    const Element *a = data + (2 * y - y % 2) * w, *b = a + 2 * w;
    Element* out = data + y * out_w;
    size_t x = 0;
    for (; x + step_elements <= out_w; x += step_elements) {
      const V a0 = load_vector<V>(a + 2 * x), a1 = load_vector<V>(a + 2 * x + step_elements);
      const V b0 = load_vector<V>(b + 2 * x), b1 = load_vector<V>(b + 2 * x + step_elements);
      const V even0 = (a0 & low_mask) + (b0 & low_mask),
              odd0 = (a0 >> lane_shift) + (b0 >> lane_shift);
      const V even1 = (a1 & low_mask) + (b1 & low_mask),
              odd1 = (a1 >> lane_shift) + (b1 >> lane_shift);
      const V even_out =
          finish<Element, combine_mode>(even_lanes(even0, even1) + odd_lanes(even0, even1), maxv);
      const V odd_out =
          finish<Element, combine_mode>(even_lanes(odd0, odd1) + odd_lanes(odd0, odd1), maxv);
      store_vector(out + x, even_out | (odd_out << lane_shift));
    }
    using Sum = typename Wide<Element>::type;
    for (; x < out_w; ++x) {
      const size_t c = 2 * x - x % 2;
      const Sum s = static_cast<Sum>(a[c] + a[c + 2] + b[c] + b[c + 2]);
      out[x] = Finish<combine_mode, 4>::template apply<Element, Sum>(s, static_cast<Sum>(job.maxv));
    }
  }
}

template <typename Element>
void bin2_bayer_combined(const BinJob& job) {
  switch (job.combine) {
    case Combine::saturate:
      return bin2_bayer<Element, Combine::saturate>(job);
    case Combine::plain_sum:
      return bin2_bayer<Element, Combine::plain_sum>(job);
    case Combine::mean:
      return bin2_bayer<Element, Combine::mean>(job);
  }
}

template <typename Element>
void bin2_grid_combined(const BinJob& job) {
  switch (job.combine) {
    case Combine::saturate:
      return bin2_grid<Element, Combine::saturate>(job);
    case Combine::plain_sum:
      return bin2_grid<Element, Combine::plain_sum>(job);
    case Combine::mean:
      return bin2_grid<Element, Combine::mean>(job);
  }
}

// Bytes 0-7 and 8-15 of v, widened to 16-bit lanes.
inline u16x8 widen_low(u8x16 v) {
  return u16x8(
      __builtin_shuffle(v, u8x16{}, u8x16{0, 16, 1, 16, 2, 16, 3, 16, 4, 16, 5, 16, 6, 16, 7, 16}));
}
inline u16x8 widen_high(u8x16 v) {
  return u16x8(__builtin_shuffle(
      v, u8x16{}, u8x16{8, 16, 9, 16, 10, 16, 11, 16, 12, 16, 13, 16, 14, 16, 15, 16}));
}

// RGB24, bin 2: five output pixels (15 bytes) per step from ten input pixels
// of two rows. The first and the second pixel of each input pair are gathered
// into their own vectors, so the sums are lane by lane. A step writes 16 bytes
// and so stops one pixel short of the row end; the rest is done one by one.
template <Combine combine_mode>
void bin2_rgb24(const BinJob& job) {
  constexpr u8x16 first_shuffle = {0, 1, 2, 6, 7, 8, 12, 13, 14, 18, 19, 20, 24, 25, 26, 26};
  constexpr u8x16 second_shuffle = {3, 4, 5, 9, 10, 11, 15, 16, 17, 21, 22, 23, 27, 28, 29, 29};
  uint8_t* data = static_cast<uint8_t*>(job.data);
  const size_t in_stride = job.width * 3, out_bytes = job.out_width * 3;
  const u16x8 maxv = u16x8{} + 255;
  for (size_t y = 0; y < job.out_height; ++y) {
    const uint8_t *a = data + 2 * y * in_stride, *b = a + in_stride;
    uint8_t* out = data + y * out_bytes;
    size_t o = 0;
    for (; o + 16 <= out_bytes; o += 15) {
      const u8x16 a0 = load_vector<u8x16>(a + 2 * o), a1 = load_vector<u8x16>(a + 2 * o + 16);
      const u8x16 b0 = load_vector<u8x16>(b + 2 * o), b1 = load_vector<u8x16>(b + 2 * o + 16);
      const u8x16 a_first = __builtin_shuffle(a0, a1, first_shuffle),
                  a_second = __builtin_shuffle(a0, a1, second_shuffle);
      const u8x16 b_first = __builtin_shuffle(b0, b1, first_shuffle),
                  b_second = __builtin_shuffle(b0, b1, second_shuffle);
      const u16x8 low =
          widen_low(a_first) + widen_low(a_second) + widen_low(b_first) + widen_low(b_second);
      const u16x8 high =
          widen_high(a_first) + widen_high(a_second) + widen_high(b_first) + widen_high(b_second);
      store_vector(out + o, narrow(finish<uint8_t, combine_mode>(low, maxv),
                                   finish<uint8_t, combine_mode>(high, maxv)));
    }
    for (; o < out_bytes; ++o) {
      const size_t e = 2 * o - o % 3;  // channel of the pair's first pixel
      const unsigned s = a[e] + a[e + 3] + b[e] + b[e + 3];
      out[o] = Finish<combine_mode, 4>::template apply<uint8_t, unsigned>(s, 255);
    }
  }
}

void bin2_rgb24_combined(const BinJob& job) {
  switch (job.combine) {
    case Combine::saturate:
      return bin2_rgb24<Combine::saturate>(job);
    case Combine::plain_sum:
      return bin2_rgb24<Combine::plain_sum>(job);
    case Combine::mean:
      return bin2_rgb24<Combine::mean>(job);
  }
}

}  // namespace

void bin_frame_simd(const BinJob& job) {
  if (job.bin == 2 && job.sample_class == SampleClass::raw8)
    return job.bayer ? bin2_bayer_combined<uint8_t>(job) : bin2_grid_combined<uint8_t>(job);
  if (job.bin == 2 && job.sample_class == SampleClass::raw16)
    return job.bayer ? bin2_bayer_combined<uint16_t>(job) : bin2_grid_combined<uint16_t>(job);
  if (job.bin == 2 && job.sample_class == SampleClass::rgb24) return bin2_rgb24_combined(job);
  bin_frame_blocked_impl(job);
}

}  // namespace rawproc

#else

namespace rawproc {

void bin_frame_simd(const BinJob& job) { bin_frame_blocked_impl(job); }

}  // namespace rawproc

#endif
