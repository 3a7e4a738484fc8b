// The whole server on loopback, as a camera uses it: 1920x1080 RGB pictures
// pushed at 30 fps, encoded at 1280x720 and sent as RTP over UDP.
//
//   PushToWire       from the return of VLRTSP_pushback to the arrival of the
//                    last RTP packet of that picture (marker bit) at a UDP
//                    receiver; median and 95th percentile in milliseconds.
//   CpuPerPicture/N  CPU time (user + system) of the whole process per
//                    picture pushed, with N viewers playing; the threads
//                    that receive for the viewers are not counted.
//
// The server binds port 554, so the program moves into a network namespace
// of its own first (needs root). Pictures are painted before the clock runs.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "include/vlrtsp.h"
#include "tests/e2e/rtsp_test_client.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int input_width = 1920, input_height = 1080;
constexpr int output_width = 1280, output_height = 720;
constexpr int frames_per_second = 30;
constexpr int pictures_per_run = 300;
constexpr int distinct_pictures = 8;

// Two kinds of picture, since intra coding costs follow the detail:
//   texture  a fine XOR pattern, close to noise at full resolution: the worst
//            case, about 160 kB per encoded picture;
//   chart    colour bars, a grey ramp and a moving square, as the demo
//            camera shows: a few kB per picture.
enum picture_kind { texture = 0, chart = 1 };

void paint_texture(std::vector<uint8_t>& p, int n) {
  for (int y = 0; y < input_height; ++y)
    for (int x = 0; x < input_width; ++x) {
      uint8_t* px = &p[(static_cast<size_t>(y) * input_width + x) * 3];
      px[0] = static_cast<uint8_t>(x + n * 8);
      px[1] = static_cast<uint8_t>(y + n * 4);
      px[2] = static_cast<uint8_t>((x ^ y) + n * 16);
    }
}

void paint_chart(std::vector<uint8_t>& p, int n) {
  static const uint8_t bars[8][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                     {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
  const int side = input_height / 6, left = n * 96, top = n * 64;
  for (int y = 0; y < input_height; ++y)
    for (int x = 0; x < input_width; ++x) {
      uint8_t* px = &p[(static_cast<size_t>(y) * input_width + x) * 3];
      const uint8_t* bar = bars[((x + n * 4) * 8 / input_width) % 8];
      for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>(bar[c] * 191);
      if (y >= input_height * 3 / 4) px[0] = px[1] = px[2] = static_cast<uint8_t>(x * 255 / input_width);
      if (x >= left && x < left + side && y >= top && y < top + side) px[0] = px[1] = px[2] = 255;
    }
}

std::vector<std::vector<uint8_t>> paint_pictures(picture_kind kind) {
  std::vector<std::vector<uint8_t>> pictures(distinct_pictures);
  for (int n = 0; n < distinct_pictures; ++n) {
    pictures[n].resize(static_cast<size_t>(input_width) * input_height * 3);
    if (kind == texture)
      paint_texture(pictures[n], n);
    else
      paint_chart(pictures[n], n);
  }
  return pictures;
}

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

  void* handle = nullptr;
  std::vector<std::vector<uint8_t>> pictures[2];
  std::thread thread;
};

server& the_server() {
  static server instance;
  return instance;
}

// A UDP receiver on an even loopback port that notes when the last packet
// of each picture (marker bit) arrives.
class marker_receiver {
 public:
  marker_receiver() {
    for (uint16_t port = 30000; port < 60000; port += 2) {
      fd_ = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int size = 4 << 20;
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        port_ = port;
        break;
      }
      close(fd_);
      fd_ = -1;
    }
  }
  ~marker_receiver() {
    stop();
    if (fd_ >= 0) close(fd_);
  }

  uint16_t port() const { return port_; }

  void start() {
    reader_ = std::thread([this] { read_loop(); });
  }
  void stop() {
    running_ = false;
    if (reader_.joinable()) reader_.join();
  }
  // CPU seconds the receiving thread has used: the receivers stand in for
  // players on other machines, so their cost is taken out of the process's.
  double cpu_seconds() {
    clockid_t id;
    timespec t{};
    if (!reader_.joinable() || pthread_getcpuclockid(reader_.native_handle(), &id) != 0 ||
        clock_gettime(id, &t) != 0)
      return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }
  // Markers seen so far, and the time of the latest.
  uint64_t markers() const { return markers_.load(); }
  clock_type::time_point last_marker() const {
    return clock_type::time_point(clock_type::duration(last_marker_.load()));
  }

 private:
  void read_loop() {
    uint8_t packet[2048];
    while (running_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t got = recv(fd_, packet, sizeof packet, 0);
      if (got < 12 || !(packet[1] & 0x80)) continue;
      last_marker_ = clock_type::now().time_since_epoch().count();
      ++markers_;
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> markers_{0};
  std::atomic<clock_type::rep> last_marker_{0};
  std::thread reader_;
};

struct player {
  e2e::rtsp_client rtsp;
  marker_receiver rtp;

  bool play() {
    return rtsp.request("DESCRIBE").status == 200 && rtsp.setup(rtp.port()).status == 200 &&
           rtsp.in_session("PLAY").status == 200;
  }
  ~player() { rtsp.in_session("TEARDOWN"); }
};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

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
  std::vector<double> latencies;
  const auto period = std::chrono::microseconds(1000000 / frames_per_second);
  for (auto _ : state) {
    latencies.clear();
    auto next = clock_type::now();
    for (int n = 0; n < pictures_per_run; ++n) {
      const uint64_t seen = viewer.rtp.markers();
      s.push(n, kind);
      const auto pushed = clock_type::now();
      next += period;
      // The picture's last packet is the first marker after the push; the
      // next picture is not pushed before it (or the period) is over.
      while (viewer.rtp.markers() == seen && clock_type::now() < next)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (viewer.rtp.markers() != seen)
        latencies.push_back(
            std::chrono::duration<double, std::milli>(viewer.rtp.last_marker() - pushed).count());
      std::this_thread::sleep_until(next);
    }
  }
  viewer.rtp.stop();
  state.counters["median_ms"] = percentile(latencies, 0.5);
  state.counters["p95_ms"] = percentile(latencies, 0.95);
  state.counters["pictures_seen"] = static_cast<double>(latencies.size());
}
BENCHMARK(BM_PushToWire)->ArgName("chart")->Arg(texture)->Arg(chart)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  const auto period = std::chrono::microseconds(1000000 / frames_per_second);
  double cpu = 0;
  auto receivers_cpu = [&viewers] {
    double total = 0;
    for (auto& v : viewers) total += v->rtp.cpu_seconds();
    return total;
  };
  auto markers_seen = [&viewers] {
    uint64_t total = 0;
    for (auto& v : viewers) total += v->rtp.markers();
    return total;
  };
  uint64_t markers = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds() - receivers_cpu();
    const uint64_t markers_before = markers_seen();
    auto next = clock_type::now();
    for (int n = 0; n < pictures_per_run; ++n) {
      s.push(n, kind);
      next += period;
      std::this_thread::sleep_until(next);
    }
    cpu = process_cpu_seconds() - receivers_cpu() - before;
    markers = markers_seen() - markers_before;
  }
  state.counters["cpu_ms_per_picture"] = 1000.0 * cpu / pictures_per_run;
  state.counters["pictures_received_per_viewer"] =
      static_cast<double>(markers) / static_cast<double>(viewers.size());
}
BENCHMARK(BM_CpuPerPicture)
    ->ArgNames({"viewers", "chart"})
    ->ArgsProduct({{1, 15}, {texture, chart}})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "needs root: the server binds port 554 in a network namespace of its own\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
