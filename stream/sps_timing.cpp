// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/sps_timing.h"

#include <cstddef>

#include "server/nal_unit.h"

namespace {

constexpr uint32_t timing_info_bits =
    32 + 32 + 1;  // num_units_in_tick, time_scale, fixed_frame_rate_flag
constexpr uint8_t extended_sar = 255;

// The NAL unit's payload with emulation prevention bytes removed.
std::vector<uint8_t> unescape(const uint8_t* bytes, uint32_t size) {
  std::vector<uint8_t> rbsp;
  rbsp.reserve(size);
  uint32_t zeros = 0;
  for (uint32_t i = 0; i < size; ++i) {
    if (zeros >= 2 && bytes[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = bytes[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(bytes[i]);
  }
  return rbsp;
}

void escape_into(const std::vector<uint8_t>& rbsp, std::vector<uint8_t>& out) {
  uint32_t zeros = 0;
  for (uint8_t byte : rbsp) {
    if (zeros >= 2 && byte <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
}

// Reads bits most significant first; reading past the end sets failed.
class bit_reader {
 public:
  explicit bit_reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

  uint32_t bits(uint32_t count) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i) value = (value << 1) | bit();
    return value;
  }
  uint32_t bit() {
    if (position_ >= bytes_.size() * 8) {
      failed_ = true;
      return 0;
    }
    const uint32_t value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
    ++position_;
    return value;
  }
  // Exp-Golomb, as SPS fields are coded; more than 31 leading zeros is
  // no valid SPS.
  uint32_t ue() {
    uint32_t zeros = 0;
    while (!failed_ && bit() == 0)
      if (++zeros > 31) failed_ = true;
    return failed_ ? 0 : (uint32_t(1) << zeros) - 1 + bits(zeros);
  }
  void skip_ue() { (void)ue(); }
  size_t position() const { return position_; }
  bool failed() const { return failed_; }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t position_ = 0;
  bool failed_ = false;
};

bool has_chroma_format_fields(uint32_t profile_idc) {
  switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// Reads the SPS up to the VUI's timing_info_present_flag and returns that
// flag's bit position in rbsp (after the NAL header), or 0 when there is none
// to clear.
size_t timing_flag_position(const std::vector<uint8_t>& rbsp) {
  bit_reader in(rbsp);
  const uint32_t profile_idc = in.bits(8);
  in.bits(16);   // constraint flags, level_idc
  in.skip_ue();  // seq_parameter_set_id
  if (has_chroma_format_fields(profile_idc)) {
    if (in.ue() == 3) in.bit();  // separate_colour_plane_flag
    in.skip_ue();                // bit_depth_luma_minus8
    in.skip_ue();                // bit_depth_chroma_minus8
    in.bit();                    // qpprime_y_zero_transform_bypass_flag
    if (in.bit())                // seq_scaling_matrix_present_flag: not read here
      return 0;
  }
  in.skip_ue();  // log2_max_frame_num_minus4
  const uint32_t poc_type = in.ue();
  if (poc_type == 0) {
    in.skip_ue();
  } else if (poc_type == 1) {
    in.bit();
    in.skip_ue();  // offsets are signed Exp-Golomb: same length rules
    in.skip_ue();
    const uint32_t cycle = in.ue();
    if (cycle > 255) return 0;
    for (uint32_t i = 0; i < cycle; ++i) in.skip_ue();
  }
  in.skip_ue();   // max_num_ref_frames
  in.bit();       // gaps_in_frame_num_value_allowed_flag
  in.skip_ue();   // pic_width_in_mbs_minus1
  in.skip_ue();   // pic_height_in_map_units_minus1
  if (!in.bit())  // frame_mbs_only_flag
    in.bit();
  in.bit();  // direct_8x8_inference_flag
  if (in.bit())
    for (int i = 0; i < 4; ++i) in.skip_ue();  // frame crop offsets
  if (!in.bit())                               // vui_parameters_present_flag
    return 0;
  if (in.bit() && in.bits(8) == extended_sar)  // aspect_ratio_info
    in.bits(32);
  if (in.bit())  // overscan_info_present_flag
    in.bit();
  if (in.bit()) {  // video_signal_type_present_flag
    in.bits(4);
    if (in.bit()) in.bits(24);  // colour primaries, transfer, matrix
  }
  if (in.bit()) {  // chroma_loc_info_present_flag
    in.skip_ue();
    in.skip_ue();
  }
  const size_t flag = in.position();
  if (!in.bit() || in.failed()) return 0;
  in.bits(timing_info_bits);
  return in.failed() ? 0 : flag;
}

// Position of the rbsp_stop_one_bit: the last 1 bit of the payload.
size_t stop_bit_position(const std::vector<uint8_t>& rbsp) {
  for (size_t i = rbsp.size(); i-- > 0;) {
    if (rbsp[i] == 0) continue;
    unsigned low = 0;
    while (!((rbsp[i] >> low) & 1)) ++low;
    return i * 8 + (7 - low);
  }
  return 0;
}

// The payload without the timing bits, ended again by a stop bit and zeros
// up to the byte boundary.
std::vector<uint8_t> without_timing(const std::vector<uint8_t>& rbsp, size_t flag, size_t stop) {
  std::vector<uint8_t> result;
  uint32_t pending = 0, count = 0;
  auto put = [&](uint32_t bit) {
    pending = (pending << 1) | bit;
    if (++count == 8) {
      result.push_back(uint8_t(pending));
      pending = count = 0;
    }
  };
  for (size_t i = 0; i < stop; ++i) {
    if (i > flag && i <= flag + timing_info_bits) continue;
    put(i == flag ? 0 : (rbsp[i / 8] >> (7 - i % 8)) & 1);
  }
  put(1);
  while (count != 0) put(0);
  return result;
}

// Overwrites count bits of rbsp from bit position at with value, most
// significant first.
void put_bits(std::vector<uint8_t>& rbsp, size_t at, uint32_t count, uint32_t value) {
  for (uint32_t i = 0; i < count; ++i) {
    const size_t bit = at + i;
    const auto mask = uint8_t(0x80u >> (bit % 8));
    if ((value >> (count - 1 - i)) & 1)
      rbsp[bit / 8] |= mask;
    else
      rbsp[bit / 8] = uint8_t(rbsp[bit / 8] & ~mask);
  }
}

}  // namespace

bool set_sps_rate(const uint8_t* sps, uint32_t size, uint32_t pictures_a_second,
                  std::vector<uint8_t>& out) {
  if (!sps || size < 2 || nal_unit_type(video_codec::h264, sps) != nal_type::h264_sps ||
      pictures_a_second == 0)
    return false;
  std::vector<uint8_t> rbsp = unescape(sps + 1, size - 1);
  const size_t flag = timing_flag_position(rbsp);
  if (flag == 0) return false;
  // A tick is half a picture's time (a frame is two fields' ticks).
  put_bits(rbsp, flag + 1, 32, 1);                       // num_units_in_tick
  put_bits(rbsp, flag + 33, 32, 2 * pictures_a_second);  // time_scale
  put_bits(rbsp, flag + 65, 1, 0);                       // fixed_frame_rate_flag
  out.assign(1, sps[0]);
  escape_into(rbsp, out);
  return true;
}

bool strip_sps_timing(const uint8_t* sps, uint32_t size, std::vector<uint8_t>& out) {
  if (!sps || size < 2 || nal_unit_type(video_codec::h264, sps) != nal_type::h264_sps) return false;
  const std::vector<uint8_t> rbsp = unescape(sps + 1, size - 1);
  const size_t flag = timing_flag_position(rbsp);
  const size_t stop = stop_bit_position(rbsp);
  if (flag == 0 || stop <= flag + timing_info_bits) return false;
  out.assign(1, sps[0]);
  escape_into(without_timing(rbsp, flag, stop), out);
  return true;
}
