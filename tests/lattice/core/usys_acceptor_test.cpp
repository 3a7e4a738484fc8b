// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_acceptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "line_connection.h"

using namespace test_support;

namespace {

// What a test session does with the socket it is given.
enum class session_kind { echo, no_connection, no_session };

// Every connection the sessions made, so that a test can close what is still
// open: a connection and its reactor hold each other until it closes.
struct connection_list {
  std::mutex lock;
  std::vector<usys_smartptr<line_connection>> connections;

  void add(const usys_smartptr<line_connection>& connection) {
    std::lock_guard<std::mutex> guard(lock);
    connections.push_back(connection);
  }
  // On the loop thread.
  void close_all() {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& connection : connections) connection->close();
  }
};

class test_session : public virtual usys_smartptr_mtbase {
 public:
  test_session(const usys_smartptr<usys_reactor>& reactor, session_kind kind,
               line_connection::line_handler handler, connection_list& made)
      : reactor_(reactor), kind_(kind), handler_(std::move(handler)), made_(made) {}

  usys_smartptr<usys_transceiver> make_transceiver(int descriptor) {
    if (kind_ == session_kind::no_connection) return usys_smartptr<usys_transceiver>();
    usys_smartptr<line_connection> connection(new line_connection(reactor_));
    connection->on_message(handler_);
    connection->attach(descriptor, true);
    made_.add(connection);
    return connection;
  }

 private:
  usys_smartptr<usys_reactor> reactor_;
  session_kind kind_;
  line_connection::line_handler handler_;
  connection_list& made_;
};

class test_acceptor : public usys_acceptor<test_session> {
 public:
  explicit test_acceptor(const usys_smartptr<usys_reactor>& reactor)
      : usys_acceptor<test_session>(reactor, 0, 16) {}

  // The kind of the next sessions.
  void make(session_kind kind) { kind_ = kind; }
  void answer_with(line_connection::line_handler handler) { handler_ = std::move(handler); }

  test_session* make_session() override {
    count_session();
    if (kind_.load() == session_kind::no_session) return nullptr;
    return new test_session(reactor(), kind_.load(), handler_, made_);
  }
  // On the loop thread: closes the listener and every connection it made.
  void close_all() {
    close();
    made_.close_all();
  }
  int on_accept_ready() override {
    ++accept_events;
    return usys_acceptor<test_session>::on_accept_ready();
  }
  // As if another thread had taken the spare's number.
  void take_the_spare_away() { lose_spare(); }

  // Listens on 127.0.0.1 with a port the system picks; returns the port.
  uint16_t listen_on_loopback() {
    if (!open(AF_INET)) return 0;
    sockaddr_in address = loopback(0);
    if (bind(reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
    if (listen(5) != 1) return 0;
    return bound_port(handle);
  }

  std::atomic<int> accept_events{0};

 private:
  connection_list made_;
  std::atomic<session_kind> kind_{session_kind::echo};
  line_connection::line_handler handler_ = echo;
};

bool served(uint16_t port) {
  int client = connect_client(port);
  bool answered = send_all(client, "ping\n") && read_line(client) == "ping\n";
  ::close(client);
  return answered;
}

bool turned_away(uint16_t port) {
  int client = connect_client(port);
  bool ended = client >= 0 && stream_ends(client);
  ::close(client);
  return ended;
}

}  // namespace

TEST(Acceptor, EveryConnectionGetsANewlyNumberedSession) {
  reactor_thread loop;
  usys_smartptr<test_acceptor> acceptor(new test_acceptor(loop.reactor));
  uint16_t port = acceptor->listen_on_loopback();
  ASSERT_NE(port, 0);
  loop.start();

  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(served(port));
    EXPECT_EQ(acceptor->sessions_made(), n);
  }
  loop.run([&] { acceptor->close_all(); });
}

TEST(Acceptor, ListenerGoesOnAfterAConnectionIsTurnedAway) {
  const session_kind failures[] = {session_kind::no_connection, session_kind::no_session};
  for (session_kind failure : failures) {
    SCOPED_TRACE(static_cast<int>(failure));
    reactor_thread loop;
    usys_smartptr<test_acceptor> acceptor(new test_acceptor(loop.reactor));
    uint16_t port = acceptor->listen_on_loopback();
    ASSERT_NE(port, 0);
    loop.start();

    acceptor->make(failure);
    EXPECT_TRUE(turned_away(port));  // the descriptor was closed, not leaked
    acceptor->make(session_kind::echo);
    EXPECT_TRUE(served(port));
    EXPECT_EQ(acceptor->state(), usys_transceiver::state_listening);
    loop.run([&] { acceptor->close_all(); });
  }
}

TEST(Acceptor, ReadinessWithNothingToAcceptKeepsListening) {
  reactor_thread loop;
  usys_smartptr<test_acceptor> acceptor(new test_acceptor(loop.reactor));
  uint16_t port = acceptor->listen_on_loopback();
  ASSERT_NE(port, 0);
  // The loop is not running yet: this accept finds no connection (EAGAIN).
  acceptor->handle_input();
  EXPECT_EQ(acceptor->state(), usys_transceiver::state_listening);
  loop.start();
  EXPECT_TRUE(served(port));
  loop.run([&] { acceptor->close_all(); });
}

