// 16 pixels a step. A vector of 16 bytes seen as 8 lanes of 16 bits holds the
// even pixels in the low halves and the odd ones in the high halves, so luma
// is computed in 16-bit lanes for both and put back with one shift and or,
// and each chroma sample's horizontal pair is already side by side.
#include "stream/picture_convert_simd.h"

#include <cstdint>
#include <cstring>

#if defined(__SSSE3__)
#include <tmmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#if defined(__arm__) && !defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

// Debian's armhf baseline has no NEON, so 32-bit ARM asks the kernel; x86-64
// guarantees only SSE2, and the kernel wants SSSE3's byte shuffle.
bool detect_vectors() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
#elif defined(__aarch64__)
  return true;
#elif defined(__arm__) && defined(__linux__)
  return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
#else
  return false;
#endif
}

const bool vectors_detected = detect_vectors();

}  // namespace

bool vectors_available() { return vectors_detected; }

#if defined(__SSSE3__) || defined(__ARM_NEON)

namespace {

typedef uint8_t u8x16 __attribute__((vector_size(16)));
typedef uint8_t u8x8 __attribute__((vector_size(8)));
typedef uint16_t u16x8 __attribute__((vector_size(16)));

template <typename V>
V load(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V>
void store(void* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

struct rgb_vectors {
  u8x16 r, g, b;
};

#if defined(__SSSE3__)
// Byte shuffles that gather one channel out of three 16-byte blocks of packed
// pixels: mask [channel][block][pixel], -1 leaves a zero to be or-ed over.
struct gather_masks {
  int8_t m[3][3][16];
};

constexpr gather_masks make_gather_masks() {
  gather_masks masks{};
  for (int channel = 0; channel < 3; ++channel)
    for (int block = 0; block < 3; ++block)
      for (int pixel = 0; pixel < 16; ++pixel) {
        const int source = 3 * pixel + channel;
        masks.m[channel][block][pixel] = static_cast<int8_t>(source / 16 == block ? source % 16 : -1);
      }
  return masks;
}

__attribute__((always_inline)) inline rgb_vectors load_rgb(const uint8_t* p) {
  static constexpr gather_masks masks = make_gather_masks();
  const __m128i blocks[3] = {load<__m128i>(p), load<__m128i>(p + 16), load<__m128i>(p + 32)};
  u8x16 channels[3];
  for (int c = 0; c < 3; ++c) {
    __m128i v = _mm_setzero_si128();
    for (int k = 0; k < 3; ++k)
      v = _mm_or_si128(v, _mm_shuffle_epi8(blocks[k], load<__m128i>(masks.m[c][k])));
    channels[c] = u8x16(v);
  }
  return {channels[0], channels[1], channels[2]};
}
#else
__attribute__((always_inline)) inline rgb_vectors load_rgb(const uint8_t* p) {
  const uint8x16x3_t v = vld3q_u8(p);
  return {u8x16(v.val[0]), u8x16(v.val[1]), u8x16(v.val[2])};
}
#endif

// One channel of 16 pixels as its even and its odd pixels in 16-bit lanes.
struct halves {
  u16x8 even, odd;
  explicit halves(u8x16 v) : even(u16x8(v) & 0xFF), odd(u16x8(v) >> 8) {}
};

// A coefficient in every lane, hidden from the optimiser: it would otherwise
// turn each multiply into a chain of shifts and adds, several times the
// instructions of one vector multiply.
__attribute__((always_inline)) inline u16x8 coefficient(uint16_t k) {
  u16x8 v = u16x8{} + k;
#if defined(__SSSE3__)
  asm("" : "+x"(v));
#endif
  return v;
}

// The integer BT.601 studio-range formulas of the plain path, in lanes.
u16x8 luma(u16x8 r, u16x8 g, u16x8 b) {
  return ((r * coefficient(66) + g * coefficient(129) + b * coefficient(25) + 128) >> 8) + 16;
}
u16x8 chroma_u(u16x8 r, u16x8 g, u16x8 b) {
  return (b * coefficient(112) + 32896 - (g * coefficient(74) + r * coefficient(38))) >> 8;
}
u16x8 chroma_v(u16x8 r, u16x8 g, u16x8 b) {
  return (r * coefficient(112) + 32896 - (g * coefficient(94) + b * coefficient(18))) >> 8;
}

__attribute__((always_inline)) inline void store_luma(uint8_t* out, const halves& r,
                                                      const halves& g, const halves& b) {
  const u16x8 even = luma(r.even, g.even, b.even), odd = luma(r.odd, g.odd, b.odd);
  store(out, even | odd << 8);
}

// Odd pixels one lane on: lane k gets the odd pixel left of even pixel k,
// the first lane the last odd pixel of the step before.
u16x8 left_neighbours(const halves& now, u16x8 before) {
  return __builtin_shufflevector(before, now.odd, 7, 8, 9, 10, 11, 12, 13, 14);
}

// Chroma sited on the even columns: 1 2 1 across, both rows alike.
u16x8 sited_mean(const halves& top, u16x8 top_left, const halves& bottom, u16x8 bottom_left) {
  return (top_left + top.even * 2 + top.odd + bottom_left + bottom.even * 2 + bottom.odd + 4) >> 3;
}

// What stands left of the first step: the picture's edge repeats its pixel.
u16x8 edge(const halves& first) {
  return __builtin_shufflevector(first.even, first.even, 0, 0, 0, 0, 0, 0, 0, 0);
}

// One row's three channels and the odd pixels left of its even ones.
struct row_step {
  halves channel[3];
  u16x8 left[3];
};

__attribute__((always_inline)) inline void load_step(const uint8_t* row, row_step& step,
                                                     bool first) {
  const rgb_vectors v = load_rgb(row);
  const u8x16 loaded[3] = {v.r, v.g, v.b};
  for (int c = 0; c < 3; ++c) {
    const u16x8 before = step.channel[c].odd;
    step.channel[c] = halves(loaded[c]);
    step.left[c] = left_neighbours(step.channel[c], first ? edge(step.channel[c]) : before);
  }
}

}  // namespace

size_t rgb24_rows_to_i420_simd(const i420_row_pair& rows, size_t width) {
  row_step top{{halves(u8x16{}), halves(u8x16{}), halves(u8x16{})}, {}};
  row_step bottom = top;
  size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    load_step(rows.row0 + 3 * x, top, x == 0);
    load_step(rows.row1 + 3 * x, bottom, x == 0);
    store_luma(rows.luma0 + x, top.channel[0], top.channel[1], top.channel[2]);
    store_luma(rows.luma1 + x, bottom.channel[0], bottom.channel[1], bottom.channel[2]);
    u16x8 mean[3];
    for (int c = 0; c < 3; ++c)
      mean[c] = sited_mean(top.channel[c], top.left[c], bottom.channel[c], bottom.left[c]);
    store(rows.u + x / 2, __builtin_convertvector(chroma_u(mean[0], mean[1], mean[2]), u8x8));
    store(rows.v + x / 2, __builtin_convertvector(chroma_v(mean[0], mean[1], mean[2]), u8x8));
  }
  return x;
}

#else

size_t rgb24_rows_to_i420_simd(const i420_row_pair&, size_t) { return 0; }

#endif
