// SPDX-License-Identifier: LGPL-2.1-or-later
// Bilinear demosaicing of a Bayer mosaic into RGB.
#ifndef RAWPROC_DEMOSAIC_H
#define RAWPROC_DEMOSAIC_H

#include <cstddef>
#include <cstdint>

namespace rawproc {

enum Colour : uint8_t { channel_red = 0, channel_green = 1, channel_blue = 2 };

// Colour layout (0 to 3) that a Bayer fourcc selects.
int bayer_layout(uint32_t fourcc);

// Colour of the site at column x, row y.
Colour site_colour(int layout, size_t x, size_t y);

// A frame of samples and its geometry; maxv limits averaged border channels.
template <typename Sample>
struct Mosaic {
  const Sample* samples;
  size_t width;
  size_t height;
  int layout;
  uint32_t maxv;
};

// Demosaics into RGB with the same sample type (dst holds width * height * 3 samples).
// The fast versions use the vector kernels when the CPU has them; the reference
// versions are the plain rules, kept to check the fast ones against.
void demosaic(const Mosaic<uint8_t>& in, uint8_t* dst);
void demosaic(const Mosaic<uint16_t>& in, uint16_t* dst);
void demosaic_reference(const Mosaic<uint8_t>& in, uint8_t* dst);
void demosaic_reference(const Mosaic<uint16_t>& in, uint16_t* dst);

// Scalar interior blocks of the block row starting at row y, for block columns
// x_begin, x_begin + 2, ... below x_stop (x_begin even).
template <typename Sample>
void interior_blocks_scalar(const Mosaic<Sample>& in, Sample* dst, size_t y, size_t x_begin,
                            size_t x_stop);

}  // namespace rawproc

#endif
