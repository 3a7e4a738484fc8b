// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/access_unit_source.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "server/pump_wakeup.h"
#include "server/rtsp_stream.h"
#include "stream/frame_queue.h"
#include "stream/stream_pipeline.h"
#include "stream/video_encoder.h"
#include "util/clock.h"

namespace {

using clock_type = std::chrono::steady_clock;

bool repeat_due(const picture_stream& stream, clock_type::time_point now) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(now - stream.last_encode_time);
  return stream.last_frame_filled && elapsed.count() >= stream.repeat_us;
}

// Caller holds pipeline_mutex. A new frame becomes last_frame itself and the
// previous one goes back to the queue's free list: a swap, not a copy.
int fetch_picture(picture_stream& stream, nal_unit_slot* slots, uint32_t* timestamp) {
  frame_queue* queue = stream.queue;
  if (!queue) return 0;
  // Read before the pop: a picture whose conversion ends after it is not
  // repeated over, and a picture pushed after it has a later instant than
  // a repeat taken now.
  const bool converting = stream.picture_converting;
  const clock_type::time_point now = clock_type::now();
  // A repeat's instant, unless the pop brings a picture with its own.
  uint32_t instant = static_cast<uint32_t>(fine_milliseconds());
  uint8_t* frame = queue->pop(&instant);
  if (!frame) {
    if (converting || !repeat_due(stream, now)) return 0;
  } else {
    queue->recycle(stream.last_frame);
    stream.last_frame = frame;
    stream.last_frame_filled = true;
  }
  uint32_t encoder_ms = 0;
  const int count = stream.encoder->encode_frame(stream.last_frame, slots, &encoder_ms);
  stream.last_encode_time = now;
  *timestamp = instant;
  return count;
}

}  // namespace

int fetch_access_unit(picture_stream& stream, nal_unit_slot* slots, uint32_t* timestamp,
                      uint32_t* build, int32_t mode) {
  std::lock_guard<std::mutex> hold(stream.pipeline_mutex);
  // A tear-down clears the cache only after it deleted the encoder under
  // this lock, and a rebuild publishes the next encoder only after that
  // clear: while an encoder is here, the generation is its build's.
  *build = stream.served.parameter_sets.generation();
  if (!stream.encoder) return 0;
  if (mode == fetch_mode_parameter_sets) return stream.encoder->get_parameter_sets(slots);
  if (stream.keyframe_requested.exchange(false)) stream.encoder->force_keyframe();
  return fetch_picture(stream, slots, timestamp);
}

void request_keyframe(picture_stream& stream) { stream.keyframe_requested.store(true); }

void release_nal_units(nal_unit_slot* slots) {
  for (int i = 0; i < NAL_SLOT_COUNT; ++i) {
    std::free(slots[i].data);
    std::free(slots[i].tail_data);
  }
}

clock_type::time_point next_picture_due(picture_stream& stream, clock_type::time_point latest) {
  std::lock_guard<std::mutex> hold(stream.pipeline_mutex);
  if (stream.encoder && stream.queue && stream.queue->ready_count() > 0) return clock_type::now();
  // While a picture is being converted its push ends the wait.
  if (stream.encoder && stream.last_frame_filled && !stream.picture_converting) {
    const auto repeat_at = stream.last_encode_time + std::chrono::microseconds(stream.repeat_us);
    if (repeat_at < latest) return repeat_at;
  }
  return latest;
}

void wait_for_frame_or_deadline(picture_stream& stream, uint32_t max_wait_ms) {
  wait_for_pump_work(
      next_picture_due(stream, clock_type::now() + std::chrono::milliseconds(max_wait_ms)));
}

namespace {

class pipeline_source : public picture_source {
 public:
  explicit pipeline_source(picture_stream& stream, bool tells_host)
      : stream_(stream), tells_host_(tells_host) {}
  bool ready() override { return pipeline.pipeline_ready.load(); }
  int fetch(nal_unit_slot* slots, uint32_t* timestamp, uint32_t* build, int32_t mode) override {
    return fetch_access_unit(stream_, slots, timestamp, build, mode);
  }
  void release(nal_unit_slot* slots) override { release_nal_units(slots); }
  clock_type::time_point next_picture_due(clock_type::time_point latest) override {
    return ::next_picture_due(stream_, latest);
  }
  // The host's event tells of the main stream only.
  void report_stream_event(bool no_data) override {
    if (tells_host_) notify_stream_event(no_data);
  }
  void request_keyframe() override { ::request_keyframe(stream_); }

 private:
  picture_stream& stream_;
  const bool tells_host_;
};

}  // namespace

picture_source& pipeline_picture_source() {
  static pipeline_source source(pipeline.main, true);
  return source;
}

picture_source& substream_picture_source() {
  static pipeline_source source(pipeline.sub, false);
  return source;
}
