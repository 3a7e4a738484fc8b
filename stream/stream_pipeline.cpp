#include "stream/stream_pipeline.h"

#include <cstdlib>
#include <cstring>

#include "stream/frame_queue.h"
#include "stream/pump_wakeup.h"
#include "stream/video_encoder.h"

stream_pipeline pipeline;
parameter_set_cache parameter_sets;

parameter_set_cache::entry &parameter_set_cache::slot(parameter_set_kind kind)
{
    switch (kind) {
    case parameter_set_kind::vps:
        return vps_;
    case parameter_set_kind::sps:
        return sps_;
    case parameter_set_kind::pps:
        break;
    }
    return pps_;
}

const parameter_set_cache::entry &parameter_set_cache::slot(parameter_set_kind kind) const
{
    return const_cast<parameter_set_cache *>(this)->slot(kind);
}

bool parameter_set_cache::store(parameter_set_kind kind, const uint8_t *bytes, uint32_t size)
{
    return store(kind, bytes, size, generation());
}

uint32_t parameter_set_cache::generation() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return generation_;
}

bool parameter_set_cache::store(parameter_set_kind kind, const uint8_t *bytes, uint32_t size,
                                uint32_t build_generation)
{
    uint8_t *copy = nullptr;
    if (bytes && size > 0) {
        copy = static_cast<uint8_t *>(std::malloc(size));
        if (copy)
            std::memcpy(copy, bytes, size);
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (build_generation != generation_) {
        std::free(copy);
        return false;
    }
    entry &e = slot(kind);
    std::free(e.data);
    e.data = copy;
    e.size = copy ? size : 0;
    return copy != nullptr;
}

bool parameter_set_cache::has_sps_and_pps() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return sps_.data && sps_.size > 0 && pps_.data && pps_.size > 0;
}

bool parameter_set_cache::copy(parameter_set_copy &out) const
{
    return copy(out, generation());
}

bool parameter_set_cache::copy(parameter_set_copy &out, uint32_t build_generation) const
{
    std::lock_guard<std::mutex> hold(lock_);
    out.sps.assign(sps_.data, sps_.data + sps_.size);
    out.pps.assign(pps_.data, pps_.data + pps_.size);
    out.vps.assign(vps_.data, vps_.data + vps_.size);
    return build_generation == generation_ && !out.sps.empty() && !out.pps.empty();
}

void parameter_set_cache::clear()
{
    std::lock_guard<std::mutex> hold(lock_);
    for (entry *e : {&sps_, &pps_, &vps_}) {
        std::free(e->data);
        *e = entry{};
    }
    ++generation_;
}

void set_stream_event_callback(stream_event_callback callback, void *context)
{
    pipeline.event_callback = callback;
    pipeline.event_context = context;
    pipeline.event_notified = true;
}

void teardown_pipeline()
{
    std::lock_guard<std::mutex> hold(pipeline.intake_mutex);
    teardown_pipeline_locked();
}

void teardown_pipeline_locked()
{
    pipeline.pipeline_ready = false;
    frame_queue *queue = nullptr;
    {
        // The pump checks encoder first under this lock, so once it is null
        // the pump no longer touches the queue.
        std::lock_guard<std::mutex> hold(pipeline.pipeline_mutex);
        delete pipeline.encoder;
        pipeline.encoder = nullptr;
        std::free(pipeline.last_frame);
        pipeline.last_frame = nullptr;
        pipeline.last_frame_filled = false;
        queue = pipeline.queue;
        pipeline.queue = nullptr;
    }
    delete queue;
    parameter_sets.clear();
    pipeline.input_width = 0;
    pipeline.input_height = 0;
    pipeline.output_width = 0;
    pipeline.output_height = 0;
    pipeline.pipeline_ready = true;
    wake_pump();
}

void notify_stream_event(bool no_data)
{
    if (pipeline.event_notified.exchange(true))
        return;
    stream_event_callback callback = pipeline.event_callback;
    if (callback)
        callback(no_data ? VLRTSP_EVENT_NO_DATA : VLRTSP_EVENT_STREAM_FLOWING, pipeline.event_context);
}
