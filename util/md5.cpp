// SPDX-License-Identifier: LGPL-2.1-or-later
#include "util/md5.h"

#include <cstring>

namespace {

// RFC 1321, 3.4: the per-step shifts and the sine-derived constants.
constexpr uint8_t shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr size_t block_size = 64;

uint32_t rotate_left(uint32_t value, unsigned count) {
  // The count must lie in 1 to 31, since shifting 32 bits by 32 is undefined; the shifts table
  // holds 4 to 23.
  return (value << count) | (value >> (32 - count));
}

// Little-endian whatever the machine's order.
uint32_t load_le32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

void store_le32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// The start values are those MD5 prescribes; another value would change every digest.
md5_hash::md5_hash() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, buffer_{} {}

md5_hash::~md5_hash() {
  // A plain memset could be optimised away here, because nothing reads the object afterwards.
  explicit_bzero(state_, sizeof state_);
  explicit_bzero(buffer_, sizeof buffer_);
}

void md5_hash::transform(const uint8_t block[64]) {
  uint32_t words[16];
  for (int i = 0; i < 16; ++i) words[i] = load_le32(block + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (unsigned step = 0; step < 64; ++step) {
    uint32_t mixed;
    unsigned word;
    // Each run of 16 steps has its own mixing function and its own order of visiting the 16 words,
    // every word once. Step 17, for example, takes word (5 * 17 + 1) % 16 = 6.
    switch (step / 16) {
      case 0:
        mixed = (b & c) | (~b & d);
        word = step;
        break;
      case 1:
        mixed = (d & b) | (~d & c);
        word = (5 * step + 1) % 16;
        break;
      case 2:
        mixed = b ^ c ^ d;
        word = (3 * step + 5) % 16;
        break;
      default:
        mixed = c ^ (b | ~d);
        word = (7 * step) % 16;
        break;
    }
    const uint32_t next = b + rotate_left(a + mixed + sines[step] + words[word], shifts[step]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Adding to the old state, not replacing it, chains this block to the ones before, so blocks
  // must arrive in order.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  explicit_bzero(words, sizeof words);
}

void md5_hash::update(const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // length_ also tells how full buffer_ is: after 70 bytes, 6 are waiting in it.
  size_t filled = static_cast<size_t>(length_ % block_size);
  length_ += size;
  if (filled != 0) {
    const size_t take = size < block_size - filled ? size : block_size - filled;
    std::memcpy(buffer_ + filled, bytes, take);
    bytes += take;
    size -= take;
    filled += take;
    // The block is still short, so its bytes wait for a later update or for the padding in finish.
    if (filled < block_size) return;
    transform(buffer_);
  }
  // Whole blocks are hashed straight from the caller's memory; buffer_ is empty or just used up by
  // now.
  for (; size >= block_size; bytes += block_size, size -= block_size) transform(bytes);
  // At most 63 bytes are left, and they start buffer_ from its beginning.
  if (size != 0) std::memcpy(buffer_, bytes, size);
}

void md5_hash::finish(uint8_t digest[md5_digest_size]) {
  // A 1 bit, zeros up to 56 bytes into a block, then the length in bits.
  uint8_t length_bits[8];
  // Taken before the padding, because update adds that to length_ too. The product wraps modulo
  // 2^64, as MD5 defines the length.
  const uint64_t bits = length_ * 8;
  for (int i = 0; i < 8; ++i) length_bits[i] = static_cast<uint8_t>(bits >> (8 * i));
  static const uint8_t padding[block_size] = {0x80};
  const size_t filled = static_cast<size_t>(length_ % block_size);
  // With 3 bytes in the block, 53 more reach 56; with 60 there is no room for the length, so 60
  // more reach 56 in the next block. The result is 1 to 64 bytes, so the 0x80 always goes in and
  // padding is never overrun.
  update(padding, filled < 56 ? 56 - filled : 120 - filled);
  // These 8 bytes fill the block exactly, so its transform has run before state_ is read.
  update(length_bits, sizeof length_bits);
  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, state_[i]);
}

void md5_sum(const void* data, size_t size, uint8_t digest[md5_digest_size]) {
  md5_hash hash;
  hash.update(data, size);
  hash.finish(digest);
}

void hmac_md5(const uint8_t* key, size_t key_size, const void* data, size_t size,
              uint8_t digest[md5_digest_size]) {
  uint8_t block[block_size] = {};
  // A key longer than a block is replaced by its 16-byte digest; a shorter one, or an empty one,
  // keeps the zeros behind it.
  if (key_size > block_size)
    md5_sum(key, key_size, block);
  else if (key_size != 0)
    std::memcpy(block, key, key_size);
  uint8_t pad[block_size];
  for (size_t i = 0; i < block_size; ++i) pad[i] = block[i] ^ 0x36;
  uint8_t inner[md5_digest_size];
  {
    md5_hash hash;
    hash.update(pad, sizeof pad);
    hash.update(data, size);
    hash.finish(inner);
  }
  // Built again from block, which therefore has to keep the key until here.
  for (size_t i = 0; i < block_size; ++i) pad[i] = block[i] ^ 0x5c;
  md5_hash hash;
  hash.update(pad, sizeof pad);
  hash.update(inner, sizeof inner);
  hash.finish(digest);
  // These copies derive from the key or the data; the md5_hash objects wipe their own in the
  // destructor.
  explicit_bzero(block, sizeof block);
  explicit_bzero(pad, sizeof pad);
  explicit_bzero(inner, sizeof inner);
}
