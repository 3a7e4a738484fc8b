// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/rtsp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lattice/core/usys_allocator.h"
#include "lattice/core/usys_reactor.h"
#include "lattice/core/usys_transceiver.h"
#include "server/stream_settings.h"
#include "stream/stream_pipeline.h"
#include "tests/server/rtp_receiver.h"

namespace {

// Pushes NAL units through a sink hub and inspects the RTP packets that come out of real sockets.
// A test puts sinks into a hub, calls send_nal_unit, then drains a UDP receiver or reads the far
// end of a socket pair, and checks fragment sizes, headers, numbering, keyframe gating and the
// handling of lost packets. The transport mode and the codec are globals that the sending code
// reads, so the fixture sets them before a test and restores them after it.
constexpr uint8_t h264_idr_header = 0x65;              // NRI 3, type 5
constexpr uint8_t h264_p_header = 0x41;                // NRI 2, type 1
const uint8_t h265_idr_header[2] = {0x26, 0x01};       // type 19
const uint8_t h265_p_header[2] = {0x02, 0x01};         // type 1
const uint8_t h265_idr_n_lp_header[2] = {0x28, 0x01};  // type 20, not a keyframe here
// Already in network order, so its bytes in memory are 1, 2, 3, 4, which is how the header test
// expects to find them in the packet.
const uint32_t test_timestamp = htonl(0x01020304);

// Byte i is i * 7 + seed modulo 256, so seed 31 gives 31, 38, 45 and so on. As 7 is odd, the
// values repeat only after 256 bytes, which lets a shifted or swapped fragment show up in a
// comparison.
std::vector<uint8_t> pattern(size_t size, uint8_t seed = 0) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 7 + seed);
  return bytes;
}

// Base fixture, starting from mode 0 and H.264. A test may change either global freely, because
// TearDown puts back the values saved in SetUp.
class packetizer : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_mode = rtp_transport_mode;
    saved_h265 = use_h265;
    rtp_transport_mode = 0;
    use_h265 = 0;
  }
  void TearDown() override {
    rtp_transport_mode = saved_mode;
    use_h265 = saved_h265;
  }

  // Keeps active_count equal to the number of sinks. Clearing hub.sinks alone leaves the count
  // stale until the next call, so the loops that clear it add a sink right away.
  void add_sink(const usys_smartptr<rtsp_sink>& sink, uint32_t session) {
    hub.sinks.emplace(session, sink);
    hub.active_count = uint32_t(hub.sinks.size());
  }

  // The body excludes the NAL header, which is passed separately. The defaults describe a whole
  // unit in one piece that also ends its access unit.
  void send(const uint8_t* header, const std::vector<uint8_t>& body, int piece = 0, int pieces = 1,
            bool end_of_access_unit = true) {
    send_nal_unit(&hub, header, body.data(), int32_t(body.size()), test_timestamp, piece, pieces,
                  end_of_access_unit);
  }

  rtsp_sink_hub hub;
  int32_t saved_mode = 0;
  uint8_t saved_h265 = 0;
};

// body_size leaves out the RTP header and the one or two bytes in front of the fragment data.
// start and end are the bits of the fragment header, marker is the bit in the RTP header.
struct expected_packet {
  uint32_t body_size;
  bool start;
  bool end;
  bool marker;
};

// The pieces are consecutive parts of one NAL unit, each passed in its own send call.
struct plan_case {
  const char* name;
  std::vector<uint32_t> pieces;  // body bytes of each piece
  bool single;                   // one single NAL unit packet expected
  std::vector<expected_packet> packets;
};

