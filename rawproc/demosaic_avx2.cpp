// SPDX-License-Identifier: LGPL-2.1-or-later
// The interior pass with 256-bit vectors, for x86 CPUs with AVX2.
#include "rawproc/simd_kernels.h"

#if defined(__AVX2__)
#include "rawproc/demosaic_kernel.h"

namespace rawproc {

// Instantiates the shared kernel templates with 32-byte vectors, 32 pixels of 8 bits or 16 of 16
// bits; builds without AVX2 get stubs that report no work done.
size_t interior_blocks_avx2(const Mosaic<uint8_t>& in, uint8_t* dst, size_t y) {
  return interior_blocks<uint8_t, 32>(in, dst, y);
}
size_t interior_blocks_avx2(const Mosaic<uint16_t>& in, uint16_t* dst, size_t y) {
  return interior_blocks<uint16_t, 32>(in, dst, y);
}
// False means nothing was written: 8-bit rows need at least 32 + 3 = 35 pixels.
bool border_row_inner_avx2(const Mosaic<uint8_t>& in, uint8_t* dst, size_t y) {
  return border_row_inner<uint8_t, 32>(in, dst, y);
}
bool border_row_inner_avx2(const Mosaic<uint16_t>& in, uint16_t* dst, size_t y) {
  return border_row_inner<uint16_t, 32>(in, dst, y);
}

}  // namespace rawproc

#else

namespace rawproc {

// Column 2 is where the interior starts, so returning it leaves the row pair to narrower kernels.
size_t interior_blocks_avx2(const Mosaic<uint8_t>&, uint8_t*, size_t) { return 2; }
size_t interior_blocks_avx2(const Mosaic<uint16_t>&, uint16_t*, size_t) { return 2; }
bool border_row_inner_avx2(const Mosaic<uint8_t>&, uint8_t*, size_t) { return false; }
bool border_row_inner_avx2(const Mosaic<uint16_t>&, uint16_t*, size_t) { return false; }

}  // namespace rawproc

#endif
