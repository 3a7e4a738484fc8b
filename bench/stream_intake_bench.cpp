// Conversion cost of the pushback path for a 1920x1080 frame in each format.
// The 16-bit path scales each sample with one multiply and shift.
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
  std::lock_guard<std::mutex> hold(pipeline.pipeline_mutex);
  if (pipeline.queue) pipeline.queue->recycle(pipeline.queue->pop());
}

void run_pushback(benchmark::State& state, int32_t bit_depth, int32_t significant_bits,
                  int32_t channels) {
  const size_t samples = size_t(width) * height * size_t(channels);
  std::vector<uint16_t> wide(samples);
  std::vector<uint8_t> narrow(samples);
  for (size_t i = 0; i < samples; ++i) {
    wide[i] = uint16_t((i * 7) & ((1u << significant_bits) - 1));
    narrow[i] = uint8_t(i * 7);
  }
  const void* data = bit_depth == 16 ? static_cast<const void*>(wide.data()) : narrow.data();
  teardown_pipeline();
  pushback_frame(data, width, height, 1280, 720, bit_depth, significant_bits, channels);  // builds
  take_frame();
  for (auto _ : state) {
    pushback_frame(data, width, height, 1280, 720, bit_depth, significant_bits, channels);
    take_frame();
  }
  teardown_pipeline();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(samples) * (bit_depth / 8));
}

void BM_PushbackRgb8(benchmark::State& state) { run_pushback(state, 8, 8, 3); }
void BM_PushbackGrey8(benchmark::State& state) { run_pushback(state, 8, 8, 1); }
void BM_PushbackRgb16(benchmark::State& state) { run_pushback(state, 16, 12, 3); }
void BM_PushbackGrey16(benchmark::State& state) { run_pushback(state, 16, 12, 1); }

BENCHMARK(BM_PushbackRgb8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushbackGrey8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushbackRgb16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushbackGrey16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