TEST_F(packetizer, FragmentPlanFollowsTheBodySize) {
  std::vector<expected_packet> many;
  // 100000 / 1440 rounded up is 70 fragments. 70 * 1428 is 99960, and the 40 bytes left go one
  // each to the last 40 fragments, so the first 30 keep 1428.
  for (int i = 0; i < 70; ++i) many.push_back({i < 30 ? 1428u : 1429u, i == 0, i == 69, i == 69});
  // A body of 1441 needs two fragments, 720 and 721, rather than 1440 and 1. Two small pieces are
  // still sent as fragments, since neither holds the whole unit, and an empty piece makes no
  // packet.
  const std::vector<plan_case> cases = {
      {"exactly the limit", {1440}, true, {{1440, false, false, true}}},
      {"one byte more", {1441}, false, {{720, true, false, false}, {721, false, true, true}}},
      {"odd byte last",
       {2881},
       false,
       {{960, true, false, false}, {960, false, false, false}, {961, false, true, true}}},
      {"even split",
       {3000},
       false,
       {{1000, true, false, false}, {1000, false, false, false}, {1000, false, true, true}}},
      {"two small pieces", {10, 20}, false, {{10, true, false, false}, {20, false, true, true}}},
      {"empty second piece", {10, 0}, false, {{10, true, false, false}}},
      // The remainder is spread so that no fragment exceeds the limit.
      {"100 kB picture", {100000}, false, many},
  };
  for (const plan_case& c : cases) {
    SCOPED_TRACE(c.name);
    udp_receiver receiver;
    // The sink of the previous case points at a receiver that is gone. A new sink also restarts
    // the numbering, which the check of sequence against i depends on.
    hub.sinks.clear();
    add_sink(playing_udp_sink(1, receiver.port()), 1);
    std::vector<uint8_t> whole;
    for (size_t p = 0; p < c.pieces.size(); ++p) {
      // A different seed per piece makes pieces sent in the wrong order fail the reassembly check.
      std::vector<uint8_t> body = pattern(c.pieces[p], uint8_t(p * 31));
      whole.insert(whole.end(), body.begin(), body.end());
      send(&h264_idr_header, body, int(p), int(c.pieces.size()));
    }
    std::vector<rtp_view> got = receiver.drain();
    ASSERT_EQ(got.size(), c.packets.size());
    std::vector<uint8_t> reassembled;
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      const rtp_view& packet = got[i];
      const expected_packet& want = c.packets[i];
      EXPECT_EQ(packet.marker, want.marker);
      EXPECT_EQ(packet.sequence, i);
      // A single packet carries just the NAL header byte, a fragment carries the FU indicator and
      // the FU header.
      size_t header_size = c.single ? 1 : 2;
      ASSERT_EQ(packet.payload.size(), header_size + want.body_size);
      if (c.single) {
        EXPECT_EQ(packet.payload[0], h264_idr_header);
      } else {
        // The FU indicator keeps the NRI bits of the original header, 0x65 & 0x60 = 0x60, and adds
        // type 28 (0x1C), which makes 0x7C.
        EXPECT_EQ(packet.payload[0], 0x7C);
        // The original type 5 moves into the FU header, so the first fragment has 0x85, a middle
        // one 0x05 and the last 0x45.
        uint8_t fu = uint8_t(0x05 | (want.start ? 0x80 : 0) | (want.end ? 0x40 : 0));
        EXPECT_EQ(packet.payload[1], fu);
      }
      reassembled.insert(reassembled.end(), packet.payload.begin() + long(header_size),
                         packet.payload.end());
    }
    EXPECT_EQ(reassembled, whole);
  }
}

// The datagrams a sink's units make with offload refused (one message per
// packet), or with it left to the probe (segmented runs where the kernel
// takes them), unit by unit or gathered into batches.
std::vector<std::vector<uint8_t>> datagrams_of_units(udp_offload offload, bool gathered,
                                                     udp_offload& after) {
  udp_receiver receiver;
  rtsp_sink_hub hub;
  usys_smartptr<rtsp_sink> sink = playing_udp_sink(1, receiver.port());
  sink->offload = offload;
  hub.sinks.emplace(1, sink);
  hub.active_count = 1;
  // Equal fragments, an odd last byte, a remainder spread over many
  // fragments, a short second piece and a single packet; the bodies outlive
  // the batch.
  const std::vector<uint32_t> sizes = {3000, 2881, 100000, 50000, 1441, 100};
  std::vector<std::vector<uint8_t>> bodies;
  for (uint32_t size : sizes) bodies.push_back(pattern(size, uint8_t(size)));
  const std::vector<uint8_t> head = pattern(2000, 1);
  const std::vector<uint8_t> tail = pattern(700, 2);
  {
    // The inner braces matter: gathered units leave when the scope closes, so both the offload
    // state and the receiver must be read after it. With a null hub nothing is gathered.
    const rtp_batch_scope batch(gathered ? &hub : nullptr);
    for (const std::vector<uint8_t>& body : bodies)
      send_nal_unit(&hub, &h264_idr_header, body.data(), int32_t(body.size()), test_timestamp, 0,
                    1);
    // One unit in two pieces: 2000 bytes make two fragments and 700 make one, with the marker on
    // the last of the three.
    send_nal_unit(&hub, &h264_p_header, head.data(), 2000, test_timestamp, 0, 2, false);
    send_nal_unit(&hub, &h264_p_header, tail.data(), 700, test_timestamp, 1, 2, true);
  }
  // Reports what the sends made of the offload state, as a probe can move it from unknown to
  // usable.
  after = sink->offload;
  return receiver.drain_raw();
}

