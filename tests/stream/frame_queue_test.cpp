// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/frame_queue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

// Checks frame_buffer_size and the life of a frame_queue buffer: acquire lends it, push lists it
// as ready, pop hands it over oldest first, and recycle puts it on the free list for the next
// acquire. Buffers taken out here go back by push or recycle, which leaves them with the queue.
// Queues are non-blocking except in the last test, where two threads meet.
TEST(FrameBufferSize, RoundsEachRowUpToFourBytesInSixtyFourBits) {
  struct size_case {
    int32_t width, height;
    uint64_t expected;
  };
  // A row is three bytes a pixel, rounded up to four: width 1 takes 3, stored as 4, and 4x3 takes
  // 12 x 3 = 36. 65536x65536 needs more than 32 bits; a side of zero or less gives 0.
  const size_case cases[] = {
      {1, 1, 4},  {2, 1, 8},   {4, 3, 36},  {1920, 1080, 6220800}, {65536, 65536, 12884901888ull},
      {0, 10, 0}, {-4, 10, 0}, {10, -1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(frame_buffer_size(c.width, c.height), c.expected) << c.width << "x" << c.height;
}

TEST(FrameQueue, FullReadyListKeepsTheFirstFourAndRecyclesTheFifth) {
  frame_queue queue(16, false);
  uint8_t* pushed[5];
  for (int i = 0; i < 5; ++i) {
    pushed[i] = queue.acquire();
    ASSERT_NE(pushed[i], nullptr);
    pushed[i][0] = uint8_t(i);
    queue.push(pushed[i]);
  }
  // Nothing was popped yet, so the fifth push met four waiting frames and its buffer went to the
  // free list.
  EXPECT_EQ(queue.ready_count(), 4u);
  EXPECT_EQ(queue.free_count(), 1u);
  // The dropped buffer is the next one handed out.
  uint8_t* spare = queue.acquire();
  EXPECT_EQ(spare, pushed[4]);
  queue.recycle(spare);

  for (int i = 0; i < 4; ++i) {
    uint8_t* frame = queue.pop();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame[0], i);
    queue.recycle(frame);
  }
  EXPECT_EQ(queue.pop(), nullptr);
  EXPECT_EQ(queue.free_count(), 5u);
}

TEST(FrameQueue, FreeListKeepsAtMostSixAndFreesTheRest) {
  frame_queue queue(16, false);
  for (int i = 0; i < 9; ++i) queue.recycle(static_cast<uint8_t*>(std::malloc(16)));
  EXPECT_EQ(queue.free_count(), frame_queue::free_limit);
  queue.recycle(nullptr);
  EXPECT_EQ(queue.free_count(), frame_queue::free_limit);
}

TEST(FrameQueue, NullBufferOrZeroSizeQueueTakesNothing) {
  frame_queue queue(16, false);
  queue.push(nullptr);
  EXPECT_EQ(queue.ready_count(), 0u);

  frame_queue empty(0, false);
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(4));
  empty.push(buffer);
  EXPECT_EQ(empty.ready_count(), 0u);
  // A refused buffer stays the caller's, so it is freed here.
  std::free(buffer);
}

TEST(FrameQueue, PaddingPastEachBufferIsZeroAndSurvivesReuse) {
  const uint32_t paddings[] = {0, 1, 64};
  for (uint32_t padding : paddings) {
    frame_queue queue(16, false, padding);
    uint8_t* buffer = queue.acquire();
    ASSERT_NE(buffer, nullptr);
    for (uint32_t i = 0; i < padding; ++i)
      EXPECT_EQ(buffer[16 + i], 0) << "padding " << padding << " byte " << i;
    // Fills the 16 payload bytes only; one more would spoil the zero padding read again after
    // reuse.
    for (int i = 0; i < 16; ++i) buffer[i] = 0xFF;
    queue.push(buffer);
    queue.recycle(queue.pop());
    uint8_t* again = queue.acquire();
    EXPECT_EQ(again, buffer);
    for (uint32_t i = 0; i < padding; ++i)
      EXPECT_EQ(again[16 + i], 0) << "padding " << padding << " byte " << i;
    queue.recycle(again);
  }
}

TEST(FrameQueue, ClearFreesBothLists) {
  frame_queue queue(16, false);
  queue.push(queue.acquire());
  // The free list is empty here, so this acquire makes a second buffer and each list holds one
  // before clear.
  queue.recycle(queue.acquire());
  queue.clear();
  EXPECT_EQ(queue.ready_count(), 0u);
  EXPECT_EQ(queue.free_count(), 0u);
}

TEST(FrameQueue, BlockingPopWaitsForAPush) {
  frame_queue queue(16, true);
  uint8_t* popped = nullptr;
  std::thread consumer([&] {
    // A spurious wake-up returns null; try again so the test does not flap.
    while (!(popped = queue.pop())) {
    }
  });
  uint8_t* buffer = queue.acquire();
  queue.push(buffer);
  // join makes the consumer's write to popped visible to the reads below.
  consumer.join();
  EXPECT_EQ(popped, buffer);
  queue.recycle(popped);
}

}  // namespace
