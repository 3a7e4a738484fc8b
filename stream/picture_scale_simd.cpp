// SPDX-License-Identifier: LGPL-2.1-or-later
// The row pass takes 16 samples a step (on ARM with the tap count fixed up to
// 4 taps): each tap's row widened to 16 bits, shifted up by 7 and multiplied
// by its weight with the rounding high-half multiply (pmulhrsw, vqrdmulh: the
// same result). The column pass takes 8 output samples a step, each from its
// own window of 16-bit samples, 4 taps per multiply-add; on ARM the filter's
// run of 3:2 pairs goes 16 outputs a step with fixed weights, and its run of
// 2:1 outputs 8 a step.
#include "stream/picture_scale_simd.h"

#include <cstddef>

#if defined(__SSSE3__)
#include <tmmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#if defined(__SSSE3__)

namespace {

constexpr int column_shift = scale_weight_bits + scale_row_fraction_bits;

__m128i load8(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }

// Two windows of 4 samples in one vector.
__m128i load_two(const int16_t* a, const int16_t* b) {
  const __m128i low = load8(a);
  return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(low), reinterpret_cast<const double*>(b)));
}

// The sums of four output samples whose windows start at start[0..3], with
// their weights one after the other from w. Taps is fixed when not 0, so the
// common 4-tap filter has no inner loop.
template <int fixed_taps>
__attribute__((always_inline)) inline __m128i four_sums(const int16_t* row, const int32_t* start,
                                                        const int16_t* w, int32_t taps) {
  if (fixed_taps != 0) taps = fixed_taps;
  __m128i ab = _mm_setzero_si128(), cd = _mm_setzero_si128();
  for (int32_t k = 0; k < taps; k += 4) {
    const __m128i a_b = load_two(row + start[0] + k, row + start[1] + k);
    const __m128i c_d = load_two(row + start[2] + k, row + start[3] + k);
    ab = _mm_add_epi32(ab, _mm_madd_epi16(a_b, load_two(w + k, w + taps + k)));
    cd = _mm_add_epi32(cd, _mm_madd_epi16(c_d, load_two(w + 2 * taps + k, w + 3 * taps + k)));
  }
  const __m128i sums = _mm_hadd_epi32(ab, cd);
  return _mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32(1 << (column_shift - 1))), column_shift);
}

template <int fixed_taps>
int32_t columns(const int16_t* row, const scale_filter& filter, int32_t x, int32_t width,
                uint8_t* out) {
  const int32_t taps = filter.taps;
  const int32_t* start = filter.start.data();
  const int16_t* w = filter.weights.data();
  for (; x + 8 <= width; x += 8) {
    const __m128i low = four_sums<fixed_taps>(row, start + x, w + size_t(x) * size_t(taps), taps);
    const __m128i high =
        four_sums<fixed_taps>(row, start + x + 4, w + size_t(x + 4) * size_t(taps), taps);
    const __m128i words = _mm_packs_epi32(low, high);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(words, words));
  }
  return x;
}

}  // namespace

int32_t scale_rows_simd(const uint8_t* const* rows, const int16_t* weights, int32_t taps, int32_t x,
                        int32_t width, int16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  for (; x + 16 <= width; x += 16) {
    __m128i low = zero, high = zero;
    for (int32_t k = 0; k < taps; ++k) {
      const __m128i w = _mm_set1_epi16(weights[k]);
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x));
      low = _mm_add_epi16(low, _mm_mulhrs_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(s, zero), 7), w));
      high =
          _mm_add_epi16(high, _mm_mulhrs_epi16(_mm_slli_epi16(_mm_unpackhi_epi8(s, zero), 7), w));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 8), high);
  }
  return x;
}

int32_t scale_columns_simd(const int16_t* row, const scale_filter& filter, int32_t first,
                           int32_t width, uint8_t* out) {
  return filter.taps == 4 ? columns<4>(row, filter, first, width, out)
                          : columns<0>(row, filter, first, width, out);
}

#elif defined(__ARM_NEON)

