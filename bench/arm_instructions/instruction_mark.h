// SPDX-License-Identifier: LGPL-2.1-or-later
// Marks a point of the program for instruction_count_plugin.c, which prints
// the instructions counted so far, all threads together. The mark is a
// getpid call with a tag the plugin looks for: harmless without the plugin.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace bench {

inline void mark_instructions(uint32_t label) { syscall(SYS_getpid, 0x696e736eu, label); }

}  // namespace bench
