// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/frame_rate.h"

#include <atomic>

#include "util/format.h"

// Parses a rate and shares it through one atomic, so setter and readers need no lock.
const char frame_rate_variable[] = "VLRTSP_FRAME_RATE";

namespace {

std::atomic<int32_t> chosen_rate{0};

}  // namespace

int32_t parse_frame_rate(const char* text) {
  return static_cast<int32_t>(parse_whole_number(text, 1, highest_frame_rate));
}

// Stored unchecked: the upper bound applies only in parsing.
void set_frame_rate(int32_t pictures_a_second) { chosen_rate.store(pictures_a_second); }

int32_t frame_rate() { return chosen_rate.load(); }
