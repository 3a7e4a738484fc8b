// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/rtsp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lattice/core/usys_allocator.h"
#include "lattice/core/usys_data_block.h"
#include "lattice/core/usys_transceiver.h"
#include "server/stream_pump.h"
#include "server/stream_settings.h"
#include "util/clock.h"

rtsp_sink::rtsp_sink() { set_udp_layout(0); }

rtsp_sink::~rtsp_sink() {
  const int saved = errno;
  if (socket != -1) ::close(socket);
  if (rtcp_socket != -1) ::close(rtcp_socket);
  errno = saved;
}

void rtsp_sink::set_udp_layout(uint32_t ssrc) {
  std::memset(prefix, 0, sizeof prefix);
  rtp_header = prefix;
  fu_bytes = prefix + rtp_header_size;
  rtp_header[0] = 0x80;  // version 2, no padding, extension or CSRC
  rtp_header[1] = rtp_payload_type;
  // Least significant byte first: session 1 goes out as 01 00 00 00.
  for (int i = 0; i < 4; ++i) rtp_header[8 + i] = static_cast<uint8_t>(ssrc >> (8 * i));
}

void rtsp_sink::set_interleaved_layout(uint8_t interleaved_channel, uint32_t ssrc) {
  set_udp_layout(ssrc);
  std::memmove(prefix + interleaved_header_size, prefix, rtp_header_size);
  std::memset(prefix, 0, interleaved_header_size);
  channel = interleaved_channel;
  prefix[0] = '$';
  prefix[1] = interleaved_channel;
  rtp_header = prefix + interleaved_header_size;
  fu_bytes = rtp_header + rtp_header_size;
}

namespace {

constexpr uint8_t fu_start = 0x80;
constexpr uint8_t fu_end = 0x40;
constexpr uint8_t rtp_marker = 0x80;
constexpr uint8_t h264_fu_indicator = 0x7C;  // F 0, NRI 3, type 28
constexpr uint8_t h265_fu_header0 = 0x62;    // F 0, type 49
constexpr uint8_t h265_fu_header1 = 0x01;    // layer 0, TID 1
// Failed sends at most this many seconds apart belong to one failing streak.
constexpr uint32_t failure_streak_gap = 2;
constexpr int32_t default_payload_limit = 1440;
// Statistics name of the interleaved packet allocation site.
constexpr const char* packet_site_file = "rtsp";
constexpr int packet_site_line = 251;
// Packets built at a time and sent to each sink in one call: a 720p picture
// of fine detail at a usual rate.
constexpr uint32_t batch_capacity = 128;
// The RTP header and the longest payload header (an H.265 fragment's).
constexpr uint32_t packet_header_room = rtp_header_size + 3;
// The kernel's number for the segmentation offload option; older C
// libraries do not name it.
#ifdef UDP_SEGMENT
constexpr int udp_segment_option = UDP_SEGMENT;
#else
constexpr int udp_segment_option = 103;
#endif
// Most UDP payload bytes in one send: an IPv4 datagram less its headers.
constexpr uint64_t most_segmented_bytes = 65507;

// One RTP packet: its payload header bytes and a body slice taken in place
// from the caller's buffer.
struct rtp_packet {
  uint8_t payload_header[3];
  uint32_t payload_header_size;
  const uint8_t* body;
  uint32_t body_size;
  uint32_t timestamp;  // network byte order
  bool marker;
  bool keyframe;
};

// How one piece is cut into fragmentation units: the first count - 2 take
// total / count bytes and the last two share the rest, the last taking the odd
// byte. When the remainder of the division is large (many fragments) that
// would put more than the limit into the last two, which could then exceed the
// path MTU and the 1500-byte interleaved block; the remainder is then spread
// one byte each over the last fragments instead, so none exceeds the limit.
struct fragment_plan {
  uint32_t total = 0;
  uint32_t count = 0;
  uint32_t base = 0;
  uint32_t remainder = 0;
  bool spread = false;

