// SPDX-License-Identifier: LGPL-2.1-or-later
// The rate the owner says the camera runs at (VLRTSP_FRAME_RATE, see
// vlrtsp.h): set once at the server start from the environment, read by each
// encoder that opens, which announces it in the stream's SPS. 0: none, and
// the stream carries no timing information.
#pragma once

#include <cstdint>

constexpr int32_t highest_frame_rate = 120;

extern const char frame_rate_variable[];

// Pictures a second as text names it: a whole number of 1 to
// highest_frame_rate in decimal, nothing around it. 0 for anything else.
int32_t parse_frame_rate(const char* text);

// Any thread; encoders opened afterwards use it.
void set_frame_rate(int32_t pictures_a_second);
int32_t frame_rate();
