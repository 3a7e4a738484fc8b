// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_data_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lattice/core/usys_allocator.h"
#include "lattice/core/usys_monitor.h"

namespace {

using block_ptr = usys_smartptr<usys_data_block, usys_null_mutex>;

// Builds the text from pointer and length, so it needs no terminating zero and leaves out bytes
// beyond the write position.
std::string unread_of(usys_data_block& block) {
  return std::string(block.read_ptr(), block.length());
}

TEST(UsysDataBlock, MallocBlockStartsEmptyWithRequestedCapacity) {
  block_ptr block(new usys_data_block(64));
  EXPECT_EQ(block->capacity(), 64u);
  EXPECT_EQ(block->length(), 0u);
  EXPECT_EQ(block->space(), 64u);
  EXPECT_EQ(block->pool(), nullptr);
  EXPECT_EQ(block->read_ptr(), block->base());
  EXPECT_EQ(block->write_ptr(), block->base());
}

// An append is all or nothing. With 10 of 16 bytes written, 6 more end at offset 16, while 7 are
// dropped whole and the offset stays at 10. Bytes already read do not count as room, because
// append does not compact.
TEST(UsysDataBlock, AppendFitsUpToCapacityAndDropsOverflow) {
  struct row {
    uint32_t already_written;
    uint32_t appended;
    uint32_t write_offset_after;
  };
  const row rows[] = {
      {0, 16, 16},  // exactly the capacity
      {0, 17, 0},   // one byte more: dropped
      {10, 6, 16}, {10, 7, 10}, {16, 0, 16}, {16, 1, 16},
  };
  const char bytes[32] = "abcdefghijklmnopqrstuvwxyz01234";
  for (const row& r : rows) {
    block_ptr block(new usys_data_block(16));
    block->append(bytes, r.already_written);
    // Consumes half of the first append, so the row {10, 6, 16} starts from read offset 5 and
    // write offset 10; the second append may move only the write offset.
    block->advance_read(r.already_written / 2);
    uint32_t read_before = r.already_written / 2;
    block->append(bytes, r.appended);
    EXPECT_EQ(block->write_ptr() - block->base(), r.write_offset_after)
        << r.already_written << "+" << r.appended;
    EXPECT_EQ(block->read_ptr() - block->base(), read_before);
  }
}

TEST(UsysDataBlock, AppendCopiesBytesAfterUnreadData) {
  block_ptr block(new usys_data_block(32));
  block->append("RTSP/1.0 ", 9);
  // Skips "RTSP/", which leaves the 4 bytes "1.0 "; with the 3 bytes of "200" that makes the 7
  // expected in iov_len.
  block->advance_read(5);
  block->append("200", 3);
  EXPECT_EQ(unread_of(*block), "1.0 200");
  iovec vector{};
  EXPECT_EQ(block->fill_iovec(vector), 1);
  // The vector points into the block's own storage, so it is usable only as long as that storage
  // stays in place.
  EXPECT_EQ(vector.iov_base, block->read_ptr());
  EXPECT_EQ(vector.iov_len, 7u);
}

TEST(UsysDataBlock, CompactMovesOnlyWhenThereIsAReadOffset) {
  struct row {
    uint32_t read;
    uint32_t written;
    uint32_t write_offset_after;
    const char* start_after;  // first bytes of the storage after compact
  };
  const row rows[] = {
      {0, 6, 6, "abcdef"},  // nothing to do
      {6, 6, 0, "abcdef"},  // fully read: offsets reset, bytes not moved
      {2, 6, 4, "cdefef"},  // unread bytes moved to the start
  };
  for (const row& r : rows) {
    block_ptr block(new usys_data_block(8));
    block->append("abcdef", r.written);
    block->advance_read(r.read);
    block->compact();
    EXPECT_EQ(block->read_ptr(), block->base()) << r.read;
    EXPECT_EQ(block->write_ptr() - block->base(), r.write_offset_after) << r.read;
    // Looks at six raw bytes, past the write offset where needed. In the last row "cdef" moves to
    // the start and the old "ef" stays behind it, which gives "cdefef".
    EXPECT_EQ(std::string(block->base(), 6), r.start_after) << r.read;
  }
}

TEST(UsysDataBlock, ReserveKeepsUnreadBytesAtStartOfNewStorage) {
  block_ptr block(new usys_data_block(32));
  char bytes[30];
  for (int i = 0; i < 30; ++i) bytes[i] = static_cast<char>('A' + i % 26);
  block->append(bytes, 30);
  block->advance_read(10);
  // Of 30 bytes written 10 are read, so 20 are carried over. The consumed ones are not copied,
  // which is why the read pointer lands on the base.
  block->reserve(64);
  EXPECT_EQ(block->capacity(), 64u);
  EXPECT_EQ(block->read_ptr(), block->base());
  EXPECT_EQ(block->length(), 20u);
  EXPECT_EQ(unread_of(*block), std::string(bytes + 10, 20));
  EXPECT_EQ(block->pool(), nullptr);
}

TEST(UsysDataBlock, ReserveNotAboveCapacityChangesNothing) {
  block_ptr block(new usys_data_block(32));
  block->append("xyz", 3);
  block->advance_read(1);
  char* storage = block->base();
  // The limit is inclusive: a request for 32, equal to the capacity, must neither reallocate nor
  // compact, so the read offset of 1 stays too.
  for (uint32_t size : {0u, 8u, 32u}) {
    block->reserve(size);
    EXPECT_EQ(block->base(), storage);
    EXPECT_EQ(block->capacity(), 32u);
    EXPECT_EQ(unread_of(*block), "yz");
  }
}

TEST(UsysDataBlock, ReserveGivesPoolStorageBackAndLeavesThePool) {
  usys_smartptr<usys_allocator> pool(new usys_allocator(64, 4));
  // The requested size is 0, yet the block gets a whole pool block: the capacity is the pool's 64
  // bytes, not the request.
  block_ptr block(new usys_data_block(0, nullptr, pool.get()));
  EXPECT_EQ(block->capacity(), 64u);
  EXPECT_EQ(pool->free_blocks(), 3u);
  block->append("keep", 4);
  block->reserve(128);
  // The pool has all 4 blocks back while the data block is still alive, so the return happens
  // inside reserve and not in the destructor.
  EXPECT_EQ(pool->free_blocks(), 4u);
  EXPECT_EQ(block->pool(), nullptr);
  EXPECT_EQ(unread_of(*block), "keep");
  // Assigning null drops the only handle and so destroys the block before the pool's counter is
  // checked.
  block = static_cast<usys_data_block*>(nullptr);
  EXPECT_EQ(pool->returns(), 1u);  // the malloc storage did not go to the pool
}

TEST(UsysDataBlock, PoolStorageReturnsWhenLastHandleGoes) {
  usys_smartptr<usys_allocator> pool(new usys_allocator(1500, 8));
  {
    block_ptr block(new usys_data_block(100, nullptr, pool.get()));
    EXPECT_EQ(block->capacity(), 1500u);
    EXPECT_EQ(block->pool(), pool.get());
    EXPECT_EQ(pool->free_blocks(), 7u);
  }
  EXPECT_EQ(pool->free_blocks(), 8u);
  EXPECT_EQ(pool->returns(), 1u);
}

TEST(UsysDataBlock, BlockWithoutStorageActsAsCapacityZero) {
  // A pool that cannot grow has no block to give.
  usys_smartptr<usys_allocator> empty_pool(new usys_allocator(64, 0));
  block_ptr block(new usys_data_block(64, nullptr, empty_pool.get()));
  EXPECT_EQ(block->base(), nullptr);
  EXPECT_EQ(block->capacity(), 0u);
  EXPECT_EQ(block->space(), 0u);
  // Without storage append drops its byte and compact has nothing to move, so neither may touch
  // the null base.
  block->append("x", 1);
  block->compact();
  EXPECT_EQ(block->length(), 0u);
  // The storage obtained here does not come from the empty pool, so destroying the block later
  // must leave its return count at 0.
  block->reserve(16);
  ASSERT_NE(block->base(), nullptr);
  block->append("ok", 2);
  EXPECT_EQ(unread_of(*block), "ok");
  block = static_cast<usys_data_block*>(nullptr);
  EXPECT_EQ(empty_pool->returns(), 0u);
}

// Shows at most 4 unread bytes at a time, by overriding one primitive.
class windowed_block : public usys_data_block {
 public:
  using usys_data_block::usys_data_block;
  uint32_t length() override {
    uint32_t all = usys_data_block::length();
    return all < 4 ? all : 4;
  }
};

TEST(UsysDataBlock, CompositeOperationsGoThroughOverriddenPrimitives) {
  usys_smartptr<windowed_block> block(new windowed_block(16));
  block->append("abcdefgh", 8);
  iovec vector{};
  block->fill_iovec(vector);
  EXPECT_EQ(vector.iov_len, 4u);
  // Leaves "cdefgh" unread, 6 bytes, of which length() reports 4. Since reserve asks the
  // overridden length(), only "cdef" survives and the write offset becomes 4.
  block->advance_read(2);
  block->reserve(32);  // keeps only what length() reports
  EXPECT_EQ(std::string(block->read_ptr(), 4), "cdef");
  EXPECT_EQ(block->write_ptr() - block->base(), 4);
}

TEST(UsysObjectMblk, SiteCountsCreatedAndDestroyedBlocks) {
  static usys_object_mblk site;
  // Kept in a constant so that the registered line and the expected name below agree even when
  // code above moves.
  const int line = __LINE__;
  site.register_site(__FILE__, line);
  site.register_site("/elsewhere/other.cpp", 1);  // second registration is ignored
  ASSERT_TRUE(site.registered());
  ASSERT_NE(monitor_instance, nullptr);
  // The name holds only the last path component, so the test does not depend on the directory that
  // __FILE__ carries.
  const std::string name = "mblk@usys_data_block_test.cpp@" + std::to_string(line);
  {
    block_ptr a(new usys_data_block(16, &site));
    block_ptr b(new usys_data_block(16, &site));
    // Read while both blocks are alive, so 2 created and 0 destroyed; after the scope closes the
    // same counters must show 2 and 2.
    uint32_t created = 0, destroyed = 0;
    ASSERT_TRUE(monitor_instance->counters_of(name, created, destroyed));
    EXPECT_EQ(created, 2u);
    EXPECT_EQ(destroyed, 0u);
  }
  uint32_t created = 0, destroyed = 0;
  ASSERT_TRUE(monitor_instance->counters_of(name, created, destroyed));
  EXPECT_EQ(created, 2u);
  EXPECT_EQ(destroyed, 2u);
  EXPECT_FALSE(monitor_instance->counters_of("mblk@other.cpp@1", created, destroyed));
}

TEST(UsysObjectMblk, ConcurrentFirstUseRegistersOnceAndCountsExactly) {
  static usys_object_mblk site;
  constexpr int thread_count = 4;
  constexpr int block_count = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    // The lambda needs no captures, since site is static and block_count is a constant expression.
    threads.emplace_back([] {
      for (int i = 0; i < block_count; ++i) {
        // Registering in every round makes the threads compete for the first registration and
        // repeat it while others are already counting.
        site.register_site("/src/server/rtsp.cpp", 77);
        block_ptr block(new usys_data_block(32, &site));
      }
    });
  }
  // All threads must be done before the counters are read, otherwise the exact total of 4 * 2000 =
  // 8000 could not be expected.
  for (auto& th : threads) th.join();
  uint32_t created = 0, destroyed = 0;
  ASSERT_TRUE(monitor_instance->counters_of("mblk@rtsp.cpp@77", created, destroyed));
  EXPECT_EQ(created, uint32_t{thread_count * block_count});
  EXPECT_EQ(destroyed, uint32_t{thread_count * block_count});
}

TEST(UsysObjectMblk, PathWithoutSlashIsUsedWhole) {
  // Declared before hold, so it is destroyed after it and still exists when the block goes away.
  usys_object_mblk site;
  site.register_site("plain.cpp", 12);
  usys_data_block* block = new usys_data_block(8, &site);
  block_ptr hold(block);
  uint32_t created = 0, destroyed = 0;
  ASSERT_TRUE(monitor_instance->counters_of("mblk@plain.cpp@12", created, destroyed));
  EXPECT_EQ(created, 1u);
}

}  // namespace
