// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_reactor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lattice/core/usys_network.h"
#include "lattice/core/usys_service.h"
#include "util/clock.h"

namespace {

const char wake_up_datagram[4] = {'d', 'm', 'y', '\0'};

bool fits_select(int32_t handle) { return handle >= 0 && handle < FD_SETSIZE; }

// Binds to an ephemeral loopback port and connects to that same address, so
// that whatever the socket sends arrives on itself.
bool connect_to_itself(int descriptor) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  socklen_t length = sizeof address;
  if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  return connect(descriptor, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

}  // namespace

// ---- socket handler ----

ssize_t usys_socket_handler::socket_send(const void* buffer, size_t length, int flags) {
  const ssize_t count = send(handle, buffer, length, flags | MSG_NOSIGNAL);
  if (count < 0 && errno == EAGAIN) return 0;
  return count;
}

ssize_t usys_socket_handler::socket_recv(void* buffer, size_t length, int flags) {
  const ssize_t count = recv(handle, buffer, length, flags);
  if (count > 0) return count;
  if (count < 0 && errno == EAGAIN) return 0;
  return -1;
}

// ---- trigger ----

void reactor_trigger::handle_input() {
  char datagram[sizeof wake_up_datagram];
  while (recv(handle, datagram, sizeof datagram, 0) >= 0) {
  }
  if (reactor) reactor->run_posted_tasks();
}

// ---- reactor base ----

usys_reactor::usys_reactor()
    : timer_queue_(new reactor_timer_queue), trigger_(new reactor_trigger) {}

// Queued tasks are released without running; the trigger's socket is closed
// by the implementation that opened it.
usys_reactor::~usys_reactor() = default;

bool usys_reactor::on_owner_thread() const {
  const pthread_t owner = owner_thread_.load();
  return owner != 0 && pthread_equal(owner, current_thread());
}

size_t usys_reactor::queued_task_count() const {
  std::lock_guard<std::recursive_mutex> guard(task_lock_);
  return tasks_.size();
}

void usys_reactor::stop_event_loop() {
  stop_flag_ = true;
  timer_queue_->remove_all();
}

// Called on every pass: the common empty case returns before a local queue
// (which allocates even when empty) is made.
bool usys_reactor::run_posted_tasks() {
  std::unique_lock<std::recursive_mutex> guard(task_lock_);
  if (tasks_.empty()) return true;
  std::deque<task_handle> batch;
  batch.swap(tasks_);
  guard.unlock();
  while (!batch.empty()) {
    task_handle task = std::move(batch.front());
    batch.pop_front();
    task->run();
  }
  return false;
}

namespace {

const long unwakeable_wait_us = 100000;

timeval* cap_wait(timeval* limit, timeval& wait) {
  if (limit && (wait.tv_sec > 0 || wait.tv_usec > unwakeable_wait_us)) limit = nullptr;
  if (!limit) {
    wait.tv_sec = 0;
    wait.tv_usec = unwakeable_wait_us;
  }
  return &wait;
}

}  // namespace

int usys_reactor::run_event_loop() {
  // Callbacks may release what holds this reactor; it stays alive until the
  // loop is left.
  usys_smartptr<usys_reactor> keep_alive(this);
  owner_thread_ = current_thread();
  loop_thread_.claim();
  for (;;) {
    // What escapes a callback (an allocation failure, say) drops the rest of
    // this pass instead of ending the host process; the loop goes on.
    try {
      if (!run_one_pass()) break;
    } catch (...) {
      report_escaped_failure(failure_reported_,
                             "the event loop dropped work that failed (out of memory?)");
    }
    if (stop_flag_) break;
  }
  loop_thread_.release();
  return 0;
}

bool usys_reactor::run_one_pass() {
  const uint64_t now = now_milliseconds();
  timer_queue_->expire(now);
  if (!run_posted_tasks()) return true;
  timeval wait;
  timeval* limit = timer_queue_->compute_wait(now, wait) ? &wait : nullptr;
  // Without a wake-up socket (no loopback) nothing could cut a long wait
  // short, and a stop posted from another thread would never be seen.
  if (!(trigger_ && trigger_->handle >= 0)) limit = cap_wait(limit, wait);
  return handle_events(limit) >= 0;
}

void usys_reactor::end_event_loop() {
  post_task(task_handle(new reactor_terminate_task(this)), true);
}

void usys_reactor::schedule_timer(timer_handle& timer, uint32_t delay_ms, int periodic,
                                  const usys_smartptr<usys_timer_doozer>& callback,
                                  int32_t argument, bool exact) {
  timer = timer_queue_->schedule(now_milliseconds(), delay_ms, periodic, callback, argument, exact);
  wake_up();
}

int usys_reactor::cancel_timer(const timer_handle& timer) { return timer_queue_->cancel(timer); }

int usys_reactor::post_task(const task_handle& task, bool run_inline) {
  if (!task) return -1;
  if (run_inline && on_owner_thread()) {
    task->run();
    return 0;
  }
  bool was_empty;
  {
    std::lock_guard<std::recursive_mutex> guard(task_lock_);
    was_empty = tasks_.empty();
    tasks_.push_back(task);
  }
  if (was_empty) wake_up();
  return 0;
}

void usys_reactor::wake_up() {
  if (trigger_ && trigger_->handle >= 0) {
    (void)send(trigger_->handle, wake_up_datagram, sizeof wake_up_datagram, MSG_NOSIGNAL);
  }
}

// ---- select reactor ----

usys_reactor_select::usys_reactor_select() {
  FD_ZERO(&read_set_);
  FD_ZERO(&write_set_);
  FD_ZERO(&exception_set_);
  trigger_->reactor = this;
  open_wake_up_socket();
}

// Without a working wake-up socket, work from other threads is only picked up
// when some other handle becomes ready or a timer wait ends.
void usys_reactor_select::open_wake_up_socket() {
  const int descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return;
  if (!set_blocking(descriptor, false)) return;  // closed by set_blocking
  if (!connect_to_itself(descriptor) || !fits_select(descriptor)) {
    close(descriptor);
    return;
  }
  trigger_->handle = descriptor;
  register_handler(handler_handle(trigger_.get()));
}

usys_reactor_select::~usys_reactor_select() {
  std::list<handler_handle> registered;
  {
    std::lock_guard<std::recursive_mutex> guard(handler_lock_);
    registered.swap(handlers_);
  }
  registered.clear();
  dispatch_copy_.clear();
  if (trigger_->handle >= 0) {
    close(trigger_->handle);
    trigger_->handle = -1;
  }
  trigger_->reactor = nullptr;
}

size_t usys_reactor_select::handler_count() const {
  std::lock_guard<std::recursive_mutex> guard(handler_lock_);
  return handlers_.size();
}

std::vector<usys_reactor::handler_handle> usys_reactor_select::registered_handlers() const {
  std::vector<handler_handle> copy;
  copy_handlers(copy);
  return copy;
}

// select cannot watch a descriptor at or above FD_SETSIZE; such a handler is
// refused here rather than silently never served. Whoever opened the
// descriptor closes it. A handler without a handle yet is accepted.
int usys_reactor_select::register_handler(const handler_handle& handler) {
  if (!handler || handler->handle >= FD_SETSIZE) return -1;
  {
    std::lock_guard<std::recursive_mutex> guard(handler_lock_);
    for (const handler_handle& registered : handlers_) {
      if (registered == handler) return 0;
    }
    handlers_.push_back(handler);
  }
  wake_up();
  return 0;
}

// The list's reference is released last, after the lock: the handler's
// destructor may drop the last reference to this reactor, so nothing touches
// the reactor once it has run.
int usys_reactor_select::remove_handler(const handler_handle& handler) {
  handler_handle removed;
  {
    std::lock_guard<std::recursive_mutex> guard(handler_lock_);
    auto it = handlers_.begin();
    while (it != handlers_.end() && *it != handler) ++it;
    if (it == handlers_.end()) return -1;
    removed = std::move(*it);
    handlers_.erase(it);
  }
  return 0;
}

// The interest callbacks run under the handler lock (lock order: handler
// lock, then the handler's own). A handle that select cannot hold is skipped.
int usys_reactor_select::build_sets() {
  FD_ZERO(&read_set_);
  FD_ZERO(&write_set_);
  FD_ZERO(&exception_set_);
  int largest = 0;
  std::lock_guard<std::recursive_mutex> guard(handler_lock_);
  for (const handler_handle& handler : handlers_) {
    const int32_t handle = handler->handle;
    if (!fits_select(handle)) continue;
    const bool input = handler->wants_input();
    const bool output = handler->wants_output();
    const bool exception = handler->wants_exception();
    if (input) FD_SET(handle, &read_set_);
    if (output) FD_SET(handle, &write_set_);
    if (exception) FD_SET(handle, &exception_set_);
    if ((input || output || exception) && handle > largest) largest = handle;
  }
  return largest;
}

int usys_reactor_select::handle_events(timeval* timeout) {
  const int largest = build_sets();
  const int ready = select(largest + 1, &read_set_, &write_set_, &exception_set_, timeout);
  if (ready < 0) {
    if (errno == EINTR) return 0;
    if (errno == EBADF) {
      remove_first_bad_handle();
      return 0;
    }
    return -1;
  }
  if (ready > 0) dispatch();
  return 0;
}

void usys_reactor_select::copy_handlers(std::vector<handler_handle>& copy) const {
  std::lock_guard<std::recursive_mutex> guard(handler_lock_);
  copy.assign(handlers_.begin(), handlers_.end());
}

// Callbacks run over a counted copy without the lock, so a callback may
// register or remove handlers, itself included.
void usys_reactor_select::dispatch() {
  copy_handlers(dispatch_copy_);
  for (const handler_handle& handler : dispatch_copy_) {
    const int32_t handle = handler->handle;
    if (!fits_select(handle)) continue;
    if (FD_ISSET(handle, &read_set_)) handler->handle_input();
    if (FD_ISSET(handle, &write_set_)) handler->handle_output();
    if (FD_ISSET(handle, &exception_set_)) handler->handle_exception();
  }
  dispatch_copy_.clear();
}

// One bad handler per sweep; the next failing select finds the next one.
void usys_reactor_select::remove_first_bad_handle() {
  std::vector<handler_handle> copy;
  copy_handlers(copy);
  for (const handler_handle& handler : copy) {
    if (fcntl(handler->handle, F_GETFL) < 0 && errno == EBADF) {
      remove_handler(handler);
      return;
    }
  }
}

usys_reactor* create_reactor(int kind) {
  if (kind != 0) return nullptr;
  return new usys_reactor_select;
}
