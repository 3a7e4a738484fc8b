// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/video_encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "server/nal_unit.h"
#include "server/stream_settings.h"
#include "stream/frame_rate.h"
#include "stream/keyframe_interval.h"
#include "stream/sps_timing.h"
#include "util/cpu_features.h"

namespace {

// Timestamps count milliseconds.
const AVRational encoder_time_base = {1, 1000};
// What CRF weighs each picture by: libx264 and libx265 take a picture's
// duration from the frame rate they are told, not from the timestamps, and
// without one they take it from the time base (1000 a second), which makes
// every picture several times larger or smaller than the CRF means. A
// nominal rate, since the host's pace is not known when the encoder opens;
// the stream announces none (see set_extradata_timing) unless the owner
// set one.
const AVRational nominal_frame_rate = {30, 1};
constexpr int largest_extradata = 184;
constexpr int most_encoder_threads = 4;
// Every picture is forced to an IDR instead of a GOP of 1: libx265 marks an
// all-intra stream with an intra-only range-extension profile, which many
// hardware decoders refuse, while forced IDRs keep the plain Main profile.
constexpr int hevc_gop_size = 250;

// The picture stays the queue's buffer: the reference only lends it for one
// call.
void keep_frame(void*, uint8_t*) {}

// Sliced threads keep latency at zero pictures; more than 4 slices per
// picture would only cost bits on the boards this runs on.
int encoder_thread_count() { return std::min(online_processors(), most_encoder_threads); }

AVDictionary* h264_options(int32_t interval) {
  AVDictionary* options = nullptr;
  char number[16];
  // A forced keyframe is an IDR picture, which a new viewer can start on,
  // not an I picture that later pictures may look past.
  if (interval > 1) av_dict_set(&options, "forced-idr", "1", 0);
  av_dict_set(&options, "preset", "superfast", 0);
  av_dict_set(&options, "profile", "baseline", 0);
  av_dict_set(&options, "vsync", "cfr", 0);
  std::snprintf(number, sizeof number, "%d", 23);
  av_dict_set(&options, "crf", number, 0);
  // Without these libx264 runs frame threads and holds about 1.5 pictures
  // per processor before the first packet comes out.
  av_dict_set(&options, "tune", "zerolatency", 0);
  std::snprintf(number, sizeof number, "%d", encoder_thread_count());
  av_dict_set(&options, "threads", number, 0);
  return options;
}

// libx265 counterparts of the H.264 settings: the interval's IDRs, nothing
// held back (no lookahead, no B-pictures, one frame thread; wavefront threads
// add no delay), speed over size, and its own log to stderr silenced. CRF 28
// is its default and about what CRF 23 is to libx264.
// libx265 3.5 leaks about 10 KB per encoder opened without lookahead (its
// per-row SAO buffers), that is per pipeline build; a lookahead would cost a
// picture of delay on every picture instead.
AVDictionary* hevc_options() {
  AVDictionary* options = nullptr;
  char params[96];
  av_dict_set(&options, "preset", "ultrafast", 0);
  av_dict_set(&options, "tune", "zerolatency", 0);
  av_dict_set(&options, "crf", "28", 0);
  av_dict_set(&options, "forced-idr", "1", 0);
  // No timing information in the VPS and SPS unless the owner set a rate:
  // the host pushes at a pace of its own, and players that trust a rate
  // there drop or repeat pictures; the RTP timestamps carry the timing.
  // libx265 takes the rate from the context's.
  std::snprintf(params, sizeof params,
                "log-level=none:info=0:vui-timing-info=%d:open-gop=0:frame-threads=1:pools=%d",
                frame_rate() > 0 ? 1 : 0, encoder_thread_count());
  av_dict_set(&options, "x265-params", params, 0);
  return options;
}

uint8_t hevc_nal_type(const nal_unit_slot& slot) {
  return slot.size > start_code_size ? nal_unit_type(video_codec::h265, slot.data + start_code_size)
                                     : 0xFF;
}

// libx265 labels an IDR without leading pictures IDR_N_LP. No picture ever
// leads in this stream, so IDR_W_RADL says the same (both have one slice
// header syntax) and is the IDR type the server sends and starts clients on.
void relabel_hevc_idr(nal_unit_slot* slots, int count) {
  for (int i = 0; i < count; ++i) {
    if (slots[i].data && hevc_nal_type(slots[i]) == nal_type::h265_idr_n_lp)
      slots[i].data[4] = uint8_t((slots[i].data[4] & 0x81) | (nal_type::h265_idr_w_radl << 1));
  }
}

uint8_t* copy_bytes(const uint8_t* bytes, uint32_t size) {
  auto* copy = static_cast<uint8_t*>(std::malloc(size));
  if (copy) std::memcpy(copy, bytes, size);
  return copy;
}

// A start code found in a byte stream: where its first byte is and how long it is.
struct start_code {
  uint32_t position;
  uint32_t length;
};

// The next 3- or 4-byte start code at or after from, or length 0 when none.
start_code find_start_code(const uint8_t* bytes, uint32_t size, uint32_t from) {
  uint32_t i = std::max<uint32_t>(from, 2);
  while (i < size) {
    const void* one = std::memchr(bytes + i, 1, size - i);
    if (!one) break;
    const uint32_t k = uint32_t(static_cast<const uint8_t*>(one) - bytes);
    if (k >= from + 2 && bytes[k - 1] == 0 && bytes[k - 2] == 0) {
      if (k >= from + 3 && bytes[k - 3] == 0) return {k - 3, 4};
      return {k - 2, 3};
    }
    i = k + 1;
  }
  return {size, 0};
}

// Copies one unit so that it starts with a 4-byte start code.
void fill_unit(nal_unit_slot& slot, const uint8_t* bytes, start_code code, uint32_t end) {
  const uint32_t extra = 4 - code.length;
  slot.size = end - code.position + extra;
  auto* copy = static_cast<uint8_t*>(std::malloc(slot.size));
  if (!copy) return;
  std::memset(copy, 0, extra);
  std::memcpy(copy + extra, bytes + code.position, end - code.position);
  slot.data = copy;
}

// Read here rather than through std::chrono::system_clock: the C++ library of
// 32-bit boards reads the clock with a 32-bit time_t, which ends in 2038.
int64_t wall_clock_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void release_units(nal_unit_slot* units, int count) {
  for (int i = 0; i < count; ++i) std::free(units[i].data);
}

// Replaces the SPS in the H.264 extradata by one without timing information,
// or with the owner's rate when one is set (see stream/sps_timing.h); the
// rest is kept as it is. Left unchanged when the SPS has none or the copy
// cannot be made.
void set_extradata_timing(AVCodecContext* context, int32_t rate) {
  nal_unit_slot units[NAL_SLOT_COUNT] = {};
  const int count = split_nal_units(context->extradata, uint32_t(context->extradata_size), units);
  std::vector<uint8_t> rewritten, stripped;
  bool changed = false;
  for (int i = 0; i < count; ++i) {
    if (!units[i].data) continue;
    const uint8_t* unit = units[i].data + 4;
    const uint32_t size = units[i].size - 4;
    rewritten.insert(rewritten.end(), static_cast<const uint8_t*>(units[i].data), unit);
    if (rate > 0 ? set_sps_rate(unit, size, uint32_t(rate), stripped)
                 : strip_sps_timing(unit, size, stripped)) {
      rewritten.insert(rewritten.end(), stripped.begin(), stripped.end());
      changed = true;
    } else {
      rewritten.insert(rewritten.end(), unit, unit + size);
    }
  }
  release_units(units, count);
  if (!changed) return;
  auto* extradata =
      static_cast<uint8_t*>(av_mallocz(rewritten.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!extradata) return;
  std::memcpy(extradata, rewritten.data(), rewritten.size());
  av_free(context->extradata);
  context->extradata = extradata;
  context->extradata_size = int(rewritten.size());
}

}  // namespace

int split_nal_units(const uint8_t* bytes, uint32_t size, nal_unit_slot* slots) {
  start_code code = find_start_code(bytes, size, 0);
  int count = 0;
  while (code.length != 0 && count < NAL_SLOT_COUNT) {
    const start_code next = find_start_code(bytes, size, code.position + code.length);
    fill_unit(slots[count++], bytes, code, next.position);
    code = next;
  }
  return count;
}

int split_hevc_parameter_sets(const uint8_t* extradata, int32_t size, nal_unit_slot* slots) {
  if (!extradata || size <= 0) return 0;
  nal_unit_slot units[NAL_SLOT_COUNT] = {};
  const int count = split_nal_units(extradata, uint32_t(size), units);
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t type = units[i].data ? hevc_nal_type(units[i]) : 0xFF;
    if (type >= nal_type::h265_vps && type <= nal_type::h265_pps)
      slots[kept++] = units[i];
    else
      std::free(units[i].data);
  }
  return kept;
}

