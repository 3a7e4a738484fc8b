#include "util/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <thread>

namespace {

TEST(Clock, MillisecondsAndSecondsAgreeAndNeverGoBack) {
  for (int coarse_selected = 0; coarse_selected < 2; ++coarse_selected) {
    if (coarse_selected) {
      ASSERT_EQ(clock_init(nullptr), 0);
    }
    uint64_t before = now_milliseconds();
    int32_t seconds = now_seconds();
    uint64_t after = now_milliseconds();
    EXPECT_LE(before, after);
    // Seconds lie between the two millisecond readings (give or take a tick).
    EXPECT_LE(static_cast<uint64_t>(seconds), after / 1000);
    EXPECT_GE(static_cast<uint64_t>(seconds) + 1, before / 1000);
  }
}

TEST(Clock, InitSelectsCoarseClockWhenSystemHasIt) {
  clock_init(nullptr);
  timespec probe{};
  EXPECT_EQ(clock_coarse, clock_gettime(CLOCK_MONOTONIC_COARSE, &probe) == 0 ? 1 : 0);
}

TEST(Clock, AdvancesAcrossASleep) {
  uint64_t start = now_milliseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // Generous: the coarse clock ticks every few milliseconds.
  EXPECT_GE(now_milliseconds() - start, 40u);
}

TEST(Clock, CurrentThreadIsTheCallingThread) {
  pthread_t main_thread = current_thread();
  EXPECT_TRUE(pthread_equal(main_thread, pthread_self()));
  pthread_t other{};
  std::thread([&] { other = current_thread(); }).join();
  EXPECT_FALSE(pthread_equal(main_thread, other));
}

}  // namespace
