// The conversion kernel with 128-bit vectors: 16 pixels a step.
#include "stream/picture_convert_simd.h"

#include <cstdint>
#include <cstring>

#if defined(__SSSE3__)
#include <tmmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#if defined(__SSSE3__) || defined(__ARM_NEON)

#include "stream/picture_convert_kernel.h"

namespace {

struct isa {
  static constexpr size_t bytes = 16;
  typedef uint8_t u8 __attribute__((vector_size(16)));
  typedef uint16_t u16 __attribute__((vector_size(16)));
  typedef uint8_t u8_half __attribute__((vector_size(8)));

#if defined(__SSSE3__)
  static void load_rgb(const uint8_t* p, u8& r, u8& g, u8& b) {
    u8* channels[3] = {&r, &g, &b};
    const __m128i blocks[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32))};
    for (int c = 0; c < 3; ++c) {
      __m128i v = _mm_setzero_si128();
      for (int k = 0; k < 3; ++k) {
        const __m128i mask = _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(convert_kernel::rgb_gather_masks.m[c][k]));
        v = _mm_or_si128(v, _mm_shuffle_epi8(blocks[k], mask));
      }
      *channels[c] = u8(v);
    }
  }
  static u16 high_half(u16 value, uint16_t coefficient) {
    return u16(_mm_mulhi_epu16(__m128i(value), _mm_set1_epi16(int16_t(coefficient))));
  }
#else
  static void load_rgb(const uint8_t* p, u8& r, u8& g, u8& b) {
    const uint8x16x3_t v = vld3q_u8(p);
    r = u8(v.val[0]);
    g = u8(v.val[1]);
    b = u8(v.val[2]);
  }
  static u16 high_half(u16 value, uint16_t coefficient) {
    const uint16x8_t v = uint16x8_t(value);
    const uint16x4_t k = vdup_n_u16(coefficient);
    const uint32x4_t low = vmull_u16(vget_low_u16(v), k), high = vmull_u16(vget_high_u16(v), k);
    return u16(vcombine_u16(vshrn_n_u32(low, 16), vshrn_n_u32(high, 16)));
  }
#endif
  static void store_narrow(uint8_t* out, u16 v) {
    convert_kernel::store(out, __builtin_convertvector(v, u8_half));
  }
};

}  // namespace

size_t rgb24_rows_to_i420_simd(const i420_row_pair& rows, size_t first, size_t width) {
  return convert_kernel::rows_to_i420<isa>(rows, first, width);
}

#else

size_t rgb24_rows_to_i420_simd(const i420_row_pair&, size_t first, size_t) { return first; }

#endif
