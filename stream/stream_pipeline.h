// Process-wide state of the frame pipeline, shared by the host's threads
// (pushback, reset, finish), the pump thread (fetch, events, parameter sets)
// and the RTSP side (DESCRIBE reads the parameter sets).
//
// Locks, taken in this order when more than one is held:
//   intake_mutex   -> pipeline_mutex -> a frame queue's ready or free lock.
// The parameter-set cache has a leaf lock of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "vlrtsp.h"  // stream_event_callback and the event codes

class frame_queue;
class video_encoder;

struct stream_pipeline {
    // Serialises pushback with reset and finish: the host may call them from
    // different threads, and both rebuild or free the queue. Guards the
    // geometry below.
    std::mutex intake_mutex;
    int32_t input_width = 0;
    int32_t input_height = 0;
    int32_t output_width = 0;
    int32_t output_height = 0;

    // Guards encoder, last_frame, last_frame_filled and last_encode_time;
    // the pump thread holds it for a whole fetch. queue is written under it
    // too, and read by the pump only after it saw an encoder under it.
    std::mutex pipeline_mutex;
    video_encoder *encoder = nullptr;
    frame_queue *queue = nullptr;
    uint8_t *last_frame = nullptr;
    bool last_frame_filled = false;  // last_frame holds a frame (a queue buffer)
    std::chrono::steady_clock::time_point last_encode_time{};

    std::atomic<bool> event_notified{false};
    std::atomic<stream_event_callback> event_callback{nullptr};
    std::atomic<void *> event_context{nullptr};

    // 0 only while a tear-down runs; the pump pulls only while it is true.
    std::atomic<bool> pipeline_ready{false};

    // Largest NAL body bytes per RTP packet: set by the host thread at each
    // build, read by the pump thread.
    std::atomic<int32_t> rtp_payload_limit{1440};
};

extern stream_pipeline pipeline;

enum class parameter_set_kind { vps, sps, pps };

// Copies of the parameter sets taken under the cache's lock.
struct parameter_set_copy {
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    std::vector<uint8_t> vps;
};

// The stream's SPS, PPS and VPS, each one NAL unit without start code,
// NAL header included. The pump thread fills it, the tear-down empties it and
// DESCRIBE copies it; every access takes the lock.
class parameter_set_cache {
public:
    // Replaces the entry with a malloc copy of size bytes. False when the copy
    // could not be made; the entry is then empty.
    bool store(parameter_set_kind kind, const uint8_t *bytes, uint32_t size);
    // The same, unless the cache was cleared since generation() returned
    // build_generation: a tear-down between the pump's fetch and its store
    // would otherwise leave the old encoder's sets for the new build.
    bool store(parameter_set_kind kind, const uint8_t *bytes, uint32_t size, uint32_t build_generation);
    // Changes at every clear.
    uint32_t generation() const;
    // True when SPS and PPS are both present with a nonzero length.
    bool has_sps_and_pps() const;
    // Copies all three entries (empty ones stay empty). False when SPS or PPS
    // is missing; out is filled either way.
    bool copy(parameter_set_copy &out) const;
    // The same, but false also when the cache was cleared since generation()
    // returned build_generation: the sets it holds are then another build's.
    bool copy(parameter_set_copy &out, uint32_t build_generation) const;
    // Frees every entry.
    void clear();

private:
    struct entry {
        uint8_t *data = nullptr;
        uint32_t size = 0;
    };
    entry &slot(parameter_set_kind kind);
    const entry &slot(parameter_set_kind kind) const;

    mutable std::mutex lock_;
    entry sps_, pps_, vps_;
    uint32_t generation_ = 0;
};

extern parameter_set_cache parameter_sets;

// Stores the host callback and its context, and suppresses events until the
// next pipeline build (the body of the init export).
void set_stream_event_callback(stream_event_callback callback, void *context);

// Frees encoder, last frame, queue and parameter sets and zeroes the
// geometry, so the next valid frame rebuilds the pipeline. Takes
// intake_mutex; the body of the reset export, also run by finish.
void teardown_pipeline();
// The same with intake_mutex already held by the caller (the rebuild).
void teardown_pipeline_locked();

// Fires the host callback at most once per pipeline build: code 2 when
// no_data is true, else 1. Runs on the pump thread.
void notify_stream_event(bool no_data);
