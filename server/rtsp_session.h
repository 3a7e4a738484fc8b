// SPDX-License-Identifier: LGPL-2.1-or-later
// The protocol state of one RTSP client and the listener that makes one session
// per accepted connection.
//
// A session is bound to its connection: a client controls exactly the session
// of the connection it speaks on, and the Session header of requests is never
// read. DESCRIBE's URI picks the stream (server/rtsp_stream.h) that the
// session's SETUP then watches. The stream side is changed only through sink
// tasks posted to the pump thread; what an interleaved viewer sends on its RTCP
// channel goes to its sink's inbox (server/rtcp_inbox.h), which the pump reads.
//
// With an access gate (server/rtsp_access), every request but OPTIONS is
// checked before its handler: a request without valid credentials gets 401
// with a challenge. The 401 to a failed attempt may wait (the pacing of
// guesses); meanwhile the requests that follow on the connection wait behind
// it, so replies keep their order, and the connection may close after it.
//
// Threads: everything runs on the reactor thread, entered from the
// connection's events and the held reply's timer; DESCRIBE reads the hubs'
// atomic active_count and copies the parameter sets under their cache's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "lattice/core/usys_acceptor.h"
#include "lattice/core/usys_data_block.h"
#include "lattice/core/usys_smartptr.h"
#include "lattice/core/usys_timer_queue.h"
#include "lattice/core/usys_transceiver.h"
#include "server/rtcp_inbox.h"
#include "server/rtsp_access.h"
#include "server/rtsp_context.h"
#include "server/rtsp_header.h"
#include "server/rtsp_transceiver.h"

using rtsp_header_map = std::map<std::string, std::string>;

struct rtsp_stream;
class rtsp_session_context : public virtual usys_smartptr_mtbase {
 public:
  rtsp_session_context() = default;
  ~rtsp_session_context() override;

  virtual int handle_packet(const usys_smartptr<rtsp_request_context>& context,
                            const usys_block_handle& input) = 0;
  // An interleaved frame from the client: its channel and the size bytes of
  // its payload, valid for the call only. Dropped unless a session reads it.
  virtual void on_interleaved(uint8_t channel, const uint8_t* payload, size_t size);
  // A plain connection without idle timer that has taken the descriptor, or
  // null (the descriptor then stays with the caller).
  virtual usys_smartptr<usys_transceiver> make_transceiver(int descriptor);
  virtual int on_connected(const usys_smartptr<usys_transceiver>& connection);
  virtual int on_writable(const usys_smartptr<usys_transceiver>& connection);
  virtual void on_closed(const usys_smartptr<usys_transceiver>& connection);
  // Requests go to handle_packet; responses are matched against the requests
  // this side sent (it sends none) and dropped.
  virtual int on_message(const usys_block_handle& input, const usys_smartptr<rtsp_header>& message,
                         const usys_smartptr<usys_transceiver>& connection);
  // True when the session holds a viewer's seat it has not used in time (now
  // in monotonic seconds); its connection is then closed.
  virtual bool seat_unused(int32_t now) const;

 protected:
  // By CSeq: requests this side sent and whose response it awaits.
  std::map<int32_t, usys_smartptr<rtsp_packet_context>> pending_requests;  // pending_lock
  std::recursive_mutex pending_lock;
};

// The session is also the callback of its held reply's timer (the inherited
// timer field keeps its handle); the entry holds the session until it fires or
// the connection closes and cancels it.
class rtsp_session : public rtsp_session_context, public usys_timer_doozer {
 public:
  enum state_t : int32_t {
    state_initial = 0,
    state_described = 1,
    state_ready = 2,
    state_playing = 3,
    state_paused = 4,
    state_closed = 5,
  };

  // Most requests that may wait behind a held reply; one more closes the
  // connection (a client waits for its answers before it asks again).
  static constexpr size_t max_waiting_requests = 8;

  // access: the gate of every request; null admits everyone.
  explicit rtsp_session(uint32_t id, const rtsp_idle_rule& idle = rtsp_idle_rule(),
                        const usys_smartptr<rtsp_access>& access = usys_smartptr<rtsp_access>());
  // Posts one more remove task; removes of a gone sink do nothing.
  ~rtsp_session() override;