// Batches mix single datagrams and segmented runs of several units in one
// call; the wire sees the same datagrams in every case.
TEST_F(packetizer, SegmentedSendsPutTheSameBytesOnTheWire) {
  // Starts as unknown so that the refused seen below must have come from the sink.
  udp_offload separate = udp_offload::unknown;
  const std::vector<std::vector<uint8_t>> one_by_one =
      datagrams_of_units(udp_offload::refused, false, separate);
  EXPECT_EQ(separate, udp_offload::refused);
  // One term per send, each the body size over 1440 rounded up: 50000 gives 35, 1441 gives 2, and
  // the last two terms are the pieces of 2000 and 700 bytes.
  EXPECT_EQ(one_by_one.size(), 3u + 3u + 70u + 35u + 2u + 1u + 2u + 1u);
  bool offloaded = false;
  for (const bool gathered : {false, true}) {
    for (const udp_offload offload : {udp_offload::unknown, udp_offload::refused}) {
      udp_offload after = offload;
      const std::vector<std::vector<uint8_t>> got = datagrams_of_units(offload, gathered, after);
      // One run that ended as usable is enough to show that the segmented path was exercised.
      offloaded = offloaded || after == udp_offload::usable;
      ASSERT_EQ(got.size(), one_by_one.size()) << gathered;
      for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(got[i] == one_by_one[i])
            << "datagram " << i << ": " << got[i].size() << " bytes, not " << one_by_one[i].size()
            << (gathered ? ", gathered" : "");
    }
  }
  // The comparisons above have run by now; the skip only tells that none of them covered segmented
  // sends.
  if (!offloaded) GTEST_SKIP() << "this kernel has no UDP segmentation offload";
}

TEST_F(packetizer, H265UsesItsOwnHeaders) {
  use_h265 = 1;
  udp_receiver receiver;
  add_sink(playing_udp_sink(1, receiver.port()), 1);
  send(h265_idr_header, pattern(3000));
  send(h265_idr_header, pattern(100));
  std::vector<rtp_view> got = receiver.drain();
  ASSERT_EQ(got.size(), 4u);
  // Type 19 is 0x13; the start bit makes it 0x93 and the end bit 0x53.
  const uint8_t fu_headers[3] = {0x93, 0x13, 0x53};
  for (int i = 0; i < 3; ++i) {
    // H.265 fragments have three bytes before the data: a two-byte payload header and the FU
    // header.
    ASSERT_EQ(got[i].payload.size(), 3u + 1000u);
    // Type 49, the H.265 fragmentation unit, sits one bit up in the first header byte: 49 << 1 =
    // 0x62.
    EXPECT_EQ(got[i].payload[0], 0x62);
    EXPECT_EQ(got[i].payload[1], 0x01);
    EXPECT_EQ(got[i].payload[2], fu_headers[i]);
    EXPECT_EQ(got[i].marker, i == 2);
  }
  ASSERT_EQ(got[3].payload.size(), 2u + 100u);
  EXPECT_EQ(got[3].payload[0], 0x26);
  EXPECT_EQ(got[3].payload[1], 0x01);
  EXPECT_TRUE(got[3].marker);
}

TEST_F(packetizer, MarkerOnlyAtTheEndOfTheAccessUnit) {
  udp_receiver receiver;
  add_sink(playing_udp_sink(1, receiver.port()), 1);
  send(&h264_idr_header, pattern(100), 0, 1, false);
  send(&h264_idr_header, pattern(2000), 0, 1, false);
  send(&h264_idr_header, pattern(2000), 0, 1, true);
  std::vector<rtp_view> got = receiver.drain();
  // The units make 1, 2 and 2 packets, so index 4 is the last fragment of the only unit that ends
  // the access unit, and index 2 is the last fragment of the unit before it.
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].marker, i == 4) << i;
  // The FU end bit stays per NAL unit.
  EXPECT_EQ(got[2].payload[1] & 0x40, 0x40);
}

