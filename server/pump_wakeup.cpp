// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/pump_wakeup.h"

#include <condition_variable>
#include <mutex>

namespace {

// A flag under a mutex carries the wake-up, so several calls before a wait merge into one.
std::mutex wakeup_mutex;
std::condition_variable wakeup_signal;
bool wakeup_pending = false;  // guarded by wakeup_mutex

}  // namespace

void wake_pump() {
  {
    std::lock_guard<std::mutex> hold(wakeup_mutex);
    wakeup_pending = true;
  }
  wakeup_signal.notify_one();
}

void wait_for_pump_work(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(wakeup_mutex);
  // The predicate ignores spurious wake-ups and skips sleeping when the flag is already set.
  wakeup_signal.wait_until(hold, deadline, [] { return wakeup_pending; });
  wakeup_pending = false;
}
