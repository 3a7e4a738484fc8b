// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

// Selects how the scripted init ends: go_on returns 1, give_up returns 0, and the throw values
// raise a std::string, a C string, a std::runtime_error and an int.
enum class init_outcome { go_on, give_up, throw_string, throw_text, throw_standard, throw_other };

// Appends what the runner makes it do to a record file; a file, because a
// daemon's standard streams lead to /dev/null.
class scripted_service : public usys_service {
 public:
  // The default finish_result of 1 stands for success: the foreground table expects run to return
  // 0 for it, and 1 when finish returns 0.
  scripted_service(std::string record_path, init_outcome outcome, int finish_result = 1)
      : record_path_(std::move(record_path)), outcome_(outcome), finish_result_(finish_result) {}

  int init(int argc, char** argv) override {
    // With a null new set, pthread_sigmask changes nothing and just reports the current mask, so
    // looking at it does not disturb what run has set up.
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    // Written before the switch, so an init that gives up or throws still leaves its line. The
    // tests compare this text literally; a change of wording or field order must be repeated in
    // their expected strings.
    record("init " + arguments(argc, argv) +
           " sigterm_blocked=" + std::to_string(sigismember(&mask, SIGTERM)) +
           " ignore_sighup=" + std::to_string(ignore_sighup));
    char cwd[PATH_MAX] = {};
    // Samples the process state at the moment run calls init. The line is written in foreground
    // runs too, but the daemon tests are the ones that read it. F_GETFD fails with -1 on a closed
    // descriptor, which is recorded as inherited_open=0.
    record("daemon pid=" + std::to_string(getpid()) + " cwd=" +
           (getcwd(cwd, sizeof cwd) ? cwd : "?") + " stdout=" + link_of("/proc/self/fd/1") +
           " inherited_open=" + std::to_string(fcntl(inherited_fd, F_GETFD) != -1 ? 1 : 0));
    switch (outcome_) {
      case init_outcome::go_on:
        return 1;
      case init_outcome::give_up:
        return 0;
      case init_outcome::throw_string:
        throw std::string("lattice/core/usys_example,42");
      case init_outcome::throw_text:
        throw "plain text";
      case init_outcome::throw_standard:
        throw std::runtime_error("standard failure");
      case init_outcome::throw_other:
        throw 7;
    }
    return 0;
  }
  // Returns at once, so run moves on to finish without a signal having to arrive.
  void wait() override { record("wait"); }
  int finish() override {
    record("finish");
    return finish_result_;
  }
  // Counted in memory and not recorded, so the count can be read only in the process that
  // dispatched the signal, as the signal and registry tests do.
  int stop() override {
    ++stops;
    return 1;
  }

  void record(const std::string& line) {
    // The temporary stream is closed at the end of the statement, so the line is in the file
    // before the next step runs. Append mode keeps the earlier lines when the file is opened
    // again.
    std::ofstream(record_path_, std::ios::app) << line << "\n";
  }

  // Puts the count before the words: an argc of 3 with prog, a and b gives "3 prog a b". Entries
  // past argc are not touched, so the closing null pointer is never read.
  static std::string arguments(int argc, char** argv) {
    std::string text = std::to_string(argc);
    for (int i = 0; i < argc; ++i) text += std::string(" ") + argv[i];
    return text;
  }

  int stops = 0;
  // If left at -1, fcntl fails and the record says inherited_open=0.
  int inherited_fd = -1;  // a descriptor the caller had open before run

 private:
  static std::string link_of(const char* path) {
    // readlink adds no terminator; the zeroed buffer and the one byte held back supply it. A
    // failed or empty read yields "?".
    char target[PATH_MAX] = {};
    return readlink(path, target, sizeof target - 1) > 0 ? target : "?";
  }

  std::string record_path_;
  init_outcome outcome_;
  int finish_result_;
};

// Lines of the record that start with the prefix.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  // A search backwards from position 0 can match only at the start of the line. An empty prefix
  // therefore accepts every line, which the foreground test relies on.
  for (std::string line; std::getline(stream, line);)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

