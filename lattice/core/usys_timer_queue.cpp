// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_timer_queue.h"

#include <cstdlib>

reactor_timer_queue::~reactor_timer_queue() { remove_all(); }

usys_smartptr<usys_smartptr_mtbase> reactor_timer_queue::schedule(
    uint64_t now, uint32_t delay_ms, int periodic, const usys_smartptr<usys_timer_doozer>& callback,
    int32_t argument, bool exact) {
  entry_handle entry(new timer_doozee);
  entry->expiry = now + delay_ms;
  entry->interval = periodic != 0 ? delay_ms : 0;
  entry->argument = argument;
  entry->callback = callback;
  entry->mark = exact ? exact_mark : 0;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  entries_.insert(entry);
  return usys_smartptr<usys_smartptr_mtbase>(entry);
}

// The callback is swapped out under the queue lock, so expire never copies a
// handle that another thread is clearing; the callback object is released
// after the lock is let go, since its destructor may schedule or cancel.
int reactor_timer_queue::cancel(const usys_smartptr<usys_smartptr_mtbase>& handle) {
  if (!handle) return -1;
  entry_handle entry(dynamic_cast<timer_doozee*>(handle.get()));
  if (!entry) return -1;
  usys_smartptr<usys_timer_doozer> detached;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!entry->callback) return -1;
    detached = std::move(entry->callback);
  }
  return 0;
}

bool reactor_timer_queue::is_due(const timer_doozee& entry, uint64_t now) {
  if (entry.expiry <= now) return true;
  return entry.expiry <= now + early_window_ms && entry.mark != exact_mark;
}

// Nothing is taken early unless something is really due. An exact timer inside
// the early window is skipped without ending the walk: non-exact ones behind
// it are still taken.
void reactor_timer_queue::take_due(uint64_t now, std::vector<entry_handle>& due) {
  if (entries_.empty() || (*entries_.begin())->expiry > now) return;
  for (auto it = entries_.begin();
       it != entries_.end() && (*it)->expiry <= now + early_window_ms;) {
    timer_doozee& entry = **it;
    if (!is_due(entry, now)) {
      ++it;
      continue;
    }
    entry.mark = static_cast<int32_t>(static_cast<uint32_t>(now - entry.expiry));
    due.push_back(*it);
    it = entries_.erase(it);
  }
}

// Lateness beyond the early window is not corrected: a timer that was held up
// for long keeps its full period rather than firing twice in a row.
void reactor_timer_queue::rearm(uint64_t now, const std::vector<entry_handle>& due) {
  for (const entry_handle& entry : due) {
    if (entry->interval == 0 || !entry->callback) continue;
    uint64_t late = static_cast<uint64_t>(std::llabs(static_cast<long long>(entry->mark)));
    if (late > early_window_ms) late = 0;
    entry->expiry = now + entry->interval - late;
    entries_.insert(entry);
  }
}

usys_smartptr<usys_timer_doozer> reactor_timer_queue::callback_of(const timer_doozee& entry) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return entry.callback;
}

void reactor_timer_queue::expire(uint64_t now) {
  std::vector<entry_handle> due;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    take_due(now, due);
    rearm(now, due);
  }
  // Each callback is read just before its call, so one cancelled by an
  // earlier callback of this pass is not called.
  for (const entry_handle& entry : due) {
    usys_smartptr<usys_timer_doozer> callback = callback_of(*entry);
    if (callback) callback->on_timer(entry->argument);
  }
}

void reactor_timer_queue::remove_all() {
  entry_set dropped;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    dropped.swap(entries_);
  }
}

bool reactor_timer_queue::compute_wait(uint64_t now, timeval& wait) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (entries_.empty()) return false;
  const uint64_t earliest = (*entries_.begin())->expiry;
  if (earliest <= now) {
    wait.tv_sec = 0;
    wait.tv_usec = 100000;
    return true;
  }
  const uint64_t ms = earliest - now;
  wait.tv_sec = static_cast<time_t>(ms / 1000);
  wait.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return true;
}

size_t reactor_timer_queue::size() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return entries_.size();
}
