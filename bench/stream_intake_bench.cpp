// SPDX-License-Identifier: LGPL-2.1-or-later
// Conversion cost of the pushback path for a 1920x1080 frame in each format,
// scaled to 1280x720, as wall time and as the CPU of all of pushback's
// threads. The 16-bit path scales each sample with one multiply and shift.
// The cold case takes 8 frames in turn, more than the caches hold, as a
// camera's fresh frames come from memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "stream/frame_intake.h"
#include "stream/frame_queue.h"
#include "stream/stream_pipeline.h"

namespace {

constexpr int32_t width = 1920, height = 1080;

void take_frame() {
  std::lock_guard<std::mutex> hold(pipeline.main.pipeline_mutex);
  if (pipeline.main.queue) pipeline.main.queue->recycle(pipeline.main.queue->pop());
}

void run_pushback(benchmark::State& state, int32_t bit_depth, int32_t significant_bits,
                  int32_t channels, int frames = 1) {
  const size_t samples = size_t(width) * height * size_t(channels);
  std::vector<std::vector<uint16_t>> wide(size_t(frames), std::vector<uint16_t>(samples, 0));
  std::vector<std::vector<uint8_t>> narrow(size_t(frames), std::vector<uint8_t>(samples, 0));
  for (int f = 0; f < frames; ++f)
    for (size_t i = 0; i < samples; ++i) {
      wide[size_t(f)][i] = uint16_t((i * 7 + size_t(f)) & ((1u << significant_bits) - 1));
      narrow[size_t(f)][i] = uint8_t(i * 7 + size_t(f));
    }
  auto data = [&](size_t n) -> const void* {
    const size_t f = n % size_t(frames);
    return bit_depth == 16 ? static_cast<const void*>(wide[f].data()) : narrow[f].data();
  };
  teardown_pipeline();
  pushback_frame(data(0), width, height, 1280, 720, bit_depth, significant_bits,
                 channels);  // builds
  take_frame();
  size_t n = 0;
  for (auto _ : state) {
    pushback_frame(data(++n), width, height, 1280, 720, bit_depth, significant_bits, channels);
    take_frame();
  }
  teardown_pipeline();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(samples) * (bit_depth / 8));
}

void BM_PushbackRgb8(benchmark::State& state) { run_pushback(state, 8, 8, 3); }
void BM_PushbackRgb8Cold(benchmark::State& state) { run_pushback(state, 8, 8, 3, 8); }
void BM_PushbackGrey8(benchmark::State& state) { run_pushback(state, 8, 8, 1); }
void BM_PushbackRgb16(benchmark::State& state) { run_pushback(state, 16, 12, 3); }
void BM_PushbackGrey16(benchmark::State& state) { run_pushback(state, 16, 12, 1); }

BENCHMARK(BM_PushbackRgb8)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_PushbackRgb8Cold)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_PushbackGrey8)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_PushbackRgb16)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_PushbackGrey16)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
