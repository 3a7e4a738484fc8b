// SPDX-License-Identifier: LGPL-2.1-or-later
// The event loop: one thread waits in select on the sockets of the registered
// handlers, calls their callbacks, fires due timers and runs tasks posted by
// other threads. Other threads never touch a registered handler's socket;
// they post a task, or change what the handler's interest callbacks answer,
// and wake the loop. The wake-up is a 4-byte datagram on a loopback UDP socket
// connected to itself (reactor_trigger).
//
// One pass of run_event_loop, in order:
//   1. now = now_milliseconds(), read once for the whole pass.
//   2. Expire the timer queue at now: due timers (and non-exact ones due
//      within the next 10 ms) are taken, periodic ones re-armed, then their
//      callbacks run with no lock held.
//   3. Run the posted tasks (all that were queued when the phase began, in
//      posting order). If any ran, skip the wait: go to 6.
//   4. Compute the wait from the same now: no limit with no timers; the time
//      until the earliest expiry; or 100 ms (not 0) when the earliest expiry
//      has already passed, so that an exact timer inside the early window
//      cannot make the loop spin. Without a wake-up socket (no loopback)
//      the wait is capped at 100 ms, so posted tasks are still picked up.
//   5. handle_events(wait):
//      a. build the read/write/exception sets by asking every handler's
//         interest callbacks, in registration order, under the handler lock
//         (the only callbacks that run under a reactor lock);
//      b. select;
//      c. on readiness, copy the handler list (one reference each), release
//         the lock, and call handle_input, handle_output, handle_exception
//         in that order for each handler whose handle is in the sets. A
//         handler removed during the pass stays alive until the pass ends
//         and still gets its callbacks; one added during it waits.
//      EINTR is an empty pass; EBADF removes the first handler whose handle
//      is no longer open; any other select failure ends the loop.
//   6. Leave the loop if the stop flag is set.
// An exception that escapes a callback (an allocation failure, say) ends only
// its pass: it is reported once through the current service, the rest of the
// pass is dropped and the loop goes on with step 1.
// Posted tasks and the wake-up datagrams they send are drained by the trigger's
// handle_input inside phase 5, or by phase 3 of the next pass.
#pragma once

#include <pthread.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <vector>

#include "lattice/core/usys_smartptr.h"
#include "lattice/core/usys_thread_check.h"
#include "lattice/core/usys_timer_queue.h"

// Anything that owns a socket and can be registered with a reactor. The
// interest callbacks answer false while the handler has no handle.
class usys_handler : public virtual usys_smartptr_mtbase {
 public:
  ~usys_handler() override = default;

  virtual bool wants_input() = 0;
  virtual bool wants_output() = 0;
  virtual bool wants_exception() = 0;
  virtual void handle_input() = 0;
  virtual void handle_output() = 0;
  virtual void handle_exception() = 0;

  const char* name = nullptr;  // may be null
  int32_t handle = -1;         // socket descriptor, -1 when none
};

// Base of every concrete handler: socket calls on its handle.
class usys_socket_handler : public usys_handler {
 public:
  // send(); would-block gives 0, other failures stay negative. A peer that
  // has gone away yields EPIPE, never SIGPIPE in the host.
  ssize_t socket_send(const void* buffer, size_t length, int flags);
  // recv(); data gives its count, would-block 0, end of stream or an error -1.
  ssize_t socket_recv(void* buffer, size_t length, int flags);
};

// A unit of work run on a reactor thread.
class usys_task : public virtual usys_smartptr_mtbase {
 public:
  explicit usys_task(const char* task_name = nullptr) : name(task_name) {}
  ~usys_task() override = default;
  virtual void run() = 0;

  const char* name;  // may be null
};

class reactor_trigger;

class usys_reactor : public virtual usys_smartptr_mtbase {
 public:
  using handler_handle = usys_smartptr<usys_handler>;
  using task_handle = usys_smartptr<usys_task>;
  using timer_handle = usys_smartptr<usys_smartptr_mtbase>;

