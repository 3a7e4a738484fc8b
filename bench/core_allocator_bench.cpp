// SPDX-License-Identifier: LGPL-2.1-or-later
// A pool block against malloc/free for one 1500-byte RTP packet buffer.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "lattice/core/usys_allocator.h"

namespace {

// Times taking and giving back one packet buffer in two pairs of cases: a bare pool block against
// malloc, then a data block on pool storage against one built from a size alone. Each iteration
// ends with its buffer released, so items per second means whole allocate-and-release rounds.
constexpr uint32_t packet_size = 1500;

void BM_PoolAllocFree(benchmark::State& state) {
  usys_smartptr<usys_allocator> pool(new usys_allocator(packet_size, 1024));
  for (auto _ : state) {
    void* block = pool->alloc_block();
    // Without this use of the pointer the compiler could drop an unused malloc/free pair; the pool
    // loop does the same to stay comparable.
    benchmark::DoNotOptimize(block);
    pool->free_block(block);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolAllocFree);

void BM_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* block = malloc(packet_size);
    benchmark::DoNotOptimize(block);
    free(block);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFree);

// The whole packet-path step: a counted data block on pool storage.
void BM_PooledDataBlock(benchmark::State& state) {
  usys_block_pool_map pools;
  pools.emplace(packet_size, new usys_allocator(packet_size, 1024));
  for (auto _ : state) {
    // The handle goes out of scope within the iteration, so its release is timed too.
    usys_smartptr<usys_data_block> block(new_data_block_from(pools, packet_size, nullptr));
    benchmark::DoNotOptimize(block->write_ptr());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PooledDataBlock);

void BM_MallocDataBlock(benchmark::State& state) {
  for (auto _ : state) {
    usys_smartptr<usys_data_block> block(new usys_data_block(packet_size));
    benchmark::DoNotOptimize(block->write_ptr());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocDataBlock);

}  // namespace

BENCHMARK_MAIN();
