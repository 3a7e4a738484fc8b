// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_reactor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lattice/core/usys_service.h"
#include "util/clock.h"

namespace {

using handler_handle = usys_reactor::handler_handle;
using task_handle = usys_reactor::task_handle;

// Exposes the wake-up socket, which only the reactor itself touches.
class inspectable_reactor : public usys_reactor_select {
 public:
  // The flag is atomic because the reactor can be destroyed on the loop thread while the test
  // thread owns the flag. Null means nobody is interested.
  explicit inspectable_reactor(std::atomic<bool>* destroyed = nullptr) : destroyed_(destroyed) {}
  ~inspectable_reactor() override {
    if (destroyed_) *destroyed_ = true;
  }
  int wake_up_socket() const { return trigger_->handle; }

 private:
  std::atomic<bool>* destroyed_;
};

// The cast is unchecked, so this may be used only with a reactor that was created as
// inspectable_reactor.
int wake_up_socket_of(const usys_smartptr<usys_reactor_select>& reactor) {
  return static_cast<const inspectable_reactor*>(reactor.get())->wake_up_socket();
}

// Datagrams waiting on a non-blocking socket; reading them drains it.
int drain_datagrams(int descriptor) {
  char buffer[16];
  int count = 0;
  while (recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count;
  return count;
}

// One UDP socket on loopback that can send a datagram to itself, so tests can
// make it readable at will.
class loopback_udp {
 public:
  loopback_udp() {
    descriptor = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the zeroed address is 0, so the kernel picks one, and getsockname must run
    // before connect to learn it. Connecting the socket to its own address is what lets a plain
    // send come back to it.
    bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    connect(descriptor, reinterpret_cast<sockaddr*>(&address), length);
  }
  ~loopback_udp() {
    if (descriptor >= 0) close(descriptor);
  }
  // The datagram stays queued until somebody reads it, so the socket remains readable over several
  // passes.
  void make_readable() const { EXPECT_EQ(send(descriptor, "x", 1, 0), 1); }

  int descriptor;
};

// A handler whose interest and callbacks the test sets.
class scripted_handler : public usys_socket_handler {
 public:
  explicit scripted_handler(int descriptor, bool* destroyed = nullptr) : destroyed_(destroyed) {
    handle = descriptor;
  }
  ~scripted_handler() override {
    if (destroyed_) *destroyed_ = true;
  }
  // All three interest callbacks answer false without a handle, so a handler registered with -1
  // does not bring that number into a select set.
  bool wants_input() override { return handle >= 0 && input; }
  bool wants_output() override { return handle >= 0 && output; }
  bool wants_exception() override { return handle >= 0 && exception; }
  // Records the event but leaves the data unread, so the handler is called again in the next pass
  // unless it is removed. The hook is optional and may be empty.
  void handle_input() override {
    events.push_back("in");
    if (on_input) on_input();
  }
  void handle_output() override {
    events.push_back("out");
    // An idle socket is writable nearly all the time; clearing the flag limits the test to one
    // output callback.
    output = false;
  }
  void handle_exception() override { events.push_back("exception"); }

  bool input = true;
  bool output = false;
  bool exception = false;
  std::function<void()> on_input;
  std::vector<std::string> events;

 private:
  bool* destroyed_;
};

// Runs a function as a task and notes the thread it ran on.
class function_task : public usys_task {
 public:
  // The function is moved in and lives as long as the task. What it captures by reference must
  // outlive the task, even if the task is never run.
  explicit function_task(std::function<void()> body, bool* destroyed = nullptr)
      : body_(std::move(body)), destroyed_(destroyed) {}
  ~function_task() override {
    if (destroyed_) *destroyed_ = true;
  }
  void run() override { body_(); }

 private:
  std::function<void()> body_;
  bool* destroyed_;
};

task_handle make_task(std::function<void()> body) {
  return task_handle(new function_task(std::move(body)));
}

timeval no_wait() { return timeval{0, 0}; }

class Reactor : public ::testing::Test {
 protected:
  // Drops the datagram sent by registering the trigger.
  void SetUp() override { drain_datagrams(wake_up_socket_of(reactor)); }

  // gtest builds a new fixture object for each test, so each one starts with its own reactor and
  // an empty task queue.
  usys_smartptr<usys_reactor_select> reactor{new inspectable_reactor};
};

TEST(CreateReactor, OnlyKindZeroExists) {
  usys_smartptr<usys_reactor> select_reactor(create_reactor(0));
  EXPECT_NE(dynamic_cast<usys_reactor_select*>(select_reactor.get()), nullptr);
  // The handle holds the only reference, so nothing else keeps the new reactor alive.
  EXPECT_EQ(select_reactor->ref_count(), 1);
  EXPECT_EQ(create_reactor(1), nullptr);
  EXPECT_EQ(create_reactor(-1), nullptr);
}

TEST_F(Reactor, WakeUpSocketIsRegisteredAndClosedWithTheReactor) {
  // The number is copied out while the reactor exists, since it is needed after the reactor is
  // gone.
  const int wake_up = wake_up_socket_of(reactor);
  ASSERT_GE(wake_up, 0);
  // The single entry is the trigger itself, so the handler counts expected in the other tests
  // include it: one registered handler gives 2.
  EXPECT_EQ(reactor->handler_count(), 1u);
  EXPECT_NE(fcntl(wake_up, F_GETFD) & FD_CLOEXEC, 0);
  reactor = nullptr;
  errno = 0;
  EXPECT_EQ(fcntl(wake_up, F_GETFL), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(Reactor, RegisteringTwiceKeepsOneEntryAndOneReference) {
  loopback_udp socket;
  handler_handle handler(new scripted_handler(socket.descriptor));
  EXPECT_EQ(reactor->register_handler(handler), 0);
  EXPECT_EQ(reactor->register_handler(handler), 0);
  EXPECT_EQ(reactor->handler_count(), 2u);
  // One reference belongs to the test's handle and one to the reactor; a second entry from the
  // repeated registration would make it 3.
  EXPECT_EQ(handler->ref_count(), 2);
  EXPECT_EQ(reactor->remove_handler(handler), 0);
  EXPECT_EQ(handler->ref_count(), 1);
  EXPECT_EQ(reactor->remove_handler(handler), -1);
  EXPECT_EQ(reactor->handler_count(), 1u);
}

// select cannot watch descriptors at or above FD_SETSIZE; handlers without a
// handle yet are accepted (their interest callbacks answer false).
TEST_F(Reactor, RegisterRefusesWhatSelectCannotWatch) {
  struct registration_case {
    int handle;
    int result;
  } cases[] = {{-1, 0}, {FD_SETSIZE - 1, 0}, {FD_SETSIZE, -1}, {FD_SETSIZE + 500, -1}};
  for (const registration_case& c : cases) {
    SCOPED_TRACE(c.handle);
    // These numbers need not be open descriptors, because registration looks at the value and no
    // pass is run here.
    handler_handle handler(new scripted_handler(c.handle));
    EXPECT_EQ(reactor->register_handler(handler), c.result);
    // A refused handler must not stay referenced, so its count remains 1 while an accepted one has
    // 2.
    EXPECT_EQ(handler->ref_count(), c.result == 0 ? 2 : 1);
    reactor->remove_handler(handler);
  }
  EXPECT_EQ(reactor->register_handler(handler_handle()), -1);
}

TEST_F(Reactor, RegisteringWakesTheLoop) {
  loopback_udp socket;
  reactor->register_handler(handler_handle(new scripted_handler(socket.descriptor)));
  // SetUp has already drained the datagram caused by the trigger's own registration, so the one
  // counted here belongs to this handler.
  EXPECT_EQ(drain_datagrams(wake_up_socket_of(reactor)), 1);
}

TEST_F(Reactor, ReadyHandlersGetTheirCallbacks) {
  loopback_udp readable, writable, idle;
  usys_smartptr<scripted_handler> reader(new scripted_handler(readable.descriptor));
  usys_smartptr<scripted_handler> writer(new scripted_handler(writable.descriptor));
  usys_smartptr<scripted_handler> sleeper(new scripted_handler(idle.descriptor));
  // Without input interest the writer can only receive the output callback, which its unused send
  // buffer makes due at once.
  writer->input = false;
  writer->output = true;
  for (auto* h : {&reader, &writer, &sleeper}) reactor->register_handler(handler_handle(h->get()));
  readable.make_readable();
  // A zero timeout makes the pass poll what is ready and return without waiting.
  timeval wait = no_wait();
  EXPECT_EQ(reactor->handle_events(&wait), 0);
  EXPECT_EQ(reader->events, std::vector<std::string>{"in"});
  EXPECT_EQ(writer->events, std::vector<std::string>{"out"});
  EXPECT_TRUE(sleeper->events.empty());
}

// A connected TCP pair whose receiving end has ordinary and urgent data.
class tcp_pair_with_urgent_data {
 public:
  tcp_pair_with_urgent_data() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    sender = socket(AF_INET, SOCK_STREAM, 0);
    // Succeeds before accept is called, because the kernel completes the connection in the listen
    // queue.
    EXPECT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&address), length), 0);
    receiver = accept(listener, nullptr, nullptr);
    close(listener);
    EXPECT_EQ(send(sender, "ab", 2, 0), 2);
    // Data sent with MSG_OOB is what makes select report the receiver in its exception set.
    EXPECT_EQ(send(sender, "!", 1, MSG_OOB), 1);
    // The urgent byte is the last to arrive; once it is readable all is there.
    char byte;
    // Until the urgent byte arrives this recv fails with EINVAL. MSG_PEEK leaves the byte in
    // place, so the condition is still there when select looks at the socket.
    while (recv(receiver, &byte, 1, MSG_OOB | MSG_PEEK) < 0 && errno == EINVAL)
      std::this_thread::yield();
  }
  ~tcp_pair_with_urgent_data() {
    close(sender);
    close(receiver);
  }