// idr is the header that must open the stream, other one that must be held back until then.
struct gating_case {
  const char* name;
  bool h265;
  const uint8_t* idr;
  const uint8_t* other;
};

TEST_F(packetizer, NewSinkStartsAtAnIdrWithSequenceZero) {
  const gating_case cases[] = {
      {"H.264 P slice", false, &h264_idr_header, &h264_p_header},
      {"H.265 trailing picture", true, h265_idr_header, h265_p_header},
      {"H.265 IDR_N_LP", true, h265_idr_header, h265_idr_n_lp_header},
  };
  for (const gating_case& c : cases) {
    SCOPED_TRACE(c.name);
    use_h265 = c.h265;
    udp_receiver receiver;
    hub.sinks.clear();
    usys_smartptr<rtsp_sink> sink = playing_udp_sink(1, receiver.port());
    // Both flags are set by hand so that the test can see the first keyframe clear them.
    sink->waiting_for_keyframe = 1;
    sink->failing = 1;
    add_sink(sink, 1);
    send(c.other, pattern(100));
    send(c.other, pattern(3000));
    EXPECT_TRUE(receiver.drain().empty());
    // sequence holds the last number used, so 0xFFFF makes the next packet wrap to 0. Units held
    // back use up no numbers.
    EXPECT_EQ(sink->sequence, 0xFFFF);

    send(c.idr, pattern(2000));
    send(c.other, pattern(100));
    std::vector<rtp_view> got = receiver.drain();
    ASSERT_EQ(got.size(), 3u);
    for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].sequence, i);
    // The FU header follows one byte in H.264 and two in H.265, and the type takes its low five or
    // six bits.
    size_t type_byte = c.h265 ? 2 : 1;
    uint8_t idr_type = c.h265 ? 19 : 5;
    EXPECT_EQ(got[0].payload[type_byte] & (c.h265 ? 0x3F : 0x1F), idr_type);
    EXPECT_EQ(sink->waiting_for_keyframe, 0);
    EXPECT_EQ(sink->failing, 0);
  }
}

struct vanished_case {
  const char* name;
  size_t body_size;  // one packet, or fragments sent in one call
};

TEST_F(packetizer, FailedSendSkipsSixteenSequenceNumbers) {
  const vanished_case cases[] = {{"single packets", 100}, {"fragments", 3000}};
  for (const vanished_case& c : cases) {
    SCOPED_TRACE(c.name);
    hub.sinks.clear();
    // Held by pointer so that the port can be abandoned in mid-test while the sink stays connected
    // to it.
    auto receiver = std::make_unique<udp_receiver>();
    uint16_t port = receiver->port();
    usys_smartptr<rtsp_sink> sink = playing_udp_sink(1, port);
    add_sink(sink, 1);
    send(&h264_idr_header, pattern(100));
    ASSERT_EQ(receiver->drain().size(), 1u);

    // With nobody on the port, the connected socket reports ECONNREFUSED
    // once the port-unreachable message is back. The packets after the
    // failed one wait for a keyframe, so the failed one is 16 below.
    receiver.reset();
    // The error comes back asynchronously, so the first send to the dead port may still succeed;
    // the loop repeats until one is refused, ten times at most.
    for (int attempt = 0; attempt < 10 && !sink->failing; ++attempt)
      send(&h264_p_header, pattern(c.body_size));
    ASSERT_EQ(sink->failing, 1);
    EXPECT_EQ(sink->waiting_for_keyframe, 1);
    EXPECT_NE(sink->failing_since, 0u);
    // If packet 2 is the one that fails, sequence ends at 18 and this gives 2. The cast keeps the
    // subtraction right across the wrap at 65536.
    const uint16_t failed_sequence = uint16_t(sink->sequence - 16);

    // Binding the same port lets the sink's existing connected socket reach a receiver again.
    udp_receiver again(port);
    ASSERT_EQ(again.port(), port);
    send(&h264_p_header, pattern(100));
    send(&h264_idr_header, pattern(100));
    std::vector<rtp_view> got = again.drain();
    // The P slice is held back without taking a number, so just the IDR arrives, numbered 17 above
    // the failed packet.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sequence, uint16_t(failed_sequence + 17));
    EXPECT_EQ(sink->failing, 0);
    EXPECT_EQ(sink->waiting_for_keyframe, 0);
  }
}

