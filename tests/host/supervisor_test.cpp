// SPDX-License-Identifier: LGPL-2.1-or-later
// The supervisor of the stream service: it restarts a worker that dies, and a
// signal to it ends both. Real processes throughout: the daemonised
// supervisor is re-parented to this test, the workers are its children.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

// Exit status of the launching child when the kernel refuses the program's format.
constexpr int exec_format_refused = 126;

struct worker_log {
  std::vector<pid_t> started;
  std::set<pid_t> exited;
};

worker_log read_worker_log(const std::string& path) {
  worker_log log;
  std::istringstream lines(read_text_file(path));
  std::string event;
  pid_t pid = 0;
  while (lines >> event >> pid) {
    if (event == "start")
      log.started.push_back(pid);
    else if (event == "exit")
      log.exited.insert(pid);
  }
  return log;
}

pid_t read_pid_file(const std::string& path) {
  std::istringstream text(read_text_file(path));
  pid_t pid = 0;
  text >> pid;
  return pid;
}

// Starts the supervisor as the program's launching process would: it returns
// once the daemon reports that it started.
child_result launch_supervisor(const std::string& log_path, const std::string& pid_path) {
  return run_in_child([&] {
    enter_private_network();
    setenv("SUPERVISED_SERVICE_LOG", log_path.c_str(), 1);
    execl(SUPERVISED_SERVICE, SUPERVISED_SERVICE, "--daemon", "--pidfile", pid_path.c_str(),
          static_cast<char*>(nullptr));
    return errno == ENOEXEC ? exec_format_refused : 127;
  });
}

bool has_ended(pid_t pid, int& status) { return waitpid(pid, &status, WNOHANG) == pid; }

class Supervisor : public testing::Test {
 protected:
  void SetUp() override { adopt_orphans(); }
  // Whatever a failed test left behind must not outlive it.
  void TearDown() override {
    for (pid_t pid : leftovers)
      if (pid > 0) kill(pid, SIGKILL);
    reap_all_children();
  }
  std::vector<pid_t> leftovers;
};

TEST_F(Supervisor, RestartsItsWorkerAndEndsWithItOnSignal) {
  scratch_directory scratch;
  const std::string log_path = scratch.file("workers.log");
  const std::string pid_path = scratch.file("supervisor.pid");

  child_result launcher = launch_supervisor(log_path, pid_path);
  if (launcher.exited_with(exec_format_refused))
    GTEST_SKIP() << "this machine cannot start the test's programs directly (an emulated "
                    "cross-build run without binfmt support); the supervisor re-executes itself";
  ASSERT_TRUE(launcher.exited_with(0)) << "status " << launcher.status << "\n" << launcher.err;
  const pid_t supervisor = read_pid_file(pid_path);
  ASSERT_GT(supervisor, 0);
  leftovers.push_back(supervisor);

  ASSERT_TRUE(eventually([&] { return read_worker_log(log_path).started.size() == 1; }));
  const pid_t first_worker = read_worker_log(log_path).started[0];
  leftovers.push_back(first_worker);

  // A worker that dies is started again after the restart delay.
  ASSERT_EQ(kill(first_worker, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return read_worker_log(log_path).started.size() == 2; }));
  const pid_t second_worker = read_worker_log(log_path).started[1];
  leftovers.push_back(second_worker);
  EXPECT_NE(second_worker, first_worker);

  // SIGTERM to the supervisor: it tells the worker to end, which exits
  // cleanly, and then ends itself with status 0.
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return has_ended(supervisor, status); }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  const worker_log log = read_worker_log(log_path);
  EXPECT_EQ(log.started.size(), 2u);
  EXPECT_EQ(log.exited, std::set<pid_t>{second_worker});
  EXPECT_NE(kill(second_worker, 0), 0) << "the worker outlived its supervisor";
}

}  // namespace
