// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/nal_unit.h"

#include "server/stream_settings.h"

// Reads NAL unit headers and sorts their types for the codec that use_h265 selects. The overloads
// without a codec argument and the type tests all go through stream_codec(), so a type number is
// always judged by the stream's own codec.
video_codec stream_codec() { return use_h265 != 0 ? video_codec::h265 : video_codec::h264; }

bool stream_is_h265() { return stream_codec() == video_codec::h265; }

uint32_t nal_header_size(video_codec codec) { return codec == video_codec::h265 ? 2 : 1; }

uint32_t nal_header_size() { return nal_header_size(stream_codec()); }

uint8_t nal_unit_type(video_codec codec, const uint8_t* header) {
  // H.265 keeps six type bits above the lowest bit, so 0x26 gives 19; H.264 keeps the low five, so
  // 0x65 gives 5.
  return codec == video_codec::h265 ? (header[0] >> 1) & 0x3F : header[0] & 0x1F;
}

uint8_t nal_unit_type(const uint8_t* header) { return nal_unit_type(stream_codec(), header); }

bool is_idr_type(uint8_t type) {
  return type == (stream_is_h265() ? nal_type::h265_idr_w_radl : nal_type::h264_idr);
}

bool is_parameter_set_type(uint8_t type) {
  // The range test relies on VPS, SPS and PPS being consecutive, 32 to 34.
  if (stream_is_h265()) return type >= nal_type::h265_vps && type <= nal_type::h265_pps;
  return type == nal_type::h264_sps || type == nal_type::h264_pps;
}

bool is_slice_type(uint8_t type) {
  return type == (stream_is_h265() ? nal_type::h265_trail_r : nal_type::h264_slice) ||
         is_idr_type(type);
}

// Leaves kind unchanged when it returns false, so callers must check the result before using it.
bool parameter_set_kind_of(const uint8_t* header, parameter_set_kind& kind) {
  const uint8_t type = nal_unit_type(header);
  if (!stream_is_h265()) {
    switch (type) {
      case nal_type::h264_sps:
        kind = parameter_set_kind::sps;
        return true;
      case nal_type::h264_pps:
        kind = parameter_set_kind::pps;
        return true;
      default:
        return false;
    }
  }
  switch (type) {
    case nal_type::h265_vps:
      kind = parameter_set_kind::vps;
      return true;
    case nal_type::h265_sps:
      kind = parameter_set_kind::sps;
      return true;
    case nal_type::h265_pps:
      kind = parameter_set_kind::pps;
      return true;
    default:
      return false;
  }
}
