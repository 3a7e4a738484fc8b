// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_smartptr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

// Counts its own deletions so tests can tell "deleted exactly once".
class tracked : public usys_smartptr_mtbase {
 public:
  // The counter is only borrowed, so it has to outlive each tracked object that is given it.
  explicit tracked(std::atomic<int>* deletions) : deletions_(deletions) {}
  ~tracked() override { ++*deletions_; }
  // Lets one tracked object own another. As a member it is released after the destructor body, so
  // a parent adds its own deletion before it lets go of the child.
  usys_smartptr<tracked> child;

 private:
  std::atomic<int>* deletions_;
};

// Two interfaces sharing the count through a virtual base, the way a
// connection is also a timer callback.
class connection_like : public virtual usys_smartptr_mtbase {
 public:
  virtual int id() const = 0;
};
// The base has to be virtual here as well as in connection_like. With plain inheritance
// connection_with_timer would hold two separate counts, each handle type would raise its own to 1,
// and the first handle dropped would delete an object the other still uses.
class timer_like : public virtual usys_smartptr_mtbase {
 public:
  virtual int due() const = 0;
};
class connection_with_timer : public connection_like, public timer_like {
 public:
  explicit connection_with_timer(std::atomic<int>* deletions) : deletions_(deletions) {}
  ~connection_with_timer() override { ++*deletions_; }
  int id() const override { return 7; }
  int due() const override { return 9; }

 private:
  std::atomic<int>* deletions_;
};

TEST(UsysSmartptr, HandleIsTwoWords) {
  // The handle is checked with usys_null_mutex as its second template argument; on a 64-bit
  // platform the limit comes to 16 bytes.
  EXPECT_EQ(sizeof(usys_smartptr<tracked, usys_null_mutex>), 2 * sizeof(void*));
}

TEST(UsysSmartptr, FirstHandleCountsAndLastHandleDeletes) {
  std::atomic<int> deletions{0};
  tracked* raw = new tracked(&deletions);
  // Construction does not count as a reference. The count starts at 0, the first handle makes it
  // 1, and falling back to 0 is what deletes.
  EXPECT_EQ(raw->ref_count(), 0);
  {
    usys_smartptr<tracked> first(raw);
    EXPECT_EQ(raw->ref_count(), 1);
    {
      usys_smartptr<tracked> copy(first);
      EXPECT_EQ(raw->ref_count(), 2);
      // A move hands the reference over, so the count stays at 2. The source must end up null, or
      // its destructor would release a reference it no longer has and the count after the block
      // would be 0 instead of 1.
      usys_smartptr<tracked> moved(std::move(copy));
      EXPECT_EQ(raw->ref_count(), 2);
      EXPECT_TRUE(copy.is_null());
    }
    EXPECT_EQ(raw->ref_count(), 1);
    EXPECT_EQ(deletions, 0);
  }
  // raw dangles from here on, so only the counter may be read.
  EXPECT_EQ(deletions, 1);
}

TEST(UsysSmartptr, AssignmentCounts) {
  enum class source { self, same_object_handle, same_raw, other_object, null_raw };
  struct row {
    source from;
    int old_count_after;  // count of the originally held object
    int old_deleted;
    bool null_after;
  };
  // Three handles hold the object before each assignment. Where target keeps it, dropping
  // other_holder leaves 3 - 1 = 2; where target moves to another object or to null, it leaves 3 -
  // 2 = 1, which is keeper alone.
  const row rows[] = {
      {source::self, 2, 0, false},     {source::same_object_handle, 2, 0, false},
      {source::same_raw, 2, 0, false}, {source::other_object, 1, 0, false},
      {source::null_raw, 1, 0, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.from));
    std::atomic<int> deletions{0};
    tracked* held = new tracked(&deletions);
    usys_smartptr<tracked> keeper(held);
    usys_smartptr<tracked> target(held);
    usys_smartptr<tracked> other_holder(held);
    usys_smartptr<tracked> other(new tracked(&deletions));
    switch (r.from) {
      case source::self: {
        // The reference puts the very same handle on both sides, whereas same_object_handle uses
        // two handles that share an object.
        usys_smartptr<tracked>& alias = target;
        target = alias;
        break;
      }
      case source::same_object_handle:
        target = other_holder;
        break;
      case source::same_raw:
        target = held;
        break;
      case source::other_object:
        target = other;
        break;
      case source::null_raw:
        target = static_cast<tracked*>(nullptr);
        break;
    }
    other_holder = static_cast<tracked*>(nullptr);
    EXPECT_EQ(held->ref_count(), r.old_count_after);
    // Stays 0 in each row, since keeper still owns the first object and other the second.
    EXPECT_EQ(deletions, r.old_deleted);
    EXPECT_EQ(target.is_null(), r.null_after);
  }
}

TEST(UsysSmartptr, AssigningObjectOwnedByOldCountsNewFirst) {
  // The only owner of the child is the parent being replaced: releasing the
  // parent first would free the child before it is counted.
  std::atomic<int> deletions{0};
  usys_smartptr<tracked> handle(new tracked(&deletions));
  handle->child = new tracked(&deletions);
  tracked* child = handle->child.get();
  // The right side is a member of the object that dies during the assignment. The child goes from
  // 1 to 2 when handle counts it, then back to 1 when the dying parent releases its member. The
  // single deletion is the parent's.
  handle = handle->child;
  EXPECT_EQ(deletions, 1);
  EXPECT_EQ(handle.get(), child);
  EXPECT_EQ(child->ref_count(), 1);
}

