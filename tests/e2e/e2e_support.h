// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers of the end-to-end tests: the test host as a child process driven
// through its standard input, bounded runs of the real players, a minimal
// RTSP client on a real TCP socket and a UDP receiver for RTP.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/rtsp_test_client.h"
#include "support/child_process.h"

namespace e2e {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Reads a file descriptor into a string on a thread of its own.
class output_collector {
 public:
  explicit output_collector(int fd) : fd_(fd), reader_([this] { read_all(); }) {}
  ~output_collector() { finish(); }

  // Waits for the end of the stream; everything that was written.
  std::string finish() {
    if (reader_.joinable()) reader_.join();
    return text();
  }

  std::string text() const {
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }

 private:
  void read_all() {
    char buffer[4096];
    for (;;) {
      ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      std::lock_guard<std::mutex> hold(lock_);
      text_.append(buffer, static_cast<size_t>(got));
    }
    close(fd_);
  }

  int fd_;
  mutable std::mutex lock_;
  std::string text_;
  std::thread reader_;
};

inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// Descriptors the process holds open.
inline int open_descriptors(pid_t pid) {
  int count = 0;
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count - 2;  // . and ..
}

// What a watching viewer holds in the host: its RTSP connection, RTP and RTCP
// sockets.
constexpr int viewer_descriptors = 3;

// The test host, started with its arguments and this process's environment
// with the given NAME=VALUE entries added (or replaced); commands go to its
// stdin.
class host_process {
 public:
  explicit host_process(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment = {}) {
    // Built before the fork: the child of a threaded test must not allocate
    // (another thread may hold the allocator's lock), only exec. Players run
    // from threads of the test meanwhile, so the variables are not set here.
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    for (char** inherited = environ; *inherited; ++inherited) {
      const std::string name(*inherited, std::strcspn(*inherited, "="));
      bool replaced = false;
      for (const std::string& entry : environment)
        replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
      if (!replaced) envp.push_back(*inherited);
    }
    envp.push_back(nullptr);
    std::vector<char*> argv;
#ifdef E2E_EMULATOR
    // A cross-built host cannot be started directly: it runs in the emulator.
    argv.push_back(const_cast<char*>(E2E_EMULATOR));
#endif
    argv.push_back(const_cast<char*>(E2E_HOST));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
        close(fd);
#ifdef E2E_EMULATOR
      execvpe(E2E_EMULATOR, argv.data(), envp.data());
#else
      execve(E2E_HOST, argv.data(), envp.data());
#endif
      _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    stdin_ = in_pipe[1];
    out_.reset(new output_collector(out_pipe[0]));
    err_.reset(new output_collector(err_pipe[0]));
  }

  ~host_process() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
  }

  void command(const std::string& line) {
    std::string text = line + "\n";
    if (stdin_ >= 0) (void)!write(stdin_, text.data(), text.size());
  }

  bool saw(const std::string& needle, seconds deadline = seconds(30)) {
    return eventually([&] { return out().find(needle) != std::string::npos; }, deadline);
  }
  // Waits until the server answers on the RTSP port.
  bool serving();
  // Waits until the host started, the server answers and DESCRIBE succeeds
  // (the first pictures are encoded: DESCRIBE answers once they are).
  bool describing() {
    return saw("started") && serving() &&
           eventually([] { return rtsp_client().request("DESCRIBE").status == 200; });
  }

  // Waits until a viewer holds its descriptors in the host, which had
  // descriptors_before without it: a slow machine may take seconds to start a
  // player, and a test that times what the player saw starts its clock here.
  // The count before may still include the connection of the DESCRIBE that
  // found the host serving, hence one less.
  bool viewer_set_up(int descriptors_before, seconds deadline = seconds(30)) {
    return eventually(
        [&] { return open_descriptors(pid_) >= descriptors_before + viewer_descriptors - 1; },
        deadline);
  }

