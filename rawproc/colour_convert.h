// SPDX-License-Identifier: LGPL-2.1-or-later
// Grey and packed YUV 4:2:2 frames to RGB, and 16-bit RGB to RGB24.
#ifndef RAWPROC_COLOUR_CONVERT_H
#define RAWPROC_COLOUR_CONVERT_H

#include <cstddef>
#include <cstdint>

namespace rawproc {

// Three equal channels per pixel.
void grey8_to_rgb24(const uint8_t* src, uint8_t* dst, size_t pixels);
void grey16_to_rgb48(const uint16_t* src, uint16_t* dst, size_t pixels);
// Keeps the top 8 of bit_depth significant bits: (v >> (bit_depth - 8)) & 0xFF.
void grey16_to_rgb24(const uint16_t* src, uint8_t* dst, size_t pixels, unsigned bit_depth);
void rgb48_to_rgb24(const uint16_t* src, uint8_t* dst, size_t samples, unsigned bit_depth);

// Converts groups of four bytes b0 b1 b2 b3 (luma in b1 and b3) into two RGB24
// pixels each; the reference is the plain table lookups.
void yuv422_to_rgb24(const uint8_t* src, uint8_t* dst, size_t groups);
void yuv422_to_rgb24_reference(const uint8_t* src, uint8_t* dst, size_t groups);

// The BT.601 studio-range tables, filled when the library is loaded.
struct YuvTables {
  int32_t luma[256];
  int32_t cr_red[256];
  int32_t cb_green[256];
  int32_t cr_green[256];
  int32_t cb_blue[256];
};
const YuvTables& yuv_tables();

}  // namespace rawproc

#endif
