#include "rawproc/simd_kernels.h"

#if defined(__arm__) && !defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace rawproc {
namespace {

// Debian's armhf baseline has no NEON, so 32-bit ARM asks the kernel; x86-64
// guarantees only SSE2, and the kernels want SSSE3's byte shuffle.
bool detect_simd() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
#elif defined(__aarch64__)
  return true;
#elif defined(__arm__) && defined(__linux__)
  return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
#else
  return false;
#endif
}

bool detect_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

const bool g_simd = detect_simd();
const bool g_avx2 = detect_avx2();

}  // namespace

bool simd_available() { return g_simd; }
bool avx2_available() { return g_avx2; }

}  // namespace rawproc
