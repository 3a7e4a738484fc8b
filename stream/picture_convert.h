// SPDX-License-Identifier: LGPL-2.1-or-later
// Conversion of the host's pictures to what the encoder takes: the crop area,
// as YUV 4:2:0 (I420) with BT.601 studio-range colours, in one pass over the
// host's buffer. Runs on the host's thread, inside the pushback call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/i420_layout.h"
#include "util/cpu_features.h"

class i420_scaler;

// Everything the host says about one picture.
struct frame_description {
  const void* data;
  int32_t input_width;
  int32_t input_height;
  int32_t output_width;
  int32_t output_height;
  int32_t bit_depth;         // 8 or 16
  int32_t significant_bits;  // 0, 8, 10, 12, 14 or 16; not 0 with 16-bit samples
  int32_t channels;          // 1 grey, 3 red green blue
};

// Largest area of the input with the output's aspect ratio, centred.
struct crop_geometry {
  int32_t width;
  int32_t height;
  int32_t x;
  int32_t y;
};
crop_geometry compute_crop(int32_t input_width, int32_t input_height, int32_t output_width,
                           int32_t output_height);

// Bytes of scratch that convert_to_i420 needs for the frame: two rows of the
// crop's samples as bytes for 16-bit samples, none for 8-bit ones.
uint64_t conversion_scratch_size(const frame_description& frame, const crop_geometry& crop);

// Writes the crop area of the frame as I420 into out. 16-bit samples s count
// as (s x 255) / (2^significant_bits - 1), low 8 bits, and grey as equal red,
// green and blue, as in convert_to_rgb24. Each 2x2 block's chroma comes from
// its mean colour; an odd last column or row pairs with itself. Vector
// kernels do the rows where the processor has them, with the same result.
void convert_to_i420(const frame_description& frame, const crop_geometry& crop, uint8_t* scratch,
                     uint8_t* out);

// The same conversion scaled to the output size by scaler (built for the
// crop's size to the output's), into out as I420 at the output size. The
// crop is never held at its own size: each row pair goes into the scaler's
// ring as it is converted, and the output rows it completes follow at once.
void convert_to_scaled_i420(const frame_description& frame, const crop_geometry& crop,
                            i420_scaler& scaler, uint8_t* scratch, uint8_t* out);
// One band of it (see i420_scaler), with scratch of its own: bands may run
// on threads of their own at once.
void convert_band_to_scaled_i420(const frame_description& frame, const crop_geometry& crop,
                                 i420_scaler& scaler, int band, uint8_t* scratch, uint8_t* out);

// Writes the frame as packed RGB24 (3 x input_width bytes a row) into out.
void convert_to_rgb24(const frame_description& frame, uint8_t* out);

// One pair of RGB24 rows of width pixels to two Y rows and one row each of U
// and V. The pointers may repeat (row1 == row0 for a last odd row). Exposed
// so the vector and the plain paths can be checked against each other.
struct i420_row_pair {
  const uint8_t* row0;
  const uint8_t* row1;
  uint8_t* luma0;
  uint8_t* luma1;
  uint8_t* u;
  uint8_t* v;
};
void rgb24_rows_to_i420(const i420_row_pair& rows, size_t width, vector_kernels kernels);
// The same from rows of one grey byte a pixel, as equal red, green and blue.
void grey_rows_to_i420(const i420_row_pair& rows, size_t width, vector_kernels kernels);
