// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/reactor_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/lattice/core/line_connection.h"

namespace {

TEST(reactor_thread_test, RunsTheServerReactorUntilStopped) {
  // The reactor must exist before the thread that runs it is started.
  server_reactor = create_reactor(0);
  reactor_thread = new rtsp_thread;
  ASSERT_EQ(reactor_thread->start(0), 0);
  std::promise<std::thread::id> ran;
  server_reactor->post_task(usys_smartptr<usys_task>(new test_support::function_task(
                                [&ran] { ran.set_value(std::this_thread::get_id()); })),
                            false);
  std::future<std::thread::id> on = ran.get_future();
  // The limit turns a reactor that never runs the task into a failure instead of a hang.
  ASSERT_EQ(on.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A different thread id shows that the task was not simply run inside post_task.
  EXPECT_NE(on.get(), std::this_thread::get_id());
  stop_reactor_thread();
  EXPECT_FALSE(reactor_thread->is_running());
  // Cleared after the last use, so no later test finds the stopped thread or its reactor.
  reactor_thread = nullptr;
  server_reactor = nullptr;
}

}  // namespace
