// SPDX-License-Identifier: LGPL-2.1-or-later
// A minimal RTSP client on a real TCP socket to the server on loopback port
// 554, for the end-to-end tests and the benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

using std::chrono::milliseconds;

// Sends RTSP requests over one TCP connection and parses each reply into a status, headers and a
// body. Each request waits for its reply, and bytes that arrive beyond that reply stay buffered
// for the next one. SETUP stores the session id that later in-session requests send back, so it
// has to come first. A failed connect, send or read shows up as status 0. A helper holds many such
// clients open at once to count how many the server admits.
const char stream_url[] = "rtsp://127.0.0.1:554/";

// ---- RTSP over a real socket -------------------------------------------

struct rtsp_response {
  int status = 0;  // 0: no response (connection closed or timed out)
  // Keyed by lower-case name, so look up "session", not "Session"; a repeated header keeps its
  // last value.
  std::map<std::string, std::string> headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class rtsp_client {
 public:
  // From local_address (dotted IPv4) when given, else the system's choice.
  explicit rtsp_client(const char* local_address = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(554);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The local port stays 0, so the system picks a free one; a malformed address fails inet_pton
    // and leaves the client unconnected.
    const bool bound =
        !local_address || (inet_pton(AF_INET, local_address, &local.sin_addr) == 1 &&
                           bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0);
    if (!bound || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~rtsp_client() {
    if (fd_ >= 0) close(fd_);
  }
  rtsp_client(const rtsp_client&) = delete;
  rtsp_client& operator=(const rtsp_client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The URL the requests name from now on (stream_url until then).
  void use_url(const std::string& url) { url_ = url; }

  rtsp_response request(const std::string& method, const std::string& extra_headers = "") {
    std::string text = method + " " + url_ + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                       "\r\n" + extra_headers + "\r\n";
    if (fd_ < 0 ||
        send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
      return rtsp_response();
    return read_response();
  }

  // SETUP with RTP to client_port (and RTCP to the next one).
  rtsp_response setup(uint16_t client_port) {
    rtsp_response r =
        request("SETUP", "Transport: RTP/AVP;unicast;client_port=" + std::to_string(client_port) +
                             "-" + std::to_string(client_port + 1) + "\r\n");
    session_ = r.header("session").substr(0, r.header("session").find(';'));
    return r;
  }
  const std::string& session() const { return session_; }
  rtsp_response in_session(const std::string& method) {
    return request(method, "Session: " + session_ + "\r\n");
  }

  // True when the server closed the connection within the deadline.
  bool closed_by_server(milliseconds deadline = milliseconds(10000)) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return false;
    char byte;
    // A close reads as 0 and a reset as -1. Waiting data gives false, and the byte read is dropped
    // rather than added to input_.
    return recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  // The deadline covers one wait, not a whole reply; timeout, close and error all give false.
  bool fill(milliseconds deadline) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return false;
    char buffer[4096];
    ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    input_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  rtsp_response read_response() {
    rtsp_response r;
    size_t end;
    while ((end = input_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(milliseconds(10000))) return r;
    std::string head = input_.substr(0, end);
    input_.erase(0, end + 4);
    std::sscanf(head.c_str(), "RTSP/1.0 %d", &r.status);
    // Starting at the first line break skips the status line; each field then begins two
    // characters past the break.
    size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      size_t next = head.find("\r\n", line + 2);
      std::string field =
          head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      size_t colon = field.find(':');
      if (colon != std::string::npos) {
        std::string name = field.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t value = field.find_first_not_of(' ', colon + 1);
        r.headers[name] = value == std::string::npos ? "" : field.substr(value);
      }
      line = next;
    }
    // Without a Content-Length the empty string converts to 0, so the body is empty.
    const size_t length = std::strtoul(r.header("content-length").c_str(), nullptr, 10);
    while (input_.size() < length)
      if (!fill(milliseconds(10000))) return rtsp_response();
    r.body = input_.substr(0, length);
    input_.erase(0, length);
    return r;
  }

  int fd_ = -1;
  int cseq_ = 0;
  std::string session_;
  std::string url_ = stream_url;
  std::string input_;
};

// How many of that many new viewers of the camera get a seat (DESCRIBE and
// SETUP answered); each holds its seat until all have asked.
inline int seats_taken(int viewers) {
  // Keeps every client connected until the return, so no seat is freed while later viewers ask.
  std::vector<std::unique_ptr<rtsp_client> > seats;
  int taken = 0;
  for (int i = 0; i < viewers; ++i) {
    seats.emplace_back(new rtsp_client);
    // Ports step by two for the RTP and RTCP pair: viewer 13 asks for 30026-30027.
    if (seats.back()->request("DESCRIBE").status == 200 &&
        seats.back()->setup(uint16_t(30000 + 2 * i)).status == 200)
      ++taken;
  }
  return taken;
}

}  // namespace e2e
