// SPDX-License-Identifier: LGPL-2.1-or-later
// Vector kernels, built with the instruction set flags of the target (SSSE3 on
// x86, NEON on ARM) in their own objects. Call them only when simd_available(),
// and the *_avx2 ones only when avx2_available().
#ifndef RAWPROC_SIMD_KERNELS_H
#define RAWPROC_SIMD_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "rawproc/binning.h"
#include "rawproc/demosaic.h"

namespace rawproc {

// Whether this CPU runs the vector kernels; decided once, at load time.
bool simd_available();
bool avx2_available();

// Interior blocks of the block row at row y, from block column 2 on as far as
// whole vectors reach; returns the first block column left for the scalar code.
size_t interior_blocks_simd(const Mosaic<uint8_t>& in, uint8_t* dst, size_t y);
size_t interior_blocks_simd(const Mosaic<uint16_t>& in, uint16_t* dst, size_t y);
size_t interior_blocks_avx2(const Mosaic<uint8_t>& in, uint8_t* dst, size_t y);
size_t interior_blocks_avx2(const Mosaic<uint16_t>& in, uint16_t* dst, size_t y);

// Border row y, which has rows above and below it, from column 2 to w - 3
// (w - 2 for an odd width); false, with nothing written, when the frame is too
// narrow for one vector.
bool border_row_inner_simd(const Mosaic<uint8_t>& in, uint8_t* dst, size_t y);
bool border_row_inner_simd(const Mosaic<uint16_t>& in, uint16_t* dst, size_t y);
bool border_row_inner_avx2(const Mosaic<uint8_t>& in, uint8_t* dst, size_t y);
bool border_row_inner_avx2(const Mosaic<uint16_t>& in, uint16_t* dst, size_t y);

// Converts whole steps of packed YUV 4:2:2 groups; returns the number done.
size_t yuv422_to_rgb24_simd(const uint8_t* src, uint8_t* dst, size_t groups);

// The vector build of bin_frame (same contract).
void bin_frame_simd(const BinJob& job);

}  // namespace rawproc

#endif
