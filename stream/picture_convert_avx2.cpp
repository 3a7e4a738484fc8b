// SPDX-License-Identifier: LGPL-2.1-or-later
// The conversion kernel with 256-bit vectors: 32 pixels a step, each 128-bit
// half holding 16 consecutive pixels, so the byte shuffles of the 128-bit
// kernel serve both halves.
#include "stream/picture_convert_simd.h"

#if defined(__AVX2__)

#include <immintrin.h>

#include "stream/picture_convert_kernel.h"

namespace {

struct isa {
  static constexpr size_t bytes = 32;
  typedef uint8_t u8 __attribute__((vector_size(32)));
  typedef uint16_t u16 __attribute__((vector_size(32)));

  // Block k of each half's 48 bytes.
  static __m256i load_blocks(const uint8_t* p, int k) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48 + 16 * k));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  }
  static void load_rgb(const uint8_t* p, u8& r, u8& g, u8& b) {
    u8* channels[3] = {&r, &g, &b};
    const __m256i blocks[3] = {load_blocks(p, 0), load_blocks(p, 1), load_blocks(p, 2)};
    for (int c = 0; c < 3; ++c) {
      __m256i v = _mm256_setzero_si256();
      for (int k = 0; k < 3; ++k) {
        const __m256i mask = _mm256_broadcastsi128_si256(_mm_loadu_si128(
            reinterpret_cast<const __m128i*>(convert_kernel::rgb_gather_masks.m[c][k])));
        v = _mm256_or_si256(v, _mm256_shuffle_epi8(blocks[k], mask));
      }
      *channels[c] = u8(v);
    }
  }
  static u16 high_half(u16 value, uint16_t coefficient) {
    return u16(_mm256_mulhi_epu16(__m256i(value), _mm256_set1_epi16(int16_t(coefficient))));
  }
  static void store_narrow(uint8_t* out, u16 v) {
    // Packing works within each half; the permute puts the halves' bytes
    // side by side.
    const __m256i packed = _mm256_packus_epi16(__m256i(v), __m256i(v));
    const __m256i ordered = _mm256_permute4x64_epi64(packed, 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(ordered));
  }
};

}  // namespace

size_t rgb24_rows_to_i420_avx2(const i420_row_pair& rows, size_t first, size_t width) {
  return convert_kernel::rows_to_i420<isa>(rows, first, width);
}

#else

size_t rgb24_rows_to_i420_avx2(const i420_row_pair&, size_t first, size_t) { return first; }

#endif