TEST(UsysSmartptr, ObjectHeldThroughTwoBasesIsDeletedOnce) {
  std::atomic<int> deletions{0};
  auto* object = new connection_with_timer(&deletions);
  usys_smartptr<connection_like> as_connection(object);
  usys_smartptr<timer_like> as_timer(object);
  // Both handles reach the one count in the shared virtual base, hence 2 and not 1 each.
  EXPECT_EQ(object->ref_count(), 2);
  EXPECT_EQ(as_connection->id(), 7);
  EXPECT_EQ(as_timer->due(), 9);
  as_connection = static_cast<connection_like*>(nullptr);
  EXPECT_EQ(deletions, 0);
  EXPECT_EQ(as_timer->ref_count(), 1);
  // This last release goes through timer_like, and the virtual destructor still runs the one of
  // connection_with_timer.
  as_timer = static_cast<timer_like*>(nullptr);
  EXPECT_EQ(deletions, 1);
}

TEST(UsysSmartptr, HandleToDerivedConvertsToBaseHandle) {
  std::atomic<int> deletions{0};
  usys_smartptr<connection_with_timer> derived(new connection_with_timer(&deletions));
  usys_smartptr<connection_like> base(derived);
  usys_smartptr<timer_like> other;
  // Exercises converting assignment; the line for base used the converting constructor. With
  // derived itself that makes three references.
  other = derived;
  EXPECT_EQ(derived->ref_count(), 3);
  EXPECT_TRUE(base == derived);
  // The handle of the original type goes first, so the object must survive on base handles alone:
  // 3, 2, 1, then deleted.
  derived = static_cast<connection_with_timer*>(nullptr);
  base = static_cast<connection_like*>(nullptr);
  EXPECT_EQ(deletions, 0);
  other = static_cast<timer_like*>(nullptr);
  EXPECT_EQ(deletions, 1);
}

TEST(UsysSmartptr, ComparesAndKeysContainersByObject) {
  std::atomic<int> deletions{0};
  tracked* raw = new tracked(&deletions);
  usys_smartptr<tracked> a(raw);
  usys_smartptr<tracked> b(raw);
  usys_smartptr<tracked> empty;
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a == raw);
  EXPECT_TRUE(raw == a);
  EXPECT_TRUE(empty == nullptr);
  EXPECT_TRUE(a != nullptr);
  EXPECT_FALSE(static_cast<bool>(empty));
  // a and b hold the same object and so form one key, while the null handle is a valid key of its
  // own: three elements give a size of 2. The set keeps one counted copy, which with a and b makes
  // 3.
  std::set<usys_smartptr<tracked>> keyed{a, b, empty};
  EXPECT_EQ(keyed.size(), 2u);
  EXPECT_EQ(raw->ref_count(), 3);
  keyed.clear();
  a = nullptr;
  b = nullptr;
  EXPECT_EQ(deletions, 1);
}

TEST(UsysSmartptr, CountsStayExactAcrossThreads) {
  constexpr int thread_count = 8;
  constexpr int round_count = 20000;
  std::atomic<int> deletions{0};
  usys_smartptr<tracked> shared_a(new tracked(&deletions));
  usys_smartptr<tracked> shared_b(new tracked(&deletions));
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < round_count; ++i) {
        // Adding t makes even and odd threads start on different objects, and each thread switches
        // object every round. The shared handles themselves are only read; just the counts are
        // written concurrently.
        usys_smartptr<tracked> copy = (i + t) % 2 ? shared_a : shared_b;
        copy->add_ref();
        usys_smartptr<tracked> again(copy);
        // Undoes the manual add_ref above. copy and again still hold the object, so this release
        // cannot be the last one.
        copy->release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared_a->ref_count(), 1);
  EXPECT_EQ(shared_b->ref_count(), 1);
  EXPECT_EQ(deletions, 0);
}

TEST(UsysSmartptr, LastReleaseRacingOnManyThreadsDeletesOnce) {
  constexpr int thread_count = 8;
  constexpr int object_count = 200;
  std::atomic<int> deletions{0};
  // Once the local handle in the loop is gone, each object has exactly eight references, one in
  // each vector.
  std::vector<std::vector<usys_smartptr<tracked>>> per_thread(thread_count);
  for (int o = 0; o < object_count; ++o) {
    usys_smartptr<tracked> object(new tracked(&deletions));
    for (auto& handles : per_thread) handles.push_back(object);
  }
  std::vector<std::thread> threads;
  for (auto& handles : per_thread) {
    // Each thread touches only its own vector, so the vectors need no lock. All of them hold the
    // same objects in the same order, which brings the final releases of an object close together.
    threads.emplace_back([&handles] { handles.clear(); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(deletions, object_count);
}

TEST(UsysLockedAdd, ReturnsValueAfterAdd) {
  int32_t counter = 5;
  // The result is the new value: 5 + 1 gives 6, not the 5 that was there before.
  EXPECT_EQ(usys_locked_add(counter, +1), 6);
  EXPECT_EQ(usys_locked_add(counter, -1), 5);
  uint32_t unsigned_counter = 0;
  EXPECT_EQ(usys_locked_add(unsigned_counter, +1), 1u);
}

TEST(UsysLockedAdd, CountLockIsRecursive) {
  // The add runs on a thread that already owns the lock. If it locks usys_count_lock itself, a
  // non-recursive mutex would hang here.
  ASSERT_EQ(pthread_mutex_lock(&usys_count_lock), 0);
  int32_t counter = 0;
  EXPECT_EQ(usys_locked_add(counter, +1), 1);
  ASSERT_EQ(pthread_mutex_unlock(&usys_count_lock), 0);
}

}  // namespace
