// Vector kernel of the picture conversion, built with the vector instruction
// set of the target (SSSE3 on x86, NEON on ARM) in an object of its own. Call
// it only when vectors_available().
#pragma once

#include <cstddef>

#include "stream/picture_convert.h"

// Whether this CPU runs the vector kernel; decided once, at load time.
bool vectors_available();

// Converts the row pair's pixels in whole steps of 16; returns how many it did
// (0 in builds without vectors).
size_t rgb24_rows_to_i420_simd(const i420_row_pair& rows, size_t width);
