// SPDX-License-Identifier: LGPL-2.1-or-later
#include "util/encoding.h"

namespace {

// Turns bytes into hexadecimal or base64 text, and hexadecimal back into bytes, by table lookup
// and shifts. Nothing here allocates or terminates the text. Only hex_encode_checked looks at a
// capacity before it hands over to hex_encode; the other functions rely on the caller for a large
// enough buffer.
const char upper_hex[] = "0123456789ABCDEF";
const char lower_hex[] = "0123456789abcdef";
const char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char base64_pad = '=';

// 0 to 15, or -1 for a character that is no hexadecimal digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void hex_encode(char* dest, const uint8_t* src, size_t count, bool upper_case) {
  const char* digits = upper_case ? upper_hex : lower_hex;
  for (size_t i = 0; i < count; ++i) {
    *dest++ = digits[src[i] >> 4];
    *dest++ = digits[src[i] & 0x0F];
  }
}

void hex_encode_checked(char* dest, size_t capacity, const uint8_t* src, size_t count,
                        bool upper_case) {
  if (!dest || !src) return;
  // Halving the capacity rather than doubling the count cannot wrap.
  if (capacity / 2 < count) return;
  hex_encode(dest, src, count, upper_case);
}

bool hex_decode(uint8_t* dest, const char* src, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int high = hex_value(src[2 * i]), low = hex_value(src[2 * i + 1]);
    // Tested before the shift, as -1 would otherwise be merged into the byte. "4f" gives 4 << 4 |
    // 15 = 0x4f.
    if (high < 0 || low < 0) return false;
    dest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// Adding 2 rounds the division up to whole groups: 4 bytes give 6 / 3 * 4 = 8.
uint64_t base64_encoded_size(uint64_t count) { return (count + 2) / 3 * 4; }

size_t base64_encode(char* dest, const uint8_t* src, size_t count) {
  char* out = dest;
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indices: 4d 61 6e gives 19, 22, 5, 46, or
    // "TWFu".
    uint32_t group = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    *out++ = base64_digits[(group >> 18) & 0x3F];
    *out++ = base64_digits[(group >> 12) & 0x3F];
    *out++ = base64_digits[(group >> 6) & 0x3F];
    *out++ = base64_digits[group & 0x3F];
  }
  size_t rest = count - i;
  // One byte left gives two digits and two pads, two give three digits and one pad; src[i + 1] is
  // read only if it exists.
  if (rest > 0) {
    uint32_t group = uint32_t{src[i]} << 16;
    if (rest == 2) group |= uint32_t{src[i + 1]} << 8;
    *out++ = base64_digits[(group >> 18) & 0x3F];
    *out++ = base64_digits[(group >> 12) & 0x3F];
    *out++ = rest == 2 ? base64_digits[(group >> 6) & 0x3F] : base64_pad;
    *out++ = base64_pad;
  }
  return static_cast<size_t>(out - dest);
}
