// SPDX-License-Identifier: LGPL-2.1-or-later
// The layout of the pipeline's pictures, which both the conversion and the
// scaling work on: its own header, so that the two depend one way (the
// conversion on the scaling).
#pragma once

#include <cstdint>

// An I420 picture in one buffer without row padding: the Y plane (width x
// height), then U and V (each half the size, rounded up).
struct i420_layout {
  uint32_t luma_size;
  uint32_t chroma_width;
  uint32_t chroma_size;
};
i420_layout layout_of_i420(int32_t width, int32_t height);
// Bytes of such a picture, in 64 bits so the caller can check it fits.
uint64_t i420_buffer_size(int32_t width, int32_t height);
