// SPDX-License-Identifier: LGPL-2.1-or-later
// The sub-stream's scaling alone: i420_scaler::scale_window from a 1280x720
// I420 picture to WxH (640x360 unless given), and its two passes apart (the
// row pass over every output row's source rows, the column pass over every
// output row), for counting under qemu-arm with instruction_count_plugin.c.
//
//   scale_instructions window|rows|columns SETTLE PICTURES [WxH]
//
// The count runs over PICTURES pictures after SETTLE (marks 1 and 2).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/arm_instructions/instruction_mark.h"
#include "stream/picture_convert.h"
#include "stream/picture_scale.h"
#include "util/cpu_features.h"

namespace {

constexpr int32_t source_width = 1280, source_height = 720;

// The passes of one plane, as the scaler runs them (luma's ratio for both).
struct plane_passes {
  plane_passes(int32_t from_width, int32_t from_height, int32_t to_width, int32_t to_height,
               double ratio)
      : width(from_width),
        target_width(to_width),
        columns(make_scale_filter(from_width, to_width, ratio, 4)),
        rows(make_scale_filter(from_height, to_height, ratio, 1)),
        row(size_t(from_width) + 16),
        out(size_t(to_width) * size_t(to_height)) {}
  int32_t width, target_width;
  scale_filter columns, rows;
  std::vector<int16_t> row;
  std::vector<uint8_t> out;
};

}  // namespace

int main(int argc, char** argv) {
  int32_t width = 640, height = 360;
  const bool sized = argc == 5 && std::sscanf(argv[4], "%dx%d", &width, &height) == 2;
  if ((argc != 4 && !sized) || width <= 0 || height <= 0) {
    std::fprintf(stderr, "usage: scale_instructions window|rows|columns SETTLE PICTURES [WxH]\n");
    return 2;
  }
  const std::string pass = argv[1];
  const int settle = std::atoi(argv[2]), pictures = std::atoi(argv[3]);
  if (settle < 1 || pictures < 1 || (pass != "window" && pass != "rows" && pass != "columns")) {
    std::fprintf(stderr, "scale_instructions: bad arguments\n");
    return 2;
  }
  std::vector<uint8_t> picture(i420_buffer_size(source_width, source_height));
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 7 + i / 1280);
  std::vector<uint8_t> target(i420_buffer_size(width, height));
  i420_scaler scaler;
  if (!scaler.init(source_width, source_height, width, height)) return 1;
  const double ratio = double(source_width) / width;
  plane_passes planes[3] = {{source_width, source_height, width, height, ratio},
                            {source_width / 2, source_height / 2, width / 2, height / 2, ratio},
                            {source_width / 2, source_height / 2, width / 2, height / 2, ratio}};
  const vector_kernels kernels = cpu_vector_kernels();
  auto one = [&] {
    if (pass == "window") {
      scaler.scale_window(picture.data(), {source_width, source_height, 0, 0}, target.data());
      return;
    }
    size_t offset = 0;
    for (plane_passes& p : planes) {
      const int32_t rows_out = int32_t(p.rows.start.size());
      const uint8_t* rows[16];
      for (int32_t y = 0; y < rows_out; ++y) {
        uint8_t* out = p.out.data() + size_t(y) * size_t(p.target_width);
        if (pass == "rows") {
          for (int32_t k = 0; k < p.rows.taps; ++k)
            rows[k] =
                picture.data() + offset + size_t(p.rows.start[size_t(y)] + k) * size_t(p.width);
          scale_rows(rows, &p.rows.weights[size_t(y) * size_t(p.rows.taps)], p.rows.taps, p.width,
                     p.row.data(), kernels);
        } else {
          scale_columns(p.row.data(), p.columns, p.target_width, out, kernels);
        }
      }
      offset += size_t(p.width) * size_t(source_height) / (offset == 0 ? 1 : 2);
    }
  };
  for (int n = 0; n < settle; ++n) one();
  bench::mark_instructions(1);
  for (int n = 0; n < pictures; ++n) one();
  bench::mark_instructions(2);
  std::printf("pictures %d\nkernels %d\n", pictures, int(kernels));
  return 0;
}