  int sender;
  int receiver;
};

TEST_F(Reactor, CallbacksOfOneHandlerRunInputOutputException) {
  tcp_pair_with_urgent_data pair;
  usys_smartptr<scripted_handler> handler(new scripted_handler(pair.receiver));
  // A connected socket with an empty send buffer is writable, so together with the ordinary and
  // the urgent data all three callbacks fall due in one pass.
  handler->output = true;
  handler->exception = true;
  reactor->register_handler(handler_handle(handler.get()));
  timeval wait = no_wait();
  EXPECT_EQ(reactor->handle_events(&wait), 0);
  EXPECT_EQ(handler->events, (std::vector<std::string>{"in", "out", "exception"}));
}

TEST_F(Reactor, HandleEventsWaitsForTheWakeUpDatagram) {
  std::atomic<bool> woken{false};
  std::promise<bool> returned_after_wake_up;
  std::thread loop([&] {
    // A null timeout means no time limit, so only the wake-up can end this call.
    reactor->handle_events(nullptr);
    returned_after_wake_up.set_value(woken.load());
  });
  // Gives the loop time to enter its wait. If it is slower, the test still holds, because the
  // datagram stays queued until the loop looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Must be set before the wake-up: a loop that returned too early would have stored false in the
  // promise.
  woken = true;
  reactor->wake_up();
  EXPECT_TRUE(returned_after_wake_up.get_future().get());
  loop.join();
}

