// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/rtcp_inbox.h"

#include <cstring>

namespace {

constexpr size_t length_bytes = 2;

}  // namespace

bool rtcp_inbox::put(const uint8_t* packet, size_t size) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!packet || size == 0 || size > largest_packet) {
    ++refused_;
    return false;
  }
  // The bytes taken from the front are given back only when a packet would
  // not fit after the last one, so a full box refuses without moving any.
  if (capacity - end_ < length_bytes + size && begin_ != 0) {
    std::memmove(bytes_, bytes_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (capacity - end_ < length_bytes + size) return false;
  bytes_[end_] = static_cast<uint8_t>(size >> 8);
  bytes_[end_ + 1] = static_cast<uint8_t>(size);
  std::memcpy(bytes_ + end_ + length_bytes, packet, size);
  end_ += length_bytes + size;
  return true;
}

size_t rtcp_inbox::take(uint8_t* out, size_t room) {
  std::lock_guard<std::mutex> hold(lock_);
  if (begin_ == end_) return 0;
  const size_t size = size_t{bytes_[begin_]} << 8 | bytes_[begin_ + 1];
  // As a datagram read into too small a buffer: cut, and then refused.
  const size_t copied = size < room ? size : room;
  if (out) std::memcpy(out, bytes_ + begin_ + length_bytes, copied);
  begin_ += length_bytes + size;
  if (begin_ == end_) begin_ = end_ = 0;
  return out ? copied : 0;
}

uint32_t rtcp_inbox::take_refused() {
  std::lock_guard<std::mutex> hold(lock_);
  const uint32_t refused = refused_;
  refused_ = 0;
  return refused;
}