int split_parameter_sets(const uint8_t* extradata, int32_t size, nal_unit_slot* slots) {
  if (!extradata || size <= 0 || size > largest_extradata) return 0;
  const uint32_t n = uint32_t(size);
  uint32_t split = 0;
  for (uint32_t p = 0; p + 4 <= n; ++p) {
    const bool four_byte_code = extradata[p] == 0 && extradata[p + 1] == 0 &&
                                extradata[p + 2] == 0 && extradata[p + 3] == 1;
    if (!four_byte_code) continue;
    if (p + 4 < n && nal_unit_type(video_codec::h264, extradata + p + 4) == nal_type::h264_pps)
      split = p;
    p += 3;
  }
  slots[0].size = split;
  slots[0].data = split ? copy_bytes(extradata, split) : nullptr;
  slots[1].size = n - split;
  slots[1].data = copy_bytes(extradata + split, n - split);
  return 2;
}

video_encoder::video_encoder() { av_log_set_level(AV_LOG_QUIET); }

video_encoder::~video_encoder() { release(); }

AVFrame* video_encoder::enc_alloc_frame(int pixel_format, int width, int height) {
  AVFrame* frame = av_frame_alloc();
  if (!frame) return nullptr;
  frame->format = pixel_format;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame, 32) < 0) {
    std::printf("%s: Could not allocate frame data.\n", "enc_alloc_frame");
    av_frame_free(&frame);
    return nullptr;
  }
  return frame;
}

