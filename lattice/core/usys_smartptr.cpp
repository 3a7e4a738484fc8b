// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_smartptr.h"

// Constant-initialised: usable by any static initialiser, whatever the order
// in which translation units are initialised.
pthread_mutex_t usys_count_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace {

// Constructed before every ordinary static object of the library, hence
// destroyed after all of them (their destructors may still release handles).
struct count_lock_guard {
  count_lock_guard() = default;
  ~count_lock_guard() { pthread_mutex_destroy(&usys_count_lock); }
};
__attribute__((init_priority(101))) count_lock_guard count_lock_lifetime;

template <class C>
C add_under_lock(C& counter, int32_t delta) {
  pthread_mutex_lock(&usys_count_lock);
  counter = static_cast<C>(counter + static_cast<C>(delta));
  C value = counter;
  pthread_mutex_unlock(&usys_count_lock);
  return value;
}

template <class C>
C read_under_lock(const C& counter) {
  pthread_mutex_lock(&usys_count_lock);
  C value = counter;
  pthread_mutex_unlock(&usys_count_lock);
  return value;
}

}  // namespace

int32_t usys_locked_add(int32_t& counter, int32_t delta) { return add_under_lock(counter, delta); }
uint32_t usys_locked_add(uint32_t& counter, int32_t delta) {
  return add_under_lock(counter, delta);
}
int32_t usys_locked_read(const int32_t& counter) { return read_under_lock(counter); }
uint32_t usys_locked_read(const uint32_t& counter) { return read_under_lock(counter); }
