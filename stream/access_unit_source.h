// SPDX-License-Identifier: LGPL-2.1-or-later
// The one way the pump thread takes video out of the frame pipeline.
//
// One per stream (stream/stream_pipeline.h picture_stream). Calling order
// on the pump thread: zero a table of NAL_SLOT_COUNT slots;
// fetch_access_unit; send the filled slots; release_nal_units; repeat. Mode
// fetch_mode_parameter_sets until SPS and PPS are known, fetch_mode_access_unit after.
// When a pass found nothing to do, wait_for_frame_or_deadline sleeps until a
// frame is pushed, wake_pump() is called (sink tasks) or a repeat is due.
#pragma once

#include <chrono>
#include <cstdint>

#include "server/nal_unit_slot.h"
#include "server/picture_source.h"

// Without new frames the main stream's last one is encoded again after this
// long; a sub-stream that keeps every Nth picture waits N times as long, at
// most a second, so that a slow stream stays slow.
constexpr int64_t repeat_interval_us = 50000;
constexpr int64_t longest_repeat_interval_us = 1000000;

struct picture_stream;

// Mode fetch_mode_parameter_sets: SPS in slot 0 and PPS in slot 1, returns 2 or 0.
// Other modes: the NAL units of one picture (the oldest queued frame, or a
// repeat of the last one once the stream's repeat interval passed since the
// previous encode); returns the slots filled, 0 when there is nothing.
// timestamp gets the picture's instant (picture_source::fetch: its push, or
// the repeat's own; left as it was when nothing was encoded). build gets the
// pipeline build the units came from, as the stream's own
// cache (rtsp_stream::parameter_sets) numbers them (read under pipeline_mutex, so it
// is the encoder's own build even while a tear-down runs), so that the pump
// sends a picture only with its own parameter sets. Never blocks on the
// queue; holds the stream's pipeline_mutex for the whole call.
int fetch_access_unit(picture_stream& stream, nal_unit_slot* slots, uint32_t* timestamp,
                      uint32_t* build, int32_t mode);

// The stream's next picture fetched is an IDR picture (see
// video_encoder::force_keyframe); any thread.
void request_keyframe(picture_stream& stream);

// Frees every data and tail pointer of the NAL_SLOT_COUNT slots; does not
// clear the table.
void release_nal_units(nal_unit_slot* slots);

// When the stream may have a picture: now when a frame is waiting, else the
// due time of its next repeat, or latest when that is sooner.
std::chrono::steady_clock::time_point next_picture_due(
    picture_stream& stream, std::chrono::steady_clock::time_point latest);
// Sleeps the pump thread until there may be work: returns at once when a
// frame is waiting, else at the first of a wake_pump() call, the due time of
// the next repeat, or max_wait_ms. A wake-up that came while the pump was busy
// ends the wait at once; a wait of 0 just forgets it.
void wait_for_frame_or_deadline(picture_stream& stream, uint32_t max_wait_ms);

// The frame pipeline's streams as the pump's picture sources: the calls
// above, the pipeline's ready flag and (the main stream's) host event. The
// server start hands them over.
picture_source& pipeline_picture_source();
picture_source& substream_picture_source();
