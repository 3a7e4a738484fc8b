// Every test process moves into a network namespace of its own with only
// loopback up, so each one has port 554 to itself; the hosts and players it
// starts inherit it. Listing the tests needs no namespace.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool only_listing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!only_listing(argc, argv)) {
    if (unshare(CLONE_NEWNET) != 0) {
      std::printf("skipped: a private network namespace needs root (unshare)\n");
      return 77;
    }
    if (std::system("ip link set lo up") != 0) {
      std::printf("skipped: cannot bring loopback up in the namespace\n");
      return 77;
    }
  }
  return RUN_ALL_TESTS();
}
