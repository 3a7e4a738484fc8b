// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_timer_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using timer_handle = usys_smartptr<usys_smartptr_mtbase>;

// Records the argument of every call, in call order.
class recording_doozer : public usys_timer_doozer {
 public:
  explicit recording_doozer(std::vector<int32_t>& calls) : calls_(calls) {}
  void on_timer(int32_t argument) override { calls_.push_back(argument); }

 private:
  std::vector<int32_t>& calls_;
};

// Runs an action from inside its callback.
template <class Action>
class acting_doozer : public usys_timer_doozer {
 public:
  explicit acting_doozer(Action action) : action_(action) {}
  void on_timer(int32_t argument) override { action_(argument); }

 private:
  Action action_;
};

template <class Action>
usys_smartptr<usys_timer_doozer> make_acting(Action action) {
  return usys_smartptr<usys_timer_doozer>(new acting_doozer<Action>(action));
}

class TimerQueue : public ::testing::Test {
 protected:
  timer_handle schedule(uint64_t now, uint32_t delay, int32_t argument, bool exact = false,
                        int periodic = 0) {
    return queue->schedule(now, delay, periodic, recorder, argument, exact);
  }
  // Milliseconds until the earliest entry is due, seen from now.
  int64_t wait_ms(uint64_t now) {
    timeval wait{};
    if (!queue->compute_wait(now, wait)) return -1;
    return static_cast<int64_t>(wait.tv_sec) * 1000 + wait.tv_usec / 1000;
  }

  usys_smartptr<reactor_timer_queue> queue{new reactor_timer_queue};
  std::vector<int32_t> calls;
  usys_smartptr<usys_timer_doozer> recorder{new recording_doozer(calls)};
};

TEST_F(TimerQueue, OneShotFiresOnceAtItsExpiry) {
  schedule(1000, 100, 7);
  queue->expire(1099);
  EXPECT_TRUE(calls.empty());
  queue->expire(1100);
  EXPECT_EQ(calls, std::vector<int32_t>{7});
  queue->expire(5000);
  EXPECT_EQ(calls, std::vector<int32_t>{7});
  EXPECT_EQ(queue->size(), 0u);
}

// A timer due at 100 pulls along the timers due within the next 10 ms,
// unless they are exact.
TEST_F(TimerQueue, DueTimerPullsAlongTimersInsideTheEarlyWindow) {
  struct early_case {
    uint32_t delay;
    bool exact;
    bool pulled;
  } cases[] = {
      {105, false, true}, {110, false, true}, {111, false, false},
      {105, true, false}, {110, true, false},
  };
  for (const early_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "delay " << c.delay << " exact " << c.exact);
    calls.clear();
    queue->remove_all();
    schedule(0, c.delay, 2, c.exact);
    schedule(0, 100, 1);
    queue->expire(100);
    EXPECT_EQ(calls, (c.pulled ? std::vector<int32_t>{1, 2} : std::vector<int32_t>{1}));
    queue->expire(c.delay);
    EXPECT_EQ(calls, (std::vector<int32_t>{1, 2}));
  }
}

TEST_F(TimerQueue, NothingIsTakenEarlyWhileNothingIsDue) {
  schedule(0, 105, 1);
  queue->expire(100);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(queue->size(), 1u);
}

// Interval 1000: the next expiry subtracts the lateness of the firing pass
// when it is within 10 ms either way, and ignores larger lateness.
TEST_F(TimerQueue, PeriodicTimerCorrectsSmallLateness) {
  struct lateness_case {
    int64_t late;  // negative: taken early, dragged along by another timer
    int64_t next_wait;
  } cases[] = {
      {0, 1000}, {4, 996}, {10, 990}, {11, 1000}, {25, 1000}, {-3, 997}, {-10, 990},
  };
  for (const lateness_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "late " << c.late);
    calls.clear();
    queue->remove_all();
    schedule(0, 1000, 5, false, 1);
    const uint64_t pass = static_cast<uint64_t>(1000 + c.late);
    if (c.late < 0) schedule(0, static_cast<uint32_t>(pass), 9);
    queue->expire(pass);
    ASSERT_EQ(calls.back(), 5);
    EXPECT_EQ(wait_ms(pass), c.next_wait);
  }
}

// Exactness holds for the first expiry only: then the mark holds lateness and
// later periods may be taken early like any other timer.
TEST_F(TimerQueue, PeriodicExactTimerIsExactOnlyTheFirstTime) {
  schedule(0, 1000, 5, true, 1);
  schedule(0, 995, 1);
  queue->expire(995);
  EXPECT_EQ(calls, std::vector<int32_t>{1});
  queue->expire(1000);
  EXPECT_EQ(calls, (std::vector<int32_t>{1, 5}));
  schedule(1000, 995, 2);  // due at 1995; the periodic one at 2000
  queue->expire(1995);
  EXPECT_EQ(calls, (std::vector<int32_t>{1, 5, 2, 5}));
}