  // Sends quit and waits for the end; false (and kills) on the deadline.
  bool quit(seconds deadline = seconds(30)) {
    command("quit");
    close(stdin_);
    stdin_ = -1;
    const bool ended =
        eventually([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, deadline);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
    reaped_ = true;
    final_out_ = out_->finish();
    final_err_ = err_->finish();
    out_.reset();
    err_.reset();
    return ended;
  }

  bool exited_cleanly() const { return reaped_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
  pid_t pid() const { return pid_; }
  int status() const { return status_; }
  std::string out() {
    if (out_) final_out_ = out_->text();
    return final_out_;
  }
  std::string err() {
    if (err_) final_err_ = err_->text();
    return final_err_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::unique_ptr<output_collector> out_, err_;
  std::string final_out_, final_err_;
};

// Runs a command line (a program and its arguments) in a child; its output
// and exit status.
// The arguments are laid out before the fork: players run from threads of
// the test at once, and a child that allocated could hang on the
// allocator's lock held by another thread at the fork.
inline child_result run_command(std::vector<std::string> command) {
  std::vector<char*> argv;
  for (std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return run_in_child([&] {
    execvp(argv[0], argv.data());
    return 127;
  });
}

// Runs a program bounded by timeout(1); its output and exit status.
inline child_result run_program(const std::vector<std::string>& arguments, int limit_seconds) {
  std::vector<std::string> command = {"timeout", "-k", "5", std::to_string(limit_seconds)};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run_command(command);
}

// The same, ended by SIGINT at the limit, as a user stops a recording with
// Ctrl-C: the program finishes its output first.
inline child_result run_until_interrupted(const std::vector<std::string>& arguments,
                                          int limit_seconds) {
  std::vector<std::string> command = {"timeout", "-s", "INT",
                                      "-k",      "10", std::to_string(limit_seconds)};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run_command(command);
}

inline bool host_process::serving() {
  return eventually([] {
    rtsp_client probe;
    return probe.connected() && probe.request("OPTIONS").status == 200;
  });
}

// A UDP socket on an even loopback port (with the odd one above it free) that
// counts the RTP packets arriving.
// Two UDP sockets on a free loopback port pair, RTP on the even port and
// RTCP on the odd one, each with room to queue a whole test's packets.
struct udp_port_pair {
  int rtp = -1, rtcp = -1;
  uint16_t port = 0;  // the RTP port; 0 when no pair was free

  udp_port_pair() {
    for (uint16_t p = 42000 + static_cast<uint16_t>((getpid() % 400) * 2); p < 64000; p += 2) {
      rtp = bound(p);
      rtcp = bound(static_cast<uint16_t>(p + 1));
      if (rtp >= 0 && rtcp >= 0) {
        port = p;
        return;
      }
      if (rtp >= 0) close(rtp);
      if (rtcp >= 0) close(rtcp);
    }
  }
  ~udp_port_pair() {
    if (rtp >= 0) close(rtp);
    if (rtcp >= 0) close(rtcp);
  }
  udp_port_pair(const udp_port_pair&) = delete;
  udp_port_pair& operator=(const udp_port_pair&) = delete;

 private:
  static int bound(uint16_t p) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int buffer = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(p);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
  }
};

class rtp_receiver {
 public:
  rtp_receiver() {
    for (uint16_t port = 40000 + static_cast<uint16_t>((getpid() % 500) * 2); port < 65000;
         port += 2) {
      fd_ = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        port_ = port;
        break;
      }
      close(fd_);
      fd_ = -1;
    }
  }
  ~rtp_receiver() { close_socket(); }
  rtp_receiver(const rtp_receiver&) = delete;
  rtp_receiver& operator=(const rtp_receiver&) = delete;

  uint16_t port() const { return port_; }
  void close_socket() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Packets that arrive within the period.
  int count_for(milliseconds period) {
    int count = 0;
    receive_for(period, [&](const uint8_t*, size_t) { ++count; });
    return count;
  }
  // The RTP packets that arrive within the period, whole.
  std::vector<std::vector<uint8_t>> packets_for(milliseconds period) {
    std::vector<std::vector<uint8_t>> packets;
    receive_for(period, [&](const uint8_t* packet, size_t size) {
      packets.emplace_back(packet, packet + size);
    });
    return packets;
  }
  // Reads and forgets whatever is queued.
  void drain() {
    uint8_t packet[2048];
    while (recv(fd_, packet, sizeof packet, MSG_DONTWAIT) > 0) {
    }
  }

 private:
  // Hands each RTP packet that arrives within the period to take.
  template <typename receiver>
  void receive_for(milliseconds period, receiver take) {
    const auto end = std::chrono::steady_clock::now() + period;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t packet[2048];
      const ssize_t got = recv(fd_, packet, sizeof packet, 0);
      if (got >= 12 && (packet[0] >> 6) == 2) take(packet, static_cast<size_t>(got));
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace e2e
