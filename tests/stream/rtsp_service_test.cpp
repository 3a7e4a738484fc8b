// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/rtsp_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace {

// argv storage that outlives the call.
struct argument_list {
  // The strings are copied into texts first, and the pointers are taken from those copies, so
  // callers may pass temporaries. A null pointer closes the list, as the language promises for
  // argv. Copying an argument_list would leave the copy pointing into the first one's strings, so
  // use it in place.
  explicit argument_list(std::vector<std::string> arguments) : texts(std::move(arguments)) {
    for (std::string& text : texts) pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
  }
  // Leaves out the closing null pointer: for {"prog", "--console"} it gives 2 while pointers holds
  // 3 entries.
  int count() const { return static_cast<int>(texts.size()); }
  char** values() { return pointers.data(); }

  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

// One command line and the state init should leave behind. A descriptor of -1 means that init
// stored none.
struct mode_case {
  const char* name;
  std::vector<std::string> arguments;
  bool daemonized;
  int result;
  uint32_t mode_flags;
  int read_fd;
  int write_fd;
};

// GoogleTest finds this overload by the type's namespace and prints the name instead of the raw
// bytes.
void PrintTo(const mode_case& c, std::ostream* out) { *out << c.name; }

class RtspServiceInit : public testing::TestWithParam<mode_case> {};

// In a child: console and worker modes start the server.
TEST_P(RtspServiceInit, SelectsTheModeFromTheArguments) {
  const mode_case& c = GetParam();
  child_result child = run_in_child([&] {
    argument_list arguments(c.arguments);
    rtsp_service service;
    service.daemonize = c.daemonized;
    int result = service.init(arguments.count(), arguments.values());
    // The child's objects are lost to the parent, so the result travels as text. The five numbers
    // and their single spaces must match the string built below; the Worker case prints "1 4 7 9
    // 1".
    std::printf("%d %u %d %d %d", result, service.mode_flags, service.pipe_read_fd,
                service.pipe_write_fd.load(), service.is_running() ? 1 : 0);
    return 0;
  });
  EXPECT_TRUE(child.exited_with(0)) << "status " << child.status << "\n" << child.err;
  // The closing 1 is is_running, which is expected even where init returns 0.
  EXPECT_EQ(child.out, std::to_string(c.result) + " " + std::to_string(c.mode_flags) + " " +
                           std::to_string(c.read_fd) + " " + std::to_string(c.write_fd) + " 1");
}

// The first mode argument wins, and argument 0 is not searched, so {"--console"} alone selects
// nothing. With "7" and "9x" the read descriptor is kept and init still returns 0. The same
// console arguments give flags 2 instead of 1 once daemonize is set.
INSTANTIATE_TEST_SUITE_P(
    Modes, RtspServiceInit,
    testing::Values(
        mode_case{"Console", {"null", "--console"}, false, 1, 1, -1, -1},
        mode_case{"Worker", {"prog", "--workprocess", "7", "9"}, false, 1, 4, 7, 9},
        mode_case{"WorkerNegativeDescriptor", {"prog", "--workprocess", "-1"}, false, 0, 4, -1, -1},
        mode_case{
            "WorkerDescriptorNotANumber", {"prog", "--workprocess", "7", "9x"}, false, 0, 4, 7, -1},
        mode_case{"Neither", {"prog", "other"}, false, 0, 0, -1, -1},
        mode_case{"ProgramNameOnly", {"--console"}, false, 0, 0, -1, -1},
        mode_case{"ConsoleAfterWorker",
                  {"prog", "--workprocess", "7", "9", "--console"},
                  false,
                  1,
                  4,
                  7,
                  9},
        mode_case{"WorkerAfterConsole",
                  {"prog", "--console", "--workprocess", "7", "9"},
                  false,
                  1,
                  1,
                  -1,
                  -1},
        mode_case{"Supervisor", {"prog", "--console"}, true, 1, 2, -1, -1}),
    [](const testing::TestParamInfo<mode_case>& info) { return info.param.name; });

TEST(RtspServiceConsole, WaitEndsOnStopEvenAfterAnEarlierStop) {
  child_result child = run_in_child([] {
    argument_list arguments({"null", "--console"});
    rtsp_service service;
    service.stop();  // before init: init sets running again
    service.init(arguments.count(), arguments.values());
    std::printf("running=%d;", service.is_running() ? 1 : 0);
    // The thread may call stop before or after the main thread enters wait, so wait has to return
    // in both orders.
    std::thread stopper([&] { service.stop(); });
    service.wait();
    stopper.join();
    // In console mode finish returns to its caller with 1; for a worker it ends the process.
    std::printf("stopped;finish=%d", service.finish());
    return 0;
  });
  EXPECT_TRUE(child.exited_with(0)) << "status " << child.status << "\n" << child.err;
  EXPECT_EQ(child.out, "running=1;stopped;finish=1");
}

struct worker_exit_case {
  const char* name;
  bool exit_ok;
  int status;
};

void PrintTo(const worker_exit_case& c, std::ostream* out) { *out << c.name; }

class RtspServiceWorker : public testing::TestWithParam<worker_exit_case> {};

TEST_P(RtspServiceWorker, EndsOnTheStopByteWithItsExitStatus) {
  const worker_exit_case& c = GetParam();
  child_result child = run_in_child([&] {
    int fds[2];
    // The codes 90 to 93 differ from the expected 0 and 1, so the reported status tells which step
    // went wrong.
    if (pipe(fds) != 0) return 90;
    // The worker gets both ends of one pipe, so what the test writes to fds[1] arrives at the end
    // the service reads.
    argument_list arguments(
        {"prog", "--workprocess", std::to_string(fds[0]), std::to_string(fds[1])});
    rtsp_service service;
    if (service.init(arguments.count(), arguments.values()) != 1) return 91;
    service.exit_ok = c.exit_ok;
    // The byte is written before wait and stays in the pipe's buffer, so no second thread is
    // needed to stop the service.
    if (write(fds[1], "p", 1) != 1) return 92;
    service.wait();
    service.finish();
    return 93;  // finish must have ended the process
  });
  EXPECT_TRUE(child.exited_with(c.status)) << "status " << child.status << "\n" << child.err;
}

INSTANTIATE_TEST_SUITE_P(ExitStatus, RtspServiceWorker,
                         testing::Values(worker_exit_case{"Clean", true, 0},
                                         worker_exit_case{"ProgramCouldNotStart", false, 1}),
                         [](const testing::TestParamInfo<worker_exit_case>& info) {
                           return info.param.name;
                         });

TEST(RtspServiceSupervisor, StopWritesTheStopByteForTheWorker) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  rtsp_service service;
  service.daemonize = true;
  // init is not called here: daemonize and the write end are set by hand, which is enough for stop
  // to reach the pipe.
  service.pipe_write_fd = fds[1];
  EXPECT_EQ(service.stop(), 1);
  EXPECT_FALSE(service.is_running());
  char byte = 0;
  // Both ends are still open, so this read blocks if stop wrote nothing; a failure can then show
  // as a hang.
  EXPECT_EQ(read(fds[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'p');
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
