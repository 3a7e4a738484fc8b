// SPDX-License-Identifier: LGPL-2.1-or-later
// The binning rules written out one output sample at a time, as the yardstick
// for the fast loops.
#include "rawproc/binning.h"

namespace rawproc {
namespace {

uint64_t combine(uint64_t sum, const BinJob& job, uint64_t element_mask) {
  switch (job.combine) {
    case Combine::saturate:
      return sum < job.maxv ? sum : job.maxv;
    case Combine::plain_sum:
      return sum & element_mask;
    case Combine::mean:
      break;
  }
  return sum / (uint64_t{job.bin} * job.bin);
}

// Input row or column of sample i (0 to bin - 1) for output index o: neighbours
// in grid mode, every second line of the same parity in Bayer mode.
size_t source_index(size_t o, size_t i, unsigned bin, bool bayer) {
  if (!bayer) return o * bin + i;
  const size_t parity = o % 2;
  return (o - parity) * bin + parity + 2 * i;
}

template <typename Element>
void bin_reference(const BinJob& job, size_t channels) {
  Element* data = static_cast<Element*>(job.data);
  const uint64_t element_mask = sizeof(Element) == 1 ? 0xFF : 0xFFFF;
  for (size_t y = 0; y < job.out_height; ++y) {
    for (size_t x = 0; x < job.out_width; ++x) {
      for (size_t c = 0; c < channels; ++c) {
        uint64_t sum = 0;
        for (unsigned i = 0; i < job.bin; ++i) {
          const size_t row = source_index(y, i, job.bin, job.bayer);
          for (unsigned j = 0; j < job.bin; ++j) {
            const size_t column = source_index(x, j, job.bin, job.bayer);
            sum += data[(row * job.width + column) * channels + c];
          }
        }
        data[(y * job.out_width + x) * channels + c] =
            static_cast<Element>(combine(sum, job, element_mask));
      }
    }
  }
}

}  // namespace

void bin_frame_reference(const BinJob& job) {
  switch (job.sample_class) {
    case SampleClass::raw8:
      bin_reference<uint8_t>(job, 1);
      break;
    case SampleClass::raw16:
      bin_reference<uint16_t>(job, 1);
      break;
    case SampleClass::rgb24:
      bin_reference<uint8_t>(job, 3);
      break;
  }
}

}  // namespace rawproc
