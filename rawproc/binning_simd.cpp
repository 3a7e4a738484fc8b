// Vector build of the binning loops, plus dedicated kernels for the most used
// case, raw frames binned 2 x 2 as a plain grid or as a mosaic.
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
  static constexpr unsigned kShift = 8;
};
template <>
struct PairLanes<uint16_t> {
  using V = u32x4;
  using Lane = uint32_t;
  using Narrow = u16x8;
  static constexpr unsigned kShift = 16;
};

template <typename Element, Combine kCombine, typename V>
__attribute__((always_inline)) inline V finish(V sum, V maxv) {
  if (kCombine == Combine::kSaturate) return sum < maxv ? sum : maxv;
  if (kCombine == Combine::kPlainSum) return sum & static_cast<typename PairLanes<Element>::Lane>(Element(~0u));
  return sum >> 2;
}

// Sums of horizontally adjacent sample pairs of two rows, in lanes twice as wide.
template <typename Element>
__attribute__((always_inline)) inline typename PairLanes<Element>::V quad_sums(const Element *a, const Element *b) {
  using V = typename PairLanes<Element>::V;
  constexpr unsigned kShift = PairLanes<Element>::kShift;
  constexpr V kLow = V{} + ((1u << kShift) - 1);
  const V top = load16<V>(a), bottom = load16<V>(b);
  return (top & kLow) + (top >> kShift) + (bottom & kLow) + (bottom >> kShift);
}

// Low halves of the lanes of two vectors, in order.
inline u8x16 narrow(u16x8 low, u16x8 high) {
  return __builtin_shuffle(u8x16(low), u8x16(high), u8x16{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30});
}
inline u16x8 narrow(u32x4 low, u32x4 high) {
  return __builtin_shuffle(u16x8(low), u16x8(high), u16x8{0, 2, 4, 6, 8, 10, 12, 14});
}

// One vector of outputs per step from two vectors of columns of two rows; each
// step has read its inputs before it writes, and writes only where no later
// step reads.
template <typename Element, Combine kCombine>
void bin2_grid(const BinJob &job) {
  using V = typename PairLanes<Element>::V;
  constexpr size_t kStep = 16 / sizeof(Element);
  Element *data = static_cast<Element *>(job.data);
  const size_t w = job.width, out_w = job.out_width;
  const V maxv = V{} + static_cast<typename PairLanes<Element>::Lane>(job.maxv);
  for (size_t y = 0; y < job.out_height; ++y) {
    const Element *a = data + 2 * y * w, *b = a + w;
    Element *out = data + y * out_w;
    size_t x = 0;
    for (; x + kStep <= out_w; x += kStep) {
      const V low = finish<Element, kCombine>(quad_sums(a + 2 * x, b + 2 * x), maxv);
      const V high = finish<Element, kCombine>(quad_sums(a + 2 * x + kStep, b + 2 * x + kStep), maxv);
      store16(out + x, narrow(low, high));
    }
    using Sum = typename Wide<Element>::type;
    for (; x < out_w; ++x) {
      const Sum s = static_cast<Sum>(a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]);
      out[x] = Finish<kCombine, 4>::template apply<Element, Sum>(s, static_cast<Sum>(job.maxv));
    }
  }
}

inline u16x8 even_lanes(u16x8 a, u16x8 b) { return __builtin_shuffle(a, b, u16x8{0, 2, 4, 6, 8, 10, 12, 14}); }
inline u16x8 odd_lanes(u16x8 a, u16x8 b) { return __builtin_shuffle(a, b, u16x8{1, 3, 5, 7, 9, 11, 13, 15}); }
inline u32x4 even_lanes(u32x4 a, u32x4 b) { return __builtin_shuffle(a, b, u32x4{0, 2, 4, 6}); }
inline u32x4 odd_lanes(u32x4 a, u32x4 b) { return __builtin_shuffle(a, b, u32x4{1, 3, 5, 7}); }

