// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rawproc/binning.h"

#include "rawproc/binning_blocked.h"
#include "rawproc/simd_kernels.h"

namespace rawproc {

// Chooses the vector or the baseline binning loops at run time; both overwrite the job's frame in
// place.
void bin_frame_blocked(const BinJob& job) { bin_frame_blocked_impl(job); }

void bin_frame(const BinJob& job) {
  if (simd_available())
    bin_frame_simd(job);
  else
    bin_frame_blocked(job);
}

}  // namespace rawproc
