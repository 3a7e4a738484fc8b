// SPDX-License-Identifier: LGPL-2.1-or-later
// A live camera on the RTSP port: synthesises a moving colour chart as a Bayer
// mosaic, demosaics it with librawproc and pushes it to libvlrtsp at a steady
// rate, printing the addresses to open and a status line every second.
// Ctrl-C (SIGINT) or SIGTERM shuts it down cleanly.
//
// Usage: vlrtsp-demo [--input WxH] [--output WxH] [--fps N] [--bits 8|16]
//                    [--seconds N] [--credentials FILE]
//
// --credentials FILE makes viewers log in with a user of FILE (htdigest's
// user:realm:HA1 lines, readable by its owner only): the demo hands it to the
// library as VLRTSP_CREDENTIALS_FILE, which a host may also set itself.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rawproc.h"
#include "vlrtsp.h"

namespace {

struct options {
  int input_width = 1920, input_height = 1080;
  int output_width = 1280, output_height = 720;
  int fps = 30;
  int bits = 8;
  int seconds = 0;  // 0: until a signal
  const char* credentials = nullptr;
};

const char credentials_variable[] = "VLRTSP_CREDENTIALS_FILE";

// Significant bits of the 16-bit mosaic, as a 12-bit sensor delivers them.
constexpr int sensor_bits = 12;

void usage(FILE* to) {
  std::fprintf(to,
               "usage: vlrtsp-demo [--input WxH] [--output WxH] [--fps N] [--bits 8|16] "
               "[--seconds N] [--credentials FILE]\n"
               "       vlrtsp-demo --help | --version\n"
               "  defaults: --input 1920x1080 --output 1280x720 --fps 30 --bits 8\n"
               "  --credentials FILE: viewers log in with a user:realm:HA1 line of FILE\n");
}

bool parse_size(const char* text, int& width, int& height) {
  char tail = 0;
  return std::sscanf(text, "%dx%d%c", &width, &height, &tail) == 2 && width >= 4 && height >= 4 &&
         width <= 8192 && height <= 8192;
}

bool parse_number(const char* text, int low, int high, int& value) {
  char* end = nullptr;
  long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
  value = static_cast<int>(parsed);
  return true;
}

bool parse_options(int argc, char** argv, options& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = value != nullptr;
    if (ok && name == "--input")
      ok = parse_size(value, out.input_width, out.input_height);
    else if (ok && name == "--output")
      ok = parse_size(value, out.output_width, out.output_height);
    else if (ok && name == "--fps")
      ok = parse_number(value, 1, 120, out.fps);
    else if (ok && name == "--bits")
      ok = parse_number(value, 8, 16, out.bits) && (out.bits == 8 || out.bits == 16);
    else if (ok && name == "--seconds")
      ok = parse_number(value, 0, 86400 * 365, out.seconds);
    else if (ok && name == "--credentials")
      out.credentials = value;
    else
      ok = false;
    if (!ok) return false;
    ++i;
  }
  return true;
}

// ---- the chart -----------------------------------------------------------

struct rgb {
  uint16_t r, g, b;
};

// Eight colour bars drifting sideways and a white square bouncing over them,
// so a viewer sees at once whether pictures move and colours are right.
class chart_mosaic {
 public:
  chart_mosaic(int width, int height, int bits)
      : width_(width),
        height_(height),
        max_(static_cast<uint16_t>((1u << bits) - 1)),
        samples_(static_cast<size_t>(width) * height),
        even_row_(width),
        odd_row_(width) {}

  // The RGGB mosaic of picture number frame.
  const std::vector<uint16_t>& render(uint64_t frame) {
    fill_bar_rows(frame);
    for (int y = 0; y < height_; ++y) {
      const std::vector<uint16_t>& row = y % 2 == 0 ? even_row_ : odd_row_;
      std::memcpy(&samples_[static_cast<size_t>(y) * width_], row.data(), row.size() * 2);
    }
    draw_square(frame);
    return samples_;
  }

