// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/keyframe_interval.h"

#include <atomic>

#include "util/format.h"

// Turns text into an interval and keeps it in one atomic, readable before any set call.
const char keyframe_interval_variable[] = "VLRTSP_KEYFRAME_INTERVAL";

namespace {

std::atomic<int32_t> chosen_interval{default_keyframe_interval};

}  // namespace

int32_t parse_keyframe_interval(const char* text) {
  return static_cast<int32_t>(parse_whole_number(text, 1, longest_keyframe_interval));
}

// A parse result of 0 would be stored as it is, replacing the default.
void set_keyframe_interval(int32_t pictures) { chosen_interval.store(pictures); }

int32_t keyframe_interval() { return chosen_interval.load(); }
