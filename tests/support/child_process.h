// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs test bodies in forked children, so that process-wide state (signal
// masks, the Ctrl-C handler, started services) never leaks into the test
// runner, and collects what the child wrote and how it ended.
#pragma once

#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "eventually.h"

struct child_result {
  int status = -1;  // as from waitpid
  std::string out;
  std::string err;

  bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

namespace child_process_detail {

inline void drain(int out_fd, int err_fd, child_result& result) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace child_process_detail

// The body's result becomes the child's exit status. Its stdout and stderr
// are collected until every process holding them has closed them.
inline child_result run_in_child(const std::function<int()>& body) {
  child_result result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    int code = 125;
    try {
      code = body();
    } catch (...) {
      code = 126;
    }
    std::fflush(nullptr);
    _exit(code);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  child_process_detail::drain(out_pipe[0], err_pipe[0], result);
  while (pid > 0 && waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

using test_support::eventually;

// Orphaned descendants (daemons) are re-parented to this process, so that
// the test can wait for them.
inline void adopt_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Waits until this process has no children left; false on the deadline.
inline bool reap_all_children(std::chrono::seconds deadline = std::chrono::seconds(30)) {
  return eventually(
      [] {
        int status = 0;
        pid_t reaped;
        while ((reaped = waitpid(-1, &status, WNOHANG)) > 0) {
        }
        return reaped < 0 && errno == ECHILD;
      },
      deadline);
}

// Best effort: with the right to do so, the calling process moves to a
// network namespace of its own, so that a server it starts on a fixed port
// neither collides with other tests nor is reachable from outside. Without it
// the server's bind may fail, which services tolerate.
inline void enter_private_network() { unshare(CLONE_NEWNET); }

inline std::string read_text_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A fresh directory under /tmp, removed with everything in it at the end.
class scratch_directory {
 public:
  scratch_directory() {
    char name[] = "/tmp/service-test-XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  ~scratch_directory() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