 private:
  rgb bar_colour(int x) const {
    static const uint8_t bars[8][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                       {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
    const uint8_t* c = bars[(x * 8 / width_) % 8];
    const uint16_t level = static_cast<uint16_t>(max_ * 3 / 4);
    return {static_cast<uint16_t>(c[0] * level), static_cast<uint16_t>(c[1] * level),
            static_cast<uint16_t>(c[2] * level)};
  }

  // R G on even rows, G B on odd rows.
  void fill_bar_rows(uint64_t frame) {
    const int shift = static_cast<int>((frame * 4) % static_cast<uint64_t>(width_));
    for (int x = 0; x < width_; ++x) {
      const rgb c = bar_colour((x + shift) % width_);
      even_row_[x] = x % 2 == 0 ? c.r : c.g;
      odd_row_[x] = x % 2 == 0 ? c.g : c.b;
    }
  }

  static int bounce(uint64_t step, int range) {
    if (range <= 0) return 0;
    const uint64_t period = 2 * static_cast<uint64_t>(range);
    const int phase = static_cast<int>(step % period);
    return phase < range ? phase : static_cast<int>(period) - phase;
  }

  void draw_square(uint64_t frame) {
    const int side = (std::min(width_, height_) / 6) & ~1;
    const int left = bounce(frame * 6, width_ - side) & ~1;
    const int top = bounce(frame * 4, height_ - side) & ~1;
    for (int y = top; y < top + side; ++y)
      for (int x = left; x < left + side; ++x) samples_[static_cast<size_t>(y) * width_ + x] = max_;
  }

  int width_, height_;
  uint16_t max_;
  std::vector<uint16_t> samples_;
  std::vector<uint16_t> even_row_, odd_row_;
};

// ---- the camera ----------------------------------------------------------

std::atomic<uint64_t> frames_pushed{0};
std::atomic<uint64_t> events_flowing{0};
std::atomic<uint64_t> events_no_data{0};
std::atomic<bool> camera_running{true};

void on_stream_event(int32_t event, void*) {
  if (event == VLRTSP_EVENT_STREAM_FLOWING) ++events_flowing;
  if (event == VLRTSP_EVENT_NO_DATA) ++events_no_data;
}

// Demosaics one mosaic into the picture the server takes: RGB24 for an 8-bit
// sensor, RGB48 with the sensor's significant bits for a 16-bit one.
class camera {
 public:
  camera(void* server, const options& o)
      : server_(server),
        options_(o),
        chart_(o.input_width, o.input_height, o.bits == 8 ? 8 : sensor_bits),
        raw8_(o.bits == 8 ? static_cast<size_t>(o.input_width) * o.input_height : 0),
        rgb_(static_cast<size_t>(o.input_width) * o.input_height * 3 * (o.bits == 8 ? 1 : 2)) {}

  void run() {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::nanoseconds(1000000000LL / options_.fps);
    auto next = clock::now();
    for (uint64_t frame = 0; camera_running.load(); ++frame) {
      capture(frame);
      VLRTSP_pushback(server_, rgb_.data(), options_.input_width, options_.input_height,
                      options_.output_width, options_.output_height, options_.bits,
                      options_.bits == 8 ? 8 : sensor_bits, 3);
      ++frames_pushed;
      next += period;
      // A late picture starts the next one at once rather than catching up in
      // a burst.
      const auto now = clock::now();
      if (next < now) next = now;
      std::this_thread::sleep_until(next);
    }
  }

 private:
  void capture(uint64_t frame) {
    const std::vector<uint16_t>& mosaic = chart_.render(frame);
    const void* source = mosaic.data();
    if (options_.bits == 8) {
      for (size_t i = 0; i < raw8_.size(); ++i) raw8_[i] = static_cast<uint8_t>(mosaic[i]);
      source = raw8_.data();
    }
    RAWPROC_DeBayer(source, rgb_.data(), options_.input_width, options_.input_height,
                    RAWPROC_FOURCC_RGGB, options_.bits == 8 ? 8 : sensor_bits,
                    options_.bits == 8 ? RAWPROC_OUT_RGB24 : RAWPROC_OUT_RGB48, 0);
  }

  void* server_;
  options options_;
  chart_mosaic chart_;
  std::vector<uint8_t> raw8_;
  std::vector<uint8_t> rgb_;  // RGB24, or RGB48 as 16-bit values
};

// ---- reporting -----------------------------------------------------------

// With credentials, players take the user and password in the address
// (ffmpeg, ffplay, VLC) or as properties (GStreamer's rtspsrc user-id and
// user-pw).
void print_addresses() {
  const char* login = std::getenv(credentials_variable) ? "USER:PASSWORD@" : "";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
      std::printf("open rtsp://%s%s:554/  (%s)\n", login, text, entry->ifa_name);
  }
  freeifaddrs(list);
}

// Clients connected to the RTSP port, from the kernel's socket table: the
// library keeps its viewer count to itself.
int count_viewers_in(const char* table) {
  std::ifstream file(table);
  std::string line;
  std::getline(file, line);  // column titles
  int viewers = 0;
  while (std::getline(file, line)) {
    char local[64] = {}, remote[64] = {};
    unsigned state = 0;
    if (std::sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) != 3) continue;
    const char* port = std::strrchr(local, ':');
    if (state == 1 && port && std::strtoul(port + 1, nullptr, 16) == 554) ++viewers;
  }
  return viewers;
}

int count_viewers() {
  return count_viewers_in("/proc/net/tcp") + count_viewers_in("/proc/net/tcp6");
}

void print_status() {
  std::printf("frames pushed %" PRIu64 ", events: flowing %" PRIu64 " no-data %" PRIu64
              ", viewers %d\n",
              frames_pushed.load(), events_flowing.load(), events_no_data.load(), count_viewers());
  std::fflush(stdout);
}

// Returns the signal that ended the wait, or 0 when the time ran out.
int wait_for_stop(const sigset_t& signals, int seconds) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    timespec one_second = {1, 0};
    const int signal_number = sigtimedwait(&signals, nullptr, &one_second);
    if (signal_number > 0) return signal_number;
    print_status();
    if (seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds))
      return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    usage(stdout);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("vlrtsp-demo %s\n", VLRTSP_VERSION);
    return 0;
  }
  options o;
  if (!parse_options(argc, argv, o)) {
    usage(stderr);
    return 2;
  }
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the wait below takes the signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Read by VLRTSP_start; a file that cannot be used is reported on stderr
  // and keeps every viewer out.
  if (o.credentials) setenv(credentials_variable, o.credentials, 1);
  void* server = VLRTSP_init(on_stream_event, nullptr);
  if (!server) return 1;
  std::thread service([server] { VLRTSP_start(server); });
  std::printf("streaming %dx%d (%d-bit Bayer, from %dx%d) at %d fps\n", o.output_width,
              o.output_height, o.bits, o.input_width, o.input_height, o.fps);
  if (const char* file = std::getenv(credentials_variable))
    std::printf("viewers log in with a user of %s\n", file);
  print_addresses();
  std::fflush(stdout);

  camera source(server, o);
  std::thread capture([&source] { source.run(); });
  const int signal_number = wait_for_stop(signals, o.seconds);
  camera_running = false;
  capture.join();
  VLRTSP_shutdown(server);
  service.join();
  if (signal_number > 0) std::printf("stopped by %s\n", strsignal(signal_number));
  print_status();
  return 0;
}
