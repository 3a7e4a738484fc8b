// SPDX-License-Identifier: LGPL-2.1-or-later
// Thread confinement, checked in the sanitizer builds (USYS_CHECK_THREADS).
// State that one thread owns says so with a usys_thread_owner; the loop that
// owns it claims it while it runs, and each function that must run there
// calls check(). A call from another thread while the owner runs stops the
// process with a message naming the function, so a wrong-thread call fails a
// test instead of racing silently. While nobody has claimed it (before the
// loop starts, after it ends) every thread passes, so a test may drive a
// module from its own thread. Other builds keep no state and check nothing.
#pragma once

#include <pthread.h>

#include <atomic>

class usys_thread_owner {
 public:
#if USYS_CHECK_THREADS
  void claim() {
    owner_.store(pthread_self());
    claimed_.store(true);
  }
  void release() { claimed_.store(false); }
  void check(const char* what) const {
    if (claimed_.load() && !pthread_equal(owner_.load(), pthread_self())) wrong_thread(what);
  }

 private:
  [[noreturn]] static void wrong_thread(const char* what);

  std::atomic<pthread_t> owner_{};
  std::atomic<bool> claimed_{false};
#else
  void claim() {}
  void release() {}
  void check(const char*) const {}
#endif
};
