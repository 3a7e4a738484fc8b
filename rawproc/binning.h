// SPDX-License-Identifier: LGPL-2.1-or-later
// In-place binning of raw and RGB24 frames.
#ifndef RAWPROC_BINNING_H
#define RAWPROC_BINNING_H

#include <cstddef>
#include <cstdint>

namespace rawproc {

enum class SampleClass { raw8, raw16, rgb24 };
enum class Combine { saturate, plain_sum, mean };

// One binning call, its arguments checked and its output size worked out.
struct BinJob {
  void* data;
  size_t width, height;          // input size in pixels
  size_t out_width, out_height;  // both even and non-zero
  unsigned bin;                  // 2 to 8
  SampleClass sample_class;
  bool bayer;  // same-colour sites of a mosaic; never set for RGB24
  Combine combine;
  uint32_t maxv;  // limit of the saturating sum
};

// Fast version: vector build when the CPU has it, else the blocked loops of the
// baseline build. Both give the bytes of bin_frame_reference.
void bin_frame(const BinJob& job);
void bin_frame_blocked(const BinJob& job);
void bin_frame_reference(const BinJob& job);

}  // namespace rawproc

#endif
