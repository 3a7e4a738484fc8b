// SPDX-License-Identifier: LGPL-2.1-or-later
#include "util/cpu_features.h"

#include <unistd.h>

#if defined(__arm__) && !defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

// Probes the processor during static initialisation and keeps the answers in two constants, from
// which cpu_vector_kernels picks. Only the processor count is asked of the system again.
bool detect_vector_unit() {
#if defined(__x86_64__) || defined(__i386__)
  // This may run before the runtime has filled in the data __builtin_cpu_supports reads.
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

const bool vector_unit = detect_vector_unit();
const bool avx2 = detect_avx2();

}  // namespace

bool cpu_has_vector_unit() { return vector_unit; }
bool cpu_has_avx2() { return avx2; }

vector_kernels cpu_vector_kernels() {
  // Without the 128-bit unit AVX2 is not considered, since the wide kernels leave steps to the
  // narrower ones.
  if (!vector_unit) return vector_kernels::none;
  return avx2 ? vector_kernels::wide : vector_kernels::base;
}

int online_processors() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online < 1 ? 1 : int(online);
}
