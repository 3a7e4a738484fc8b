// SPDX-License-Identifier: LGPL-2.1-or-later
// Throughput of 1 MiB sent as 1500-byte blocks over loopback TCP, with a
// reader thread draining the far end. Queued: the benchmark thread fills
// pool blocks (as the interleaved RTP path does) and queues them on a
// transceiver whose reactor runs on another thread, retrying while the
// 256-block queue is full. Plain: the benchmark thread calls send() on a
// blocking socket for each 1500 bytes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "lattice/core/usys_allocator.h"
#include "lattice/core/usys_data_block.h"
#include "lattice/core/usys_reactor.h"
#include "lattice/core/usys_transceiver.h"
#include "tests/lattice/core/line_connection.h"

namespace {

constexpr uint64_t total_bytes = 1 << 20;
constexpr uint32_t block_bytes = 1500;

// Drains a socket until it ends, counting the bytes.
class reader {
 public:
  explicit reader(int descriptor)
      : thread_([this, descriptor] {
          char buffer[65536];
          for (;;) {
            ssize_t n = recv(descriptor, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
          }
        }) {}
  ~reader() { thread_.join(); }

  void wait_for(uint64_t bytes) const {
    while (received_.load(std::memory_order_acquire) < bytes) std::this_thread::yield();
  }

 private:
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

// Sends only; the far end never talks back.
class sending_connection : public usys_transceiver_tcp {
 public:
  explicit sending_connection(const usys_smartptr<usys_reactor>& reactor)
      : usys_transceiver_tcp(reactor, 0, 0) {}
  uint32_t frame_message(const usys_block_handle&, usys_message_handle&) override { return 0; }
  int handle_message(const usys_block_handle&, const usys_message_handle&) override { return 0; }
  void on_writable() override {}
  void on_closed() override {}
};

void BM_QueuedBlocksFromAnotherThread(benchmark::State& state) {
  add_block_pool(block_bytes, 1024);
  const std::string payload(block_bytes, 'q');
  usys_smartptr<usys_reactor> reactor(create_reactor(0));
  std::pair<int, int> ends = test_support::tcp_pair();
  usys_smartptr<sending_connection> connection(new sending_connection(reactor));
  connection->attach(ends.second, true);
  std::thread loop([&] { reactor->run_event_loop(); });
  uint64_t sent = 0;
  {
    reader drain(ends.first);
    for (auto _ : state) {
      for (uint64_t offset = 0; offset < total_bytes; offset += block_bytes) {
        uint32_t size =
            static_cast<uint32_t>(std::min<uint64_t>(block_bytes, total_bytes - offset));
        usys_block_handle block(new_data_block(block_bytes, nullptr));
        block->append(payload.data(), size);
        // A full queue: give the loop thread the locks for a moment.
        while (connection->queue_block(block) != 0)
          std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      sent += total_bytes;
      drain.wait_for(sent);
    }
    connection->close_later();
    reactor->end_event_loop();
    loop.join();
  }
  close(ends.first);
  state.SetBytesProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_QueuedBlocksFromAnotherThread)->UseRealTime();

void BM_PlainSend(benchmark::State& state) {
  const std::string payload(block_bytes, 'p');
  std::pair<int, int> ends = test_support::tcp_pair();
  uint64_t sent = 0;
  {
    reader drain(ends.first);
    for (auto _ : state) {
      for (uint64_t offset = 0; offset < total_bytes; offset += block_bytes) {
        size_t size = static_cast<size_t>(std::min<uint64_t>(block_bytes, total_bytes - offset));
        send(ends.second, payload.data(), size, MSG_NOSIGNAL);
      }
      sent += total_bytes;
      drain.wait_for(sent);
    }
    close(ends.second);
  }
  close(ends.first);
  state.SetBytesProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_PlainSend)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