  fragment_plan(uint32_t body_size, uint32_t limit) : total(body_size) {
    count = total / limit + (total % limit != 0 ? 1 : 0);
    if (count == 0) return;
    base = total / count;
    remainder = total % count;
    if (count >= 2) {
      uint32_t rest = total - (count - 2) * base;
      spread = rest - rest / 2 > limit;
    }
  }

  uint32_t size(uint32_t index, uint32_t offset) const {
    if (spread) return base + (index >= count - remainder ? 1 : 0);
    if (index + 2 < count) return base;
    if (index + 2 == count) return (total - offset) / 2;
    return total - offset;
  }
};

// Writes the parts of an RTP header that change per packet, and the payload
// header bytes after it, into a header that already holds the sink's
// constant bytes.
void stamp_header(uint8_t* header, uint16_t sequence, const rtp_packet& packet) {
  header[1] = static_cast<uint8_t>((packet.marker ? rtp_marker : 0) | (header[1] & 0x7F));
  header[2] = static_cast<uint8_t>(sequence >> 8);
  header[3] = static_cast<uint8_t>(sequence);
  std::memcpy(header + 4, &packet.timestamp, 4);
  std::memcpy(header + rtp_header_size, packet.payload_header, packet.payload_header_size);
}

void stamp_prefix(rtsp_sink& sink, const rtp_packet& packet) {
  ++sink.sequence;
  stamp_header(sink.rtp_header, sink.sequence, packet);
}

void book_delivered(rtsp_sink& sink, const rtp_packet& packet) {
  if (packet.keyframe) sink.waiting_for_keyframe = 0;
  sink.failing = 0;
  ++sink.packets_sent;
  sink.octets_sent += packet.payload_header_size + packet.body_size;
}

// failed: an error other than a full buffer, which marks the sink failing.
void book_lost(rtsp_sink& sink, bool failed) {
  if (failed) {
    const uint32_t now = static_cast<uint32_t>(now_seconds());
    if (sink.streak_since == 0 || now - sink.last_failure > failure_streak_gap)
      sink.streak_since = now;
    sink.last_failure = now;
    if (!sink.failing) {
      sink.failing = 1;
      sink.failing_since = sink.streak_since;
    }
  }
  if (!sink.waiting_for_keyframe) {
    sink.waiting_for_keyframe = 1;
    sink.sequence = static_cast<uint16_t>(sink.sequence + rtp_resync_gap);
  }
}

// The RTP header and payload header bytes of each packet of one call, and
// the parts that point at them and, in place, at the bodies: nothing is
// copied or allocated per packet.
struct udp_parts {
  uint8_t headers[batch_capacity][packet_header_room];
  iovec parts[2 * batch_capacity];
};

// Parts for packets [0, count) numbered from the sink's next sequence number.
void fill_udp_parts(const rtsp_sink& sink, const rtp_packet* packets, uint32_t count,
                    udp_parts& out) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* header = out.headers[i];
    std::memcpy(header, sink.rtp_header, rtp_header_size);
    stamp_header(header, static_cast<uint16_t>(sink.sequence + 1 + i), packets[i]);
    out.parts[2 * i].iov_base = header;
    out.parts[2 * i].iov_len = rtp_header_size + packets[i].payload_header_size;
    out.parts[2 * i + 1].iov_base = const_cast<uint8_t*>(packets[i].body);
    out.parts[2 * i + 1].iov_len = packets[i].body_size;
  }
}

uint32_t wire_size(const rtp_packet& packet) {
  return rtp_header_size + packet.payload_header_size + packet.body_size;
}

// How many packets from the first on the kernel can cut from one buffer:
// all of the first one's size, the last one possibly shorter, within one
// datagram's limit. A NAL unit's fragments are such runs but for the last
// one or two, which may be a byte longer.
uint32_t segment_run(const rtp_packet* packets, uint32_t count) {
  const uint32_t size = wire_size(packets[0]);
  uint64_t total = 0;
  uint32_t run = 0;
  while (run < count) {
    const uint32_t next = wire_size(packets[run]);
    if (next > size || total + next > most_segmented_bytes) break;
    total += next;
    ++run;
    if (next < size) break;
  }
  return run;
}

