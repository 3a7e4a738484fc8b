// SPDX-License-Identifier: LGPL-2.1-or-later
#include "util/format.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Callers use limits of 32 and 1024; those never touch the heap for the
// scratch buffer.
constexpr size_t stack_limit = 1024;

// vsnprintf returns the length the uncut text would have, so 40 characters under a limit of 32
// count as 31. The limit must be above 0, or limit - 1 would wrap; format_into_v sees to that.
size_t format_into_buffer(char* buffer, size_t limit, const char* format, va_list args) {
  int written = vsnprintf(buffer, limit, format, args);
  if (written < 0) return 0;
  size_t length = static_cast<size_t>(written);
  return length < limit ? length : limit - 1;
}

}  // namespace

std::string& format_into_v(std::string& target, size_t limit, const char* format, va_list args) {
  if (limit == 0 || !format) {
    target.clear();
    return target;
  }
  if (limit <= stack_limit) {
    char buffer[stack_limit];
    // The text is complete in the scratch buffer before target changes, so an argument may point
    // into target's own characters.
    target.assign(buffer, format_into_buffer(buffer, limit, format, args));
  } else {
    std::vector<char> buffer(limit);
    target.assign(buffer.data(), format_into_buffer(buffer.data(), limit, format, args));
  }
  return target;
}

std::string& format_into(std::string& target, size_t limit, const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_into_v(target, limit, format, args);
  va_end(args);
  return target;
}

std::string format_string(size_t limit, const char* format, ...) {
  std::string result;
  va_list args;
  va_start(args, format);
  format_into_v(result, limit, format, args);
  va_end(args);
  return result;
}

long parse_whole_number(const char* text, long lowest, long highest) {
  // strtol would take leading blanks and signs.
  if (!text || !std::isdigit(static_cast<unsigned char>(*text))) return 0;
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an older error
  // would reject a good number.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // end stops at the first character that is no digit, so "80x" fails here.
  if (errno != 0 || *end != '\0' || value < lowest || value > highest) return 0;
  return value;
}
