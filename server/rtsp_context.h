// SPDX-License-Identifier: LGPL-2.1-or-later
// A received RTSP message tied to the connection it came in on, so that the
// session can hand it around as one counted object and answer on the right
// connection.
#pragma once

#include <cstdint>

#include "lattice/core/usys_data_block.h"
#include "lattice/core/usys_smartptr.h"
#include "lattice/core/usys_transceiver.h"
#include "server/rtsp_header.h"

// send_reply: the response head does not fit its data block.
constexpr int32_t reply_does_not_fit = static_cast<int32_t>(0x81020001u);
// Room send_reply gives the response head in front of the body.
constexpr uint32_t reply_head_room = 1024;

class rtsp_packet_context : public virtual usys_smartptr_mtbase {
 public:
  rtsp_packet_context(const usys_smartptr<usys_transceiver>& connection,
                      const usys_smartptr<rtsp_header>& message)
      : message(message), connection(connection) {}
  // Members go in reverse order: the connection first, then the message.
  ~rtsp_packet_context() override = default;

  usys_smartptr<rtsp_header> message;
  // The reply goes out here; its context holds the connection's session.
  usys_smartptr<usys_transceiver> connection;
};

class rtsp_request_context : public rtsp_packet_context {
 public:
  rtsp_request_context(const usys_smartptr<usys_transceiver>& connection,
                       const usys_smartptr<rtsp_header>& message)
      : rtsp_packet_context(connection, message) {}
  ~rtsp_request_context() override = default;

  // Null until the session attaches the response it built.
  usys_smartptr<rtsp_header> response;
};

// Serializes the context's response and the unread bytes of body (may be null)
// into one new data block and queues it on the context's connection. The
// response gets a Content-Length field for the body (0 without one) and its
// head_length. Returns -1 without connection or response,
// reply_does_not_fit when the head does not fit reply_head_room bytes (nothing
// is queued), else the result of the connection's send_block.
int32_t send_reply(rtsp_request_context& context, const usys_smartptr<usys_data_block_i>& body);
