// SPDX-License-Identifier: LGPL-2.1-or-later
// The exported entry points: argument checks, then the matching conversion.
#include "rawproc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rawproc/binning.h"
#include "rawproc/colour_convert.h"
#include "rawproc/demosaic.h"

namespace rawproc {
namespace {

constexpr uint32_t fourcc_yuy2 = 0x32595559u, fourcc_yuyv = 0x56595559u;
constexpr uint32_t fourcc_mono = 0x4f4e4f4du, fourcc_yyyy = 0x59595959u;

constexpr int32_t result_done = 0, result_rejected = 1;

// Whether n bytes can be addressed here (size_t has 32 bits on armhf).
bool addressable(uint64_t n) { return n <= static_cast<uint64_t>(PTRDIFF_MAX); }

bool misaligned16(const void* p) { return reinterpret_cast<uintptr_t>(p) % alignof(uint16_t) != 0; }

// A malloc copy of size bytes, which is aligned for 16-bit samples; null
// when there is no memory.
void* aligned_copy(const void* bytes, size_t size) {
  void* copy = std::malloc(size != 0 ? size : 1);
  if (copy != nullptr) std::memcpy(copy, bytes, size);
  return copy;
}

int32_t grey_to_rgb(const void* src, void* dst, size_t pixels, unsigned bit_depth,
                    unsigned out_bits) {
  if (bit_depth <= 8) {
    if (out_bits == 24)
      grey8_to_rgb24(static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), pixels);
    return result_done;
  }
  if (bit_depth > 16) return result_done;
  const uint16_t* samples = static_cast<const uint16_t*>(src);
  if (out_bits == 24) grey16_to_rgb24(samples, static_cast<uint8_t*>(dst), pixels, bit_depth);
  if (out_bits == 48) {
    if (!addressable(uint64_t{pixels} * 6)) return result_rejected;
    grey16_to_rgb48(samples, static_cast<uint16_t*>(dst), pixels);
  }
  return result_done;
}

// 16-bit samples to RGB24 go through a whole 16-bit RGB image.
int32_t bayer16_to_rgb24(const Mosaic<uint16_t>& in, uint8_t* dst, unsigned bit_depth) {
  // Below 4 x 4 nothing is demosaiced, and the temporary image must not be copied out unwritten.
  if (in.width < 4 || in.height < 4) return result_done;
  const uint64_t samples = uint64_t{in.width} * in.height * 3;
  if (!addressable(samples * sizeof(uint16_t))) return result_rejected;
  uint16_t* rgb48 =
      static_cast<uint16_t*>(std::malloc(static_cast<size_t>(samples) * sizeof(uint16_t)));
  if (rgb48 == nullptr) return result_rejected;
  demosaic(in, rgb48);
  rgb48_to_rgb24(rgb48, dst, static_cast<size_t>(samples), bit_depth);
  std::free(rgb48);
  return result_done;
}

int32_t bayer_to_rgb(const void* src, void* dst, size_t width, size_t height, uint32_t fourcc,
                     unsigned bit_depth, unsigned out_bits) {
  const int layout = bayer_layout(fourcc);
  if (bit_depth == 8) {
    if (out_bits == 24)
      demosaic(Mosaic<uint8_t>{static_cast<const uint8_t*>(src), width, height, layout, 255},
               static_cast<uint8_t*>(dst));
    return result_done;
  }
  if (bit_depth < 9 || bit_depth > 16) return result_done;
  const Mosaic<uint16_t> in{static_cast<const uint16_t*>(src), width, height, layout,
                            (1u << bit_depth) - 1};
  if (out_bits == 48) {
    if (!addressable(uint64_t{width} * height * 6)) return result_rejected;
    demosaic(in, static_cast<uint16_t*>(dst));
  }
  if (out_bits == 24) return bayer16_to_rgb24(in, static_cast<uint8_t*>(dst), bit_depth);
  return result_done;
}

// Significant bits by format code; 0 marks codes that are not accepted.
constexpr uint8_t format_bits[] = {8, 10, 12, 14, 16, 0,  0,  0,  8, 0,
                                   0, 0,  12, 11, 16, 16, 16, 16, 16};
constexpr unsigned format_rgb24 = 8;

Combine combine_for(uint8_t mode) {
  if (mode == 0x00) return Combine::saturate;
  if (mode == 0x40) return Combine::plain_sum;
  return Combine::mean;
}

int32_t debayer(const void* src, void* dst, int32_t width, int32_t height, uint32_t fourcc,
                unsigned bit_depth, unsigned out_bits) {
  const uint64_t pixels = uint64_t(width) * uint64_t(height);
  // An output beyond the address space cannot exist (size_t has 32 bits on armhf):
  // refuse rather than let the offsets wrap. RGB48 outputs are checked where chosen.
  if (!addressable(pixels * 3)) return result_rejected;
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  switch (fourcc) {
    case fourcc_yuy2:
    case fourcc_yuyv:
      yuv422_to_rgb24(static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), w * h / 2);
      return result_done;
    case fourcc_mono:
    case fourcc_yyyy:
      return grey_to_rgb(src, dst, w * h, bit_depth, out_bits);
    default:
      return bayer_to_rgb(src, dst, w, h, fourcc, bit_depth, out_bits);
  }
}

