// SPDX-License-Identifier: LGPL-2.1-or-later
#include "util/cpu_features.h"

#include "rawproc/simd_kernels.h"

namespace rawproc {

// Forwards the CPU probes that demosaic.cpp consults before choosing a vector kernel.
bool simd_available() { return cpu_has_vector_unit(); }
bool avx2_available() { return cpu_has_avx2(); }

}  // namespace rawproc