// Bayer mode, bin 2: output row y takes input rows 2y - p and 2y - p + 2
// (p = y mod 2), and the output sites 2n and 2n + 1 the input columns 4n, 4n + 2
// and 4n + 1, 4n + 3. Lanes twice the sample width split even and odd columns;
// adding neighbouring lanes then gives the even and the odd outputs, which one
// shift and or put back in order. In-place order as in bin2_grid.
template <typename Element, Combine kCombine>
void bin2_bayer(const BinJob &job) {
  using V = typename PairLanes<Element>::V;
  constexpr unsigned kShift = PairLanes<Element>::kShift;
  constexpr V kLow = V{} + ((1u << kShift) - 1);
  constexpr size_t kStep = 16 / sizeof(Element);
  Element *data = static_cast<Element *>(job.data);
  const size_t w = job.width, out_w = job.out_width;
  const V maxv = V{} + static_cast<typename PairLanes<Element>::Lane>(job.maxv);
  for (size_t y = 0; y < job.out_height; ++y) {
    const Element *a = data + (2 * y - y % 2) * w, *b = a + 2 * w;
    Element *out = data + y * out_w;
    size_t x = 0;
    for (; x + kStep <= out_w; x += kStep) {
      const V a0 = load16<V>(a + 2 * x), a1 = load16<V>(a + 2 * x + kStep);
      const V b0 = load16<V>(b + 2 * x), b1 = load16<V>(b + 2 * x + kStep);
      const V even0 = (a0 & kLow) + (b0 & kLow), odd0 = (a0 >> kShift) + (b0 >> kShift);
      const V even1 = (a1 & kLow) + (b1 & kLow), odd1 = (a1 >> kShift) + (b1 >> kShift);
      const V even_out = finish<Element, kCombine>(even_lanes(even0, even1) + odd_lanes(even0, even1), maxv);
      const V odd_out = finish<Element, kCombine>(even_lanes(odd0, odd1) + odd_lanes(odd0, odd1), maxv);
      store16(out + x, even_out | (odd_out << kShift));
    }
    using Sum = typename Wide<Element>::type;
    for (; x < out_w; ++x) {
      const size_t c = 2 * x - x % 2;
      const Sum s = static_cast<Sum>(a[c] + a[c + 2] + b[c] + b[c + 2]);
      out[x] = Finish<kCombine, 4>::template apply<Element, Sum>(s, static_cast<Sum>(job.maxv));
    }
  }
}

template <typename Element>
void bin2_bayer_combined(const BinJob &job) {
  switch (job.combine) {
    case Combine::kSaturate: return bin2_bayer<Element, Combine::kSaturate>(job);
    case Combine::kPlainSum: return bin2_bayer<Element, Combine::kPlainSum>(job);
    case Combine::kMean: return bin2_bayer<Element, Combine::kMean>(job);
  }
}

template <typename Element>
void bin2_grid_combined(const BinJob &job) {
  switch (job.combine) {
    case Combine::kSaturate: return bin2_grid<Element, Combine::kSaturate>(job);
    case Combine::kPlainSum: return bin2_grid<Element, Combine::kPlainSum>(job);
    case Combine::kMean: return bin2_grid<Element, Combine::kMean>(job);
  }
}

}  // namespace

void bin_frame_simd(const BinJob &job) {
  if (job.bin == 2 && job.sample_class == SampleClass::kRaw8)
    return job.bayer ? bin2_bayer_combined<uint8_t>(job) : bin2_grid_combined<uint8_t>(job);
  if (job.bin == 2 && job.sample_class == SampleClass::kRaw16)
    return job.bayer ? bin2_bayer_combined<uint16_t>(job) : bin2_grid_combined<uint16_t>(job);
  bin_frame_blocked_impl(job);
}

}  // namespace rawproc

#else

namespace rawproc {

void bin_frame_simd(const BinJob &job) { bin_frame_blocked_impl(job); }

}  // namespace rawproc

#endif
