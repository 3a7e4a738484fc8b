// SPDX-License-Identifier: LGPL-2.1-or-later
// What a NAL unit is, in both codecs: the one place that knows the type
// numbers, the header and start-code sizes, and which types are slices, IDR
// pictures or parameter sets. The encoder, the pump and the packetizer all
// ask here.
#pragma once

#include <cstdint>

#include "server/parameter_set_cache.h"

enum class video_codec { h264, h265 };

// Type numbers of the units this stream carries.
namespace nal_type {
constexpr uint8_t h264_slice = 1;
constexpr uint8_t h264_idr = 5;
constexpr uint8_t h264_sps = 7;
constexpr uint8_t h264_pps = 8;
constexpr uint8_t h265_trail_r = 1;
constexpr uint8_t h265_idr_w_radl = 19;
constexpr uint8_t h265_idr_n_lp = 20;
constexpr uint8_t h265_vps = 32;
constexpr uint8_t h265_sps = 33;
constexpr uint8_t h265_pps = 34;
}  // namespace nal_type

// The encoder's units start with 00 00 00 01.
constexpr uint32_t start_code_size = 4;

// The stream's codec, from use_h265.
video_codec stream_codec();
bool stream_is_h265();

// Bytes of a NAL unit header: 2 (H.265) or 1 (H.264).
uint32_t nal_header_size(video_codec codec);
uint32_t nal_header_size();
// The type field of the NAL unit header at header.
uint8_t nal_unit_type(video_codec codec, const uint8_t* header);
uint8_t nal_unit_type(const uint8_t* header);
// An IDR picture's type, as sent: H.264 5, H.265 19.
bool is_idr_type(uint8_t type);
// A parameter set's type: H.264 SPS 7 and PPS 8; H.265 VPS 32, SPS 33, PPS 34.
bool is_parameter_set_type(uint8_t type);
// A picture's slice: a non-IDR picture (type 1) or an IDR picture.
bool is_slice_type(uint8_t type);
// Which parameter set the unit whose header is at header is; false for any
// other unit. In the stream's codec, like the three above.
bool parameter_set_kind_of(const uint8_t* header, parameter_set_kind& kind);
