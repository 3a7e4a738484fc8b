// SPDX-License-Identifier: LGPL-2.1-or-later
// The keyframe interval the owner chose: how many pictures there are from one
// IDR picture to the next. Set once at the server start from the environment
// (VLRTSP_KEYFRAME_INTERVAL, see vlrtsp.h), read by each encoder that opens.
#pragma once

#include <cstdint>

// Every picture an IDR picture: the stream as it always was.
constexpr int32_t default_keyframe_interval = 1;
constexpr int32_t longest_keyframe_interval = 1000;

extern const char keyframe_interval_variable[];

// The interval text names: a whole number of 1 to longest_keyframe_interval
// in decimal, nothing around it. 0 for anything else.
int32_t parse_keyframe_interval(const char* text);

// Any thread; encoders opened afterwards use it.
void set_keyframe_interval(int32_t pictures);
int32_t keyframe_interval();
