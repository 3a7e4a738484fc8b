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

#if defined(__AVX2__)
// The byte shuffles stay within 128-bit lanes, so each lane interleaves its
// own half of the pixels into three 16-byte parts; the parts are then put in
// order across lanes.
template <int bytes_per_sample>
__attribute__((always_inline)) inline void store_rgb(void* dst, vector_of<uint8_t, 32> r,
                                                     vector_of<uint8_t, 32> g,
                                                     vector_of<uint8_t, 32> b) {
  static constexpr InterleaveMasks lane_masks = interleave_masks(bytes_per_sample);
  const __m256i channels[3] = {__m256i(r), __m256i(g), __m256i(b)};
  __m256i parts[3];
  for (int out = 0; out < 3; ++out) {
    parts[out] = _mm256_setzero_si256();
    for (int c = 0; c < 3; ++c) {
      const __m256i mask = _mm256_broadcastsi128_si256(load_vector<__m128i>(lane_masks.m[out][c]));
      parts[out] = _mm256_or_si256(parts[out], _mm256_shuffle_epi8(channels[c], mask));
    }
  }
  uint8_t* p = static_cast<uint8_t*>(dst);
  store_vector(p, _mm256_permute2x128_si256(parts[0], parts[1], 0x20));
  store_vector(p + 32, _mm256_permute2x128_si256(parts[2], parts[0], 0x30));
  store_vector(p + 64, _mm256_permute2x128_si256(parts[1], parts[2], 0x31));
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

}  // namespace
}  // namespace rawproc

#endif
