// SPDX-License-Identifier: LGPL-2.1-or-later
// The whole server on loopback, as a camera uses it: 1920x1080 RGB pictures
// pushed at 30 fps, encoded at 1280x720 and sent as RTP over UDP.
//
//   PushToWire       from the call of VLRTSP_pushback to the arrival of the
//                    last RTP packet of that picture (marker bit) at a UDP
//                    receiver; median and 95th percentile in milliseconds.
//                    With VLRTSP_SUBSTREAM set (read at the server's start)
//                    a second viewer plays the sub-stream meanwhile; its
//                    pictures and bytes are counted.
//   CpuPerPicture/N  CPU time (user + system) of the whole process per
//                    picture pushed, with N viewers playing; the threads
//                    that receive for the viewers are not counted. Also the
//                    pictures each viewer received, on average and fewest.
//   CpuPerPictureTcpAndUdp/N  the same with viewers over TCP (interleaved)
//                    beside those over UDP; needs a build with
//                    rtp_transport_mode 3 and is skipped in the others.
//
// The server binds port 554, so the program moves into a network namespace
// of its own first (needs root). Pictures are painted before the clock runs.
// reference_pipeline_bench measures the same work done by a GStreamer
// pipeline, the reference these figures are compared with.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_pictures.h"
#include "bench/marker_receiver.h"
#include "bench/path_client.h"
#include "include/vlrtsp.h"
#include "tests/e2e/rtsp_test_client.h"

namespace {

using namespace bench;

// The service, started once per process (it can only be started once).
struct server {
  server() : pictures{paint_pictures(texture), paint_pictures(chart)} {
    handle = VLRTSP_init(nullptr, nullptr);
    thread = std::thread([this] { VLRTSP_start(handle); });
  }
  ~server() {
    VLRTSP_shutdown(handle);
    thread.join();
  }
  void push(int n, picture_kind kind) {
    VLRTSP_pushback(handle, pictures[kind][n % distinct_pictures].data(), input_width, input_height,
                    output_width, output_height, 8, 8, 3);
  }
  // Pushes until DESCRIBE answers, so the encoder exists and the parameter
  // sets are known.
  bool warm_up() {
    for (int n = 0; n < 200; ++n) {
      push(n, texture);
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 / frames_per_second));
      e2e::rtsp_client probe;
      if (probe.connected() && probe.request("DESCRIBE").status == 200) return true;
    }
    return false;
  }
  // Paced pictures with the viewers receiving, as the reference warms up.
  void settle(picture_kind kind) {
    push_paced(warm_up_pictures, [&](int n) { push(n, kind); });
  }

  void* handle = nullptr;
  std::vector<std::vector<uint8_t>> pictures[2];
  std::thread thread;
};

server& the_server() {
  static server instance;
  return instance;
}

struct player {
  e2e::rtsp_client rtsp;
  marker_receiver rtp;

  bool play() {
    return rtsp.request("DESCRIBE").status == 200 && rtsp.setup(rtp.port()).status == 200 &&
           rtsp.in_session("PLAY").status == 200;
  }
  ~player() { rtsp.in_session("TEARDOWN"); }
};

// A viewer of the stream at a path, over UDP.
struct path_player {
  explicit path_player(const std::string& path) : rtsp(path) {}
  path_client rtsp;
  marker_receiver rtp;

  bool play() {
    const std::string ports = std::to_string(rtp.port()) + "-" + std::to_string(rtp.port() + 1);
    return rtsp.request("DESCRIBE") == 200 &&
           rtsp.request("SETUP", "Transport: RTP/AVP;unicast;client_port=" + ports + "\r\n") ==
               200 &&
           rtsp.request("PLAY") == 200;
  }
  ~path_player() { rtsp.request("TEARDOWN"); }
};

bool substream_configured() {
  const char* setting = std::getenv("VLRTSP_SUBSTREAM");
  return setting && *setting;
}

// A viewer over TCP: RTP interleaved in its RTSP connection, read on a
// thread of its own that counts the pictures' last packets.
struct tcp_player {
  e2e::rtsp_client rtsp;
  std::atomic<bool> running{true};
  std::atomic<uint64_t> markers{0};
  std::thread reader;

