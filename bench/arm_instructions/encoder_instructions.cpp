// SPDX-License-Identifier: LGPL-2.1-or-later
// x264 alone: the stream's encoder settings on pictures converted beforehand
// by pushback's own conversion, for counting under qemu-arm with
// instruction_count_plugin.c. Ours minus this is our own share.
//
//   encoder_instructions KIND SETTLE PICTURES 30fps|1000s [sub]
//
// The count runs over PICTURES encodes after SETTLE (marks 1 and 2). With
// "sub" the pictures are the sub-stream's of VLRTSP_SUBSTREAM (WxH), scaled
// by the intake from the main pictures, and encoded at that size.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench/arm_instructions/input_pictures.h"
#include "bench/arm_instructions/instruction_mark.h"
#include "bench/arm_instructions/x264_settings.h"
#include "stream/frame_intake.h"
#include "stream/frame_queue.h"
#include "stream/picture_convert.h"
#include "stream/stream_pipeline.h"
#include "stream/substream_setting.h"

namespace {

using namespace bench;

// The distinct pictures (width x height) as the stream's queue hands them to
// its encoder.
std::vector<std::vector<uint8_t>> converted(input_pictures& input, picture_stream& stream,
                                            int width, int height) {
  std::vector<std::vector<uint8_t>> planes;
  const size_t size = i420_buffer_size(width, height);
  for (int n = 0; n < distinct_pictures; ++n) {
    input.push(n, [](const void* data, int bit_depth, int significant_bits, int channels) {
      pushback_frame(data, input_width, input_height, output_width, output_height, bit_depth,
                     significant_bits, channels);
    });
    for (picture_stream* each : {&pipeline.main, &pipeline.sub}) {
      std::lock_guard<std::mutex> hold(each->pipeline_mutex);
      uint8_t* frame = each->queue ? each->queue->pop() : nullptr;
      if (!frame) continue;
      if (each == &stream) planes.emplace_back(frame, frame + size);
      each->queue->recycle(frame);
    }
  }
  teardown_pipeline();
  return planes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::strcmp(argv[5], "sub") == 0)) {
    std::fprintf(stderr,
                 "usage: encoder_instructions KIND SETTLE PICTURES 30fps|1000s [sub] (KIND: %s)\n",
                 input_pictures::kinds());
    return 2;
  }
  input_pictures input(argv[1]);
  const int settle = std::atoi(argv[2]), pictures = std::atoi(argv[3]);
  const rate_timing timing = timing_named(argv[4]);
  if (!input.valid() || settle < 1 || pictures < 1 || timing == rate_timing::unknown) {
    std::fprintf(stderr, "encoder_instructions: bad arguments\n");
    return 2;
  }
  int width = output_width, height = output_height;
  picture_stream* stream = &pipeline.main;
  if (argc == 6) {
    std::string reason;
    const char* text = std::getenv(substream_variable);
    const substream_setting setting = parse_substream_setting(text ? text : "", reason);
    if (!setting.on() || setting.every != 1) {
      std::fprintf(stderr, "encoder_instructions: sub needs %s=WxH\n", substream_variable);
      return 2;
    }
    set_substream_setting(setting);
    width = setting.width;
    height = setting.height;
    stream = &pipeline.sub;
  }
  const std::vector<std::vector<uint8_t>> planes = converted(input, *stream, width, height);
  AVCodecContext* context = open_x264(width, height, timing, true);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  if (planes.size() != size_t(distinct_pictures) || !context || !frame || !packet) {
    std::fprintf(stderr, "encoder_instructions: no pictures or no encoder\n");
    return 1;
  }
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  frame->linesize[0] = width;
  frame->linesize[1] = frame->linesize[2] = width / 2;
  const size_t luma = size_t(width) * height;
  uint64_t bytes = 0;
  for (int n = 0; n < settle + pictures; ++n) {
    if (n == settle) {
      mark_instructions(1);
      bytes = 0;
    }
    // Lent, not copied, as the stream lends the queue's buffer.
    auto* data = const_cast<uint8_t*>(planes[size_t(n % distinct_pictures)].data());
    frame->data[0] = data;
    frame->data[1] = data + luma;
    frame->data[2] = data + luma + luma / 4;
    frame->pts = pts_ms(n);
    if (avcodec_send_frame(context, frame) < 0 || avcodec_receive_packet(context, packet) < 0) {
      std::fprintf(stderr, "encoder_instructions: picture %d not encoded\n", n);
      return 1;
    }
    bytes += uint64_t(packet->size);
    av_packet_unref(packet);
  }
  mark_instructions(2);
  std::printf("pictures %d\nbytes_per_picture %.0f\n", pictures, double(bytes) / pictures);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return 0;
}
