// SPDX-License-Identifier: LGPL-2.1-or-later
// A host of the shared library: uses only the public header and the exports.
// The service is process-wide and starts once per process, so every start
// runs in a child of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/child_process.h"
#include "vlrtsp.h"

namespace {

// Runs VLRTSP_start on a host thread, as a camera application does.
class start_thread {
 public:
  explicit start_thread(void* handle)
      : thread_([this, handle] {
          result_ = VLRTSP_start(handle);
          returned_ = true;
        }) {}
  // Joins only when join() has not been called. If VLRTSP_start is still blocked, this waits with
  // it, so the tests run shut_down_until_returned first.
  ~start_thread() {
    if (thread_.joinable()) thread_.join();
  }
  bool returned() const { return returned_; }
  // Call at most once: a second std::thread::join on the same thread throws. The join also makes
  // the plain result_ safe to read here.
  int32_t join() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<bool> returned_{false};
  int32_t result_ = -1;
  // Declared last on purpose: members are initialised in declaration order, and the new thread
  // writes result_ and returned_ as soon as it runs.
  std::thread thread_;
};

// A shutdown that comes before the start has reached its wait is forgotten;
// repeat it until the start returns.
void shut_down_until_returned(void* handle, const start_thread& start) {
  while (!start.returned()) {
    VLRTSP_shutdown(handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs in the test process itself, so a null start that blocked would hang the whole test program.
TEST(VlrtspExports, NullHandlesAreIgnored) {
  const uint8_t pixel[3] = {1, 2, 3};
  EXPECT_EQ(VLRTSP_start(nullptr), 0);
  EXPECT_EQ(VLRTSP_shutdown(nullptr), 0);
  VLRTSP_pushback(nullptr, pixel, 1, 1, 1, 1, 8, 8, 3);
  VLRTSP_reset(nullptr);
}

struct blocking_case {
  const char* name;
  // Adds a shutdown ahead of the start; the later one is sent in both cases.
  bool shutdown_before_start;
};

// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const blocking_case& c, std::ostream* out) { *out << c.name; }

class VlrtspStart : public testing::TestWithParam<blocking_case> {};

TEST_P(VlrtspStart, BlocksUntilShutdownAndReturnsZero) {
  const blocking_case& c = GetParam();
  child_result child = run_in_child([&] {
    enter_private_network();
    void* handle = VLRTSP_init(nullptr, nullptr);
    if (!handle) return 90;
    if (c.shutdown_before_start) std::printf("early shutdown %d;", VLRTSP_shutdown(handle));
    start_thread start(handle);
    // Generous: only a start that does not block at all returns this soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("returned early %d;", start.returned() ? 1 : 0);
    std::printf("shutdown %d;", VLRTSP_shutdown(handle));
    shut_down_until_returned(handle, start);
    std::printf("start %d", start.join());
    return 0;
  });
  EXPECT_TRUE(child.exited_with(0)) << "status " << child.status << "\n" << child.err;
  // The early shutdown answers 1 and yet the start must still block, so both cases share the same
  // tail: "returned early 0;shutdown 1;start 0".
  EXPECT_EQ(child.out, std::string(c.shutdown_before_start ? "early shutdown 1;" : "") +
                           "returned early 0;shutdown 1;start 0");
  EXPECT_EQ(child.err, "");
}

INSTANTIATE_TEST_SUITE_P(Order, VlrtspStart,
                         testing::Values(blocking_case{"ShutdownAfterStart", false},
                                         blocking_case{"ShutdownAlsoBeforeStart", true}),
                         [](const testing::TestParamInfo<blocking_case>& info) {
                           // Gives names such as
                           // Order/VlrtspStart.BlocksUntilShutdownAndReturnsZero/ShutdownAfterStart.
                           return info.param.name;
                         });

TEST(VlrtspStart, SecondStartFailsWithReport) {
  child_result child = run_in_child([] {
    enter_private_network();
    void* handle = VLRTSP_init(nullptr, nullptr);
    if (!handle) return 90;
    {
      start_thread start(handle);
      shut_down_until_returned(handle, start);
      std::printf("first %d;", start.join());
    }
    // Called directly, without a start_thread: a second start has to fail at once, and one that
    // blocked would never let the child finish.
    std::printf("second %d;", VLRTSP_start(handle));
    void* other = VLRTSP_init(nullptr, nullptr);
    std::printf("other handle %d", VLRTSP_start(other));
    return 0;
  });
  EXPECT_TRUE(child.exited_with(0)) << "status " << child.status << "\n" << child.err;
  EXPECT_EQ(child.out, "first 0;second 1;other handle 1");
  const std::string report =
      "null: error: service caught unhandled exception:\nlattice/core/usys_ctrlc_handler,138\n";
  // One report for each failed start: the first handle's second try and the fresh handle's first.
  EXPECT_EQ(child.err, report + report);
}

TEST(VlrtspReset, PicturesCanBePushedAroundAResetWhileServing) {
  child_result child = run_in_child([] {
    enter_private_network();
    void* handle = VLRTSP_init(nullptr, nullptr);
    if (!handle) return 90;
    start_thread start(handle);
    // 64 x 48 pixels of 3 bytes make 9216 bytes, matching the sizes passed to each push.
    std::vector<uint8_t> picture(64 * 48 * 3, 128);
    for (int round = 0; round < 3; ++round) {
      VLRTSP_pushback(handle, picture.data(), 64, 48, 64, 48, 8, 8, 3);
      VLRTSP_reset(handle);
    }
    // A fourth push, so that the last of the three resets is also followed by a picture.
    VLRTSP_pushback(handle, picture.data(), 64, 48, 64, 48, 8, 8, 3);
    shut_down_until_returned(handle, start);
    std::printf("start %d", start.join());
    return 0;
  });
  EXPECT_TRUE(child.exited_with(0)) << "status " << child.status << "\n" << child.err;
  EXPECT_EQ(child.out, "start 0");
}

}  // namespace
