// Vector kernels of the picture scaler, built with the vector instruction set
// of the target (SSSE3 on x86, NEON on ARM) in an object of their own. Call
// them only when cpu_has_vector_unit() (util/cpu_features.h). Each computes
// exactly what the plain code does and returns how many samples it wrote.
#pragma once

#include <cstdint>

#include "stream/picture_scale.h"

// The row pass in whole steps of 16 samples.
int32_t scale_rows_simd(const uint8_t* const* rows, const int16_t* weights, int32_t taps,
                        int32_t width, int16_t* out);
// The column pass in whole steps of 8 samples, for filters whose taps are a
// multiple of 4.
int32_t scale_columns_simd(const int16_t* row, const scale_filter& filter, int32_t width,
                           uint8_t* out);
