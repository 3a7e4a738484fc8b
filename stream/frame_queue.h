// SPDX-License-Identifier: LGPL-2.1-or-later
// A small bounded queue of converted picture buffers between the host thread
// (acquire, push) and the pump thread (pop, recycle). Buffers circulate
// between a ready list and a free list so a steady stream allocates nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

// Bytes of one packed RGB24 frame: height rows of 3 x width bytes, each
// rounded up to a multiple of 4. Computed in 64 bits so the caller can check
// that it fits a 32-bit size. The intake bounds the frames it takes by it.
uint64_t frame_buffer_size(int32_t width, int32_t height);

class frame_queue {
 public:
  static constexpr size_t ready_limit = 4;
  static constexpr size_t free_limit = 6;

  // Every buffer is tail_padding zeroed bytes longer than buffer_size, so a
  // popped frame can be handed to readers that overrun its end a little.
  frame_queue(uint32_t buffer_size, bool blocking, uint32_t tail_padding = 0);
  ~frame_queue();
  frame_queue(const frame_queue&) = delete;
  frame_queue& operator=(const frame_queue&) = delete;

  // A spare buffer, or a new one; null only when allocation fails. Any
  // buffer of this queue's size and padding may be recycled into it, also
  // one that was popped.
  uint8_t* acquire();
  // Appends to the ready list with the instant it was pushed at (see
  // picture_source::fetch); when it already holds ready_limit frames the new
  // one is dropped (recycled), so the older frames are kept. True when it was
  // queued: it then stays allocated until it is popped and recycled.
  bool push(uint8_t* buffer, uint32_t instant_ms = 0);
  // Oldest ready frame or null, and its instant. A blocking queue waits once
  // for a push.
  uint8_t* pop(uint32_t* instant_ms = nullptr);
  // Keeps the buffer for reuse, or frees it when free_limit are kept.
  void recycle(uint8_t* buffer);
  // Frees every buffer of both lists.
  void clear();

  uint32_t buffer_size() const { return buffer_size_; }
  size_t ready_count() const;
  size_t free_count() const;

 private:
  // Fixed-capacity FIFO of buffer pointers: a deque would allocate nodes
  // now and then as frames pass through.
  template <typename T, size_t N>
  struct ring {
    T items[N] = {};
    size_t head = 0;
    size_t count = 0;
    bool full() const { return count == N; }
    void push_back(T p) { items[(head + count++) % N] = p; }
    T pop_front() {
      T p = items[head];
      head = (head + 1) % N;
      --count;
      return p;
    }
    T pop_back() { return items[(head + --count) % N]; }
  };
  struct queued {
    uint8_t* buffer;
    uint32_t instant_ms;
  };

  const bool blocking_;
  const uint32_t buffer_size_;
  const uint32_t tail_padding_;
  ring<queued, ready_limit> ready_;  // guarded by ready_lock_
  ring<uint8_t*, free_limit> free_;  // guarded by free_lock_
  std::condition_variable pushed_;
  mutable std::mutex ready_lock_;
  mutable std::mutex free_lock_;
};