// Removing a handler during the pass does not take it out of that pass: the
// dispatch runs over a counted copy of the list.
TEST_F(Reactor, HandlerRemovedByAnEarlierCallbackStillGetsItsPass) {
  loopback_udp first_socket, second_socket;
  usys_smartptr<scripted_handler> first(new scripted_handler(first_socket.descriptor));
  usys_smartptr<scripted_handler> second(new scripted_handler(second_socket.descriptor));
  reactor->register_handler(handler_handle(first.get()));
  reactor->register_handler(handler_handle(second.get()));
  bool removed = false;
  first->on_input = [&] {
    // The first socket is never drained, so this callback runs in both passes; without the guard
    // the second removal would return -1 and fail the expectation.
    if (!removed) {
      EXPECT_EQ(reactor->remove_handler(handler_handle(second.get())), 0);
    }
    removed = true;
  };
  first_socket.make_readable();
  second_socket.make_readable();
  timeval wait = no_wait();
  reactor->handle_events(&wait);
  EXPECT_EQ(second->events, std::vector<std::string>{"in"});
  // Set again because the call takes the time by pointer and may have changed it.
  wait = no_wait();
  reactor->handle_events(&wait);
  // Still a single event although the socket is readable: the removal takes effect with the second
  // pass.
  EXPECT_EQ(second->events, std::vector<std::string>{"in"});
  EXPECT_EQ(first->events, (std::vector<std::string>{"in", "in"}));
}

