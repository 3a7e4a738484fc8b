// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <future>
#include <thread>

#include "lattice/core/usys_reactor.h"

namespace {

// Counts its runs, notes the stack size it got, and blocks until released.
class probe_thread : public usys_thread {
 public:
  // With a null promise the destructor reports nothing; only tests that care where the object dies
  // pass one.
  explicit probe_thread(std::promise<pthread_t>* destroyed_on = nullptr)
      : destroyed_on_(destroyed_on) {}
  ~probe_thread() override {
    if (destroyed_on_) destroyed_on_->set_value(pthread_self());
  }
  // ran_on is set after the count and the stack size, so a test that has waited for it knows the
  // body is active and parked at the gate. A promise can be set only once, so a second run of the
  // same object would throw.
  void run() override {
    runs.fetch_add(1);
    pthread_attr_t attributes;
    // Asks for the attributes of the running thread itself, which shows the stack it really got
    // and not what was requested.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      size_t size = 0;
      pthread_attr_getstacksize(&attributes, &size);
      stack_size.set_value(size);
      pthread_attr_destroy(&attributes);
    }
    ran_on.set_value(pthread_self());
    release_gate.get_future().wait();
  }
  // May come before run reaches the gate, because the promise keeps its state. Call it once per
  // object, since a second set_value throws.
  void stop() override { release_gate.set_value(); }

  std::atomic<int> runs{0};
  std::promise<size_t> stack_size;
  std::promise<pthread_t> ran_on;
  std::promise<void> release_gate;

 private:
  std::promise<pthread_t>* destroyed_on_;
};

// Fresh attributes carry the size a thread gets when none is asked for, which is what a request of
// 0 is compared with.
size_t default_stack_size() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

TEST(Thread, StartsOnceAndRunsOnce) {
  usys_smartptr<probe_thread> thread(new probe_thread);
  EXPECT_EQ(thread->start(0), 0);
  // A repeated start reports success without creating a second thread.
  EXPECT_EQ(thread->start(0), 0);
  EXPECT_TRUE(thread->is_started());
  thread->ran_on.get_future().wait();
  EXPECT_TRUE(thread->is_running());
  EXPECT_EQ(thread->ref_count(), 2);  // ours and the running thread's
  thread->stop();
  thread->join();
  EXPECT_EQ(thread->runs.load(), 1);
  EXPECT_FALSE(thread->is_running());
  // The running thread's reference must be gone by the time join returns, as nothing else waits
  // for it here.
  EXPECT_EQ(thread->ref_count(), 1);
  EXPECT_EQ(thread->start(0), 0);  // finished threads are not restarted
  thread->join();                  // a second join returns at once
  EXPECT_EQ(thread->runs.load(), 1);
}

TEST(Thread, ConcurrentStartsCreateOneThread) {
  usys_smartptr<probe_thread> thread(new probe_thread);
  std::thread starters[4];
  for (std::thread& starter : starters)
    starter = std::thread([&] { EXPECT_EQ(thread->start(0), 0); });
  for (std::thread& starter : starters) starter.join();
  thread->ran_on.get_future().wait();
  thread->stop();
  thread->join();
  EXPECT_EQ(thread->runs.load(), 1);
}

TEST(Thread, StackSizeIsRaisedToTheMinimum) {
  // Both the class's own minimum and the platform's apply, so the larger one counts. The explicit
  // size_t lets the two constants differ in type.
  const size_t minimum = std::max<size_t>(usys_thread::min_stack_size, PTHREAD_STACK_MIN);
  struct stack_case {
    size_t requested;
    size_t expected;
  } cases[] = {
      {0, default_stack_size()},
      {1000, minimum},
      {16384, minimum},
      {262144, 262144},
  };
  for (const stack_case& c : cases) {
    SCOPED_TRACE(c.requested);
    usys_smartptr<probe_thread> thread(new probe_thread);
    // A request of 1000 or 16384 is raised to the minimum, 262144 is kept as it is, and 0 selects
    // the default instead of being raised.
    ASSERT_EQ(thread->start(c.requested), 0);
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer enlarges small stacks for its own bookkeeping.
    EXPECT_GE(thread->stack_size.get_future().get(), c.expected);
#else
    EXPECT_EQ(thread->stack_size.get_future().get(), c.expected);
#endif
    thread->stop();
    thread->join();
  }
}

// A failed start leaves the object as it was, and it can be started again.
TEST(Thread, FailedStartCanBeRetried) {
  usys_smartptr<probe_thread> thread(new probe_thread);
  // More stack than a 32-bit address space holds: an emulator may map half of it.
  EXPECT_EQ(thread->start(SIZE_MAX & ~size_t{0xFFFF}), -1);
  EXPECT_FALSE(thread->is_started());
  // The reference meant for the new thread must not remain after the failure, or the object would
  // never be deleted.
  EXPECT_EQ(thread->ref_count(), 1);
  ASSERT_EQ(thread->start(0), 0);
  thread->ran_on.get_future().wait();
  thread->stop();
  thread->join();
}

TEST(Thread, JoinWithoutStartReturns) {
  usys_smartptr<probe_thread> thread(new probe_thread);
  // There is no thread to wait for, so this must return instead of blocking.
  thread->join();
  EXPECT_FALSE(thread->is_started());
}

TEST(Thread, LastHandleDroppedWhileRunningDeletesOnItsOwnThread) {
  std::promise<pthread_t> destroyed_on;
  probe_thread* raw = new probe_thread(&destroyed_on);
  // Taken before the start, because the object may be gone by the time the result is read.
  std::future<pthread_t> ran_on = raw->ran_on.get_future();
  {
    usys_smartptr<probe_thread> thread(raw);
    ASSERT_EQ(thread->start(0), 0);
    ran_on.wait();
  }
  raw->stop();  // still alive: the running thread holds it
  // Reads through the future and not through raw, which may already be deleted after stop.
  const pthread_t body_thread = ran_on.get();
  // Waits for the destructor to report. The test's handle is gone, so the last release comes from
  // the thread that ran the body.
  EXPECT_TRUE(pthread_equal(destroyed_on.get_future().get(), body_thread));
}

// The worker-thread pattern: run a reactor loop, stop it from outside, join.
class loop_thread : public usys_thread {
 public:
  explicit loop_thread(usys_reactor* reactor) : reactor_(reactor) {}
  void run() override { reactor_->run_event_loop(); }
  void stop() override { reactor_->end_event_loop(); }

 private:
  // An owning handle, so the reactor lives at least as long as the thread object whose run and
  // stop use it.
  usys_smartptr<usys_reactor> reactor_;
};

TEST(Thread, StopThenJoinEndsAReactorLoop) {
  usys_smartptr<usys_reactor> reactor(create_reactor(0));
  usys_smartptr<usys_thread> thread(new loop_thread(reactor.get()));
  ASSERT_EQ(thread->start(0), 0);
  std::promise<void> task_ran;
  class signal_task : public usys_task {
   public:
    explicit signal_task(std::promise<void>& done) : done_(done) {}
    void run() override { done_.set_value(); }

   private:
    // Refers to a local of the test, so the task has to run before the test returns; the wait on
    // task_ran sees to that.
    std::promise<void>& done_;
  };
  reactor->post_task(usys_smartptr<usys_task>(new signal_task(task_ran)), true);
  // Once the task has run, the loop is known to be turning, so stop ends a live loop and not one
  // that has yet to start.
  task_ran.get_future().wait();
  thread->stop();
  thread->join();
  EXPECT_FALSE(thread->is_running());
  EXPECT_TRUE(reactor->stop_requested());
}

}  // namespace
