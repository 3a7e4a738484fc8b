// SPDX-License-Identifier: LGPL-2.1-or-later
// Demosaicing speed on one thread, next to OpenCV's bilinear Bayer conversion
// of the same frame when OpenCV is available and next to the memory-copy floor.
// Run with --benchmark_repetitions=5 or more: each case reports the min, median
// and max of the repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "rawproc.h"
#include "rawproc/demosaic.h"

#ifdef HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int picture_width = 1920, picture_height = 1080;

template <typename Sample>
std::vector<Sample> random_frame(unsigned bits) {
  std::mt19937 random(1);
  std::vector<Sample> frame(size_t(picture_width) * picture_height);
  for (Sample& s : frame) s = Sample(random() & ((1u << bits) - 1));
  return frame;
}

void set_counters(benchmark::State& state, size_t in_bytes, size_t out_bytes) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in_bytes + out_bytes));
}

// Per frame in milliseconds, with the spread of the repetitions beside the mean.
void frame_timing(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond);
  b->ComputeStatistics(
      "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics(
      "max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

// The memory-copy floor of a conversion: memcpy of a buffer the size of its
// input and of one the size of its output, each into a buffer of its own, so
// the copy moves the in + out bytes that the conversion's bytes_per_second
// counts. A conversion's time over this one is its ratio to the floor.
void BM_MemcpyFloor(benchmark::State& state, size_t in_bytes, size_t out_bytes) {
  const std::vector<uint8_t> in(in_bytes, 1), out(out_bytes, 2);
  std::vector<uint8_t> in_copy(in_bytes), out_copy(out_bytes);
  for (auto _ : state) {
    std::memcpy(in_copy.data(), in.data(), in_bytes);
    std::memcpy(out_copy.data(), out.data(), out_bytes);
    benchmark::DoNotOptimize(in_copy.data());
    benchmark::DoNotOptimize(out_copy.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, in_bytes, out_bytes);
}
constexpr size_t picture_pixels = size_t(picture_width) * picture_height;
BENCHMARK_CAPTURE(BM_MemcpyFloor, Rggb8_Rgb24, picture_pixels, picture_pixels * 3)
    ->Apply(frame_timing);
BENCHMARK_CAPTURE(BM_MemcpyFloor, Rggb12_Rgb48, picture_pixels * 2, picture_pixels * 6)
    ->Apply(frame_timing);
BENCHMARK_CAPTURE(BM_MemcpyFloor, Rggb12_Rgb24, picture_pixels * 2, picture_pixels * 3)
    ->Apply(frame_timing);

void BM_DeBayer_Rggb8_Rgb24(benchmark::State& state) {
  const std::vector<uint8_t> frame = random_frame<uint8_t>(8);
  std::vector<uint8_t> rgb(frame.size() * 3);
  for (auto _ : state) {
    RAWPROC_DeBayer(frame.data(), rgb.data(), picture_width, picture_height, RAWPROC_FOURCC_RGGB, 8,
                    24, 0);
    benchmark::DoNotOptimize(rgb.data());
  }
  set_counters(state, frame.size(), rgb.size());
}
BENCHMARK(BM_DeBayer_Rggb8_Rgb24)->Apply(frame_timing);

void BM_DeBayerScalarReference_Rggb8_Rgb24(benchmark::State& state) {
  const std::vector<uint8_t> frame = random_frame<uint8_t>(8);
  std::vector<uint8_t> rgb(frame.size() * 3);
  const rawproc::Mosaic<uint8_t> in{frame.data(), picture_width, picture_height, 1, 255};
  for (auto _ : state) {
    rawproc::demosaic_reference(in, rgb.data());
    benchmark::DoNotOptimize(rgb.data());
  }
  set_counters(state, frame.size(), rgb.size());
}
BENCHMARK(BM_DeBayerScalarReference_Rggb8_Rgb24)->Apply(frame_timing);

void BM_DeBayer_Rggb12_Rgb48(benchmark::State& state) {
  const std::vector<uint16_t> frame = random_frame<uint16_t>(12);
  std::vector<uint16_t> rgb(frame.size() * 3);
  for (auto _ : state) {
    RAWPROC_DeBayer(frame.data(), rgb.data(), picture_width, picture_height, RAWPROC_FOURCC_RGGB,
                    12, 48, 0);
    benchmark::DoNotOptimize(rgb.data());
  }
  set_counters(state, frame.size() * 2, rgb.size() * 2);
}
BENCHMARK(BM_DeBayer_Rggb12_Rgb48)->Apply(frame_timing);

void BM_DeBayer_Rggb12_Rgb24(benchmark::State& state) {
  const std::vector<uint16_t> frame = random_frame<uint16_t>(12);
  std::vector<uint8_t> rgb(frame.size() * 3);
  for (auto _ : state) {
    RAWPROC_DeBayer(frame.data(), rgb.data(), picture_width, picture_height, RAWPROC_FOURCC_RGGB,
                    12, 24, 0);
    benchmark::DoNotOptimize(rgb.data());
  }
  set_counters(state, frame.size() * 2, rgb.size());
}
BENCHMARK(BM_DeBayer_Rggb12_Rgb24)->Apply(frame_timing);

void BM_DeBayer_Yuyv_Rgb24(benchmark::State& state) {
  const std::vector<uint8_t> frame =
      random_frame<uint8_t>(8);  // 2 bytes a pixel: a 1920x540 picture
  std::vector<uint8_t> rgb(frame.size() / 2 * 3);
  for (auto _ : state) {
    RAWPROC_DeBayer(frame.data(), rgb.data(), picture_width, picture_height / 2,
                    RAWPROC_FOURCC_YUYV, 8, 24, 0);
    benchmark::DoNotOptimize(rgb.data());
  }
  set_counters(state, frame.size(), rgb.size());
}
BENCHMARK(BM_DeBayer_Yuyv_Rgb24)->Apply(frame_timing);

#ifdef HAVE_OPENCV
// OpenCV names Bayer patterns by the second row's pixels: its BayerBG is our RGGB.
void BM_OpenCV_BayerBG2RGB_8bit(benchmark::State& state) {
  cv::setNumThreads(1);
  std::vector<uint8_t> frame = random_frame<uint8_t>(8);
  const cv::Mat src(picture_height, picture_width, CV_8UC1, frame.data());
  cv::Mat dst(picture_height, picture_width, CV_8UC3);
  for (auto _ : state) {
    cv::cvtColor(src, dst, cv::COLOR_BayerBG2RGB);
    benchmark::DoNotOptimize(dst.data);
  }
  set_counters(state, frame.size(), frame.size() * 3);
}
BENCHMARK(BM_OpenCV_BayerBG2RGB_8bit)->Apply(frame_timing);

void BM_OpenCV_BayerBG2RGB_16bit(benchmark::State& state) {
  cv::setNumThreads(1);
  std::vector<uint16_t> frame = random_frame<uint16_t>(12);
  const cv::Mat src(picture_height, picture_width, CV_16UC1, frame.data());
  cv::Mat dst(picture_height, picture_width, CV_16UC3);
  for (auto _ : state) {
    cv::cvtColor(src, dst, cv::COLOR_BayerBG2RGB);
    benchmark::DoNotOptimize(dst.data);
  }
  set_counters(state, frame.size() * 2, frame.size() * 6);
}
BENCHMARK(BM_OpenCV_BayerBG2RGB_16bit)->Apply(frame_timing);
#endif

}  // namespace

BENCHMARK_MAIN();
