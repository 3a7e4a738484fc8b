// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/rtsp_transceiver.h"

#include <cstdint>
#include <cstring>

#include "server/rtsp_header.h"
#include "server/rtsp_session.h"
#include "util/clock.h"

rtsp_transceiver::rtsp_transceiver(const usys_smartptr<usys_reactor>& reactor, uint32_t queue_limit,
                                   uint32_t block_size)
    : usys_transceiver_tcp(reactor, queue_limit, block_size) {}

rtsp_transceiver::~rtsp_transceiver() = default;

uint32_t rtsp_transceiver::frame_message(const usys_block_handle& input,
                                         usys_message_handle& message) {
  if (!input) return framing_error;
  const uint32_t buffered = input->length();
  if (body_left_ != 0) return drop_body(buffered, message);
  if (buffered < min_parse_bytes) return 0;
  if (buffered > static_cast<uint32_t>(INT32_MAX)) return framing_error;

  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(input->read_ptr());
  if (pending_ && !may_complete_head(bytes, buffered))
    return buffered < max_head_bytes ? 0 : framing_error;
  if (!pending_) pending_ = usys_smartptr<rtsp_header>(new rtsp_header);
  const int32_t parsed = pending_->parse(bytes, static_cast<int32_t>(buffered));
  if (parsed < 0) return framing_error;
  // A Content-Length seen in an incomplete head does not count yet. This also
  // waits on a start line that is not acceptable, but not without end.
  if (parsed == 0 || pending_->head_length == 0) {
    parsed_length_ = buffered;
    return buffered < max_head_bytes ? 0 : framing_error;
  }
  parsed_length_ = 0;
  usys_smartptr<rtsp_header> head = pending_;
  // A negative length would frame the next message inside this head.
  if (head->content_length < 0) return framing_error;
  if (head->method == rtsp_method_interleaved) {
    pending_ = usys_smartptr<rtsp_header>();
    message = head;
    return static_cast<uint32_t>(head->head_length + head->content_length);
  }
  if (head->content_length > max_body_bytes) return framing_error;
  // No body is used: the head's bytes go now, the body's as they arrive, and
  // the message is handed on with its last byte.
  body_left_ = static_cast<uint32_t>(head->content_length);
  if (body_left_ == 0) {
    pending_ = usys_smartptr<rtsp_header>();
    message = head;
  }
  return static_cast<uint32_t>(head->head_length);
}

uint32_t rtsp_transceiver::drop_body(uint32_t buffered, usys_message_handle& message) {
  const uint32_t dropped = buffered < body_left_ ? buffered : body_left_;
  body_left_ -= dropped;
  if (body_left_ == 0) {
    message = pending_;
    pending_ = usys_smartptr<rtsp_header>();
  }
  return dropped;
}

// Only a CR LF ends a header line, the start line or the head, so new bytes
// without one cannot complete it. The parse goes on where it stopped, but a
// start line not yet settled is read again from its first byte, so it is
// tried only then. The check looks one byte back, for a CR LF split over two
// reads. The head is also parsed again once it doubles, so a malformed one
// is found in time.
bool rtsp_transceiver::may_complete_head(const uint8_t* bytes, uint32_t buffered) const {
  if (buffered >= 2 * parsed_length_) return true;
  for (uint32_t at = parsed_length_ > 1 ? parsed_length_ - 1 : 1; at < buffered; ++at) {
    const void* line_feed = std::memchr(bytes + at, '\n', buffered - at);
    if (!line_feed) return false;
    at = static_cast<uint32_t>(static_cast<const uint8_t*>(line_feed) - bytes);
    if (bytes[at - 1] == '\r') return true;
  }
  return false;
}

int rtsp_transceiver::handle_message(const usys_block_handle& input,
                                     const usys_message_handle& message) {
  // The session may close and release this connection; keep it for the call.
  usys_smartptr<usys_transceiver> self(this);
  rtsp_session_context* owner = session();
  // Every message this connection frames is a head (frame_message).
  usys_smartptr<rtsp_header> head(static_cast<rtsp_header*>(message.get()));
  if (!owner || !head) return 0;
  usys_smartptr<rtsp_session_context> keep(owner);
  // A frame skips the request path (framing took the whole of it): a client
  // may send them as fast as its connection carries them.
  if (head->method == rtsp_method_interleaved) {
    if (!input) return 0;
    const uint8_t* frame = reinterpret_cast<const uint8_t*>(input->read_ptr());
    owner->on_interleaved(head->channel, frame + head->head_length,
                          static_cast<size_t>(head->content_length));
    return 0;
  }
  return owner->on_message(input, head, self);
}

