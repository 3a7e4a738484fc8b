#include "stream/frame_intake.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "server/pump_wakeup.h"
#include "server/rtsp.h"
#include "stream/frame_queue.h"
#include "stream/stream_pipeline.h"
#include "stream/video_encoder.h"

namespace {

constexpr uint32_t significant_bits_allowed = 0x15501;  // 0, 8, 10, 12, 14, 16

uint64_t host_buffer_size(const frame_description& frame) {
  return uint64_t(frame.input_width) * uint64_t(frame.input_height) * uint64_t(frame.channels) *
         uint64_t(frame.bit_depth / 8);
}

// Sizes are computed in 64 bits: on a 32-bit board size_t would wrap and turn
// a huge frame into a small allocation.
bool sizes_fit(const frame_description& frame) {
  const uint64_t limit = SIZE_MAX < UINT32_MAX ? SIZE_MAX : UINT32_MAX;
  const uint64_t row_bytes = frame_buffer_size(frame.input_width, 1);
  return host_buffer_size(frame) <= SIZE_MAX && row_bytes <= INT32_MAX &&
         frame_buffer_size(frame.input_width, frame.input_height) + encoder_input_padding <= limit;
}

bool same_geometry(const frame_description& frame) {
  return frame.input_width == pipeline.input_width && frame.input_height == pipeline.input_height &&
         frame.output_width == pipeline.output_width &&
         frame.output_height == pipeline.output_height;
}

// The host's buffer need not be 2-byte aligned: samples are read bytewise
// (one load where the machine allows unaligned ones).
uint16_t read_sample(const uint8_t* at) {
  uint16_t sample;
  std::memcpy(&sample, at, sizeof sample);
  return sample;
}

// floor(n / divisor) for every n below 2^24 (a sample times 255) as one
// multiply and shift. ARMv7 boards without a divide instruction would
// otherwise call a library division for every sample. The multiplier is
// ceil(2^(24 + l) / divisor) with 2^l the first power of two not below the
// divisor, which makes the quotient exact over that whole range.
class sample_divider {
 public:
  explicit sample_divider(uint32_t divisor) {
    unsigned l = 0;
    while ((uint32_t(1) << l) < divisor) ++l;
    shift_ = 24 + l;
    multiplier_ = uint32_t(((uint64_t(1) << shift_) + divisor - 1) / divisor);
  }
  uint32_t operator()(uint32_t n) const { return uint32_t((uint64_t(n) * multiplier_) >> shift_); }

 private:
  uint32_t multiplier_;
  unsigned shift_;
};

void convert_16bit(const uint8_t* in, uint8_t* out, size_t samples, int32_t copies,
                   int32_t significant_bits) {
  const int32_t max = int32_t(uint32_t(std::pow(2.0, significant_bits) - 1.0) & 0xFFFF);
  const sample_divider divide_by_max{uint32_t(max)};
  for (size_t i = 0; i < samples; ++i) {
    const uint8_t value = uint8_t(divide_by_max(uint32_t(read_sample(in + 2 * i)) * 255));
    for (int32_t c = 0; c < copies; ++c) *out++ = value;
  }
}

void convert_8bit_grey(const uint8_t* in, uint8_t* out, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    out[0] = out[1] = out[2] = in[i];
    out += 3;
  }
}

// Caller holds intake_mutex.
void rebuild_pipeline(const frame_description& frame) {
  teardown_pipeline_locked();
  pipeline.input_width = frame.input_width;
  pipeline.input_height = frame.input_height;
  pipeline.output_width = frame.output_width;
  pipeline.output_height = frame.output_height;

  // A failed initialisation leaves a silent encoder: frames still pass
  // through the queue and yield nothing.
  auto* encoder = new (std::nothrow) video_encoder;
  if (encoder)
    encoder->enc_init(frame.input_width, frame.input_height, frame.output_width,
                      frame.output_height);
  const auto size = uint32_t(frame_buffer_size(frame.input_width, frame.input_height));
  // Padded for the encoder: the pump hands popped buffers to it as they are.
  auto* queue = new (std::nothrow) frame_queue(size, false, encoder_input_padding);
  {
    std::lock_guard<std::mutex> hold(pipeline.pipeline_mutex);
    pipeline.encoder = encoder;
    pipeline.queue = queue;
  }
  pipeline.event_notified = false;
  rtp_payload_limit = payload_limit_for_width(frame.output_width, rtp_payload_limit);
}

}  // namespace

bool frame_is_acceptable(const frame_description& frame) {
  if (!frame.data || frame.input_width <= 0 || frame.input_height <= 0 || frame.output_width <= 0 ||
      frame.output_height <= 0)
    return false;
  if (frame.bit_depth != 8 && frame.bit_depth != 16) return false;
  if (frame.significant_bits < 0 || frame.significant_bits > 16 ||
      !(significant_bits_allowed >> frame.significant_bits & 1))
    return false;
  if (frame.bit_depth == 16 && frame.significant_bits == 0) return false;
  if (frame.channels != 1 && frame.channels != 3) return false;
  return sizes_fit(frame);
}

void convert_to_rgb24(const frame_description& frame, uint8_t* out) {
  const size_t pixels = size_t(frame.input_width) * size_t(frame.input_height);
  if (frame.bit_depth == 16) {
    const int32_t copies = frame.channels == 1 ? 3 : 1;
    convert_16bit(static_cast<const uint8_t*>(frame.data), out, pixels * size_t(frame.channels),
                  copies, frame.significant_bits);
  } else if (frame.channels == 3) {
    // Rows carry no padding on either side, so the frame is one block.
    std::memcpy(out, frame.data, pixels * 3);
  } else {
    convert_8bit_grey(static_cast<const uint8_t*>(frame.data), out, pixels);
  }
}

int32_t payload_limit_for_width(int32_t output_width, int32_t current) {
  switch (output_width) {
    case 320:
      return 200;
    case 480:
      return 400;
    case 640:
      return 700;
    case 1280:
    case 1920:
      return 1440;
    default:
      return current;
  }
}

void pushback_frame(const void* data, int32_t input_width, int32_t input_height,
                    int32_t output_width, int32_t output_height, int32_t bit_depth,
                    int32_t significant_bits, int32_t channels) {
  const frame_description frame = {data,          input_width, input_height,     output_width,
                                   output_height, bit_depth,   significant_bits, channels};
  if (!frame_is_acceptable(frame)) return;
  {
    std::lock_guard<std::mutex> hold(pipeline.intake_mutex);
    if (!same_geometry(frame)) rebuild_pipeline(frame);
    frame_queue* queue = pipeline.queue;
    if (!queue) return;
    uint8_t* buffer = queue->acquire();
    if (!buffer) return;
    convert_to_rgb24(frame, buffer);
    queue->push(buffer);
  }
  wake_pump();
}
