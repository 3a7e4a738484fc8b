// SPDX-License-Identifier: LGPL-2.1-or-later
// H.264 encoder of the pipeline's pictures (the crop area of the host's
// frames, already in YUV 4:2:0 at the output size): encode them with
// libx264 (libx265 for H.265 when use_h265 is set), one picture per call
// (an IDR picture every keyframe_interval() pictures, P pictures of the
// same profile between them), and cut each packet into separately
// allocated NAL units.
//
// One encoder per pipeline build. enc_init runs on the host thread before the
// encoder is published; everything else runs under pipeline_mutex.
// Odd output sizes make libx264 refuse to open: the encoder then stays
// uninitialised and silent.
#pragma once

#include <cstdint>

#include "server/nal_unit_slot.h"
#include "stream/picture_convert.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// Pictures handed to encode_frame must be readable this many bytes past their
// size: the encoder reads them where they are, and vector loops may read a
// little past the last pixel.
constexpr uint32_t encoder_input_padding = 64;

// Cuts an Annex B byte stream at its 3- and 4-byte start codes into malloc
// copies that each begin with 00 00 00 01 (a 3-byte code gets a leading 00).
// Bytes before the first start code belong to no unit; units past
// NAL_SLOT_COUNT are dropped. A failed copy leaves data null with the size
// set. Returns the number of slots filled.
int split_nal_units(const uint8_t* bytes, uint32_t size, nal_unit_slot* slots);

// Splits SPS and PPS held in extradata (4-byte start codes) into slots 0 and
// 1, cut at the last start code followed by a PPS. Returns 2, or 0 for no
// extradata or more than 184 bytes.
int split_parameter_sets(const uint8_t* extradata, int32_t size, nal_unit_slot* slots);

// The VPS, SPS and PPS held in H.265 extradata, in their order there, each
// with its start code; other units are dropped. Returns how many were found.
int split_hevc_parameter_sets(const uint8_t* extradata, int32_t size, nal_unit_slot* slots);

class video_encoder {
 public:
  video_encoder();
  ~video_encoder();
  video_encoder(const video_encoder&) = delete;
  video_encoder& operator=(const video_encoder&) = delete;

  // 1 on success, 0 after printing why not.
  int enc_init(int32_t input_width, int32_t input_height, int32_t output_width,
               int32_t output_height);
  // Encodes one I420 picture of the output size (convert_to_scaled_i420, or
  // convert_to_i420 when the crop is that size); writes the picture's
  // millisecond timestamp. Returns the NAL units written.
  int encode_frame(const uint8_t* picture, nal_unit_slot* slots, uint32_t* timestamp);
  // The next picture encoded is an IDR picture; nothing at interval 1,
  // where every picture is one.
  void force_keyframe();
  // H.264: SPS in slot 0 and PPS in slot 1, each with its start code: 2,
  // or 0. H.265: VPS, SPS and PPS in slots 0 to 2: 3, or 0.
  int get_parameter_sets(nal_unit_slot* slots);
  void release();

  bool initialised() const { return initialised_; }
  int32_t interval() const { return interval_; }
  int32_t input_width() const { return input_width_; }
  int32_t input_height() const { return input_height_; }
  crop_geometry crop() const { return crop_; }

  // A frame with its buffers (alignment 32), or null.
  static AVFrame* enc_alloc_frame(int pixel_format, int width, int height);

 private:
  bool lend_picture(const uint8_t* picture);
  int64_t next_timestamp_ms();
  void set_interval(int32_t interval);
  bool keyframe_due() const;

  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  // Lends each picture to the encoder, which copies it in.
  AVFrame* source_ = nullptr;
  int64_t last_clock_ms_ = 0;
  int64_t next_timestamp_ = 0;
  int32_t input_width_ = 0;
  int32_t input_height_ = 0;
  crop_geometry crop_ = {};
  bool initialised_ = false;
  // Set from use_h265 by enc_init: libx265 instead of libx264.
  bool h265_ = false;
  // Pictures from one IDR to the next, from keyframe_interval() at enc_init.
  int32_t interval_ = 1;
  bool keyframe_forced_ = false;
};
