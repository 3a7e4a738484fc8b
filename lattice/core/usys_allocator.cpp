// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_allocator.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace {

// Blocks hold the free-list links and arbitrary packet data, so each starts on
// the boundary malloc would give; 1500 becomes a stride of 1504.
uint32_t aligned_stride(uint32_t block_size) {
  const uint64_t align = alignof(std::max_align_t);
  uint64_t size = block_size < 2 * sizeof(void*) ? 2 * sizeof(void*) : block_size;
  uint64_t stride = (size + align - 1) / align * align;
  return stride > UINT32_MAX ? 0 : static_cast<uint32_t>(stride);
}

// For the registry lock, a plain pthread mutex so that it is usable before any
// constructor runs.
class scoped_lock {
 public:
  explicit scoped_lock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~scoped_lock() { pthread_mutex_unlock(&mutex_); }
  scoped_lock(const scoped_lock&) = delete;
  scoped_lock& operator=(const scoped_lock&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

}  // namespace

usys_allocator::usys_allocator(uint32_t block_size, uint32_t blocks_per_chunk)
    : blocks_per_chunk_(blocks_per_chunk),
      block_size_(block_size),
      stride_(aligned_stride(block_size)) {
  free_list_.next = free_list_.prev = &free_list_;
  grow();
}

usys_allocator::~usys_allocator() {
  for (char* chunk : chunks_) free(chunk);
  chunks_.clear();
  free_list_.next = free_list_.prev = &free_list_;
}

void usys_allocator::push_front(free_link* block) {
  block->next = free_list_.next;
  block->prev = &free_list_;
  free_list_.next->prev = block;
  free_list_.next = block;
}

usys_allocator::free_link* usys_allocator::pop_front() {
  free_link* block = free_list_.next;
  if (block == &free_list_) return nullptr;
  free_list_.next = block->next;
  block->next->prev = &free_list_;
  return block;
}

void usys_allocator::grow() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  uint64_t chunk_bytes = uint64_t{stride_} * blocks_per_chunk_;
  if (chunk_bytes == 0 || chunk_bytes > SIZE_MAX) return;
  if (uint64_t{total_blocks_} + blocks_per_chunk_ > UINT32_MAX) return;
  char* chunk = static_cast<char*>(malloc(static_cast<size_t>(chunk_bytes)));
  if (!chunk) return;
  try {
    chunks_.push_back(chunk);
  } catch (...) {
    free(chunk);
    return;
  }
  // Ascending pushes leave the highest address at the front.
  for (uint32_t i = 0; i < blocks_per_chunk_; ++i) {
    push_front(reinterpret_cast<free_link*>(chunk + size_t{i} * stride_));
  }
  free_blocks_ += blocks_per_chunk_;
  total_blocks_ += blocks_per_chunk_;
}

void usys_allocator::unlink(free_link* block) {
  block->prev->next = block->next;
  block->next->prev = block->prev;
}

size_t usys_allocator::chunk_of(const void* block) const {
  const char* at = static_cast<const char*>(block);
  const size_t chunk_bytes = size_t{stride_} * blocks_per_chunk_;
  for (size_t i = 0; i < chunks_.size(); ++i)
    if (at >= chunks_[i] && at < chunks_[i] + chunk_bytes) return i;
  return chunks_.size();
}

void usys_allocator::trim() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (chunks_.size() < 2 || free_blocks_ < blocks_per_chunk_) return;
  std::vector<uint32_t> free_in_chunk(chunks_.size(), 0);
  for (free_link* block = free_list_.next; block != &free_list_; block = block->next) {
    const size_t chunk = chunk_of(block);
    if (chunk < chunks_.size()) ++free_in_chunk[chunk];
  }
  for (size_t i = chunks_.size(); i-- > 1;) {
    if (free_in_chunk[i] != blocks_per_chunk_) continue;
    for (uint32_t k = 0; k < blocks_per_chunk_; ++k)
      unlink(reinterpret_cast<free_link*>(chunks_[i] + size_t{k} * stride_));
    free(chunks_[i]);
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(i));
    free_blocks_ -= blocks_per_chunk_;
    total_blocks_ -= blocks_per_chunk_;
  }
}

void* usys_allocator::alloc_block() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (free_blocks_ == 0) grow();
  free_link* block = pop_front();
  if (!block) return nullptr;
  --free_blocks_;
  ++allocations_;
  uint32_t in_use = total_blocks_ - free_blocks_;
  if (in_use > peak_in_use_) peak_in_use_ = in_use;
  return block;
}

void usys_allocator::free_block(void* block) {
  if (!block) return;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  push_front(static_cast<free_link*>(block));
  ++free_blocks_;
  ++returns_;
}

uint32_t usys_allocator::total_blocks() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return total_blocks_;
}
uint32_t usys_allocator::free_blocks() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return free_blocks_;
}
uint32_t usys_allocator::allocations() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return allocations_;
}
uint32_t usys_allocator::returns() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return returns_;
}
uint32_t usys_allocator::peak_in_use() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return peak_in_use_;
}
uint32_t usys_allocator::chunk_count() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return static_cast<uint32_t>(chunks_.size());
}

pthread_mutex_t usys_block_pools_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace {
std::atomic<usys_block_pool_map*> block_pools{nullptr};
}

usys_block_pool_map* usys_block_pools() {
  usys_block_pool_map* pools = block_pools.load(std::memory_order_acquire);
  if (pools) return pools;
  scoped_lock hold(usys_block_pools_lock);
  pools = block_pools.load(std::memory_order_relaxed);
  if (!pools) {
    pools = new usys_block_pool_map;
    block_pools.store(pools, std::memory_order_release);
  }
  return pools;
}

void trim_block_pools() {
  for (auto& pool : *usys_block_pools()) pool.second->trim();
}

usys_allocator* add_block_pool(uint32_t block_size, uint32_t blocks_per_chunk) {
  usys_smartptr<usys_allocator, usys_null_mutex> pool(
      new usys_allocator(block_size, blocks_per_chunk));
  // emplace keeps an existing entry; the new pool then goes with this handle.
  return usys_block_pools()->emplace(block_size, pool).first->second.get();
}

usys_data_block* new_data_block_from(const usys_block_pool_map& pools, uint32_t size,
                                     usys_object* tracker) {
  auto fitting = pools.lower_bound(size);
  usys_allocator* pool = fitting == pools.end() ? nullptr : fitting->second.get();
  return new usys_data_block(size, tracker, pool);
}

usys_data_block* new_data_block(uint32_t size, usys_object* tracker) {
  return new_data_block_from(*usys_block_pools(), size, tracker);
}
