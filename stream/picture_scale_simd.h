// SPDX-License-Identifier: LGPL-2.1-or-later
// Vector kernels of the picture scaler, each built with its instruction set in
// an object of its own: the _simd ones with the target's 128-bit unit (SSSE3
// on x86, NEON on ARM), the _avx2 ones with AVX2. Call them only when
// cpu_vector_kernels() (util/cpu_features.h) says the processor runs them.
// Each computes exactly what the plain code does from sample first on, and
// returns where it stopped (first in builds without the unit).
#pragma once

#include <cstdint>

#include "stream/picture_scale.h"

// The row pass in whole steps of 16 samples (32 for AVX2).
int32_t scale_rows_simd(const uint8_t* const* rows, const int16_t* weights, int32_t taps,
                        int32_t first, int32_t width, int16_t* out);
int32_t scale_rows_avx2(const uint8_t* const* rows, const int16_t* weights, int32_t taps,
                        int32_t first, int32_t width, int16_t* out);
// The column pass in whole steps of 8 samples (16 for AVX2), for filters whose
// taps are a multiple of 4.
int32_t scale_columns_simd(const int16_t* row, const scale_filter& filter, int32_t first,
                           int32_t width, uint8_t* out);
int32_t scale_columns_avx2(const int16_t* row, const scale_filter& filter, int32_t first,
                           int32_t width, uint8_t* out);
// The column pass over the filter's run of 3:2 pairs (pairs_first on, up to
// width), 16 outputs a step from 24 samples; first is in the run, at a pair.
// NEON only.
int32_t scale_columns_three_to_two_simd(const int16_t* row, const scale_filter& filter,
                                        int32_t first, int32_t width, uint8_t* out);
// The same over the run of 2:1 outputs (halves_first on, up to width), 8
// outputs a step from 18 samples. NEON only.
int32_t scale_columns_two_to_one_simd(const int16_t* row, const scale_filter& filter, int32_t first,
                                      int32_t width, uint8_t* out);
