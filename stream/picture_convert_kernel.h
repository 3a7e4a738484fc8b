// SPDX-License-Identifier: LGPL-2.1-or-later
// The conversion kernel in generic vectors, shared by the SSSE3 object
// (picture_convert_simd.cpp) and the AVX2 one (picture_convert_avx2.cpp).
// Include it only from those, which are built with their vector flags; all of
// it stays internal to each object, so no wide code reaches a narrow caller.
//
// A vector of bytes seen as lanes of 16 bits holds the even pixels in the low
// halves and the odd ones in the high halves, so luma is computed in 16-bit
// lanes for both and put back with one shift and or, and each chroma sample's
// horizontal pair is already in one lane.
//
// The including object supplies an isa with
//   u8, u16: vectors of bytes and of 16-bit lanes, `bytes` bytes wide;
//   load_rgb(p, r, g, b): `bytes` packed pixels from p, split by channel;
//   high_half(v, k): the high half of each lane's 16 x 16-bit product;
//   store_narrow(out, v): each lane's low byte, stored as bytes / 2 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stream/picture_convert_simd.h"

namespace {
namespace convert_kernel {

template <typename V>
void store(void* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// One channel as its even and its odd pixels in 16-bit lanes, each in the
// lane's high byte: the scale the luma products want.
template <typename isa>
struct halves {
  typename isa::u16 even, odd;
  explicit halves(typename isa::u8 v)
      : even(typename isa::u16(v) << 8), odd(typename isa::u16(v) & 0xFF00) {}
  // Each horizontal pair's sum.
  typename isa::u16 pair_sum() const { return (even >> 8) + (odd >> 8); }
};

// The plain path's formulas, in lanes: luma from r, g and b times 256, chroma
// from 2x2 block sums.
template <typename isa, typename u16 = typename isa::u16>
u16 luma(u16 r, u16 g, u16 b) {
  using namespace bt601;
  return (isa::high_half(r, y_r) + isa::high_half(g, y_g) + isa::high_half(b, y_b) + y_offset) >> 8;
}
template <typename isa, typename u16 = typename isa::u16>
u16 chroma_u(u16 r, u16 g, u16 b) {
  using namespace bt601;
  return (c_offset + isa::high_half(b << 6, u_b) - isa::high_half(r << 6, u_r) -
          isa::high_half(g << 6, u_g)) >>
         8;
}
template <typename isa, typename u16 = typename isa::u16>
u16 chroma_v(u16 r, u16 g, u16 b) {
  using namespace bt601;
  return (c_offset + isa::high_half(r << 6, v_r) - isa::high_half(g << 6, v_g) -
          isa::high_half(b << 6, v_b)) >>
         8;
}

#if defined(__SSSE3__)
// Byte shuffles that gather one channel out of three 16-byte blocks of 16
// packed pixels: mask [channel][block][pixel], -1 leaves a zero to be or-ed
// over.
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

constexpr gather_masks rgb_gather_masks = make_gather_masks();
#endif

// Horizontal pair sums of one row's channels, for the chroma of its blocks.
template <typename isa>
struct pair_sums {
  typename isa::u16 r, g, b;
};

// One row's pixels: their luma stored, their pair sums returned, so few
// vectors stay live between the rows.
template <typename isa>
__attribute__((always_inline)) inline pair_sums<isa> luma_row(const uint8_t* rgb,
                                                              uint8_t* luma_out) {
  typename isa::u8 r8, g8, b8;
  isa::load_rgb(rgb, r8, g8, b8);
  const halves<isa> r(r8), g(g8), b(b8);
  const typename isa::u16 even = luma<isa>(r.even, g.even, b.even);
  const typename isa::u16 odd = luma<isa>(r.odd, g.odd, b.odd);
  store(luma_out, even | odd << 8);
  return {r.pair_sum(), g.pair_sum(), b.pair_sum()};
}

// From pixel x on, in whole steps; returns where it stopped.
template <typename isa>
size_t rows_to_i420(const i420_row_pair& rows, size_t x, size_t width) {
  constexpr size_t step = isa::bytes;
  for (; x + step <= width; x += step) {
    const pair_sums<isa> top = luma_row<isa>(rows.row0 + 3 * x, rows.luma0 + x);
    const pair_sums<isa> bottom = luma_row<isa>(rows.row1 + 3 * x, rows.luma1 + x);
    // Each 2x2 block's sum: four times its mean.
    const typename isa::u16 r = top.r + bottom.r, g = top.g + bottom.g, b = top.b + bottom.b;
    isa::store_narrow(rows.u + x / 2, chroma_u<isa>(r, g, b));
    isa::store_narrow(rows.v + x / 2, chroma_v<isa>(r, g, b));
  }
  return x;
}

}  // namespace convert_kernel
}  // namespace
