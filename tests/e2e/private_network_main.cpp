// SPDX-License-Identifier: LGPL-2.1-or-later
// Every test process moves into a network namespace of its own with only
// loopback up, so each one has port 554 to itself; the hosts and players it
// starts inherit it. Listing the tests needs no namespace.
#include <fcntl.h>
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

// Run with a standard descriptor closed, the next pipe would take its number,
// and the helpers that hand a child its stdin and stdout would close it again.
void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  fill_standard_descriptors();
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