// A datagram socket pair with the smallest send buffer fills after a few
// packets: each packet of the IDR unit after that is tried and lost, without
// marking the sink failing, and only the first loss makes the gap.
TEST_F(packetizer, FullBufferLosesTheRestOfTheUnitWithOneGap) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
  const int smallest = 0;
  // The kernel raises the zero to its own minimum, so a few packets still fit.
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
  usys_smartptr<rtsp_sink> sink(new rtsp_sink);
  sink->set_udp_layout(1);
  sink->socket = pair[0];
  add_sink(sink, 1);
  send(&h264_idr_header, pattern(100000));  // 70 fragments

  uint16_t received = 0;
  uint8_t datagram[2048];
  // The socket is non-blocking, so recv fails once the queue is empty and ends the loop. Numbers
  // must run from 0 without a hole, and emptying the queue makes room for the keyframe sent later.
  while (recv(pair[1], datagram, sizeof datagram, 0) > 0)
    EXPECT_EQ(parse_rtp(datagram, 12).sequence, received++);
  EXPECT_GT(received, 0);
  EXPECT_LT(received, 70);
  // All 70 fragments take a number, 0 to 69, whether lost or not, and the single gap adds 16,
  // which makes 85. A gap for each loss would give far more.
  EXPECT_EQ(sink->sequence, 69 + 16);
  EXPECT_EQ(sink->waiting_for_keyframe, 1);
  EXPECT_EQ(sink->failing, 0);
  // Only packets the socket accepted are counted.
  EXPECT_EQ(sink->packets_sent, received);

  send(&h264_p_header, pattern(100));
  // The sink now waits for a keyframe, so the P slice is dropped before it takes a number.
  EXPECT_EQ(sink->sequence, 69 + 16);
  send(&h264_idr_header, pattern(100));
  ASSERT_GT(recv(pair[1], datagram, sizeof datagram, 0), 12);
  EXPECT_EQ(parse_rtp(datagram, 12).sequence, 69 + 17);
  EXPECT_EQ(sink->waiting_for_keyframe, 0);
  ::close(pair[1]);
}

TEST_F(packetizer, HeaderCarriesVersionTypeTimestampAndSessionSsrc) {
  const uint32_t sessions[] = {1, 0x01020304};
  // The SSRC is the session number with its low byte first, so 0x01020304 appears as 4, 3, 2, 1,
  // unlike the timestamp, which is in network order.
  const uint8_t ssrc_bytes[2][4] = {{1, 0, 0, 0}, {4, 3, 2, 1}};
  udp_receiver receiver;
  for (uint32_t s : sessions) add_sink(playing_udp_sink(s, receiver.port()), s);
  send(&h264_idr_header, pattern(10));
  std::vector<rtp_view> got = receiver.drain();
  ASSERT_EQ(got.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // RTP version 2 in the top two bits, with no padding, extension or contributing sources.
    EXPECT_EQ(got[i].first_byte, 0x80);
    EXPECT_EQ(got[i].payload_type, 96);
    EXPECT_EQ(std::vector<uint8_t>(got[i].ssrc, got[i].ssrc + 4),
              std::vector<uint8_t>(ssrc_bytes[i], ssrc_bytes[i] + 4));
    EXPECT_EQ(std::vector<uint8_t>(got[i].timestamp, got[i].timestamp + 4),
              (std::vector<uint8_t>{1, 2, 3, 4}));
  }
}

// Sink-major, so each sink's fragments can go out in one call.
TEST_F(packetizer, EachSinkTakesTheFragmentsBeforeTheNextSink) {
  udp_receiver receiver;
  // Session 2 is added first, yet session 1 is expected first: the order follows the session
  // number, not the order of insertion.
  add_sink(playing_udp_sink(2, receiver.port()), 2);
  add_sink(playing_udp_sink(1, receiver.port()), 1);
  send(&h264_idr_header, pattern(3000));
  std::vector<rtp_view> got = receiver.drain();
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].ssrc_le(), i < 3 ? 1u : 2u) << i;
    // Each sink numbers its own packets, so both run 0, 1, 2.
    EXPECT_EQ(got[i].sequence, i % 3) << i;
  }
}

