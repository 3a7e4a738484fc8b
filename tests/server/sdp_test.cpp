// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/sdp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "server/stream_settings.h"

namespace {

// Parameter sets as an encoder writes them, with their Base64 text.
const std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x02, 0x80, 0xBF, 0xE5,
                                  0xC0, 0x44, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00,
                                  0x03, 0x00, 0x9C, 0x3C, 0x60, 0xC9, 0x20};
const char sps_base64[] = "Z0LAH9oCgL/lwEQAAAMABAAAAwCcPGDJIA==";
const std::vector<uint8_t> pps = {0x68, 0xCE, 0x3C, 0x80};
const char pps_base64[] = "aM48gA==";

const std::vector<uint8_t> hevc_vps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01,
                                       0x60, 0x00, 0x00, 0x03, 0x00, 0xB0, 0x00,
                                       0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5D};
const char hevc_vps_base64[] = "QAEMAf//AWAAAAMAsAAAAwAAAwBd";
const std::vector<uint8_t> hevc_sps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                                       0xB0, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5D,
                                       0xA0, 0x02, 0x80, 0x80, 0x2D, 0x16, 0x59};
const char hevc_sps_base64[] = "QgEBAWAAAAMAsAAAAwAAAwBdoAKAgC0WWQ==";
const std::vector<uint8_t> hevc_pps = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};
const char hevc_pps_base64[] = "RAHBcrRiQA==";

// Splits at CRLF and drops the line breaks. A line ended by a bare LF would stay joined to its
// neighbour and so change the line count or the text compared.
std::vector<std::string> lines_of(const std::string& sdp) {
  std::vector<std::string> lines;
  size_t start = 0;
  // find starts where the previous line ended plus two, the length of the CRLF, so an empty line
  // would come out as an empty string rather than vanish.
  for (size_t end; (end = sdp.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(sdp.substr(start, end - start));
  }
  // start has passed the last CRLF by now; it equals the size only when nothing follows that
  // break.
  EXPECT_EQ(start, sdp.size()) << "text after the last line break";
  return lines;
}

// The settings are process-wide; each test sets the ones it needs.
class SdpTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_mode_ = rtp_transport_mode;
    saved_h265_ = use_h265;
    std::memcpy(saved_group_, multicast_group, sizeof saved_group_);
  }
  void TearDown() override {
    rtp_transport_mode = saved_mode_;
    use_h265 = saved_h265_;
    std::memcpy(multicast_group, saved_group_, sizeof saved_group_);
  }
  // Clearing the whole array and copying at most its size less one keeps a terminating zero
  // whatever the length, and leaves no rest of a longer group set before.
  static void set_group(const char* group) {
    std::memset(multicast_group, 0, sizeof multicast_group);
    std::strncpy(multicast_group, group, sizeof multicast_group - 1);
  }

 private:
  int32_t saved_mode_ = 0;
  uint8_t saved_h265_ = 0;
  // Sized from the global itself, so that the copies in SetUp and TearDown cover the whole group
  // and cannot overrun if its size changes.
  char saved_group_[sizeof multicast_group] = {};
};

struct form_case {
  const char* name;
  int32_t mode;
  uint8_t h265;
  const char* group;
  const char* connection;
  const char* media;
  const char* rtpmap;
  std::string fmtp;
  const char* mimetype;
};

// The profile-level-id is the three SPS bytes after the NAL header, 0x42 0xC0 0x1F, written as
// hexadecimal digits.
const std::string h264_fmtp =
    std::string("a=fmtp:96 profile-level-id=42C01F;packetization-mode=1;sprop-parameter-sets=") +
    sps_base64 + "," + pps_base64;
const std::string h265_fmtp = std::string("a=fmtp:96 sprop-vps=") + hevc_vps_base64 +
                              ";sprop-sps=" + hevc_sps_base64 + ";sprop-pps=" + hevc_pps_base64;

