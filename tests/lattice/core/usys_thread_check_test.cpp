// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_thread_check.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ThreadOwner, AnyThreadPassesWhileUnclaimed) {
  usys_thread_owner owner;
  std::thread other([&] { owner.check("unclaimed"); });
  other.join();
  owner.claim();
  owner.check("on the owner");
  owner.release();
  std::thread after([&] { owner.check("released"); });
  after.join();
}

#if USYS_CHECK_THREADS
// Only the sanitizer builds check; there a call from another thread while the
// owner holds the claim ends the process, naming the function.
TEST(ThreadOwnerDeathTest, CallFromAnotherThreadWhileClaimedStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        usys_thread_owner owner;
        owner.claim();
        std::thread other([&] { owner.check("send_access_unit"); });
        other.join();
      },
      "send_access_unit called off the thread that owns its state");
}
#endif

}  // namespace
