// SPDX-License-Identifier: LGPL-2.1-or-later
// The inbox of an interleaved receiver's RTCP: packets come out whole and in
// order, what does not fit is dropped, and what is never RTCP-sized is
// refused and counted.
#include "server/rtcp_inbox.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> packet_of(size_t size, uint8_t fill) {
  return std::vector<uint8_t>(size, fill);
}

std::vector<uint8_t> take_one(rtcp_inbox& inbox) {
  std::vector<uint8_t> out(rtcp_inbox::largest_packet);
  out.resize(inbox.take(out.data(), out.size()));
  return out;
}

TEST(RtcpInbox, PacketsComeOutWholeAndInOrder) {
  rtcp_inbox inbox(3);
  EXPECT_EQ(inbox.channel, 3);
  EXPECT_TRUE(take_one(inbox).empty());
  const std::vector<uint8_t> first = packet_of(8, 1),
                             second = packet_of(rtcp_inbox::largest_packet, 2);
  ASSERT_TRUE(inbox.put(first.data(), first.size()));
  ASSERT_TRUE(inbox.put(second.data(), second.size()));
  EXPECT_EQ(take_one(inbox), first);
  EXPECT_EQ(take_one(inbox), second);
  EXPECT_TRUE(take_one(inbox).empty());
  EXPECT_EQ(inbox.take_refused(), 0u);
}

// A full box keeps what it holds and drops the newcomers, as a full socket
// buffer does; taking makes room again.
TEST(RtcpInbox, FullBoxDropsNewPacketsUntilOneIsTaken) {
  rtcp_inbox inbox(1);
  const std::vector<uint8_t> report = packet_of(32, 7);
  size_t kept = 0;
  while (inbox.put(report.data(), report.size())) ++kept;
  EXPECT_EQ(kept, rtcp_inbox::capacity / (report.size() + 2));
  EXPECT_FALSE(inbox.put(report.data(), report.size()));
  EXPECT_EQ(inbox.take_refused(), 0u);  // a loss, not a refusal
  EXPECT_EQ(take_one(inbox), report);
  EXPECT_TRUE(inbox.put(report.data(), report.size()));
  EXPECT_FALSE(inbox.put(report.data(), report.size()));
  size_t taken = 0;
  while (!take_one(inbox).empty()) ++taken;
  EXPECT_EQ(taken, kept);
}

// The front is given back only when a packet would not fit behind the last:
// a packet as large as may be kept then still goes in.
TEST(RtcpInbox, TakenRoomIsUsedAgain) {
  rtcp_inbox inbox(1);
  const std::vector<uint8_t> large = packet_of(rtcp_inbox::largest_packet, 5);
  const std::vector<uint8_t> small = packet_of(400, 6);
  ASSERT_TRUE(inbox.put(small.data(), small.size()));
  ASSERT_TRUE(inbox.put(large.data(), large.size()));
  EXPECT_FALSE(inbox.put(small.data(), small.size()));
  EXPECT_EQ(take_one(inbox), small);
  EXPECT_TRUE(inbox.put(small.data(), small.size()));
  EXPECT_EQ(take_one(inbox), large);
  EXPECT_EQ(take_one(inbox), small);
}

TEST(RtcpInbox, EmptyAndOversizedPacketsAreRefusedAndCounted) {
  rtcp_inbox inbox(1);
  const std::vector<uint8_t> oversized = packet_of(rtcp_inbox::largest_packet + 1, 9);
  EXPECT_FALSE(inbox.put(oversized.data(), oversized.size()));
  EXPECT_FALSE(inbox.put(oversized.data(), 0));
  EXPECT_FALSE(inbox.put(nullptr, 8));
  EXPECT_TRUE(take_one(inbox).empty());
  EXPECT_EQ(inbox.take_refused(), 3u);
  EXPECT_EQ(inbox.take_refused(), 0u);
}

// Read into less room, a packet comes out cut, as a datagram would, and the
// next one is whole.
TEST(RtcpInbox, TooSmallARoomCutsThePacket) {
  rtcp_inbox inbox(1);
  const std::vector<uint8_t> first = packet_of(40, 1), second = packet_of(12, 2);
  inbox.put(first.data(), first.size());
  inbox.put(second.data(), second.size());
  uint8_t room[16] = {};
  EXPECT_EQ(inbox.take(room, sizeof room), sizeof room);
  EXPECT_EQ(inbox.take(room, sizeof room), second.size());
  EXPECT_EQ(inbox.take(room, sizeof room), 0u);
}

// The reactor puts while the pump takes: every packet taken is one that was
// put, whole (the sanitizer builds check the locking).
TEST(RtcpInbox, PutAndTakeOnTwoThreads) {
  rtcp_inbox inbox(1);
  constexpr int packets = 20000;
  std::thread putter([&] {
    for (int i = 0; i < packets; ++i) {
      const std::vector<uint8_t> packet = packet_of(8 + 4 * (i % 8), uint8_t(i));
      inbox.put(packet.data(), packet.size());
    }
  });
  size_t taken = 0;
  bool whole = true;
  for (int spin = 0; spin < 2 * packets; ++spin) {
    const std::vector<uint8_t> got = take_one(inbox);
    if (got.empty()) continue;
    ++taken;
    for (uint8_t byte : got) whole = whole && byte == got[0];
    whole = whole && got.size() % 4 == 0;
  }
  putter.join();
  while (!take_one(inbox).empty()) ++taken;
  EXPECT_TRUE(whole);
  EXPECT_GT(taken, 0u);
  EXPECT_LE(taken, size_t(packets));
}

}  // namespace
