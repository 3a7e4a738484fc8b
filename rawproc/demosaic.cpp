// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rawproc/demosaic.h"

#include "rawproc/simd_kernels.h"

namespace rawproc {
namespace {

// Colour by layout, column parity, row parity.
constexpr Colour bayer_sites[4][2][2] = {
    {{channel_green, channel_blue}, {channel_red, channel_green}},  // G R / B G
    {{channel_red, channel_green}, {channel_green, channel_blue}},  // R G / G B
    {{channel_blue, channel_green}, {channel_green, channel_red}},  // B G / G R
    {{channel_green, channel_red}, {channel_blue, channel_green}},  // G B / R G
};

// Per colour, the sum and number of the samples among the eight neighbours of
// (x, y) that lie inside the frame.
template <typename Sample>
void neighbour_sums(const Mosaic<Sample>& in, size_t x, size_t y, uint32_t sum[3],
                    uint32_t count[3]) {
  for (int c = 0; c < 3; ++c) sum[c] = count[c] = 0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      if ((x == 0 && dx < 0) || (y == 0 && dy < 0) || (x + 1 == in.width && dx > 0) ||
          (y + 1 == in.height && dy > 0))
        continue;
      const size_t nx = x + dx, ny = y + dy;
      const Colour c = site_colour(in.layout, nx, ny);
      sum[c] += in.samples[ny * in.width + nx];
      ++count[c];
    }
  }
}

// The border rule as written: own channel unchanged, each other channel the
// mean of the neighbours of that colour, divided in double precision, limited.
template <typename Sample>
void border_pixel_reference(const Mosaic<Sample>& in, Sample* dst, size_t x, size_t y) {
  uint32_t sum[3], count[3];
  neighbour_sums(in, x, y, sum, count);
  const Colour own = site_colour(in.layout, x, y);
  Sample* out = dst + (y * in.width + x) * 3;
  for (int c = 0; c < 3; ++c) {
    if (c == own) {
      out[c] = in.samples[y * in.width + x];
    } else if (count[c] != 0) {
      const double mean = static_cast<double>(sum[c]) / count[c];
      out[c] = static_cast<Sample>(mean > in.maxv ? in.maxv : static_cast<uint32_t>(mean));
    }
  }
}

template <typename Sample>
void border_pass_reference(const Mosaic<Sample>& in, Sample* dst) {
  for (size_t y = 0; y < in.height; ++y)
    for (size_t x = 0; x < in.width; ++x)
      if (y < 2 || y >= in.height - 2 || x < 2 || x >= in.width - 2)
        border_pixel_reference(in, dst, x, y);
}

// The border rule with the neighbourhood fixed at compile time: which of the
// left, right, upper and lower neighbours exist. Orthogonal neighbours of a red
// or blue site are green and its diagonal ones the third colour; a green site
// has one colour left and right, the other above and below. The means truncate
// like the reference's double division (the quotients of such small integers
// cannot round up to the next integer).
template <typename Sample, bool has_left, bool has_right, bool has_up, bool has_down>
inline void border_site(const Mosaic<Sample>& in, Sample* dst, size_t x, size_t y) {
  const size_t w = in.width;
  const Sample* p = in.samples + y * w + x;
  const Sample *up = p - (has_up ? w : 0), *down = p + (has_down ? w : 0);
  const uint32_t horizontal = (has_left ? p[-1] : 0u) + (has_right ? p[1] : 0u);
  const uint32_t vertical = (has_up ? up[0] : 0u) + (has_down ? down[0] : 0u);
  const uint32_t diagonal =
      (has_up && has_left ? up[-1] : 0u) + (has_up && has_right ? up[1] : 0u) +
      (has_down && has_left ? down[-1] : 0u) + (has_down && has_right ? down[1] : 0u);
  constexpr uint32_t horizontal_count = has_left + has_right, vertical_count = has_up + has_down;
  constexpr uint32_t diagonal_count = (has_up + has_down) * (has_left + has_right);
  const uint32_t maxv = in.maxv;
  auto limit = [maxv](uint32_t mean) { return static_cast<Sample>(mean > maxv ? maxv : mean); };
  Sample* out = dst + (y * w + x) * 3;
  const Colour own = site_colour(in.layout, x, y);
  if (own != channel_green) {
    out[own] = p[0];
    out[channel_green] = limit((horizontal + vertical) / (horizontal_count + vertical_count));
    out[2 - own] = limit(diagonal / diagonal_count);
  } else {
    out[site_colour(in.layout, x + 1, y)] = limit(horizontal / horizontal_count);
    out[site_colour(in.layout, x, y + 1)] = limit(vertical / vertical_count);
    out[channel_green] = p[0];
  }
}

template <typename Sample, bool has_up, bool has_down>
void border_row(const Mosaic<Sample>& in, Sample* dst, size_t y) {
  border_site<Sample, false, true, has_up, has_down>(in, dst, 0, y);
  for (size_t x = 1; x + 1 < in.width; ++x)
    border_site<Sample, true, true, has_up, has_down>(in, dst, x, y);
  border_site<Sample, true, false, has_up, has_down>(in, dst, in.width - 1, y);
}

template <typename Sample>
void border_of_row(const Mosaic<Sample>& in, Sample* dst, size_t y) {
  if (y == 0) return border_row<Sample, false, true>(in, dst, y);
  if (y == in.height - 1) return border_row<Sample, true, false>(in, dst, y);
  border_row<Sample, true, true>(in, dst, y);
}

