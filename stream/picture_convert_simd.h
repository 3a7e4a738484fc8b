// Vector kernel of the picture conversion, built with the vector instruction
// set of the target (SSSE3 on x86, NEON on ARM) in an object of its own. Call
// it only when cpu_has_vector_unit() (util/cpu_features.h).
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

// Converts the row pair's pixels in whole steps of 16; returns how many it did
// (0 in builds without vectors).
size_t rgb24_rows_to_i420_simd(const i420_row_pair& rows, size_t width);