// A handler held only by the reactor stays alive through its own callbacks
// when it removes itself, and is destroyed at the end of the pass.
TEST_F(Reactor, HandlerRemovingItselfLivesUntilThePassEnds) {
  loopback_udp socket;
  bool destroyed = false;
  scripted_handler* handler = new scripted_handler(socket.descriptor, &destroyed);
  // Wanting output as well puts a second callback after the one in which the handler removes
  // itself.
  handler->output = true;
  // The handle passed here is a temporary, so afterwards the reactor holds the only reference and
  // the raw pointer is valid only as long as that lasts.
  reactor->register_handler(handler_handle(handler));
  handler->on_input = [&] {
    // The count lives in the object, so a fresh handle made from the raw pointer joins the
    // existing references.
    reactor->remove_handler(handler_handle(handler));
    EXPECT_FALSE(destroyed);
  };
  socket.make_readable();
  timeval wait = no_wait();
  reactor->handle_events(&wait);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(reactor->handler_count(), 1u);
}

TEST_F(Reactor, HandlerWhoseSocketWasClosedBehindItsBackIsRemoved) {
  // A plain socket is used instead of loopback_udp, whose destructor would close the number a
  // second time.
  int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
  handler_handle handler(new scripted_handler(descriptor));
  reactor->register_handler(handler);
  close(descriptor);
  timeval wait = no_wait();
  // select fails with EBADF for a closed descriptor. The pass still reports 0 and drops the
  // handler, since leaving it in would make each later pass fail too.
  EXPECT_EQ(reactor->handle_events(&wait), 0);
  EXPECT_EQ(reactor->handler_count(), 1u);
  EXPECT_EQ(handler->ref_count(), 1);
}

TEST_F(Reactor, PostTaskRefusesNull) { EXPECT_EQ(reactor->post_task(task_handle(), true), -1); }

// A burst of posted tasks costs one datagram, and they run in posting order
// in one call.
TEST_F(Reactor, TasksPostedBeforeTheLoopWakesRunInOrderAfterOneDatagram) {
  std::vector<int> order;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(reactor->post_task(make_task([&order, i] { order.push_back(i); }), false), 0);
  EXPECT_EQ(drain_datagrams(wake_up_socket_of(reactor)), 1);
  // False means tasks were run; the second call below finds the queue empty and answers true.
  EXPECT_FALSE(reactor->run_posted_tasks());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(reactor->run_posted_tasks());
  // The queue was emptied in between, so this post must send a datagram again; without it a
  // waiting loop would not notice the task.
  reactor->post_task(make_task([] {}), false);
  EXPECT_EQ(drain_datagrams(wake_up_socket_of(reactor)), 1);
}

