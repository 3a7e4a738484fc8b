// SPDX-License-Identifier: LGPL-2.1-or-later
// The conversion kernel with 128-bit vectors: 16 pixels a step. SSSE3 runs
// the generic vector kernel; NEON has its own, in 8-bit multiplies where the
// plain formulas allow them.
#include "stream/picture_convert_simd.h"

#include <cstdint>
#include <cstring>

#if defined(__SSSE3__)
#include <tmmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#if defined(__SSSE3__)

#include "stream/picture_convert_kernel.h"

namespace {

struct isa {
  static constexpr size_t bytes = 16;
  typedef uint8_t u8 __attribute__((vector_size(16)));
  typedef uint16_t u16 __attribute__((vector_size(16)));
  typedef uint8_t u8_half __attribute__((vector_size(8)));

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
  static void store_narrow(uint8_t* out, u16 v) {
    convert_kernel::store(out, __builtin_convertvector(v, u8_half));
  }
};

}  // namespace

size_t rgb24_rows_to_i420_simd(const i420_row_pair& rows, size_t first, size_t width) {
  return convert_kernel::rows_to_i420<isa>(rows, first, width);
}

#elif defined(__ARM_NEON)

namespace {

using namespace bt601;

// Each luma term, floor(c x k / 256) for a byte c, is c x (k >> 8) plus
// floor(c x (k & 255) / 256): both parts are 8 x 8-bit products, and the
// whole sum stays inside 16 bits.
static_assert(255 * ((y_r >> 8) + (y_g >> 8) + (y_b >> 8) + 3) + y_offset < 65536,
              "luma sums fit 16-bit lanes");
// Chroma terms floor(s x k / 1024) of a 2x2 sum s are a doubling high
// multiply of s x 32, which needs the coefficients below 2^15.
static_assert(u_r < 32768 && u_g < 32768 && u_b < 32768 && v_r < 32768 && v_g < 32768 &&
                  v_b < 32768,
              "chroma coefficients fit signed 16 bits");

struct luma_weights {
  uint8x8_t r_high = vdup_n_u8(y_r >> 8), g_high = vdup_n_u8(y_g >> 8),
            b_high = vdup_n_u8(y_b >> 8);
  uint8x8_t r_low = vdup_n_u8(y_r & 255), g_low = vdup_n_u8(y_g & 255),
            b_low = vdup_n_u8(y_b & 255);
  uint16x8_t offset = vdupq_n_u16(y_offset);
};

uint8x8_t luma8(uint8x8_t r, uint8x8_t g, uint8x8_t b, const luma_weights& k) {
  uint16x8_t sum = vmull_u8(r, k.r_high);
  sum = vmlal_u8(sum, g, k.g_high);
  sum = vmlal_u8(sum, b, k.b_high);
  sum = vsraq_n_u16(sum, vmull_u8(r, k.r_low), 8);
  sum = vsraq_n_u16(sum, vmull_u8(g, k.g_low), 8);
  sum = vsraq_n_u16(sum, vmull_u8(b, k.b_low), 8);
  return vaddhn_u16(sum, k.offset);
}

// Horizontal pair sums of 16 pixels' channels, then 2x2 block sums.
struct channel_sums {
  uint16x8_t r, g, b;
};

// One row's 16 pixels: their luma stored, their pair sums added to sums (or
// started, for the first row), so few vectors stay live between the rows.
template <bool first_row>
__attribute__((always_inline)) inline void luma_row(const uint8_t* rgb, uint8_t* luma,
                                                    const luma_weights& k, channel_sums& sums) {
  const uint8x16x3_t p = vld3q_u8(rgb);
  const uint8x8_t low =
      luma8(vget_low_u8(p.val[0]), vget_low_u8(p.val[1]), vget_low_u8(p.val[2]), k);
  const uint8x8_t high =
      luma8(vget_high_u8(p.val[0]), vget_high_u8(p.val[1]), vget_high_u8(p.val[2]), k);
  vst1q_u8(luma, vcombine_u8(low, high));
  if (first_row) {
    sums = {vpaddlq_u8(p.val[0]), vpaddlq_u8(p.val[1]), vpaddlq_u8(p.val[2])};
  } else {
    sums = {vpadalq_u8(sums.r, p.val[0]), vpadalq_u8(sums.g, p.val[1]),
            vpadalq_u8(sums.b, p.val[2])};
  }
}

// A block sum times 32, for the doubling high multiply.
int16x8_t doubled(uint16x8_t sum) { return vreinterpretq_s16_u16(vshlq_n_u16(sum, 5)); }

// c_offset + k[0] x plus - k[1] x minus0 - k[2] x minus1, each term a high
// product, in 256ths: the lanes wrap where the plain code's 32 bits would
// not, but the result fits.
uint8x8_t chroma8(int16x8_t plus, int16x8_t minus0, int16x8_t minus1, int16x4_t k,
                  uint16x8_t offset) {
  const int16x8_t sum =
      vsubq_s16(vsubq_s16(vqdmulhq_lane_s16(plus, k, 0), vqdmulhq_lane_s16(minus0, k, 1)),
                vqdmulhq_lane_s16(minus1, k, 2));
  return vaddhn_u16(vreinterpretq_u16_s16(sum), offset);
}

// chroma8's weights for U (plus B, minus R and G) and V (plus R, minus G
// and B), and its offset.
struct chroma_weights {
  int16x4_t u = {int16_t(u_b), int16_t(u_r), int16_t(u_g), 0};
  int16x4_t v = {int16_t(v_r), int16_t(v_g), int16_t(v_b), 0};
  uint16x8_t offset = vdupq_n_u16(c_offset);
};

}  // namespace