  // One select round: 0, or -1 on a fatal select failure. Null: no limit.
  virtual int handle_events(timeval* timeout) = 0;
  // Sets the stop flag and drops every timer without calling it. Does not
  // wake the loop: other threads use end_event_loop.
  virtual void stop_event_loop();
  // Runs the tasks queued at the time of the call; true if there were none.
  virtual bool run_posted_tasks();
  ~usys_reactor() override;
  // Runs passes (see the top of this file) until stopped; returns 0. The
  // calling thread becomes the owner thread.
  virtual int run_event_loop();
  // Stops the loop at once on the owner thread; from another thread the loop
  // stops after the pass that runs the queued terminate task.
  virtual void end_event_loop();
  // 0, or -1 for a null handler or a handle select cannot watch (at or above
  // FD_SETSIZE); registering twice keeps one entry. Wakes the loop.
  virtual int register_handler(const handler_handle& handler) = 0;
  // 0, or -1 if not registered. Drops the reactor's reference; no wake-up.
  virtual int remove_handler(const handler_handle& handler) = 0;
  // Queues a timer due in delay_ms (see reactor_timer_queue) and wakes the
  // loop so it recomputes its wait. The handle only serves cancel_timer.
  virtual void schedule_timer(timer_handle& timer, uint32_t delay_ms, int periodic,
                              const usys_smartptr<usys_timer_doozer>& callback, int32_t argument,
                              bool exact);
  // 0 if a callback was detached; -1 for a null, foreign or cancelled handle.
  virtual int cancel_timer(const timer_handle& timer);
  // -1 for a null task. Run-inline runs the task before returning, but only
  // on the owner thread; otherwise it is queued, and the loop is woken when
  // the queue goes from empty to non-empty (one datagram per burst).
  virtual int post_task(const task_handle& task, bool run_inline);
  // Sends the wake-up datagram; its result is ignored (a full socket buffer
  // already holds a wake-up).
  virtual void wake_up();

  bool stop_requested() const { return stop_flag_.load(); }
  bool on_owner_thread() const;
  // Claimed by the running loop: what must run on it checks here.
  const usys_thread_owner& loop_thread() const { return loop_thread_; }
  size_t queued_task_count() const;
  size_t timer_count() const { return timer_queue_->size(); }

 protected:
  usys_reactor();

  // Steps 1 to 6 of one pass; false when handle_events failed.
  bool run_one_pass();

  std::atomic<bool> stop_flag_{false};
  // A callback's failure was reported (once for the reactor's life).
  std::atomic<bool> failure_reported_{false};
  std::atomic<pthread_t> owner_thread_{0};  // 0 until run_event_loop
  usys_thread_owner loop_thread_;
  usys_smartptr<reactor_timer_queue> timer_queue_;
  mutable std::recursive_mutex task_lock_;
  std::deque<task_handle> tasks_;  // guarded by task_lock_, FIFO
  usys_smartptr<reactor_trigger> trigger_;
};

// The only reactor implementation.
class usys_reactor_select : public usys_reactor {
 public:
  usys_reactor_select();
  ~usys_reactor_select() override;

  int handle_events(timeval* timeout) override;
  int register_handler(const handler_handle& handler) override;
  int remove_handler(const handler_handle& handler) override;

  size_t handler_count() const;
  // A counted copy of the registered handlers, in registration order (lets
  // an owner close every connection once the loop has ended).
  std::vector<handler_handle> registered_handlers() const;

 private:
  void open_wake_up_socket();
  int build_sets();
  void copy_handlers(std::vector<handler_handle>& copy) const;
  void dispatch();
  void remove_first_bad_handle();

  // Written and read by the loop thread only.
  fd_set read_set_;
  fd_set write_set_;
  fd_set exception_set_;
  std::vector<handler_handle> dispatch_copy_;  // kept to reuse its storage

  mutable std::recursive_mutex handler_lock_;
  std::list<handler_handle> handlers_;  // guarded by handler_lock_, registration order
};

// The wake-up socket's handler: drains every pending datagram, then runs the
// posted tasks.
class reactor_trigger : public usys_socket_handler {
 public:
  reactor_trigger() { name = "reactor_trigger"; }
  ~reactor_trigger() override = default;

  bool wants_input() override { return handle >= 0; }
  bool wants_output() override { return false; }
  bool wants_exception() override { return false; }
  void handle_input() override;
  void handle_output() override {}
  void handle_exception() override {}

  usys_reactor* reactor = nullptr;  // the owner; not counted
};

// Posted by end_event_loop.
class reactor_terminate_task : public usys_task {
 public:
  explicit reactor_terminate_task(usys_reactor* target) : reactor(target) {}
  void run() override {
    if (reactor) reactor->stop_event_loop();
  }

  usys_reactor* reactor;  // not counted: the reactor holds the task
};

// Kind 0: a usys_reactor_select (count 0, for the caller to hold); other
// kinds give null.
usys_reactor* create_reactor(int kind);
