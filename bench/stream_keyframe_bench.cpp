// SPDX-License-Identifier: LGPL-2.1-or-later
// What a keyframe interval saves on a camera-like scene: a slow pan over a
// textured image with fresh sensor noise in every picture, 1280x720 at 30 a
// second, CRF 23. For intervals 1, 30 and 60: bytes a second of stream and
// PSNR of the decoded pictures against the encoder's input (the time covers
// the decoding and comparing too).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "server/nal_unit_slot.h"
#include "stream/keyframe_interval.h"
#include "stream/picture_convert.h"
#include "stream/video_encoder.h"

namespace {

// Builds a synthetic pan of 90 raw pictures once, then encodes and decodes it in memory for each
// keyframe interval. Stream bytes, squared error and sample counts gather in one stream_figures,
// from which the benchmark derives its rate and PSNR counters. The interval is a process-wide
// setting, so it is set before the encoder is created and put back to the default afterwards.
constexpr int width = 1280, height = 720, pictures = 90, rate = 30;
// The last picture, n = 89, starts 178 columns in and reads up to column 1457 of the image's 1460.
// A faster pan needs a wider margin.
constexpr int pan_margin = 2 * pictures;

// Smooth shapes and fine detail, wider than the picture so that it pans.
std::vector<uint8_t> textured_image() {
  const int w = width + pan_margin;
  std::vector<uint8_t> luma(size_t(w) * height);
  // The fixed seed gives the same image in every run, so figures for different intervals stay
  // comparable.
  std::mt19937 detail(5);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < w; ++x) {
      const double shape =
          60 * std::sin(x / 37.0) * std::cos(y / 23.0) + 40 * std::sin((x + y) / 91.0);
      const int fine = int(detail() % 24);
      // The shape stays within +-100 and the detail within 0 to 23, so values run from 20 to 243
      // and leave room for the noise added later.
      luma[size_t(y) * w + x] = uint8_t(std::min(255.0, std::max(0.0, 120 + shape + fine)));
    }
  return luma;
}

// The I420 pictures of the pan: two pixels a picture, noise of +-4 on luma.
std::vector<std::vector<uint8_t>> camera_pan() {
  const std::vector<uint8_t> image = textured_image();
  const i420_layout layout = layout_of_i420(width, height);
  std::mt19937 noise(11);
  std::vector<std::vector<uint8_t>> out;
  for (int n = 0; n < pictures; ++n) {
    // The size includes the encoder's input padding, which lies past the I420 data and keeps the
    // fill value 128.
    std::vector<uint8_t> picture(i420_buffer_size(width, height) + encoder_input_padding, 128);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const int value =
            image[size_t(y) * (width + pan_margin) + x + 2 * n] + int(noise() % 9) - 4;
        picture[size_t(y) * width + x] = uint8_t(std::min(255, std::max(0, value)));
      }
    // One loop covers both chroma planes, which lie back to back after luma. Values depend on the
    // row only, from 118 to 137, so chroma neither pans nor carries noise.
    for (uint32_t i = 0; i < 2 * layout.chroma_size; ++i)
      picture[layout.luma_size + i] = uint8_t(118 + (i / layout.chroma_width) % 20);
    out.push_back(std::move(picture));
  }
  return out;
}

// Returns the summed squared difference over the three planes and adds the number of compared
// samples to samples, 1382400 for a 1280x720 picture. Decoded rows are stepped by linesize, which
// can exceed the width, while input rows are packed.
double squared_error(const AVFrame* decoded, const std::vector<uint8_t>& input, double& samples) {
  const i420_layout layout = layout_of_i420(width, height);
  const uint8_t* planes[3] = {input.data(), input.data() + layout.luma_size,
                              input.data() + layout.luma_size + layout.chroma_size};
  double sum = 0;
  for (int p = 0; p < 3; ++p) {
    const int w = p ? width / 2 : width, h = p ? height / 2 : height;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double d =
            double(decoded->data[p][y * decoded->linesize[p] + x]) - planes[p][y * w + x];
        sum += d * d;
      }
    samples += double(w) * h;
  }
  return sum;
}

struct stream_figures {
  uint64_t bytes = 0;
  double squared = 0, samples = 0;
};

// Encodes the pan at the interval and decodes each picture as it comes.
stream_figures encode_and_decode(const std::vector<std::vector<uint8_t>>& pan) {
  stream_figures figures;
  video_encoder encoder;
  if (encoder.enc_init(width, height, width, height) != 1) return figures;
  AVCodecContext* decoder = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
  avcodec_open2(decoder, decoder->codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<uint8_t> bytes;
  nal_unit_slot sets[NAL_SLOT_COUNT] = {};
  const int set_count = encoder.get_parameter_sets(sets);
  for (int i = 0; i < set_count; ++i) {
    // The parameter sets stay in bytes and so go to the decoder ahead of the first picture's
    // units. They aren't counted in figures.bytes.
    bytes.insert(bytes.end(), sets[i].data, sets[i].data + sets[i].size);
    std::free(sets[i].data);
  }
  for (const std::vector<uint8_t>& picture : pan) {
    nal_unit_slot slots[NAL_SLOT_COUNT] = {};
    uint32_t timestamp = 0;
    const int count = encoder.encode_frame(picture.data(), slots, &timestamp);
    for (int i = 0; i < count; ++i) {
      figures.bytes += slots[i].size;
      bytes.insert(bytes.end(), slots[i].data, slots[i].data + slots[i].size);
      std::free(slots[i].data);
    }
    // libavcodec may read past the end of a packet, so zeroed padding follows the data but is left
    // out of packet->size.
    bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = bytes.data();
    packet->size = int(bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    // The output is compared with the picture just sent, which relies on encoder and decoder
    // adding no delay. A picture without output adds its bytes but no samples.
    if (avcodec_send_packet(decoder, packet) >= 0 && avcodec_receive_frame(decoder, frame) == 0)
      figures.squared += squared_error(frame, picture, figures.samples);
    bytes.clear();
  }
  packet->data = nullptr;
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  return figures;
}

void BM_CameraPanAtKeyframeInterval(benchmark::State& state) {
  static const std::vector<std::vector<uint8_t>> pan = camera_pan();
  set_keyframe_interval(int32_t(state.range(0)));
  stream_figures figures;
  for (auto _ : state) figures = encode_and_decode(pan);
  set_keyframe_interval(default_keyframe_interval);
  // The mean is per sample, so luma weighs twice as much as both chroma planes together. With no
  // samples both this and the PSNR stay 0; a mean of 6.5025 would give 40 dB.
  const double mse = figures.samples > 0 ? figures.squared / figures.samples : 0;
  state.counters["bytes_per_second"] = double(figures.bytes) * rate / pictures;
  state.counters["psnr_db"] = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 0;
}

BENCHMARK(BM_CameraPanAtKeyframeInterval)
    ->Arg(1)
    ->Arg(30)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
