// SPDX-License-Identifier: LGPL-2.1-or-later
// The relay as a child of a test, a plain HTTP/1.1 client on a real socket,
// and headless Chromium driven by the DevTools protocol over a pipe.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

extern char** environ;

namespace e2e {

// The value below which that share of the values lie (0.5: the median); 0
// for none.
inline double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

// The relay program with its arguments, ended at the end of the test.
class relay_process {
 public:
  explicit relay_process(std::vector<std::string> arguments = {})
      : arguments_(std::move(arguments)) {
#ifdef E2E_RELAY
    std::vector<char*> argv = {const_cast<char*>(E2E_RELAY)};
    for (std::string& a : arguments_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, E2E_RELAY, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
#endif
  }
  ~relay_process() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  relay_process(const relay_process&) = delete;
  relay_process& operator=(const relay_process&) = delete;
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Processor seconds the relay has used so far.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stol(field);
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
  }
  // Resident memory in kB.
  long rss_kb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
  }

 private:
  std::vector<std::string> arguments_;
  pid_t pid_ = -1;
};

struct http_reply {
  int status = 0;
  std::string head, body;
  std::string header(const std::string& name) const {
    std::string lower_head = head;
    for (char& c : lower_head) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + name + ":";
    for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower_head.find(key);
    if (at == std::string::npos) return "";
    size_t start = at + key.size();
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// One request on a connection of its own (Connection: close); raw is sent as
// is after the request line's headers, so tests can lie in them.
inline http_reply http_request(uint16_t port, const std::string& method, const std::string& path,
                               const std::string& headers = "", const std::string& body = "",
                               bool with_length = true) {
  http_reply reply;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return reply;
  }
  std::string text =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  if (with_length && (!body.empty() || method == "POST"))
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;
  // A server that refuses a large body may close before it is all sent.
  for (size_t sent = 0; sent < text.size();) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  std::string all;
  char buffer[65536];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    all.append(buffer, size_t(n));
  }
  close(fd);
  const size_t end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return reply;
  reply.status = std::atoi(all.c_str() + 9);
  reply.head = all.substr(0, end + 2);
  reply.body = all.substr(end + 4);
  return reply;
}

// Connections to port from each of addresses in turn, each of which sends
// first (a start of a request or of a TLS handshake) and then holds its
// peace; their client ends.
inline std::vector<int> hold_connections(uint16_t port, const std::vector<std::string>& addresses,
                                         int each, const std::string& first = "") {
  std::vector<int> held;
  for (int i = 0; i < each; ++i)
    for (const std::string& address : addresses) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in from{}, to{};
      from.sin_family = to.sin_family = AF_INET;
      inet_pton(AF_INET, address.c_str(), &from.sin_addr);
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        continue;
      }
      if (!first.empty()) (void)!send(fd, first.data(), first.size(), MSG_NOSIGNAL);
      held.push_back(fd);
    }
  return held;
}

