// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_data_block.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lattice/core/usys_allocator.h"
#include "lattice/core/usys_monitor.h"

// Keeps bytes in one flat buffer, from malloc or from a pool, between two offsets: appending moves
// the write offset, consuming moves the read offset, and compact and reserve bring the unread
// bytes back to the start. pool_ decides how the buffer is released, so the two change together.
// Allocation sites are tied to their monitor counters once, under this lock.
pthread_mutex_t usys_mblk_register_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

usys_data_block::usys_data_block(uint32_t size, usys_object* tracker, usys_allocator* pool)
    : buffer_(static_cast<char*>(pool ? pool->alloc_block() : malloc(size))),
      capacity_(pool ? pool->block_size() : size),
      tracker_(tracker),
      pool_(pool) {
  if (!buffer_) {
    // Nothing may be written through a missing buffer.
    capacity_ = 0;
    pool_ = nullptr;
  }
  // Counted even when the buffer is missing, because the destructor counts every block as well.
  if (tracker_) tracker_->note_created();
}

usys_data_block::~usys_data_block() {
  give_back_storage();
  if (tracker_) tracker_->note_destroyed();
}

void usys_data_block::give_back_storage() {
  if (!buffer_) return;
  if (pool_) {
    pool_->free_block(buffer_);
  } else {
    free(buffer_);
  }
}

char* usys_data_block::read_ptr() { return buffer_ + read_offset_; }
void usys_data_block::advance_read(uint32_t n) { read_offset_ += n; }

int usys_data_block::fill_iovec(iovec& out) {
  out.iov_base = read_ptr();
  out.iov_len = length();
  return 1;
}

char* usys_data_block::write_ptr() { return buffer_ + write_offset_; }
void usys_data_block::advance_write(uint32_t n) { write_offset_ += n; }

void usys_data_block::reset() { read_offset_ = write_offset_ = 0; }

void usys_data_block::append(const void* bytes, uint32_t n) {
  // The sum is taken in 64 bits: with write offset 10 and n 0xFFFFFFFF, a 32-bit sum would wrap to
  // 9 and pass the check.
  if (uint64_t{write_offset_} + n > capacity_ || n == 0) return;
  memcpy(write_ptr(), bytes, n);
  advance_write(n);
}

void usys_data_block::compact() {
  if (read_offset_ == 0) return;
  uint32_t unread = length();
  // The ranges may overlap: with offsets 4 and 10, bytes 4 to 9 move to 0 to 5.
  if (unread != 0) memmove(buffer_, read_ptr(), unread);
  read_offset_ = 0;
  write_offset_ = unread;
}

uint32_t usys_data_block::length() { return write_offset_ - read_offset_; }
uint32_t usys_data_block::space() { return capacity_ - write_offset_; }
uint32_t usys_data_block::capacity() { return capacity_; }

void usys_data_block::reserve(uint32_t size) {
  if (size <= capacity_) return;
  char* storage = static_cast<char*>(malloc(size));
  if (!storage) return;
  uint32_t unread = length();
  if (unread != 0) memcpy(storage, read_ptr(), unread);
  // Comes after the copy, which still reads the old buffer, and before pool_ is cleared, which
  // selects free_block or free.
  give_back_storage();
  buffer_ = storage;
  capacity_ = size;
  read_offset_ = 0;
  write_offset_ = unread;
  pool_ = nullptr;
}

namespace {

const char* file_name_of(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

void usys_object_mblk::register_site(const char* source_path, int line) {
  if (registered()) return;
  pthread_mutex_lock(&usys_mblk_register_lock);
  if (!registered()) {
    char name[512];
    snprintf(name, sizeof name, "mblk@%s@%d", file_name_of(source_path ? source_path : ""), line);
    usys_monitor* monitor = usys_monitor_create_instance();
    if (monitor) monitor->register_name(name, &creations_, &destructions_);
    // Stored last with release order, so a thread that sees 1 without taking the lock also sees
    // the counter addresses.
    registered_.store(1, std::memory_order_release);
  }
  pthread_mutex_unlock(&usys_mblk_register_lock);
}
