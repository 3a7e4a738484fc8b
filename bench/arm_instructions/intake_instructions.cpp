// SPDX-License-Identifier: LGPL-2.1-or-later
// Ours without the encoder: pushback's conversion, crop and scaling (with its
// band threads) into the queue, the queued picture taken back at once, for
// counting under qemu-arm with instruction_count_plugin.c.
//
//   intake_instructions KIND SETTLE PICTURES
//
// The count runs over PICTURES pictures after SETTLE (marks 1 and 2). Nothing
// is encoded; the pipeline's encoders are opened once at its build, before
// them. With VLRTSP_SUBSTREAM set (WxH or WxH@N, as the server start reads
// it) the intake also scales the sub-stream's pictures, taken back too.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "bench/arm_instructions/input_pictures.h"
#include "bench/arm_instructions/instruction_mark.h"
#include "stream/frame_intake.h"
#include "stream/frame_queue.h"
#include "stream/stream_pipeline.h"
#include "stream/substream_setting.h"

namespace {

using namespace bench;

void push(input_pictures& input, int n) {
  input.push(n, [](const void* data, int bit_depth, int significant_bits, int channels) {
    pushback_frame(data, input_width, input_height, output_width, output_height, bit_depth,
                   significant_bits, channels);
  });
  for (picture_stream* stream : {&pipeline.main, &pipeline.sub}) {
    std::lock_guard<std::mutex> hold(stream->pipeline_mutex);
    uint8_t* picture = stream->queue ? stream->queue->pop() : nullptr;
    if (picture) stream->queue->recycle(picture);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: intake_instructions KIND SETTLE PICTURES (KIND: %s)\n",
                 input_pictures::kinds());
    return 2;
  }
  input_pictures input(argv[1]);
  const int settle = std::atoi(argv[2]), pictures = std::atoi(argv[3]);
  if (!input.valid() || settle < 1 || pictures < 1) {
    std::fprintf(stderr, "intake_instructions: bad arguments\n");
    return 2;
  }
  if (const char* text = std::getenv(substream_variable)) {
    std::string reason;
    const substream_setting setting = parse_substream_setting(text, reason);
    if (!setting.on()) {
      std::fprintf(stderr, "intake_instructions: %s: %s\n", substream_variable, reason.c_str());
      return 2;
    }
    set_substream_setting(setting);
  }
  for (int n = 0; n < settle; ++n) push(input, n);
  mark_instructions(1);
  for (int n = settle; n < settle + pictures; ++n) push(input, n);
  mark_instructions(2);
  teardown_pipeline();
  std::printf("pictures %d\n", pictures);
  return 0;
}
