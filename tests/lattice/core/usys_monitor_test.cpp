// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_monitor.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lattice/core/usys_smartptr.h"

namespace {

// A statistics handle registered directly with a monitor.
class named_object : public usys_object {
 public:
  // Passes the addresses of the inherited counter pointers, which the monitor fills in; from then
  // on note_created and note_destroyed count into the monitor's pair for that name.
  named_object(usys_monitor& monitor, const std::string& name) {
    monitor.register_name(name, &creations_, &destructions_);
  }
};

TEST(UsysMonitor, SameNameSharesCountersDifferentNamesDoNot) {
  usys_monitor monitor;
  uint32_t *c1 = nullptr, *d1 = nullptr, *c2 = nullptr, *d2 = nullptr, *c3 = nullptr, *d3 = nullptr;
  monitor.register_name("mblk@rtsp.cpp@10", &c1, &d1);
  monitor.register_name("mblk@rtsp.cpp@10", &c2, &d2);
  monitor.register_name("mblk@rtsp.cpp@11", &c3, &d3);
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(d1, d2);
  EXPECT_NE(c1, c3);
  EXPECT_NE(d1, d3);
  EXPECT_NE(c1, d1);
  EXPECT_EQ(*c1, 0u);
  EXPECT_EQ(*d1, 0u);
}

// Handles keep raw counter pointers, so storage that moved its counters while growing would leave
// them dangling. The 1000 further names give it occasion to grow.
TEST(UsysMonitor, CounterAddressesSurviveLaterRegistrations) {
  usys_monitor monitor;
  uint32_t *first = nullptr, *unused = nullptr;
  monitor.register_name("m", &first, &unused);
  for (int i = 0; i < 1000; ++i) {
    uint32_t *c = nullptr, *d = nullptr;
    monitor.register_name("name" + std::to_string(i), &c, &d);
  }
  uint32_t* again = nullptr;
  monitor.register_name("m", &again, &unused);
  EXPECT_EQ(first, again);
}

TEST(UsysMonitor, HandlesUnderOneNameCountIntoOnePairFromManyThreads) {
  usys_monitor monitor;
  named_object a(monitor, "shared");
  named_object b(monitor, "shared");
  EXPECT_EQ(a.creations_counter(), b.creations_counter());
  constexpr int thread_count = 4;
  constexpr int round_count = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    // Threads 1 and 3 use a, threads 0 and 2 use b, so threads compete both within one handle and
    // across two handles that share a pair.
    named_object& handle = t % 2 ? a : b;
    threads.emplace_back([&handle] {
      for (int i = 0; i < round_count; ++i) {
        handle.note_created();
        handle.note_destroyed();
      }
    });
  }
  for (auto& th : threads) th.join();
  uint32_t created = 0, destroyed = 0;
  ASSERT_TRUE(monitor.counters_of("shared", created, destroyed));
  // The total is 4 * 10000 = 40000; an increment that was not atomic could lose updates and fall
  // short of it.
  EXPECT_EQ(created, uint32_t{thread_count * round_count});
  EXPECT_EQ(destroyed, uint32_t{thread_count * round_count});
}

TEST(UsysObject, UnregisteredHandleHasNoCounters) {
  usys_object handle;
  EXPECT_EQ(handle.creations_counter(), nullptr);
  EXPECT_EQ(handle.destructions_counter(), nullptr);
  handle.note_created();  // nothing to count into; must not crash
}

}  // namespace
