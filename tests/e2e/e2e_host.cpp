// SPDX-License-Identifier: LGPL-2.1-or-later
// A camera host for the end-to-end tests: loads libvlrtsp.so through its
// public header only, runs the service on a thread of its own and pushes a
// moving test picture at a steady rate from another, as an application does.
//
// Usage: e2e_host INPUT_WxH OUTPUT_WxH FPS [counter]
// With "counter" each picture also carries its number (see counter_bits) and a
// red patch, and standard output gets "at N MS" after picture N is pushed (MS:
// the real-time clock in milliseconds, which a browser's Date.now() shares).
// Commands on standard input, one a line:
//   reset                  VLRTSP_reset
//   size INPUT_WxH OUTPUT_WxH   push pictures of other sizes from now on
//   memory                 say "memory HEAP SPACE": the bytes the allocator holds
//                          for the program now (what a reservation shows in)
//                          and the kB of its address space as it sees it
//                          itself (in an emulator, the emulated board's)
//   quit                   stop pushing, VLRTSP_shutdown, then return from main
//                          at the end of input
// End of input counts as quit. E2E_NOFILE in the environment lowers the
// process's descriptor limit to that many first, as a board's would be. Standard output gets
// "started", one "event CODE" line per callback, "pushed N" after each command and "stopped" at the
// end.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vlrtsp.h"

#ifdef __SANITIZE_ADDRESS__
// The sanitizer runtime's own figure; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// The picture number as 16 blocks across the top eighth of the picture,
// most significant first, white for 1: it survives compression and scaling.
constexpr int counter_bits = 16;

struct geometry {
  int input_width, input_height, output_width, output_height;
};

std::mutex output_lock;

void say(const std::string& line) {
  std::lock_guard<std::mutex> hold(output_lock);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void on_event(int32_t code, void*) { say("event " + std::to_string(code)); }

// AddressSanitizer's allocator replaces the C library's, whose own figures
// then stay empty.
size_t heap_bytes_in_use() {
#ifdef __SANITIZE_ADDRESS__
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The sum of the mappings in /proc/self/maps, in kB: an emulator shows the
// program the board's own, where /proc/PID/status from outside would count
// the emulator's.
uint64_t address_space_kb() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  uint64_t total = 0;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2 && end > start)
      total += (end - start) / 1024;
  }
  return total;
}

bool parse_size(const std::string& text, int& width, int& height) {
  return std::sscanf(text.c_str(), "%dx%d", &width, &height) == 2;
}

class picture_source {
 public:
  picture_source(void* server, geometry g, int fps, bool counter)
      : server_(server), geometry_(g), fps_(fps), counter_(counter) {}

  void run() {
    const auto period = std::chrono::microseconds(1000000 / fps_);
    auto next = std::chrono::steady_clock::now();
    std::vector<uint8_t> picture;
    for (uint32_t frame = 0; running_.load(); ++frame) {
      geometry g;
      {
        std::lock_guard<std::mutex> hold(lock_);
        g = geometry_;
      }
      paint(picture, g, frame);
      if (counter_) paint_counter(picture, g, frame);
      VLRTSP_pushback(server_, picture.data(), g.input_width, g.input_height, g.output_width,
                      g.output_height, 8, 8, 3);
      if (counter_) {
        const auto ms = std::chrono::duration<double, std::milli>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        char line[64];
        std::snprintf(line, sizeof line, "at %u %.1f", frame & 0xFFFF, ms);
        say(line);
      }
      ++pushed_;
      next += period;
      std::this_thread::sleep_until(next + jitter(period));
    }
  }

  // E2E_JITTER_PERCENT=P: each push comes up to P% of a period early or
  // late, as a busy host pushes, while the pace on average stays the same.
  std::chrono::microseconds jitter(std::chrono::microseconds period) {
    if (jitter_percent_ == 0) return std::chrono::microseconds(0);
    std::uniform_int_distribution<int> spread(-jitter_percent_, jitter_percent_);
    return period * spread(random_) / 100;
  }

  void resize(geometry g) {
    std::lock_guard<std::mutex> hold(lock_);
    geometry_ = g;
  }
  void stop() { running_ = false; }
  uint64_t pushed() const { return pushed_.load(); }

