// SPDX-License-Identifier: LGPL-2.1-or-later
// The transport work of SETUP: reads the client's Transport header, accepts or
// refuses it according to rtp_transport_mode (modes 0 to 2: one transport for
// the whole process, the server does not negotiate; mode 3: the one the client
// names), creates the client's sink with its UDP socket or interleaved
// channel, hands it to the pump thread with an add task and builds the
// Transport header of the response.
//
// Threads: reactor thread, inside the SETUP handler. The only hand-offs are the
// add task and an interleaved sink's RTCP inbox; the sink is not touched here
// after it has been posted.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <string>

#include "lattice/core/usys_smartptr.h"

class rtcp_inbox;
class rtsp_request_context;
struct rtsp_stream;

// Server RTP ports are even numbers in this range; RTCP would be port + 1.
constexpr uint16_t rtp_server_port_min = 1026;
constexpr uint16_t rtp_server_port_max = 32766;
// Random ports tried before SETUP gives up on a UDP socket.
constexpr int rtp_port_attempts = 1000;
constexpr int rtp_send_buffer_bytes = 0x100000;
constexpr uint16_t multicast_rtp_port = 3333;
constexpr uint16_t multicast_ttl = 16;

// Statuses of negotiate_transport.
constexpr int32_t transport_accepted = 200;
constexpr int32_t transport_failed = 500;       // no UDP socket could be set up
constexpr int32_t transport_unsupported = 461;  // the request does not fit the mode

// Reads the number between key and the first "-" after it ("client_port=5000-5001"
// gives 5000), truncated to 16 bits. 0, with out untouched, when the key is
// missing, no "-" follows, or nothing lies between; a non-numeric value gives
// 1 and the number 0.
int parse_range_start(const std::string& text, const char* key, uint16_t& out);

// A non-blocking UDP socket bound to a random even port of the range on the
// address of local and connected to client (address and port). -1 when no
// socket can be made or none of rtp_port_attempts ports binds.
int open_rtp_socket(const sockaddr_storage& local, const sockaddr_storage& client,
                    uint16_t& server_port);

// A non-blocking UDP socket bound to port on the address of local and
// connected to receiver (address and port), with the smallest receive buffer:
// the RTCP socket beside an RTP one. -1 when it cannot be made or bound.
int open_rtcp_socket(const sockaddr_storage& local, const sockaddr_storage& receiver,
                     uint16_t port);

// The session that asks, and the stream it watches.
struct stream_viewer {
  rtsp_stream& stream;
  uint32_t session_id;  // also its sink's SSRC
};

// transport_accepted with "Transport" added to response_headers and the add task
// posted; transport_unsupported or transport_failed with nothing created, posted
// or added. rtcp_from_client is set to the inbox of an interleaved sink, where
// the session puts what comes on its RTCP channel, and cleared otherwise.
int32_t negotiate_transport(const stream_viewer& viewer, rtsp_request_context& context,
                            const std::string& transport,
                            std::map<std::string, std::string>& response_headers,
                            usys_smartptr<rtcp_inbox>& rtcp_from_client);
