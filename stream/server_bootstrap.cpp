// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/server_bootstrap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lattice/core/usys_allocator.h"
#include "lattice/core/usys_network.h"
#include "lattice/core/usys_reactor.h"
#include "lattice/core/usys_service.h"
#include "lattice/core/usys_transceiver.h"
#include "server/digest_auth.h"
#include "server/rtsp.h"
#include "server/rtsp_access.h"
#include "server/rtsp_session.h"
#include "server/rtsp_stream.h"
#include "server/rtsp_transport.h"
#include "server/stream_pump.h"
#include "server/stream_settings.h"
#include "stream/access_unit_source.h"
#include "stream/frame_rate.h"
#include "stream/keyframe_interval.h"
#include "stream/substream_setting.h"
#include "util/clock.h"

usys_smartptr<rtsp_acceptor> server_acceptor;

namespace {

const char listen_host[] = "0.0.0.0";
const uint16_t listen_port = 554;
const int listen_backlog = 5;
const uint32_t acceptor_queue_limit = 0;  // the default: 256 blocks
const uint32_t acceptor_block_size = 16;  // a listener reads nothing

// The group's port and time to live are the ones the description and the
// Transport answer announce; the pool's block size is the packetizer's.
const uint16_t multicast_local_port = 4444;
const int multicast_send_buffer = 0x100000;
const int multicast_loop = 0;

const uint32_t interleaved_blocks_per_chunk = 1024;

const char credentials_variable[] = "VLRTSP_CREDENTIALS_FILE";
const char nonce_lifetime_variable[] = "VLRTSP_NONCE_SECONDS";
const long longest_nonce_lifetime = 3600;

// The start reports three kinds of failure, each once, because the host sees
// nothing else of them: a port that cannot be had (554 needs root or
// CAP_NET_BIND_SERVICE), credentials that cannot be used, and a keyframe
// interval that is none.
void report_error(const std::string& text) {
  if (usys_service* service = current_service()) service->report_error(text);
}

void report_warning(const std::string& text) {
  if (usys_service* service = current_service()) service->report_warning(text);
}

void report_listen_failure(const char* what, int error) {
  std::string text =
      std::string("cannot ") + what + " " + listen_host + " port " + std::to_string(listen_port);
  if (error != 0) text += std::string(": ") + std::strerror(error);
  report_error(text);
}

// VLRTSP_NONCE_SECONDS, a whole number of 1 to 3600 (tests shorten it), or
// the default.
uint32_t nonce_lifetime_from_environment() {
  const char* text = std::getenv(nonce_lifetime_variable);
  if (!text || !*text) return default_nonce_lifetime_seconds;
  char* end = nullptr;
  errno = 0;
  const long seconds = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || seconds < 1 || seconds > longest_nonce_lifetime)
    return default_nonce_lifetime_seconds;
  return static_cast<uint32_t>(seconds);
}

// The gate the owner asked for in VLRTSP_CREDENTIALS_FILE: none when it is
// not set (everyone is admitted, as without the setting), the file's users
// when it can be used, and otherwise a closed gate, reported once: a
// mistake in the setting must not open the camera.
usys_smartptr<rtsp_access> access_from_environment() {
  const char* path = std::getenv(credentials_variable);
  if (!path) return usys_smartptr<rtsp_access>();
  if (!*path) {
    report_error(std::string(credentials_variable) + " names no file; every request is refused");
    return usys_smartptr<rtsp_access>(new rtsp_access());
  }
  digest_credentials credentials;
  const credentials_result loaded = load_credentials(path, credentials);
  if (!loaded.loaded()) {
    report_error(loaded.describe(path));
    return usys_smartptr<rtsp_access>(new rtsp_access());
  }
  const uint32_t skipped = credentials.skipped_lines;
  const std::string realm = credentials.realm;
  usys_smartptr<rtsp_access> access(
      new rtsp_access(std::move(credentials), nonce_lifetime_from_environment()));
  if (!access->guard().keyed()) {
    report_error(std::string("no random source for the nonces of ") + path +
                 "; every request is refused");
  } else if (skipped != 0) {
    report_warning("credentials file " + std::string(path) + ": " + std::to_string(skipped) +
                   " lines skipped (not a user:realm:HA1 line of the realm \"" + realm +
                   "\", or a user again)");
  }
  return access;
}