// Runs the service in a child with the given arguments after the program
// name "prog"; the child records the list that run left behind.
child_result run_service_in_child(const std::string& record_path,
                                  std::vector<std::string> arguments, init_outcome outcome,
                                  int finish_result = 1) {
  return run_in_child([&] {
    arguments.insert(arguments.begin(), "prog");
    std::vector<char*> argv;
    // The pointers lead into the strings' own buffers, so the arguments vector must not change
    // from here until run has returned. That is why "prog" is inserted first.
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    // Ends the list with a null pointer, as main's argv does; argc is taken from the strings and
    // does not count it.
    argv.push_back(nullptr);
    int argc = static_cast<int>(arguments.size());
    scripted_service service(record_path, outcome, finish_result);
    // Starts as false so that the value init records shows what run did with it: the tests expect
    // 1 in the foreground and 0 in a daemon.
    service.ignore_sighup = false;
    // Opened before run, so that the record can tell whether a daemon still holds a descriptor
    // from its launcher.
    service.inherited_fd = open("/dev/null", O_RDONLY);
    int result = service.run(argc, argv.data());
    // Reads argc again after run, because run lowers it when it strips options. In daemon mode the
    // tests expect exactly one such line, with the daemon's result, so the launching process must
    // not come back from run to this point.
    service.record("after run " + scripted_service::arguments(argc, argv.data()) +
                   " result=" + std::to_string(result));
    return result;
  });
}

struct option_case {
  const char* name;
  std::vector<std::string> arguments;
  int result;
  const char* error_output;
  const char* init_line;  // null: init must not run
};

// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const option_case& c, std::ostream* out) { *out << c.name; }

class ServiceOptions : public testing::TestWithParam<option_case> {};

TEST_P(ServiceOptions, AreStrippedOrRefused) {
  const option_case& c = GetParam();
  scratch_directory scratch;
  const std::string record_path = scratch.file("record");
  // The scripted init goes on and finish succeeds, so a result of 1 in the table can come only
  // from the refusal of an option.
  child_result child = run_service_in_child(record_path, c.arguments, init_outcome::go_on);
  EXPECT_TRUE(child.exited_with(c.result)) << "status " << child.status;
  EXPECT_EQ(child.err, c.error_output);
  const std::string record = read_text_file(record_path);
  if (c.init_line) {
    // Compares the whole list, so a second init call would fail the test as surely as a wrong
    // line.
    EXPECT_EQ(lines_starting(record, "init"), std::vector<std::string>{c.init_line});
  } else {
    EXPECT_TRUE(lines_starting(record, "init").empty()) << record;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Foreground, ServiceOptions,
    testing::Values(option_case{"PidfileWithoutPath",
                                {"--pidfile"},
                                1,
                                "prog: --pidfile must be followed by an argument\n",
                                nullptr},
                    option_case{"NocloseWithoutDaemon",
                                {"--noclose"},
                                1,
                                "prog: --noclose must be used with --daemon\n",
                                nullptr},
                    option_case{"PidfileWithoutDaemon",
                                {"x", "--pidfile", "/tmp/never"},
                                1,
                                "prog: --pidfile <file> must be used with --daemon\n",
                                nullptr},
                    option_case{"NochdirAloneRunsInForeground",
                                {"--nochdir", "x"},
                                0,
                                "",
                                "init 2 prog x sigterm_blocked=1 ignore_sighup=1"},
                    option_case{"OtherArgumentsStayInOrder",
                                {"a", "--nochdir", "b", "c"},
                                0,
                                "",
                                "init 4 prog a b c sigterm_blocked=1 ignore_sighup=1"}),
    [](const testing::TestParamInfo<option_case>& info) { return info.param.name; });

// Four entries go in, prog a --nochdir b, and three come out: run edits the caller's count and
// array in place.
TEST(ServiceOptions, RunLeavesTheStrippedListToTheCaller) {
  scratch_directory scratch;
  const std::string record_path = scratch.file("record");
  child_result child =
      run_service_in_child(record_path, {"a", "--nochdir", "b"}, init_outcome::go_on);
  EXPECT_TRUE(child.exited_with(0));
  EXPECT_EQ(lines_starting(read_text_file(record_path), "after run"),
            std::vector<std::string>{"after run 3 prog a b result=0"});
}

struct foreground_case {
  const char* name;
  init_outcome outcome;
  int finish_result;
  int result;
  // First words of the expected record lines, in call order; an init that fails must be followed
  // by neither wait nor finish.
  std::vector<std::string> calls;
  const char* error_output;
};

void PrintTo(const foreground_case& c, std::ostream* out) { *out << c.name; }

class ForegroundRunner : public testing::TestWithParam<foreground_case> {};

TEST_P(ForegroundRunner, RunsInitWaitFinishAndReportsExceptions) {
  const foreground_case& c = GetParam();
  scratch_directory scratch;
  const std::string record_path = scratch.file("record");
  child_result child = run_service_in_child(record_path, {}, c.outcome, c.finish_result);
  EXPECT_TRUE(child.exited_with(c.result)) << "status " << child.status;
  EXPECT_EQ(child.err, c.error_output);
  std::vector<std::string> calls;
  // Takes all lines and keeps those of the three calls, dropping the "daemon" and "after run"
  // lines. Cutting at the first space turns "init 1 prog ..." into "init"; "wait" has no space, so
  // find gives npos and substr keeps it whole.
  for (const std::string& line : lines_starting(read_text_file(record_path), ""))
    if (line == "wait" || line == "finish" || line.rfind("init ", 0) == 0)
      calls.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(calls, c.calls);
}

// The string, text and standard exceptions must show their message on a second line, while the
// thrown int carries no text and gets the shorter report.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ForegroundRunner,
    testing::Values(
        foreground_case{"Success", init_outcome::go_on, 1, 0, {"init", "wait", "finish"}, ""},
        foreground_case{"InitGivesUp", init_outcome::give_up, 1, 1, {"init"}, ""},
        foreground_case{"FinishFails", init_outcome::go_on, 0, 1, {"init", "wait", "finish"}, ""},
        foreground_case{"StringException",
                        init_outcome::throw_string,
                        1,
                        1,
                        {"init"},
                        "prog: error: service caught unhandled exception:\n"
                        "lattice/core/usys_example,42\n"},
        foreground_case{"TextException",
                        init_outcome::throw_text,
                        1,
                        1,
                        {"init"},
                        "prog: error: service caught unhandled exception:\nplain text\n"},
        foreground_case{"StandardException",
                        init_outcome::throw_standard,
                        1,
                        1,
                        {"init"},
                        "prog: error: service caught unhandled exception:\nstandard failure\n"},
        foreground_case{"OtherException",
                        init_outcome::throw_other,
                        1,
                        1,
                        {"init"},
                        "prog: error: service caught unhandled C++ exception\n"}),
    [](const testing::TestParamInfo<foreground_case>& info) { return info.param.name; });

