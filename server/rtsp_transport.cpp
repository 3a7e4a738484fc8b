// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/rtsp_transport.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "lattice/core/usys_network.h"
#include "lattice/core/usys_transceiver.h"
#include "server/rtsp.h"
#include "server/rtsp_context.h"
#include "server/rtsp_stream.h"
#include "server/stream_pump.h"
#include "server/stream_settings.h"
#include "util/clock.h"
#include "util/format.h"

namespace {

constexpr size_t transport_text_limit = 1024;
constexpr int rtcp_pair_attempts = 8;

socklen_t address_length(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool set_port(sockaddr_storage& address, uint16_t port) {
  if (address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
    return true;
  }
  if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
    return true;
  }
  return false;
}

// Even ports only, spread over the whole range (16 bits of rand() would waste
// most draws on numbers outside it).
uint16_t random_even_port() {
  constexpr unsigned choices = (rtp_server_port_max - rtp_server_port_min) / 2 + 1;
  return static_cast<uint16_t>(rtp_server_port_min +
                               2 * (static_cast<unsigned>(std::rand()) % choices));
}

// A bounded search: with every port of the range taken an unbounded loop would
// hang the reactor thread, and with it every client; 1000 draws find a free
// port unless nearly all of them are in use.
bool bind_random_port(int socket, sockaddr_storage local, uint16_t& port) {
  for (int attempt = 0; attempt < rtp_port_attempts; ++attempt) {
    const uint16_t candidate = random_even_port();
    set_port(local, candidate);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), address_length(local)) == 0) {
      port = candidate;
      return true;
    }
  }
  return false;
}

// Paused and waiting for a keyframe: media flows only after PLAY, from the next
// IDR picture. Failing until the first send succeeds.
usys_smartptr<rtsp_sink> new_sink() {
  usys_smartptr<rtsp_sink> sink(new rtsp_sink);
  sink->waiting_for_keyframe = 1;
  sink->paused = 1;
  sink->failing = 1;
  sink->failing_since = static_cast<uint32_t>(now_seconds());
  return sink;
}

void post_add(const stream_viewer& viewer, const usys_smartptr<rtsp_sink>& sink) {
  post_sink_task(usys_smartptr<usys_task>(
      new task_sink(viewer.stream, task_sink::add, viewer.session_id, sink)));
}

int32_t negotiate_unicast(const stream_viewer& viewer, rtsp_request_context& context,
                          const std::string& transport,
                          std::map<std::string, std::string>& headers) {
  uint16_t client_port = 0;
  if (transport.find("unicast") == std::string::npos) return transport_unsupported;
  if (!parse_range_start(transport, "client_port=", client_port) || client_port == 0) {
    return transport_unsupported;
  }
  sockaddr_storage client{};
  sockaddr_storage local{};
  if (context.connection->peer_address(client) != 0 ||
      context.connection->local_address(local) != 0 || !set_port(client, client_port)) {
    return transport_failed;
  }
  uint16_t server_port = 0;
  int socket = -1;
  int rtcp_socket = -1;
  sockaddr_storage client_rtcp = client;
  set_port(client_rtcp, static_cast<uint16_t>(client_port + 1));
  // RTCP takes the odd port above RTP's; a pair where it is taken is given up
  // for another, a few times, and then RTP goes without RTCP.
  for (int attempt = 0; attempt < rtcp_pair_attempts && rtcp_socket < 0; ++attempt) {
    if (socket >= 0) close_keep_errno(socket);
    socket = open_rtp_socket(local, client, server_port);
    if (socket < 0) return transport_failed;
    rtcp_socket = open_rtcp_socket(local, client_rtcp, static_cast<uint16_t>(server_port + 1));
  }
  usys_smartptr<rtsp_sink> sink = new_sink();
  sink->set_udp_layout(viewer.session_id);
  sink->socket = socket;
  sink->rtcp_socket = rtcp_socket;
  sink->server_port = server_port;

  headers.emplace("Transport",
                  format_string(transport_text_limit, "%s;server_port=%hu-%hu", transport.c_str(),
                                sink->server_port, static_cast<uint16_t>(sink->server_port + 1)));
  post_add(viewer, sink);
  return transport_accepted;
}

// The client's value with its interleaved pair set to the channels in use.
// Appending a second interleaved= instead would repeat a parameter, and
// players that parse the reply strictly refuse it and give up the stream.
std::string interleaved_echo(const std::string& transport, uint16_t channel) {
  static const char key[] = "interleaved=";
  const size_t value = transport.find(key) + (sizeof key - 1);
  const size_t end = transport.find(';', value);
  std::string echo = transport.substr(0, value);
  echo += format_string(16, "%hu-%hu", channel, static_cast<uint16_t>(channel + 1));
  if (end != std::string::npos) echo += transport.substr(end);
  return echo;
}

int32_t negotiate_interleaved(const stream_viewer& viewer, rtsp_request_context& context,
                              const std::string& transport,
                              std::map<std::string, std::string>& headers,
                              usys_smartptr<rtcp_inbox>& rtcp_from_client) {
  uint16_t channel = 0;
  if (transport.find("unicast") == std::string::npos) return transport_unsupported;
  if (!parse_range_start(transport, "interleaved=", channel)) return transport_unsupported;

  usys_smartptr<rtsp_sink> sink = new_sink();
  // The response echoes the requested number; packets carry its low 8 bits,
  // and RTCP the next channel's, as the sender reports do.
  sink->set_interleaved_layout(static_cast<uint8_t>(channel), viewer.session_id);
  sink->connection = context.connection;
  sink->inbox = usys_smartptr<rtcp_inbox>(new rtcp_inbox(static_cast<uint8_t>(channel + 1)));
  headers.emplace("Transport", format_string(transport_text_limit, "%s",
                                             interleaved_echo(transport, channel).c_str()));
  rtcp_from_client = sink->inbox;
  post_add(viewer, sink);
  return transport_accepted;
}