// The messages of one sendmmsg: each packet a datagram of its own, or with
// segmenting a run of equal sizes one buffer for the kernel to cut into
// datagrams of the run's first packet's size, so a batch of several NAL units
// takes one call and one pass down the stack per run.
struct udp_messages {
  udp_parts parts;
  mmsghdr messages[batch_capacity];
  alignas(cmsghdr) uint8_t controls[batch_capacity][CMSG_SPACE(sizeof(uint16_t))];
  // The packet each message starts at; one more entry holds the count.
  uint32_t first_packet[batch_capacity + 1];
};

void ask_for_segments(msghdr& message, uint8_t* control, uint16_t size) {
  message.msg_control = control;
  message.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
  cmsghdr* option = CMSG_FIRSTHDR(&message);
  option->cmsg_level = IPPROTO_UDP;
  option->cmsg_type = udp_segment_option;
  option->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(option), &size, sizeof size);
}

// The messages for packets [0, count); returns how many.
uint32_t build_messages(const rtsp_sink& sink, const rtp_packet* packets, uint32_t count,
                        bool segment, udp_messages& out) {
  fill_udp_parts(sink, packets, count, out.parts);
  uint32_t m = 0;
  for (uint32_t i = 0; i < count; ++m) {
    const uint32_t run = segment ? segment_run(packets + i, count - i) : 1;
    mmsghdr& entry = out.messages[m];
    std::memset(&entry, 0, sizeof entry);
    entry.msg_hdr.msg_iov = &out.parts.parts[2 * i];
    entry.msg_hdr.msg_iovlen = 2 * run;
    if (run >= 2) {
      std::memset(out.controls[m], 0, sizeof out.controls[m]);
      ask_for_segments(entry.msg_hdr, out.controls[m], uint16_t(wire_size(packets[i])));
    }
    out.first_packet[m] = i;
    i += run;
  }
  out.first_packet[m] = count;
  return m;
}

// Kernels before 4.18 ignore the control message and would send the run as
// one large datagram, so the socket is asked first.
bool offload_usable(rtsp_sink& sink) {
  if (sink.offload == udp_offload::unknown) {
    int size = 0;
    socklen_t length = sizeof size;
    const bool known =
        getsockopt(sink.socket, IPPROTO_UDP, udp_segment_option, &size, &length) == 0;
    sink.offload = known ? udp_offload::usable : udp_offload::refused;
  }
  return sink.offload == udp_offload::usable;
}

// What the kernel says when it cannot offload on this socket or route (no
// checksum offload on the device, a segment above the path MTU): not a loss.
bool refuses_offload(int error) {
  return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

// Sends packets from the first on in one sendmmsg, with runs of equal sizes
// segmented where the socket can. Returns how many packets went out; 0 means
// the first message failed, errno says why. A refused segmented message
// turns segmenting off for the sink and goes again as single datagrams.
uint32_t send_some(rtsp_sink& sink, const rtp_packet* packets, uint32_t count) {
  udp_messages out;
  const bool segment = count >= 2 && offload_usable(sink);
  const uint32_t messages = build_messages(sink, packets, count, segment, out);
  const int sent = sendmmsg(sink.socket, out.messages, messages, 0);
  if (sent > 0) return out.first_packet[sent];
  const bool first_segmented = out.messages[0].msg_hdr.msg_iovlen > 2;
  if (first_segmented && refuses_offload(errno)) {
    sink.offload = udp_offload::refused;
    return send_some(sink, packets, count);
  }
  return 0;
}

void book_sent(rtsp_sink& sink, const rtp_packet* packets, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) book_delivered(sink, packets[i]);
  sink.sequence = static_cast<uint16_t>(sink.sequence + count);
}

