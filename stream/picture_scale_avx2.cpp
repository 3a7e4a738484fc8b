// SPDX-License-Identifier: LGPL-2.1-or-later
// The scaler's kernels with 256-bit vectors. The row pass widens each half of
// 32 source samples on its own, so the lanes stay in order. The column pass
// computes 8 output samples per vector, 4 in each 128-bit half, as the
// 128-bit kernel does for 4: halves work apart, and one permute orders them.
#include "stream/picture_scale_simd.h"

#if defined(__AVX2__)

#include <immintrin.h>

namespace {

constexpr int column_shift = scale_weight_bits + scale_row_fraction_bits;

__m256i widen_shifted(const uint8_t* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_slli_epi16(_mm256_cvtepu8_epi16(bytes), 7);
}

// Two windows of 4 samples in one 128-bit half.
__m128i load_two(const int16_t* a, const int16_t* b) {
  const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
  return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(low), reinterpret_cast<const double*>(b)));
}

// Windows a and b in the low half, c and d in the high one.
__m256i load_four(const int16_t* a, const int16_t* b, const int16_t* c, const int16_t* d) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(load_two(a, b)), load_two(c, d), 1);
}

__m256i round_and_shift(__m256i sums) {
  return _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(1 << (column_shift - 1))),
                           column_shift);
}

// The sums of eight output samples whose windows start at start[0..7], with
// their weights one after the other from w, in order.
__m256i eight_sums(const int16_t* row, const int32_t* start, const int16_t* w, int32_t taps) {
  const int16_t* r = row;
  __m256i ab = _mm256_setzero_si256(), cd = _mm256_setzero_si256();
  for (int32_t k = 0; k < taps; k += 4) {
    // Outputs 0, 1 | 4, 5 and 2, 3 | 6, 7, so one in-half add orders them.
    const __m256i a_b =
        load_four(r + start[0] + k, r + start[1] + k, r + start[4] + k, r + start[5] + k);
    const __m256i c_d =
        load_four(r + start[2] + k, r + start[3] + k, r + start[6] + k, r + start[7] + k);
    const __m256i w_ab = load_four(w + k, w + taps + k, w + 4 * taps + k, w + 5 * taps + k);
    const __m256i w_cd =
        load_four(w + 2 * taps + k, w + 3 * taps + k, w + 6 * taps + k, w + 7 * taps + k);
    ab = _mm256_add_epi32(ab, _mm256_madd_epi16(a_b, w_ab));
    cd = _mm256_add_epi32(cd, _mm256_madd_epi16(c_d, w_cd));
  }
  return round_and_shift(_mm256_hadd_epi32(ab, cd));
}

// The same for the common 4-tap filter, whose weights for outputs 0-3 and
// 4-7 are 32 bytes each: the sums come out as 0 1 4 5 | 2 3 6 7.
__attribute__((always_inline)) inline __m256i eight_sums_of_4(const int16_t* row,
                                                              const int32_t* start,
                                                              const int16_t* w) {
  const __m256i a_d = load_four(row + start[0], row + start[1], row + start[2], row + start[3]);
  const __m256i e_h = load_four(row + start[4], row + start[5], row + start[6], row + start[7]);
  const __m256i w_ad = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
  const __m256i w_eh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16));
  return round_and_shift(
      _mm256_hadd_epi32(_mm256_madd_epi16(a_d, w_ad), _mm256_madd_epi16(e_h, w_eh)));
}

// 16 output samples as bytes from two vectors of 8 sums.
void store_16(uint8_t* out, __m256i low, __m256i high, __m256i order) {
  const __m256i words = _mm256_permutevar8x32_epi32(_mm256_packs_epi32(low, high), order);
  const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
}

int32_t columns(const int16_t* row, const scale_filter& filter, int32_t x, int32_t width,
                uint8_t* out) {
  const int32_t taps = filter.taps;
  const int32_t* start = filter.start.data();
  const int16_t* w = filter.weights.data();
  // Packing works within halves: 0-3 8-11 | 4-7 12-15, put in order.
  const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  for (; x + 16 <= width; x += 16) {
    const size_t at = size_t(x) * size_t(taps);
    store_16(out + x, eight_sums(row, start + x, w + at, taps),
             eight_sums(row, start + x + 8, w + at + 8 * size_t(taps), taps), order);
  }
  return x;
}

int32_t columns_of_4(const int16_t* row, const scale_filter& filter, int32_t x, int32_t width,
                     uint8_t* out) {
  const int32_t* start = filter.start.data();
  const int16_t* w = filter.weights.data();
  // Packed within halves the words are 0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14
  // 15: pairs 0 4 1 5 2 6 3 7 of the packed vector put them in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (; x + 16 <= width; x += 16) {
    const int16_t* weights = w + 4 * size_t(x);
    store_16(out + x, eight_sums_of_4(row, start + x, weights),
             eight_sums_of_4(row, start + x + 8, weights + 32), order);
  }
  return x;
}

}  // namespace

int32_t scale_rows_avx2(const uint8_t* const* rows, const int16_t* weights, int32_t taps, int32_t x,
                        int32_t width, int16_t* out) {
  for (; x + 32 <= width; x += 32) {
    __m256i low = _mm256_setzero_si256(), high = _mm256_setzero_si256();
    for (int32_t k = 0; k < taps; ++k) {
      const __m256i w = _mm256_set1_epi16(weights[k]);
      low = _mm256_add_epi16(low, _mm256_mulhrs_epi16(widen_shifted(rows[k] + x), w));
      high = _mm256_add_epi16(high, _mm256_mulhrs_epi16(widen_shifted(rows[k] + x + 16), w));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x + 16), high);
  }
  return x;
}

int32_t scale_columns_avx2(const int16_t* row, const scale_filter& filter, int32_t first,
                           int32_t width, uint8_t* out) {
  return filter.taps == 4 ? columns_of_4(row, filter, first, width, out)
                          : columns(row, filter, first, width, out);
}

#else

int32_t scale_rows_avx2(const uint8_t* const*, const int16_t*, int32_t, int32_t first, int32_t,
                        int16_t*) {
  return first;
}
int32_t scale_columns_avx2(const int16_t*, const scale_filter&, int32_t first, int32_t, uint8_t*) {
  return first;
}

#endif
