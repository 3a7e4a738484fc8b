// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/rtsp_session.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "lattice/core/usys_allocator.h"
#include "lattice/core/usys_network.h"
#include "server/parameter_set_cache.h"
#include "server/rtsp.h"
#include "server/rtsp_stream.h"
#include "server/rtsp_transport.h"
#include "server/sdp.h"
#include "server/stream_pump.h"
#include "server/stream_settings.h"
#include "util/clock.h"
#include "util/format.h"

namespace {

constexpr const char* public_methods =
    "DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, SET_PARAMETER, GET_PARAMETER";
constexpr const char* server_name = "zorvex";
constexpr size_t session_text_limit = 64;
constexpr size_t date_text_limit = 128;
constexpr uint32_t connection_queue_limit = 0;  // 256 blocks
constexpr uint32_t connection_block_size = 1024;
// Descriptors left to the library's own sockets beside the connections.
constexpr uint64_t library_descriptors = 16;
// What one viewer takes at most: its connection, its RTP and RTCP sockets.
constexpr uint64_t descriptors_per_connection = 3;

// Open connections by IPv4 client address and in all, and the seats taken:
// written on the reactor thread only (seats may be read anywhere).
struct connection_counts {
  std::map<uint32_t, uint32_t> by_address;
  uint32_t total = 0;
  std::atomic<uint32_t> seats{0};
};

// Never destroyed: sessions held by the server holders end at process exit,
// after this file's statics may already be gone.
connection_counts& counts() {
  static connection_counts* const counts = new connection_counts;
  return *counts;
}

uint32_t ipv4_of(int descriptor) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.ss_family != AF_INET)
    return 0;
  return ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr);
}

// Names spelled out rather than taken from strftime, whose %a and %b follow
// the host's locale; the protocol wants the English ones.
std::string http_date(time_t now) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  tm parts{};
  if (!gmtime_r(&now, &parts) || parts.tm_wday < 0 || parts.tm_wday > 6 || parts.tm_mon < 0 ||
      parts.tm_mon > 11) {
    return std::string();
  }
  return format_string(date_text_limit, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[parts.tm_wday],
                       parts.tm_mday, months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                       parts.tm_min, parts.tm_sec);
}

bool has_header(const rtsp_header& head, const char* name) {
  return head.headers.find(name) != head.headers.end();
}

}  // namespace

// ---- rtsp_session_context -------------------------------------------------

rtsp_session_context::~rtsp_session_context() = default;

usys_smartptr<usys_transceiver> rtsp_session_context::make_transceiver(int descriptor) {
  usys_smartptr<rtsp_transceiver> connection(
      new rtsp_transceiver(server_reactor, connection_queue_limit, connection_block_size));
  connection->set_session(this);
  if (connection->attach(descriptor, true) < 0) {
    connection->set_session(nullptr);
    return usys_smartptr<usys_transceiver>();
  }
  return connection;
}

int rtsp_session_context::on_connected(const usys_smartptr<usys_transceiver>&) { return 0; }

int rtsp_session_context::on_writable(const usys_smartptr<usys_transceiver>&) { return 0; }

void rtsp_session_context::on_closed(const usys_smartptr<usys_transceiver>&) {}

bool rtsp_session_context::seat_unused(int32_t) const { return false; }

void rtsp_session_context::on_interleaved(uint8_t, const uint8_t*, size_t) {}

int rtsp_session_context::on_message(const usys_block_handle& input,
                                     const usys_smartptr<rtsp_header>& message,
                                     const usys_smartptr<usys_transceiver>& connection) {
  if (!message) return 0;
  if (message->kind == TEXT_PROTOCOL::kind_request) {
    usys_smartptr<rtsp_request_context> context(new rtsp_request_context(connection, message));
    return handle_packet(context, input);
  }
  const int32_t cseq =
      static_cast<int32_t>(std::strtol(message->get_header("CSeq").c_str(), nullptr, 10));
  std::lock_guard<std::recursive_mutex> hold(pending_lock);
  auto it = pending_requests.find(cseq);
  if (it != pending_requests.end()) pending_requests.erase(it);
  return 0;
}

// ---- rtsp_session ----------------------------------------------------------

rtsp_session::rtsp_session(uint32_t id, const rtsp_idle_rule& idle,
                           const usys_smartptr<rtsp_access>& access)
    : session_id(id), idle_(idle), access_(access) {}

rtsp_session::~rtsp_session() {
  post_remove();
  give_back_seat();
  give_back_connection();
}

uint32_t connection_budget_limit() {
  uint64_t limit = max_connections;
  rlimit descriptors{};
  if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    const uint64_t half = uint64_t(descriptors.rlim_cur) / 2;
    limit = std::min<uint64_t>(
        limit,
        half > library_descriptors ? (half - library_descriptors) / descriptors_per_connection : 1);
  }
  return static_cast<uint32_t>(std::max<uint64_t>(limit, 1));
}

