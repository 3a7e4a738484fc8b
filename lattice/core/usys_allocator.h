// SPDX-License-Identifier: LGPL-2.1-or-later
// Fixed-size block pools and the process-wide registry that picks one by size.
//
// A pool takes memory from the system one chunk (blocks per chunk blocks) at a
// time. It gives a chunk back only when trim is called and every block of
// that chunk is free, never its first chunk; otherwise it returns nothing
// until it is destroyed. Pools in the registry live until the process ends.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "lattice/core/usys_data_block.h"
#include "lattice/core/usys_smartptr.h"

class usys_allocator : public usys_smartptr_mtbase {
 public:
  // Allocates the first chunk at once.
  usys_allocator(uint32_t block_size, uint32_t blocks_per_chunk);
  ~usys_allocator() override;

  // A free block, growing by one chunk if none is left; null when the system
  // has no memory for another chunk. Safe from any thread.
  void* alloc_block();
  // Takes back a block of this pool (not checked). Safe from any thread.
  void free_block(void* block);
  // Adds one chunk; unchanged if the memory cannot be obtained.
  void grow();
  // Gives back to the system every chunk but the first whose blocks are all
  // free, so a burst does not keep its memory. Walks the free list: for
  // quiet moments, not the per-packet path. Safe from any thread.
  void trim();

  uint32_t block_size() const { return block_size_; }
  uint32_t blocks_per_chunk() const { return blocks_per_chunk_; }
  uint32_t total_blocks();
  uint32_t free_blocks();
  uint32_t allocations();
  uint32_t returns();
  uint32_t peak_in_use();
  uint32_t chunk_count();

 private:
  struct free_link {
    free_link* next;
    free_link* prev;
  };

  void push_front(free_link* block);
  free_link* pop_front();
  static void unlink(free_link* block);
  // Index in chunks_ of the chunk holding block.
  size_t chunk_of(const void* block) const;

  // Guards everything below; recursive because alloc_block grows under it.
  std::recursive_mutex lock_;
  std::vector<char*> chunks_;
  uint32_t blocks_per_chunk_;
  uint32_t block_size_;
  uint32_t stride_;  // block size rounded up so every block is aligned
  uint32_t total_blocks_ = 0;
  uint32_t free_blocks_ = 0;
  uint32_t allocations_ = 0;
  uint32_t returns_ = 0;
  uint32_t peak_in_use_ = 0;
  // Circular list headed by a sentinel, linked through the free blocks' first
  // two words. LIFO: the block given back last is handed out next, while it is
  // still warm in the cache.
  free_link free_list_;
};

using usys_block_pool_map = std::map<uint32_t, usys_smartptr<usys_allocator, usys_null_mutex>>;

// Guards the creation of the registry.
extern pthread_mutex_t usys_block_pools_lock;

// The registry, created empty on first use and never destroyed. Pools are
// added during start-up, before any thread that requests blocks runs; after
// that the map is only read.
usys_block_pool_map* usys_block_pools();

// trim on every registered pool.
void trim_block_pools();
// Registers a pool unless one of that block size exists (then the new one is
// released at once and the first one stays). Returns the registered pool.
usys_allocator* add_block_pool(uint32_t block_size, uint32_t blocks_per_chunk);

// A new block (count 0) from the registered pool with the smallest block size
// not below size, or with malloc storage of size bytes if there is none.
usys_data_block* new_data_block(uint32_t size, usys_object* tracker);
usys_data_block* new_data_block_from(const usys_block_pool_map& pools, uint32_t size,
                                     usys_object* tracker);
