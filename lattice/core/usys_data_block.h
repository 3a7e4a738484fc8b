// SPDX-License-Identifier: LGPL-2.1-or-later
// Counted byte buffers with a read and a write offset: everything received
// from or sent to a socket travels in one.
#pragma once

#include <pthread.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>

#include "lattice/core/usys_smartptr.h"

class usys_allocator;

// Invariant kept by the checking operations: read offset <= write offset <=
// capacity. append checks the upper bound; advance_read and advance_write
// trust the caller. The composite operations (fill_iovec, append, compact,
// reserve) go through the virtual primitives, so an override changes them too.
class usys_data_block_i : public usys_smartptr_mtbase {
 public:
  ~usys_data_block_i() override = default;
  virtual char* read_ptr() = 0;
  virtual void advance_read(uint32_t n) = 0;
  // Points out at the unread bytes; returns the number of vectors filled (1).
  virtual int fill_iovec(iovec& out) = 0;
  virtual char* write_ptr() = 0;
  virtual void advance_write(uint32_t n) = 0;
  virtual void reset() = 0;
  // Drops the bytes silently when they do not fit.
  virtual void append(const void* bytes, uint32_t n) = 0;
  // Moves the unread bytes to the start of the storage.
  virtual void compact() = 0;
  virtual uint32_t length() = 0;
  virtual uint32_t space() = 0;
  virtual uint32_t capacity() = 0;
  // Grows the storage to size bytes (keeping the unread bytes); unchanged when
  // memory runs out.
  virtual void reserve(uint32_t size) = 0;
};

class usys_data_block : public usys_data_block_i {
 public:
  // With a pool the storage is one of its blocks (size is then unused), else
  // malloc(size). Storage that cannot be obtained leaves a block of capacity
  // 0, which every operation treats as full.
  explicit usys_data_block(uint32_t size, usys_object* tracker = nullptr,
                           usys_allocator* pool = nullptr);
  ~usys_data_block() override;

  char* read_ptr() override;
  void advance_read(uint32_t n) override;
  int fill_iovec(iovec& out) override;
  char* write_ptr() override;
  void advance_write(uint32_t n) override;
  void reset() override;
  void append(const void* bytes, uint32_t n) override;
  void compact() override;
  uint32_t length() override;
  uint32_t space() override;
  uint32_t capacity() override;
  void reserve(uint32_t size) override;

  // Start of the storage.
  char* base() const { return buffer_; }
  // The pool the storage came from, or null for malloc storage.
  usys_allocator* pool() const { return pool_; }

 private:
  void give_back_storage();

  char* buffer_;
  uint32_t capacity_;
  uint32_t read_offset_ = 0;
  uint32_t write_offset_ = 0;
  usys_object* tracker_;  // borrowed
  usys_allocator* pool_;  // borrowed; pools live until the process ends
};

// Serialises the registration of allocation sites (taken before the object
// monitor's own lock).
extern pthread_mutex_t usys_mblk_register_lock;

// The statistics handle of one allocation site, kept as a function-local
// static there and registered once under "mblk@<file name>@<line>".
class usys_object_mblk : public usys_object {
 public:
  usys_object_mblk() = default;
  ~usys_object_mblk() override = default;

  void register_site(const char* source_path, int line);
  bool registered() const { return registered_.load(std::memory_order_acquire) != 0; }

 private:
  std::atomic<int32_t> registered_{0};
};
