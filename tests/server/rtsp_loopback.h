// SPDX-License-Identifier: LGPL-2.1-or-later
// Loopback fixtures for the RTSP connection and session tests: the server side
// (reactor on its own thread, pump thread, sink hub and an acceptor on an
// ephemeral port of 127.0.0.1) and a raw TCP client that speaks bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "lattice/core/usys_network.h"
#include "lattice/core/usys_reactor.h"
#include "server/rtsp.h"
#include "server/rtsp_session.h"
#include "server/rtsp_stream.h"
#include "server/stream_pump.h"
#include "server/stream_settings.h"
#include "stream/stream_pipeline.h"
#include "tests/support/eventually.h"

namespace rtsp_loopback {

using test_support::eventually;

// An SPS (Baseline, level 3.1) and a PPS, enough for DESCRIBE to answer.
inline void store_parameter_sets(rtsp_stream& stream = main_stream()) {
  static const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8};
  static const uint8_t pps[] = {0x68, 0xCE, 0x3C, 0x80};
  stream.parameter_sets.store(parameter_set_kind::sps, sps, sizeof sps);
  stream.parameter_sets.store(parameter_set_kind::pps, pps, sizeof pps);
}

// The server globals for one test: what the server start would set up.
class server {
 public:
  // access: the gate of every request (null admits everyone).
  explicit server(const rtsp_idle_rule& idle = rtsp_idle_rule(),
                  const usys_smartptr<rtsp_access>& access = usys_smartptr<rtsp_access>()) {
    pump_thread = new rtsp_pull_thread;
    pump_thread->start(0);
    reactor_ = static_cast<usys_reactor_select*>(create_reactor(0));
    server_reactor = reactor_;
    reactor_loop_ = std::thread([] { server_reactor->run_event_loop(); });

    acceptor_ = new rtsp_acceptor(server_reactor, 0, 16, idle, access);
    sockaddr_storage address{};
    const int length = resolve_passive("127.0.0.1", 0, address);
    if (length < 0 || !acceptor_->open(AF_INET) ||
        acceptor_->bind(reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        acceptor_->listen(5) != 1) {
      std::abort();
    }
    sockaddr_storage bound{};
    acceptor_->local_address(bound);
    port = ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
    listening_handlers_ = reactor_->handler_count();
  }

  // Clients go first (declare them after the server): the server closes each
  // connection when it sees the end of its stream, which breaks the counted
  // links between connections, timers and the reactor.
  ~server() {
    eventually([this] { return reactor_->handler_count() <= listening_handlers_; });
    acceptor_->close_later();
    server_reactor->end_event_loop();
    reactor_loop_.join();
    acceptor_ = nullptr;
    server_reactor = nullptr;
    stop_pump_thread();
    pump_thread = nullptr;
    for (int i = 0; i < stream_count; ++i) {
      rtsp_stream& stream = stream_at(i);
      stream.hub.sinks.clear();
      stream.hub.multicast_viewers.clear();
      stream.hub.active_count.store(0);
      stream.parameter_sets.clear();
    }
    sub_stream().served.store(false);
  }

  // Viewers counted by the pump thread, of every stream.
  uint32_t viewers() const { return viewers_of_all_streams(); }
  // Client connections the reactor still serves.
  size_t connections() const { return reactor_->handler_count() - listening_handlers_; }

  uint16_t port = 0;

 private:
  usys_reactor_select* reactor_ = nullptr;  // held by server_reactor
  size_t listening_handlers_ = 0;
  std::thread reactor_loop_;
  usys_smartptr<rtsp_acceptor> acceptor_;
};

struct response {
  std::string head;  // status line and header lines, up to the blank line
  std::string status_line;
  std::map<std::string, std::string> headers;
  std::string body;

  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string operator[](const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A blocking TCP client with a receive limit, so a missing answer fails the
// test instead of hanging it.
class client {
 public:
  explicit client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  }
  ~client() {
    if (fd_ >= 0) ::close(fd_);
  }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  void send_text(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // One response (head and Content-Length body); false when the connection
  // ended or the limit passed first.
  bool read_response(response& out) {
    out = response();
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    out.head = buffer_.substr(0, end + 4);
    parse_head(out);
    const size_t body_length = std::strtoul(out["Content-Length"].c_str(), nullptr, 10);
    while (buffer_.size() < end + 4 + body_length) {
      if (!fill()) return false;
    }
    out.body = buffer_.substr(end + 4, body_length);
    buffer_.erase(0, end + 4 + body_length);
    return true;
  }

  response request(const std::string& text) {
    send_text(text);
    response r;
    read_response(r);
    return r;
  }

  // True when the server ends the connection with nothing more sent. A server
  // that closes with unread input makes the system reset the connection.
  bool closed_by_server() {
    if (!buffer_.empty()) return false;
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // True when nothing arrives within the wait (the connection stays quiet).
  bool quiet_for(int milliseconds) {
    if (!buffer_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) == 0;
  }

  int fd() const { return fd_; }

 private:
  bool fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  static void parse_head(response& out) {
    size_t line_end = out.head.find("\r\n");
    out.status_line = out.head.substr(0, line_end);
    size_t at = line_end + 2;
    while ((line_end = out.head.find("\r\n", at)) != std::string::npos && line_end != at) {
      const std::string line = out.head.substr(at, line_end - at);
      const size_t colon = line.find(": ");
      if (colon != std::string::npos) out.headers[line.substr(0, colon)] = line.substr(colon + 2);
      at = line_end + 2;
    }
  }

  int fd_ = -1;
  std::string buffer_;
};

// A request with a CSeq and optional extra header lines (each ending CR LF).
inline std::string request_text(const std::string& method, int cseq,
                                const std::string& extra = "") {
  return method + " rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra +
         "\r\n";
}

}  // namespace rtsp_loopback
