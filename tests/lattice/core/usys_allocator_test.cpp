// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace {

using pool_ptr = usys_smartptr<usys_allocator, usys_null_mutex>;
using block_ptr = usys_smartptr<usys_data_block, usys_null_mutex>;

// The chunk holds 1024 blocks, so request 1025 is the first that finds the free list empty. The
// pool then adds a whole chunk: 2048 in total, of which 2048 - 1025 = 1023 are free. The peak is a
// high-water mark and stays at 1025 after all blocks are back.
TEST(UsysAllocator, FirstChunkAtConstructionSecondOnRequest1025) {
  pool_ptr pool(new usys_allocator(1500, 1024));
  EXPECT_EQ(pool->total_blocks(), 1024u);
  EXPECT_EQ(pool->free_blocks(), 1024u);
  EXPECT_EQ(pool->chunk_count(), 1u);
  std::vector<void*> blocks;
  for (int i = 0; i < 1024; ++i) blocks.push_back(pool->alloc_block());
  EXPECT_EQ(pool->total_blocks(), 1024u);
  EXPECT_EQ(pool->free_blocks(), 0u);
  blocks.push_back(pool->alloc_block());
  EXPECT_EQ(pool->total_blocks(), 2048u);
  EXPECT_EQ(pool->free_blocks(), 1023u);
  EXPECT_EQ(pool->chunk_count(), 2u);
  EXPECT_EQ(pool->peak_in_use(), 1025u);
  // A set drops duplicates, so a block handed out twice would make it smaller than the vector.
  std::set<void*> distinct(blocks.begin(), blocks.end());
  EXPECT_EQ(distinct.size(), blocks.size());
  EXPECT_EQ(distinct.count(nullptr), 0u);
  for (void* block : blocks) pool->free_block(block);
  EXPECT_EQ(pool->free_blocks(), 2048u);
  EXPECT_EQ(pool->allocations(), 1025u);
  EXPECT_EQ(pool->returns(), 1025u);
  EXPECT_EQ(pool->peak_in_use(), 1025u);
}

// Twenty blocks from chunks of 8 need three chunks (8 + 8 + 4 used). Chunks can only go when none
// of their blocks is out, and the first one stays even then, which leaves 8 blocks.
TEST(UsysAllocator, TrimGivesBackWhollyFreeChunksButTheFirst) {
  pool_ptr pool(new usys_allocator(64, 8));
  std::vector<void*> blocks;
  for (int i = 0; i < 20; ++i) blocks.push_back(pool->alloc_block());
  ASSERT_EQ(pool->chunk_count(), 3u);
  // The first chunk's blocks free, the later chunks still in use: nothing goes.
  for (int i = 0; i < 8; ++i) pool->free_block(blocks[i]);
  pool->trim();
  EXPECT_EQ(pool->chunk_count(), 3u);
  for (int i = 8; i < 20; ++i) pool->free_block(blocks[i]);
  pool->trim();
  EXPECT_EQ(pool->chunk_count(), 1u);
  EXPECT_EQ(pool->total_blocks(), 8u);
  EXPECT_EQ(pool->free_blocks(), 8u);
  // What is left still hands out distinct blocks, and grows again.
  std::set<void*> again;
  // Twelve requests exceed the 8 blocks left after the trim, so exactly one new chunk is added.
  for (int i = 0; i < 12; ++i) again.insert(pool->alloc_block());
  EXPECT_EQ(again.size(), 12u);
  EXPECT_EQ(again.count(nullptr), 0u);
  EXPECT_EQ(pool->chunk_count(), 2u);
  for (void* block : again) pool->free_block(block);
}

TEST(UsysAllocator, FreeListIsLastInFirstOut) {
  pool_ptr pool(new usys_allocator(64, 8));
  void* a = pool->alloc_block();
  void* b = pool->alloc_block();
  EXPECT_GT(a, b);  // a fresh chunk hands out its highest address first
  pool->free_block(a);
  EXPECT_EQ(pool->alloc_block(), a);
  pool->free_block(a);
  // Given back in the order a, b, so b is on top of the free list and comes out first.
  pool->free_block(b);
  EXPECT_EQ(pool->alloc_block(), b);
  EXPECT_EQ(pool->alloc_block(), a);
}

