// SPDX-License-Identifier: LGPL-2.1-or-later
// Sender reports as a receiver sees them, read with a parser of this test's
// own: the wall clock within a second of the receiver's, the RTP time on the
// packets' 90 kHz clock, and counts equal to what arrived; a BYE after
// TEARDOWN; and GStreamer taking the reports in.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/hosted_test.h"

namespace {

using namespace e2e;

uint32_t word(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}

double wall_seconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct rtp_arrival {
  uint16_t sequence;
  uint32_t timestamp;
  size_t payload_octets;
  double arrived;  // wall seconds
};

struct sender_report {
  uint32_t ssrc;
  double ntp_seconds;  // as Unix seconds
  uint32_t rtp_timestamp;
  uint32_t packets, octets;
  double arrived;
  bool bye;
};

// The packets of one compound, walked by their lengths; the SR and a BYE.
bool parse_compound(const std::vector<uint8_t>& bytes, sender_report& out) {
  if (bytes.size() < 28 || bytes[1] != 200) return false;
  size_t at = 0;
  out.bye = false;
  while (at + 4 <= bytes.size()) {
    if ((bytes[at] >> 6) != 2) return false;
    const size_t length = (size_t(bytes[at + 2]) << 8 | bytes[at + 3]) * 4 + 4;
    if (at + length > bytes.size()) return false;
    if (bytes[at + 1] == 203) out.bye = true;
    at += length;
  }
  if (at != bytes.size()) return false;
  out.ssrc = word(bytes, 4);
  const double fraction = double(word(bytes, 12)) / 4294967296.0;
  out.ntp_seconds = double(word(bytes, 8)) - 2208988800.0 + fraction;
  out.rtp_timestamp = word(bytes, 16);
  out.packets = word(bytes, 20);
  out.octets = word(bytes, 24);
  return true;
}

// Reads both ports for the period, in arrival order.
void receive(udp_port_pair& pair, milliseconds period, std::vector<rtp_arrival>& packets,
             std::vector<sender_report>& reports) {
  const auto end = std::chrono::steady_clock::now() + period;
  uint8_t buffer[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd fds[2] = {{pair.rtp, POLLIN, 0}, {pair.rtcp, POLLIN, 0}};
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      const std::vector<uint8_t> bytes(buffer, buffer + n);
      if (i == 0 && n >= 12) {
        packets.push_back(
            {uint16_t(bytes[2] << 8 | bytes[3]), word(bytes, 4), size_t(n) - 12, wall_seconds()});
      } else if (i == 1) {
        sender_report report{};
        if (parse_compound(bytes, report)) {
          report.arrived = wall_seconds();
          reports.push_back(report);
        }
      }
    }
  }
}

using Rtcp = hosted_test;

TEST_F(Rtcp, SenderReportsMatchTheClocksAndCountsThenByeAtTeardown) {
  udp_port_pair pair;
  ASSERT_NE(pair.port, 0);
  rtsp_client rtsp;
  ASSERT_EQ(rtsp.request("DESCRIBE").status, 200);
  ASSERT_EQ(rtsp.setup(pair.port).status, 200);
  ASSERT_EQ(rtsp.in_session("PLAY").status, 200);
  std::vector<rtp_arrival> packets;
  std::vector<sender_report> reports;
  receive(pair, milliseconds(12000), packets, reports);
  ASSERT_FALSE(packets.empty());
  // The first report within 3.75 s, then every 2.5 to 7.5 s.
  ASSERT_GE(reports.size(), 2u) << packets.size() << " RTP packets";
  std::printf("%zu RTP packets, %zu sender reports, the last counting %u packets\n", packets.size(),
              reports.size(), reports.back().packets);

  std::map<uint16_t, size_t> octets_of;
  for (const rtp_arrival& p : packets) octets_of[p.sequence] = p.payload_octets;
  for (const sender_report& report : reports) {
    SCOPED_TRACE(report.packets);
    EXPECT_LT(std::fabs(report.ntp_seconds - report.arrived), 1.0);
    // The first report.packets packets of the stream all came, and carried
    // report.octets payload octets.
    uint64_t octets = 0;
    bool all_came = true;
    for (uint32_t i = 0; i < report.packets; ++i) {
      const auto it = octets_of.find(uint16_t(packets[0].sequence + i));
      if (it == octets_of.end()) {
        all_came = false;
        break;
      }
      octets += it->second;
    }
    EXPECT_TRUE(all_came);
    EXPECT_EQ(octets, report.octets);
    // The RTP time of the report's instant, from the last packet before it
    // and the wall time between them, at 90 kHz: within 40 ms.
    const rtp_arrival* last = nullptr;
    for (const rtp_arrival& p : packets)
      if (p.arrived <= report.arrived) last = &p;
    ASSERT_NE(last, nullptr);
    const double expected =
        double(last->timestamp) + 90000.0 * (report.ntp_seconds - last->arrived);
    EXPECT_LT(std::fabs(double(int32_t(report.rtp_timestamp - uint32_t(expected)))), 90.0 * 40)
        << report.rtp_timestamp << " against " << expected;
    EXPECT_FALSE(report.bye);
  }

  ASSERT_EQ(rtsp.in_session("TEARDOWN").status, 200);
  std::vector<sender_report> last_words;
  receive(pair, milliseconds(1500), packets, last_words);
  ASSERT_FALSE(last_words.empty());
  EXPECT_TRUE(last_words.back().bye);
  EXPECT_EQ(last_words.back().ssrc, reports[0].ssrc);
}

// GStreamer's session takes the reports in: its jitter buffer logs each SR.
TEST_F(Rtcp, GStreamerReceivesSenderReports) {
  setenv("GST_DEBUG", "rtpsession:6", 1);
  child_result gst = run_until_interrupted(
      {"gst-launch-1.0", "-q", "rtspsrc", std::string("location=") + stream_url, "protocols=udp",
       "!", "rtph264depay", "!", "avdec_h264", "!", "fakesink"},
      12);
  unsetenv("GST_DEBUG");
  const std::string log = gst.out + gst.err;
  EXPECT_NE(log.find("got SR packet"), std::string::npos) << log.substr(0, 3000);
}

}  // namespace