TEST_F(SdpTest, LinesForEachForm) {
  const form_case cases[] = {
      {"H264Unicast", 0, 0, "", "c=IN IP4 0.0.0.0", "m=video 0 RTP/AVP 96",
       "a=rtpmap:96 H264/90000", h264_fmtp, "a=mimetype:string;\"video/H264\""},
      {"H264Interleaved", 2, 0, "", "c=IN IP4 0.0.0.0", "m=video 0 RTP/AVP 96",
       "a=rtpmap:96 H264/90000", h264_fmtp, "a=mimetype:string;\"video/H264\""},
      {"H264Multicast", 1, 0, "239.255.42.42", "c=IN IP4 239.255.42.42/16",
       "m=video 3333 RTP/AVP 96", "a=rtpmap:96 H264/90000", h264_fmtp,
       "a=mimetype:string;\"video/H264\""},
      {"H265Unicast", 0, 1, "", "c=IN IP4 0.0.0.0", "m=video 0 RTP/AVP 96",
       "a=rtpmap:96 H265/90000", h265_fmtp, "a=mimetype:string;\"video/H265\""},
  };
  for (const form_case& c : cases) {
    rtp_transport_mode = c.mode;
    use_h265 = c.h265;
    set_group(c.group);
    const auto& s = c.h265 ? hevc_sps : sps;
    const auto& p = c.h265 ? hevc_pps : pps;
    const std::string sdp = build_sdp("192.168.1.77", s.data(), static_cast<uint32_t>(s.size()),
                                      p.data(), static_cast<uint32_t>(p.size()), hevc_vps.data(),
                                      static_cast<uint32_t>(hevc_vps.size()));
    const std::vector<std::string> lines = lines_of(sdp);
    ASSERT_EQ(lines.size(), 19u) << c.name;
    EXPECT_EQ(lines[0], "v=0") << c.name;
    unsigned long long id = 0;
    char address[64] = {};
    EXPECT_EQ(std::sscanf(lines[1].c_str(), "o=- %llu 1 IN IP4 %63s", &id, address), 2) << lines[1];
    EXPECT_LE(id, 0xFFFFFFFFull) << c.name;
    EXPECT_STREQ(address, "192.168.1.77") << c.name;
    const std::vector<std::string> expected_rest = {"s=velmoraSession",
                                                    c.connection,
                                                    "t=0 0",
                                                    "a=StreamCount:integer;1",
                                                    "a=recvonly",
                                                    "a=control:*",
                                                    "a=LiveStream:integer;1",
                                                    c.media,
                                                    "a=control:streamid=1",
                                                    "a=range:npt=0-",
                                                    "a=length:npt=0",
                                                    c.rtpmap,
                                                    c.fmtp,
                                                    c.mimetype,
                                                    "a=rtcp-fb:96 nack pli",
                                                    "a=rtcp-fb:96 ccm fir",
                                                    "a=ForceRTP:integer;1"};
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), expected_rest) << c.name;
  }
}

TEST_F(SdpTest, OriginFollowsTheClientAndChangesEachTime) {
  rtp_transport_mode = 0;
  use_h265 = 0;
  // The deduced return type is a string by value, so the line is copied out before the temporary
  // vector it sits in is destroyed.
  auto origin = [](const char* client) {
    return lines_of(build_sdp(client, sps.data(), static_cast<uint32_t>(sps.size()), pps.data(),
                              static_cast<uint32_t>(pps.size()), nullptr, 0))[1];
  };
  const std::string a = origin("10.0.0.5");
  EXPECT_NE(a.find(" 1 IN IP4 10.0.0.5"), std::string::npos) << a;
  EXPECT_NE(origin("10.0.0.6").find(" 1 IN IP4 10.0.0.6"), std::string::npos);
  // Ids are 32-bit random draws: three equal in a row would mean no drawing.
  const std::string b = origin("10.0.0.5");
  const std::string c = origin("10.0.0.5");
  EXPECT_FALSE(a == b && b == c) << a;
}

