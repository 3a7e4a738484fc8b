// 16 pixels a step. A vector of 16 bytes seen as 8 lanes of 16 bits holds the
// even pixels in the low halves and the odd ones in the high halves, so luma
// is computed in 16-bit lanes for both and put back with one shift and or,
// and each chroma sample's horizontal pair is already in one lane.
#include "stream/picture_convert_simd.h"

#include <cstdint>
#include <cstring>

#if defined(__SSSE3__)
#include <tmmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#if defined(__SSSE3__) || defined(__ARM_NEON)

namespace {

typedef uint8_t u8x16 __attribute__((vector_size(16)));
typedef uint8_t u8x8 __attribute__((vector_size(8)));
typedef uint16_t u16x8 __attribute__((vector_size(16)));

template <typename V>
V load(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V>
void store(void* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

struct rgb_vectors {
  u8x16 r, g, b;
};

#if defined(__SSSE3__)
// Byte shuffles that gather one channel out of three 16-byte blocks of packed
// pixels: mask [channel][block][pixel], -1 leaves a zero to be or-ed over.
struct gather_masks {
  int8_t m[3][3][16];
};

constexpr gather_masks make_gather_masks() {
  gather_masks masks{};
  for (int channel = 0; channel < 3; ++channel)
    for (int block = 0; block < 3; ++block)
      for (int pixel = 0; pixel < 16; ++pixel) {
        const int source = 3 * pixel + channel;
        masks.m[channel][block][pixel] =
            static_cast<int8_t>(source / 16 == block ? source % 16 : -1);
      }
  return masks;
}

__attribute__((always_inline)) inline rgb_vectors load_rgb(const uint8_t* p) {
  static constexpr gather_masks masks = make_gather_masks();
  const __m128i blocks[3] = {load<__m128i>(p), load<__m128i>(p + 16), load<__m128i>(p + 32)};
  u8x16 channels[3];
  for (int c = 0; c < 3; ++c) {
    __m128i v = _mm_setzero_si128();
    for (int k = 0; k < 3; ++k)
      v = _mm_or_si128(v, _mm_shuffle_epi8(blocks[k], load<__m128i>(masks.m[c][k])));
    channels[c] = u8x16(v);
  }
  return {channels[0], channels[1], channels[2]};
}
#else
__attribute__((always_inline)) inline rgb_vectors load_rgb(const uint8_t* p) {
  const uint8x16x3_t v = vld3q_u8(p);
  return {u8x16(v.val[0]), u8x16(v.val[1]), u8x16(v.val[2])};
}
#endif

// One channel of 16 pixels as its even and its odd pixels in 16-bit lanes,
// each in the lane's high byte: the scale the luma products want.
struct halves {
  u16x8 even, odd;
  explicit halves(u8x16 v) : even(u16x8(v) << 8), odd(u16x8(v) & 0xFF00) {}
  // Each horizontal pair's sum.
  u16x8 pair_sum() const { return (even >> 8) + (odd >> 8); }
};

// The high half of each lane's 16 x 16-bit product.
__attribute__((always_inline)) inline u16x8 high_half(u16x8 value, uint16_t coefficient) {
#if defined(__SSSE3__)
  return u16x8(_mm_mulhi_epu16(__m128i(value), _mm_set1_epi16(int16_t(coefficient))));
#else
  const uint16x8_t v = uint16x8_t(value);
  const uint16x4_t k = vdup_n_u16(coefficient);
  const uint32x4_t low = vmull_u16(vget_low_u16(v), k), high = vmull_u16(vget_high_u16(v), k);
  return u16x8(vcombine_u16(vshrn_n_u32(low, 16), vshrn_n_u32(high, 16)));
#endif
}

// The plain path's formulas, in lanes: luma from r, g and b times 256, chroma
// from 2x2 block sums.
u16x8 luma(u16x8 r, u16x8 g, u16x8 b) {
  using namespace bt601;
  return (high_half(r, y_r) + high_half(g, y_g) + high_half(b, y_b) + y_offset) >> 8;
}
u16x8 chroma_u(u16x8 r, u16x8 g, u16x8 b) {
  using namespace bt601;
  return (c_offset + high_half(b << 6, u_b) - high_half(r << 6, u_r) - high_half(g << 6, u_g)) >> 8;
}
u16x8 chroma_v(u16x8 r, u16x8 g, u16x8 b) {
  using namespace bt601;
  return (c_offset + high_half(r << 6, v_r) - high_half(g << 6, v_g) - high_half(b << 6, v_b)) >> 8;
}

__attribute__((always_inline)) inline void store_luma(uint8_t* out, const halves& r,
                                                      const halves& g, const halves& b) {
  const u16x8 even = luma(r.even, g.even, b.even), odd = luma(r.odd, g.odd, b.odd);
  store(out, even | odd << 8);
}

// Horizontal pair sums of one row's channels, for the chroma of its blocks.
struct pair_sums {
  u16x8 r, g, b;
};

// One row's 16 pixels: their luma stored, their pair sums returned, so few
// vectors stay live between the rows.
__attribute__((always_inline)) inline pair_sums luma_row(const uint8_t* rgb, uint8_t* luma_out) {
  const rgb_vectors v = load_rgb(rgb);
  const halves r(v.r), g(v.g), b(v.b);
  store_luma(luma_out, r, g, b);
  return {r.pair_sum(), g.pair_sum(), b.pair_sum()};
}

}  // namespace

size_t rgb24_rows_to_i420_simd(const i420_row_pair& rows, size_t width) {
  size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const pair_sums top = luma_row(rows.row0 + 3 * x, rows.luma0 + x);
    const pair_sums bottom = luma_row(rows.row1 + 3 * x, rows.luma1 + x);
    // Each 2x2 block's sum: four times its mean.
    const u16x8 r = top.r + bottom.r, g = top.g + bottom.g, b = top.b + bottom.b;
    store(rows.u + x / 2, __builtin_convertvector(chroma_u(r, g, b), u8x8));
    store(rows.v + x / 2, __builtin_convertvector(chroma_v(r, g, b), u8x8));
  }
  return x;
}

#else

size_t rgb24_rows_to_i420_simd(const i420_row_pair&, size_t) { return 0; }

#endif