TEST_F(Reactor, TaskPostedDuringRunPostedTasksWaitsForTheNextCall) {
  std::vector<int> order;
  // The inner task is queued while the outer one runs. If it ran in the same call, a task that
  // keeps posting itself would hold the loop away from its sockets.
  reactor->post_task(make_task([&] {
                       order.push_back(1);
                       reactor->post_task(make_task([&] { order.push_back(2); }), false);
                     }),
                     false);
  reactor->run_posted_tasks();
  EXPECT_EQ(order, std::vector<int>{1});
  reactor->run_posted_tasks();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(Reactor, QueuedTasksAreReleasedUnrunWithTheReactor) {
  bool ran = false, destroyed = false;
  reactor->post_task(task_handle(new function_task([&] { ran = true; }, &destroyed)), false);
  // Dropping the last reference destroys the reactor together with its queue; the task's
  // destructor sets the flag, and its body must not have run.
  reactor = nullptr;
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(ran);
}

// Run-inline only on the owner thread: from anywhere else the task is queued
// and runs on the loop thread after the wake-up.
TEST_F(Reactor, RunInlineOnlyOnTheLoopThread) {
  std::promise<void> queued_ran;
  std::atomic<bool> inline_ran_before_return{false};
  std::thread::id loop_id, queued_on;
  std::thread loop([&] { reactor->run_event_loop(); });
  // This task is queued, as it is posted from the test thread. The inner post happens on the loop
  // thread and runs before post_task returns, so ran is already true on the next line.
  reactor->post_task(make_task([&] {
                       loop_id = std::this_thread::get_id();
                       bool ran = false;
                       reactor->post_task(make_task([&] { ran = true; }), true);
                       inline_ran_before_return = ran;
                     }),
                     true);
  reactor->post_task(make_task([&] {
                       queued_on = std::this_thread::get_id();
                       queued_ran.set_value();
                     }),
                     true);
  // Tasks run in posting order, so when the second one has signalled the first is finished too.
  queued_ran.get_future().wait();
  reactor->end_event_loop();
  // The two thread ids are plain variables; joining first makes the loop thread's writes visible
  // to the expectations.
  loop.join();
  EXPECT_TRUE(inline_ran_before_return);
  EXPECT_EQ(queued_on, loop_id);
  EXPECT_NE(queued_on, std::this_thread::get_id());
}

TEST_F(Reactor, RunInlineBeforeTheLoopRunsQueues) {
  bool ran = false;
  // No thread has entered the loop yet, so none counts as the loop thread and the request to run
  // inline falls back to queueing.
  reactor->post_task(make_task([&] { ran = true; }), true);
  EXPECT_FALSE(ran);
  EXPECT_EQ(reactor->queued_task_count(), 1u);
}

TEST_F(Reactor, EndEventLoopFromAnotherThreadStopsTheLoop) {
  std::promise<int> result;
  std::thread loop([&] { result.set_value(reactor->run_event_loop()); });
  // Gives the loop time to start waiting, so that the stop has to wake it from there.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  reactor->end_event_loop();
  EXPECT_EQ(result.get_future().get(), 0);
  loop.join();
  EXPECT_TRUE(reactor->stop_requested());
  // After the loop has stopped the terminate task is only queued.
  reactor->end_event_loop();
  EXPECT_EQ(reactor->queued_task_count(), 1u);
}

TEST_F(Reactor, EndEventLoopOnTheLoopThreadStopsAfterThisPass) {
  std::vector<int> order;
  // On the loop thread end_event_loop only asks for the stop and returns, so the rest of this task
  // still runs and 2 is recorded. The test thread itself is the loop thread here.
  reactor->post_task(make_task([&] {
                       order.push_back(1);
                       reactor->end_event_loop();
                       order.push_back(2);
                     }),
                     false);
  EXPECT_EQ(reactor->run_event_loop(), 0);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Tasks posted concurrently from several threads all run once, on the loop
// thread, each thread's in its posting order.
TEST_F(Reactor, TasksPostedFromManyThreadsRunOnceInPerThreadOrder) {
  constexpr int producers = 4;
  constexpr int per_producer = 500;
  std::vector<int> last_seen(producers, -1);  // touched by the loop thread only
  int out_of_order = 0;
  std::promise<void> all_ran;
  int ran = 0;
  std::thread loop([&] { reactor->run_event_loop(); });
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_producer; ++i) {
        reactor->post_task(make_task([&, p, i] {
                             // Each producer's numbers must follow one another. Starting from -1,
                             // the first task has to carry 0, and a lost, repeated or swapped task
                             // breaks the chain.
                             if (i != last_seen[p] + 1) ++out_of_order;
                             last_seen[p] = i;
                             // The promise is fulfilled exactly when the count reaches 4 * 500 =
                             // 2000. Plain counters suffice because only the loop thread touches
                             // them until it is joined.
                             if (++ran == producers * per_producer) all_ran.set_value();
                           }),
                           true);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  all_ran.get_future().wait();
  reactor->end_event_loop();
  loop.join();
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(ran, producers * per_producer);
}

// Timers scheduled and cancelled from several threads while the loop expires
// them: each kept timer fires exactly once, a cancelled one at most once (it
// may have come due before the cancel).
TEST_F(Reactor, TimersFromManyThreadsFireOnceUnlessCancelled) {
  constexpr int producers = 4;
  constexpr int per_producer = 200;
  // Sized once and not resized afterwards: atomics cannot be moved, and the callbacks keep a
  // reference to this vector.
  std::vector<std::atomic<int>> fired(producers * per_producer);
  class counting_doozer : public usys_timer_doozer {
   public:
    explicit counting_doozer(std::vector<std::atomic<int>>& fired) : fired_(fired) {}
    // The argument is the timer's own slot, so timers do not share counters. Timer 5 of producer 2
    // has 2 * 200 + 5 = 405.
    void on_timer(int32_t argument) override { fired_[static_cast<size_t>(argument)].fetch_add(1); }

   private:
    std::vector<std::atomic<int>>& fired_;
  };
  std::thread loop([&] { reactor->run_event_loop(); });
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      usys_smartptr<usys_timer_doozer> callback(new counting_doozer(fired));
      for (int i = 0; i < per_producer; ++i) {
        usys_reactor::timer_handle timer;
        reactor->schedule_timer(timer, 20, 0, callback, p * per_producer + i, false);
        // Cancels the odd ones. As 200 is even, the slot number is odd exactly when i is, which
        // the final loop relies on.
        if (i % 2 == 1) reactor->cancel_timer(timer);
      }
    });
  }
  // Joined before timer_count is polled, since the count could touch zero while producers are
  // still scheduling.
  for (std::thread& thread : threads) thread.join();
  while (reactor->timer_count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  reactor->end_event_loop();
  // Once the loop thread has ended no callback is still running, so the counts are final.
  loop.join();
  for (int n = 0; n < producers * per_producer; ++n) {
    SCOPED_TRACE(n);
    if (n % 2 == 0) {
      EXPECT_EQ(fired[static_cast<size_t>(n)].load(), 1);
    } else {
      EXPECT_LE(fired[static_cast<size_t>(n)].load(), 1);
    }
  }
}

