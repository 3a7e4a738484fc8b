// Ours without the encoder: pushback's conversion, crop and scaling (with its
// band threads) into the queue, the queued picture taken back at once, for
// counting under qemu-arm with instruction_count_plugin.c.
//
//   intake_instructions KIND SETTLE PICTURES
//
// The count runs over PICTURES pictures after SETTLE (marks 1 and 2). Nothing
// is encoded; the pipeline's encoder is opened once at its build, before them.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "bench/arm_instructions/input_pictures.h"
#include "bench/arm_instructions/instruction_mark.h"
#include "stream/frame_intake.h"
#include "stream/frame_queue.h"
#include "stream/stream_pipeline.h"

namespace {

using namespace bench;

void push(input_pictures& input, int n) {
  input.push(n, [](const void* data, int bit_depth, int significant_bits, int channels) {
    pushback_frame(data, input_width, input_height, output_width, output_height, bit_depth,
                   significant_bits, channels);
  });
  std::lock_guard<std::mutex> hold(pipeline.main.pipeline_mutex);
  if (pipeline.main.queue) pipeline.main.queue->recycle(pipeline.main.queue->pop());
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
  for (int n = 0; n < settle; ++n) push(input, n);
  mark_instructions(1);
  for (int n = settle; n < settle + pictures; ++n) push(input, n);
  mark_instructions(2);
  teardown_pipeline();
  std::printf("pictures %d\n", pictures);
  return 0;
}
