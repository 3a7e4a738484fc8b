// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_ctrlc_handler.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "support/child_process.h"

namespace {

// The action runs on the signal thread; it reports through a pipe.
int delivered[2] = {-1, -1};

// Narrows the number to one byte, which holds the signals tested here (SIGTERM is 15), so a single
// write carries it whole. The pipe must be open before this action is installed, since delivered
// starts out as -1.
void record_signal(int signal_number) {
  const unsigned char number = static_cast<unsigned char>(signal_number);
  ssize_t written = write(delivered[1], &number, 1);
  (void)written;
}

// Gives up after 30 seconds, so a signal that is not delivered yields -1, which the test prints
// and then fails to match, instead of hanging. The byte widens back to int, which keeps -1 free as
// the failure value.
int next_delivered_signal() {
  pollfd ready = {delivered[0], POLLIN, 0};
  if (poll(&ready, 1, 30000) != 1) return -1;
  unsigned char number = 0;
  return read(delivered[0], &number, 1) == 1 ? number : -1;
}

// sigpending covers signals raised for the whole process as well as for the calling thread, so one
// sent with kill shows up here while it is blocked and not yet taken.
bool is_pending(int signal_number) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, signal_number) == 1;
}

struct delivery_case {
  const char* name;
  int signal_number;
  bool installed_at_construction;
};

void PrintTo(const delivery_case& c, std::ostream* out) { *out << c.name; }

class CtrlcHandlerDelivery : public testing::TestWithParam<delivery_case> {};

TEST_P(CtrlcHandlerDelivery, ActionReceivesTheSignalNumber) {
  const delivery_case c = GetParam();
  // Each case runs in a child because kill addresses the whole process and would otherwise hit the
  // test runner.
  child_result result = run_in_child([&] {
    if (pipe(delivered) != 0) return 2;
    usys_ctrlc_handler handler(c.installed_at_construction ? record_signal : nullptr);
    if (!c.installed_at_construction) usys_ctrlc_handler::set_signal_action(record_signal);
    kill(getpid(), c.signal_number);
    std::printf("%d", next_delivered_signal());
    usys_ctrlc_handler::set_signal_action(nullptr);
    return 0;
  });
  EXPECT_TRUE(result.exited_with(0)) << "status " << result.status << "\n" << result.err;
  EXPECT_EQ(result.out, std::to_string(c.signal_number));
}

INSTANTIATE_TEST_SUITE_P(Signals, CtrlcHandlerDelivery,
                         testing::Values(delivery_case{"TerminateSetLater", SIGTERM, false},
                                         delivery_case{"HangupSetLater", SIGHUP, false},
                                         delivery_case{"InterruptSetLater", SIGINT, false},
                                         delivery_case{"TerminateFromConstruction", SIGTERM, true}),
                         [](const testing::TestParamInfo<delivery_case>& info) {
                           return info.param.name;
                         });

TEST(CtrlcHandler, WithoutActionTerminateIsSwallowed) {
  child_result result = run_in_child([] {
    usys_ctrlc_handler handler;
    kill(getpid(), SIGTERM);
    // Once the signal thread has taken it, it can no longer end the process.
    if (!eventually([] { return !is_pending(SIGTERM); })) return 3;
    std::printf("alive");
    return 0;
  });
  EXPECT_TRUE(result.exited_with(0)) << "status " << result.status << "\n" << result.err;
  EXPECT_EQ(result.out, "alive");
}

TEST(CtrlcHandler, SecondHandlerThrowsUntilTheFirstIsGone) {
  child_result result = run_in_child([] {
    {
      usys_ctrlc_handler first;
      // The constructor reports a refusal by throwing a std::string; what is caught here becomes
      // the first part of the expected output.
      try {
        usys_ctrlc_handler second;
        std::printf("second created;");
      } catch (const std::string& location) {
        std::printf("%s;", location.c_str());
      }
    }
    // The inner scope has ended, so the destructor of first has run and a new handler is accepted
    // again.
    usys_ctrlc_handler again;
    std::printf("created again");
    return 0;
  });
  EXPECT_TRUE(result.exited_with(0)) << "status " << result.status << "\n" << result.err;
  EXPECT_EQ(result.out, "lattice/core/usys_ctrlc_handler,138;created again");
}

}  // namespace
