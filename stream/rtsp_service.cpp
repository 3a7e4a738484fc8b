// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/rtsp_service.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lattice/core/usys_ctrlc_handler.h"
#include "stream/server_bootstrap.h"
#include "stream/stream_pipeline.h"

namespace {

const char console_argument[] = "--console";
const char worker_argument[] = "--workprocess";
// Between a worker's end and its restart, and between failed pipe reads.
const time_t retry_delay_seconds = 4;
const char stop_byte = 'p';

void sleep_seconds(time_t seconds) {
  timespec left = {seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Only a whole decimal number within int range names a descriptor; strtol
// alone would turn "abc" into descriptor 0.
bool parse_descriptor(const char* text, int& fd) {
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < 0 || value > INT_MAX) return false;
  fd = static_cast<int>(value);
  return true;
}

}  // namespace

void rtsp_service::set_running(uint8_t value) {
  std::lock_guard<std::mutex> guard(running_mutex);
  running.store(value);
  running_changed.notify_all();
}

int rtsp_service::stop() {
  set_running(0);
  if (daemonize) {
    int fd = pipe_write_fd.load();
    if (fd >= 0) {
      ssize_t written = ::write(fd, &stop_byte, 1);
      (void)written;  // a worker that is gone needs no stop byte
    }
  }
  return 1;
}

int rtsp_service::init(int argc, char** argv) {
  set_running(1);
  if (daemonize) {
    mode_flags |= supervisor_mode;
    return 1;
  }
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], worker_argument) == 0) return start_worker_mode(argc, argv, index);
    if (std::strcmp(argv[index], console_argument) == 0) {
      mode_flags |= console_mode;
      start_server();
      return 1;
    }
  }
  return 0;
}

int rtsp_service::start_worker_mode(int argc, char** argv, int index) {
  mode_flags |= worker_mode;
  if (index + 1 < argc && !parse_descriptor(argv[index + 1], pipe_read_fd)) return 0;
  if (index + 2 < argc) {
    int write_fd = -1;
    if (!parse_descriptor(argv[index + 2], write_fd)) return 0;
    pipe_write_fd.store(write_fd);
  }
  start_server();
  return 1;
}

void rtsp_service::wait() {
  if (daemonize)
    supervise_workers();
  else if (mode_flags & worker_mode)
    wait_for_stop_byte();
  else
    wait_until_stopped();
}

void rtsp_service::wait_until_stopped() {
  std::unique_lock<std::mutex> lock(running_mutex);
  running_changed.wait(lock, [this] { return running.load() == 0; });
}

void rtsp_service::wait_for_stop_byte() {
  for (;;) {
    char byte = 0;
    ssize_t got = ::read(pipe_read_fd, &byte, 1);
    if (got == 1) return;
    if (got < 0 && errno == EINTR) continue;
    sleep_seconds(retry_delay_seconds);
  }
}

void rtsp_service::close_worker_pipe() {
  if (pipe_read_fd >= 0) ::close(pipe_read_fd);
  int write_fd = pipe_write_fd.exchange(-1);
  if (write_fd >= 0) ::close(write_fd);
  pipe_read_fd = -1;
}

bool rtsp_service::open_worker_pipe() {
  close_worker_pipe();
  int fds[2];
  if (::pipe(fds) != 0) return false;
  pipe_read_fd = fds[0];
  pipe_write_fd.store(fds[1]);
  return true;
}

// Signals are forwarded to the service only while a worker runs, so a stop
// always finds a pipe to write the stop byte into.
void rtsp_service::supervise_workers() {
  while (is_running()) {
    if (!open_worker_pipe()) return;
    usys_ctrlc_handler::set_signal_action(nullptr);
    worker_pid = fork();
    if (worker_pid < 0) return;
    if (worker_pid == 0) {
      exec_worker();
      return;
    }
    usys_ctrlc_handler::set_signal_action(dispatch_signal);
    while (waitpid(worker_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    sleep_seconds(retry_delay_seconds);
  }
}

// In the forked child: becomes this executable in worker mode. Returns only
// when that fails; the child then ends through finish with status 1.
void rtsp_service::exec_worker() {
  char path[4096] = {};
  ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length >= 1 && length <= static_cast<ssize_t>(sizeof path - 1)) {
    char read_text[32];
    char write_text[32];
    std::snprintf(read_text, sizeof read_text, "%d", pipe_read_fd);
    std::snprintf(write_text, sizeof write_text, "%d", pipe_write_fd.load());
    execl(path, path, worker_argument, read_text, write_text, static_cast<char*>(nullptr));
  }
  exit_ok = false;
  mode_flags |= worker_mode;
}

int rtsp_service::finish() {
  if (!daemonize) {
    stop_server();
    teardown_pipeline();
  }
  if (mode_flags & worker_mode) std::exit(exit_ok ? 0 : 1);
  return 1;
}
