// A camera host for the whole-library tests: loads libvlrtsp.so through its
// public header, pushes a moving test chart at 25 pictures a second until its
// standard input ends or the given number of seconds has passed, then shuts
// the service down and returns.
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

void on_event(int32_t event, void *)
{
    std::printf("event %d\n", int(event));
    std::fflush(stdout);
}

// Ramps that move one step per picture, so every picture differs.
void paint_chart(std::vector<uint8_t> &rgb, int width, int height, int picture)
{
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t *p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
            p[0] = uint8_t((x + 4 * picture) * 255 / width);
            p[1] = uint8_t(y * 255 / height);
            p[2] = uint8_t(((x / 64 + y / 64) % 2) ? 200 : 40);
        }
}

}  // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int in_w = argc > 5 ? std::atoi(argv[2]) : 1280, in_h = argc > 5 ? std::atoi(argv[3]) : 720;
    const int out_w = argc > 5 ? std::atoi(argv[4]) : 640, out_h = argc > 5 ? std::atoi(argv[5]) : 360;

    void *handle = VLRTSP_init(on_event, nullptr);
    if (!handle) {
        std::fprintf(stderr, "VLRTSP_init failed\n");
        return 1;
    }
    int32_t start_result = -1;
    std::thread service([&] { start_result = VLRTSP_start(handle); });

    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        while (std::getchar() != EOF) {
        }
        stop = true;
    });
    watcher.detach();

    std::vector<uint8_t> rgb(size_t(in_w) * size_t(in_h) * 3);
    const auto period = std::chrono::milliseconds(40);
    auto next = std::chrono::steady_clock::now();
    for (int picture = 0; picture < seconds * 25 && !stop; ++picture) {
        paint_chart(rgb, in_w, in_h, picture);
        VLRTSP_pushback(handle, rgb.data(), in_w, in_h, out_w, out_h, 8, 8, 3);
        next += period;
        std::this_thread::sleep_until(next);
    }
    VLRTSP_shutdown(handle);
    service.join();
    return start_result == 0 ? 0 : 1;
}
