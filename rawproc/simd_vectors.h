// SPDX-License-Identifier: LGPL-2.1-or-later
// 128-bit vectors through the compiler's generic vector types, so one kernel
// source serves SSSE3 and NEON, and 256-bit ones for AVX2; only the
// interleaving stores differ. Include only from the *_simd.cpp and *_avx2.cpp
// files, which are built with the vector flags, and keep everything here
// internal so no vector code leaks into baseline objects.
#ifndef RAWPROC_SIMD_VECTORS_H
#define RAWPROC_SIMD_VECTORS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSSE3__)
#include <tmmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace rawproc {
namespace {

typedef uint8_t u8x16 __attribute__((vector_size(16)));
typedef uint16_t u16x8 __attribute__((vector_size(16)));
typedef uint32_t u32x4 __attribute__((vector_size(16)));

// The vector of the given width in bytes with lanes of type T.
template <typename T, size_t bytes>
struct VectorOf {
  typedef T type __attribute__((vector_size(bytes)));
};
template <typename T, size_t bytes>
using vector_of = typename VectorOf<T, bytes>::type;

template <typename V>
inline V load_vector(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V>
inline void store_vector(void* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// Lanes twice the sample width with low in the low half, high in the high half.
template <typename V>
inline V pack_halves(V low, V high) {
  return low | (high << (4 * sizeof(low[0])));
}

#if defined(__SSSE3__)
// Byte shuffles that scatter one channel vector into three interleaved
// outputs: mask [out][channel][byte], -1 leaves a zero to be or-ed over.
struct InterleaveMasks {
  int8_t m[3][3][16];
};

constexpr InterleaveMasks interleave_masks(int sample_bytes) {
  InterleaveMasks masks{};
  for (int out = 0; out < 3; ++out)
    for (int channel = 0; channel < 3; ++channel)
      for (int j = 0; j < 16; ++j) {
        const int element = (16 * out + j) / sample_bytes, part = (16 * out + j) % sample_bytes;
        masks.m[out][channel][j] =
            static_cast<int8_t>(element % 3 == channel ? element / 3 * sample_bytes + part : -1);
      }
  return masks;
}

template <int bytes_per_sample>
__attribute__((always_inline)) inline void store_rgb(void* dst, u8x16 r, u8x16 g, u8x16 b) {
  static constexpr InterleaveMasks lane_masks = interleave_masks(bytes_per_sample);
  const __m128i channels[3] = {__m128i(r), __m128i(g), __m128i(b)};
  for (int out = 0; out < 3; ++out) {
    __m128i v = _mm_setzero_si128();
    for (int c = 0; c < 3; ++c)
      v = _mm_or_si128(v,
                       _mm_shuffle_epi8(channels[c], load_vector<__m128i>(lane_masks.m[out][c])));
    store_vector(static_cast<uint8_t*>(dst) + 16 * out, v);
  }
}
#endif

#if defined(__ARM_NEON)
template <int bytes_per_sample>
__attribute__((always_inline)) inline void store_rgb(void* dst, u8x16 r, u8x16 g, u8x16 b) {
  if (bytes_per_sample == 1) {
    uint8x16x3_t v = {{uint8x16_t(r), uint8x16_t(g), uint8x16_t(b)}};
    vst3q_u8(static_cast<uint8_t*>(dst), v);
  } else {
    uint16x8x3_t v = {{uint16x8_t(r), uint16x8_t(g), uint16x8_t(b)}};
    vst3q_u16(static_cast<uint16_t*>(dst), v);
  }
}
#endif

// RGB of pixels 2k and 2k + 1 from lane k of even[c] and odd[c], lanes twice
// the sample width, channels in RGB order.
template <int bytes_per_sample, typename V, std::enable_if_t<sizeof(V) == 16, int> = 0>
__attribute__((always_inline)) inline void store_rgb_sites(void* dst, const V even[3],
                                                           const V odd[3]) {
  store_rgb<bytes_per_sample>(dst, u8x16(pack_halves(even[0], odd[0])),
                              u8x16(pack_halves(even[1], odd[1])),
                              u8x16(pack_halves(even[2], odd[2])));
}

#if defined(__AVX2__)
// Output pairs P = (R, G) of pixel 2k, Q = (B of 2k, R of 2k + 1) and S = (G, B)
// of 2k + 1 repeat as P Q S P Q S...; within a 128-bit lane each output part
// takes every third pair. One shuffle per pair vector puts each pair where its
// part wants it (the slots of the three parts do not collide) and two blends
// per part pick the pairs: [src] rotation, [part][src] pick.
struct PairMasks {
  int8_t rotate[3][16];
  int8_t pick[3][3][16];
};

constexpr PairMasks pair_masks(int sample_bytes) {
  PairMasks masks{};
  const int pair_bytes = 2 * sample_bytes, pairs_per_lane = 16 / pair_bytes;
  for (int j = 0; j < 16; ++j) {
    const int slot = j / pair_bytes, byte = j % pair_bytes;
    for (int part = 0; part < 3; ++part) {
      const int pair = pairs_per_lane * part + slot, src = pair % 3;
      masks.rotate[src][j] = static_cast<int8_t>(pair / 3 * pair_bytes + byte);
      for (int s = 0; s < 3; ++s) masks.pick[part][s][j] = static_cast<int8_t>(s == src ? -128 : 0);
    }
  }
  return masks;
}

__attribute__((always_inline)) inline __m256i both_lanes(const int8_t* bytes) {
  return _mm256_broadcastsi128_si256(load_vector<__m128i>(bytes));
}

template <int bytes_per_sample, typename V, std::enable_if_t<sizeof(V) == 32, int> = 0>
__attribute__((always_inline)) inline void store_rgb_sites(void* dst, const V even[3],
                                                           const V odd[3]) {
  static constexpr PairMasks masks = pair_masks(bytes_per_sample);
  const V pairs[3] = {pack_halves(even[0], even[1]), pack_halves(even[2], odd[0]),
                      pack_halves(odd[1], odd[2])};
  __m256i rotated[3], parts[3];
  for (int s = 0; s < 3; ++s)
    rotated[s] = _mm256_shuffle_epi8(__m256i(pairs[s]), both_lanes(masks.rotate[s]));
  for (int part = 0; part < 3; ++part) {
    parts[part] = _mm256_blendv_epi8(rotated[0], rotated[1], both_lanes(masks.pick[part][1]));
    parts[part] = _mm256_blendv_epi8(parts[part], rotated[2], both_lanes(masks.pick[part][2]));
  }
  // Each lane holds 48 bytes of output, the low lane the first half.
  uint8_t* p = static_cast<uint8_t*>(dst);
  store_vector(p, _mm256_permute2x128_si256(parts[0], parts[1], 0x20));
  store_vector(p + 32, _mm256_permute2x128_si256(parts[2], parts[0], 0x30));
  store_vector(p + 64, _mm256_permute2x128_si256(parts[1], parts[2], 0x31));
}
#endif

}  // namespace
}  // namespace rawproc

#endif
