#include "rawproc/binning_blocked.h"
#include "rawproc/simd_kernels.h"

namespace rawproc {

void bin_frame_simd(const BinJob &job) { bin_frame_blocked_impl(job); }

}  // namespace rawproc
