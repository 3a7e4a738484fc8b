// SPDX-License-Identifier: LGPL-2.1-or-later
// Helper threads that share one job by bands: run(job) calls job(band) for
// every band, band 0 on the caller's thread and each other band on a helper of
// its own, and returns when all of them have returned. For work split by rows
// that has to finish soon, like one picture.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class band_workers {
 public:
  band_workers() = default;
  ~band_workers();
  band_workers(const band_workers&) = delete;
  band_workers& operator=(const band_workers&) = delete;

  // Starts up to bands - 1 helpers (fewer when the system refuses one);
  // returns how many bands run() then has, at least 1. Call once.
  int start(int bands);
  int bands() const { return int(helpers_.size()) + 1; }
  // One caller at a time; the job must not throw.
  void run(const std::function<void(int)>& job);

 private:
  void helper_loop(int band);

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  const std::function<void(int)>* job_ = nullptr;  // guarded by mutex_
  uint64_t round_ = 0;                             // guarded by mutex_
  int unfinished_ = 0;                             // guarded by mutex_
  bool stopping_ = false;                          // guarded by mutex_
  std::vector<std::thread> helpers_;
};
