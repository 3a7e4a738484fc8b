// Vector build of the binning loops, plus a dedicated kernel for the most used
// case, 8-bit raw binned 2 x 2 as a plain grid.
#include "rawproc/binning_blocked.h"
#include "rawproc/simd_kernels.h"

#if defined(__SSSE3__) || defined(__ARM_NEON)
#include "rawproc/simd_vectors.h"

namespace rawproc {
namespace {

template <Combine kCombine, typename V>
__attribute__((always_inline)) inline V finish(V sum) {
  if (kCombine == Combine::kSaturate) return sum < 255 ? sum : V{} + 255;
  if (kCombine == Combine::kPlainSum) return sum & 0xFF;
  return sum >> 2;
}

// Sums of horizontally adjacent byte pairs of two rows, as eight 16-bit lanes.
__attribute__((always_inline)) inline u16x8 quad_sums(const uint8_t *a, const uint8_t *b) {
  const u16x8 top = load16<u16x8>(a), bottom = load16<u16x8>(b);
  return (top & 0xFF) + (top >> 8) + (bottom & 0xFF) + (bottom >> 8);
}

// 16 outputs per step from 32 columns of two rows; each step has read its
// inputs before it writes, and writes only where no later step reads.
template <Combine kCombine>
void bin2_raw8_grid(const BinJob &job) {
  uint8_t *data = static_cast<uint8_t *>(job.data);
  const size_t w = job.width, out_w = job.out_width;
  for (size_t y = 0; y < job.out_height; ++y) {
    const uint8_t *a = data + 2 * y * w, *b = a + w;
    uint8_t *out = data + y * out_w;
    size_t x = 0;
    for (; x + 16 <= out_w; x += 16) {
      const u16x8 low = finish<kCombine>(quad_sums(a + 2 * x, b + 2 * x));
      const u16x8 high = finish<kCombine>(quad_sums(a + 2 * x + 16, b + 2 * x + 16));
      const u8x16 packed = __builtin_shuffle(u8x16(low), u8x16(high),
                                             u8x16{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30});
      store16(out + x, packed);
    }
    for (; x < out_w; ++x) {
      const unsigned s = a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1];
      out[x] = Finish<kCombine, 4>::template apply<uint8_t, unsigned>(s, 255);
    }
  }
}

}  // namespace

void bin_frame_simd(const BinJob &job) {
  if (job.sample_class == SampleClass::kRaw8 && !job.bayer && job.bin == 2) {
    switch (job.combine) {
      case Combine::kSaturate: return bin2_raw8_grid<Combine::kSaturate>(job);
      case Combine::kPlainSum: return bin2_raw8_grid<Combine::kPlainSum>(job);
      case Combine::kMean: return bin2_raw8_grid<Combine::kMean>(job);
    }
  }
  bin_frame_blocked_impl(job);
}

}  // namespace rawproc

#else

namespace rawproc {

void bin_frame_simd(const BinJob &job) { bin_frame_blocked_impl(job); }

}  // namespace rawproc

#endif
