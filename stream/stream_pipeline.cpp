// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/stream_pipeline.h"

#include <cstdlib>
#include <cstring>

#include "server/pump_wakeup.h"
#include "server/rtsp_stream.h"
#include "stream/frame_queue.h"
#include "stream/video_encoder.h"
#include "util/band_workers.h"

// Holds the process-wide pipeline and takes it apart. A tear-down runs under intake_mutex,
// releases the main stream and then the sub-stream, each under its own pipeline_mutex, clears the
// geometry and wakes the pump. Event delivery hangs on one flag, event_notified, which lets a
// single call through each time it has been cleared.
stream_pipeline::stream_pipeline() : main(main_stream()), sub(sub_stream()) {}

stream_pipeline pipeline;

namespace {

// The pump checks encoder first under this lock, so once it is null the pump
// no longer touches the queue.
void release_encoding(picture_stream& stream) {
  frame_queue* queue = nullptr;
  {
    // Waits for a fetch in progress, since the pump holds this mutex throughout one.
    std::lock_guard<std::mutex> hold(stream.pipeline_mutex);
    delete stream.encoder;
    stream.encoder = nullptr;
    std::free(stream.last_frame);
    stream.last_frame = nullptr;
    stream.last_frame_filled = false;
    queue = stream.queue;
    stream.queue = nullptr;
  }
  delete queue;
  stream.served.parameter_sets.clear();
}

}  // namespace

void set_stream_event_callback(stream_event_callback callback, void* context) {
  pipeline.event_callback = callback;
  pipeline.event_context = context;
  pipeline.event_notified = true;
}

void teardown_pipeline() {
  std::lock_guard<std::mutex> hold(pipeline.intake_mutex);
  teardown_pipeline_locked();
}

void teardown_pipeline_locked() {
  pipeline.pipeline_ready = false;
  release_encoding(pipeline.main);
  release_encoding(pipeline.sub);
  pipeline.input_width = 0;
  pipeline.input_height = 0;
  pipeline.output_width = 0;
  pipeline.output_height = 0;
  pipeline.crop = {};
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<uint8_t>().swap(pipeline.conversion_scratch);
  pipeline.scaler = i420_scaler();
  pipeline.scale_workers.reset();
  // reported_width and reported_height stay, so a rebuild at the same size is not reported again.
  pipeline.sub_intake.width = pipeline.sub_intake.height = 0;
  pipeline.sub_intake.window = {};
  pipeline.sub_intake.scaler = i420_scaler();
  pipeline.sub_intake.pushes = 0;
  pipeline.pipeline_ready = true;
  wake_pump();
}

void notify_stream_event(bool no_data) {
  // The first caller gets false and goes on; later ones get true and return.
  if (pipeline.event_notified.exchange(true)) return;
  stream_event_callback callback = pipeline.event_callback;
  if (callback)
    callback(no_data ? VLRTSP_EVENT_NO_DATA : VLRTSP_EVENT_STREAM_FLOWING, pipeline.event_context);
}