// The encoder's own count starts a new interval at every IDR picture,
// forced ones too. libx265 at interval 1 keeps a longer GOP with every
// picture forced (see hevc_gop_size).
void video_encoder::set_interval(int32_t interval) {
  interval_ = interval > 1 ? interval : 1;
  context_->gop_size = h265_ && interval_ == 1 ? hevc_gop_size : interval_;
  // Neither encoder may be told a shorter interval than its scene-cut minimum.
  if (interval_ > 1) context_->keyint_min = std::min(context_->keyint_min, interval_);
}

int video_encoder::enc_init(int32_t input_width, int32_t input_height, int32_t output_width,
                            int32_t output_height) {
  input_width_ = input_width;
  input_height_ = input_height;
  h265_ = use_h265 != 0;
  const char* encoder_name = h265_ ? "libx265" : "libx264";
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder_name);
  if (!codec) {
    std::printf("%s: Error! Could not find software encoder %s! \n", "enc_init", encoder_name);
    return 0;
  }
  context_ = avcodec_alloc_context3(codec);
  if (!context_) {
    std::printf("%s: Could not alloc an encoding context! \n", "enc_init");
    return 0;
  }
  context_->time_base = encoder_time_base;
  context_->framerate = frame_rate() > 0 ? AVRational{frame_rate(), 1} : nominal_frame_rate;
  context_->width = output_width;
  context_->height = output_height;
  context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  context_->pix_fmt = AV_PIX_FMT_YUV420P;
  context_->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  set_interval(keyframe_interval());

  if (output_width % 2 != 0 || output_height % 2 != 0) {
    // 4:2:0 needs even sizes and libx264 would refuse them, but only after
    // leaking its copies of the settings; so refuse them here.
    std::printf("%s: Could not open video codec\n", "enc_init");
    return 0;
  }
  AVDictionary* options = codec->id == AV_CODEC_ID_H264   ? h264_options(interval_)
                          : codec->id == AV_CODEC_ID_HEVC ? hevc_options()
                                                          : nullptr;
  const int opened = avcodec_open2(context_, codec, &options);
  av_dict_free(&options);
  if (opened < 0) {
    std::printf("%s: Could not open video codec\n", "enc_init");
    return 0;
  }
  // Without a rate of the owner's, the nominal rate is for the rate control
  // only: the timing information it would announce goes.
  if (!h265_) set_extradata_timing(context_, frame_rate());
  // One packet for the encoder's life: the per-picture path allocates only
  // the NAL unit copies.
  packet_ = av_packet_alloc();
  if (!packet_) {
    std::printf("%s: Could not allocate video frame! \n", "enc_init");
    return 0;
  }
  source_ = av_frame_alloc();
  if (!source_) {
    std::printf("%s: Could not allocate video frame! \n", "enc_init");
    return 0;
  }
  crop_ = compute_crop(input_width, input_height, output_width, output_height);
  initialised_ = true;
  return 1;
}

