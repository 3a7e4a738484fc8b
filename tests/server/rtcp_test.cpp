// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/rtcp.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads four bytes with the most significant first, the order RTCP uses on the wire. Each shifted
// byte is widened to uint32_t beforehand, so a top byte of 0x80 or more cannot run into the sign
// bit of an int: 90 00 00 01 gives 0x90000001.
uint32_t word_at(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

TEST(SenderReport, CarriesCountsClocksAndName) {
  const rtcp_sender_counts counts{0x11223344, 1000, 1200000};
  rtcp_instant at;
  // The upper 32 bits are seconds and the lower 32 the fraction. The halves differ, so writing
  // them in the wrong order would fail the two checks at offsets 8 and 12.
  at.ntp = 0xE8AB00011234ABCDull;
  at.rtp_timestamp = 0x90000001;
  uint8_t packet[rtcp_packet_room];
  const size_t size = build_sender_report(counts, at, "vlrtsp@board", false, packet);
  // The name has 12 characters, so the SDES items end after 4 + 4 + 2 + 12 + 1 = 23 bytes, and one
  // more zero brings the packet to whole 32-bit words.
  ASSERT_EQ(size, 28u + 24u);  // SR, then SDES of 4 + 4 + 2 + 12 + end, padded
  // Version 2 sits in the top two bits; the padding bit and the count of report blocks are zero.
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
  // The text carries no terminator of its own that a reader may count on, so its length comes from
  // the octet before it.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sdes + 10), sdes[9]), "vlrtsp@board");
  EXPECT_EQ(sdes[10 + sdes[9]], 0);  // the end item
  EXPECT_TRUE(rtcp_compound_is_valid(packet, size));

  uint8_t with_bye[rtcp_packet_room];
  const size_t bye_size = build_sender_report(counts, at, "vlrtsp@board", true, with_bye);
  // Asking for a BYE adds one header word and one SSRC word behind an otherwise equally long
  // compound.
  ASSERT_EQ(bye_size, size + 8);
  EXPECT_EQ(with_bye[size], 0x81);
  EXPECT_EQ(with_bye[size + 1], 203);
  EXPECT_EQ(word_at(with_bye + size + 4), 0x11223344u);
  EXPECT_TRUE(rtcp_compound_is_valid(with_bye, bye_size));
}

TEST(SenderReport, NameTooLongForThePacketBuildsNothing) {
  uint8_t packet[rtcp_packet_room];
  // With this name the SDES would take 4 + 4 + 2 + 100 + 1 = 111 bytes, padded to 112, and the
  // compound 28 + 112 + 8 = 148. The result is 0, not a packet with a shortened name.
  EXPECT_EQ(build_sender_report({}, {}, std::string(100, 'n').c_str(), true, packet), 0u);
}

struct validity_case {
  const char* name;
  std::vector<uint8_t> bytes;
  bool valid;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type; without it a failing case is printed as raw bytes.
void PrintTo(const validity_case& c, std::ostream* out) { *out << c.name; }

class RtcpValidity : public testing::TestWithParam<validity_case> {};

TEST_P(RtcpValidity, OnlyWellFormedCompoundsPass) {
  const validity_case& c = GetParam();
  EXPECT_EQ(rtcp_compound_is_valid(c.bytes.data(), c.bytes.size()), c.valid);
}

// The smallest valid report: the length field 1 means two words, the header and the sender's SSRC,
// with no report block.
const std::vector<uint8_t> empty_rr = {0x80, 201, 0, 1, 1, 2, 3, 4};

// The length field counts words minus one. A 9 claims 40 bytes where 8 exist. A 0 ends the first
// packet after 4 bytes, so 1, 2, 3, 4 is taken as the next header, and its version bits are 0.
// Case names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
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

// A receiver report from SSRC 0x01020304 with one block per entry: the
// source it is about, fraction lost and cumulative count (24 bits).
std::vector<uint8_t> receiver_report(const std::vector<std::array<uint32_t, 3>>& blocks) {
  // The count shares the first byte with the version, so at most 31 blocks fit. Two fixed words
  // and six per block, minus one, give the length: 7 for one block, 13 for two.
  std::vector<uint8_t> out = {
      uint8_t(0x80 | blocks.size()), 201, 0, uint8_t(1 + 6 * blocks.size()), 1, 2, 3, 4};
  for (const auto& block : blocks) {
    // The mask keeps the cumulative count out of the fraction's byte: fraction 2 and count 7 pack
    // to 0x02000007. The four words after it play no part in these tests and stay zero.
    const uint32_t words[6] = {block[0], block[1] << 24 | (block[2] & 0xFFFFFF), 0, 0, 0, 0};
    for (uint32_t word : words)
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(word >> shift));
  }
  return out;
}

struct reception_case {
  const char* name;
  std::vector<uint8_t> bytes;
  bool found;
  uint8_t fraction_lost;
  int32_t cumulative_lost;
};

void PrintTo(const reception_case& c, std::ostream* out) { *out << c.name; }

class RtcpReception : public testing::TestWithParam<reception_case> {};

// The block about our source 0xCAFE0001 is found wherever it stands; a
// block that claims more room than its packet has is not read.
TEST_P(RtcpReception, BlockAboutTheSourceIsRead) {
  const reception_case& c = GetParam();
  rtcp_reception got;
  EXPECT_EQ(rtcp_reception_of(c.bytes.data(), c.bytes.size(), 0xCAFE0001, got), c.found);
  // Without a matching block the output is not compared, so the zeros in the table's negative
  // cases are mere fillers.
  if (!c.found) return;
  EXPECT_EQ(got.fraction_lost, c.fraction_lost);
  EXPECT_EQ(got.cumulative_lost, c.cumulative_lost);
}

// Puts a block about 0xCAFE0001 inside a sender report and appends another packet. The length 12
// stands for 13 words: 28 bytes of header and sender information plus a 24-byte block.
std::vector<uint8_t> sender_report_then(const std::vector<uint8_t>& report) {
  std::vector<uint8_t> out = {0x81, 200, 0, 12};
  out.resize(28, 0);
  const std::vector<uint8_t> rr = receiver_report({{0xCAFE0001, 5, 9}});
  // Skips the header and SSRC of the helper's report, so that only its block is copied.
  out.insert(out.end(), rr.begin() + 8, rr.end());
  out.insert(out.end(), report.begin(), report.end());
  return out;
}

// Read past its end, the datagram would overflow (the sanitizers see it).
std::vector<uint8_t> claims_two_blocks_holds_one() {
  std::vector<uint8_t> bytes = receiver_report({{0xCAFE0002, 0, 0}});
  // The count now says two while the length still covers one block. That block is about another
  // source, so the search cannot stop at it and has to decide whether a second one is there.
  bytes[0] = 0x82;
  return bytes;
}

// The cumulative count is a signed 24-bit number: 0xFFFFFE must be sign-extended to -2, not read
// as 16777214. SecondBlock gives its two blocks different figures, so reading the wrong one shows.
INSTANTIATE_TEST_SUITE_P(
    Reports, RtcpReception,
    testing::Values(
        reception_case{"NoLoss", receiver_report({{0xCAFE0001, 0, 0}}), true, 0, 0},
        reception_case{"Losses", receiver_report({{0xCAFE0001, 5, 40}}), true, 5, 40},
        reception_case{"SecondBlock", receiver_report({{0x11, 9, 9}, {0xCAFE0001, 2, 7}}), true, 2,
                       7},
        reception_case{"NegativeCountOfDuplicates", receiver_report({{0xCAFE0001, 0, 0xFFFFFE}}),
                       true, 0, -2},
        reception_case{"AnotherSource", receiver_report({{0xCAFE0002, 9, 9}}), false, 0, 0},
        reception_case{"NoBlock", empty_rr, false, 0, 0},
        reception_case{"InASenderReport", sender_report_then(empty_rr), true, 5, 9},
        reception_case{"CountBeyondThePacket", claims_two_blocks_holds_one(), false, 0, 0},
        reception_case{"NotRtcp", {0x80, 201, 0, 9, 1, 2, 3, 4}, false, 0, 0}),
    [](const testing::TestParamInfo<reception_case>& info) { return info.param.name; });

TEST(ReportInterval, RandomisedAroundTheMinimum) {
  // The delays are random, so the bounds are checked over many draws. They are half and one and a
  // half times 2500 ms for the first report and 5000 ms for later ones.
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
  // Allows the two clock readings to differ by one second either way, as when a second ticks over
  // between them. The arithmetic is unsigned: a difference of -1 becomes 0 after the addition,
  // while -2 wraps to a huge value and fails.
  EXPECT_LE(seconds - 2208988800u - unix_seconds + 1, 2u);
}

}  // namespace