TEST(Acceptor, ClosedListenerRefusesConnections) {
  reactor_thread loop;
  usys_smartptr<test_acceptor> acceptor(new test_acceptor(loop.reactor));
  uint16_t port = acceptor->listen_on_loopback();
  ASSERT_NE(port, 0);
  loop.start();
  loop.run([&] { acceptor->close_all(); });
  EXPECT_EQ(connect_client(port), -1);
}

// ---- descriptor shortage, in a child process ------------------------------------
//
// The child runs an acceptor on its own reactor and obeys a control connection
// made before the shortage: "limit" takes away the descriptors, "free" gives
// them back, "stats" reports the accept events, "quit" ends it. Everything
// else is echoed.

namespace {

enum class shortage { out_of_descriptors, beyond_select_range, spare_taken };

// Fills the descriptor table as the shortage says; false when the system's
// limits do not allow the case.
bool take_descriptors(shortage kind, std::vector<int>& ballast) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (kind != shortage::beyond_select_range) {
    limit.rlim_cur = 64;
  } else {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < FD_SETSIZE + 64) return false;
    limit.rlim_cur = FD_SETSIZE + 64;
  }
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // Lowest free numbers first: for the select case stop once the next
  // descriptor handed out would be beyond FD_SETSIZE.
  for (;;) {
    int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) break;
    ballast.push_back(descriptor);
    if (kind == shortage::beyond_select_range && descriptor >= FD_SETSIZE - 1) break;
  }
  return true;
}

void give_back(std::vector<int>& ballast) {
  for (int descriptor : ballast) ::close(descriptor);
  ballast.clear();
}

[[noreturn]] void run_child(shortage kind, int port_pipe) {
  std::vector<int> ballast;
  usys_smartptr<usys_reactor> reactor(create_reactor(0));
  usys_smartptr<test_acceptor> acceptor(new test_acceptor(reactor));
  acceptor->answer_with([&](line_connection& connection, const std::string& line) {
    std::string answer = line;
    if (line == "limit\n") {
      if (kind == shortage::spare_taken) acceptor->take_the_spare_away();
      answer = take_descriptors(kind, ballast) ? "ok\n" : "skip\n";
    }
    if (line == "free\n") {
      give_back(ballast);
      answer = "ok\n";
    }
    if (line == "stats\n") answer = std::to_string(acceptor->accept_events.load()) + "\n";
    if (line == "quit\n") reactor->end_event_loop();
    return connection.send_block(block_of(answer));
  });
  uint16_t port = acceptor->listen_on_loopback();
  // The listener's rest timer runs once before any shortage, for the same
  // reason as the exchange below: the undefined-behaviour checker needs
  // descriptors of its own on first sight of a type.
  usys_reactor::timer_handle warm_up;
  reactor->schedule_timer(warm_up, 1, 0, usys_smartptr<usys_timer_doozer>(acceptor.get()), 0,
                          false);
  if (write(port_pipe, &port, sizeof port) != sizeof port) _exit(2);
  ::close(port_pipe);
  reactor->run_event_loop();
  _exit(acceptor->state() == usys_transceiver::state_listening ? 0 : 1);
}

std::string ask(int control, const std::string& line) {
  send_all(control, line);
  return read_line(control);
}

}  // namespace

TEST(AcceptorShortage, ListenerSurvivesAndDoesNotSpin) {
  struct shortage_case {
    const char* name;
    shortage kind;
  };
  const shortage_case cases[] = {
      {"out of descriptors", shortage::out_of_descriptors},
      {"descriptors beyond what select can watch", shortage::beyond_select_range},
      // Nothing can be shed: the listener must rest instead of spinning.
      {"out of descriptors with the spare taken", shortage::spare_taken},
  };
  for (const shortage_case& c : cases) {
    SCOPED_TRACE(c.name);
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      run_child(c.kind, pipe_ends[1]);
    }
    ::close(pipe_ends[1]);
    uint16_t port = 0;
    ASSERT_EQ(read(pipe_ends[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(pipe_ends[0]);
    ASSERT_NE(port, 0);

    int control = connect_client(port);
    ASSERT_GE(control, 0);
    // One full exchange before the shortage, so that nothing the child runs
    // during it is run for the first time (the undefined-behaviour checker
    // needs descriptors of its own on first sight of a type).
    EXPECT_EQ(ask(control, "ping\n"), "ping\n");
    std::string limited = ask(control, "limit\n");
    if (limited == "ok\n" && c.kind == shortage::spare_taken) {
      // The connection waits in the backlog: it cannot be accepted or shed.
      const int waiting = connect_client(port);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_LT(std::stoi(ask(control, "stats\n")), 50);
      EXPECT_EQ(ask(control, "free\n"), "ok\n");
      EXPECT_TRUE(send_all(waiting, "ping\n") && read_line(waiting) == "ping\n");
      ::close(waiting);
    } else if (limited == "ok\n") {
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(turned_away(port)) << "client " << i;
      // Room for a spinning loop to show itself in the count.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      int events = std::stoi(ask(control, "stats\n"));
      EXPECT_LT(events, 50);
      EXPECT_EQ(ask(control, "free\n"), "ok\n");
      EXPECT_TRUE(served(port));
    } else {
      EXPECT_EQ(limited, "skip\n");
    }
    send_all(control, "quit\n");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ::close(control);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
}