namespace {

constexpr int column_shift = scale_weight_bits + scale_row_fraction_bits;

int32x2_t one_sum_pair(const int16_t* row, const int16_t* w, int32_t taps) {
  int32x4_t sum = vdupq_n_s32(0);
  for (int32_t k = 0; k < taps; k += 4) sum = vmlal_s16(sum, vld1_s16(row + k), vld1_s16(w + k));
  return vpadd_s32(vget_low_s32(sum), vget_high_s32(sum));
}

// The sums of four output samples, from sample first of the filter.
int32x4_t four_sums(const int16_t* row, const scale_filter& filter, int32_t first) {
  const int32_t taps = filter.taps;
  const int32_t* start = &filter.start[size_t(first)];
  const int16_t* w = &filter.weights[size_t(first) * size_t(taps)];
  int32x2_t s[4];
  for (int j = 0; j < 4; ++j) s[j] = one_sum_pair(row + start[j], w + j * taps, taps);
  return vrshrq_n_s32(vcombine_s32(vpadd_s32(s[0], s[1]), vpadd_s32(s[2], s[3])), column_shift);
}

// One tap's 16 samples, widened and shifted up by 7, times its weight.
int16x8x2_t weighted(const uint8_t* p, int16x8_t w) {
  const uint8x16_t s = vld1q_u8(p);
  const int16x8_t low = vreinterpretq_s16_u16(vshll_n_u8(vget_low_u8(s), 7));
  const int16x8_t high = vreinterpretq_s16_u16(vshll_n_u8(vget_high_u8(s), 7));
  return {{vqrdmulhq_s16(low, w), vqrdmulhq_s16(high, w)}};
}

// The row pass for a tap count known when compiling, so the weights and the
// row pointers stay in registers.
template <int taps>
int32_t rows_fixed(const uint8_t* const* rows, const int16_t* weights, int32_t x, int32_t width,
                   int16_t* out) {
  const uint8_t* r[taps];
  int16x8_t w[taps];
  for (int k = 0; k < taps; ++k) {
    r[k] = rows[k] + x;
    w[k] = vdupq_n_s16(weights[k]);
  }
  // Pointers that step on, not indices, so each load and store updates its
  // own address.
  for (out += x; x + 16 <= width; x += 16, out += 16) {
    int16x8x2_t sum = weighted(r[0], w[0]);
    r[0] += 16;
    for (int k = 1; k < taps; ++k) {
      const int16x8x2_t term = weighted(r[k], w[k]);
      r[k] += 16;
      sum.val[0] = vaddq_s16(sum.val[0], term.val[0]);
      sum.val[1] = vaddq_s16(sum.val[1], term.val[1]);
    }
    vst1q_s16(out, sum.val[0]);
    vst1q_s16(out + 8, sum.val[1]);
  }
  return x;
}

int32_t rows_any(const uint8_t* const* rows, const int16_t* weights, int32_t taps, int32_t x,
                 int32_t width, int16_t* out) {
  for (; x + 16 <= width; x += 16) {
    int16x8_t low = vdupq_n_s16(0), high = vdupq_n_s16(0);
    for (int32_t k = 0; k < taps; ++k) {
      const int16x8x2_t term = weighted(rows[k] + x, vdupq_n_s16(weights[k]));
      low = vaddq_s16(low, term.val[0]);
      high = vaddq_s16(high, term.val[1]);
    }
    vst1q_s16(out + x, low);
    vst1q_s16(out + x + 8, high);
  }
  return x;
}

// 8 outputs from the three taps' samples of each: the sum rounded and
// shifted as the plain code does, in two steps (the high half of the sum
// with the rounding term, then a saturating shift by the rest), which
// floors the same.
uint8x8_t three_taps(const int16x8x3_t& s, int16x4_t w, int32x4_t half) {
  int32x4_t low = vmull_lane_s16(vget_low_s16(s.val[0]), w, 0);
  int32x4_t high = vmull_lane_s16(vget_high_s16(s.val[0]), w, 0);
  low = vmlal_lane_s16(low, vget_low_s16(s.val[1]), w, 1);
  high = vmlal_lane_s16(high, vget_high_s16(s.val[1]), w, 1);
  low = vmlal_lane_s16(low, vget_low_s16(s.val[2]), w, 2);
  high = vmlal_lane_s16(high, vget_high_s16(s.val[2]), w, 2);
  const int16x8_t words = vcombine_s16(vaddhn_s32(low, half), vaddhn_s32(high, half));
  return vqshrun_n_s16(words, column_shift - 16);
}

// The same for four taps.
uint8x8_t four_taps(const int16x8_t (&s)[4], int16x4_t w, int32x4_t half) {
  int32x4_t low = vmull_lane_s16(vget_low_s16(s[0]), w, 0);
  int32x4_t high = vmull_lane_s16(vget_high_s16(s[0]), w, 0);
  low = vmlal_lane_s16(low, vget_low_s16(s[1]), w, 1);
  high = vmlal_lane_s16(high, vget_high_s16(s[1]), w, 1);
  low = vmlal_lane_s16(low, vget_low_s16(s[2]), w, 2);
  high = vmlal_lane_s16(high, vget_high_s16(s[2]), w, 2);
  low = vmlal_lane_s16(low, vget_low_s16(s[3]), w, 3);
  high = vmlal_lane_s16(high, vget_high_s16(s[3]), w, 3);
  const int16x8_t words = vcombine_s16(vaddhn_s32(low, half), vaddhn_s32(high, half));
  return vqshrun_n_s16(words, column_shift - 16);
}

}  // namespace

