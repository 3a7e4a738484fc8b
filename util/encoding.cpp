#include "util/encoding.h"

namespace {

const char upper_hex[] = "0123456789ABCDEF";
const char lower_hex[] = "0123456789abcdef";
const char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char base64_pad = '=';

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

uint64_t base64_encoded_size(uint64_t count) { return (count + 2) / 3 * 4; }

size_t base64_encode(char* dest, const uint8_t* src, size_t count) {
  char* out = dest;
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    uint32_t group = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    *out++ = base64_digits[(group >> 18) & 0x3F];
    *out++ = base64_digits[(group >> 12) & 0x3F];
    *out++ = base64_digits[(group >> 6) & 0x3F];
    *out++ = base64_digits[group & 0x3F];
  }
  size_t rest = count - i;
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