// VLRTSP_KEYFRAME_INTERVAL: unset keeps every picture an IDR picture, as
// without the setting; a value that is no interval is reported once and the
// default kept, so a mistake costs bandwidth, never a stream.
void keyframe_interval_from_environment() {
  const char* text = std::getenv(keyframe_interval_variable);
  int32_t interval = text ? parse_keyframe_interval(text) : default_keyframe_interval;
  if (interval == 0) {
    report_error(std::string(keyframe_interval_variable) + "=\"" + text +
                 "\" is not a whole number of 1 to " + std::to_string(longest_keyframe_interval) +
                 "; every picture is a keyframe");
    interval = default_keyframe_interval;
  }
  set_keyframe_interval(interval);
}

// VLRTSP_FRAME_RATE: unset, the stream announces no rate, as without the
// setting; a value that is no rate is reported once and ignored.
void frame_rate_from_environment() {
  const char* text = std::getenv(frame_rate_variable);
  const int32_t rate = text ? parse_frame_rate(text) : 0;
  if (text && rate == 0)
    report_error(std::string(frame_rate_variable) + "=\"" + text +
                 "\" is not a whole number of 1 to " + std::to_string(highest_frame_rate) +
                 "; the stream announces no rate");
  set_frame_rate(rate);
}

// VLRTSP_SUBSTREAM: unset, no sub-stream and the server as without the
// setting; a value that names none is reported once and the sub-stream
// stays off, the main stream as it is.
void substream_from_environment() {
  const char* text = std::getenv(substream_variable);
  substream_setting setting;
  std::string reason;
  if (text) setting = parse_substream_setting(text, reason);
  if (text && !setting.on())
    report_error(std::string(substream_variable) + "=\"" + text + "\" " + reason +
                 "; there is no sub-stream");
  set_substream_setting(setting);
  sub_stream().served.store(setting.on());
}

sockaddr_in ipv4_address(in_addr_t address, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = address;
  out.sin_port = htons(port);
  return out;
}

// A non-blocking UDP socket from local_port to the group's group_port, or -1.
int open_multicast_socket(uint16_t local_port, uint16_t group_port) {
  const int fd = open_socket(true, AF_INET);
  if (fd < 0) return -1;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &multicast_send_buffer, sizeof multicast_send_buffer);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &multicast_loop, sizeof multicast_loop);
  const int ttl = multicast_ttl;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in local = ipv4_address(htonl(INADDR_ANY), local_port);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  if (!set_blocking(fd, false)) return -1;  // set_blocking has closed it
  sockaddr_in group = ipv4_address(inet_addr(multicast_group), group_port);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&group), sizeof group);
  return fd;
}

// The one sink every multicast viewer shares; its RTCP goes to the group's
// port above RTP's. Socket failures leave a sink that sends nothing; viewers
// still get their answers.
// Each stream's local ports are as far above the main's as its group's, and
// its SSRC is its index, so a receiver of both tells them apart.
usys_smartptr<rtsp_sink> make_multicast_sink(const rtsp_stream& stream, uint32_t ssrc) {
  usys_smartptr<rtsp_sink> sink(new rtsp_sink());
  const auto local_port =
      static_cast<uint16_t>(multicast_local_port + (stream.multicast_port - multicast_rtp_port));
  sink->set_udp_layout(ssrc);
  sink->failing_since = static_cast<uint32_t>(now_seconds());
  sink->server_port = local_port;
  sink->socket = open_multicast_socket(local_port, stream.multicast_port);
  sink->rtcp_socket = open_multicast_socket(static_cast<uint16_t>(local_port + 1),
                                            static_cast<uint16_t>(stream.multicast_port + 1));
  return sink;
}