 private:
  // A gradient that moves a little with every picture, so no two are equal.
  static void paint(std::vector<uint8_t>& picture, const geometry& g, uint32_t frame) {
    picture.resize(static_cast<size_t>(g.input_width) * g.input_height * 3);
    for (int y = 0; y < g.input_height; ++y) {
      uint8_t* row = &picture[static_cast<size_t>(y) * g.input_width * 3];
      for (int x = 0; x < g.input_width; ++x) {
        row[3 * x] = static_cast<uint8_t>(x + frame * 3);
        row[3 * x + 1] = static_cast<uint8_t>(y + frame);
        row[3 * x + 2] = static_cast<uint8_t>((x ^ y) + frame * 5);
      }
    }
  }

  // The number's blocks, and a red patch (left quarter, second quarter of the
  // rows) that a screenshot can be compared with.
  static void paint_counter(std::vector<uint8_t>& picture, const geometry& g, uint32_t frame) {
    const int band = g.input_height / 8;
    for (int y = 0; y < band; ++y) {
      uint8_t* row = &picture[static_cast<size_t>(y) * g.input_width * 3];
      for (int x = 0; x < g.input_width; ++x) {
        const int bit = x * counter_bits / g.input_width;
        const bool on = (frame >> (counter_bits - 1 - bit)) & 1;
        row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = on ? 255 : 0;
      }
    }
    for (int y = g.input_height / 4; y < g.input_height / 2; ++y) {
      uint8_t* row = &picture[static_cast<size_t>(y) * g.input_width * 3];
      for (int x = 0; x < g.input_width / 4; ++x) {
        row[3 * x] = 255;
        row[3 * x + 1] = row[3 * x + 2] = 0;
      }
    }
  }

  void* server_;
  std::mutex lock_;
  geometry geometry_;  // lock_
  const int fps_;
  const int jitter_percent_ =
      std::getenv("E2E_JITTER_PERCENT") ? std::atoi(std::getenv("E2E_JITTER_PERCENT")) : 0;
  std::mt19937 random_{12345};
  const bool counter_;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> pushed_{0};
};

}  // namespace

int main(int argc, char** argv) {
  geometry g{};
  int fps = 0;
  const bool counter = argc == 5 && std::string(argv[4]) == "counter";
  if ((argc != 4 && !counter) || !parse_size(argv[1], g.input_width, g.input_height) ||
      !parse_size(argv[2], g.output_width, g.output_height) ||
      std::sscanf(argv[3], "%d", &fps) != 1 || fps <= 0) {
    std::fprintf(stderr, "usage: e2e_host INPUT_WxH OUTPUT_WxH FPS [counter]\n");
    return 2;
  }
  if (const char* nofile = std::getenv("E2E_NOFILE")) {
    const rlim_t limit = static_cast<rlim_t>(std::atol(nofile));
    const rlimit lowered = {limit, limit};
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  void* server = VLRTSP_init(on_event, nullptr);
  std::thread service([server] { VLRTSP_start(server); });
  picture_source source(server, g, fps, counter);
  std::thread pusher([&source] { source.run(); });
  say("started");

  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    if (line == "reset") {
      VLRTSP_reset(server);
    } else if (line == "memory") {
      say("memory " + std::to_string(heap_bytes_in_use()) + " " +
          std::to_string(address_space_kb()));
    } else if (line.rfind("size ", 0) == 0) {
      char input[32] = {}, output[32] = {};
      geometry next{};
      if (std::sscanf(line.c_str(), "size %31s %31s", input, output) == 2 &&
          parse_size(input, next.input_width, next.input_height) &&
          parse_size(output, next.output_width, next.output_height))
        source.resize(next);
    }
    say("pushed " + std::to_string(source.pushed()));
  }
  source.stop();
  pusher.join();
  VLRTSP_shutdown(server);
  service.join();
  // After the end both stay harmless.
  std::vector<uint8_t> late(64 * 64 * 3, 128);
  VLRTSP_pushback(server, late.data(), 64, 64, 64, 64, 8, 8, 3);
  VLRTSP_reset(server);
  say("stopped");
  // Returns at the end of input, so a test can look at the process after the
  // service ended and before it exits.
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
