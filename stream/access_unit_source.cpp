#include "stream/access_unit_source.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "stream/frame_queue.h"
#include "stream/pump_wakeup.h"
#include "stream/stream_pipeline.h"
#include "stream/video_encoder.h"

namespace {

using clock_type = std::chrono::steady_clock;

bool repeat_due(clock_type::time_point now)
{
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - pipeline.last_encode_time);
    return pipeline.last_frame_filled && elapsed.count() >= REPEAT_INTERVAL_US;
}

// Caller holds pipeline_mutex.
int fetch_picture(nal_unit_slot *slots, uint32_t *timestamp)
{
    frame_queue *queue = pipeline.queue;
    if (!queue)
        return 0;
    uint8_t *frame = queue->pop();
    const clock_type::time_point now = clock_type::now();
    const uint32_t frame_size = queue->buffer_size();

    if (!pipeline.last_frame) {
        // First pull of this build. The padding lets the scaler read the
        // crop straight out of the copy.
        pipeline.last_encode_time = now;
        pipeline.last_frame = static_cast<uint8_t *>(std::malloc(size_t(frame_size) + ENCODER_INPUT_PADDING));
        if (pipeline.last_frame)
            std::memset(pipeline.last_frame + frame_size, 0, ENCODER_INPUT_PADDING);
        if (!pipeline.last_frame || !frame) {
            queue->recycle(frame);
            return 0;
        }
    } else if (!frame && !repeat_due(now)) {
        return 0;
    }
    if (frame) {
        std::memcpy(pipeline.last_frame, frame, frame_size);
        pipeline.last_frame_filled = true;
        queue->recycle(frame);
    }
    const int count = pipeline.encoder->encode_frame(pipeline.last_frame, slots, timestamp);
    pipeline.last_encode_time = now;
    return count;
}

}  // namespace

int fetch_access_unit(nal_unit_slot *slots, uint32_t *timestamp, uint32_t *reserved, int32_t mode)
{
    *reserved = 0;
    std::lock_guard<std::mutex> hold(pipeline.pipeline_mutex);
    if (!pipeline.encoder)
        return 0;
    if (mode == FETCH_PARAMETER_SETS)
        return pipeline.encoder->get_parameter_sets(slots);
    return fetch_picture(slots, timestamp);
}

void release_nal_units(nal_unit_slot *slots)
{
    for (int i = 0; i < NAL_SLOT_COUNT; ++i) {
        std::free(slots[i].data);
        std::free(slots[i].tail_data);
    }
}

void wait_for_frame_or_deadline(uint32_t max_wait_ms)
{
    const clock_type::time_point now = clock_type::now();
    clock_type::time_point deadline = now + std::chrono::milliseconds(max_wait_ms);
    {
        std::lock_guard<std::mutex> hold(pipeline.pipeline_mutex);
        if (pipeline.encoder && pipeline.queue && pipeline.queue->ready_count() > 0)
            return;
        if (pipeline.encoder && pipeline.last_frame_filled) {
            const auto repeat_at = pipeline.last_encode_time + std::chrono::microseconds(REPEAT_INTERVAL_US);
            if (repeat_at < deadline)
                deadline = repeat_at;
        }
    }
    wait_for_pump_work(deadline);
}
