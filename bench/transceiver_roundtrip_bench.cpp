// SPDX-License-Identifier: LGPL-2.1-or-later
// Request/response round trips over loopback TCP: a client with a blocking
// socket sends one line and waits for its echo. The server end is either a
// transceiver on a reactor thread or, for reference, a thread doing plain
// blocking recv/send.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "lattice/core/usys_data_block.h"
#include "lattice/core/usys_reactor.h"
#include "lattice/core/usys_transceiver.h"
#include "tests/lattice/core/line_connection.h"

namespace {

// Loopback pair with Nagle off on both ends, so every line leaves at once.
std::pair<int, int> tcp_pair() {
  std::pair<int, int> ends = test_support::tcp_pair();
  int one = 1;
  setsockopt(ends.first, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(ends.second, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return ends;
}

// A stream socket may deliver one echo in several parts, so this keeps calling recv until count
// bytes are in. It returns false if the peer closes or recv fails first, leaving the buffer partly
// filled.
bool read_exactly(int descriptor, char* buffer, size_t count) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = recv(descriptor, buffer + got, count - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Echoes every line it frames.
class echo_connection : public usys_transceiver_tcp {
 public:
  explicit echo_connection(const usys_smartptr<usys_reactor>& reactor)
      : usys_transceiver_tcp(reactor, 0, 0) {}

  // Gives the line's length including its newline, or 0 while none has arrived. With a 64-byte
  // request the newline sits at offset 63, so the result is 64. The length also stays in pending_
  // for handle_message.
  uint32_t frame_message(const usys_block_handle& input, usys_message_handle&) override {
    const char* bytes = input->read_ptr();
    const void* end = memchr(bytes, '\n', input->length());
    if (!end) return 0;
    pending_ = static_cast<uint32_t>(static_cast<const char*>(end) - bytes) + 1;
    return pending_;
  }
  // Relies on frame_message having just measured this same line, since pending_ sets both the
  // reply's capacity and the bytes copied.
  int handle_message(const usys_block_handle& input, const usys_message_handle&) override {
    usys_block_handle reply(new usys_data_block(pending_));
    reply->append(input->read_ptr(), pending_);
    return queue_block(reply);
  }
  void on_writable() override {}
  void on_closed() override {}

 private:
  uint32_t pending_ = 0;
};

// The size counts the newline: 64 gives 63 letters plus "\n". It must be at least 1, as 0 would
// wrap to a huge string length.
std::string request_of(int64_t size) {
  std::string request(static_cast<size_t>(size - 1), 'r');
  return request + "\n";
}

void round_trips(benchmark::State& state, int client) {
  const std::string request = request_of(state.range(0));
  std::string reply(request.size(), '\0');
  for (auto _ : state) {
    send(client, request.data(), request.size(), MSG_NOSIGNAL);
    // Taking the whole echo before the next send keeps one request in flight, so each iteration
    // times exactly one trip.
    if (!read_exactly(client, &reply[0], reply.size())) {
      state.SkipWithError("connection lost");
      // SkipWithError does not leave a range-for loop by itself.
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TransceiverRoundTrip(benchmark::State& state) {
  usys_smartptr<usys_reactor> reactor(create_reactor(0));
  std::pair<int, int> ends = tcp_pair();
  usys_smartptr<echo_connection> connection(new echo_connection(reactor));
  connection->attach(ends.second, true);
  std::thread loop([&] { reactor->run_event_loop(); });

  round_trips(state, ends.first);

  connection->close_later();
  reactor->end_event_loop();
  // The loop thread uses reactor by reference, and destroying a joinable std::thread terminates
  // the program, so the join must come before this function returns.
  loop.join();
  close(ends.first);
}
// Wall time is what counts here, because the measuring thread spends much of a trip asleep in
// recv, which CPU time would miss.
BENCHMARK(BM_TransceiverRoundTrip)->Arg(64)->Arg(1024)->UseRealTime();

void BM_PlainSocketRoundTrip(benchmark::State& state) {
  std::pair<int, int> ends = tcp_pair();
  std::thread server([fd = ends.second] {
    char buffer[65536];
    for (;;) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
  });

  round_trips(state, ends.first);

  // Ending the client's sending side makes the server's recv return 0 and its loop finish; without
  // this the join would wait forever. Both descriptors stay open until the thread is done with
  // them.
  shutdown(ends.first, SHUT_WR);
  server.join();
  close(ends.first);
  close(ends.second);
}
BENCHMARK(BM_PlainSocketRoundTrip)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
