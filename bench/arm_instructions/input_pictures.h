// SPDX-License-Identifier: LGPL-2.1-or-later
// The inputs whose instructions per picture are counted: the benchmark's
// chart and texture as RGB24 (bench/bench_pictures.h), and the chart as an
// 8-bit RGGB mosaic that goes through RAWPROC_DeBayer first (the demo's path),
// as 12-bit RGB in 16-bit samples, and as 8-bit grey. All 1920x1080 in,
// 1280x720 out.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_pictures.h"
#include "include/rawproc.h"

namespace bench {

class input_pictures {
 public:
  explicit input_pictures(const std::string& kind) : kind_(kind) {
    if (kind == "texture") {
      rgb_ = paint_pictures(texture);
      return;
    }
    if (kind != "chart" && kind != "bayer8" && kind != "rgb16" && kind != "grey8") return;
    const std::vector<std::vector<uint8_t>> chart = paint_pictures(bench::chart);
    if (kind == "chart") rgb_ = chart;
    for (const std::vector<uint8_t>& picture : chart) {
      if (kind == "bayer8") samples_.push_back(mosaic_of(picture));
      if (kind == "rgb16") wide_.push_back(widened(picture));
      if (kind == "grey8") samples_.push_back(grey_of(picture));
    }
    if (kind == "bayer8") demosaiced_.resize(picture_bytes);
  }

  bool valid() const { return !rgb_.empty() || !samples_.empty() || !wide_.empty(); }
  static const char* kinds() { return "chart, texture, bayer8, rgb16 or grey8"; }

  // Hands picture n (of distinct_pictures, in turn) to push(data, bit_depth,
  // significant_bits, channels); the mosaic is demosaiced first, as the demo
  // does with each camera picture.
  template <typename Push>
  void push(int n, Push push) {
    const size_t i = static_cast<size_t>(n % distinct_pictures);
    if (!rgb_.empty()) {
      push(rgb_[i].data(), 8, 8, 3);
    } else if (!wide_.empty()) {
      push(wide_[i].data(), 16, 12, 3);
    } else if (kind_ == "grey8") {
      push(samples_[i].data(), 8, 8, 1);
    } else {
      RAWPROC_DeBayer(samples_[i].data(), demosaiced_.data(), input_width, input_height,
                      RAWPROC_FOURCC_RGGB, 8, RAWPROC_OUT_RGB24, 0);
      push(demosaiced_.data(), 8, 8, 3);
    }
  }

 private:
  // R G on even rows, G B on odd rows.
  static std::vector<uint8_t> mosaic_of(const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> mosaic(static_cast<size_t>(input_width) * input_height);
    for (int y = 0; y < input_height; ++y)
      for (int x = 0; x < input_width; ++x) {
        const size_t at = static_cast<size_t>(y) * input_width + x;
        mosaic[at] = rgb[at * 3 + static_cast<size_t>((y & 1) + (x & 1))];
      }
    return mosaic;
  }
  // 12 significant bits, as the demo's 16-bit sensor gives them.
  static std::vector<uint16_t> widened(const std::vector<uint8_t>& rgb) {
    std::vector<uint16_t> wide(rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i)
      wide[i] = static_cast<uint16_t>(rgb[i] << 4 | rgb[i] >> 4);
    return wide;
  }
  static std::vector<uint8_t> grey_of(const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> grey(rgb.size() / 3);
    for (size_t i = 0; i < grey.size(); ++i)
      grey[i] = static_cast<uint8_t>((rgb[i * 3] + 2 * rgb[i * 3 + 1] + rgb[i * 3 + 2]) / 4);
    return grey;
  }

  std::string kind_;
  std::vector<std::vector<uint8_t>> rgb_;
  std::vector<std::vector<uint8_t>> samples_;
  std::vector<std::vector<uint16_t>> wide_;
  std::vector<uint8_t> demosaiced_;
};

}  // namespace bench
