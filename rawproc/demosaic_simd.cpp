#include "rawproc/simd_kernels.h"

namespace rawproc {

size_t interior_blocks_simd(const Mosaic<uint8_t> &, uint8_t *, size_t) { return 2; }
size_t interior_blocks_simd(const Mosaic<uint16_t> &, uint16_t *, size_t) { return 2; }

}  // namespace rawproc
