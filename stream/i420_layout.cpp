// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/i420_layout.h"

// Computes plane sizes without padding, rounding odd chroma sides up: 5 x 3 gives luma 15 and
// chroma 3 x 2 = 6, 27 bytes in all.
i420_layout layout_of_i420(int32_t width, int32_t height) {
  const uint32_t chroma_width = (uint32_t(width) + 1) / 2;
  return {uint32_t(width) * uint32_t(height), chroma_width,
          chroma_width * ((uint32_t(height) + 1) / 2)};
}

uint64_t i420_buffer_size(int32_t width, int32_t height) {
  // Tested before the casts, which would make a negative side huge.
  if (width <= 0 || height <= 0) return 0;
  const uint64_t chroma = ((uint64_t(width) + 1) / 2) * ((uint64_t(height) + 1) / 2);
  return uint64_t(width) * uint64_t(height) + 2 * chroma;
}