// The sink's share of one batch, booked as if each packet had its own send:
// a failed packet spends its sequence number and makes the sink
// resynchronise, and with gated the packets after it wait for a keyframe.
// A segmented send goes out whole or not at all, and a failure counts
// against its first packet. When sendmmsg stops early it keeps the
// failure's error to itself; the next call starts at the failed packet,
// which then reports its own error (or goes out), so a vanished client's
// port-unreachable is never lost.
void send_udp(rtsp_sink& sink, const rtp_packet* packets, uint32_t count, bool gated) {
  uint32_t next = 0;
  while (next < count) {
    if (gated && sink.waiting_for_keyframe && !packets[next].keyframe) {
      ++next;
      continue;
    }
    const uint32_t sent = send_some(sink, packets + next, count - next);
    if (sent == 0) {
      ++sink.sequence;
      book_lost(sink, errno != EAGAIN && errno != EWOULDBLOCK);
      ++next;
      continue;
    }
    book_sent(sink, packets + next, sent);
    next += sent;
  }
}

usys_data_block_i* new_packet_block() {
  static usys_object_mblk site;
  site.register_site(packet_site_file, packet_site_line);
  return new_data_block(interleaved_block_size, &site);
}

// A refused hand-off (the connection's queue is full) is handled like a full
// socket buffer: the sink resynchronises at the next IDR picture.
void send_interleaved(rtsp_sink& sink, const rtp_packet& packet) {
  uint32_t rtp_size = rtp_header_size + packet.payload_header_size + packet.body_size;
  uint32_t head_size = interleaved_header_size + rtp_header_size + packet.payload_header_size;
  sink.prefix[2] = static_cast<uint8_t>(rtp_size >> 8);
  sink.prefix[3] = static_cast<uint8_t>(rtp_size);
  usys_smartptr<usys_data_block_i> block(new_packet_block());
  // Without a block (or one too small) the sink misses this packet only.
  if (!block || block->space() < head_size + packet.body_size) return;
  std::memcpy(block->write_ptr(), sink.prefix, head_size);
  block->advance_write(head_size);
  std::memcpy(block->write_ptr(), packet.body, packet.body_size);
  block->advance_write(packet.body_size);
  if (sink.connection->queue_block(block) == 0)
    book_delivered(sink, packet);
  else
    book_lost(sink, false);
}

void send_interleaved_batch(rtsp_sink& sink, const rtp_packet* packets, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (sink.waiting_for_keyframe && !packets[i].keyframe) continue;
    stamp_prefix(sink, packets[i]);
    send_interleaved(sink, packets[i]);
  }
}

// Multicast has one shared UDP sink and no keyframe gating. It sends while a
// viewer watches the group: beside viewers of their own sinks, only the
// group's own viewers count.
void deliver_multicast(rtsp_sink_hub& hub, const rtp_packet* packets, uint32_t count) {
  rtsp_sink* sink = hub.multicast_sink.get();
  const bool watched = current_transport() == rtp_transport::per_client
                           ? !hub.multicast_viewers.empty()
                           : hub.active_count.load(std::memory_order_relaxed) != 0;
  if (!watched || !sink || sink->paused) return;
  send_udp(*sink, packets, count, false);
}

// Sink-major: each sink takes the whole batch before the next one, so a UDP
// sink's packets go out in one call. A sink skipped by the keyframe gate
// consumes no sequence number.
void deliver_now(rtsp_sink_hub& hub, const rtp_packet* packets, uint32_t count) {
  if (serves_multicast()) deliver_multicast(hub, packets, count);
  if (current_transport() == rtp_transport::udp_multicast) return;
  for (auto& entry : hub.sinks) {
    rtsp_sink* sink = entry.second.get();
    if (!sink || sink->paused) continue;
    if (sink->connection)
      send_interleaved_batch(*sink, packets, count);
    else
      send_udp(*sink, packets, count, true);
  }
}

// The packets an open rtp_batch_scope has gathered. Pump thread.
struct gathered_packets {
  rtsp_sink_hub* hub = nullptr;
  rtp_packet packets[batch_capacity];
  uint32_t count = 0;
};
gathered_packets gathered;

void send_gathered() {
  if (gathered.count != 0) deliver_now(*gathered.hub, gathered.packets, gathered.count);
  gathered.count = 0;
}

void deliver(rtsp_sink_hub& hub, const rtp_packet* packets, uint32_t count) {
  if (gathered.hub != &hub) {
    deliver_now(hub, packets, count);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (gathered.count == batch_capacity) send_gathered();
    gathered.packets[gathered.count++] = packets[i];
  }
}

