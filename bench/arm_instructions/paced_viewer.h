// SPDX-License-Identifier: LGPL-2.1-or-later
// One viewer of a stream (the main one, or the one at a path such as "sub")
// over UDP on loopback that the pushing thread can wait on: it counts the
// pictures' last RTP packets (marker bit), bytes and lost packets (gaps in
// the sequence numbers). Waiting blocks rather than polls, so the waiting
// thread adds no instructions to the count.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "bench/path_client.h"

namespace bench {

class paced_viewer {
 public:
  explicit paced_viewer(const std::string& path = "") : rtsp_(path) {
    for (uint16_t port = 30000; port < 60000 && fd_ < 0; port += 2) {
      fd_ = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        port_ = port;
      } else {
        close(fd_);
        fd_ = -1;
      }
    }
    // Room for several of the largest pictures: the emulated reader is slow.
    int size = 64 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tick = {0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  }
  ~paced_viewer() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      running_ = false;
    }
    if (reader_.joinable()) reader_.join();
    rtsp_.request("TEARDOWN");
    if (fd_ >= 0) close(fd_);
  }
  paced_viewer(const paced_viewer&) = delete;
  paced_viewer& operator=(const paced_viewer&) = delete;

  bool play() {
    const std::string ports = std::to_string(port_) + "-" + std::to_string(port_ + 1);
    if (rtsp_.request("DESCRIBE") != 200 ||
        rtsp_.request("SETUP", "Transport: RTP/AVP;unicast;client_port=" + ports + "\r\n") != 200 ||
        rtsp_.request("PLAY") != 200)
      return false;
    reader_ = std::thread([this] { read_loop(); });
    return true;
  }

  // Waits until count markers were seen in all; false after limit.
  bool wait_for_markers(uint64_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    return seen_.wait_for(hold, limit, [&] { return markers_ >= count; });
  }
  // Waits until no packet came for quiet.
  void wait_for_quiet(std::chrono::milliseconds quiet) {
    std::unique_lock<std::mutex> hold(mutex_);
    for (uint64_t packets = packets_ + 1; packets != packets_;) {
      packets = packets_;
      seen_.wait_for(hold, quiet);
    }
  }

  uint64_t markers() {
    std::lock_guard<std::mutex> hold(mutex_);
    return markers_;
  }
  uint64_t bytes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return bytes_;
  }
  uint64_t lost() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lost_;
  }

 private:
  void read_loop() {
    uint8_t packet[2048];
    for (;;) {
      const ssize_t got = recv(fd_, packet, sizeof packet, 0);
      std::lock_guard<std::mutex> hold(mutex_);
      if (!running_) return;
      if (got < 12) continue;
      const uint16_t sequence = uint16_t(packet[2] << 8 | packet[3]);
      if (packets_ != 0) lost_ += uint16_t(sequence - last_sequence_ - 1);
      last_sequence_ = sequence;
      ++packets_;
      bytes_ += uint64_t(got);
      if (packet[1] & 0x80) {
        ++markers_;
        seen_.notify_all();
      }
    }
  }

  path_client rtsp_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable seen_;
  bool running_ = true;
  uint64_t markers_ = 0, packets_ = 0, bytes_ = 0, lost_ = 0;
  uint16_t last_sequence_ = 0;
  std::thread reader_;
};

}  // namespace bench
