// SPDX-License-Identifier: LGPL-2.1-or-later
// The receiving end of the live benchmarks: a UDP receiver on loopback that
// notes when the last RTP packet of each picture arrives, the paced pushing
// of pictures, and the figures drawn from them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench/bench_pictures.h"

namespace bench {

using clock_type = std::chrono::steady_clock;

// A UDP receiver on an even loopback port that notes when the last packet
// of each picture (marker bit) arrives.
class marker_receiver {
 public:
  marker_receiver() {
    for (uint16_t port = 30000; port < 60000; port += 2) {
      fd_ = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int size = 4 << 20;
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        port_ = port;
        break;
      }
      close(fd_);
      fd_ = -1;
    }
  }
  ~marker_receiver() {
    stop();
    if (fd_ >= 0) close(fd_);
  }
  marker_receiver(const marker_receiver&) = delete;
  marker_receiver& operator=(const marker_receiver&) = delete;

  uint16_t port() const { return port_; }

  void start() {
    reader_ = std::thread([this] { read_loop(); });
  }
  void stop() {
    running_ = false;
    if (reader_.joinable()) reader_.join();
  }
  // CPU seconds the receiving thread has used: the receivers stand in for
  // players on other machines, so their cost is taken out of the process's.
  double cpu_seconds() {
    clockid_t id;
    timespec t{};
    if (!reader_.joinable() || pthread_getcpuclockid(reader_.native_handle(), &id) != 0 ||
        clock_gettime(id, &t) != 0)
      return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }
  // Markers seen so far, and the time of the latest.
  uint64_t markers() const { return markers_.load(); }
  clock_type::time_point last_marker() const {
    return clock_type::time_point(clock_type::duration(last_marker_.load()));
  }
  // Bytes of all datagrams received so far.
  uint64_t bytes() const { return bytes_.load(); }

 private:
  void read_loop() {
    uint8_t packet[2048];
    while (running_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t got = recv(fd_, packet, sizeof packet, 0);
      if (got > 0) bytes_ += static_cast<uint64_t>(got);
      if (got < 12 || !(packet[1] & 0x80)) continue;
      last_marker_ = clock_type::now().time_since_epoch().count();
      ++markers_;
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> markers_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<clock_type::rep> last_marker_{0};
  std::thread reader_;
};

// Calls push(n) for count pictures, one per period of frames_per_second.
template <typename Push>
void push_paced(int count, Push push) {
  const auto period = std::chrono::microseconds(1000000 / frames_per_second);
  auto next = clock_type::now();
  for (int n = 0; n < count; ++n) {
    push(n);
    next += period;
    std::this_thread::sleep_until(next);
  }
}

// Pushes like push_paced and returns, for each picture whose last packet
// reached rtp within its period, the milliseconds from the call of push to
// that packet's arrival: work done inside the call counts.
template <typename Push>
std::vector<double> push_to_wire_latencies(const marker_receiver& rtp, int count, Push push) {
  std::vector<double> latencies;
  const auto period = std::chrono::microseconds(1000000 / frames_per_second);
  auto next = clock_type::now();
  for (int n = 0; n < count; ++n) {
    const uint64_t seen = rtp.markers();
    const auto pushed = clock_type::now();
    push(n);
    next += period;
    // The picture's last packet is the first marker after the push; the
    // next picture is not pushed before it (or the period) is over.
    while (rtp.markers() == seen && clock_type::now() < next)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (rtp.markers() != seen)
      latencies.push_back(
          std::chrono::duration<double, std::milli>(rtp.last_marker() - pushed).count());
    std::this_thread::sleep_until(next);
  }
  return latencies;
}

// The fewest pictures one receiver got between two readings of all of them.
inline uint64_t fewest_received(const std::vector<uint64_t>& before,
                                const std::vector<uint64_t>& after) {
  uint64_t fewest = UINT64_MAX;
  for (size_t i = 0; i < before.size() && i < after.size(); ++i)
    fewest = std::min(fewest, after[i] - before[i]);
  return before.empty() ? 0 : fewest;
}

inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

inline double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace bench