TEST(ForegroundRunner, SecondRunReportsTheExistingCtrlcHandler) {
  scratch_directory scratch;
  // Both runs share one child process, because the handler left by the first run is what makes the
  // second fail; the test process itself stays without it.
  child_result child = run_in_child([&] {
    char program[] = "prog";
    char* argv[] = {program, nullptr};
    int argc = 1;
    scripted_service service(scratch.file("record"), init_outcome::go_on);
    int first = service.run(argc, argv);
    int second = service.run(argc, argv);
    std::printf("%d %d", first, second);
    return 0;
  });
  EXPECT_EQ(child.out, "0 1");
  // This is the complete error output of both runs, so the first must have printed nothing.
  EXPECT_EQ(
      child.err,
      "prog: error: service caught unhandled exception:\nlattice/core/usys_ctrlc_handler,138\n");
}

struct signal_case {
  const char* name;
  int signal_number;
  bool ignore_sighup;
  int stops;
};

void PrintTo(const signal_case& c, std::ostream* out) { *out << c.name; }

class ServiceSignals : public testing::TestWithParam<signal_case> {};

TEST_P(ServiceSignals, DispatchReachesStopUnlessHangupIsIgnored) {
  const signal_case& c = GetParam();
  scratch_directory scratch;
  scripted_service service(scratch.file("record"), init_outcome::go_on);
  service.ignore_sighup = c.ignore_sighup;
  // Calls the dispatcher directly, without raising a signal. No service is passed: the one
  // constructed above has made itself current.
  dispatch_signal(c.signal_number);
  EXPECT_EQ(service.stops, c.stops);
}

// The last two cases keep ignore_sighup true and still expect one stop, so the flag must affect
// SIGHUP alone.
INSTANTIATE_TEST_SUITE_P(Signals, ServiceSignals,
                         testing::Values(signal_case{"HangupIgnored", SIGHUP, true, 0},
                                         signal_case{"HangupHonoured", SIGHUP, false, 1},
                                         signal_case{"Terminate", SIGTERM, true, 1},
                                         signal_case{"Interrupt", SIGINT, true, 1}),
                         [](const testing::TestParamInfo<signal_case>& info) {
                           return info.param.name;
                         });

// The registry holds one service and is not a stack: when the second is destroyed, the current
// service becomes null and does not fall back to the first, though that one is still alive.
TEST(ServiceRegistry, LastConstructedServiceIsCurrentUntilDestroyed) {
  scratch_directory scratch;
  scripted_service first(scratch.file("record"), init_outcome::go_on);
  EXPECT_EQ(current_service(), &first);
  {
    scripted_service second(scratch.file("record"), init_outcome::go_on);
    EXPECT_EQ(current_service(), &second);
  }
  EXPECT_EQ(current_service(), nullptr);
  dispatch_signal(SIGTERM);  // no service: nothing to reach
  EXPECT_EQ(first.stops, 0);
}

// Daemon mode. The daemon is re-parented to the test process, which waits for
// it before it reads the record.
struct daemon_case {
  const char* name;
  std::vector<std::string> options;
  init_outcome outcome;
  // Exit status of the launching process. The daemon's own result is checked separately, through
  // its "after run" line.
  int launcher_status;
  const char* launcher_error;
  bool changes_to_root;
  bool closes_descriptors;
};