int rtsp_transceiver::on_connected() {
  usys_smartptr<usys_transceiver> self(this);
  rtsp_session_context* owner = session();
  if (!owner) return 0;
  usys_smartptr<rtsp_session_context> keep(owner);
  return owner->on_connected(self);
}

void rtsp_transceiver::on_writable() {
  usys_smartptr<usys_transceiver> self(this);
  rtsp_session_context* owner = session();
  if (!owner) return;
  usys_smartptr<rtsp_session_context> keep(owner);
  owner->on_writable(self);
}

void rtsp_transceiver::on_closed() {
  usys_smartptr<usys_transceiver> self(this);
  rtsp_session_context* owner = session();
  if (!owner) return;
  usys_smartptr<rtsp_session_context> keep(owner);
  owner->on_closed(self);
}

void rtsp_transceiver::set_session(rtsp_session_context* owner) {
  set_context(owner);
  session_ = owner;
}

rtsp_session_context* rtsp_transceiver::session() const {
  // The field may have been set past set_session.
  return context().get() == session_ ? session_ : nullptr;
}

rtsp_transceiver_with_timeout::rtsp_transceiver_with_timeout(
    const usys_smartptr<usys_reactor>& reactor, uint32_t queue_limit, uint32_t block_size,
    const rtsp_idle_rule& rule)
    : rtsp_transceiver(reactor, queue_limit, block_size),
      rule_(rule),
      created_at_(now_seconds()),
      progress_at_ms_(static_cast<uint32_t>(now_milliseconds())) {}

rtsp_transceiver_with_timeout::~rtsp_transceiver_with_timeout() = default;

int rtsp_transceiver_with_timeout::handle_message(const usys_block_handle& input,
                                                  const usys_message_handle& message) {
  // Null while a body is being dropped.
  if (message) completed_a_request_ = true;
  return rtsp_transceiver::handle_message(input, message);
}

// Progress is a write, or the peer taking bytes out of the system's send
// queue: replies that fit there would otherwise hide a peer that never reads.
bool rtsp_transceiver_with_timeout::send_stalled(uint32_t now_ms) {
  const uint32_t in_socket = unsent_in_socket();
  const bool owed = queued_blocks() != 0 || in_socket != 0;
  const bool progressed = last_send() != seen_send_ms_ || in_socket < seen_in_socket_;
  seen_send_ms_ = last_send();
  seen_in_socket_ = in_socket;
  if (!owed || progressed) {
    progress_at_ms_ = now_ms;
    return false;
  }
  return now_ms - progress_at_ms_ > static_cast<uint32_t>(rule_.send_stall_seconds) * 1000u;
}

void rtsp_transceiver_with_timeout::on_timer(int32_t) {
  if (reactor()) reactor()->loop_thread().check("rtsp_transceiver_with_timeout::on_timer");
  const int32_t now = now_seconds();
  // The later of the two, compared as a signed difference so a clock wrap
  // cannot pick the wrong one.
  const int32_t received = last_receive();
  const bool received_since = static_cast<int32_t>(static_cast<uint32_t>(received) -
                                                   static_cast<uint32_t>(created_at_)) > 0;
  const int32_t quiet_since = received_since ? received : created_at_;
  const bool silent = idle_expired(quiet_since, now, rule_.limit_seconds);
  const bool no_request =
      !completed_a_request_ && idle_expired(created_at_, now, rule_.first_request_seconds);
  const bool stalled = send_stalled(static_cast<uint32_t>(now_milliseconds()));
  rtsp_session_context* owner = session();
  const bool seat_unused = owner && owner->seat_unused(now);
  // A queued close would wait behind output that is never read.
  if (silent || no_request || stalled || seat_unused) close_later();
}

bool rtsp_transceiver_with_timeout::idle_expired(int32_t last_receive, int32_t now,
                                                 int32_t idle_limit) {
  const uint32_t idle = static_cast<uint32_t>(now) - static_cast<uint32_t>(last_receive);
  return idle > static_cast<uint32_t>(idle_limit);
}
