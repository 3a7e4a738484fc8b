// SPDX-License-Identifier: LGPL-2.1-or-later
// MD5 against the vectors of RFC 1321 and against FFmpeg's own MD5 on inputs
// of every length around the block edges; HMAC-MD5 against RFC 2202.
#include "util/md5.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/md5_hex.h"
#include "util/encoding.h"

extern "C" {
#include <libavutil/md5.h>
}

namespace {

using test_support::md5_hex;

// Compares digests as hex text, so that a failed check prints something readable. The one-shot
// hash is held to published vectors and to a second implementation, and then serves as the
// reference for hashing in pieces. The keyed hash has its own table.
std::string hex(const uint8_t* digest) { return test_support::hex_of_digest(digest); }

TEST(Md5, MatchesTheVectorsOfRfc1321) {
  struct row {
    const char* text;
    const char* digest;
  };
  // The 62-character row fits in one 64-byte block, but the padding and length field push it into
  // a second. The 80-character row spans two blocks by its text alone.
  const row rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const row& r : rows) EXPECT_EQ(md5_hex(r.text), r.digest) << '"' << r.text << '"';
}

TEST(Md5, PiecesHashAsTheWhole) {
  const std::string text(300, 'x');
  // Small pieces gather in a partly filled block, 63 to 65 fall just around the block size, and
  // 200 covers several blocks in one call. The last piece may be shorter: 300 bytes in pieces of
  // 65 end with one of 40.
  for (size_t piece : {1u, 7u, 63u, 64u, 65u, 200u}) {
    md5_hash hash;
    for (size_t at = 0; at < text.size(); at += piece)
      hash.update(text.data() + at, std::min(piece, text.size() - at));
    uint8_t digest[md5_digest_size];
    hash.finish(digest);
    EXPECT_EQ(hex(digest), md5_hex(text)) << "pieces of " << piece;
  }
}

TEST(Md5, AgreesWithFfmpegAroundEveryBlockEdge) {
  // A fixed seed repeats the same bytes on each run with the same C library, so a reported length
  // can be tried again.
  std::srand(7);
  std::vector<uint8_t> bytes(300);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(std::rand());
  // The upper bound is included, so lengths 0 to 300 are all tried, among them 55 and 56, where
  // the padding starts to need another block.
  for (size_t length = 0; length <= bytes.size(); ++length) {
    uint8_t ours[md5_digest_size], theirs[16];
    md5_sum(bytes.data(), length, ours);
    av_md5_sum(theirs, bytes.data(), length);
    // Stops at the first length that differs, as the later ones would mostly repeat the same
    // failure.
    ASSERT_EQ(hex(ours), hex(theirs)) << "length " << length;
  }
}

TEST(HmacMd5, MatchesTheVectorsOfRfc2202) {
  struct row {
    std::string key;
    std::string data;
    const char* mac;
  };
  const row rows[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      // A key longer than a block is hashed first.
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
  };
  for (const row& r : rows) {
    uint8_t mac[md5_digest_size];
    // Key and data are passed with explicit lengths, so neither depends on a terminator.
    hmac_md5(reinterpret_cast<const uint8_t*>(r.key.data()), r.key.size(), r.data.data(),
             r.data.size(), mac);
    EXPECT_EQ(hex(mac), r.mac) << r.data;
  }
}

}  // namespace
