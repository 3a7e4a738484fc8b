// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/sdp.h"

#include <chrono>
#include <cstring>
#include <random>

#include "server/rtsp.h"
#include "server/rtsp_transport.h"
#include "server/stream_settings.h"
#include "util/encoding.h"

namespace {

// The origin's session id: only needs to differ between descriptions.
uint32_t draw_session_id() {
  // One generator per thread, seeded on that thread's first call, so drawing needs no lock.
  thread_local std::mt19937 generator = [] {
    try {
      std::random_device device;
      return std::mt19937(device());
    } catch (...) {
      // No entropy source: the clock still makes ids differ between runs.
      return std::mt19937(
          static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    }
  }();
  return static_cast<uint32_t>(generator());
}

// Base64 sized to the data, so no parameter set is ever cut.
std::string base64_of(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0) return std::string();
  std::string text(static_cast<size_t>(base64_encoded_size(length)), '\0');
  text.resize(base64_encode(&text[0], bytes, length));
  return text;
}

// profile_idc, the constraint flags and level_idc: the three bytes after the
// NAL unit header. Empty when the SPS is too short to hold them.
std::string profile_level_id(const uint8_t* sps, uint32_t length) {
  // Four bytes are the one-byte H.264 header plus the three wanted: 67 42 00 28 gives "420028".
  if (sps == nullptr || length < 4) return std::string();
  char hex[8] = {};
  hex_encode_checked(hex, sizeof hex, sps + 1, 3, true);
  return std::string(hex, 6);
}

std::string group_address() {
  // strnlen stops at the array's end, so a group that fills it without a terminator is not read
  // past.
  return std::string(multicast_group, strnlen(multicast_group, sizeof multicast_group));
}

}  // namespace

std::string build_sdp(const std::string& client_address, const uint8_t* sps, uint32_t sps_length,
                      const uint8_t* pps, uint32_t pps_length, const uint8_t* vps,
                      uint32_t vps_length, uint16_t multicast_port) {
  const bool multicast = current_transport() == rtp_transport::udp_multicast;
  const bool h265 = use_h265 != 0;
  const std::string pt = std::to_string(rtp_payload_type);

  std::string sdp;
  sdp.reserve(1024);
  sdp += "v=0\r\n";
  sdp += "o=- " + std::to_string(draw_session_id()) + " 1 IN IP4 " + client_address + "\r\n";
  sdp += "s=velmoraSession\r\n";
  if (multicast) {
    sdp += "c=IN IP4 " + group_address() + "/" + std::to_string(multicast_ttl) + "\r\n";
  } else {
    sdp += "c=IN IP4 0.0.0.0\r\n";
  }
  sdp += "t=0 0\r\n";
  sdp += "a=StreamCount:integer;1\r\n";
  sdp += "a=recvonly\r\n";
  sdp += "a=control:*\r\n";
  sdp += "a=LiveStream:integer;1\r\n";
  sdp += "m=video " + std::to_string(multicast ? multicast_port : 0) + " RTP/AVP " + pt + "\r\n";
  sdp += "a=control:streamid=1\r\n";
  sdp += "a=range:npt=0-\r\n";
  sdp += "a=length:npt=0\r\n";
  sdp += "a=rtpmap:" + pt + (h265 ? " H265" : " H264") + "/90000\r\n";
  if (h265) {
    sdp += "a=fmtp:" + pt + " sprop-vps=" + base64_of(vps, vps_length) +
           ";sprop-sps=" + base64_of(sps, sps_length) + ";sprop-pps=" + base64_of(pps, pps_length) +
           "\r\n";
    sdp += "a=mimetype:string;\"video/H265\"\r\n";
  } else {
    sdp += "a=fmtp:" + pt + " profile-level-id=" + profile_level_id(sps, sps_length) +
           ";packetization-mode=1;sprop-parameter-sets=" + base64_of(sps, sps_length) + "," +
           base64_of(pps, pps_length) + "\r\n";
    sdp += "a=mimetype:string;\"video/H264\"\r\n";
  }
  // Keyframe requests the server answers: picture loss indications and full
  // intra requests.
  sdp += "a=rtcp-fb:" + pt + " nack pli\r\n";
  sdp += "a=rtcp-fb:" + pt + " ccm fir\r\n";
  sdp += "a=ForceRTP:integer;1\r\n";
  return sdp;
}
