// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_ctrlc_handler.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace {

// Process-wide: the handler object carries no state of its own.
std::recursive_mutex handler_lock;
usys_signal_action signal_action = nullptr;  // guarded by handler_lock
usys_ctrlc_handler* instance = nullptr;      // guarded by handler_lock
pthread_t signal_thread;                     // guarded by handler_lock
bool signal_thread_started = false;          // guarded by handler_lock

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

usys_signal_action current_action() {
  std::lock_guard<std::recursive_mutex> guard(handler_lock);
  return signal_action;
}

// Cancellation is enabled only around sigwait, so the destructor's cancel never
// lands while the lock is held or the action runs.
void* wait_for_signals(void*) {
  const sigset_t set = handled_signals();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) == EINTR) continue;
    int previous = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    if (usys_signal_action action = current_action()) action(signal_number);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous);
  }
  return nullptr;
}

}  // namespace

usys_ctrlc_handler::usys_ctrlc_handler(usys_signal_action action) {
  std::lock_guard<std::recursive_mutex> guard(handler_lock);
  if (instance) throw std::string("lattice/core/usys_ctrlc_handler,138");
  signal_action = action;
  instance = this;
  const sigset_t set = handled_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A thread that failed to start is not an error worth throwing for: the
  // signals then stay blocked and pending. It only must not be joined later.
  signal_thread_started = pthread_create(&signal_thread, nullptr, wait_for_signals, nullptr) == 0;
}

usys_ctrlc_handler::~usys_ctrlc_handler() {
  pthread_t thread;
  bool started;
  {
    std::lock_guard<std::recursive_mutex> guard(handler_lock);
    thread = signal_thread;
    started = signal_thread_started;
  }
  // The signal thread takes the lock itself, so it is joined without holding it.
  if (started) {
    pthread_cancel(thread);
    pthread_join(thread, nullptr);
  }
  std::lock_guard<std::recursive_mutex> guard(handler_lock);
  signal_thread_started = false;
  instance = nullptr;
}

void usys_ctrlc_handler::set_signal_action(usys_signal_action action) {
  std::lock_guard<std::recursive_mutex> guard(handler_lock);
  signal_action = action;
}