  bool play() {
    if (rtsp.request("DESCRIBE").status != 200) return false;
    e2e::rtsp_response setup =
        rtsp.request("SETUP", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    if (setup.status != 200) return false;
    const std::string session =
        setup.header("session").substr(0, setup.header("session").find(';'));
    return rtsp.request("PLAY", "Session: " + session + "\r\n").status == 200;
  }
  void start() {
    reader = std::thread([this] { read_loop(); });
  }
  ~tcp_player() {
    running = false;
    if (reader.joinable()) reader.join();
  }
  double cpu_seconds() {
    clockid_t id;
    timespec t{};
    if (!reader.joinable() || pthread_getcpuclockid(reader.native_handle(), &id) != 0 ||
        clock_gettime(id, &t) != 0)
      return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }

 private:
  void read_loop() {
    std::vector<uint8_t> pending;
    uint8_t chunk[65536];
    while (running) {
      pollfd p = {rtsp.fd(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t got = recv(rtsp.fd(), chunk, sizeof chunk, 0);
      if (got <= 0) return;
      pending.insert(pending.end(), chunk, chunk + got);
      size_t at = 0;
      while (pending.size() - at >= 4 && pending[at] == '$') {
        const size_t length = size_t(pending[at + 2]) << 8 | pending[at + 3];
        if (pending.size() - at < 4 + length) break;
        if (pending[at + 1] == 0 && length >= 12 && (pending[at + 5] & 0x80)) ++markers;
        at += 4 + length;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
};

void BM_PushToWire(benchmark::State& state) {
  const picture_kind kind = static_cast<picture_kind>(state.range(0));
  server& s = the_server();
  if (!s.warm_up()) {
    state.SkipWithError("the server did not come up");
    return;
  }
  player viewer;
  if (!viewer.play()) {
    state.SkipWithError("could not play the stream");
    return;
  }
  viewer.rtp.start();
  std::unique_ptr<path_player> sub_viewer;
  if (substream_configured()) {
    sub_viewer = std::make_unique<path_player>("sub");
    if (!sub_viewer->play()) {
      state.SkipWithError("could not play the sub-stream");
      return;
    }
    sub_viewer->rtp.start();
  }
  s.settle(kind);
  std::vector<double> latencies;
  uint64_t bytes = 0, sub_bytes = 0, sub_pictures = 0;
  for (auto _ : state) {
    const uint64_t bytes_before = viewer.rtp.bytes();
    const uint64_t sub_bytes_before = sub_viewer ? sub_viewer->rtp.bytes() : 0;
    const uint64_t sub_markers_before = sub_viewer ? sub_viewer->rtp.markers() : 0;
    latencies =
        push_to_wire_latencies(viewer.rtp, pictures_per_run, [&](int n) { s.push(n, kind); });
    bytes = viewer.rtp.bytes() - bytes_before;
    if (sub_viewer) {
      sub_bytes = sub_viewer->rtp.bytes() - sub_bytes_before;
      sub_pictures = sub_viewer->rtp.markers() - sub_markers_before;
    }
  }
  viewer.rtp.stop();
  if (sub_viewer) {
    sub_viewer->rtp.stop();
    state.counters["sub_pictures_seen"] = static_cast<double>(sub_pictures);
    state.counters["sub_bytes_per_picture"] = static_cast<double>(sub_bytes) / pictures_per_run;
  }
  state.counters["median_ms"] = percentile(latencies, 0.5);
  state.counters["p95_ms"] = percentile(latencies, 0.95);
  state.counters["pictures_seen"] = static_cast<double>(latencies.size());
  state.counters["bytes_per_picture"] = static_cast<double>(bytes) / pictures_per_run;
}
BENCHMARK(BM_PushToWire)
    ->ArgName("chart")
    ->Arg(texture)
    ->Arg(chart)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One run of paced pictures: the process's CPU per picture without the
// receiving threads (they stand in for players elsewhere), and the pictures
// each viewer received.
// markers_each: the pictures each viewer has received so far.
template <typename receivers_cpu_fn, typename markers_fn>
void measure_cpu_per_picture(benchmark::State& state, server& s, picture_kind kind,
                             receivers_cpu_fn receivers_cpu, markers_fn markers_each) {
  double cpu = 0;
  std::vector<uint64_t> before, after;
  s.settle(kind);
  for (auto _ : state) {
    const double cpu_before = process_cpu_seconds() - receivers_cpu();
    before = markers_each();
    push_paced(pictures_per_run, [&](int n) { s.push(n, kind); });
    cpu = process_cpu_seconds() - receivers_cpu() - cpu_before;
    after = markers_each();
  }
  uint64_t markers = 0;
  for (size_t i = 0; i < after.size(); ++i) markers += after[i] - before[i];
  state.counters["cpu_ms_per_picture"] = 1000.0 * cpu / pictures_per_run;
  state.counters["pictures_received_per_viewer"] =
      static_cast<double>(markers) / static_cast<double>(after.size());
  state.counters["fewest_pictures_received"] = static_cast<double>(fewest_received(before, after));
}

void BM_CpuPerPicture(benchmark::State& state) {
  const picture_kind kind = static_cast<picture_kind>(state.range(1));
  server& s = the_server();
  if (!s.warm_up()) {
    state.SkipWithError("the server did not come up");
    return;
  }
  std::vector<std::unique_ptr<player>> viewers;
  for (int i = 0; i < state.range(0); ++i) {
    viewers.emplace_back(new player);
    if (!viewers.back()->play()) {
      state.SkipWithError("could not play the stream");
      return;
    }
    viewers.back()->rtp.start();
  }
  measure_cpu_per_picture(
      state, s, kind,
      [&viewers] {
        double total = 0;
        for (auto& v : viewers) total += v->rtp.cpu_seconds();
        return total;
      },
      [&viewers] {
        std::vector<uint64_t> counts;
        for (auto& v : viewers) counts.push_back(v->rtp.markers());
        return counts;
      });
}
BENCHMARK(BM_CpuPerPicture)
    ->ArgNames({"viewers", "chart"})
    ->ArgsProduct({{1, 15}, {texture, chart}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same with viewers over TCP beside those over UDP, in a build where each
// client takes its own transport (rtp_transport_mode 3): one viewer over TCP
// alone, or 7 over TCP and 8 over UDP.
void BM_CpuPerPictureTcpAndUdp(benchmark::State& state) {
  const picture_kind kind = static_cast<picture_kind>(state.range(1));
  const int viewers = static_cast<int>(state.range(0));
  server& s = the_server();
  if (!s.warm_up()) {
    state.SkipWithError("the server did not come up");
    return;
  }
  std::vector<std::unique_ptr<tcp_player>> over_tcp;
  std::vector<std::unique_ptr<player>> over_udp;
  for (int i = 0; i < viewers; ++i) {
    if (i % 2 == 0) {
      over_tcp.emplace_back(new tcp_player);
      if (!over_tcp.back()->play()) {
        state.SkipWithError("no RTP over TCP: build with -Drtp_transport_mode=3");
        return;
      }
      over_tcp.back()->start();
    } else {
      over_udp.emplace_back(new player);
      if (!over_udp.back()->play()) {
        state.SkipWithError("could not play the stream over UDP");
        return;
      }
      over_udp.back()->rtp.start();
    }
  }
  measure_cpu_per_picture(
      state, s, kind,
      [&] {
        double total = 0;
        for (auto& v : over_tcp) total += v->cpu_seconds();
        for (auto& v : over_udp) total += v->rtp.cpu_seconds();
        return total;
      },
      [&] {
        std::vector<uint64_t> counts;
        for (auto& v : over_tcp) counts.push_back(v->markers.load());
        for (auto& v : over_udp) counts.push_back(v->rtp.markers());
        return counts;
      });
}
BENCHMARK(BM_CpuPerPictureTcpAndUdp)
    ->ArgNames({"viewers", "chart"})
    ->ArgsProduct({{1, 15}, {texture, chart}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::fprintf(stderr,
                 "needs root: the server binds port 554 in a network namespace of its own\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