  int handle_packet(const usys_smartptr<rtsp_request_context>& context,
                    const usys_block_handle& input) override;
  // RTCP on the channel after its sink's goes to the sink's inbox; frames on
  // other channels are dropped.
  void on_interleaved(uint8_t channel, const uint8_t* payload, size_t size) override;
  // A connection with idle timer on server_reactor, holding this session;
  // null (the caller closes the descriptor) beyond the connection budget.
  usys_smartptr<usys_transceiver> make_transceiver(int descriptor) override;
  // Whatever closed the connection: the sink goes, the seat and the
  // connection's place in the budget are given back, the idle timer stops.
  void on_closed(const usys_smartptr<usys_transceiver>& connection) override;
  // Set up (a seat taken) and not played for setup_to_play_seconds.
  bool seat_unused(int32_t now) const override;
  // The held reply's time has come: it goes out, then the requests that
  // waited behind it are handled in order.
  void on_timer(int32_t argument) override;

  // Adds CSeq (as received), Session (from SETUP on), Date and Server to
  // headers, attaches the response and sends it with the body (or none). The
  // result of send_reply.
  int send_response(rtsp_request_context& context, const usys_block_handle& body,
                    rtsp_header_map headers, int32_t status, const char* reason);
  int send_response(rtsp_request_context& context, int32_t status, const char* reason);

  // Also the SSRC of the session's sink.
  const uint32_t session_id;
  // Reactor thread only.
  uint8_t session_set = 0;
  int32_t state = state_initial;

 private:
  // Whether the gate lets the request through to its handler; otherwise it
  // has been answered or held, and result is what handle_packet returns.
  bool admitted(const usys_smartptr<rtsp_request_context>& context, int& result);
  int send_challenge(rtsp_request_context& context, bool stale);
  int hold_reply(const usys_smartptr<rtsp_request_context>& context, uint32_t delay_ms, bool close);
  int wait_behind_held(const usys_smartptr<rtsp_request_context>& context);
  void drop_held(usys_transceiver& connection);
  int handle_options(rtsp_request_context& context);
  int handle_describe(rtsp_request_context& context);
  int handle_setup(rtsp_request_context& context);
  int handle_play(rtsp_request_context& context);
  int handle_pause(rtsp_request_context& context);
  int handle_teardown(rtsp_request_context& context);
  // pause: 1 pauses the sink, 0 resumes it.
  void post_pause(uint8_t pause);
  void post_remove();
  // A viewer's seat, taken at the first accepted SETUP, within max_clients.
  bool take_seat();
  void give_back_seat();
  void give_back_connection();

  const rtsp_idle_rule idle_;
  const usys_smartptr<rtsp_access> access_;
  // Reactor thread only.
  uint32_t client_address_ = 0;  // IPv4, host order; 0 when unknown
  // A failed attempt whose 401 waits for its pacing delay, and the requests
  // that came after it on the connection.
  usys_smartptr<rtsp_request_context> held_;
  bool close_after_held_ = false;
  std::deque<usys_smartptr<rtsp_request_context>> waiting_;
  // The gate closes the connection: later requests are not looked at.
  bool refusing_ = false;
  // The stream the last DESCRIBE named, and the one the sink posted by
  // SETUP belongs to (its sink tasks go there).
  rtsp_stream* described_ = nullptr;
  rtsp_stream* watched_ = nullptr;
  // The inbox of the interleaved sink the last SETUP posted, until it is
  // removed; null for the other transports.
  usys_smartptr<rtcp_inbox> rtcp_from_client_;
  bool holds_seat_ = false;
  bool played_ = false;
  int32_t seat_taken_at_ = 0;
  bool counted_ = false;         // in the connection budget
  uint32_t budget_address_ = 0;  // IPv4 address it is counted under
};

// Connections the budget admits now: max_connections, but never more than
// leave half of the process's descriptor limit to the host (a viewer takes
// up to three: its connection and its RTP and RTCP sockets).
uint32_t connection_budget_limit();
// Seats taken by sessions in all (any thread).
uint32_t seats_taken();

// The listener on the RTSP port: every accepted socket gets a new session,
// numbered from 1 for the life of the process.
class rtsp_acceptor : public usys_acceptor<rtsp_session> {
 public:
  // access: the gate every session applies; null admits everyone.
  rtsp_acceptor(const usys_smartptr<usys_reactor>& reactor, uint32_t queue_limit,
                uint32_t block_size, const rtsp_idle_rule& idle = rtsp_idle_rule(),
                const usys_smartptr<rtsp_access>& access = usys_smartptr<rtsp_access>());
  ~rtsp_acceptor() override;

  rtsp_session* make_session() override;

 private:
  const rtsp_idle_rule idle_;
  const usys_smartptr<rtsp_access> access_;
};
