// SPDX-License-Identifier: LGPL-2.1-or-later
// What the processor offers the vector kernels of both libraries, asked once
// when the library loads.
#pragma once

// The 128-bit unit the kernels are built for: SSSE3 on x86 (x86-64 guarantees
// only SSE2, and the kernels want its byte shuffle), NEON on ARM (Debian's
// armhf baseline has none, so 32-bit ARM asks the kernel).
bool cpu_has_vector_unit();
// AVX2, on x86 only.
bool cpu_has_avx2();
// Which kernels to run: the plain code, the 128-bit unit's, or on x86 with
// AVX2 the 256-bit ones (each runs the steps it can, the narrower ones the
// rest).
enum class vector_kernels { none, base, wide };
// The widest this processor runs.
vector_kernels cpu_vector_kernels();
// Processors online now, at least 1; asked at each call.
int online_processors();
