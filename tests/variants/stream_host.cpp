// SPDX-License-Identifier: LGPL-2.1-or-later
// A camera host for the whole-library tests: loads libvlrtsp.so through its
// public header, pushes a moving test chart at 25 pictures a second until its
// standard input ends or the given number of seconds has passed, then shuts
// the service down and returns. A line "size OUT_W OUT_H" on standard input
// changes the output size from the next picture on.
// Usage: stream_host SECONDS [IN_W IN_H OUT_W OUT_H]
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "vlrtsp.h"

namespace {

void on_event(int32_t event, void*) {
  std::printf("event %d\n", int(event));
  std::fflush(stdout);
}

// Ramps that move one step per picture, so every picture differs.
void paint_chart(std::vector<uint8_t>& rgb, int width, int height, int picture) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
      p[0] = uint8_t((x + 4 * picture) * 255 / width);
      p[1] = uint8_t(y * 255 / height);
      p[2] = uint8_t(((x / 64 + y / 64) % 2) ? 200 : 40);
    }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int in_w = argc > 5 ? std::atoi(argv[2]) : 1280, in_h = argc > 5 ? std::atoi(argv[3]) : 720;
  const int first_w = argc > 5 ? std::atoi(argv[4]) : 640,
            first_h = argc > 5 ? std::atoi(argv[5]) : 360;
  // Width and height in one word, so a picture never gets half a change.
  std::atomic<uint32_t> out_size{uint32_t(first_w) << 16 | uint32_t(first_h)};

  void* handle = VLRTSP_init(on_event, nullptr);
  if (!handle) {
    std::fprintf(stderr, "VLRTSP_init failed\n");
    return 1;
  }
  int32_t start_result = -1;
  std::thread service([&] { start_result = VLRTSP_start(handle); });

  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    char line[64];
    int w = 0, h = 0;
    while (std::fgets(line, sizeof line, stdin)) {
      if (std::sscanf(line, "size %d %d", &w, &h) == 2) {
        out_size = uint32_t(w) << 16 | uint32_t(h & 0xFFFF);
      }
    }
    stop = true;
  });
  watcher.detach();

  std::vector<uint8_t> rgb(size_t(in_w) * size_t(in_h) * 3);
  const auto period = std::chrono::milliseconds(40);
  auto next = std::chrono::steady_clock::now();
  for (int picture = 0; picture < seconds * 25 && !stop; ++picture) {
    paint_chart(rgb, in_w, in_h, picture);
    const uint32_t size = out_size.load();
    VLRTSP_pushback(handle, rgb.data(), in_w, in_h, int32_t(size >> 16), int32_t(size & 0xFFFF), 8,
                    8, 3);
    next += period;
    std::this_thread::sleep_until(next);
  }
  VLRTSP_shutdown(handle);
  service.join();
  return start_result == 0 ? 0 : 1;
}
