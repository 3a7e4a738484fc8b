// SPDX-License-Identifier: LGPL-2.1-or-later
// The TCP connection of one RTSP client. rtsp_transceiver cuts the input into
// RTSP messages and interleaved data frames and forwards every message and
// connection event to its session (kept in the context field);
// rtsp_transceiver_with_timeout adds the idle rule: a client that has sent
// nothing for more than 270 seconds is closed at the next check.
//
// Threads: reactor thread, except what the framework allows from any thread
// (queue_block, send_block, request_close), which the pump thread uses to send
// interleaved packets.
#pragma once

#include <cstdint>

#include "lattice/core/usys_reactor.h"
#include "lattice/core/usys_smartptr.h"
#include "lattice/core/usys_timer_queue.h"
#include "lattice/core/usys_transceiver.h"
#include "server/rtsp_header.h"

class rtsp_session_context;

class rtsp_transceiver : public usys_transceiver_tcp {
 public:
  // No parse is tried on fewer buffered bytes (also for a 4-byte frame head).
  static constexpr uint32_t min_parse_bytes = 8;
  static constexpr uint32_t framing_error = 0xFFFFFFFFu;
  // Most bytes an incomplete head may take; real heads are far below this.
  // An incomplete head is parsed again only when new bytes may end it (see
  // may_complete_head), and at most 64 header lines are read, so a client
  // trickling a long head costs the reactor thread little.
  static constexpr uint32_t max_head_bytes = 8192;
  // Largest body a request may carry. The server uses no body (a
  // SET_PARAMETER's is read and dropped as it arrives); a larger announced
  // length closes the connection. Interleaved frames keep their own 16-bit
  // length and are buffered whole.
  static constexpr int32_t max_body_bytes = 4096;

  rtsp_transceiver(const usys_smartptr<usys_reactor>& reactor, uint32_t queue_limit,
                   uint32_t block_size);
  ~rtsp_transceiver() override;

  // Length of the bytes to take now: a whole interleaved frame, a head (its
  // body follows in pieces of what has arrived, with a null message until
  // the last piece, which carries the head), 0 while the head is incomplete,
  // framing_error for bytes that cannot be a message, a head still
  // incomplete at max_head_bytes or a body above max_body_bytes.
  uint32_t frame_message(const usys_block_handle& input, usys_message_handle& message) override;
  // The session's on_message result; negative closes the connection.
  int handle_message(const usys_block_handle& input, const usys_message_handle& message) override;
  // A connection never listens.
  int on_accept_ready() override { return -1; }
  int on_connected() override;
  void on_writable() override;
  void on_closed() override;

  // Puts the session in the context field (null clears it); every event of
  // the connection goes to it.
  void set_session(rtsp_session_context* owner);
  // The session in the context field, or null.
  rtsp_session_context* session() const;

 private:
  // Whether the bytes that came after an incomplete head of parsed_length
  // bytes may end it; a head is parsed again only then, or once the buffer
  // has doubled, so a head trickled a byte at a time costs linear time.
  bool may_complete_head(const uint8_t* bytes, uint32_t buffered) const;
  // Takes what has arrived of the body being dropped.
  uint32_t drop_body(uint32_t buffered, usys_message_handle& message);

  // The context field's session, typed, so that no event needs a cast.
  rtsp_session_context* session_ = nullptr;
  // The head being read, or the one whose body is being dropped.
  usys_smartptr<rtsp_header> pending_;
  uint32_t parsed_length_ = 0;  // buffered bytes at the last parse
  uint32_t body_left_ = 0;
};

// When a connection is given up, checked every check_period_ms:
// - silent (nothing received) for more than limit_seconds;
// - no request completed within first_request_seconds of opening, so a
//   client cannot hold a descriptor by trickling one head forever;
// - output queued but nothing written for send_stall_seconds: the client
//   stopped reading, and its replies (or interleaved packets) would pile up;
// - its session took a viewer's seat at SETUP and has not played within
//   setup_to_play_seconds, so an idle client cannot keep the viewers out.
// Each closes at once and drops what is still queued.
struct rtsp_idle_rule {
  uint32_t check_period_ms = 5000;
  int32_t limit_seconds = 270;
  int32_t first_request_seconds = 10;
  int32_t send_stall_seconds = 20;
  int32_t setup_to_play_seconds = 30;
};

class rtsp_transceiver_with_timeout : public rtsp_transceiver, public usys_timer_doozer {
 public:
  rtsp_transceiver_with_timeout(const usys_smartptr<usys_reactor>& reactor, uint32_t queue_limit,
                                uint32_t block_size, const rtsp_idle_rule& rule = rtsp_idle_rule());
  ~rtsp_transceiver_with_timeout() override;

  int handle_message(const usys_block_handle& input, const usys_message_handle& message) override;
  // Closes, dropping the queued output, when a rule above is broken.
  void on_timer(int32_t argument) override;

  // Seconds since the last received byte, as an unsigned difference of the
  // monotonic seconds clock, so a wrap of the clock does not matter.
  static bool idle_expired(int32_t last_receive, int32_t now, int32_t idle_limit);

  // The periodic check; the entry holds this connection through its callback,
  // so the session cancels it when the connection closes. Reactor thread.
  usys_smartptr<usys_smartptr_mtbase> idle_timer;

 private:
  bool send_stalled(uint32_t now_ms);

  rtsp_idle_rule rule_;
  // A client that never sends counts as silent since it connected.
  int32_t created_at_;
  bool completed_a_request_ = false;
  // Last time output was written, or nothing was owed (reactor thread).
  uint32_t progress_at_ms_;
  uint32_t seen_send_ms_ = 0;
  uint32_t seen_in_socket_ = 0;
};