TEST_F(TimerQueue, EqualExpiriesFireInSchedulingOrder) {
  schedule(0, 100, 1);
  schedule(0, 50, 0);
  schedule(0, 100, 2);
  schedule(40, 60, 3);
  schedule(0, 100, 4);
  queue->expire(100);
  EXPECT_EQ(calls, (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

TEST_F(TimerQueue, CancelledPeriodicTimerStopsAndLeavesWhenDue) {
  timer_handle timer = schedule(0, 100, 5, false, 1);
  queue->expire(100);
  queue->expire(200);
  EXPECT_EQ(calls, (std::vector<int32_t>{5, 5}));
  EXPECT_EQ(queue->cancel(timer), 0);
  EXPECT_EQ(queue->size(), 1u);  // cancel only detaches
  queue->expire(300);
  EXPECT_EQ(calls, (std::vector<int32_t>{5, 5}));
  EXPECT_EQ(queue->size(), 0u);
  EXPECT_EQ(queue->cancel(timer), -1);
  EXPECT_EQ(timer->ref_count(), 1);  // only the caller's handle is left
}

TEST_F(TimerQueue, CancelRefusesWhatIsNoLiveTimer) {
  class not_a_timer : public usys_smartptr_mtbase {};
  timer_handle cases[] = {timer_handle(), timer_handle(new not_a_timer),
                          timer_handle(recorder.get())};
  for (const timer_handle& handle : cases) EXPECT_EQ(queue->cancel(handle), -1);
}

TEST_F(TimerQueue, CancelReleasesTheCallback) {
  EXPECT_EQ(recorder->ref_count(), 1);
  timer_handle timer = schedule(0, 100, 5, false, 1);
  EXPECT_EQ(recorder->ref_count(), 2);
  queue->cancel(timer);
  EXPECT_EQ(recorder->ref_count(), 1);
}

TEST_F(TimerQueue, TimerWithoutCallbackOnlyOccupiesTheQueue) {
  queue->schedule(0, 100, 1, usys_smartptr<usys_timer_doozer>(), 3, false);
  queue->expire(100);
  queue->expire(200);
  EXPECT_EQ(queue->size(), 0u);
}

// Callbacks run without the lock: they may schedule and cancel, and a timer
// cancelled by an earlier callback of the same pass is not called.
TEST_F(TimerQueue, CallbackMayCancelAndScheduleTimers) {
  timer_handle second;
  timer_handle first = queue->schedule(0, 100, 0, make_acting([&](int32_t) {
                                         calls.push_back(1);
                                         EXPECT_EQ(queue->cancel(second), 0);
                                         schedule(100, 50, 3);
                                       }),
                                       0, false);
  second = schedule(0, 100, 2);
  queue->expire(100);
  EXPECT_EQ(calls, std::vector<int32_t>{1});
  queue->expire(150);
  EXPECT_EQ(calls, (std::vector<int32_t>{1, 3}));
}

TEST_F(TimerQueue, PeriodicCallbackMayCancelItself) {
  timer_handle self;
  self = queue->schedule(0, 100, 1, make_acting([&](int32_t) {
                           calls.push_back(1);
                           queue->cancel(self);
                         }),
                         0, false);
  queue->expire(100);
  queue->expire(200);
  EXPECT_EQ(calls, std::vector<int32_t>{1});
  EXPECT_EQ(queue->size(), 0u);
}

TEST_F(TimerQueue, RemoveAllDropsEverythingWithoutCalls) {
  schedule(0, 0, 1);
  schedule(0, 100, 2, false, 1);
  queue->remove_all();
  EXPECT_EQ(queue->size(), 0u);
  queue->expire(1000);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(recorder->ref_count(), 1);
}

TEST_F(TimerQueue, WaitUntilTheEarliestExpiry) {
  EXPECT_EQ(wait_ms(0), -1);  // empty: no limit
  schedule(0, 2500, 1);
  timeval wait{};
  ASSERT_TRUE(queue->compute_wait(0, wait));
  EXPECT_EQ(wait.tv_sec, 2);
  EXPECT_EQ(wait.tv_usec, 500000);
  schedule(0, 10, 2, true);
  EXPECT_EQ(wait_ms(3), 7);
  // Already due (an exact timer skipped by the early window) waits 100 ms, not 0.
  EXPECT_EQ(wait_ms(10), 100);
  EXPECT_EQ(wait_ms(4000), 100);
}

}  // namespace
