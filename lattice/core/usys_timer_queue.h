// SPDX-License-Identifier: LGPL-2.1-or-later
// Timers of one reactor: an ordered queue of entries expired by the reactor
// thread at the start of every loop pass.
//
// Times are milliseconds of now_milliseconds(). A due timer pulls along the
// non-exact timers that would come due within the next early_window_ms, so a
// burst of nearby timers costs one loop pass instead of several short waits.
// Periodic timers subtract up to early_window_ms of measured lateness from
// their next period, so small, steady delays do not accumulate.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "lattice/core/usys_smartptr.h"

// Callback interface of a timer.
class usys_timer_doozer : public virtual usys_smartptr_mtbase {
 public:
  ~usys_timer_doozer() override = default;
  virtual void on_timer(int32_t argument) = 0;

  // Handle of the timer that drives this object, for subclasses that want to
  // cancel it later; the framework never reads it. Note that the entry holds
  // this object through its callback, so a handle kept here forms a cycle
  // that cancel_timer breaks.
  usys_smartptr<usys_smartptr_mtbase> timer;
};

class reactor_timer_queue : public usys_smartptr_mtbase {
 public:
  // Taken up to this many milliseconds early, and the most lateness a
  // periodic timer corrects.
  static constexpr uint64_t early_window_ms = 10;
  // Mark of an entry that must not fire before its expiry.
  static constexpr int32_t exact_mark = 0x7fffffff;

  // One timer. Fields are guarded by the queue's lock, except that expiry and
  // interval only change while the entry is out of the multiset.
  class timer_doozee : public usys_smartptr_mtbase {
   public:
    ~timer_doozee() override = default;

    uint64_t expiry = 0;    // ms of the monotonic clock
    uint32_t interval = 0;  // ms; 0 for a one-shot timer
    int32_t argument = 0;
    usys_smartptr<usys_timer_doozer> callback;  // null once cancelled
    // exact_mark or 0 until first due; then the lateness (now - expiry,
    // negative when taken early).
    int32_t mark = 0;
  };
  using entry_handle = usys_smartptr<timer_doozee>;

  reactor_timer_queue() = default;
  ~reactor_timer_queue() override;

  // Creates and queues an entry due at now + delay_ms; periodic with a delay
  // of 0 is one-shot. The callback may be null. Returns the caller's handle.
  usys_smartptr<usys_smartptr_mtbase> schedule(uint64_t now, uint32_t delay_ms, int periodic,
                                               const usys_smartptr<usys_timer_doozer>& callback,
                                               int32_t argument, bool exact);

  // Detaches the callback of the entry behind the handle; the entry stays
  // queued until due. 0 if a callback was detached, -1 for a null handle, a
  // handle that is no timer, or a timer already cancelled.
  int cancel(const usys_smartptr<usys_smartptr_mtbase>& handle);

  // Takes the due entries, re-arms the periodic ones and calls the callbacks
  // with no lock held.
  void expire(uint64_t now);

  // Drops every entry without calling anything.
  void remove_all();

  // The wait until the earliest entry is due, for select: false when the
  // queue is empty (no limit). An entry already due gives 100 ms rather than
  // 0, so a timer that keeps being skipped cannot make the loop spin.
  bool compute_wait(uint64_t now, timeval& wait) const;

  size_t size() const;

 private:
  struct by_expiry {
    bool operator()(const entry_handle& a, const entry_handle& b) const {
      return a->expiry < b->expiry;
    }
  };
  // multiset::insert places an element after its equals: FIFO among them.
  using entry_set = std::multiset<entry_handle, by_expiry>;

  static bool is_due(const timer_doozee& entry, uint64_t now);
  void take_due(uint64_t now, std::vector<entry_handle>& due);
  void rearm(uint64_t now, const std::vector<entry_handle>& due);
  usys_smartptr<usys_timer_doozer> callback_of(const timer_doozee& entry) const;

  mutable std::recursive_mutex lock_;
  entry_set entries_;  // guarded by lock_
};
