// SPDX-License-Identifier: LGPL-2.1-or-later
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
// avcodec_send_frame, per stream (told apart by the picture's width): a call
// with the same buffer as that stream's one before is a repeat. With
// VLRTSP_SUBSTREAM set (the library reads it at start) a second UDP viewer
// plays the sub-stream and its figures are printed too. Needs port 554: run
// in a network namespace as root.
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

// What the wrapper saw of one stream's encoder.
struct encoder_calls_of {
  std::atomic<uint64_t> calls{0}, repeats{0};
  std::atomic<const uint8_t*> last_picture{nullptr};

  void count(const uint8_t* picture) {
    ++calls;
    if (picture == last_picture) ++repeats;
    last_picture = picture;
  }
};

encoder_calls_of main_calls, sub_calls;

}  // namespace

// The library's calls into libavcodec come here first.
extern "C" __attribute__((visibility("default"))) int avcodec_send_frame(AVCodecContext* context,
                                                                         const AVFrame* frame) {
  using send_frame = int (*)(AVCodecContext*, const AVFrame*);
  static const send_frame real =
      reinterpret_cast<send_frame>(dlsym(RTLD_NEXT, "avcodec_send_frame"));
  if (frame) (frame->width == bench::output_width ? main_calls : sub_calls).count(frame->data[0]);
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
  const char* substream = std::getenv("VLRTSP_SUBSTREAM");
  const bool with_sub = substream && *substream;
  // Until DESCRIBE answers (of both streams), so the encoders exist and the
  // viewers can play.
  bool described = false;
  for (int n = 0; n < 600 && !described; ++n) {
    push(n);
    std::this_thread::sleep_for(milliseconds(100));
    path_client main_probe(""), sub_probe("sub");
    described = main_probe.connected() && main_probe.request("DESCRIBE") == 200 &&
                (!with_sub || (sub_probe.connected() && sub_probe.request("DESCRIBE") == 200));
  }
  paced_viewer viewer;
  paced_viewer sub_viewer("sub");
  if (!described || !viewer.play() || (with_sub && !sub_viewer.play())) {
    std::fprintf(stderr, "stream_instructions: the stream did not come up (root? port 554?)\n");
    return 1;
  }
  VLRTSP_reset(s.handle);
  viewer.wait_for_quiet(milliseconds(2000));
  sub_viewer.wait_for_quiet(milliseconds(2000));
  // A buffer of the new build may have the address of the old build's last.
  main_calls.last_picture = nullptr;
  sub_calls.last_picture = nullptr;

  const uint64_t base = viewer.markers();
  const int total = settle + pictures;
  uint64_t calls_at_start = 0, repeats_at_start = 0, bytes_at_start = 0;
  uint64_t sub_calls_at_start = 0, sub_repeats_at_start = 0, sub_bytes_at_start = 0;
  const uint64_t repeats_before = main_calls.repeats;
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
      calls_at_start = main_calls.calls;
      repeats_at_start = main_calls.repeats;
      bytes_at_start = viewer.bytes();
      sub_calls_at_start = sub_calls.calls;
      sub_repeats_at_start = sub_calls.repeats;
      sub_bytes_at_start = sub_viewer.bytes();
      started = std::chrono::steady_clock::now();
    }
    if (k == total) {
      mark_instructions(2);
      break;
    }
    push(k + 1);
  }
  const uint64_t calls = main_calls.calls - calls_at_start;
  const uint64_t window_repeats = main_calls.repeats - repeats_at_start;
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
  if (with_sub)
    std::printf(
        "sub_encoder_calls %llu\nsub_repeats %llu\nsub_bytes_per_picture %.0f\n"
        "sub_lost_packets %llu\n",
        static_cast<unsigned long long>(sub_calls.calls - sub_calls_at_start),
        static_cast<unsigned long long>(sub_calls.repeats - sub_repeats_at_start),
        double(sub_viewer.bytes() - sub_bytes_at_start) / pictures,
        static_cast<unsigned long long>(sub_viewer.lost()));
  return 0;
}
