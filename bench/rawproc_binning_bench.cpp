// SPDX-License-Identifier: LGPL-2.1-or-later
// Binning speed on one thread, next to OpenCV's area resize when available.
// The frame is binned in place over and over: the work does not depend on the
// sample values, so it is not restored between iterations.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "rawproc.h"
#include "rawproc/binning.h"

#ifdef HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Times halving and stronger reductions of a 1920x1080 frame through the library call, the scalar
// reference and, where built in, OpenCV. Every case fills its frame before the timed loop and
// reports input bytes per second, leaving the smaller output out of the figure.
constexpr unsigned picture_width = 1920, picture_height = 1080;

std::vector<uint8_t> random_bytes(size_t n) {
  // The fixed seed gives every case and every run the same byte sequence.
  std::mt19937 random(1);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = uint8_t(random());
  return bytes;
}

// Arguments: bin, format, bayer, mode.
void BM_Binning(benchmark::State& state) {
  const unsigned bin = unsigned(state.range(0));
  const uint8_t format = uint8_t(state.range(1)), bayer = uint8_t(state.range(2)),
                mode = uint8_t(state.range(3));
  // Bytes per pixel: 3 for RGB24, 1 for RAW8 and 2 for any other format, so a RAW12 frame takes
  // 1920 * 1080 * 2 = 4147200 bytes.
  const size_t element = format == RAWPROC_FORMAT_RGB24 ? 3 : format == RAWPROC_FORMAT_RAW8 ? 1 : 2;
  std::vector<uint8_t> frame = random_bytes(size_t(picture_width) * picture_height * element);
  for (auto _ : state) {
    RAWPROC_Binning(frame.data(), picture_width, picture_height, bin, format, bayer, mode);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
// Each Args row is read by position through state.range(0) to range(3); the names only label the
// report, so a reordering must be made in both places.
BENCHMARK(BM_Binning)
    ->ArgNames({"bin", "format", "bayer", "mode"})
    ->Args({2, RAWPROC_FORMAT_RAW8, 0, RAWPROC_MODE_MEAN})
    ->Args({2, RAWPROC_FORMAT_RAW8, 0, RAWPROC_MODE_SATURATE})
    ->Args({2, RAWPROC_FORMAT_RAW8, 1, RAWPROC_MODE_MEAN})
    ->Args({3, RAWPROC_FORMAT_RAW8, 0, RAWPROC_MODE_MEAN})
    ->Args({4, RAWPROC_FORMAT_RAW8, 0, RAWPROC_MODE_MEAN})
    ->Args({2, RAWPROC_FORMAT_RAW12, 0, RAWPROC_MODE_MEAN})
    ->Args({2, RAWPROC_FORMAT_RAW12, 1, RAWPROC_MODE_SATURATE})
    ->Args({4, RAWPROC_FORMAT_RAW12, 1, RAWPROC_MODE_MEAN})
    ->Args({2, RAWPROC_FORMAT_RGB24, 0, RAWPROC_MODE_MEAN})
    ->Unit(benchmark::kMicrosecond);

void BM_BinningScalarReference_Raw8_Bin2_Mean(benchmark::State& state) {
  std::vector<uint8_t> frame = random_bytes(size_t(picture_width) * picture_height);
  // Filled by position, with an output of 960x540. It matches the first Args row above (bin 2,
  // RAW8, bayer 0, mean), which is the one to compare it with.
  rawproc::BinJob job{frame.data(),
                      picture_width,
                      picture_height,
                      picture_width / 2,
                      picture_height / 2,
                      2,
                      rawproc::SampleClass::raw8,
                      false,
                      rawproc::Combine::mean,
                      255};
  for (auto _ : state) {
    rawproc::bin_frame_reference(job);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(BM_BinningScalarReference_Raw8_Bin2_Mean)->Unit(benchmark::kMicrosecond);

#ifdef HAVE_OPENCV
void BM_OpenCV_ResizeArea_Half_8bit(benchmark::State& state) {
  // Keeps OpenCV from spreading the resize over several threads, which would spoil the
  // single-thread comparison.
  cv::setNumThreads(1);
  std::vector<uint8_t> frame = random_bytes(size_t(picture_width) * picture_height);
  // The Mat wraps the vector's memory without copying, so frame must outlive it.
  const cv::Mat src(picture_height, picture_width, CV_8UC1, frame.data());
  // Rows come before columns. With the size and type already right, resize reuses this buffer
  // instead of allocating inside the loop.
  cv::Mat dst(picture_height / 2, picture_width / 2, CV_8UC1);
  for (auto _ : state) {
    cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(dst.data);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(BM_OpenCV_ResizeArea_Half_8bit)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
