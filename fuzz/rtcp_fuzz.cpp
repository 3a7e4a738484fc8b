// SPDX-License-Identifier: LGPL-2.1-or-later
// Feeds arbitrary datagrams to the RTCP check, as a receiver's reports reach
// the server, and builds a sender report from the same bytes: the check
// never reads past the datagram, and whatever it accepts really is a chain
// of packets that fill it exactly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "server/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's length, so any read past it is caught.
  std::vector<uint8_t> bytes(data, data + size);
  if (rtcp_compound_is_valid(bytes.empty() ? nullptr : bytes.data(), size)) {
    size_t at = 0;
    while (at < size) at += (size_t(bytes[at + 2]) << 8 | bytes[at + 3]) * 4 + 4;
    if (at != size || (bytes[1] != 200 && bytes[1] != 201)) __builtin_trap();
  }

  // Whatever the counts and clocks, a report the server builds passes the
  // check a receiver would make.
  if (size >= 20) {
    rtcp_sender_counts counts;
    rtcp_instant at;
    std::memcpy(&counts.ssrc, data, 4);
    std::memcpy(&counts.packets, data + 4, 4);
    std::memcpy(&counts.octets, data + 8, 4);
    std::memcpy(&at.ntp, data + 12, 8);
    uint8_t packet[rtcp_packet_room];
    const size_t length = build_sender_report(counts, at, "vlrtsp@fuzz", data[0] & 1, packet);
    if (length == 0 || !rtcp_compound_is_valid(packet, length)) __builtin_trap();
  }
  return 0;
}