void make_multicast_sinks() {
  if (!serves_multicast()) return;
  for (int i = 0; i < stream_count; ++i) {
    rtsp_stream& stream = stream_at(i);
    if (stream.served.load()) stream.hub.multicast_sink = make_multicast_sink(stream, uint32_t(i));
  }
}

void start_pump_thread() {
  set_picture_source(main_stream(), &pipeline_picture_source());
  set_picture_source(sub_stream(), &substream_picture_source());
  pump_thread = usys_smartptr<rtsp_pull_thread>(new rtsp_pull_thread());
  if (serves_interleaved()) add_block_pool(interleaved_block_size, interleaved_blocks_per_chunk);
  pump_thread->start(0);
}

// The acceptor socket on 0.0.0.0 port 554, listening; -1 after reporting why
// not. A failed step closes what it opened.
int listen_on_rtsp_port(rtsp_acceptor& acceptor) {
  sockaddr_storage address{};
  int length = resolve_passive(listen_host, listen_port, address);
  if (length <= 0) {
    report_listen_failure("resolve", 0);
    return -1;
  }
  if (!acceptor.open(address.ss_family)) {
    report_listen_failure("open a socket for", errno);
    return -1;
  }
  if (!set_reuse_address(acceptor.handle, 1)) {
    int error = errno;
    acceptor.handle = -1;  // set_reuse_address has closed it
    acceptor.close();
    report_listen_failure("set address reuse on", error);
    return -1;
  }
  if (acceptor.bind(reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(length)) < 0) {
    int error = errno;
    acceptor.close();
    report_listen_failure("bind", error);
    return -1;
  }
  if (acceptor.listen(listen_backlog) != 1) {
    report_listen_failure("listen on", errno);  // listen has closed the acceptor
    return -1;
  }
  return 0;
}

// Runs after the reactor loop has ended, so nothing else touches the
// connections. Closing a session's connection posts its sink's remove task.
void close_connections() {
  auto* reactor = dynamic_cast<usys_reactor_select*>(server_reactor.get());
  if (!reactor) return;
  for (const usys_reactor::handler_handle& handler : reactor->registered_handlers()) {
    if (auto* connection = dynamic_cast<usys_transceiver*>(handler.get())) connection->close();
  }
}

// After the pump thread has ended: it was the hubs' only user.
void release_sinks() {
  for (int i = 0; i < stream_count; ++i) {
    rtsp_sink_hub& hub = stream_at(i).hub;
    hub.multicast_sink = nullptr;
    hub.multicast_viewers.clear();
    hub.sinks.clear();
    hub.pull_count = 0;
    hub.active_count.store(0);
  }
  sub_stream().served.store(false);
  // A picture pushed after the service stopped builds no sub-stream.
  set_substream_setting({});
}

}  // namespace

int start_server() {
  clock_init(nullptr);
  keyframe_interval_from_environment();
  frame_rate_from_environment();
  substream_from_environment();
  make_multicast_sinks();
  start_pump_thread();
  reactor_thread = usys_smartptr<rtsp_thread>(new rtsp_thread());
  server_reactor = usys_smartptr<usys_reactor>(create_reactor(0));
  if (!server_reactor) {
    report_listen_failure("create the event loop for", 0);
    return -1;
  }
  server_acceptor = usys_smartptr<rtsp_acceptor>(
      new rtsp_acceptor(server_reactor, acceptor_queue_limit, acceptor_block_size, rtsp_idle_rule(),
                        access_from_environment()));
  if (listen_on_rtsp_port(*server_acceptor) < 0) return -1;
  if (reactor_thread->start(0) < 0) {
    report_listen_failure("start the thread that serves", 0);
    return -1;
  }
  return 0;
}

void stop_server() {
  stop_reactor_thread();
  close_connections();
  stop_pump_thread();
  release_sinks();
  server_acceptor = nullptr;
  pump_thread = nullptr;
  reactor_thread = nullptr;
  server_reactor = nullptr;
}