int32_t scale_rows_simd(const uint8_t* const* rows, const int16_t* weights, int32_t taps, int32_t x,
                        int32_t width, int16_t* out) {
  switch (taps) {
    case 2:
      return rows_fixed<2>(rows, weights, x, width, out);
    case 3:
      return rows_fixed<3>(rows, weights, x, width, out);
    case 4:
      return rows_fixed<4>(rows, weights, x, width, out);
    default:
      return rows_any(rows, weights, taps, x, width, out);
  }
}

int32_t scale_columns_simd(const int16_t* row, const scale_filter& filter, int32_t x, int32_t width,
                           uint8_t* out) {
  for (; x + 8 <= width; x += 8) {
    const uint16x8_t words = vcombine_u16(vqmovun_s32(four_sums(row, filter, x)),
                                          vqmovun_s32(four_sums(row, filter, x + 4)));
    vst1_u8(out + x, vqmovn_u16(words));
  }
  return x;
}

// De-interleaving loads split 24 samples by phase: the even outputs of 8
// pairs take lanes 0, 1 and 2 of the loads from their first window, the odd
// ones those from theirs. A run's last part step overlaps the one before,
// rewriting a few outputs with the same bytes, so no output of the run is
// left to slower code.
int32_t scale_columns_three_to_two_simd(const int16_t* row, const scale_filter& filter, int32_t x,
                                        int32_t width, uint8_t* out) {
  const int32_t first = x;
  const int16_t* even = row + filter.start[size_t(x)];
  const int16_t* odd = row + filter.start[size_t(x) + 1];
  const int16x4_t even_weights = vld1_s16(&filter.weights[size_t(x) * 4]);
  const int16x4_t odd_weights = vld1_s16(&filter.weights[size_t(x) * 4 + 4]);
  const int32x4_t half = vdupq_n_s32(1 << (column_shift - 1));
  auto step = [&](const int16_t* e, const int16_t* o, uint8_t* to) {
    const uint8x8x2_t pairs = {{three_taps(vld3q_s16(e), even_weights, half),
                                three_taps(vld3q_s16(o), odd_weights, half)}};
    vst2_u8(to, pairs);
  };
  for (; x + 16 <= width; x += 16, even += 24, odd += 24) step(even, odd, out + x);
  if (x < width && width - first >= 16) {
    const int32_t back = (x - (width - 16)) / 2 * 3;
    step(even - back, odd - back, out + width - 16);
    x = width;
  }
  return x;
}

// Two de-interleaving loads, 2 samples apart, give each of 8 outputs its 4
// taps: lanes of the first load's even and odd halves, then the second's.
// The last step overlaps the one before, as in the 3:2 kernel.
int32_t scale_columns_two_to_one_simd(const int16_t* row, const scale_filter& filter, int32_t x,
                                      int32_t width, uint8_t* out) {
  const int32_t first = x;
  const int16_t* source = row + filter.start[size_t(x)];
  const int16x4_t weights = vld1_s16(&filter.weights[size_t(x) * 4]);
  const int32x4_t half = vdupq_n_s32(1 << (column_shift - 1));
  auto step = [&](const int16_t* s, uint8_t* to) {
    const int16x8x2_t near = vld2q_s16(s), far = vld2q_s16(s + 2);
    const int16x8_t taps[4] = {near.val[0], near.val[1], far.val[0], far.val[1]};
    vst1_u8(to, four_taps(taps, weights, half));
  };
  for (; x + 8 <= width; x += 8, source += 16) step(source, out + x);
  if (x < width && width - first >= 8) {
    step(source - 2 * (x - (width - 8)), out + width - 8);
    x = width;
  }
  return x;
}

#else

int32_t scale_rows_simd(const uint8_t* const*, const int16_t*, int32_t, int32_t first, int32_t,
                        int16_t*) {
  return first;
}
int32_t scale_columns_simd(const int16_t*, const scale_filter&, int32_t first, int32_t, uint8_t*) {
  return first;
}

#endif

#if !defined(__ARM_NEON)
int32_t scale_columns_three_to_two_simd(const int16_t*, const scale_filter&, int32_t first, int32_t,
                                        uint8_t*) {
  return first;
}
int32_t scale_columns_two_to_one_simd(const int16_t*, const scale_filter&, int32_t first, int32_t,
                                      uint8_t*) {
  return first;
}
#endif
