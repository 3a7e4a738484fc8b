// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the pump takes a stream's pictures from. The server knows nothing of
// the frame pipeline: the stream side implements this over it and hands one
// over per stream at start (set_picture_source in server/rtsp_stream.h);
// until then the pump sees a source that never has a picture. Every call
// comes from the pump thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "server/nal_unit_slot.h"

// Modes of fetch.
constexpr int32_t fetch_mode_access_unit = 0;
constexpr int32_t fetch_mode_parameter_sets = 1;

class picture_source {
 public:
  virtual ~picture_source() = default;

  // False while the pipeline is being torn down: nothing may be fetched.
  virtual bool ready() = 0;
  // Mode fetch_mode_parameter_sets: SPS in slot 0 and PPS in slot 1, returns 2 or
  // 0. Other modes: the NAL units of one picture, returns the slots filled
  // (0: nothing). timestamp gets the picture's instant, in milliseconds of
  // fine_milliseconds() modulo 2^32: when the host pushed it, or when it was
  // taken again as a repeat; a picture of every stream made from the same
  // push has the same instant. build gets that build's number as its
  // stream's cache (rtsp_stream::parameter_sets) counts it, so that the pump sends
  // a picture only with its own parameter sets. Never blocks on the host.
  virtual int fetch(nal_unit_slot* slots, uint32_t* timestamp, uint32_t* build, int32_t mode) = 0;
  // Frees every unit in the NAL_SLOT_COUNT slots; does not clear the table.
  virtual void release(nal_unit_slot* slots) = 0;
  // When there may be a picture to fetch: now when one is waiting, else
  // when the last one is due again, or latest if that is sooner. The pump
  // sleeps until the earliest of its streams' (or a wake_pump()).
  virtual std::chrono::steady_clock::time_point next_picture_due(
      std::chrono::steady_clock::time_point latest) = 0;
  // Tells the host that the stream flows (no_data false) or has stopped
  // bringing pictures (true); the source decides how often it passes on.
  virtual void report_stream_event(bool no_data) = 0;
  // The next picture fetched is to be an IDR picture (a viewer starts, or
  // one lost packets); a source whose pictures all are may ignore it.
  virtual void request_keyframe() = 0;
};

// A source that never has a picture.
picture_source& no_picture_source();
