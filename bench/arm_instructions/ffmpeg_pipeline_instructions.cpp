// SPDX-License-Identifier: LGPL-2.1-or-later
// The same work as ours, built by hand on FFmpeg's libraries: sws_scale
// (bilinear) from 1920x1080 RGB24 to 1280x720 I420, libx264 with the stream's
// settings, each access unit packetized as RTP (single NAL unit packets and
// FU-A fragments of at most 1440 bytes, as ours) and sent by UDP to a socket
// on loopback, for counting under qemu-arm with instruction_count_plugin.c.
//
//   ffmpeg_pipeline_instructions chart|texture SETTLE PICTURES 30fps|1000s
//
// The count runs over PICTURES pictures after SETTLE (marks 1 and 2).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "bench/arm_instructions/instruction_mark.h"
#include "bench/arm_instructions/x264_settings.h"
#include "bench/bench_pictures.h"

namespace {

using namespace bench;

constexpr size_t payload_limit = 1440;

class rtp_sender {
 public:
  rtp_sender() {
    sink_ = socket(AF_INET, SOCK_DGRAM, 0);
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof to_;
    // The sink is bound and never read: the kernel drops what overflows it.
    if (bind(sink_, reinterpret_cast<sockaddr*>(&to_), sizeof to_) != 0 ||
        getsockname(sink_, reinterpret_cast<sockaddr*>(&to_), &length) != 0)
      fd_ = -1;
  }
  ~rtp_sender() {
    close(fd_);
    close(sink_);
  }
  bool usable() const { return fd_ >= 0; }

  // One access unit in Annex B form.
  void send_access_unit(const uint8_t* data, size_t size, uint32_t timestamp) {
    std::vector<std::pair<const uint8_t*, size_t>> units;
    size_t at = next_start(data, size, 0);
    while (at < size) {
      const size_t end = next_start(data, size, at);
      size_t last = end;
      while (last > at && data[last - 1] == 0) --last;  // the next start code's zeros
      units.emplace_back(data + at, last - at);
      at = end;
    }
    for (size_t i = 0; i < units.size(); ++i)
      send_unit(units[i].first, units[i].second, timestamp, i + 1 == units.size());
  }

 private:
  // Where the unit after the start code at or after from begins, or size.
  static size_t next_start(const uint8_t* data, size_t size, size_t from) {
    for (size_t i = from; i + 3 <= size; ++i)
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i + 3;
    return size;
  }

  void send_unit(const uint8_t* unit, size_t size, uint32_t timestamp, bool last) {
    if (size <= payload_limit) {
      send_packet(unit, size, nullptr, 0, timestamp, last);
      return;
    }
    const uint8_t header = unit[0];
    for (size_t at = 1; at < size;) {
      const size_t piece = std::min(payload_limit - 2, size - at);
      const uint8_t fu[2] = {
          uint8_t((header & 0xE0) | 28),
          uint8_t((at == 1 ? 0x80 : 0) | (at + piece == size ? 0x40 : 0) | (header & 0x1F))};
      send_packet(fu, 2, unit + at, piece, timestamp, last && at + piece == size);
      at += piece;
    }
  }

  void send_packet(const uint8_t* head, size_t head_size, const uint8_t* body, size_t body_size,
                   uint32_t timestamp, bool marker) {
    uint8_t packet[12 + payload_limit];
    packet[0] = 0x80;
    packet[1] = uint8_t((marker ? 0x80 : 0) | 96);
    packet[2] = uint8_t(sequence_ >> 8);
    packet[3] = uint8_t(sequence_);
    ++sequence_;
    for (int i = 0; i < 4; ++i) packet[4 + i] = uint8_t(timestamp >> (24 - 8 * i));
    std::memcpy(packet + 8, "\x12\x34\x56\x78", 4);
    std::memcpy(packet + 12, head, head_size);
    if (body_size) std::memcpy(packet + 12 + head_size, body, body_size);
    sendto(fd_, packet, 12 + head_size + body_size, 0, reinterpret_cast<sockaddr*>(&to_),
           sizeof to_);
  }

  int fd_ = -1, sink_ = -1;
  sockaddr_in to_{};
  uint16_t sequence_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc == 5 ? argv[1] : "";
  const int settle = argc == 5 ? std::atoi(argv[2]) : 0;
  const int pictures = argc == 5 ? std::atoi(argv[3]) : 0;
  const rate_timing timing = argc == 5 ? timing_named(argv[4]) : rate_timing::unknown;
  if ((kind != "chart" && kind != "texture") || settle < 1 || pictures < 1 ||
      timing == rate_timing::unknown) {
    std::fprintf(stderr,
                 "usage: ffmpeg_pipeline_instructions chart|texture SETTLE PICTURES 30fps|1000s\n");
    return 2;
  }
  const std::vector<std::vector<uint8_t>> input = paint_pictures(kind == "chart" ? chart : texture);
  SwsContext* scaler =
      sws_getContext(input_width, input_height, AV_PIX_FMT_RGB24, output_width, output_height,
                     AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  // Parameter sets in every IDR's packet: ours sends them before each too.
  AVCodecContext* context = open_x264(output_width, output_height, timing, false);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  rtp_sender sender;
  if (!scaler || !context || !frame || !packet || !sender.usable()) {
    std::fprintf(stderr, "ffmpeg_pipeline_instructions: could not set up\n");
    return 1;
  }
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = output_width;
  frame->height = output_height;
  if (av_frame_get_buffer(frame, 32) < 0) return 1;
  uint64_t bytes = 0;
  for (int n = 0; n < settle + pictures; ++n) {
    if (n == settle) {
      mark_instructions(1);
      bytes = 0;
    }
    const uint8_t* source[1] = {input[size_t(n % distinct_pictures)].data()};
    const int stride[1] = {input_width * 3};
    if (av_frame_make_writable(frame) < 0) return 1;
    sws_scale(scaler, source, stride, 0, input_height, frame->data, frame->linesize);
    frame->pts = pts_ms(n);
    if (avcodec_send_frame(context, frame) < 0 || avcodec_receive_packet(context, packet) < 0) {
      std::fprintf(stderr, "ffmpeg_pipeline_instructions: picture %d not encoded\n", n);
      return 1;
    }
    bytes += uint64_t(packet->size);
    sender.send_access_unit(packet->data, size_t(packet->size), uint32_t(frame->pts * 90));
    av_packet_unref(packet);
  }
  mark_instructions(2);
  std::printf("pictures %d\nbytes_per_picture %.0f\n", pictures, double(bytes) / pictures);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  sws_freeContext(scaler);
  return 0;
}
