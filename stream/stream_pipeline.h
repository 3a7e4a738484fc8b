// SPDX-License-Identifier: LGPL-2.1-or-later
// Process-wide state of the frame pipeline, shared by the host's threads
// (pushback, reset, finish), the pump thread (fetch, events, parameter sets)
// and the RTSP side (DESCRIBE reads the parameter sets).
//
// The intake converts each picture once, for the main stream; the
// sub-stream, when there is one, scales its pictures from the main's. Each
// stream has its own picture_stream: queue, encoder, last picture.
//
// Locks, taken in this order when more than one is held:
//   intake_mutex   -> a stream's pipeline_mutex -> a frame queue's ready or
//   free lock. The two streams' pipeline_mutex are never held together.
// The parameter-set caches (server/parameter_set_cache.h) have leaf locks of
// their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "server/parameter_set_cache.h"
#include "stream/picture_convert.h"
#include "stream/picture_scale.h"
#include "vlrtsp.h"  // stream_event_callback and the event codes

class band_workers;
class frame_queue;
class video_encoder;
struct rtsp_stream;

// One stream's encoding side: the queue between the intake and the pump,
// the encoder and the last picture, which is sent again while no new one
// comes.
struct picture_stream {
  explicit picture_stream(rtsp_stream& served_as) : served(served_as) {}
  picture_stream(const picture_stream&) = delete;
  picture_stream& operator=(const picture_stream&) = delete;

  // The server's side of it: its parameter sets, its payload limit.
  rtsp_stream& served;

  // Guards encoder, last_frame, last_frame_filled, last_encode_time and
  // repeat_us; the pump thread holds it for a whole fetch. queue is
  // written under it too, and read by the pump only after it saw an
  // encoder under it.
  std::mutex pipeline_mutex;
  video_encoder* encoder = nullptr;
  frame_queue* queue = nullptr;
  uint8_t* last_frame = nullptr;
  bool last_frame_filled = false;  // last_frame holds a frame (a queue buffer)
  std::chrono::steady_clock::time_point last_encode_time{};
  // How long the last picture waits before it is sent again.
  int64_t repeat_us = 50000;

  // Set by pushback while it makes a picture for the queue: the pump holds
  // back a repeat of the last picture then, as a new one is on its way (the
  // conversion takes milliseconds on a board, and a repeat due just then
  // would put one more picture on the wire before it).
  std::atomic<bool> picture_converting{false};
  // Set by the pump, taken by the next fetch of a picture, which hands it
  // to the encoder of the build it finds.
  std::atomic<bool> keyframe_requested{false};
};

// What the intake keeps to make the sub-stream's pictures from the main's;
// under intake_mutex.
struct substream_intake {
  // This build's size: the setting's, or the main output's while that is
  // smaller. 0: no sub-stream in this build.
  int32_t width = 0;
  int32_t height = 0;
  int32_t every = 1;
  // The area of the main picture scaled, with the sub-stream's aspect.
  crop_geometry window = {};
  i420_scaler scaler;
  uint32_t pushes = 0;  // main pictures since the build
  // The size last reported as taken from the main output, so a change is
  // told once.
  int32_t reported_width = 0;
  int32_t reported_height = 0;
};

struct stream_pipeline {
  stream_pipeline();
  // Serialises pushback with reset and finish: the host may call them from
  // different threads, and both rebuild or free the queue. Guards the
  // geometry below.
  std::mutex intake_mutex;
  int32_t input_width = 0;
  int32_t input_height = 0;
  int32_t output_width = 0;
  int32_t output_height = 0;
  // The area of the host's frames that is streamed, and room to convert two
  // of its rows when the samples are not packed RGB.
  crop_geometry crop = {};
  std::vector<uint8_t> conversion_scratch;
  // Scales the crop to the output size while pushback converts it, in bands
  // on the workers' threads; the workers exist only when the crop is not the
  // output size (and the encoder works).
  i420_scaler scaler;
  std::unique_ptr<band_workers> scale_workers;
  substream_intake sub_intake;

  picture_stream main;
  picture_stream sub;

  std::atomic<bool> event_notified{false};
  std::atomic<stream_event_callback> event_callback{nullptr};
  std::atomic<void*> event_context{nullptr};

  // 0 only while a tear-down runs; the pump pulls only while it is true.
  std::atomic<bool> pipeline_ready{false};
};

extern stream_pipeline pipeline;

// Stores the host callback and its context, and suppresses events until the
// next pipeline build (the body of the init export).
void set_stream_event_callback(stream_event_callback callback, void* context);

// Frees both streams' encoder, last frame, queue and parameter sets and
// zeroes the geometry, so the next valid frame rebuilds the pipeline. Takes
// intake_mutex; the body of the reset export, also run by finish.
void teardown_pipeline();
// The same with intake_mutex already held by the caller (the rebuild).
void teardown_pipeline_locked();

// Fires the host callback at most once per pipeline build: code 2 when
// no_data is true, else 1. Runs on the pump thread.
void notify_stream_event(bool no_data);
