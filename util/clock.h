// SPDX-License-Identifier: LGPL-2.1-or-later
// Monotonic clocks, with the coarse variant when the system offers it (it is
// read on every pump pass and timer check, and costs far less).
#pragma once

#include <pthread.h>

#include <cstdint>

// 1 once clock_init has found the coarse monotonic clock; written before the
// threads that read the clocks exist.
extern int32_t clock_coarse;

// Selects the coarse clock if it can be read; ignores its argument; returns 0.
int clock_init(void* unused);

// Seconds and milliseconds of the selected monotonic clock.
int32_t now_seconds();
uint64_t now_milliseconds();
// Milliseconds of the fine monotonic clock, for what goes on the wire as a
// picture's time: the coarse clock ticks in steps of several milliseconds,
// which players would read as the pictures' rate.
uint64_t fine_milliseconds();

pthread_t current_thread();