// The planes are the queue buffer's own: no copy of the picture is made.
bool video_encoder::lend_picture(const uint8_t* picture) {
  const int32_t width = context_->width, height = context_->height;
  const i420_layout layout = layout_of_i420(width, height);
  auto* pixels = const_cast<uint8_t*>(picture);
  source_->buf[0] = av_buffer_create(pixels, layout.luma_size + 2 * layout.chroma_size, keep_frame,
                                     nullptr, AV_BUFFER_FLAG_READONLY);
  if (!source_->buf[0]) return false;
  source_->format = AV_PIX_FMT_YUV420P;
  source_->width = width;
  source_->height = height;
  source_->data[0] = pixels;
  source_->data[1] = pixels + layout.luma_size;
  source_->data[2] = pixels + layout.luma_size + layout.chroma_size;
  source_->linesize[0] = width;
  source_->linesize[1] = source_->linesize[2] = int(layout.chroma_width);
  return true;
}

int64_t video_encoder::next_timestamp_ms() {
  const int64_t now = wall_clock_ms();
  if (last_clock_ms_ != 0) next_timestamp_ += now - last_clock_ms_;
  last_clock_ms_ = now;
  return next_timestamp_;
}

int video_encoder::encode_frame(const uint8_t* picture, nal_unit_slot* slots, uint32_t* timestamp) {
  if (!initialised_) return 0;
  if (!lend_picture(picture)) return 0;
  AVFrame* frame = source_;
  frame->pts = next_timestamp_ms();
  if (keyframe_due()) frame->pict_type = AV_PICTURE_TYPE_I;
  *timestamp = uint32_t(frame->pts);

  const bool encoded =
      avcodec_send_frame(context_, frame) >= 0 && avcodec_receive_packet(context_, packet_) >= 0;
  av_frame_unref(source_);
  if (!encoded) return 0;
  keyframe_forced_ = false;
  const int count = split_nal_units(packet_->data, uint32_t(packet_->size), slots);
  av_packet_unref(packet_);
  if (h265_) relabel_hevc_idr(slots, count);
  return count;
}

bool video_encoder::keyframe_due() const { return keyframe_forced_ || (h265_ && interval_ == 1); }

void video_encoder::force_keyframe() {
  if (initialised_ && interval_ > 1) keyframe_forced_ = true;
}

int video_encoder::get_parameter_sets(nal_unit_slot* slots) {
  if (!initialised_) return 0;
  if (h265_) return split_hevc_parameter_sets(context_->extradata, context_->extradata_size, slots);
  return split_parameter_sets(context_->extradata, context_->extradata_size, slots);
}

void video_encoder::release() {
  avcodec_free_context(&context_);
  av_packet_free(&packet_);
  av_frame_free(&source_);
  last_clock_ms_ = 0;
  next_timestamp_ = 0;
  initialised_ = false;
  h265_ = false;
  interval_ = 1;
  keyframe_forced_ = false;
}