// The border sites of a row between the two top and two bottom rows. Column
// width - 2 is left out when the width is odd: the interior pass covers it.
template <typename Sample>
void border_columns(const Mosaic<Sample>& in, Sample* dst, size_t y) {
  const size_t w = in.width;
  border_site<Sample, false, true, true, true>(in, dst, 0, y);
  border_site<Sample, true, true, true, true>(in, dst, 1, y);
  if (w % 2 == 0) border_site<Sample, true, true, true, true>(in, dst, w - 2, y);
  border_site<Sample, true, false, true, true>(in, dst, w - 1, y);
}

template <typename Sample>
void interior_pixel(const Mosaic<Sample>& in, Sample* dst, size_t x, size_t y) {
  const size_t w = in.width;
  const Sample* p = in.samples + y * w + x;
  const uint32_t n = p[-static_cast<ptrdiff_t>(w)], s = p[w], west = p[-1], east = p[1];
  const uint32_t nw = p[-static_cast<ptrdiff_t>(w) - 1], ne = p[-static_cast<ptrdiff_t>(w) + 1];
  const uint32_t sw = p[w - 1], se = p[w + 1];
  Sample* out = dst + (y * w + x) * 3;
  const Colour own = site_colour(in.layout, x, y);
  if (own != channel_green) {
    out[own] = p[0];
    out[channel_green] = static_cast<Sample>((n + s + west + east) >> 2);
    out[2 - own] = static_cast<Sample>((nw + ne + sw + se) >> 2);
  } else {
    // The green estimate also takes the upper-left diagonal green site.
    out[site_colour(in.layout, x + 1, y)] = static_cast<Sample>((west + east) >> 1);
    out[site_colour(in.layout, x, y + 1)] = static_cast<Sample>((n + s) >> 1);
    out[channel_green] = static_cast<Sample>((p[0] + nw) >> 1);
  }
}

// The widest vector kernel the CPU runs, from block column 2 on; returns the
// first block column left for the scalar code. A frame too narrow for the
// widest vector still gets the narrower one.
template <typename Sample>
size_t interior_blocks_vector(const Mosaic<Sample>& in, Sample* dst, size_t y) {
  size_t x = 2;
  if (avx2_available()) x = interior_blocks_avx2(in, dst, y);
  if (x == 2 && simd_available()) x = interior_blocks_simd(in, dst, y);
  return x;
}

// Border row y between rows 1 and height - 2, which has rows above and below.
template <typename Sample>
void border_row_between(const Mosaic<Sample>& in, Sample* dst, size_t y) {
  bool done = avx2_available() && border_row_inner_avx2(in, dst, y);
  done = done || (simd_available() && border_row_inner_simd(in, dst, y));
  if (!done) return border_of_row(in, dst, y);
  border_columns(in, dst, y);
}

template <typename Sample>
bool has_border(const Mosaic<Sample>& in) {
  return in.width >= 4 && in.height >= 4;
}

template <typename Sample>
bool has_interior(const Mosaic<Sample>& in) {
  return in.width > 4 && in.height > 4;
}

template <typename Sample>
void demosaic_reference_impl(const Mosaic<Sample>& in, Sample* dst) {
  if (has_border(in)) border_pass_reference(in, dst);
  if (!has_interior(in)) return;
  for (size_t y = 2; y < in.height - 2; y += 2) interior_blocks_scalar(in, dst, y, 2, in.width - 2);
}

// Border and interior go row pair by row pair while the rows are in cache.
// The border columns of a block row do not meet the blocks (row height - 2 of
// an odd height is such a block row) and follow them, next to the lines the
// blocks have just written.
template <typename Sample>
void demosaic_impl(const Mosaic<Sample>& in, Sample* dst) {
  if (!has_border(in)) return;
  const size_t h = in.height;
  if (!has_interior(in)) {
    for (size_t y = 0; y < h; ++y) border_of_row(in, dst, y);
    return;
  }
  border_of_row(in, dst, 0);
  border_row_between(in, dst, 1);
  size_t y = 2;
  for (; y < h - 2; y += 2) {
    const size_t x = interior_blocks_vector(in, dst, y);
    interior_blocks_scalar(in, dst, y, x, in.width - 2);
    border_columns(in, dst, y);
    border_columns(in, dst, y + 1);
  }
  if (y == h - 2) border_row_between(in, dst, y++);
  border_of_row(in, dst, y);
}

}  // namespace

int bayer_layout(uint32_t fourcc) {
  switch (fourcc) {
    case 0x42474752u:
      return 1;
    case 0x52474742u:
      return 2;
    case 0x47425247u:
      return 3;
    default:
      return 0;
  }
}

Colour site_colour(int layout, size_t x, size_t y) { return bayer_sites[layout][x & 1][y & 1]; }

template <typename Sample>
void interior_blocks_scalar(const Mosaic<Sample>& in, Sample* dst, size_t y, size_t x_begin,
                            size_t x_stop) {
  for (size_t x = x_begin; x < x_stop; x += 2) {
    interior_pixel(in, dst, x, y);
    interior_pixel(in, dst, x + 1, y);
    interior_pixel(in, dst, x, y + 1);
    interior_pixel(in, dst, x + 1, y + 1);
  }
}

template void interior_blocks_scalar(const Mosaic<uint8_t>&, uint8_t*, size_t, size_t, size_t);
template void interior_blocks_scalar(const Mosaic<uint16_t>&, uint16_t*, size_t, size_t, size_t);

void demosaic(const Mosaic<uint8_t>& in, uint8_t* dst) { demosaic_impl(in, dst); }
void demosaic(const Mosaic<uint16_t>& in, uint16_t* dst) { demosaic_impl(in, dst); }
void demosaic_reference(const Mosaic<uint8_t>& in, uint8_t* dst) {
  demosaic_reference_impl(in, dst);
}
void demosaic_reference(const Mosaic<uint16_t>& in, uint16_t* dst) {
  demosaic_reference_impl(in, dst);
}

}  // namespace rawproc