size_t rgb24_rows_to_i420_simd(const i420_row_pair& rows, size_t x, size_t width) {
  // Local copies: the stores could alias the pair's pointers otherwise.
  const uint8_t *row0 = rows.row0, *row1 = rows.row1;
  uint8_t *luma0 = rows.luma0, *luma1 = rows.luma1, *u = rows.u, *v = rows.v;
  const luma_weights k;
  const chroma_weights c;
  for (; x + 16 <= width; x += 16) {
    channel_sums sums;
    luma_row<true>(row0 + 3 * x, luma0 + x, k, sums);
    luma_row<false>(row1 + 3 * x, luma1 + x, k, sums);
    const int16x8_t r = doubled(sums.r), g = doubled(sums.g), b = doubled(sums.b);
    vst1_u8(u + x / 2, chroma8(b, r, g, c.u, c.offset));
    vst1_u8(v + x / 2, chroma8(r, g, b, c.v, c.offset));
  }
  return x;
}

namespace {

// Grey luma: the RGB kernel's terms with r = g = b, the high bytes' products
// in one multiply.
uint8x8_t grey_luma8(uint8x8_t g, const luma_weights& k) {
  uint16x8_t sum = vmull_u8(g, vdup_n_u8((y_r >> 8) + (y_g >> 8) + (y_b >> 8)));
  sum = vsraq_n_u16(sum, vmull_u8(g, k.r_low), 8);
  sum = vsraq_n_u16(sum, vmull_u8(g, k.g_low), 8);
  sum = vsraq_n_u16(sum, vmull_u8(g, k.b_low), 8);
  return vaddhn_u16(sum, k.offset);
}

uint8x16_t grey_luma(uint8x16_t g, const luma_weights& k) {
  return vcombine_u8(grey_luma8(vget_low_u8(g), k), grey_luma8(vget_high_u8(g), k));
}

}  // namespace

size_t grey_rows_to_i420_simd(const i420_row_pair& rows, size_t x, size_t width) {
  const uint8_t *row0 = rows.row0, *row1 = rows.row1;
  uint8_t *luma0 = rows.luma0, *luma1 = rows.luma1, *u = rows.u, *v = rows.v;
  const luma_weights k;
  const chroma_weights c;
  for (; x + 16 <= width; x += 16) {
    const uint8x16_t top = vld1q_u8(row0 + x), bottom = vld1q_u8(row1 + x);
    vst1q_u8(luma0 + x, grey_luma(top, k));
    vst1q_u8(luma1 + x, grey_luma(bottom, k));
    const int16x8_t s = doubled(vpadalq_u8(vpaddlq_u8(top), bottom));
    vst1_u8(u + x / 2, chroma8(s, s, s, c.u, c.offset));
    vst1_u8(v + x / 2, chroma8(s, s, s, c.v, c.offset));
  }
  return x;
}

