// SPDX-License-Identifier: LGPL-2.1-or-later
// RTP packetizer and delivery: one client's endpoint (rtsp_sink), the registry
// of all of them (rtsp_sink_hub) and send_nal_unit, which turns one coded NAL
// unit into single NAL unit packets or fragmentation units (H.264 FU-A, H.265
// FU) and sends each to every eligible sink.
//
// Threads: everything here runs on the stream pump thread only, except
// active_count, which DESCRIBE reads on the reactor thread. Sink changes reach
// the registry as tasks that the pump thread runs (server/stream_pump.h), so
// no lock guards the hub or the sinks' packet state.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>

#include "lattice/core/usys_smartptr.h"
#include "server/nal_unit.h"
#include "server/rtcp.h"
#include "server/rtcp_inbox.h"

class usys_transceiver;

// Bytes of the RTP fixed header and of the interleaved frame header.
constexpr uint32_t rtp_header_size = 12;
constexpr uint32_t interleaved_header_size = 4;
constexpr uint8_t rtp_payload_type = 96;
// Data block of one interleaved packet; the server start registers a block
// pool of this size, so packets do not go to malloc.
constexpr uint32_t interleaved_block_size = 1500;
// Sequence numbers a sink skips when it loses packets (or pauses), so that its
// receiver sees the gap; it then resumes at the next IDR picture.
constexpr uint16_t rtp_resync_gap = 16;

// Whether a UDP sink sends each run of equal-size packets as one buffer that
// the kernel cuts into datagrams (UDP segmentation offload, Linux 4.18 on):
// probed at the sink's first run, refused for good when its socket or route
// cannot (the sink then sends with sendmmsg).
enum class udp_offload : uint8_t { unknown, usable, refused };

class rtsp_sink : public usys_smartptr_mtbase {
 public:
  // A sink with the UDP layout, SSRC 0, no socket, sequence 0xFFFF (so the
  // first packet carries 0) and all flags clear; the creators set the rest.
  rtsp_sink();
  // Closes the sockets (keeping the caller's errno) and drops the connection.
  virtual ~rtsp_sink();

  // Lay out prefix for a UDP sink: the RTP header at byte 0.
  void set_udp_layout(uint32_t ssrc);
  // Lay out prefix for an interleaved sink: "$", channel, length, then the
  // RTP header at byte 4.
  void set_interleaved_layout(uint8_t interleaved_channel, uint32_t ssrc);

  // Packet state, owned by the pump thread once the sink is registered.
  uint8_t waiting_for_keyframe = 0;  // only packets of IDR units and parameter sets pass
  uint8_t paused = 0;                // nothing passes
  uint8_t failing = 0;               // sends fail (or none succeeded yet)
  uint8_t channel = 0;               // interleaved RTP channel
  uint32_t failing_since = 0;        // monotonic seconds when failing was set
  // A connected UDP socket reports a vanished client's port-unreachable on
  // every other send only, and the sends in between succeed; failures no
  // further apart than failure_streak_gap seconds form one streak, which
  // failing_since dates from, so such a sink is still swept.
  uint32_t last_failure = 0;   // monotonic seconds of the latest failed send
  uint32_t streak_since = 0;   // monotonic seconds the current streak began
  uint16_t server_port = 0;    // local UDP port, 0 for interleaved
  uint16_t sequence = 0xFFFF;  // sequence number of the last packet built
  int socket = -1;             // connected non-blocking UDP socket or -1
  udp_offload offload = udp_offload::unknown;
  // RTCP, pump thread: what the sink has sent, and when its next report is
  // due (monotonic milliseconds, 0 until its first packet).
  uint32_t packets_sent = 0;
  uint32_t octets_sent = 0;  // payload octets
  uint64_t next_report_ms = 0;
  // What the receiver's reports said: the packets lost it last counted, and
  // whether it told of new losses since the pump last looked.
  int32_t reported_lost = 0;
  uint8_t loss_reported = 0;
  // The receiver asked for a keyframe (PLI or FIR) since the pump last looked.
  uint8_t keyframe_asked = 0;
  int rtcp_socket = -1;           // UDP, connected to the receiver's RTCP port, or -1
  uint8_t prefix[20] = {};        // [interleaved header] RTP header, payload header
  uint8_t* fu_bytes = nullptr;    // first byte after the RTP header
  uint8_t* rtp_header = nullptr;  // the RTP header inside prefix
  // The RTSP connection that carries interleaved packets; null for UDP.
  usys_smartptr<usys_transceiver> connection;
  // What the receiver sends on the connection's RTCP channel, put there by
  // its session on the reactor thread; null for UDP.
  usys_smartptr<rtcp_inbox> inbox;

