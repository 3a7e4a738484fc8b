// SPDX-License-Identifier: LGPL-2.1-or-later
// libx264 opened through libavcodec with the stream's settings (see
// stream/video_encoder.cpp), for the programs that count the encoder alone
// and the pipeline built by hand: preset superfast, Baseline, CRF 23, zero
// latency, every picture an IDR, min(processors, 4) slice threads. The rate
// control's timing is either the stream's (time base 1/1000, frame rate 30)
// or the one it had before (time base 1000/1, no frame rate, which makes
// every picture last 1000 s to the rate control); pts are milliseconds at 30
// pictures a second in both.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

namespace bench {

enum class rate_timing { thirty_a_second, thousand_seconds_each, unknown };

inline rate_timing timing_named(const std::string& name) {
  return name == "30fps"   ? rate_timing::thirty_a_second
         : name == "1000s" ? rate_timing::thousand_seconds_each
                           : rate_timing::unknown;
}

inline int64_t pts_ms(int n) { return int64_t(n) * 1000 / 30; }

// Null when libx264 does not open.
inline AVCodecContext* open_x264(int width, int height, rate_timing timing, bool global_header) {
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!context) return nullptr;
  if (timing == rate_timing::thirty_a_second) {
    context->time_base = {1, 1000};
    context->framerate = {30, 1};
  } else {
    context->time_base = {1000, 1};
  }
  context->width = width;
  context->height = height;
  context->gop_size = 1;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  if (global_header) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const std::string threads = std::to_string(std::clamp(online, 1L, 4L));
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "superfast", 0);
  av_dict_set(&options, "profile", "baseline", 0);
  av_dict_set(&options, "crf", "23", 0);
  av_dict_set(&options, "tune", "zerolatency", 0);
  av_dict_set(&options, "threads", threads.c_str(), 0);
  const int opened = avcodec_open2(context, codec, &options);
  av_dict_free(&options);
  if (opened < 0) avcodec_free_context(&context);
  return context;
}

}  // namespace bench