namespace {

// floor(s x 255 / (2^bits - 1)) for every 16-bit s. At 12 and 16 bits it is
// (s x m) >> shift with a 16-bit m; at the other depths it is, for
// n = s x 255, (n + n / 2^bits + n / 2^(2 bits) + 2) / 2^bits, each division
// floored. Both were checked exact for every s, and the test checks them.
template <int bits>
struct sample_scaling {
  static constexpr uint16_t multiplier = bits == 12 ? 4081 : bits == 16 ? 65281 : 255;
  uint16x4_t m = vdup_n_u16(multiplier);
  uint32x4_t two = vdupq_n_u32(2);

  // The scaled values of 4 samples, as 16 bits (their low byte is the answer).
  uint16x4_t four(uint16x4_t s) const {
    const uint32x4_t n = vmull_u16(s, m);
    if (bits == 12 || bits == 16) return vshrn_n_u32(n, 16);
    const uint32x4_t sum = vsraq_n_u32(vshrq_n_u32(n, 2 * bits), n, bits);
    return vshrn_n_u32(vaddq_u32(vaddq_u32(sum, n), two), bits);
  }
  // The low bytes of 8 samples' scaled values.
  uint8x8_t eight(uint8x16_t bytes) const {
    const uint16x8_t s = vreinterpretq_u16_u8(bytes);
    const uint16x8_t q = vcombine_u16(four(vget_low_u16(s)), four(vget_high_u16(s)));
    return bits == 16 ? vshrn_n_u16(q, 8) : vmovn_u16(q);
  }
};

template <int bits>
size_t samples16(const uint8_t* in, uint8_t* out, size_t i, size_t samples, int32_t copies) {
  const sample_scaling<bits> scaling;
  for (; i + 16 <= samples; i += 16) {
    const uint8x16_t v =
        vcombine_u8(scaling.eight(vld1q_u8(in + 2 * i)), scaling.eight(vld1q_u8(in + 2 * i + 16)));
    if (copies == 3)
      vst3q_u8(out + 3 * i, (uint8x16x3_t{{v, v, v}}));
    else
      vst1q_u8(out + i, v);
  }
  return i;
}

}  // namespace

size_t grey8_to_rgb24_simd(const uint8_t* in, uint8_t* out, size_t i, size_t pixels) {
  for (; i + 16 <= pixels; i += 16) {
    const uint8x16_t v = vld1q_u8(in + i);
    vst3q_u8(out + 3 * i, (uint8x16x3_t{{v, v, v}}));
  }
  return i;
}

size_t samples16_to_rgb24_simd(const uint8_t* in, uint8_t* out, size_t first, size_t samples,
                               int32_t copies, int32_t significant_bits) {
  switch (significant_bits) {
    case 8:
      return samples16<8>(in, out, first, samples, copies);
    case 10:
      return samples16<10>(in, out, first, samples, copies);
    case 12:
      return samples16<12>(in, out, first, samples, copies);
    case 14:
      return samples16<14>(in, out, first, samples, copies);
    case 16:
      return samples16<16>(in, out, first, samples, copies);
    default:
      return first;
  }
}

#else

size_t rgb24_rows_to_i420_simd(const i420_row_pair&, size_t first, size_t) { return first; }

#endif

#if !defined(__ARM_NEON)
size_t grey_rows_to_i420_simd(const i420_row_pair&, size_t first, size_t) { return first; }
size_t grey8_to_rgb24_simd(const uint8_t*, uint8_t*, size_t first, size_t) { return first; }
size_t samples16_to_rgb24_simd(const uint8_t*, uint8_t*, size_t first, size_t, int32_t, int32_t) {
  return first;
}
#endif
