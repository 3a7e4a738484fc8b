// SPDX-License-Identifier: LGPL-2.1-or-later
// CPU of the whole process while the stream pump has nothing new to send.
//
// Run in this order (one process): nothing ever pushed (the pump must sleep);
// then the cost of a pump pass that finds nothing due; then one picture pushed
// and nothing after it, so the pump repeats it every 50 ms. Beyond the repeats
// themselves the pump costs its wake-ups times the cost of a pass that finds
// nothing (plus the two context switches of each wake-up).
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/rtsp_stream.h"
#include "server/stream_pump.h"
#include "stream/access_unit_source.h"
#include "stream/frame_intake.h"
#include "stream/stream_pipeline.h"
#include "tests/lattice/core/line_connection.h"
#include "tests/server/rtp_receiver.h"

namespace {

constexpr int32_t picture_width = 640;
constexpr int32_t picture_height = 480;
constexpr auto measured_time = std::chrono::seconds(10);

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A viewer on loopback that counts the access units it receives.
class counting_viewer {
 public:
  counting_viewer() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (!receiver_.wait_readable(100)) continue;
        for (const rtp_view& packet : receiver_.drain())
          if (packet.marker) ++access_units_;
      }
    });
  }
  ~counting_viewer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return receiver_.port(); }
  int access_units() const { return access_units_.load(); }

 private:
  udp_receiver receiver_;
  std::atomic<bool> stop_{false};
  std::atomic<int> access_units_{0};
  std::thread thread_;
};

rtsp_sink_hub& hub = main_stream().hub;

void add_viewer(const counting_viewer& viewer) {
  hub.sinks.clear();
  hub.sinks.emplace(1, playing_udp_sink(1, viewer.port()));
  hub.active_count = 1;
}

void start_pump() {
  set_picture_source(main_stream(), &pipeline_picture_source());
  pump_thread = new rtsp_pull_thread;
  pump_thread->start(0);
}

void end_pump() {
  stop_pump_thread();
  pump_thread = nullptr;
}

void push_picture(uint8_t seed) {
  static std::vector<uint8_t> rgb(size_t(picture_width) * picture_height * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i / 3 + i % 3 * 80 + seed);
  pushback_frame(rgb.data(), picture_width, picture_height, picture_width, picture_height, 8, 8, 3);
}

void report_cpu(benchmark::State& state, double cpu_seconds, double wall_seconds) {
  state.counters["process_cpu_percent"] = 100.0 * cpu_seconds / wall_seconds;
}

void PumpWithNothingEverPushed(benchmark::State& state) {
  for (auto _ : state) {
    start_pump();
    double cpu = process_cpu_seconds();
    std::this_thread::sleep_for(measured_time);
    cpu = process_cpu_seconds() - cpu;
    end_pump();
    report_cpu(state, cpu, std::chrono::duration<double>(measured_time).count());
  }
}

// The kernel's thread id of the running pump thread.
long pump_thread_id() {
  std::promise<long> id;
  post_sink_task(usys_smartptr<usys_task>(
      new test_support::function_task([&id] { id.set_value(long(syscall(SYS_gettid))); })));
  return id.get_future().get();
}

// Times the thread went to sleep of its own accord.
long voluntary_switches(long thread_id) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread_id) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

// One streaming pass right after an encode: nothing is due, nothing is sent.
void PumpPassWithNothingDue(benchmark::State& state) {
  counting_viewer viewer;
  add_viewer(viewer);
  set_picture_source(main_stream(), &pipeline_picture_source());
  push_picture(7);
  discovery_step(main_stream());
  for (auto _ : state) {
    state.PauseTiming();
    push_picture(7);
    streaming_step(main_stream());  // encodes, so the next 50 ms hold no repeat
    state.ResumeTiming();
    for (int i = 0; i < 1000; ++i) streaming_step(main_stream());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void PumpRepeatingOnePicture(benchmark::State& state) {
  for (auto _ : state) {
    counting_viewer viewer;
    add_viewer(viewer);
    push_picture(7);
    start_pump();
    long pump_id = pump_thread_id();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past the first encode
    int first = viewer.access_units();
    long switches = voluntary_switches(pump_id);
    double cpu = process_cpu_seconds();
    std::this_thread::sleep_for(measured_time);
    cpu = process_cpu_seconds() - cpu;
    switches = voluntary_switches(pump_id) - switches;
    int repeats = viewer.access_units() - first;
    end_pump();
    double wall = std::chrono::duration<double>(measured_time).count();
    report_cpu(state, cpu, wall);
    state.counters["repeats_per_s"] = repeats / wall;
    state.counters["pump_wakeups_per_s"] = switches / wall;
  }
  teardown_pipeline();
}

}  // namespace

BENCHMARK(PumpWithNothingEverPushed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(PumpPassWithNothingDue)->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(PumpRepeatingOnePicture)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
