// SPDX-License-Identifier: LGPL-2.1-or-later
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

// The RTSP Date header and the encoder's timestamps come from the wall clock,
// which passes 2^31 seconds in January 2038: the time type must hold such
// times on 32-bit boards too.
TEST(WallClock, TimesPast2038AreBrokenDownCorrectly) {
  struct Case {
    int64_t seconds;
    int year, month, day, hour;
  };
  const Case cases[] = {
      {INT64_C(2147483647), 2038, 1, 19, 3},
      {INT64_C(2147483648), 2038, 1, 19, 3},
      {INT64_C(2240611200), 2041, 1, 1, 0},
      {INT64_C(4102444800), 2100, 1, 1, 0},
  };
  for (const Case& c : cases) {
    const time_t t = static_cast<time_t>(c.seconds);
    ASSERT_EQ(static_cast<int64_t>(t), c.seconds) << "time_t cannot hold " << c.seconds;
    tm parts{};
    ASSERT_NE(gmtime_r(&t, &parts), nullptr) << c.seconds;
    EXPECT_EQ(parts.tm_year + 1900, c.year) << c.seconds;
    EXPECT_EQ(parts.tm_mon + 1, c.month) << c.seconds;
    EXPECT_EQ(parts.tm_mday, c.day) << c.seconds;
    EXPECT_EQ(parts.tm_hour, c.hour) << c.seconds;
  }
}

TEST(Clock, CurrentThreadIsTheCallingThread) {
  pthread_t main_thread = current_thread();
  EXPECT_TRUE(pthread_equal(main_thread, pthread_self()));
  pthread_t other{};
  std::thread([&] { other = current_thread(); }).join();
  EXPECT_FALSE(pthread_equal(main_thread, other));
}

}  // namespace
