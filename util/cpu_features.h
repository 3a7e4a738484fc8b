// What the processor offers the vector kernels of both libraries, asked once
// when the library loads.
#pragma once

// The 128-bit unit the kernels are built for: SSSE3 on x86 (x86-64 guarantees
// only SSE2, and the kernels want its byte shuffle), NEON on ARM (Debian's
// armhf baseline has none, so 32-bit ARM asks the kernel).
bool cpu_has_vector_unit();
// AVX2, on x86 only.
bool cpu_has_avx2();
// Processors online now, at least 1; asked at each call.
int online_processors();
