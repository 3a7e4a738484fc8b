// SPDX-License-Identifier: LGPL-2.1-or-later
// The RTCP that an interleaved receiver sends in its RTSP connection, on the
// odd channel of its sink's pair: the reactor thread, which frames the
// connection's input, puts each packet here, and the pump thread takes them
// where it reads a UDP sink's RTCP port (read_receiver_reports), so both
// transports are read the same way and the sink's state stays the pump's.
//
// The box plays the part of that port's small receive buffer: a fixed
// number of bytes, and what does not fit is dropped. A client can send frames
// as fast as its connection carries them; each then costs the reactor a
// lock and a copy of at most largest_packet bytes (nothing once the box is
// full), and the pump reads at most 16 of its packets per check, as it does
// a port's datagrams. No wake-up is sent: the pump looks at its next check of
// the receptions, as it does for UDP.
//
// Threads: put on the reactor thread, take on the pump thread. lock_ is a
// leaf lock, held only to copy bytes in or out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "lattice/core/usys_smartptr.h"

class rtcp_inbox : public usys_smartptr_mtbase {
 public:
  // Bytes held at most: one packet of the largest size and a few reports.
  static constexpr size_t capacity = 2048;
  // The largest packet kept: a UDP sink's read takes no more of a datagram.
  static constexpr size_t largest_packet = 1500;

  // channel: the interleaved channel its packets come on.
  explicit rtcp_inbox(uint8_t channel) : channel(channel) {}

  // Keeps a copy of one packet. False, keeping nothing, for an empty packet
  // or one above largest_packet (counted as refused) or when it does not fit
  // beside the packets held (not counted, like a full socket buffer's loss).
  bool put(const uint8_t* packet, size_t size);

  // Copies the oldest packet into out (room bytes; largest_packet takes any)
  // and forgets it. Returns the bytes copied, 0 when none is held.
  size_t take(uint8_t* out, size_t room);

  // Packets refused since the last call, and the count set back to 0.
  uint32_t take_refused();

  const uint8_t channel;

 private:
  std::mutex lock_;
  // [begin_, end_) of bytes_ holds the packets, each after its length in two
  // bytes, most significant first.
  uint8_t bytes_[capacity] = {};  // lock_
  size_t begin_ = 0;              // lock_
  size_t end_ = 0;                // lock_
  uint32_t refused_ = 0;          // lock_
};
