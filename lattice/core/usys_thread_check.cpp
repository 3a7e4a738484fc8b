// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_thread_check.h"

#include <cstdio>
#include <cstdlib>

#if USYS_CHECK_THREADS
void usys_thread_owner::wrong_thread(const char* what) {
  // Standard error is not fully buffered, so the line gets out although abort skips normal exit
  // cleanup.
  std::fprintf(stderr, "%s called off the thread that owns its state\n", what);
  std::abort();
}
#endif
