// SPDX-License-Identifier: LGPL-2.1-or-later
// The stream service. init picks one of three modes from the argument list:
//
//   console     "--console": the server runs in this process until stop.
//   worker      "--workprocess <read fd> <write fd>": the server runs until the
//               supervisor writes the stop byte into the pipe; finish then ends
//               the process (status 0, or 1 when exit_ok was cleared).
//   supervisor  daemonised by the runner: starts this executable again as a
//               worker and restarts it 4 seconds after it ends, until stopped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "lattice/core/usys_service.h"

class rtsp_service : public usys_service {
 public:
  enum : uint32_t { console_mode = 1, supervisor_mode = 2, worker_mode = 4 };

  rtsp_service() = default;
  ~rtsp_service() override = default;

  // Any thread. Clears running; a supervisor also tells its worker to end.
  int stop() override;
  int init(int argc, char** argv) override;
  void wait() override;
  int finish() override;

  bool is_running() const { return running.load() != 0; }

  // Written by init on the service thread before other threads look at them.
  uint32_t mode_flags = 0;
  bool exit_ok = true;
  int pipe_read_fd = -1;
  // Atomic: stop writes into it from the signal thread.
  std::atomic<int> pipe_write_fd{-1};
  pid_t worker_pid = 0;

 private:
  void set_running(uint8_t value);
  int start_worker_mode(int argc, char** argv, int index);
  void wait_until_stopped();
  void wait_for_stop_byte();
  void supervise_workers();
  bool open_worker_pipe();
  void close_worker_pipe();
  void exec_worker();

  // running: set by init, cleared by stop; the console wait sleeps on the
  // condition variable until it is 0.
  std::atomic<uint8_t> running{0};
  std::mutex running_mutex;
  std::condition_variable running_changed;
};
