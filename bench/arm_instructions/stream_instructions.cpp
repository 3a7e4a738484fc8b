// Ours, whole: pictures pushed through the public API, encoded and sent to one
// UDP viewer on loopback, for counting under qemu-arm with
// instruction_count_plugin.c.
//
//   stream_instructions KIND SETTLE PICTURES
//
// After a warm-up the stream is reset and left to go quiet, so the pump has no
// picture to repeat; then SETTLE + PICTURES pictures are pushed, paced by the
// viewer: two in flight, the next pushed when the viewer has the last packet
// of the one before the one being encoded, so the queue is never empty for
// long (no repeats) nor full (no drops). The count runs from the arrival of
// picture SETTLE - 1 to that of picture SETTLE + PICTURES - 1 (marks 1 and 2);
// one more picture is pushed so that at both marks the encoder is starting on
// a new picture. The encoder's calls are counted by wrapping
// avcodec_send_frame: a call with the same buffer as the one before is a
// repeat. Needs port 554: run in a network namespace as root.
#include <dlfcn.h>

extern "C" {
#include <libavutil/frame.h>
struct AVCodecContext;
}

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/arm_instructions/input_pictures.h"
#include "bench/arm_instructions/instruction_mark.h"
#include "bench/arm_instructions/paced_viewer.h"
#include "include/vlrtsp.h"

namespace {

std::atomic<uint64_t> encoder_calls{0}, repeats{0};
std::atomic<const uint8_t*> last_picture{nullptr};

}  // namespace

// The library's calls into libavcodec come here first.
extern "C" __attribute__((visibility("default"))) int avcodec_send_frame(AVCodecContext* context,
                                                                         const AVFrame* frame) {
  using send_frame = int (*)(AVCodecContext*, const AVFrame*);
  static const send_frame real =
      reinterpret_cast<send_frame>(dlsym(RTLD_NEXT, "avcodec_send_frame"));
  if (frame) {
    ++encoder_calls;
    if (frame->data[0] == last_picture) ++repeats;
    last_picture = frame->data[0];
  }
  return real(context, frame);
}

namespace {

using namespace bench;
using std::chrono::milliseconds;

// Under qemu-arm a large picture takes seconds.
constexpr milliseconds picture_limit(120000);

struct service {
  service() {
    handle = VLRTSP_init(nullptr, nullptr);
    thread = std::thread([this] { VLRTSP_start(handle); });
  }
  ~service() {
    VLRTSP_shutdown(handle);
    thread.join();
  }
  void* handle;
  std::thread thread;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: stream_instructions KIND SETTLE PICTURES (KIND: %s)\n",
                 input_pictures::kinds());
    return 2;
  }
  input_pictures input(argv[1]);
  const int settle = std::atoi(argv[2]), pictures = std::atoi(argv[3]);
  if (!input.valid() || settle < 1 || pictures < 1) {
    std::fprintf(stderr, "stream_instructions: bad arguments\n");
    return 2;
  }
  service s;
  auto push = [&](int n) {
    input.push(n, [&](const void* data, int bit_depth, int significant_bits, int channels) {
      VLRTSP_pushback(s.handle, data, input_width, input_height, output_width, output_height,
                      bit_depth, significant_bits, channels);
    });
  };
  // Until DESCRIBE answers, so the encoder exists and the viewer can play.
  bool described = false;
  for (int n = 0; n < 600 && !described; ++n) {
    push(n);
    std::this_thread::sleep_for(milliseconds(100));
    e2e::rtsp_client probe;
    described = probe.connected() && probe.request("DESCRIBE").status == 200;
  }
  paced_viewer viewer;
  if (!described || !viewer.play()) {
    std::fprintf(stderr, "stream_instructions: the stream did not come up (root? port 554?)\n");
    return 1;
  }
  VLRTSP_reset(s.handle);
  viewer.wait_for_quiet(milliseconds(2000));
  // A buffer of the new build may have the address of the old build's last.
  last_picture = nullptr;

  const uint64_t base = viewer.markers();
  const int total = settle + pictures;
  uint64_t calls_at_start = 0, repeats_at_start = 0, bytes_at_start = 0;
  const uint64_t repeats_before = repeats;
  auto started = std::chrono::steady_clock::now();
  push(0);
  push(1);
  for (int k = 1; k <= total; ++k) {
    if (!viewer.wait_for_markers(base + uint64_t(k), picture_limit)) {
      std::fprintf(stderr, "stream_instructions: picture %d never arrived\n", k - 1);
      return 1;
    }
    if (k == settle) {
      mark_instructions(1);
      calls_at_start = encoder_calls;
      repeats_at_start = repeats;
      bytes_at_start = viewer.bytes();
      started = std::chrono::steady_clock::now();
    }
    if (k == total) {
      mark_instructions(2);
      break;
    }
    push(k + 1);
  }
  const uint64_t calls = encoder_calls - calls_at_start;
  const uint64_t window_repeats = repeats - repeats_at_start;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "pictures %d\nencoder_calls %llu\nrepeats %llu\nrepeats_in_settle %llu\n"
      "bytes_per_picture %.0f\nlost_packets %llu\nwall_ms_per_picture %.0f\n",
      pictures, static_cast<unsigned long long>(calls),
      static_cast<unsigned long long>(window_repeats),
      static_cast<unsigned long long>(repeats_at_start - repeats_before),
      double(viewer.bytes() - bytes_at_start) / pictures,
      static_cast<unsigned long long>(viewer.lost()), 1000 * seconds / pictures);
  return 0;
}
