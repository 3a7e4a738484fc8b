// SPDX-License-Identifier: LGPL-2.1-or-later
// Test helpers for the picture pipeline: a test chart, FFmpeg's own H.264
// decoder to check what the encoder produced, and PSNR.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "server/nal_unit_slot.h"
#include "stream/picture_convert.h"
#include "stream/picture_scale.h"
#include "stream/video_encoder.h"

namespace test_support {

using bytes = std::vector<uint8_t>;

// Slots filled by the encoder, freed at the end of the scope.
struct slot_table {
  nal_unit_slot slots[NAL_SLOT_COUNT] = {};
  ~slot_table() {
    for (auto& s : slots) std::free(s.data);
  }
  bytes unit(int i) const { return bytes(slots[i].data, slots[i].data + slots[i].size); }
};

// The crop of a packed RGB24 frame as the intake queues it for the encoder:
// converted, and scaled to the output size when it is not that size.
inline bytes queued_picture(const bytes& rgb, int32_t width, int32_t height,
                            const crop_geometry& crop, int32_t out_w, int32_t out_h) {
  const frame_description frame = {rgb.data(), width, height, out_w, out_h, 8, 8, 3};
  bytes picture(i420_buffer_size(out_w, out_h) + encoder_input_padding);
  if (crop.width == out_w && crop.height == out_h) {
    convert_to_i420(frame, crop, nullptr, picture.data());
    return picture;
  }
  i420_scaler scaler;
  if (!scaler.init(crop.width, crop.height, out_w, out_h)) return {};
  convert_to_scaled_i420(frame, crop, scaler, nullptr, picture.data());
  return picture;
}

// Packed RGB24 chart: smooth ramps with a few large blocks, so that a good
// reference scaler and the fast bilinear one agree closely.
inline std::vector<uint8_t> make_chart(int width, int height) {
  std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
      const bool block = ((x * 6 / width) + (y * 4 / height)) % 2 == 0;
      p[0] = uint8_t(x * 255 / width);
      p[1] = uint8_t(y * 255 / height);
      p[2] = uint8_t(block ? 200 : 60);
    }
  }
  return rgb;
}

// Paints the columns outside [x0, x1) magenta, so that a wrong crop shows.
inline void paint_outside_columns(std::vector<uint8_t>& rgb, int width, int height, int x0,
                                  int x1) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (x < x0 || x >= x1) {
        uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
        p[0] = 255, p[1] = 0, p[2] = 255;
      }
}

struct frame_deleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using frame_ptr = std::unique_ptr<AVFrame, frame_deleter>;

// YUV 4:2:0 picture scaled from a packed RGB24 area with a bicubic scaler.
inline frame_ptr reference_picture(const uint8_t* rgb, int stride, int width, int height,
                                   int out_width, int out_height) {
  frame_ptr out(av_frame_alloc());
  out->format = AV_PIX_FMT_YUV420P;
  out->width = out_width;
  out->height = out_height;
  av_frame_get_buffer(out.get(), 32);
  SwsContext* sws = sws_getContext(
      width, height, AV_PIX_FMT_RGB24, out_width, out_height, AV_PIX_FMT_YUV420P,
      SWS_BICUBIC | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  const uint8_t* src[1] = {rgb};
  sws_scale(sws, src, &stride, 0, height, out->data, out->linesize);
  sws_freeContext(sws);
  return out;
}

// PSNR in dB over the three planes of two YUV 4:2:0 pictures of one size.
inline double psnr(const AVFrame* a, const AVFrame* b) {
  double squared = 0;
  double samples = 0;
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane ? (a->width + 1) / 2 : a->width;
    const int h = plane ? (a->height + 1) / 2 : a->height;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double d = double(a->data[plane][y * a->linesize[plane] + x]) -
                         double(b->data[plane][y * b->linesize[plane] + x]);
        squared += d * d;
      }
    samples += double(w) * double(h);
  }
  const double mse = squared / samples;
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

inline double mean_luma(const AVFrame* f) {
  double sum = 0;
  for (int y = 0; y < f->height; ++y)
    for (int x = 0; x < f->width; ++x) sum += f->data[0][y * f->linesize[0] + x];
  return sum / (double(f->width) * double(f->height));
}

inline int nal_type(const nal_unit_slot& slot) { return slot.size > 4 ? slot.data[4] & 0x1F : -1; }

// FFmpeg's H.264 decoder (or another one, such as HEVC) fed with Annex B units.
class h264_decoder {
 public:
  explicit h264_decoder(AVCodecID codec = AV_CODEC_ID_H264) {
    context_ = avcodec_alloc_context3(avcodec_find_decoder(codec));
    avcodec_open2(context_, context_->codec, nullptr);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~h264_decoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  h264_decoder(const h264_decoder&) = delete;
  h264_decoder& operator=(const h264_decoder&) = delete;

  // Decodes the concatenated units of one access unit; returns the picture
  // or null when none came out.
  const AVFrame* decode(const nal_unit_slot* slots, int count) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i)
      bytes.insert(bytes.end(), slots[i].data, slots[i].data + slots[i].size);
    bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = bytes.data();
    packet_->size = int(bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    const int sent = avcodec_send_packet(context_, packet_);
    packet_->data = nullptr;
    packet_->size = 0;
    if (sent < 0) return nullptr;
    // Flush-free: the stream has no reordering, so a picture comes out
    // of the packet that carries it.
    return avcodec_receive_frame(context_, frame_) == 0 ? frame_ : nullptr;
  }

  // The decoder's view of the stream, such as the frame rate it read.
  const AVCodecContext* context() const { return context_; }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

}  // namespace test_support
