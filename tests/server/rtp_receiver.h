// SPDX-License-Identifier: LGPL-2.1-or-later
// Loopback UDP receivers and RTP packet views shared by the packetizer and
// pump tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "server/rtsp.h"

// What a test reads back from one received RTP packet.
struct rtp_view {
  uint8_t first_byte = 0;
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint8_t timestamp[4] = {};
  uint8_t ssrc[4] = {};
  std::vector<uint8_t> payload;  // payload header and body

  uint32_t ssrc_le() const {
    return uint32_t(ssrc[0]) | uint32_t(ssrc[1]) << 8 | uint32_t(ssrc[2]) << 16 |
           uint32_t(ssrc[3]) << 24;
  }
};

inline rtp_view parse_rtp(const uint8_t* bytes, size_t size) {
  rtp_view view;
  if (size < 12) return view;
  view.first_byte = bytes[0];
  view.marker = (bytes[1] & 0x80) != 0;
  view.payload_type = bytes[1] & 0x7F;
  view.sequence = uint16_t(bytes[2] << 8 | bytes[3]);
  std::memcpy(view.timestamp, bytes + 4, 4);
  std::memcpy(view.ssrc, bytes + 8, 4);
  view.payload.assign(bytes + 12, bytes + size);
  return view;
}

// A UDP socket bound to an ephemeral loopback port.
class udp_receiver {
 public:
  udp_receiver() : udp_receiver(0) {}
  explicit udp_receiver(uint16_t wanted_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int buffer = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(wanted_port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~udp_receiver() { close(); }
  udp_receiver(const udp_receiver&) = delete;
  udp_receiver& operator=(const udp_receiver&) = delete;

  uint16_t port() const { return port_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Every datagram already queued (loopback delivery is complete when the
  // sender's call returns).
  std::vector<rtp_view> drain() {
    std::vector<rtp_view> packets;
    uint8_t buffer[65536];
    for (;;) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      packets.push_back(parse_rtp(buffer, size_t(n)));
    }
    return packets;
  }

  // Every datagram already queued, byte for byte.
  std::vector<std::vector<uint8_t>> drain_raw() {
    std::vector<std::vector<uint8_t>> datagrams;
    uint8_t buffer[65536];
    for (;;) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      datagrams.emplace_back(buffer, buffer + n);
    }
    return datagrams;
  }

  // Sends bytes from this socket to a loopback port.
  void send_to(uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
           sizeof address);
  }

  // Waits up to timeout_ms for one datagram.
  bool wait_readable(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A non-blocking UDP socket connected to a loopback port, as SETUP makes.
inline int connected_udp_socket(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int buffer = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// A unicast sink that plays and does not wait for a keyframe.
inline usys_smartptr<rtsp_sink> playing_udp_sink(uint32_t session_id, uint16_t port) {
  usys_smartptr<rtsp_sink> sink(new rtsp_sink);
  sink->set_udp_layout(session_id);
  sink->socket = connected_udp_socket(port);
  return sink;
}
