// SPDX-License-Identifier: LGPL-2.1-or-later
#include "util/clock.h"

#include <time.h>

// Reads the monotonic clock, in its coarse variant once the probe in clock_init has set
// clock_coarse; until then, the selected clock is the fine one. fine_milliseconds bypasses that
// choice.
int32_t clock_coarse = 0;

namespace {

timespec read_selected_clock() {
#ifdef CLOCK_MONOTONIC_COARSE
  clockid_t id = clock_coarse ? CLOCK_MONOTONIC_COARSE : CLOCK_MONOTONIC;
#else
  clockid_t id = CLOCK_MONOTONIC;
#endif
  timespec now{};
  clock_gettime(id, &now);
  return now;
}

}  // namespace

int clock_init(void* /*unused*/) {
#ifdef CLOCK_MONOTONIC_COARSE
  timespec probe{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &probe) == 0) clock_coarse = 1;
#endif
  return 0;
}

int32_t now_seconds() { return static_cast<int32_t>(read_selected_clock().tv_sec); }

uint64_t now_milliseconds() {
  timespec now = read_selected_clock();
  // 12 s and 345678901 ns give 12000 + 345 = 12345. Widening before the multiplication keeps a
  // 32-bit tv_sec from overflowing.
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint64_t fine_milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

pthread_t current_thread() { return pthread_self(); }
