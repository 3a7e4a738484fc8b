// SPDX-License-Identifier: LGPL-2.1-or-later
// Test fixtures shared by the transceiver and acceptor tests: a reactor on its
// own thread, loopback TCP pairs, and a connection that frames lines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lattice/core/usys_data_block.h"
#include "lattice/core/usys_reactor.h"
#include "lattice/core/usys_transceiver.h"
#include "tests/support/eventually.h"

namespace test_support {

class function_task : public usys_task {
 public:
  explicit function_task(std::function<void()> body) : body_(std::move(body)) {}
  void run() override { body_(); }

 private:
  std::function<void()> body_;
};

// A reactor whose loop runs on a thread of its own for the life of the object.
class reactor_thread {
 public:
  reactor_thread() : reactor(create_reactor(0)) {}
  ~reactor_thread() { stop(); }

  void start() {
    thread_ = std::thread([this] {
      loop_thread_ = pthread_self();
      reactor->run_event_loop();
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    reactor->end_event_loop();
    thread_.join();
  }
  // Runs body on the loop thread and waits for it.
  void run(const std::function<void()>& body) {
    std::promise<void> done;
    usys_smartptr<usys_task> task(new function_task([&] {
      body();
      done.set_value();
    }));
    reactor->post_task(task, false);
    done.get_future().wait();
  }
  bool is_loop_thread(pthread_t thread) const { return pthread_equal(thread, loop_thread_) != 0; }

  usys_smartptr<usys_reactor> reactor;

 private:
  std::thread thread_;
  pthread_t loop_thread_{};
};

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline uint16_t bound_port(int descriptor) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A blocking client connected to 127.0.0.1:port, or -1. Reads give up after
// a generous time so that a broken server fails the test instead of hanging.
inline int connect_client(uint16_t port) {
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{20, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address = loopback(port);
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(client);
    return -1;
  }
  return client;
}

// Two ends of one loopback TCP connection: {client, server}.
inline std::pair<int, int> tcp_pair() {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  int client = connect_client(bound_port(listener));
  int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return {client, server};
}

inline bool send_all(int descriptor, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly count bytes; fewer when the stream ends or fails first.
inline std::string read_exactly(int descriptor, size_t count) {
  std::string bytes(count, '\0');
  size_t got = 0;
  while (got < count) {
    ssize_t n = recv(descriptor, &bytes[got], count - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Reads one line (with its newline); empty when the stream ends first.
inline std::string read_line(int descriptor) {
  std::string line;
  char c;
  while (recv(descriptor, &c, 1, 0) == 1) {
    line += c;
    if (c == '\n') return line;
  }
  return std::string();
}

// True when the peer ended the stream (orderly or by reset) before sending.
inline bool stream_ends(int descriptor) {
  char c;
  ssize_t n = recv(descriptor, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

inline usys_block_handle block_of(const std::string& bytes) {
  usys_block_handle block(new usys_data_block(static_cast<uint32_t>(bytes.size())));
  block->append(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return block;
}

// A parsed message as frame_message leaves it for handle_message.
class text_message : public usys_smartptr_mtbase {
 public:
  explicit text_message(std::string text) : text(std::move(text)) {}
  std::string text;
};

// What a connection saw, recorded on the loop thread and read by the test.
struct handled_message {
  std::string text;
  int read_number;    // which on_readable delivered it
  uint32_t capacity;  // input block capacity when it was handled
};

// Frames lines ending in '\n', or, with length_head, messages whose first 8
// bytes give the whole length in decimal. A first byte '!' is a framing error.
class line_connection : public usys_transceiver_tcp {
 public:
  enum framing { lines, length_head };
  // Answer to one message: the result of handle_message.
  using line_handler = std::function<int(line_connection&, const std::string&)>;

  line_connection(const usys_smartptr<usys_reactor>& reactor, uint32_t queue_limit = 0,
                  uint32_t block_size = 0, framing mode = lines)
      : usys_transceiver_tcp(reactor, queue_limit, block_size), mode_(mode) {}

  // Every message is answered by handler (default: recorded only).
  void on_message(line_handler handler) { handler_ = std::move(handler); }
  // Handlers keep a reference to every input block they see.
  void keep_inputs() { keep_inputs_ = true; }

  uint32_t frame_message(const usys_block_handle& input, usys_message_handle& message) override {
    uint32_t length = input->length();
    note_frame(length);
    const char* bytes = input->read_ptr();
    if (bytes[0] == '!') return 0xFFFFFFFF;
    uint32_t len = mode_ == lines ? line_length(bytes, length) : head_length(bytes, length);
    if (len != 0 && len <= length) message = new text_message(std::string(bytes, len));
    return len;
  }

  int handle_message(const usys_block_handle& input, const usys_message_handle& message) override {
    const std::string& text = static_cast<text_message*>(message.get())->text;
    {
      std::lock_guard<std::mutex> guard(lock_);
      handled_.push_back({text, reads_, input->capacity()});
      if (keep_inputs_) kept_.push_back(input);
    }
    return handler_ ? handler_(*this, text) : 0;
  }

  int on_readable() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++reads_;
    }
    return usys_transceiver_tcp::on_readable();
  }
  void on_writable() override {
    std::lock_guard<std::mutex> guard(lock_);
    ++flushes_;
  }
  void on_block_sent() override {
    std::lock_guard<std::mutex> guard(lock_);
    ++blocks_sent_;
  }
  int on_connected() override {
    std::lock_guard<std::mutex> guard(lock_);
    ++connects_;
    return 0;
  }
  void on_closed() override {
    std::lock_guard<std::mutex> guard(lock_);
    ++closes_;
    closed_on_ = pthread_self();
  }

  std::vector<handled_message> handled() {
    std::lock_guard<std::mutex> guard(lock_);
    return handled_;
  }
  std::vector<usys_block_handle> kept() {
    std::lock_guard<std::mutex> guard(lock_);
    return kept_;
  }
  std::vector<uint32_t> framed_lengths() {
    std::lock_guard<std::mutex> guard(lock_);
    return framed_lengths_;
  }
  int closes() {
    std::lock_guard<std::mutex> guard(lock_);
    return closes_;
  }
  pthread_t closed_on() {
    std::lock_guard<std::mutex> guard(lock_);
    return closed_on_;
  }
  int flushes() {
    std::lock_guard<std::mutex> guard(lock_);
    return flushes_;
  }
  int blocks_sent() {
    std::lock_guard<std::mutex> guard(lock_);
    return blocks_sent_;
  }
  int connects() {
    std::lock_guard<std::mutex> guard(lock_);
    return connects_;
  }

 private:
  static uint32_t line_length(const char* bytes, uint32_t length) {
    const void* end = memchr(bytes, '\n', length);
    return end ? static_cast<uint32_t>(static_cast<const char*>(end) - bytes) + 1 : 0;
  }
  static uint32_t head_length(const char* bytes, uint32_t length) {
    if (length < 8) return 0;
    return static_cast<uint32_t>(std::strtoul(std::string(bytes, 8).c_str(), nullptr, 10));
  }
  void note_frame(uint32_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    framed_lengths_.push_back(length);
  }

  framing mode_;
  line_handler handler_;
  bool keep_inputs_ = false;
  std::mutex lock_;
  std::vector<handled_message> handled_;
  std::vector<usys_block_handle> kept_;
  std::vector<uint32_t> framed_lengths_;
  int reads_ = 0;
  int flushes_ = 0;
  int blocks_sent_ = 0;
  int connects_ = 0;
  int closes_ = 0;
  pthread_t closed_on_{};
};

// Answers every line with the same line.
inline int echo(line_connection& connection, const std::string& line) {
  return connection.send_block(block_of(line));
}

}  // namespace test_support