void PrintTo(const daemon_case& c, std::ostream* out) { *out << c.name; }

class DaemonMode : public testing::TestWithParam<daemon_case> {
 protected:
  // Must happen before the launcher starts: the daemon outlives its parent, and reap_all_children
  // can wait for it only if it has been handed to this process.
  void SetUp() override { adopt_orphans(); }
};

TEST_P(DaemonMode, ReportsStatusAndWritesPidFile) {
  const daemon_case& c = GetParam();
  scratch_directory scratch;
  const std::string record_path = scratch.file("record");
  const std::string pid_path = scratch.file("service.pid");
  // The plain word between the options shows that --pidfile is stripped along with its path: prog
  // and these four entries shrink to "2 prog other".
  std::vector<std::string> arguments = {"--daemon", "other", "--pidfile", pid_path};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());

  child_result launcher = run_service_in_child(record_path, arguments, c.outcome);
  // The launcher may end while the daemon is still writing, so the record and the pid file are
  // read only after this. A failure here stops the test, as the later checks would look at an
  // unfinished record.
  ASSERT_TRUE(reap_all_children()) << "the daemon did not end";
  EXPECT_TRUE(launcher.exited_with(c.launcher_status)) << "status " << launcher.status;
  EXPECT_EQ(launcher.err, c.launcher_error);

  const std::string record = read_text_file(record_path);
  EXPECT_EQ(lines_starting(record, "init "),
            std::vector<std::string>{"init 2 prog other sigterm_blocked=1 ignore_sighup=0"});
  const std::vector<std::string> daemon = lines_starting(record, "daemon ");
  ASSERT_EQ(daemon.size(), 1u) << record;
  const std::string pid_text = read_text_file(pid_path);
  // Stops the test on a missing or empty pid file, since back() and the size minus one below need
  // at least one character.
  ASSERT_FALSE(pid_text.empty());
  EXPECT_EQ(pid_text.back(), '\n');
  // Drops the newline and adds a space before comparing: a file holding "123" and a newline
  // matches "daemon pid=123 " but not a daemon whose pid is 1234.
  EXPECT_EQ(daemon[0].rfind("daemon pid=" + pid_text.substr(0, pid_text.size() - 1) + " ", 0), 0u)
      << daemon[0] << " / " << pid_text;

  char cwd[PATH_MAX] = {};
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // With --nochdir the daemon is expected to keep the directory it inherited, which is that of the
  // test process.
  const std::string expected_cwd = c.changes_to_root ? "/" : cwd;
  // The closing space matters: " cwd=/ " matches the root alone, whereas " cwd=/" would match any
  // absolute path.
  EXPECT_NE(daemon[0].find(" cwd=" + expected_cwd + " "), std::string::npos) << daemon[0];
  // Comparing the two truth values checks both directions: with --noclose, stdout must not lead to
  // /dev/null.
  EXPECT_EQ(daemon[0].find(" stdout=/dev/null ") != std::string::npos, c.closes_descriptors)
      << daemon[0];
  EXPECT_NE(daemon[0].find(c.closes_descriptors ? " inherited_open=0" : " inherited_open=1"),
            std::string::npos)
      << daemon[0];

  // Separates the daemon's two endings: after go_on it waits once and run returns 0; otherwise it
  // never waits and run returns 1.
  const bool went_on = c.outcome == init_outcome::go_on;
  EXPECT_EQ(lines_starting(record, "wait").size(), went_on ? 1u : 0u);
  EXPECT_EQ(lines_starting(record, "after run"),
            std::vector<std::string>{went_on ? "after run 2 prog other result=0"
                                             : "after run 2 prog other result=1"});
}

// A failure in the daemon must reach the launcher's error output and exit status. For InitThrows
// the expected text is the general one, without the exception's own "standard failure" that a
// foreground run prints.
INSTANTIATE_TEST_SUITE_P(
    Daemon, DaemonMode,
    testing::Values(
        daemon_case{"Started", {}, init_outcome::go_on, 0, "", true, true},
        daemon_case{"InitGivesUp",
                    {},
                    init_outcome::give_up,
                    1,
                    "prog: failure occurred in daemon\n",
                    true,
                    true},
        daemon_case{"InitThrows",
                    {},
                    init_outcome::throw_standard,
                    1,
                    "prog: failure occurred in daemon:\nservice caught unhandled C++ exception\n",
                    true,
                    true},
        daemon_case{"NoChdir", {"--nochdir"}, init_outcome::go_on, 0, "", false, true},
        daemon_case{"NoClose", {"--noclose"}, init_outcome::go_on, 0, "", true, false}),
    [](const testing::TestParamInfo<daemon_case>& info) { return info.param.name; });

}  // namespace
