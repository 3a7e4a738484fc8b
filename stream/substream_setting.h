// SPDX-License-Identifier: LGPL-2.1-or-later
// The sub-stream the owner chose: a second, smaller stream of the same
// pictures (VLRTSP_SUBSTREAM=WxH or WxH@N, see vlrtsp.h). Set once at the
// server start from the environment, read by each pipeline build.
#pragma once

#include <cstdint>
#include <string>

extern const char substream_variable[];

struct substream_setting {
  int32_t width = 0;  // 0: no sub-stream
  int32_t height = 0;
  int32_t every = 1;  // keeps every Nth pushed picture

  bool on() const { return width > 0; }
};

constexpr int32_t substream_min_side = 64;
constexpr int32_t substream_max_width = 1920;
constexpr int32_t substream_max_height = 1080;
constexpr int32_t substream_most_every = 30;

// The setting text names, or no sub-stream with why not in reason.
substream_setting parse_substream_setting(const char* text, std::string& reason);

// Any thread; pipeline builds afterwards use it.
void set_substream_setting(const substream_setting& setting);
substream_setting current_substream_setting();
