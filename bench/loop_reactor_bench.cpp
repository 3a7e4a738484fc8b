// SPDX-License-Identifier: LGPL-2.1-or-later
// Costs of the event loop: a task posted from another thread until it has run
// (wake-up datagram, select, dispatch), a burst of posted tasks, one select
// pass over many ready handlers, and timers through the queue.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "lattice/core/usys_reactor.h"
#include "lattice/core/usys_timer_queue.h"

namespace {

// Counts runs and lets the posting thread wait for a given count.
class completion {
 public:
  void add() {
    std::lock_guard<std::mutex> guard(lock_);
    ++done_;
    changed_.notify_one();
  }
  void wait_for(uint64_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return done_ >= count; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t done_ = 0;
};

class counting_task : public usys_task {
 public:
  explicit counting_task(completion& done) : done_(done) {}
  void run() override { done_.add(); }

 private:
  completion& done_;
};

// A reactor whose loop runs on its own thread for the life of the object.
class running_reactor {
 public:
  running_reactor() : reactor_(create_reactor(0)), loop_([this] { reactor_->run_event_loop(); }) {}
  ~running_reactor() {
    reactor_->end_event_loop();
    loop_.join();
  }
  usys_reactor& operator*() { return *reactor_; }

 private:
  usys_smartptr<usys_reactor> reactor_;
  std::thread loop_;
};

void BM_PostTaskUntilRun(benchmark::State& state) {
  running_reactor reactor;
  completion done;
  usys_smartptr<usys_task> task(new counting_task(done));
  uint64_t posted = 0;
  for (auto _ : state) {
    (*reactor).post_task(task, true);
    done.wait_for(++posted);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostTaskUntilRun)->UseRealTime();

// Bursts share one wake-up datagram.
void BM_PostTaskBurst(benchmark::State& state) {
  const int64_t burst = state.range(0);
  running_reactor reactor;
  completion done;
  usys_smartptr<usys_task> task(new counting_task(done));
  uint64_t posted = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < burst; ++i) (*reactor).post_task(task, true);
    posted += static_cast<uint64_t>(burst);
    done.wait_for(posted);
  }
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_PostTaskBurst)->Arg(16)->Arg(256)->UseRealTime();

// A handler whose UDP socket holds a datagram it never reads, so it is ready
// on every pass.
class always_ready : public usys_socket_handler {
 public:
  always_ready() {
    handle = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
    connect(handle, reinterpret_cast<sockaddr*>(&address), length);
    (void)send(handle, "x", 1, 0);
  }
  ~always_ready() override { close(handle); }
  bool wants_input() override { return true; }
  bool wants_output() override { return false; }
  bool wants_exception() override { return false; }
  void handle_input() override { ++calls; }
  void handle_output() override {}
  void handle_exception() override {}

  uint64_t calls = 0;
};

void BM_SelectPassOverReadyHandlers(benchmark::State& state) {
  usys_smartptr<usys_reactor> reactor(create_reactor(0));
  std::vector<usys_smartptr<usys_handler>> handlers;
  for (int64_t i = 0; i < state.range(0); ++i) {
    handlers.emplace_back(new always_ready);
    reactor->register_handler(handlers.back());
  }
  timeval wait{0, 0};
  for (auto _ : state) {
    wait = timeval{0, 0};
    reactor->handle_events(&wait);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  for (const auto& handler : handlers) reactor->remove_handler(handler);
}
BENCHMARK(BM_SelectPassOverReadyHandlers)->Arg(1)->Arg(16)->Arg(128);

class empty_doozer : public usys_timer_doozer {
 public:
  void on_timer(int32_t) override {}
};

// Schedule a batch of timers at scattered delays, then expire them all.
void BM_TimerScheduleAndExpire(benchmark::State& state) {
  const int64_t batch = state.range(0);
  usys_smartptr<reactor_timer_queue> queue(new reactor_timer_queue);
  usys_smartptr<usys_timer_doozer> callback(new empty_doozer);
  uint64_t now = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) {
      queue->schedule(now, static_cast<uint32_t>((i * 7919) % 1000), 0, callback, 0, false);
    }
    now += 1000;
    queue->expire(now);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_TimerScheduleAndExpire)->Arg(16)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
