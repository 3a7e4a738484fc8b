// SPDX-License-Identifier: LGPL-2.1-or-later
// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104): the digest of RTSP Digest
// authentication (RFC 2617), which the common RTSP clients answer only with
// MD5, and the keyed hash that makes its nonces unforgeable.
//
// MD5 no longer resists collisions; neither use needs that: a Digest
// response is a preimage question, and HMAC-MD5 stays a sound keyed hash.
// A small copy of our own, so the server needs nothing of FFmpeg.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t md5_digest_size = 16;

class md5_hash {
 public:
  md5_hash();
  // Zeroes the state: what was hashed may stand for a password.
  ~md5_hash();
  md5_hash(const md5_hash&) = delete;
  md5_hash& operator=(const md5_hash&) = delete;

  void update(const void* data, size_t size);
  // The digest of everything updated so far; update no more afterwards.
  void finish(uint8_t digest[md5_digest_size]);

 private:
  void transform(const uint8_t block[64]);

  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes hashed
  uint8_t buffer_[64];   // the block being filled
};

void md5_sum(const void* data, size_t size, uint8_t digest[md5_digest_size]);

// HMAC-MD5 of data under key (any length).
void hmac_md5(const uint8_t* key, size_t key_size, const void* data, size_t size,
              uint8_t digest[md5_digest_size]);