// In a batch each sink takes all of its units before the next sink, and the
// units keep their order and numbering.
TEST_F(packetizer, BatchedSinkTakesAllItsUnitsBeforeTheNextSink) {
  udp_receiver receiver;
  add_sink(playing_udp_sink(2, receiver.port()), 2);
  add_sink(playing_udp_sink(1, receiver.port()), 1);
  // Named vectors, not temporaries, because the batch still needs the bodies when it closes, after
  // the send calls have returned.
  const std::vector<uint8_t> first = pattern(10), second = pattern(3000);
  {
    const rtp_batch_scope batch(&hub);
    send(&h264_idr_header, first, 0, 1, false);
    send(&h264_idr_header, second);
    EXPECT_TRUE(receiver.drain().empty()) << "sent before the batch closed";
  }
  std::vector<rtp_view> got = receiver.drain();
  // Each sink gets one packet for the 10-byte unit and three for the 3000-byte one, with the
  // marker on the fourth.
  ASSERT_EQ(got.size(), 8u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].ssrc_le(), i < 4 ? 1u : 2u) << i;
    EXPECT_EQ(got[i].sequence, i % 4) << i;
    EXPECT_EQ(got[i].marker, i % 4 == 3) << i;
  }
}

TEST_F(packetizer, PausedSinkGetsNothingAndKeepsItsSequence) {
  udp_receiver receiver;
  usys_smartptr<rtsp_sink> paused = playing_udp_sink(1, receiver.port());
  paused->paused = 1;
  add_sink(paused, 1);
  add_sink(playing_udp_sink(2, receiver.port()), 2);
  send(&h264_idr_header, pattern(3000));
  std::vector<rtp_view> got = receiver.drain();
  ASSERT_EQ(got.size(), 3u);
  for (const rtp_view& packet : got) EXPECT_EQ(packet.ssrc_le(), 2u);
  // Skipped packets take no numbers, so the paused sink does not book them as a gap.
  EXPECT_EQ(paused->sequence, 0xFFFF);
}

// viewers goes straight into active_count, with no entry in sinks behind it.
struct multicast_case {
  const char* name;
  uint32_t viewers;
  uint8_t paused;
  size_t packets;
};

TEST_F(packetizer, MulticastSendsOnlyWithViewers) {
  // In this mode the units go to the hub's multicast_sink, once for all viewers.
  rtp_transport_mode = 1;
  const multicast_case cases[] = {
      {"no viewers", 0, 0, 0},
      {"paused", 1, 1, 0},
      {"one viewer", 1, 0, 4},
  };
  for (const multicast_case& c : cases) {
    SCOPED_TRACE(c.name);
    udp_receiver receiver;
    rtsp_sink_hub shared;
    shared.multicast_sink = playing_udp_sink(0, receiver.port());
    shared.multicast_sink->paused = c.paused;
    shared.active_count = c.viewers;
    // The temporary vector lives until the end of the full expression, which is long enough as no
    // batch is open here.
    send_nal_unit(&shared, &h264_p_header, pattern(3000).data(), 3000, test_timestamp, 0, 1);
    send_nal_unit(&shared, &h264_p_header, pattern(10).data(), 10, test_timestamp, 0, 1);
    std::vector<rtp_view> got = receiver.drain();
    ASSERT_EQ(got.size(), c.packets);
    // Successful sends are booked as such: no gap after the first packet.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].sequence, i);
    // With no packets this is 0 - 1 cast to 0xFFFF, the untouched start value; with 3 + 1 packets
    // it is 3.
    EXPECT_EQ(shared.multicast_sink->sequence, uint16_t(c.packets - 1));
    EXPECT_EQ(shared.multicast_sink->failing, 0);
  }
}

// A connection whose socket is one end of a socket pair; the test reads the
// other end.
class plain_connection : public usys_transceiver_tcp {
 public:
  plain_connection(const usys_smartptr<usys_reactor>& reactor, uint32_t queue_limit)
      : usys_transceiver_tcp(reactor, queue_limit, 0) {}
  // The overrides do nothing, as the tests only look at what the connection queues or writes.
  uint32_t frame_message(const usys_block_handle&, usys_message_handle&) override { return 0; }
  int handle_message(const usys_block_handle&, const usys_message_handle&) override { return 0; }
  void on_writable() override {}
  void on_closed() override {}
};

// A stream socket may deliver a packet in parts, so this loops until size bytes are in. It returns
// false on an error, at end of stream, or when nothing arrives for five seconds.
bool read_exactly(int fd, uint8_t* out, size_t size) {
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    ssize_t n = recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= size_t(n);
  }
  return true;
}

