// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_thread.h"

#include <algorithm>

usys_thread::~usys_thread() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (thread_id_ != 0) pthread_detach(thread_id_);
}

bool usys_thread::is_started() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return started_;
}

int usys_thread::create_thread(size_t stack_size) {
  if (stack_size == 0) return pthread_create(&thread_id_, nullptr, &thread_body, this);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return -1;
  int result = pthread_attr_setstacksize(&attributes, std::max(stack_size, min_stack_size));
  if (result == 0) result = pthread_create(&thread_id_, &attributes, &thread_body, this);
  pthread_attr_destroy(&attributes);
  return result;
}

int usys_thread::start(size_t stack_size) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (started_) return 0;
  add_ref();  // owned by the new thread
  if (create_thread(stack_size) != 0) {
    thread_id_ = 0;
    release();
    return -1;
  }
  started_ = true;
  return 0;
}

// Taken under the lock and cleared, so that a second join (or the
// destructor's detach) never touches a thread that was already joined.
void usys_thread::join() {
  pthread_t id;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    id = thread_id_;
    thread_id_ = 0;
  }
  if (id != 0) pthread_join(id, nullptr);
}

void* usys_thread::thread_body(void* object) {
  if (object == nullptr) return nullptr;
  usys_thread* self = static_cast<usys_thread*>(object);
  self->running_ = true;
  self->run();
  self->running_ = false;
  self->release();  // may delete the object, here on its own thread
  return nullptr;
}