// How many of them the relay has not closed.
inline size_t still_open(const std::vector<int>& fds) {
  return size_t(std::count_if(fds.begin(), fds.end(), [](int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }));
}
inline bool all_closed_by_peer(const std::vector<int>& fds) { return still_open(fds) == 0; }
// How many stay open once the relay has had its time with them: it takes
// them from its backlog at its own pace, and closes those beyond at_most.
inline size_t open_once_settled(const std::vector<int>& fds, size_t at_most) {
  eventually([&] { return still_open(fds) <= at_most; }, std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return still_open(fds);
}

// Debian's chromium, headless, on one page, driven over
// --remote-debugging-pipe (fd 3 in, fd 4 out, NUL after each message).
// With trusted_ca (a PEM file) its HOME is its profile, whose NSS database
// trusts that CA for websites, as a phone does once its owner installs it.
class chromium_page {
 public:
  explicit chromium_page(const std::string& url, const std::string& trusted_ca = "") {
    char pattern[] = "/tmp/e2e-chromium-XXXXXX";
    profile_ = mkdtemp(pattern) ? pattern : "/tmp/e2e-chromium";
    log_ = profile_ + ".log";
    if (!trusted_ca.empty() && !trust(trusted_ca)) {
      why_ = "certutil could not make the profile's NSS database\n";
      return;
    }
    std::vector<std::string> args = {
        "chromium", "--headless", "--disable-gpu", "--no-first-run",
        // Nothing of its own to fetch: there is no network beyond loopback.
        "--disable-background-networking", "--disable-background-timer-throttling",
        "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows",
        "--disable-component-update", "--disable-sync",
        // Shared memory in /tmp: a sandbox may leave /dev/shm little room, or none.
        "--disable-dev-shm-usage", "--user-data-dir=" + profile_, "--remote-debugging-pipe",
        // A loopback-only namespace stands in for a LAN.
        "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
        "--autoplay-policy=no-user-gesture-required", "--use-fake-ui-for-media-stream",
        "about:blank"};
    // Its sandbox will not start as root, and only then goes.
    if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Its temporary files in the profile, which goes when the page does.
    std::string tmpdir = "TMPDIR=" + profile_, home = "HOME=" + profile_;
    std::vector<char*> envp = {const_cast<char*>(tmpdir.c_str())};
    if (!trusted_ca.empty()) envp.push_back(const_cast<char*>(home.c_str()));
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0 &&
          (trusted_ca.empty() || std::strncmp(*e, "HOME=", 5) != 0))
        envp.push_back(*e);
    envp.push_back(nullptr);
    // Commands go over a socket, so that a browser gone sends the test no SIGPIPE.
    int to_browser[2], from_browser[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, to_browser) != 0 || pipe(from_browser) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);  // its helper processes go with it
      const int null_fd = open("/dev/null", O_WRONLY);
      const int log_fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(null_fd, 1);
      dup2(log_fd >= 0 ? log_fd : null_fd, 2);
      // Copies above anything open first: either end may sit on 3 or 4, or
      // on the number the other is moved through.
      const int commands = fcntl(to_browser[0], F_DUPFD, 100);
      const int replies = fcntl(from_browser[1], F_DUPFD, 100);
      dup2(commands, 3);
      dup2(replies, 4);
      for (int fd = 5; fd < 1024; ++fd) close(fd);
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(to_browser[0]);
    close(from_browser[1]);
    to_ = to_browser[1];
    from_ = from_browser[0];
    session_ = open_page(url);
    if (session_.empty()) why_ = no_page_because();
  }
  ~chromium_page() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                      std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    // What the browser said goes with a failed test's output.
    if (testing::Test::HasFailure())
      std::printf("chromium's last words:\n%s", last_words().c_str());
    (void)!std::system(("rm -rf " + profile_ + " " + log_).c_str());
  }
  chromium_page(const chromium_page&) = delete;
  chromium_page& operator=(const chromium_page&) = delete;

  bool attached() const { return !session_.empty(); }
  // The end of what the browser wrote to stderr.
  std::string last_words() const {
    std::ifstream log(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line.substr(0, 240) + "\n");
    std::string tail = why_;
    for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
      tail += lines[i];
    return tail;
  }
  // The browser and its helpers killed at once, as a crash or a pulled
  // plug would: no page says goodbye.
  void vanish() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Another page of the same browser; its session, for evaluate.
  std::string open_page(const std::string& url) {
    const std::string created = call("Target.createTarget", "{\"url\":\"" + url + "\"}");
    const std::string target = field(created, "targetId");
    return field(
        call("Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}"),
        "sessionId");
  }
  // The first page as a PNG in base64; empty on failure.
  std::string screenshot() {
    return field(call("Page.captureScreenshot", "{\"format\":\"png\"}", session_), "data");
  }
  // The string an expression in the page (or another page's session) gives
  // (awaited if a promise); empty when it fails or gives no string.
  std::string evaluate(const std::string& expression) { return evaluate_in(session_, expression); }
  std::string evaluate_in(const std::string& session, const std::string& expression) {
    std::string quoted;
    for (char c : expression) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c == '\n' ? ' ' : c;
    }
    return field(
        call("Runtime.evaluate",
             "{\"expression\":\"" + quoted + "\",\"returnByValue\":true,\"awaitPromise\":true}",
             session),
        "value");
  }

 private:
  // The CA in a new NSS database under the profile (certutil from
  // libnss3-tools); what certutil says goes to the log.
  bool trust(const std::string& ca) {
    const std::string db = "sql:" + profile_ + "/.pki/nssdb";
    return std::system(("mkdir -p " + profile_ + "/.pki/nssdb && certutil -d " + db +
                        " -N --empty-password >>" + log_ + " 2>&1 && certutil -d " + db +
                        " -A -t C,, -n e2e-ca -i " + ca + " >>" + log_ + " 2>&1")
                           .c_str()) == 0;
  }
  // Why the first page has no session: the browser gone, or silent.
  std::string no_page_because() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status)
                 ? "chromium exited with " + std::to_string(WEXITSTATUS(status)) + "\n"
                 : "chromium died of signal " + std::to_string(WTERMSIG(status)) + "\n";
    }
    return "chromium gave no page over its pipe (" + std::to_string(buffer_.size()) +
           " bytes of events unread)\n";
  }
  // The reply to one command, skipping events; empty on a timeout.
  std::string call(const std::string& method, const std::string& params,
                   const std::string& session = "") {
    const int id = ++next_id_;
    std::string text =
        "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
    if (!session.empty()) text += ",\"sessionId\":\"" + session + "\"";
    text += "}";
    text.push_back('\0');
    if (to_ < 0 || send(to_, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
      return "";
    const std::string wanted = "{\"id\":" + std::to_string(id) + ",";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      for (size_t nul; (nul = buffer_.find('\0')) != std::string::npos;) {
        std::string message = buffer_.substr(0, nul);
        buffer_.erase(0, nul + 1);
        if (message.rfind(wanted, 0) == 0) return message;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p = {from_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return "";
      char chunk[65536];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, size_t(n));
    }
  }
  // The first string field of that name in a message (no escapes in it).
  static std::string field(const std::string& message, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const size_t at = message.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return message.substr(start, message.find('"', start) - start);
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1, next_id_ = 0;
  std::string profile_, log_, session_, buffer_, why_;
};

}  // namespace e2e
