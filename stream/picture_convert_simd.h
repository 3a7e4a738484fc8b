// SPDX-License-Identifier: LGPL-2.1-or-later
// Vector kernels of the picture conversion, each built with its instruction
// set in an object of its own: the _simd one with the target's 128-bit unit
// (SSSE3 on x86, NEON on ARM), the _avx2 one with AVX2. Call them only when
// cpu_vector_kernels() (util/cpu_features.h) says the processor runs them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/picture_convert.h"

// BT.601 studio-range coefficients as fractions of 65536: luma's scaled by
// 219/255, chroma's by 224/255. Both paths compute each term as the high half
// of a 16 x 16-bit product, so they agree to the bit.
namespace bt601 {
constexpr uint16_t y_r = 16829, y_g = 33039, y_b = 6416;
constexpr uint16_t u_r = 9714, u_g = 19070, u_b = 28784;
constexpr uint16_t v_r = 28784, v_g = 24103, v_b = 4681;
// 16 for luma and 128 for chroma, in 256ths, each with half a unit to round.
constexpr uint16_t y_offset = 16 * 256 + 128, c_offset = 128 * 256 + 128;
}  // namespace bt601

// Converts the row pair's pixels from first on, in whole steps of 16 (32 for
// AVX2); returns where it stopped (first in builds without the unit).
size_t rgb24_rows_to_i420_simd(const i420_row_pair& rows, size_t first, size_t width);
size_t rgb24_rows_to_i420_avx2(const i420_row_pair& rows, size_t first, size_t width);
// The same from grey rows (grey_rows_to_i420), 16 pixels a step; NEON only.
size_t grey_rows_to_i420_simd(const i420_row_pair& rows, size_t first, size_t width);

// The host's samples as packed RGB24, from sample (or pixel) first on, in
// whole steps of 16, each written copies (1 or 3) times; 16-bit ones scaled
// as convert_to_rgb24 says. Return where they stopped (first without NEON).
size_t grey8_to_rgb24_simd(const uint8_t* in, uint8_t* out, size_t first, size_t pixels);
size_t samples16_to_rgb24_simd(const uint8_t* in, uint8_t* out, size_t first, size_t samples,
                               int32_t copies, int32_t significant_bits);
