// SPDX-License-Identifier: LGPL-2.1-or-later
#include "util/band_workers.h"

#include <system_error>

// Hands out a job in rounds: run publishes it under mutex_ and raises round_, the helpers call it
// unlocked and count unfinished_ down, and the last one wakes the caller. Destruction sets
// stopping_ under the same mutex, then joins every helper.
band_workers::~band_workers() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

int band_workers::start(int bands) {
  for (int band = 1; band < bands; ++band) {
    try {
      helpers_.emplace_back([this, band] { helper_loop(band); });
    } catch (const std::system_error&) {
      break;
    }
  }
  return this->bands();
}

void band_workers::run(const std::function<void(int)>& job) {
  if (helpers_.empty()) {
    job(0);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    job_ = &job;
    unfinished_ = int(helpers_.size());
    ++round_;
  }
  work_ready_.notify_all();
  job(0);
  std::unique_lock<std::mutex> hold(mutex_);
  work_done_.wait(hold, [this] { return unfinished_ == 0; });
  job_ = nullptr;
}

void band_workers::helper_loop(int band) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    // Comparing round numbers instead of trusting the signal ignores spurious wakeups, keeps a
    // helper from running one round twice, and lets a helper that starts late still find its job.
    work_ready_.wait(hold, [&] { return stopping_ || round_ != seen; });
    if (stopping_) return;
    seen = round_;
    const std::function<void(int)>* job = job_;
    hold.unlock();
    (*job)(band);
    hold.lock();
    if (--unfinished_ == 0) work_done_.notify_one();
  }
}