  rtsp_sink(const rtsp_sink&) = delete;
  rtsp_sink& operator=(const rtsp_sink&) = delete;
};

struct rtsp_sink_hub {
  // The shared sink of multicast mode; null in the other modes.
  usys_smartptr<rtsp_sink> multicast_sink;
  // Sessions that play the multicast stream.
  std::set<uint32_t> multicast_viewers;
  // Unicast and interleaved sinks by session id, sent to in ascending order.
  std::map<uint32_t, usys_smartptr<rtsp_sink>> sinks;
  // Passes of the pump loop made while sinks exist (drives the sweep).
  uint32_t pull_count = 0;
  // Viewers (multicast) or sinks (other modes); written by the pump thread,
  // read by DESCRIBE on the reactor thread.
  std::atomic<uint32_t> active_count{0};
  // Most NAL body bytes in one RTP packet; larger units go out in
  // fragments. The stream side sets it at each pipeline build from the
  // stream's width; the pump thread reads it.
  std::atomic<int32_t> payload_limit{1440};
};

// Sends the sink's compound RTCP packet over its transport: a sender report
// for the instant at (and a BYE when bye), to the receiver's RTCP port, on the
// odd interleaved channel, or to the group's RTCP port. Then reads what its
// receiver has sent (read_receiver_reports). Pump thread.
void send_rtcp(rtsp_sink& sink, const rtcp_instant& at, bool bye);
// Reads what has come on a UDP sink's RTCP port, or into an interleaved
// sink's inbox, checking each is RTCP; sets loss_reported when a receiver
// report about the sink tells of new losses, keyframe_asked when a PLI or
// FIR about it asks for an IDR. Pump thread.
void read_receiver_reports(rtsp_sink& sink);
// Receiver reports read so far, over either transport, and packets that were
// no RTCP (or, interleaved, too large to keep).
struct rtcp_receipts {
  uint32_t reports = 0;
  uint32_t refused = 0;
};
extern rtcp_receipts rtcp_received;  // pump thread

// Packetizes one piece of a slice NAL unit and sends it to the eligible sinks.
// nal_header: the 1 (H.264) or 2 (H.265) header bytes; body: the bytes after
// the header (of this piece). timestamp: RTP timestamp in network byte order.
// A NAL unit held in two buffers is sent as piece 0 and piece 1 of 2, with the
// same header. end_of_access_unit: this NAL unit is the last slice of its
// access unit, so its last packet carries the marker bit.
void send_nal_unit(rtsp_sink_hub* hub, const uint8_t* nal_header, const uint8_t* body,
                   int32_t body_length, uint32_t timestamp, int piece_index, int piece_count,
                   bool end_of_access_unit = true);

// While one lives, send_nal_unit to its hub gathers the packets and sends
// them to each sink together, when they fill a batch and when the scope ends:
// a sink takes a picture in one call instead of one or two per NAL unit, and
// its receiver wakes once. The bodies must stay valid until then. One at a
// time (an inner one does nothing); pump thread.
class rtp_batch_scope {
 public:
  explicit rtp_batch_scope(rtsp_sink_hub* hub);
  ~rtp_batch_scope();
  rtp_batch_scope(const rtp_batch_scope&) = delete;
  rtp_batch_scope& operator=(const rtp_batch_scope&) = delete;

 private:
  bool opened_ = false;
};
