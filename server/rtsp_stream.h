// SPDX-License-Identifier: LGPL-2.1-or-later
// The streams the server serves, each a value of its own: its viewers' sinks,
// its parameter sets, its picture source and what the pump keeps of its RTP
// and RTCP state and keyframe requests. The main stream is always there; the
// sub-stream (a smaller one from the same pictures) only when the stream side
// turns it on at start. A request's path picks one (stream_for_uri), and
// every path that works on "the" stream takes one of these.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "server/keyframe_pacer.h"
#include "server/parameter_set_cache.h"
#include "server/rtsp.h"

class picture_source;

// What the pump keeps of one stream between its passes; pump thread only.
struct stream_pump_state {
  // The parameter sets sent in band, copied from the cache once per build.
  struct in_band_sets {
    uint32_t build = 0;
    bool known = false;
    parameter_set_copy sets;
  } in_band;
  // The stream's time at the last access unit sent, and when it went out,
  // so a sender report can name the stream time of its own instant.
  uint32_t last_unit_ms = 0;
  uint64_t last_unit_sent_at_ms = 0;
  // The IDR pictures asked of the source out of turn.
  keyframe_pacer keyframe_requests;
  uint64_t next_reception_check_ms = 0;
  // Access units in a row that held no slice.
  uint32_t no_slice_count = 0;
};

struct rtsp_stream {
  rtsp_stream(const char* stream_path, uint16_t group_port, bool served_from_start)
      : path(stream_path), multicast_port(group_port), served(served_from_start) {}
  rtsp_stream(const rtsp_stream&) = delete;
  rtsp_stream& operator=(const rtsp_stream&) = delete;

  // The path that names it ("" for the main stream, which every path
  // not naming another one reaches).
  const char* const path;
  // The RTP port of its multicast group (RTCP the one above).
  const uint16_t multicast_port;
  rtsp_sink_hub hub;
  parameter_set_cache parameter_sets;
  // Where its pictures come from; the empty source until the server start
  // hands one over.
  std::atomic<picture_source*> source{nullptr};
  // Whether it is served: the main stream always, the sub-stream when
  // configured (set at start, before the pump and the reactor run).
  std::atomic<bool> served;
  stream_pump_state pump;

  picture_source& pictures() const;
};

constexpr int stream_count = 2;
rtsp_stream& main_stream();
rtsp_stream& sub_stream();
// Both, main first; the pump and the seat count walk them.
rtsp_stream& stream_at(int index);

// The stream a request URI names: the sub-stream for its path (and what
// lies under it, such as a control URL) when it is served, else the main
// stream.
rtsp_stream& stream_for_uri(const std::string& uri);

// Viewers of all the served streams together (DESCRIBE's limit).
uint32_t viewers_of_all_streams();

// The source the stream's pump uses from now on; null returns to the empty
// one. Set before the pump thread starts.
void set_picture_source(rtsp_stream& stream, picture_source* source);