// A null pointer with length 0 stands for a VPS not yet known. The field name stays and only its
// value is empty, so the other two sets keep their places.
TEST_F(SdpTest, MissingVideoParameterSetLeavesItsFieldEmpty) {
  rtp_transport_mode = 0;
  use_h265 = 1;
  const std::string sdp =
      build_sdp("10.0.0.5", hevc_sps.data(), static_cast<uint32_t>(hevc_sps.size()),
                hevc_pps.data(), static_cast<uint32_t>(hevc_pps.size()), nullptr, 0);
  // Index 14 is the fmtp line: two lines come before the expected list above, in which it is the
  // thirteenth entry.
  EXPECT_EQ(lines_of(sdp)[14], std::string("a=fmtp:96 sprop-vps=;sprop-sps=") + hevc_sps_base64 +
                                   ";sprop-pps=" + hevc_pps_base64);
}

// Runs of 0xFF bytes encode to runs of '/', so the expected text follows from
// the length alone.
TEST_F(SdpTest, LongParameterSetsAreNeverCut) {
  rtp_transport_mode = 0;
  use_h265 = 0;
  struct size_case {
    uint32_t bytes;
    size_t characters;
    std::string pps_text;
  };
  // Base64 turns 3 bytes into 4 characters: 189 bytes give 63 * 4 = 252, and 600 give 800. With
  // 190 one byte is left over, which becomes the padded group "/w==" and makes 256.
  for (const size_case& c : {size_case{189, 252, std::string(252, '/')},
                             size_case{190, 256, std::string(252, '/') + "/w=="},
                             size_case{600, 800, std::string(800, '/')}}) {
    std::vector<uint8_t> big_sps(c.bytes, 0xFF);
    // These bytes make the first characters and the profile predictable: 0x67 0x64 0x00 encodes to
    // "Z2QA", and 0x64 0x00 0x28 reads 640028.
    big_sps[0] = 0x67;
    big_sps[1] = 0x64;
    big_sps[2] = 0x00;
    big_sps[3] = 0x28;
    std::vector<uint8_t> big_pps(c.bytes, 0xFF);
    const std::string sdp =
        build_sdp("10.0.0.5", big_sps.data(), c.bytes, big_pps.data(), c.bytes, nullptr, 0);
    const std::string line = lines_of(sdp)[14];
    const std::string prefix =
        "a=fmtp:96 profile-level-id=640028;packetization-mode=1;sprop-parameter-sets=";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    const std::string sets = line.substr(prefix.size());
    // A comma is not in the Base64 alphabet, so the first one ends the SPS and its position equals
    // the encoded SPS length.
    const size_t comma = sets.find(',');
    ASSERT_NE(comma, std::string::npos);
    EXPECT_EQ(comma, c.characters) << c.bytes;
    EXPECT_EQ(sets.substr(0, 4), "Z2QA") << c.bytes;
    EXPECT_EQ(sets.substr(comma + 1), c.pps_text) << c.bytes;
  }
}

// The profile needs bytes 1 to 3 of the SPS, that is a length of at least 4. With 3 bytes the
// field stays empty, yet the set itself is still sent, as "Z0LA".
TEST_F(SdpTest, ShortSpsGivesNoProfileLevelId) {
  rtp_transport_mode = 0;
  use_h265 = 0;
  const std::vector<uint8_t> short_sps = {0x67, 0x42,
                                          0xC0};  // exact size: a read past it shows under ASan
  const std::string sdp =
      build_sdp("10.0.0.5", short_sps.data(), static_cast<uint32_t>(short_sps.size()), pps.data(),
                static_cast<uint32_t>(pps.size()), nullptr, 0);
  EXPECT_EQ(
      lines_of(sdp)[14],
      std::string("a=fmtp:96 profile-level-id=;packetization-mode=1;sprop-parameter-sets=Z0LA,") +
          pps_base64);
}

}  // namespace