bool reads_16bit_samples(uint32_t fourcc, unsigned bit_depth, unsigned out_bits) {
  return fourcc != fourcc_yuy2 && fourcc != fourcc_yuyv && bit_depth >= 9 && bit_depth <= 16 &&
         (out_bits == 24 || out_bits == 48);
}

// 16-bit samples are read and written as whole words, which needs 2-byte
// alignment; a frame at an odd address goes through aligned copies instead.
// The output copy starts as the caller's bytes, so whatever the conversion
// leaves alone stays as it was.
int32_t debayer_via_aligned_copies(const void* src, void* dst, int32_t width, int32_t height,
                                   uint32_t fourcc, unsigned bit_depth, unsigned out_bits) {
  const uint64_t pixels = uint64_t(width) * uint64_t(height);
  const uint64_t in_size = pixels * 2, out_size = pixels * (out_bits / 8);
  if (!addressable(in_size) || !addressable(out_size)) return result_rejected;
  void* in = aligned_copy(src, static_cast<size_t>(in_size));
  void* out = aligned_copy(dst, static_cast<size_t>(out_size));
  int32_t result = result_rejected;
  if (in != nullptr && out != nullptr) {
    result = debayer(in, out, width, height, fourcc, bit_depth, out_bits);
    if (result == result_done) std::memcpy(dst, out, static_cast<size_t>(out_size));
  }
  std::free(in);
  std::free(out);
  return result;
}

}  // namespace
}  // namespace rawproc

using namespace rawproc;

extern "C" int32_t RAWPROC_DeBayer(const void* src, void* dst, int32_t width, int32_t height,
                                   uint32_t fourcc, uint8_t bit_depth, uint8_t out_bits,
                                   uint8_t options) {
  if (options != 0) return result_rejected;
  if (width <= 0 || height <= 0) return result_done;
  if (reads_16bit_samples(fourcc, bit_depth, out_bits) &&
      (misaligned16(src) || (out_bits == 48 && misaligned16(dst))))
    return debayer_via_aligned_copies(src, dst, width, height, fourcc, bit_depth, out_bits);
  return debayer(src, dst, width, height, fourcc, bit_depth, out_bits);
}

extern "C" int32_t RAWPROC_Binning(void* data, uint32_t width, uint32_t height, uint32_t bin,
                                   uint8_t format, uint8_t bayer, uint8_t mode) {
  if (format > 18 || bin > 8) return result_rejected;
  const unsigned bits = format_bits[format];
  if (bin < 2 || bits == 0) return result_done;
  const size_t out_width = width / bin & ~size_t{1}, out_height = height / bin & ~size_t{1};
  if (out_width == 0 || out_height == 0) return result_done;
  const bool rgb = format == format_rgb24;
  const unsigned element_size = rgb ? 3 : bits > 8 ? 2 : 1;
  if (!addressable(uint64_t{width} * height * element_size)) return result_rejected;
  BinJob job{};
  job.data = data;
  job.width = width;
  job.height = height;
  job.out_width = out_width;
  job.out_height = out_height;
  job.bin = bin;
  job.sample_class = rgb ? SampleClass::rgb24 : bits > 8 ? SampleClass::raw16 : SampleClass::raw8;
  job.bayer = !rgb && bayer != 0;
  job.combine = combine_for(mode);
  job.maxv = (uint32_t{1} << bits) - 1;
  if (job.sample_class != SampleClass::raw16 || !misaligned16(data)) {
    bin_frame(job);
    return result_done;
  }
  // 16-bit samples at an odd address: bin an aligned copy, then copy the
  // output back.
  const size_t frame_size = size_t{width} * height * 2;
  job.data = aligned_copy(data, frame_size);
  if (job.data == nullptr) return result_rejected;
  bin_frame(job);
  std::memcpy(data, job.data, out_width * out_height * 2);
  std::free(job.data);
  return result_done;
}
