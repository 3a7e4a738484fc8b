// SPDX-License-Identifier: LGPL-2.1-or-later
// A POSIX thread around a counted object: the subclass supplies the body
// (run) and a way to make it return soon (stop). The running thread holds a
// reference, so the object outlives the body and may be deleted on its own
// thread when it is the last holder.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "lattice/core/usys_smartptr.h"

class usys_thread : public virtual usys_smartptr_mtbase {
 public:
  static constexpr size_t min_stack_size = 16384;

  usys_thread() = default;
  // Neither stops nor joins. A thread nobody joined is detached here, so its
  // system resources are freed (also when the thread itself deletes us).
  ~usys_thread() override;

  virtual void run() = 0;
  // Asks run to return soon; called from another thread.
  virtual void stop() = 0;

  // Creates the system thread once; 0 also when already started, -1 on
  // failure (the object may be started again). A stack size of 0 takes the
  // system default, others are raised to at least min_stack_size.
  int start(size_t stack_size);
  // Waits for the thread if one was started and not joined yet.
  void join();

  bool is_running() const { return running_.load(); }
  bool is_started() const;

 private:
  static void* thread_body(void* object);
  int create_thread(size_t stack_size);

  mutable std::recursive_mutex lock_;
  std::atomic<bool> running_{false};  // written by the thread only
  bool started_ = false;              // guarded by lock_; never cleared
  pthread_t thread_id_ = 0;           // guarded by lock_; 0 once joined
};