// Adds a reactor and a stream socket pair to the base fixture, for packets that travel inside a
// TCP-style connection.
class interleaved : public packetizer {
 protected:
  void SetUp() override {
    // Must come first: it saves the globals and sets mode 0, which would otherwise overwrite the
    // mode set next.
    packetizer::SetUp();
    rtp_transport_mode = 2;
    add_block_pool(interleaved_block_size, 1024);
    reactor = create_reactor(0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  }
  void TearDown() override {
    // Only a test that started the loop has a thread to join. The loop has to be told to end
    // first, or join would wait for good, and destroying a thread still joinable would terminate
    // the program.
    if (loop.joinable()) {
      reactor->end_event_loop();
      loop.join();
    }
    hub.sinks.clear();
    if (connection) connection->close();
    connection = nullptr;
    ::close(pair[1]);
    packetizer::TearDown();
  }

  // Hands pair[0] to the connection, which is why TearDown closes just pair[1] directly. Session 7
  // also serves as the SSRC, and the sink starts out waiting for a keyframe.
  usys_smartptr<rtsp_sink> connect_sink(uint32_t queue_limit, uint8_t channel) {
    connection = new plain_connection(reactor, queue_limit);
    connection->attach(pair[0], true);
    usys_smartptr<rtsp_sink> sink(new rtsp_sink);
    sink->set_interleaved_layout(channel, 7);
    sink->connection = connection;
    sink->waiting_for_keyframe = 1;
    sink->failing = 1;
    add_sink(sink, 7);
    return sink;
  }

  usys_smartptr<usys_reactor> reactor;
  usys_smartptr<plain_connection> connection;
  int pair[2] = {-1, -1};
  std::thread loop;
};

TEST_F(interleaved, PacketsGoOutFramedOnTheConnection) {
  usys_smartptr<rtsp_sink> sink = connect_sink(0, 44);
  // send only queues blocks on the connection; the reactor loop on this thread writes them to the
  // socket.
  loop = std::thread([this] { reactor->run_event_loop(); });
  // Held back because the sink still waits for a keyframe, so the first frame read below belongs
  // to the IDR.
  send(&h264_p_header, pattern(100));
  send(&h264_idr_header, pattern(2000));
  EXPECT_EQ(sink->waiting_for_keyframe, 0);
  EXPECT_EQ(sink->failing, 0);

  const size_t sizes[] = {1000, 1000};
  for (uint16_t i = 0; i < 2; ++i) {
    uint8_t head[4];
    ASSERT_TRUE(read_exactly(pair[1], head, 4));
    EXPECT_EQ(head[0], '$');
    EXPECT_EQ(head[1], 44);
    // The frame is '$', the channel and a 16-bit length, high byte first, that leaves out these
    // four bytes: 12 + 2 + 1000 = 1014.
    size_t length = size_t(head[2] << 8 | head[3]);
    ASSERT_EQ(length, 12 + 2 + sizes[i]);
    std::vector<uint8_t> packet(length);
    ASSERT_TRUE(read_exactly(pair[1], packet.data(), length));
    rtp_view view = parse_rtp(packet.data(), packet.size());
    EXPECT_EQ(view.sequence, i);
    EXPECT_EQ(view.ssrc_le(), 7u);
    EXPECT_EQ(view.payload[0], 0x7C);
    EXPECT_EQ(view.marker, i == 1);
  }
}

TEST_F(interleaved, RefusedHandOffWaitsForTheNextKeyframe) {
  // The loop does not run, so the queue of one block stays full.
  usys_smartptr<rtsp_sink> sink = connect_sink(1, 0);
  // Takes the only place in the queue, with number 0.
  send(&h264_idr_header, pattern(100));
  EXPECT_EQ(sink->sequence, 0);
  EXPECT_EQ(sink->waiting_for_keyframe, 0);
  send(&h264_p_header, pattern(100));
  // The refused packet uses number 1 and the gap adds 16, as with a lost datagram.
  EXPECT_EQ(sink->sequence, 1 + 16);
  EXPECT_EQ(sink->waiting_for_keyframe, 1);
  // A full queue, like a full send buffer, is a loss but does not mark the sink failing.
  EXPECT_EQ(sink->failing, 0);
  EXPECT_EQ(connection->queued_blocks(), 1u);
}

}  // namespace
