// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rawproc/colour_convert.h"

#include "rawproc/simd_kernels.h"

namespace rawproc {
namespace {

// Expands grey samples to RGB, cuts 16-bit samples to bytes, and turns packed YUV 4:2:2 into
// RGB24. The YUV path rests on tables filled at load time; its vector kernel takes the leading
// groups and the table loop finishes the rest.
YuvTables g_yuv_tables;

// Single-precision products truncated toward zero, computed once at load time.
__attribute__((constructor)) void fill_yuv_tables() {
  for (int i = -16; i < 240; ++i) {
    const int b = i + 16;
    const float luma = static_cast<float>(b - 16), chroma = static_cast<float>(b - 128);
    // Bytes below 16 give negative entries: byte 0 yields -18.624, stored as -18, and clamp_byte
    // later limits the finished sum.
    g_yuv_tables.luma[b] = static_cast<int32_t>(luma * 1.164f);
    g_yuv_tables.cr_red[b] = static_cast<int32_t>(chroma * 1.596f);
    g_yuv_tables.cb_green[b] = static_cast<int32_t>(chroma * 0.391f);
    g_yuv_tables.cr_green[b] = static_cast<int32_t>(chroma * 0.813f);
    g_yuv_tables.cb_blue[b] = static_cast<int32_t>(chroma * 2.018f);
  }
}

uint8_t clamp_byte(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

void yuv_pixel(int32_t luma, int32_t red, int32_t green, int32_t blue, uint8_t* out) {
  out[0] = clamp_byte(luma + red);
  out[1] = clamp_byte(luma - green);
  out[2] = clamp_byte(luma + blue);
}

}  // namespace

const YuvTables& yuv_tables() { return g_yuv_tables; }

// The buffers must not overlap, as __restrict promises the compiler, and dst needs three samples
// per source pixel.
void grey8_to_rgb24(const uint8_t* __restrict src, uint8_t* __restrict dst, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = src[i];
}

void grey16_to_rgb48(const uint16_t* __restrict src, uint16_t* __restrict dst, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = src[i];
}

void grey16_to_rgb24(const uint16_t* __restrict src, uint8_t* __restrict dst, size_t pixels,
                     unsigned bit_depth) {
  // With bit_depth 12 the shift is 4, so 0xABC becomes 0xAB; a bit_depth below 8 would wrap this
  // subtraction.
  const unsigned shift = bit_depth - 8;
  for (size_t i = 0; i < pixels; ++i)
    dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = static_cast<uint8_t>(src[i] >> shift);
}

void rgb48_to_rgb24(const uint16_t* __restrict src, uint8_t* __restrict dst, size_t samples,
                    unsigned bit_depth) {
  const unsigned shift = bit_depth - 8;
  for (size_t i = 0; i < samples; ++i) dst[i] = static_cast<uint8_t>(src[i] >> shift);
}

void yuv422_to_rgb24(const uint8_t* src, uint8_t* dst, size_t groups) {
  // The kernel converts whole sets of four groups and returns their count: of 10 it does 8,
  // leaving 2 for the tables.
  const size_t done = simd_available() ? yuv422_to_rgb24_simd(src, dst, groups) : 0;
  yuv422_to_rgb24_reference(src + 4 * done, dst + 6 * done, groups - done);
}

void yuv422_to_rgb24_reference(const uint8_t* src, uint8_t* dst, size_t groups) {
  const YuvTables& t = g_yuv_tables;
  for (size_t g = 0; g < groups; ++g, src += 4, dst += 6) {
    const int32_t red = t.cr_red[src[0]], blue = t.cb_blue[src[2]];
    // Each green product was truncated before this addition, as in the vector kernel, so both
    // paths give equal bytes.
    const int32_t green = t.cr_green[src[2]] + t.cb_green[src[0]];
    yuv_pixel(t.luma[src[1]], red, green, blue, dst);
    yuv_pixel(t.luma[src[3]], red, green, blue, dst + 3);
  }
}

}  // namespace rawproc