uint32_t seats_taken() { return counts().seats.load(); }

usys_smartptr<usys_transceiver> rtsp_session::make_transceiver(int descriptor) {
  if (!server_reactor) return usys_smartptr<usys_transceiver>();
  // Beyond the budget the connection is closed at once: one client cannot
  // take every descriptor of the host process.
  const uint32_t address = ipv4_of(descriptor);
  client_address_ = address;
  uint32_t& from_address = counts().by_address[address];
  if (counts().total >= connection_budget_limit() || from_address >= max_connections_per_address) {
    if (from_address == 0) counts().by_address.erase(address);
    return usys_smartptr<usys_transceiver>();
  }
  ++from_address;
  ++counts().total;
  counted_ = true;
  budget_address_ = address;
  usys_smartptr<rtsp_transceiver_with_timeout> connection(new rtsp_transceiver_with_timeout(
      server_reactor, connection_queue_limit, connection_block_size, idle_));
  // The context goes in before the socket is registered, so the first event
  // already finds its session.
  connection->set_session(this);
  if (connection->attach(descriptor, true) < 0) {
    connection->set_session(nullptr);
    return usys_smartptr<usys_transceiver>();
  }
  server_reactor->schedule_timer(connection->idle_timer, idle_.check_period_ms, 1,
                                 usys_smartptr<usys_timer_doozer>(connection.get()), 0, false);
  return usys_smartptr<usys_transceiver>(connection.get());
}

void rtsp_session::give_back_connection() {
  if (!counted_) return;
  counted_ = false;
  auto entry = counts().by_address.find(budget_address_);
  if (entry != counts().by_address.end() && --entry->second == 0) counts().by_address.erase(entry);
  --counts().total;
}

bool rtsp_session::take_seat() {
  if (server_reactor) server_reactor->loop_thread().check("rtsp_session::take_seat");
  if (holds_seat_) return true;
  if (counts().seats.load() >= max_clients) return false;
  ++counts().seats;
  holds_seat_ = true;
  seat_taken_at_ = now_seconds();
  return true;
}

void rtsp_session::give_back_seat() {
  if (!holds_seat_) return;
  holds_seat_ = false;
  --counts().seats;
}

bool rtsp_session::seat_unused(int32_t now) const {
  return holds_seat_ && !played_ &&
         static_cast<uint32_t>(now - seat_taken_at_) >
             static_cast<uint32_t>(idle_.setup_to_play_seconds);
}

void rtsp_session::on_closed(const usys_smartptr<usys_transceiver>& connection) {
  state = state_closed;
  post_remove();
  give_back_seat();
  give_back_connection();
  // The connection's queued packets are gone: a burst's pool memory goes back.
  trim_block_pools();
  if (connection) drop_held(*connection);
  auto* timed = dynamic_cast<rtsp_transceiver_with_timeout*>(connection.get());
  if (!timed || !timed->idle_timer) return;
  // The timer entry holds the connection; cancelling breaks that cycle.
  if (timed->reactor()) timed->reactor()->cancel_timer(timed->idle_timer);
  timed->idle_timer = nullptr;
}

int rtsp_session::handle_packet(const usys_smartptr<rtsp_request_context>& context,
                                const usys_block_handle&) {
  if (server_reactor) server_reactor->loop_thread().check("rtsp_session::handle_packet");
  if (!context || !context->message) return 0;
  const rtsp_header& request = *context->message;
  if (request.kind != TEXT_PROTOCOL::kind_request || request.method == rtsp_method_interleaved)
    return 0;
  if (refusing_) return 0;
  // Replies go out in the order of the requests: none overtakes a held one.
  if (held_) return wait_behind_held(context);
  if (request.malformed) return send_response(*context, 400, "Bad Request");
  int refused = 0;
  if (!admitted(context, refused)) return refused;

  switch (request.method) {
    case rtsp_method_options:
      return handle_options(*context);
    case rtsp_method_describe:
      return handle_describe(*context);
    case rtsp_method_setup:
      return handle_setup(*context);
    case rtsp_method_play:
      return handle_play(*context);
    case rtsp_method_pause:
      return handle_pause(*context);
    case rtsp_method_teardown:
      return handle_teardown(*context);
    case rtsp_method_get_parameter:  // clients use it as a keep-alive
    case rtsp_method_set_parameter:  // the body is not read
      return send_response(*context, 200, "OK");
    default:
      return send_response(*context, 405, "Method Not Allowed");
  }
}

// The channel is all that is checked here: the pump reads the packet as
// RTCP, where a flood also finds the inbox full.
void rtsp_session::on_interleaved(uint8_t channel, const uint8_t* payload, size_t size) {
  if (server_reactor) server_reactor->loop_thread().check("rtsp_session::on_interleaved");
  if (rtcp_from_client_ && channel == rtcp_from_client_->channel)
    (void)rtcp_from_client_->put(payload, size);
}

