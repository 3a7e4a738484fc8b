#include "server/rtsp.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lattice/core/usys_allocator.h"
#include "lattice/core/usys_data_block.h"
#include "lattice/core/usys_transceiver.h"
#include "server/stream_pump.h"
#include "server/stream_settings.h"
#include "util/clock.h"

rtsp_sink_hub* sink_hub = nullptr;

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

std::atomic<int32_t> rtp_payload_limit{1440};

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

void stamp_prefix(rtsp_sink& sink, const rtp_packet& packet) {
  ++sink.sequence;
  uint8_t* header = sink.rtp_header;
  header[1] = static_cast<uint8_t>((packet.marker ? rtp_marker : 0) | (header[1] & 0x7F));
  header[2] = static_cast<uint8_t>(sink.sequence >> 8);
  header[3] = static_cast<uint8_t>(sink.sequence);
  std::memcpy(header + 4, &packet.timestamp, 4);
  std::memcpy(sink.fu_bytes, packet.payload_header, packet.payload_header_size);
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

// One writev of the persistent prefix and the body in place: no copy and no
// allocation per packet.
void send_udp(rtsp_sink& sink, const rtp_packet& packet) {
  iovec parts[2];
  parts[0].iov_base = sink.rtp_header;
  parts[0].iov_len = rtp_header_size + packet.payload_header_size;
  parts[1].iov_base = const_cast<uint8_t*>(packet.body);
  parts[1].iov_len = packet.body_size;
  if (writev(sink.socket, parts, 2) > 0)
    book_delivered(sink, packet);
  else
    book_lost(sink, errno != EAGAIN && errno != EWOULDBLOCK);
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

void send_to_sink(rtsp_sink& sink, const rtp_packet& packet) {
  stamp_prefix(sink, packet);
  if (sink.connection)
    send_interleaved(sink, packet);
  else
    send_udp(sink, packet);
}

// Multicast has one shared sink and no keyframe gating. It sends while a
// viewer watches the group: beside viewers of their own sinks, only the
// group's own viewers count.
void deliver_multicast(rtsp_sink_hub& hub, const rtp_packet& packet) {
  rtsp_sink* sink = hub.multicast_sink.get();
  const bool watched = current_transport() == rtp_transport::per_client
                           ? !hub.multicast_viewers.empty()
                           : hub.active_count.load(std::memory_order_relaxed) != 0;
  if (!watched || !sink || sink->paused) return;
  send_to_sink(*sink, packet);
}

// A sink skipped here consumes no sequence number.
void deliver(rtsp_sink_hub& hub, const rtp_packet& packet) {
  if (serves_multicast()) deliver_multicast(hub, packet);
  if (current_transport() == rtp_transport::udp_multicast) return;
  for (auto& entry : hub.sinks) {
    rtsp_sink* sink = entry.second.get();
    if (!sink || sink->paused) continue;
    if (sink->waiting_for_keyframe && !packet.keyframe) continue;
    send_to_sink(*sink, packet);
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
  deliver(hub, packet);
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

// Fragment-major: each fragment goes to every sink before the next is built.
void send_fragments(rtsp_sink_hub& hub, const uint8_t* nal_header, const uint8_t* body,
                    const fragment_plan& plan, uint32_t timestamp, bool first_piece,
                    bool last_piece, bool end_of_access_unit) {
  uint8_t type = nal_unit_type(nal_header);
  uint32_t fu_type_index = stream_is_h265() ? 2 : 1;
  rtp_packet packet{};
  fill_fu_header(packet, type);
  packet.timestamp = timestamp;
  // All fragments of an IDR unit pass the keyframe gate, not just the first.
  packet.keyframe = opens_keyframe_gate(type);
  uint32_t offset = 0;
  for (uint32_t k = 0; k < plan.count; ++k) {
    bool start = first_piece && k == 0;
    bool end = last_piece && k + 1 == plan.count;
    packet.payload_header[fu_type_index] =
        static_cast<uint8_t>(type | (start ? fu_start : 0) | (end ? fu_end : 0));
    packet.body = body + offset;
    packet.body_size = plan.size(k, offset);
    packet.marker = end && end_of_access_unit;
    deliver(hub, packet);
    offset += packet.body_size;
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

// Bounded, so a flood from the receiver costs at most this many reads a report.
void drop_receiver_reports(int socket) {
  uint8_t datagram[1500];
  for (int i = 0; i < 16; ++i) {
    const ssize_t got = ::recv(socket, datagram, sizeof datagram, MSG_DONTWAIT);
    if (got < 0) return;
    if (rtcp_compound_is_valid(datagram, static_cast<size_t>(got)))
      ++rtcp_received.reports;
    else
      ++rtcp_received.refused;
  }
}

}  // namespace

rtcp_receipts rtcp_received;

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
  drop_receiver_reports(sink.rtcp_socket);
}

void send_nal_unit(rtsp_sink_hub* hub, const uint8_t* nal_header, const uint8_t* body,
                   int32_t body_length, uint32_t timestamp, int piece_index, int piece_count,
                   bool end_of_access_unit) {
  pump_thread_owner().check("send_nal_unit");
  if (!hub || !nal_header || body_length < 0 || (body_length > 0 && !body)) return;
  int32_t limit = rtp_payload_limit.load(std::memory_order_relaxed);
  if (limit <= 0) limit = default_payload_limit;
  fragment_plan plan(static_cast<uint32_t>(body_length), static_cast<uint32_t>(limit));
  if (plan.count == 1 && piece_count == 1) {
    send_single(*hub, nal_header, body, plan.total, timestamp, end_of_access_unit);
    return;
  }
  send_fragments(*hub, nal_header, body, plan, timestamp, piece_index == 0,
                 piece_index == piece_count - 1, end_of_access_unit);
}
