#include "stream/access_unit_source.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "server/pump_wakeup.h"
#include "stream/frame_queue.h"
#include "stream/stream_pipeline.h"
#include "stream/video_encoder.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Set by the pump, taken by the next fetch of a picture, which hands it to
// the encoder of the build it finds.
std::atomic<bool> keyframe_requested{false};

bool repeat_due(clock_type::time_point now) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(now - pipeline.last_encode_time);
  return pipeline.last_frame_filled && elapsed.count() >= repeat_interval_us;
}

// Caller holds pipeline_mutex. A new frame becomes last_frame itself and the
// previous one goes back to the queue's free list: a swap, not a copy.
int fetch_picture(nal_unit_slot* slots, uint32_t* timestamp) {
  frame_queue* queue = pipeline.queue;
  if (!queue) return 0;
  // Read before the pop: a picture whose conversion ends after it is not
  // repeated over.
  const bool converting = pipeline.picture_converting;
  uint8_t* frame = queue->pop();
  const clock_type::time_point now = clock_type::now();
  if (!frame) {
    if (converting || !repeat_due(now)) return 0;
  } else {
    queue->recycle(pipeline.last_frame);
    pipeline.last_frame = frame;
    pipeline.last_frame_filled = true;
  }
  const int count = pipeline.encoder->encode_frame(pipeline.last_frame, slots, timestamp);
  pipeline.last_encode_time = now;
  return count;
}

}  // namespace

int fetch_access_unit(nal_unit_slot* slots, uint32_t* timestamp, uint32_t* build, int32_t mode) {
  std::lock_guard<std::mutex> hold(pipeline.pipeline_mutex);
  // A tear-down clears the cache only after it deleted the encoder under
  // this lock, and a rebuild publishes the next encoder only after that
  // clear: while an encoder is here, the generation is its build's.
  *build = parameter_sets.generation();
  if (!pipeline.encoder) return 0;
  if (mode == fetch_mode_parameter_sets) return pipeline.encoder->get_parameter_sets(slots);
  if (keyframe_requested.exchange(false)) pipeline.encoder->force_keyframe();
  return fetch_picture(slots, timestamp);
}

void request_keyframe() { keyframe_requested.store(true); }

void release_nal_units(nal_unit_slot* slots) {
  for (int i = 0; i < NAL_SLOT_COUNT; ++i) {
    std::free(slots[i].data);
    std::free(slots[i].tail_data);
  }
}

void wait_for_frame_or_deadline(uint32_t max_wait_ms) {
  const clock_type::time_point now = clock_type::now();
  clock_type::time_point deadline = now + std::chrono::milliseconds(max_wait_ms);
  {
    std::lock_guard<std::mutex> hold(pipeline.pipeline_mutex);
    if (pipeline.encoder && pipeline.queue && pipeline.queue->ready_count() > 0) return;
    // While a picture is being converted its push ends the wait.
    if (pipeline.encoder && pipeline.last_frame_filled && !pipeline.picture_converting) {
      const auto repeat_at =
          pipeline.last_encode_time + std::chrono::microseconds(repeat_interval_us);
      if (repeat_at < deadline) deadline = repeat_at;
    }
  }
  wait_for_pump_work(deadline);
}

namespace {

class pipeline_source : public picture_source {
 public:
  bool ready() override { return pipeline.pipeline_ready.load(); }
  int fetch(nal_unit_slot* slots, uint32_t* timestamp, uint32_t* build, int32_t mode) override {
    return fetch_access_unit(slots, timestamp, build, mode);
  }
  void release(nal_unit_slot* slots) override { release_nal_units(slots); }
  void wait_for_picture(uint32_t max_wait_ms) override { wait_for_frame_or_deadline(max_wait_ms); }
  void report_stream_event(bool no_data) override { notify_stream_event(no_data); }
  void request_keyframe() override { ::request_keyframe(); }
};

}  // namespace

picture_source& pipeline_picture_source() {
  static pipeline_source source;
  return source;
}