bool rtsp_session::admitted(const usys_smartptr<rtsp_request_context>& context, int& result) {
  if (!access_) return true;
  const rtsp_access::decision d =
      access_->decide(*context->message, client_address_, now_seconds(), now_milliseconds());
  switch (d.kind) {
    case rtsp_access::outcome::admit:
      return true;
    case rtsp_access::outcome::challenge:
    case rtsp_access::outcome::stale:
      result = send_challenge(*context, d.kind == rtsp_access::outcome::stale);
      return false;
    case rtsp_access::outcome::refuse:
      break;
  }
  if (d.delay_ms != 0) {
    result = hold_reply(context, d.delay_ms, d.close);
    return false;
  }
  result = send_challenge(*context, false);
  if (d.close) {
    refusing_ = true;
    context->connection->request_close();
  }
  return false;
}

int rtsp_session::send_challenge(rtsp_request_context& context, bool stale) {
  return send_response(
      context, usys_block_handle(),
      {{"WWW-Authenticate", access_->challenge(client_address_, now_seconds(), stale)}}, 401,
      "Unauthorized");
}

// A timer rather than a sleep: the reactor goes on serving everyone else.
int rtsp_session::hold_reply(const usys_smartptr<rtsp_request_context>& context, uint32_t delay_ms,
                             bool close) {
  const usys_smartptr<usys_reactor>& reactor = context->connection->reactor();
  if (!reactor) return send_challenge(*context, false);
  held_ = context;
  close_after_held_ = close;
  reactor->schedule_timer(timer, delay_ms, 0, usys_smartptr<usys_timer_doozer>(this), 0, true);
  return 0;
}

int rtsp_session::wait_behind_held(const usys_smartptr<rtsp_request_context>& context) {
  if (waiting_.size() >= max_waiting_requests) return -1;
  waiting_.push_back(context);
  return 0;
}

void rtsp_session::on_timer(int32_t) {
  if (server_reactor) server_reactor->loop_thread().check("rtsp_session::on_timer");
  // The entry that calls us holds us; the connection holds only a handle.
  usys_smartptr<rtsp_session_context> keep(this);
  timer = nullptr;  // a one-shot entry: it is done once it fires
  usys_smartptr<rtsp_request_context> context = held_;
  held_ = nullptr;
  if (!context) return;
  usys_smartptr<usys_transceiver> connection = context->connection;
  if (connection->state() != usys_transceiver::state_connected) {
    waiting_.clear();
    return;
  }
  if (send_challenge(*context, false) < 0) {
    connection->close_later();
    return;
  }
  if (close_after_held_) {
    refusing_ = true;
    waiting_.clear();
    connection->request_close();
    return;
  }
  while (!held_ && !waiting_.empty() && connection->state() == usys_transceiver::state_connected) {
    usys_smartptr<rtsp_request_context> next = waiting_.front();
    waiting_.pop_front();
    // Off the read path, a negative result closes here as it would there.
    if (handle_packet(next, usys_block_handle()) < 0) {
      connection->close_later();
      return;
    }
  }
}

// The held request and those behind it hold the connection, and the timer
// entry holds this session: both links go when the connection closes.
void rtsp_session::drop_held(usys_transceiver& connection) {
  held_ = nullptr;
  waiting_.clear();
  if (!timer) return;
  if (connection.reactor()) connection.reactor()->cancel_timer(timer);
  timer = nullptr;
}

int rtsp_session::handle_options(rtsp_request_context& context) {
  return send_response(context, usys_block_handle(), {{"Public", public_methods}}, 200, "OK");
}

int rtsp_session::handle_describe(rtsp_request_context& context) {
  rtsp_stream& stream = stream_for_uri(context.message->uri);
  parameter_set_copy sets;
  if (!stream.parameter_sets.copy(sets)) return send_response(context, 503, "Service Unavailable");
  const uint32_t viewers = viewers_of_all_streams();
  // A session that holds a seat may describe the stream again.
  if (!holds_seat_ && max_clients <= viewers)
    return send_response(context, 453, "Not Enough Bandwidth");
  state = state_described;
  described_ = &stream;

  sockaddr_storage peer{};
  std::string client;
  if (context.connection->peer_address(peer) == 0) client = numeric_host(peer);
  const std::string sdp = build_sdp(client, sets.sps.data(), static_cast<uint32_t>(sets.sps.size()),
                                    sets.pps.data(), static_cast<uint32_t>(sets.pps.size()),
                                    sets.vps.empty() ? nullptr : sets.vps.data(),
                                    static_cast<uint32_t>(sets.vps.size()), stream.multicast_port);
  usys_block_handle body(new usys_data_block(static_cast<uint32_t>(sdp.size())));
  body->append(sdp.data(), static_cast<uint32_t>(sdp.size()));
  return send_response(context, body, {{"Content-Type", "application/sdp"}}, 200, "OK");
}

