// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/substream_setting.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

const char substream_variable[] = "VLRTSP_SUBSTREAM";

namespace {

std::mutex setting_lock;
substream_setting chosen;  // guarded by setting_lock

// A decimal number of at most 4 digits at text, nothing before it; end gets
// the first character after it. -1 when there is none.
int32_t read_number(const char* text, const char*& end) {
  // strtol would take leading blanks and signs.
  if (!std::isdigit(static_cast<unsigned char>(*text))) return -1;
  char* stop = nullptr;
  errno = 0;
  const long value = std::strtol(text, &stop, 10);
  end = stop;
  if (errno != 0 || stop - text > 4) return -1;
  return static_cast<int32_t>(value);
}

bool side_fits(int32_t side, int32_t most) {
  return side >= substream_min_side && side <= most && side % 2 == 0;
}

}  // namespace

substream_setting parse_substream_setting(const char* text, std::string& reason) {
  substream_setting none;
  const char* at = text ? text : "";
  const int32_t width = read_number(at, at);
  const int32_t height = width >= 0 && (*at == 'x' || *at == 'X') ? read_number(at + 1, at) : -1;
  int32_t every = 1;
  if (height >= 0 && *at == '@') every = read_number(at + 1, at);
  if (height < 0 || every < 0 || *at != '\0') {
    reason = "is not WxH or WxH@N";
    return none;
  }
  if (!side_fits(width, substream_max_width) || !side_fits(height, substream_max_height)) {
    reason = "needs an even width of 64 to 1920 and an even height of 64 to 1080";
    return none;
  }
  if (every < 1 || every > substream_most_every) {
    reason = "keeps every Nth picture for an N of 1 to 30 only";
    return none;
  }
  return {width, height, every};
}

void set_substream_setting(const substream_setting& setting) {
  std::lock_guard<std::mutex> hold(setting_lock);
  chosen = setting;
}

substream_setting current_substream_setting() {
  std::lock_guard<std::mutex> hold(setting_lock);
  return chosen;
}
