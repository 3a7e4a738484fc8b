// SPDX-License-Identifier: LGPL-2.1-or-later
// Scaling one I420 picture, 1920x1080 to 1280x720: the pipeline's scaler on
// a whole picture, its luma plane with the plain, the 128-bit and the 256-bit
// kernels, and swscale's bilinear scaler on one thread. Pushback's conversion with the
// scaling in it is in stream_intake_bench.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <vector>

#include "stream/picture_convert.h"
#include "stream/picture_scale.h"

namespace {

// Compares ways of scaling the same synthetic picture by a factor of 1.5 in each direction.
// Buffers, filters and contexts are set up before the timed loops, so only the scaling is
// measured. The plain-rows case drives the row and column kernels directly on luma, while the
// other two scale all three planes and can be compared with each other.
constexpr int32_t in_w = 1920, in_h = 1080, out_w = 1280, out_h = 720;

struct i420_picture {
  int32_t width, height;
  std::vector<uint8_t> bytes;

  i420_picture(int32_t w, int32_t h) : width(w), height(h), bytes(i420_buffer_size(w, h)) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 7) ^ (i >> 11));
  }
  uint8_t* plane(int k) {
    const i420_layout layout = layout_of_i420(width, height);
    // The planes are packed as Y, U, V. For 1920x1080 they start at bytes 0, 2073600 and 2592000.
    return bytes.data() + (k == 0 ? 0 : layout.luma_size + (k - 1) * layout.chroma_size);
  }
  int32_t stride(int k) const {
    return k == 0 ? width : int32_t(layout_of_i420(width, height).chroma_width);
  }
};

void BM_ScalePicture(benchmark::State& state) {
  i420_picture in(in_w, in_h), out(out_w, out_h);
  i420_scaler scaler;
  // After SkipWithError the timed loop isn't entered, so scale is never called on a scaler that
  // failed to initialize.
  if (!scaler.init(in_w, in_h, out_w, out_h)) state.SkipWithError("init");
  for (auto _ : state) {
    scaler.scale(in.bytes.data(), out.bytes.data());
    benchmark::DoNotOptimize(out.bytes.data());
  }
}

void BM_ScalePlainRows(benchmark::State& state) {
  const auto kernels = vector_kernels(state.range(0));
  // The comparison relies on the enum being ordered, with higher values needing more of the
  // processor. An unsupported kernel is skipped before it can run.
  if (kernels > cpu_vector_kernels()) state.SkipWithError("kernels not run by this processor");
  i420_picture in(in_w, in_h);
  const scale_filter rows = make_scale_filter(in_h, out_h, double(in_h) / out_h, 1);
  const scale_filter columns = make_scale_filter(in_w, out_w, double(in_w) / out_w, 4);
  std::vector<int16_t> row(size_t(in_w) + 16);
  std::vector<uint8_t> out(out_w);
  // One pointer per vertical filter tap, set anew for each output row.
  std::vector<const uint8_t*> sources(size_t(rows.taps));
  for (auto _ : state) {
    for (int32_t y = 0; y < out_h; ++y) {
      // Output row y blends rows.taps consecutive input rows beginning at rows.start[y]. Its
      // weights begin at y * taps, as the filter stores them row after row.
      for (int32_t k = 0; k < rows.taps; ++k)
        sources[size_t(k)] = in.bytes.data() + size_t(rows.start[size_t(y)] + k) * in_w;
      scale_rows(sources.data(), &rows.weights[size_t(y) * size_t(rows.taps)], rows.taps, in_w,
                 row.data(), kernels);
      // Narrows the blended full-width row to 1280 samples. Each output row overwrites the last in
      // out, so no whole picture is written here.
      scale_columns(row.data(), columns, out_w, out.data(), kernels);
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_SwscaleBilinear(benchmark::State& state) {
  i420_picture in(in_w, in_h), out(out_w, out_h);
  SwsContext* context = sws_getContext(in_w, in_h, AV_PIX_FMT_YUV420P, out_w, out_h,
                                       AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  const uint8_t* source[3] = {in.plane(0), in.plane(1), in.plane(2)};
  uint8_t* target[3] = {out.plane(0), out.plane(1), out.plane(2)};
  const int source_strides[3] = {in.stride(0), in.stride(1), in.stride(2)};
  const int target_strides[3] = {out.stride(0), out.stride(1), out.stride(2)};
  for (auto _ : state) {
    // Passes the whole picture as one slice, from row 0 for in_h rows.
    sws_scale(context, source, source_strides, 0, in_h, target, target_strides);
    benchmark::DoNotOptimize(out.bytes.data());
  }
  sws_freeContext(context);
}

BENCHMARK(BM_ScalePicture)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScalePlainRows)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SwscaleBilinear)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