// A task may drop the last outside reference to the reactor; the loop keeps
// it alive until it returns, and it is then destroyed on the loop thread.
TEST(ReactorLifetime, LoopKeepsItsReactorAliveUntilItReturns) {
  std::atomic<bool> destroyed{false};
  usys_smartptr<usys_reactor> holder(new inspectable_reactor(&destroyed));
  // The raw pointer does not count as a reference; it stays valid after holder is cleared only
  // because the running loop keeps the reactor alive.
  usys_reactor* reactor = holder.get();
  std::thread loop([reactor] { reactor->run_event_loop(); });
  reactor->post_task(make_task([&holder, reactor, &destroyed] {
                       // Drops the last outside reference from inside the loop. Destruction has to
                       // wait until run_event_loop returns, so the reactor can still be told to
                       // stop below.
                       holder = nullptr;
                       EXPECT_FALSE(destroyed);
                       reactor->end_event_loop();
                     }),
                     false);
  loop.join();
  // The destructor ran on the loop thread before that thread ended, so after the join the flag
  // must be set.
  EXPECT_TRUE(destroyed);
}

class recording_doozer : public usys_timer_doozer {
 public:
  explicit recording_doozer(std::function<void(int32_t)> body) : body_(std::move(body)) {}
  void on_timer(int32_t argument) override { body_(argument); }

