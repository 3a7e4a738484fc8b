// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/frame_intake.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "lattice/core/usys_service.h"
#include "server/pump_wakeup.h"
#include "server/rtsp.h"
#include "server/rtsp_stream.h"
#include "stream/access_unit_source.h"
#include "stream/frame_queue.h"
#include "stream/stream_pipeline.h"
#include "stream/substream_setting.h"
#include "stream/video_encoder.h"
#include "util/band_workers.h"
#include "util/clock.h"
#include "util/cpu_features.h"

namespace {

constexpr uint32_t significant_bits_allowed = 0x15501;  // 0, 8, 10, 12, 14, 16
// Scaling splits a picture into at most this many bands, one per processor.
constexpr int most_scale_bands = 4;

int scale_bands() { return pipeline.scale_workers ? pipeline.scale_workers->bands() : 1; }

uint64_t host_buffer_size(const frame_description& frame) {
  return uint64_t(frame.input_width) * uint64_t(frame.input_height) * uint64_t(frame.channels) *
         uint64_t(frame.bit_depth / 8);
}

// Sizes are computed in 64 bits: on a 32-bit board size_t would wrap and turn
// a huge frame into a small allocation.
bool sizes_fit(const frame_description& frame) {
  const uint64_t limit = SIZE_MAX < UINT32_MAX ? SIZE_MAX : UINT32_MAX;
  const uint64_t row_bytes = frame_buffer_size(frame.input_width, 1);
  // The bound of the frame as packed RGB is kept, though only its crop is
  // queued now, so hosts see the same frames accepted as always.
  return host_buffer_size(frame) <= SIZE_MAX && row_bytes <= INT32_MAX &&
         frame_buffer_size(frame.input_width, frame.input_height) + encoder_input_padding <= limit;
}

bool same_geometry(const frame_description& frame) {
  return frame.input_width == pipeline.input_width && frame.input_height == pipeline.input_height &&
         frame.output_width == pipeline.output_width &&
         frame.output_height == pipeline.output_height;
}

// Room for the conversion of this frame's samples, which may differ from the
// last frame's at the same geometry. Caller holds intake_mutex.
bool scratch_fits(const frame_description& frame) {
  const auto size = size_t(conversion_scratch_size(frame, pipeline.crop)) * size_t(scale_bands());
  if (pipeline.conversion_scratch.size() >= size) return true;
  try {
    pipeline.conversion_scratch.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The bands of the conversion with scaling: this thread and a helper for
// each further processor. Caller holds intake_mutex.
bool build_scaler(const frame_description& frame) {
  auto workers = std::unique_ptr<band_workers>(new (std::nothrow) band_workers);
  if (!workers) return false;
  const int bands = workers->start(std::min(online_processors(), most_scale_bands));
  if (!pipeline.scaler.init(pipeline.crop.width, pipeline.crop.height, frame.output_width,
                            frame.output_height, bands))
    return false;
  pipeline.scale_workers = std::move(workers);
  return true;
}

// Each band converts and scales its share of the output rows, with scratch
// of its own. Caller holds intake_mutex.
void convert_in_bands(const frame_description& frame, uint8_t* buffer) {
  struct picture_job {
    const frame_description& frame;
    uint8_t* buffer;
    size_t scratch;
  } const job = {frame, buffer, size_t(conversion_scratch_size(frame, pipeline.crop))};
  // One pointer captured, so the job fits in the function object's own room
  // and a picture allocates nothing for it.
  pipeline.scale_workers->run([at = &job](int band) {
    convert_band_to_scaled_i420(at->frame, pipeline.crop, pipeline.scaler, band,
                                pipeline.conversion_scratch.data() + size_t(band) * at->scratch,
                                at->buffer);
  });
}

// Tells the owner once per change that the sub-stream follows a main
// output smaller than its own size, and when it has its own size again.
void report_substream_size(const substream_setting& setting, int32_t width, int32_t height) {
  substream_intake& sub = pipeline.sub_intake;
  const bool follows = width != setting.width || height != setting.height;
  if (width == sub.reported_width && height == sub.reported_height) return;
  if (!follows && sub.reported_width == 0) return;
  sub.reported_width = follows ? width : 0;
  sub.reported_height = follows ? height : 0;
  usys_service* service = current_service();
  if (!service) return;
  const std::string wanted = std::to_string(setting.width) + "x" + std::to_string(setting.height);
  if (follows)
    service->report_warning(std::string(substream_variable) + " " + wanted +
                            " is larger than the main stream; the sub-stream is " +
                            std::to_string(width) + "x" + std::to_string(height) +
                            " until the main stream grows");
  else
    service->report_warning(std::string(substream_variable) + ": the sub-stream is " + wanted +
                            " again");
}

// The sub-stream's size for a main output: the setting's, or the main
// output's (even) while that is smaller.
void choose_substream_size(const substream_setting& setting, const frame_description& frame,
                           int32_t& width, int32_t& height) {
  width = setting.width;
  height = setting.height;
  if (frame.output_width < width || frame.output_height < height) {
    width = frame.output_width & ~1;
    height = frame.output_height & ~1;
  }
}

// The sub-stream of a build whose main stream encodes: its scaler from the
// main picture, its encoder and its queue. Anything that fails leaves this
// build without one. Caller holds intake_mutex.
void build_substream(const frame_description& frame) {
  const substream_setting setting = current_substream_setting();
  if (!setting.on()) return;
  int32_t width = 0, height = 0;
  choose_substream_size(setting, frame, width, height);
  report_substream_size(setting, width, height);
  if (width < 2 || height < 2) return;
  substream_intake& sub = pipeline.sub_intake;
  crop_geometry window = compute_crop(frame.output_width, frame.output_height, width, height);
  window.x &= ~1;
  window.y &= ~1;
  auto encoder = std::unique_ptr<video_encoder>(new (std::nothrow) video_encoder);
  if (!encoder || !sub.scaler.init(window.width, window.height, width, height)) return;
  if (!encoder->enc_init(frame.output_width, frame.output_height, width, height)) return;
  auto* queue = new (std::nothrow)
      frame_queue(uint32_t(i420_buffer_size(width, height)), false, encoder_input_padding);
  if (!queue) return;
  sub.width = width;
  sub.height = height;
  sub.every = setting.every;
  sub.window = window;
  sub.pushes = 0;
  {
    std::lock_guard<std::mutex> hold(pipeline.sub.pipeline_mutex);
    pipeline.sub.encoder = encoder.release();
    pipeline.sub.queue = queue;
    pipeline.sub.repeat_us =
        std::min(repeat_interval_us * setting.every, longest_repeat_interval_us);
  }
  std::atomic<int32_t>& limit = sub_stream().hub.payload_limit;
  limit = payload_limit_for_width(width, limit);
}

// Every Nth main picture, scaled into the sub-stream's queue with the main
// picture's instant. The main picture is still queued, so it stays
// allocated while it is read here. Caller holds intake_mutex.
void push_substream_picture(const uint8_t* main_picture, uint32_t instant_ms) {
  substream_intake& sub = pipeline.sub_intake;
  frame_queue* queue = pipeline.sub.queue;
  if (sub.width == 0 || !queue) return;
  if (sub.pushes++ % uint32_t(sub.every) != 0) return;
  uint8_t* buffer = queue->acquire();
  if (!buffer) return;
  pipeline.sub.picture_converting = true;
  sub.scaler.scale_window(
      main_picture, {pipeline.output_width, pipeline.output_height, sub.window.x, sub.window.y},
      buffer);
  queue->push(buffer, instant_ms);
  pipeline.sub.picture_converting = false;
  wake_pump();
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
  const crop_geometry crop =
      compute_crop(frame.input_width, frame.input_height, frame.output_width, frame.output_height);
  pipeline.crop = crop;
  // Pictures are queued at the output size, which only a working encoder
  // vouches for; a silent one is fed the crop as it is. An empty crop queues
  // nothing, and a scaler that cannot be built leaves no queue.
  const bool empty = crop.width <= 0 || crop.height <= 0;
  const bool encodes = encoder && encoder->initialised();
  const uint64_t picture_size = encodes ? i420_buffer_size(frame.output_width, frame.output_height)
                                        : i420_buffer_size(crop.width, crop.height);
  const bool scales =
      encodes && (crop.width != frame.output_width || crop.height != frame.output_height);
  const bool scaler_ready = empty || !scales || build_scaler(frame);
  const bool fits = picture_size + encoder_input_padding <= UINT32_MAX;
  const auto size = empty || !fits ? 0u : uint32_t(picture_size);
  // Padded for the encoder: the pump hands popped buffers to it as they are.
  auto* queue =
      scaler_ready ? new (std::nothrow) frame_queue(size, false, encoder_input_padding) : nullptr;
  {
    std::lock_guard<std::mutex> hold(pipeline.main.pipeline_mutex);
    pipeline.main.encoder = encoder;
    pipeline.main.queue = queue;
  }
  pipeline.event_notified = false;
  std::atomic<int32_t>& limit = main_stream().hub.payload_limit;
  limit = payload_limit_for_width(frame.output_width, limit);
  if (encodes && queue && !empty) build_substream(frame);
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
    frame_queue* queue = pipeline.main.queue;
    // An empty crop (a frame far narrower than the output's aspect) has
    // nothing to stream.
    if (!queue || queue->buffer_size() == 0) return;
    if (!scratch_fits(frame)) return;
    uint8_t* buffer = queue->acquire();
    if (!buffer) return;
    pipeline.main.picture_converting = true;
    if (pipeline.scale_workers)
      convert_in_bands(frame, buffer);
    else
      convert_to_i420(frame, pipeline.crop, pipeline.conversion_scratch.data(), buffer);
    const auto instant = static_cast<uint32_t>(fine_milliseconds());
    const bool queued = queue->push(buffer, instant);
    pipeline.main.picture_converting = false;
    // The main picture goes first; the sub-stream's is made while the pump
    // encodes it.
    wake_pump();
    if (queued) push_substream_picture(buffer, instant);
  }
}