// Parameter sets are sent only in front of an IDR picture, so a waiting sink
// starts with them.
bool opens_keyframe_gate(uint8_t type) { return is_idr_type(type) || is_parameter_set_type(type); }

void send_single(rtsp_sink_hub& hub, const uint8_t* nal_header, const uint8_t* body,
                 uint32_t body_size, uint32_t timestamp, bool end_of_access_unit) {
  rtp_packet packet{};
  packet.payload_header_size = nal_header_size();
  std::memcpy(packet.payload_header, nal_header, packet.payload_header_size);
  packet.body = body;
  packet.body_size = body_size;
  packet.timestamp = timestamp;
  packet.marker = end_of_access_unit;
  packet.keyframe = opens_keyframe_gate(nal_unit_type(nal_header));
  deliver(hub, &packet, 1);
}

// Payload header of a fragmentation unit; the FU header's S and E bits are
// added per fragment.
void fill_fu_header(rtp_packet& packet, uint8_t type) {
  if (stream_is_h265()) {
    packet.payload_header[0] = h265_fu_header0;
    packet.payload_header[1] = h265_fu_header1;
    packet.payload_header[2] = type;
    packet.payload_header_size = 3;
  } else {
    packet.payload_header[0] = h264_fu_indicator;
    packet.payload_header[1] = type;
    packet.payload_header_size = 2;
  }
}

// Fragments are built batch_capacity at a time, and each batch goes to
// every sink (or joins the open batch) before the next is built.
void send_fragments(rtsp_sink_hub& hub, const uint8_t* nal_header, const uint8_t* body,
                    const fragment_plan& plan, uint32_t timestamp, bool first_piece,
                    bool last_piece, bool end_of_access_unit) {
  uint8_t type = nal_unit_type(nal_header);
  uint32_t fu_type_index = stream_is_h265() ? 2 : 1;
  rtp_packet batch[batch_capacity];
  rtp_packet packet{};
  fill_fu_header(packet, type);
  packet.timestamp = timestamp;
  // All fragments of an IDR unit pass the keyframe gate, not just the first.
  packet.keyframe = opens_keyframe_gate(type);
  uint32_t offset = 0;
  uint32_t built = 0;
  for (uint32_t k = 0; k < plan.count; ++k) {
    bool start = first_piece && k == 0;
    bool end = last_piece && k + 1 == plan.count;
    packet.payload_header[fu_type_index] =
        static_cast<uint8_t>(type | (start ? fu_start : 0) | (end ? fu_end : 0));
    packet.body = body + offset;
    packet.body_size = plan.size(k, offset);
    packet.marker = end && end_of_access_unit;
    offset += packet.body_size;
    batch[built++] = packet;
    if (built == batch_capacity || k + 1 == plan.count) {
      deliver(hub, batch, built);
      built = 0;
    }
  }
}

// The SSRC as the sink's packets carry it.
uint32_t sink_ssrc(const rtsp_sink& sink) {
  const uint8_t* id = sink.rtp_header + 8;
  return uint32_t{id[0]} << 24 | uint32_t{id[1]} << 16 | uint32_t{id[2]} << 8 | id[3];
}

// The name receivers group this camera's streams by: one per process.
const char* canonical_name() {
  static char name[64];
  if (name[0] == '\0') {
    char host[48] = "camera";
    if (gethostname(host, sizeof host) != 0) std::strcpy(host, "camera");
    host[sizeof host - 1] = '\0';
    std::snprintf(name, sizeof name, "vlrtsp@%s", host);
  }
  return name;
}