 private:
  std::function<void(int32_t)> body_;
};

// A loop waiting without a limit recomputes its wait when a timer is
// scheduled from another thread.
TEST_F(Reactor, TimerScheduledFromAnotherThreadFiresOnTheLoop) {
  std::promise<std::thread::id> fired_on;
  std::thread loop([&] { reactor->run_event_loop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  usys_reactor::timer_handle timer;
  // Taken before scheduling, so scheduled + 50 is a true lower bound for the moment the timer
  // fires.
  const uint64_t scheduled = now_milliseconds();
  uint64_t fired = 0;
  reactor->schedule_timer(
      timer, 50, 0, usys_smartptr<usys_timer_doozer>(new recording_doozer([&](int32_t argument) {
        EXPECT_EQ(argument, 42);
        // Must be stored before set_value, because fulfilling the promise is what makes this plain
        // variable visible to the test thread.
        fired = now_milliseconds();
        fired_on.set_value(std::this_thread::get_id());
      })),
      42, true);
  // Read while the thread is still joinable; after join its id would be the empty one and match
  // nothing.
  const std::thread::id loop_id = loop.get_id();
  EXPECT_EQ(fired_on.get_future().get(), loop_id);
  reactor->end_event_loop();
  loop.join();
  EXPECT_GE(fired, scheduled + 50);            // exact: never early
  EXPECT_EQ(reactor->cancel_timer(timer), 0);  // fired, but the callback is still attached
}

TEST_F(Reactor, StopEventLoopDropsTimersUncalled) {
  bool called = false;
  usys_reactor::timer_handle timer;
  // With a delay of 0 the timer is due at once, so it would be called in the first pass if the
  // stop had left it in place.
  reactor->schedule_timer(
      timer, 0, 1,
      usys_smartptr<usys_timer_doozer>(new recording_doozer([&](int32_t) { called = true; })), 0,
      false);
  EXPECT_EQ(reactor->timer_count(), 1u);
  reactor->stop_event_loop();
  EXPECT_EQ(reactor->timer_count(), 0u);
  // The stop was requested before the loop began, so the loop returns right away instead of
  // waiting for events.
  EXPECT_EQ(reactor->run_event_loop(), 0);
  EXPECT_FALSE(called);
}

}  // namespace

namespace {

// Counts what reaches the current service's error report.
class counting_service : public usys_service {
 public:
  int init(int, char**) override { return 1; }
  void report_error(const std::string&) override { ++errors; }
  // Atomic because the loop thread increments it while the test thread owns the service.
  std::atomic<int> errors{0};
};

}  // namespace

TEST(ReactorLoop, ACallbackThatThrowsDropsItsPassAndTheLoopGoesOn) {
  // Declared before the reactor and its loop, so it still exists when the loop thread reports an
  // error.
  counting_service service;
  usys_smartptr<usys_reactor> reactor(create_reactor(0));
  std::thread loop([&] { reactor->run_event_loop(); });
  for (int i = 0; i < 3; ++i) {
    std::promise<void> thrown;
    reactor->post_task(make_task([&] {
                         // Signals before throwing, since nothing after the throw would run and
                         // the test would wait forever.
                         thrown.set_value();
                         throw std::bad_alloc();
                       }),
                       false);
    // Keeps thrown alive until the task has used it, and posts the next task only after this one
    // has run.
    thrown.get_future().wait();
  }
  std::promise<void> ran;
  reactor->post_task(make_task([&] { ran.set_value(); }), false);
  // The limited wait turns a loop that no longer serves tasks into a failed expectation here.
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  reactor->end_event_loop();
  loop.join();
  // Reported once, however often it happened.
  EXPECT_EQ(service.errors.load(), 1);
}
