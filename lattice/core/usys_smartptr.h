// SPDX-License-Identifier: LGPL-2.1-or-later
// Intrusive reference counting for every long-lived framework object.
//
// All counts in the library change under one process-wide recursive mutex,
// usys_count_lock, rather than atomics or per-object locks: counts are exact
// across threads and the statistics counters share the same guard. The lock is
// a leaf: it is held only for one add and its read-back, and nothing (no
// destructor, callback or other lock) runs under it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// Statically initialised so that it works before any constructor of any
// translation unit runs; destroyed when the library is unloaded.
extern pthread_mutex_t usys_count_lock;

// Adds delta to counter under usys_count_lock and returns the value read back.
int32_t usys_locked_add(int32_t& counter, int32_t delta);
uint32_t usys_locked_add(uint32_t& counter, int32_t delta);

// Reads a counter under usys_count_lock (a plain read would race with writers).
int32_t usys_locked_read(const int32_t& counter);
uint32_t usys_locked_read(const uint32_t& counter);

// The count base. Classes reachable through several bases inherit it
// virtually, so a handle taken through any of them counts the one object.
class usys_smartptr_mtbase {
 public:
  usys_smartptr_mtbase() = default;
  usys_smartptr_mtbase(const usys_smartptr_mtbase&) = delete;
  usys_smartptr_mtbase& operator=(const usys_smartptr_mtbase&) = delete;
  virtual ~usys_smartptr_mtbase() = default;

  void add_ref() { usys_locked_add(ref_count_, +1); }

  // The last release deletes the object after the lock has been let go, on
  // the calling thread.
  void release() {
    if (usys_locked_add(ref_count_, -1) == 0) delete this;
  }

  // Current number of owners (a snapshot; another thread may change it).
  int32_t ref_count() const { return usys_locked_read(ref_count_); }

 private:
  int32_t ref_count_ = 0;
};

// Lock policy whose lock and unlock do nothing.
class usys_null_mutex {
 public:
  void lock() {}
  void unlock() {}
  bool try_lock() { return true; }
};

// The owning handle. One handle must not be assigned from two threads at once;
// the policy member is kept as a field of its own, so a handle is two words.
template <class T, class L = usys_null_mutex>
class usys_smartptr {
 public:
  usys_smartptr() = default;
  usys_smartptr(T* raw) : ptr_(raw) { retain(ptr_); }  // NOLINT: implicit by design
  usys_smartptr(const usys_smartptr& other) : ptr_(other.ptr_) { retain(ptr_); }
  template <class U>
  usys_smartptr(const usys_smartptr<U, L>& other) : ptr_(other.get()) {  // NOLINT
    retain(ptr_);
  }
  // Moving hands the ownership over without touching the count.
  usys_smartptr(usys_smartptr&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  ~usys_smartptr() { drop(ptr_); }

  usys_smartptr& operator=(const usys_smartptr& other) { return assign(other.ptr_); }
  template <class U>
  usys_smartptr& operator=(const usys_smartptr<U, L>& other) {
    return assign(other.get());
  }
  usys_smartptr& operator=(T* raw) { return assign(raw); }
  usys_smartptr& operator=(usys_smartptr&& other) noexcept {
    if (this != &other) {
      T* old = ptr_;
      ptr_ = other.ptr_;
      other.ptr_ = nullptr;
      drop(old);
    }
    return *this;
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  bool is_null() const { return ptr_ == nullptr; }

  friend bool operator==(const usys_smartptr& a, const T* b) { return a.ptr_ == b; }
  friend bool operator!=(const usys_smartptr& a, const T* b) { return a.ptr_ != b; }
  friend bool operator==(const T* a, const usys_smartptr& b) { return a == b.ptr_; }
  friend bool operator!=(const T* a, const usys_smartptr& b) { return a != b.ptr_; }
  friend bool operator==(const usys_smartptr& a, std::nullptr_t) { return !a.ptr_; }
  friend bool operator!=(const usys_smartptr& a, std::nullptr_t) { return a.ptr_ != nullptr; }
  // Ordered by address, so handles can key sets and maps.
  friend bool operator<(const usys_smartptr& a, const usys_smartptr& b) {
    return std::less<T*>()(a.ptr_, b.ptr_);
  }

 private:
  static void retain(T* p) {
    if (p) p->add_ref();
  }
  static void drop(T* p) {
    if (p) p->release();
  }

  // The new object is counted before the old one is released, so assigning a
  // handle that the old object owns cannot free the new one first.
  usys_smartptr& assign(T* raw) {
    if (raw == ptr_) return *this;
    retain(raw);
    T* old = ptr_;
    ptr_ = raw;
    drop(old);
    return *this;
  }

  T* ptr_ = nullptr;
  L policy_;
};

template <class T, class L, class U, class M>
bool operator==(const usys_smartptr<T, L>& a, const usys_smartptr<U, M>& b) {
  return a.get() == b.get();
}
template <class T, class L, class U, class M>
bool operator!=(const usys_smartptr<T, L>& a, const usys_smartptr<U, M>& b) {
  return a.get() != b.get();
}
// Statistics handle (not counted itself). Registering it under a name with the
// object monitor points it at that name's pair of counters; handles registered
// under the same name share the pair.
class usys_object {
 public:
  usys_object() = default;
  usys_object(const usys_object&) = delete;
  usys_object& operator=(const usys_object&) = delete;
  virtual ~usys_object() = default;

  void note_created() {
    if (creations_) usys_locked_add(*creations_, +1);
  }
  void note_destroyed() {
    if (destructions_) usys_locked_add(*destructions_, +1);
  }

  // Null until registered.
  uint32_t* creations_counter() const { return creations_; }
  uint32_t* destructions_counter() const { return destructions_; }

 protected:
  uint32_t* creations_ = nullptr;
  uint32_t* destructions_ = nullptr;
};
