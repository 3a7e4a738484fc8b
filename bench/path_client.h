// SPDX-License-Identifier: LGPL-2.1-or-later
// RTSP requests to a stream by its path on the server at 127.0.0.1:554 (the
// test client names only the main stream), for the benchmarks' viewers.
#pragma once

#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "tests/e2e/rtsp_test_client.h"

namespace bench {

// One connection; the session of the last SETUP goes with each request after.
class path_client {
 public:
  explicit path_client(const std::string& path) : url_("rtsp://127.0.0.1:554/" + path) {}
  bool connected() const { return rtsp_.connected(); }

  // The status of the answer, 0 without one.
  int request(const std::string& method, const std::string& extra = "") {
    const std::string text = method + " " + url_ + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                             "\r\n" + extra +
                             (session_.empty() ? "" : "Session: " + session_ + "\r\n") + "\r\n";
    if (send(rtsp_.fd(), text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) return 0;
    std::string head;
    char byte;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (recv(rtsp_.fd(), &byte, 1, 0) != 1) return 0;
      head += byte;
    }
    const std::string length = field(head, "Content-Length");
    for (long body = length.empty() ? 0 : std::atol(length.c_str()); body > 0; --body)
      if (recv(rtsp_.fd(), &byte, 1, 0) != 1) return 0;
    const std::string session = field(head, "Session");
    if (!session.empty()) session_ = session.substr(0, session.find(';'));
    return head.compare(0, 9, "RTSP/1.0 ") == 0 ? std::atoi(head.c_str() + 9) : 0;
  }

 private:
  static std::string field(const std::string& head, const std::string& name) {
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t begin = at + name.size() + 4;
    return head.substr(begin, head.find("\r\n", begin) - begin);
  }

  e2e::rtsp_client rtsp_;
  const std::string url_;
  std::string session_;
  int cseq_ = 0;
};

}  // namespace bench
