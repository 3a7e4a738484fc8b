// SPDX-License-Identifier: LGPL-2.1-or-later
// Vector packed YUV 4:2:2 to RGB24, four groups (eight pixels) per step. The
// table entries are recomputed in the lanes with the same single-precision
// products and truncation, so the bytes equal those of the table lookups.
#include "rawproc/simd_kernels.h"

#if defined(__SSSE3__) || defined(__ARM_NEON)
#include "rawproc/simd_vectors.h"

namespace rawproc {
namespace {

typedef int32_t i32x4 __attribute__((vector_size(16)));
typedef float f32x4 __attribute__((vector_size(16)));

__attribute__((always_inline)) inline i32x4 product(i32x4 byte, int32_t offset, float factor) {
  const f32x4 centred = __builtin_convertvector(byte - offset, f32x4);
  return __builtin_convertvector(centred * factor, i32x4);
}

__attribute__((always_inline)) inline i32x4 clamp_byte(i32x4 v) {
  const i32x4 zero = {}, top = zero + 255;
  v = v < zero ? zero : v;
  return v > top ? top : v;
}

}  // namespace

size_t yuv422_to_rgb24_simd(const uint8_t* src, uint8_t* dst, size_t groups) {
  size_t g = 0;
  for (; g + 4 <= groups; g += 4, src += 16, dst += 24) {
    const i32x4 words = load_vector<i32x4>(src);
    const i32x4 b0 = words & 0xFF, b1 = (words >> 8) & 0xFF, b2 = (words >> 16) & 0xFF;
    const i32x4 b3 = (words >> 24) & 0xFF;
    const i32x4 red = product(b0, 128, 1.596f), blue = product(b2, 128, 2.018f);
    const i32x4 green = product(b2, 128, 0.813f) + product(b0, 128, 0.391f);
    const i32x4 luma1 = product(b1, 16, 1.164f), luma3 = product(b3, 16, 1.164f);
    // Per group the six output bytes: four in first_four, two in last_two.
    const i32x4 first_four = clamp_byte(luma1 + red) | clamp_byte(luma1 - green) << 8 |
                             clamp_byte(luma1 + blue) << 16 | clamp_byte(luma3 + red) << 24;
    const i32x4 last_two = clamp_byte(luma3 - green) | clamp_byte(luma3 + blue) << 8;
    const u8x16 a = u8x16(first_four), b = u8x16(last_two);
    const u8x16 head =
        __builtin_shuffle(a, b, u8x16{0, 1, 2, 3, 16, 17, 4, 5, 6, 7, 20, 21, 8, 9, 10, 11});
    const u8x16 tail =
        __builtin_shuffle(a, b, u8x16{24, 25, 12, 13, 14, 15, 28, 29, 0, 0, 0, 0, 0, 0, 0, 0});
    store_vector(dst, head);
    std::memcpy(dst + 16, &tail, 8);
  }
  return g;
}

}  // namespace rawproc

#else

namespace rawproc {

size_t yuv422_to_rgb24_simd(const uint8_t*, uint8_t*, size_t) { return 0; }

}  // namespace rawproc

#endif
