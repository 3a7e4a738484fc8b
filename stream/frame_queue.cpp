// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/frame_queue.h"

#include <cstdlib>
#include <cstring>

uint64_t frame_buffer_size(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  const uint64_t row = ((24 * uint64_t(width) + 31) & ~uint64_t(31)) / 8;
  return row * uint64_t(height);
}

frame_queue::frame_queue(uint32_t buffer_size, bool blocking, uint32_t tail_padding)
    : blocking_(blocking), buffer_size_(buffer_size), tail_padding_(tail_padding) {}

frame_queue::~frame_queue() { clear(); }

uint8_t* frame_queue::acquire() {
  {
    std::lock_guard<std::mutex> hold(free_lock_);
    // The most recently recycled buffer is the one most likely in cache.
    // recycle never keeps a null pointer, so any kept one will do.
    if (free_.count > 0) return free_.pop_back();
  }
  // Frames never write past buffer_size, so the padding stays zero for the
  // buffer's life.
  auto* buffer = static_cast<uint8_t*>(std::malloc(size_t(buffer_size_) + tail_padding_));
  if (buffer) std::memset(buffer + buffer_size_, 0, tail_padding_);
  return buffer;
}

bool frame_queue::push(uint8_t* buffer, uint32_t instant_ms) {
  if (!buffer || buffer_size_ == 0) return false;
  {
    std::lock_guard<std::mutex> hold(ready_lock_);
    if (!ready_.full()) {
      ready_.push_back({buffer, instant_ms});
      if (blocking_) pushed_.notify_one();
      return true;
    }
  }
  // Recycled outside the ready lock: no path holds both queue locks.
  recycle(buffer);
  return false;
}

uint8_t* frame_queue::pop(uint32_t* instant_ms) {
  std::unique_lock<std::mutex> hold(ready_lock_);
  if (ready_.count == 0 && blocking_) pushed_.wait(hold);
  if (ready_.count == 0) return nullptr;
  const queued oldest = ready_.pop_front();
  if (instant_ms) *instant_ms = oldest.instant_ms;
  return oldest.buffer;
}

void frame_queue::recycle(uint8_t* buffer) {
  if (!buffer) return;
  {
    std::lock_guard<std::mutex> hold(free_lock_);
    if (!free_.full()) {
      free_.push_back(buffer);
      return;
    }
  }
  std::free(buffer);
}

void frame_queue::clear() {
  {
    std::lock_guard<std::mutex> hold(ready_lock_);
    while (ready_.count > 0) std::free(ready_.pop_front().buffer);
  }
  std::lock_guard<std::mutex> hold(free_lock_);
  while (free_.count > 0) std::free(free_.pop_front());
}

size_t frame_queue::ready_count() const {
  std::lock_guard<std::mutex> hold(ready_lock_);
  return ready_.count;
}

size_t frame_queue::free_count() const {
  std::lock_guard<std::mutex> hold(free_lock_);
  return free_.count;
}
