// SPDX-License-Identifier: LGPL-2.1-or-later
// Encoding cost of one 1280x720 picture (scaled from 1920x1080, or cut from
// it at that size), and the allocations of
// the steady per-frame path (pushback, fetch, release), counted by wrapping
// the C allocator of this executable.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_pictures.h"
#include "stream/access_unit_source.h"
#include "stream/frame_intake.h"
#include "stream/picture_scale.h"
#include "stream/stream_pipeline.h"
#include "stream/video_encoder.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define COUNT_ALLOCATIONS 0
#else
#define COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<uint64_t> allocations{0};
}

#if COUNT_ALLOCATIONS
// glibc's own entry points under the names the rest of the process calls.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  *out = __libc_memalign(alignment, size);
  return *out ? 0 : ENOMEM;
}
void* aligned_alloc(size_t alignment, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
void* memalign(size_t alignment, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
}
#endif

namespace {

constexpr int32_t in_w = 1920, in_h = 1080, out_w = 1280, out_h = 720;

// A chart with some texture so the encoder has real work.
std::vector<uint8_t> make_chart() {
  std::vector<uint8_t> rgb(size_t(in_w) * in_h * 3);
  for (int y = 0; y < in_h; ++y)
    for (int x = 0; x < in_w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * in_w + x) * 3];
      p[0] = uint8_t(x * 255 / in_w);
      p[1] = uint8_t(y * 255 / in_h);
      p[2] = uint8_t((x ^ y) & 0xFF);
    }
  return rgb;
}

// Encodes the queued picture of the benchmark's chart (range 0: 1) or texture
// (0) over and over: scaled from 1920x1080 by pushback's conversion (range 1:
// 1), or the centre of it at the output size (0). Either way this is the
// encoder's own share; the scaling is in stream_intake_bench.
void BM_EncodeFrame(benchmark::State& state) {
  const bool scaled = state.range(1) != 0;
  const int32_t from_w = scaled ? in_w : out_w, from_h = scaled ? in_h : out_h;
  video_encoder encoder;
  if (!encoder.enc_init(from_w, from_h, out_w, out_h)) {
    state.SkipWithError("encoder did not open");
    return;
  }
  const std::vector<uint8_t> picture =
      bench::paint_pictures(static_cast<bench::picture_kind>(state.range(0)))[0];
  // At the output size, the centre of the picture.
  const crop_geometry crop =
      scaled ? encoder.crop() : crop_geometry{out_w, out_h, (in_w - out_w) / 2, (in_h - out_h) / 2};
  const frame_description host_frame = {picture.data(), in_w, in_h, out_w, out_h, 8, 8, 3};
  std::vector<uint8_t> frame(i420_buffer_size(out_w, out_h) + encoder_input_padding);
  i420_scaler scaler;
  if (scaled && scaler.init(crop.width, crop.height, out_w, out_h))
    convert_to_scaled_i420(host_frame, crop, scaler, nullptr, frame.data());
  else
    convert_to_i420(host_frame, crop, nullptr, frame.data());
  uint64_t units = 0, bytes = 0;
  for (auto _ : state) {
    nal_unit_slot slots[NAL_SLOT_COUNT] = {};
    uint32_t timestamp = 0;
    const int count = encoder.encode_frame(frame.data(), slots, &timestamp);
    for (int i = 0; i < count; ++i) bytes += slots[i].size;
    units += uint64_t(count);
    release_nal_units(slots);
  }
  state.counters["nal_units_per_picture"] = double(units) / double(state.iterations());
  state.counters["bytes_per_picture"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_EncodeFrame)
    ->ArgNames({"chart", "scaled"})
    ->ArgsProduct({{bench::texture, bench::chart}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The whole per-frame road in steady state: convert and queue, pull and
// encode, free the units.
void BM_SteadyFramePath(benchmark::State& state) {
  const std::vector<uint8_t> chart = make_chart();
  teardown_pipeline();
  uint64_t units = 0;
  auto one_frame = [&] {
    pushback_frame(chart.data(), in_w, in_h, out_w, out_h, 8, 8, 3);
    nal_unit_slot slots[NAL_SLOT_COUNT] = {};
    uint32_t timestamp = 0, build = 0;
    const int count =
        fetch_access_unit(pipeline.main, slots, &timestamp, &build, fetch_mode_access_unit);
    release_nal_units(slots);
    return count;
  };
  for (int i = 0; i < 5; ++i)  // build, scaler, buffers, encoder warm-up
    one_frame();
  const uint64_t before = allocations.load();
  for (auto _ : state) units += uint64_t(one_frame());
  const uint64_t counted = allocations.load() - before;
  teardown_pipeline();
  const double frames = double(state.iterations());
  state.counters["nal_units_per_frame"] = double(units) / frames;
  if (COUNT_ALLOCATIONS) {
    state.counters["allocations_per_frame"] = double(counted) / frames;
    state.counters["other_allocations_per_frame"] = double(counted - units) / frames;
  }
}
BENCHMARK(BM_SteadyFramePath)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