void send_interleaved_rtcp(rtsp_sink& sink, const uint8_t* packet, size_t size) {
  usys_smartptr<usys_data_block_i> block(new_packet_block());
  if (!block || block->space() < interleaved_header_size + size) return;
  const uint8_t head[4] = {'$', static_cast<uint8_t>(sink.channel + 1),
                           static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  std::memcpy(block->write_ptr(), head, sizeof head);
  std::memcpy(block->write_ptr() + sizeof head, packet, size);
  block->advance_write(static_cast<uint32_t>(sizeof head + size));
  // A full queue loses this report only; the next one carries the counts.
  (void)sink.connection->queue_block(block);
}

// A report of packets lost since the last one: a fraction above 0, or a
// count that grew (a fraction rounds a few losses down to 0).
void note_reception(rtsp_sink& sink, const uint8_t* datagram, size_t size) {
  if (rtcp_asks_for_keyframe(datagram, size, sink_ssrc(sink))) sink.keyframe_asked = 1;
  rtcp_reception reception;
  if (!rtcp_reception_of(datagram, size, sink_ssrc(sink), reception)) return;
  if (reception.fraction_lost > 0 || reception.cumulative_lost > sink.reported_lost)
    sink.loss_reported = 1;
  sink.reported_lost = reception.cumulative_lost;
}

}  // namespace

rtp_batch_scope::rtp_batch_scope(rtsp_sink_hub* hub) {
  pump_thread_owner().check("rtp_batch_scope");
  if (!hub || gathered.hub) return;
  gathered.hub = hub;
  opened_ = true;
}

rtp_batch_scope::~rtp_batch_scope() {
  if (!opened_) return;
  send_gathered();
  gathered.hub = nullptr;
}

rtcp_receipts rtcp_received;

namespace {

// The next packet from the receiver: its RTCP port's next datagram, or the
// next one its session put in the inbox (which holds no empty one). -1 when
// nothing more has come.
ssize_t receive_rtcp(rtsp_sink& sink, uint8_t* packet, size_t room) {
  if (!sink.inbox) return ::recv(sink.rtcp_socket, packet, room, MSG_DONTWAIT);
  const size_t got = sink.inbox->take(packet, room);
  return got == 0 ? -1 : static_cast<ssize_t>(got);
}

}  // namespace

// Bounded, so a flood from the receiver costs at most this many reads a call.
void read_receiver_reports(rtsp_sink& sink) {
  pump_thread_owner().check("read_receiver_reports");
  if (sink.inbox)
    rtcp_received.refused += sink.inbox->take_refused();
  else if (sink.connection || sink.rtcp_socket < 0)
    return;
  uint8_t datagram[rtcp_inbox::largest_packet];
  for (int i = 0; i < 16; ++i) {
    const ssize_t got = receive_rtcp(sink, datagram, sizeof datagram);
    if (got < 0) return;
    if (rtcp_compound_is_valid(datagram, static_cast<size_t>(got))) {
      ++rtcp_received.reports;
      note_reception(sink, datagram, static_cast<size_t>(got));
    } else {
      ++rtcp_received.refused;
    }
  }
}

void send_rtcp(rtsp_sink& sink, const rtcp_instant& at, bool bye) {
  pump_thread_owner().check("send_rtcp");
  uint8_t packet[rtcp_packet_room];
  const rtcp_sender_counts counts{sink_ssrc(sink), sink.packets_sent, sink.octets_sent};
  const size_t size = build_sender_report(counts, at, canonical_name(), bye, packet);
  if (size == 0) return;
  if (sink.connection) {
    send_interleaved_rtcp(sink, packet, size);
    return;
  }
  if (sink.rtcp_socket < 0) return;
  (void)::send(sink.rtcp_socket, packet, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  read_receiver_reports(sink);
}

void send_nal_unit(rtsp_sink_hub* hub, const uint8_t* nal_header, const uint8_t* body,
                   int32_t body_length, uint32_t timestamp, int piece_index, int piece_count,
                   bool end_of_access_unit) {
  pump_thread_owner().check("send_nal_unit");
  if (!hub || !nal_header || body_length < 0 || (body_length > 0 && !body)) return;
  int32_t limit = hub->payload_limit.load(std::memory_order_relaxed);
  if (limit <= 0) limit = default_payload_limit;
  fragment_plan plan(static_cast<uint32_t>(body_length), static_cast<uint32_t>(limit));
  if (plan.count == 1 && piece_count == 1) {
    send_single(*hub, nal_header, body, plan.total, timestamp, end_of_access_unit);
    return;
  }
  send_fragments(*hub, nal_header, body, plan, timestamp, piece_index == 0,
                 piece_index == piece_count - 1, end_of_access_unit);
}
