// SPDX-License-Identifier: LGPL-2.1-or-later
#include "util/ipv4.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Parses one part at *cursor and moves past it; false if it is not a valid part.
bool parse_part(const char*& cursor, uint8_t& value) {
  const char* start = cursor;
  unsigned number = 0;
  while (is_digit(*cursor) && cursor - start < 3) number = number * 10 + unsigned(*cursor++ - '0');
  long digits = cursor - start;
  if (digits == 0 || is_digit(*cursor) || number > 255) return false;
  if (digits > 1 && *start == '0') return false;
  value = static_cast<uint8_t>(number);
  return true;
}

}  // namespace

int parse_ipv4(const char* text, uint8_t out[4]) {
  if (!text || !out) return 0;
  uint8_t bytes[4];
  const char* cursor = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *cursor++ != '.') return 0;
    if (!parse_part(cursor, bytes[part])) return 0;
  }
  if (*cursor != '\0') return 0;
  for (int i = 0; i < 4; ++i) out[i] = bytes[i];
  return 1;
}