int32_t negotiate_multicast(const stream_viewer& viewer, const std::string& transport,
                            std::map<std::string, std::string>& headers) {
  if (transport.find("unicast") != std::string::npos) return transport_unsupported;
  headers.emplace(
      "Transport",
      format_string(transport_text_limit, "RTP/AVP;multicast;destination=%s;port=%u-%u;ttl=%u",
                    multicast_group, unsigned{viewer.stream.multicast_port},
                    unsigned{viewer.stream.multicast_port} + 1, unsigned{multicast_ttl}));
  // Without a sink the pump counts the session as a viewer of the shared one.
  post_add(viewer, usys_smartptr<rtsp_sink>());
  return transport_accepted;
}

// The transport the client names first (a client may list several, best
// first): RTP over TCP is interleaved, a multicast request without unicast
// joins the group, anything else is UDP unicast, each with its own rules and
// replies.
int32_t negotiate_asked(const stream_viewer& viewer, rtsp_request_context& context,
                        const std::string& transport, std::map<std::string, std::string>& headers,
                        usys_smartptr<rtcp_inbox>& rtcp_from_client) {
  const std::string first = transport.substr(0, transport.find(','));
  if (first.find("RTP/AVP/TCP") != std::string::npos)
    return negotiate_interleaved(viewer, context, first, headers, rtcp_from_client);
  if (first.find("multicast") != std::string::npos && first.find("unicast") == std::string::npos)
    return negotiate_multicast(viewer, first, headers);
  return negotiate_unicast(viewer, context, first, headers);
}

}  // namespace

int parse_range_start(const std::string& text, const char* key, uint16_t& out) {
  const size_t key_at = text.find(key);
  if (key_at == std::string::npos) return 0;
  const size_t number_at = key_at + std::strlen(key);
  const size_t dash_at = text.find('-', key_at);
  if (dash_at == std::string::npos || dash_at <= number_at) return 0;
  const std::string number = text.substr(number_at, dash_at - number_at);
  // strtol as on the 32-bit board, whose long saturates at 32 bits, so
  // 64-bit builds cut the same number to 16 bits.
  const long value = std::strtol(number.c_str(), nullptr, 10);
  out = static_cast<uint16_t>(value > INT32_MAX   ? INT32_MAX
                              : value < INT32_MIN ? INT32_MIN
                                                  : value);
  return 1;
}

int open_rtp_socket(const sockaddr_storage& local, const sockaddr_storage& client,
                    uint16_t& server_port) {
  const int socket = open_socket(true, local.ss_family);
  if (socket < 0) return -1;
  const int send_buffer = rtp_send_buffer_bytes;
  // Not checked: a smaller buffer only makes drops under bursts more likely.
  ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  // Nothing reads it: the smallest receive buffer the system allows, so a
  // client cannot park a full one on each of its sinks.
  const int receive_buffer = 0;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  uint16_t port = 0;
  if (!bind_random_port(socket, local, port)) {
    close_keep_errno(socket);
    return -1;
  }
  if (!set_blocking(socket, false)) return -1;  // closed by set_blocking
  // Connected, so sends need no address and an ICMP port-unreachable from the
  // client comes back as a send error. Not checked: a failure shows on send.
  ::connect(socket, reinterpret_cast<const sockaddr*>(&client), address_length(client));
  server_port = port;
  return socket;
}

int open_rtcp_socket(const sockaddr_storage& local, const sockaddr_storage& receiver,
                     uint16_t port) {
  const int socket = open_socket(true, local.ss_family);
  if (socket < 0) return -1;
  // Receiver reports are read at each sender report; what does not fit the
  // smallest buffer is lost, and nothing depends on them.
  const int receive_buffer = 0;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_storage bound = local;
  if (!set_port(bound, port) ||
      ::bind(socket, reinterpret_cast<const sockaddr*>(&bound), address_length(bound)) != 0) {
    close_keep_errno(socket);
    return -1;
  }
  if (!set_blocking(socket, false)) return -1;  // closed by set_blocking
  ::connect(socket, reinterpret_cast<const sockaddr*>(&receiver), address_length(receiver));
  return socket;
}

int32_t negotiate_transport(const stream_viewer& viewer, rtsp_request_context& context,
                            const std::string& transport,
                            std::map<std::string, std::string>& response_headers,
                            usys_smartptr<rtcp_inbox>& rtcp_from_client) {
  rtcp_from_client = nullptr;
  if (!context.connection) return transport_failed;
  switch (current_transport()) {
    case rtp_transport::udp_multicast:
      return negotiate_multicast(viewer, transport, response_headers);
    case rtp_transport::interleaved:
      return negotiate_interleaved(viewer, context, transport, response_headers, rtcp_from_client);
    case rtp_transport::per_client:
      return negotiate_asked(viewer, context, transport, response_headers, rtcp_from_client);
    case rtp_transport::udp_unicast:
      break;
  }
  return negotiate_unicast(viewer, context, transport, response_headers);
}