// Sizes 1 and 17 are not multiples of the strictest alignment, so the distance between blocks has
// to be rounded up: where that alignment is 16, blocks of 17 bytes start at least 32 apart.
TEST(UsysAllocator, BlocksAreAlignedAndDoNotOverlap) {
  for (uint32_t size : {1u, 17u, 1500u, 4096u}) {
    pool_ptr pool(new usys_allocator(size, 16));
    std::vector<uintptr_t> starts;
    for (int i = 0; i < 16; ++i) {
      auto* block = static_cast<unsigned char*>(pool->alloc_block());
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u) << size;
      for (uint32_t j = 0; j < size; ++j) block[j] = static_cast<unsigned char>(i);
      starts.push_back(reinterpret_cast<uintptr_t>(block));
    }
    // A fresh chunk is handed out from the top down, and the differences below are unsigned, so
    // unsorted addresses would wrap around.
    std::sort(starts.begin(), starts.end());
    for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], size);
  }
}

// With zero blocks per chunk, growing yields nothing. The refused request must not count as an
// allocation, or allocations and returns would no longer balance.
TEST(UsysAllocator, PoolThatCannotGrowReturnsNull) {
  pool_ptr pool(new usys_allocator(64, 0));
  EXPECT_EQ(pool->alloc_block(), nullptr);
  EXPECT_EQ(pool->total_blocks(), 0u);
  EXPECT_EQ(pool->allocations(), 0u);
}

// Four threads share one pool, each creating and releasing its own blocks, 4 * 5000 = 20000 in
// all. The counters are compared only after the joins, when no thread can still change them.
TEST(UsysAllocator, BlocksTakenOnOneThreadAndGivenBackOnOthersStayCounted) {
  pool_ptr pool(new usys_allocator(1500, 64));
  constexpr int thread_count = 4;
  constexpr int round_count = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&pool] {
      std::vector<block_ptr> held;
      for (int i = 0; i < round_count; ++i) {
        held.emplace_back(new usys_data_block(1500, nullptr, pool.get()));
        // At 51 handles the oldest 25 go, leaving 26. Whatever is left at the end is released when
        // the vector is destroyed, before the thread finishes.
        if (held.size() > 50) held.erase(held.begin(), held.begin() + 25);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(pool->allocations(), uint32_t{thread_count * round_count});
  EXPECT_EQ(pool->returns(), uint32_t{thread_count * round_count});
  EXPECT_EQ(pool->free_blocks(), pool->total_blocks());
}

TEST(UsysBlockPools, RequestTakesSmallestPoolNotBelowIt) {
  usys_block_pool_map pools;
  pools.emplace(512u, new usys_allocator(512, 4));
  pools.emplace(1500u, new usys_allocator(1500, 4));
  struct row {
    uint32_t request;
    uint32_t capacity;
    bool from_pool;
  };
  // The lookup takes the first pool whose size is not below the request: 513 passes over 512 and
  // gets 1500. 1501 is above both pools, so the block gets storage of exactly that size and no
  // pool.
  const row rows[] = {
      {0, 512, true},    {100, 512, true},   {512, 512, true},
      {513, 1500, true}, {1500, 1500, true}, {1501, 1501, false},
  };
  for (const row& r : rows) {
    block_ptr block(new_data_block_from(pools, r.request, nullptr));
    EXPECT_EQ(block->capacity(), r.capacity) << r.request;
    EXPECT_EQ(block->pool() != nullptr, r.from_pool) << r.request;
    if (r.from_pool) {
      EXPECT_EQ(block->pool()->block_size(), r.capacity);
    }
    EXPECT_EQ(block->ref_count(), 1);
  }
  block_ptr unpooled(new_data_block_from(usys_block_pool_map{}, 100, nullptr));
  EXPECT_EQ(unpooled->capacity(), 100u);
  EXPECT_EQ(unpooled->pool(), nullptr);
}

// Adding size 1500 again returns the existing pool and ignores the new chunk size of 16. The
// 100-byte block gets 1500 bytes only while no pool between those two sizes is registered in the
// process.
TEST(UsysBlockPools, RegistryKeepsFirstPoolOfASize) {
  usys_allocator* first = add_block_pool(1500, 1024);
  usys_allocator* second = add_block_pool(1500, 16);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->blocks_per_chunk(), 1024u);
  EXPECT_EQ(usys_block_pools(), usys_block_pools());
  EXPECT_EQ(usys_block_pools()->count(1500u), 1u);

  block_ptr small(new_data_block(100, nullptr));
  EXPECT_EQ(small->capacity(), 1500u);
  EXPECT_EQ(small->pool(), first);
  block_ptr large(new_data_block(1501, nullptr));
  EXPECT_EQ(large->capacity(), 1501u);
  EXPECT_EQ(large->pool(), nullptr);
}

TEST(UsysBlockPools, RegistryIsCreatedOnceUnderRacingFirstUse) {
  std::vector<usys_block_pool_map*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own slot of a vector sized beforehand, so the slots need no lock and
  // the references stay valid.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = usys_block_pools(); });
  for (auto& th : threads) th.join();
  for (auto* map : seen) EXPECT_EQ(map, seen.front());
}

}  // namespace
