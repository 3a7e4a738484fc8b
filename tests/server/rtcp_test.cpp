#include "server/rtcp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t word_at(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

TEST(SenderReport, CarriesCountsClocksAndName) {
  const rtcp_sender_counts counts{0x11223344, 1000, 1200000};
  rtcp_instant at;
  at.ntp = 0xE8AB00011234ABCDull;
  at.rtp_timestamp = 0x90000001;
  uint8_t packet[rtcp_packet_room];
  const size_t size = build_sender_report(counts, at, "vlrtsp@board", false, packet);
  ASSERT_EQ(size, 28u + 24u);  // SR, then SDES of 4 + 4 + 2 + 12 + end, padded
  EXPECT_EQ(packet[0], 0x80);
  EXPECT_EQ(packet[1], 200);
  EXPECT_EQ(packet[3], 6);  // 28 bytes: 7 words minus one
  EXPECT_EQ(word_at(packet + 4), 0x11223344u);
  EXPECT_EQ(word_at(packet + 8), 0xE8AB0001u);
  EXPECT_EQ(word_at(packet + 12), 0x1234ABCDu);
  EXPECT_EQ(word_at(packet + 16), 0x90000001u);
  EXPECT_EQ(word_at(packet + 20), 1000u);
  EXPECT_EQ(word_at(packet + 24), 1200000u);
  const uint8_t* sdes = packet + 28;
  EXPECT_EQ(sdes[0], 0x81);
  EXPECT_EQ(sdes[1], 202);
  EXPECT_EQ(word_at(sdes + 4), 0x11223344u);
  EXPECT_EQ(sdes[8], 1);  // CNAME
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sdes + 10), sdes[9]), "vlrtsp@board");
  EXPECT_EQ(sdes[10 + sdes[9]], 0);  // the end item
  EXPECT_TRUE(rtcp_compound_is_valid(packet, size));

  uint8_t with_bye[rtcp_packet_room];
  const size_t bye_size = build_sender_report(counts, at, "vlrtsp@board", true, with_bye);
  ASSERT_EQ(bye_size, size + 8);
  EXPECT_EQ(with_bye[size], 0x81);
  EXPECT_EQ(with_bye[size + 1], 203);
  EXPECT_EQ(word_at(with_bye + size + 4), 0x11223344u);
  EXPECT_TRUE(rtcp_compound_is_valid(with_bye, bye_size));
}

TEST(SenderReport, NameTooLongForThePacketBuildsNothing) {
  uint8_t packet[rtcp_packet_room];
  EXPECT_EQ(build_sender_report({}, {}, std::string(100, 'n').c_str(), true, packet), 0u);
}

struct validity_case {
  const char* name;
  std::vector<uint8_t> bytes;
  bool valid;
};

void PrintTo(const validity_case& c, std::ostream* out) { *out << c.name; }

class RtcpValidity : public testing::TestWithParam<validity_case> {};

TEST_P(RtcpValidity, OnlyWellFormedCompoundsPass) {
  const validity_case& c = GetParam();
  EXPECT_EQ(rtcp_compound_is_valid(c.bytes.data(), c.bytes.size()), c.valid);
}

const std::vector<uint8_t> empty_rr = {0x80, 201, 0, 1, 1, 2, 3, 4};

INSTANTIATE_TEST_SUITE_P(
    Datagrams, RtcpValidity,
    testing::Values(validity_case{"EmptyReceiverReport", empty_rr, true},
                    validity_case{"ReceiverReportThenBye",
                                  {0x80, 201, 0, 1, 1, 2, 3, 4, 0x81, 203, 0, 1, 1, 2, 3, 4},
                                  true},
                    validity_case{"Empty", {}, false},
                    validity_case{"ShorterThanAHeader", {0x80, 201, 0}, false},
                    validity_case{"NotWholeWords", {0x80, 201, 0, 1, 1, 2, 3, 4, 0}, false},
                    validity_case{"VersionOne", {0x40, 201, 0, 1, 1, 2, 3, 4}, false},
                    validity_case{"PaddedFirstPacket", {0xA0, 201, 0, 1, 1, 2, 3, 4}, false},
                    validity_case{"FirstIsNotAReport", {0x81, 202, 0, 1, 1, 2, 3, 4}, false},
                    validity_case{
                        "LengthOverrunsTheDatagram", {0x80, 201, 0, 9, 1, 2, 3, 4}, false},
                    validity_case{"LengthBelowTheDatagram", {0x80, 201, 0, 0, 1, 2, 3, 4}, false},
                    validity_case{"LaterPacketOfAnotherVersion",
                                  {0x80, 201, 0, 1, 1, 2, 3, 4, 0x01, 203, 0, 1, 1, 2, 3, 4},
                                  false}),
    [](const testing::TestParamInfo<validity_case>& info) { return info.param.name; });

TEST(ReportInterval, RandomisedAroundTheMinimum) {
  for (int i = 0; i < 1000; ++i) {
    const uint32_t first = next_report_delay_ms(true);
    const uint32_t later = next_report_delay_ms(false);
    EXPECT_GE(first, 1250u);
    EXPECT_LE(first, 3750u);
    EXPECT_GE(later, 2500u);
    EXPECT_LE(later, 7500u);
  }
}

TEST(NtpClock, CountsSecondsSince1900) {
  const uint64_t ntp = ntp_now();
  const uint64_t unix_seconds = static_cast<uint64_t>(time(nullptr));
  const uint64_t seconds = ntp >> 32;
  EXPECT_LE(seconds - 2208988800u - unix_seconds + 1, 2u);
}

}  // namespace