int rtsp_session::handle_setup(rtsp_request_context& context) {
  const rtsp_header& request = *context.message;
  if (state != state_described || !has_header(request, "Transport")) {
    return send_response(context, 455, "Method Not Valid in This State");
  }
  // A SETUP again after a new DESCRIBE replaces the sink, so the ports and
  // channels of this response are the ones the stream uses (the pump would
  // otherwise keep the first sink and drop the new one).
  // The seat is taken here, whatever DESCRIBE saw: other connections may
  // have described the stream in the meantime.
  if (!take_seat()) return send_response(context, 453, "Not Enough Bandwidth");
  if (session_set) post_remove();
  watched_ = described_;
  rtsp_header_map headers;
  switch (negotiate_transport({*watched_, session_id}, context, request.get_header("Transport"),
                              headers, rtcp_from_client_)) {
    case transport_accepted:
      state = state_ready;
      session_set = 1;
      return send_response(context, usys_block_handle(), headers, 200, "OK");
    case transport_unsupported:
      return send_response(context, 461, "Unsupported Transport");
    default:
      return send_response(context, 500, "Internal Server Error");
  }
}

int rtsp_session::handle_play(rtsp_request_context& context) {
  if (state != state_ready && state != state_paused) {
    return send_response(context, 455, "Method Not Valid in This State");
  }
  state = state_playing;
  played_ = true;
  post_pause(0);
  return send_response(context, 200, "OK");
}

// Accepted once set up, as RTSP 1.0 allows: ready, playing or already paused.
int rtsp_session::handle_pause(rtsp_request_context& context) {
  if (state != state_ready && state != state_playing && state != state_paused) {
    return send_response(context, 455, "Method Not Valid in This State");
  }
  post_pause(1);
  state = state_paused;
  return send_response(context, 200, "OK");
}

int rtsp_session::handle_teardown(rtsp_request_context& context) {
  state = state_closed;
  post_remove();
  give_back_seat();
  // The reply need not wait behind earlier replies or RTP packets that the
  // client has not read.
  context.connection->drop_unsent_output();
  const int result = send_response(context, 200, "OK");
  // Closes once the response and everything queued before it are written.
  context.connection->request_close();
  return result;
}

int rtsp_session::send_response(rtsp_request_context& context, int32_t status, const char* reason) {
  return send_response(context, usys_block_handle(), rtsp_header_map(), status, reason);
}

int rtsp_session::send_response(rtsp_request_context& context, const usys_block_handle& body,
                                rtsp_header_map headers, int32_t status, const char* reason) {
  const rtsp_header& request = *context.message;
  // emplace keeps a value already present, as the head's own map does.
  auto cseq = request.headers.find("CSeq");
  if (cseq != request.headers.end()) headers.emplace("CSeq", cseq->second);
  if (session_set)
    headers.emplace("Session", format_string(session_text_limit, "%u;timeout=90", session_id));
  const std::string date = http_date(time(nullptr));
  if (!date.empty()) headers.emplace("Date", date);
  headers.emplace("Server", server_name);

  usys_smartptr<rtsp_header> response(new rtsp_header);
  response->kind = TEXT_PROTOCOL::kind_response;
  response->headers = std::move(headers);
  response->status_code = status;
  response->reason = reason;
  response->response_version = request.request_version;
  context.response = response;
  return send_reply(context, body);
}

// Before a SETUP there is no sink to change.
void rtsp_session::post_pause(uint8_t pause) {
  if (!watched_) return;
  post_sink_task(usys_smartptr<usys_task>(
      new task_sink(*watched_, task_sink::set_paused, session_id, {}, pause)));
}

void rtsp_session::post_remove() {
  rtcp_from_client_ = nullptr;
  if (!watched_) return;
  post_sink_task(usys_smartptr<usys_task>(new task_sink(*watched_, task_sink::remove, session_id)));
}

// ---- rtsp_acceptor ---------------------------------------------------------

rtsp_acceptor::rtsp_acceptor(const usys_smartptr<usys_reactor>& reactor, uint32_t queue_limit,
                             uint32_t block_size, const rtsp_idle_rule& idle,
                             const usys_smartptr<rtsp_access>& access)
    : usys_acceptor<rtsp_session>(reactor, queue_limit, block_size), idle_(idle), access_(access) {}

rtsp_acceptor::~rtsp_acceptor() = default;

rtsp_session* rtsp_acceptor::make_session() {
  return new rtsp_session(static_cast<uint32_t>(count_session()), idle_, access_);
}
