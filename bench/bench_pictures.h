// SPDX-License-Identifier: LGPL-2.1-or-later
// The live workload the server benchmark and its comparison reference share:
// 1920x1080 RGB pictures pushed at 30 fps and streamed at 1280x720.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

constexpr int input_width = 1920, input_height = 1080;
constexpr int output_width = 1280, output_height = 720;
constexpr int frames_per_second = 30;
constexpr int pictures_per_run = 300;
// Pushed before each measured run, with the viewers already receiving, so
// first-use costs stay out of it.
constexpr int warm_up_pictures = 30;
constexpr int distinct_pictures = 8;
constexpr size_t picture_bytes = static_cast<size_t>(input_width) * input_height * 3;

// Two kinds of picture, since intra coding costs follow the detail:
//   texture  a fine XOR pattern, close to noise at full resolution: the worst
//            case, about 160 kB per encoded picture;
//   chart    colour bars, a grey ramp and a moving square, as the demo
//            camera shows: a few kB per picture.
enum picture_kind { texture = 0, chart = 1 };

inline void paint_texture(std::vector<uint8_t>& p, int n) {
  for (int y = 0; y < input_height; ++y)
    for (int x = 0; x < input_width; ++x) {
      uint8_t* px = &p[(static_cast<size_t>(y) * input_width + x) * 3];
      px[0] = static_cast<uint8_t>(x + n * 8);
      px[1] = static_cast<uint8_t>(y + n * 4);
      px[2] = static_cast<uint8_t>((x ^ y) + n * 16);
    }
}

inline void paint_chart(std::vector<uint8_t>& p, int n) {
  static const uint8_t bars[8][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                     {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
  const int side = input_height / 6, left = n * 96, top = n * 64;
  for (int y = 0; y < input_height; ++y)
    for (int x = 0; x < input_width; ++x) {
      uint8_t* px = &p[(static_cast<size_t>(y) * input_width + x) * 3];
      const uint8_t* bar = bars[((x + n * 4) * 8 / input_width) % 8];
      for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>(bar[c] * 191);
      if (y >= input_height * 3 / 4)
        px[0] = px[1] = px[2] = static_cast<uint8_t>(x * 255 / input_width);
      if (x >= left && x < left + side && y >= top && y < top + side) px[0] = px[1] = px[2] = 255;
    }
}

// The distinct pictures of one kind, pushed in turn.
inline std::vector<std::vector<uint8_t>> paint_pictures(picture_kind kind) {
  std::vector<std::vector<uint8_t>> pictures(distinct_pictures);
  for (int n = 0; n < distinct_pictures; ++n) {
    pictures[n].resize(picture_bytes);
    if (kind == texture)
      paint_texture(pictures[n], n);
    else
      paint_chart(pictures[n], n);
  }
  return pictures;
}

}  // namespace bench
