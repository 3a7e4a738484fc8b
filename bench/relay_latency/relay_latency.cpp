// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the time goes from VLRTSP_pushback to the picture a browser shows
// through the relay, stage by stage, at each keyframe interval asked for, in
// interleaved rounds. A camera host (pictures carry their number), the relay
// and headless Chromium run in a private network namespace (loopback only);
// a packet socket on loopback notes when each RTP packet goes out, the
// camera's to the relay and the relay's (SRTP, whose headers are in clear) to
// the browser; the page notes, per picture it presents, its number, when its
// last packet came in and how long its decode took. It measures only; it
// needs root (unshare, the packet socket).
//
// Usage: relay_latency [--rounds 3] [--seconds 8] [--intervals 1,60]
//                      [--size 320x240] [--fps 25] [--raw FILE] [--relay PROGRAM]...
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "e2e/e2e_support.h"
#include "e2e/glass_to_glass.h"
#include "e2e/relay_support.h"

namespace {

using namespace e2e;

// The relay's SSRC for every WebRTC session (whep_session.cpp).
constexpr uint32_t relay_ssrc = 0x7669726c;
// The SRTP authentication tag after each packet's payload (AES-CM with
// HMAC-SHA1-80, what webrtcbin and Chromium agree on).
constexpr size_t srtp_tag = 10;

struct settings {
  int rounds = 3;
  double seconds = 8;
  std::vector<int> intervals = {1, 60};
  std::string size = "320x240";
  int fps = 25;
  std::string raw;  // per-picture rows, for a closer look
  // Relays to compare, one after the other in each round (the built one if
  // none is named).
  std::vector<std::string> relays;
};

// A relay program as a child, ended at the end of the run.
class relay_child {
 public:
  explicit relay_child(const std::string& program) {
    std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                               const_cast<char*>("--ice-loopback"), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~relay_child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  relay_child(const relay_child&) = delete;
  relay_child& operator=(const relay_child&) = delete;

 private:
  pid_t pid_ = -1;
};

// What PACKET_VNET_HDR puts before each frame (linux/virtio_net.h's, which
// C++ cannot include: a field of it is named class), in host order.
struct vnet_header {
  uint8_t flags, gso_type;
  uint16_t header_length, gso_size, checksum_start, checksum_offset;
};
static_assert(sizeof(vnet_header) == 10, "virtio_net_hdr is 10 bytes");

struct rtp_packet {
  double at_ms;  // when it went out, CLOCK_REALTIME as the kernel stamped it
  uint32_t ssrc, timestamp;
  uint16_t sequence;
  bool marker;
  uint8_t payload_type;
  size_t payload;              // bytes after the header and its extension
  std::vector<uint8_t> bytes;  // the payload, of packets that are not SRTP
};

// Every RTP packet sent on loopback while it runs (RTCP, STUN and DTLS left
// out by their first bytes).
class loopback_sniffer {
 public:
  loopback_sniffer() {
    fd_ = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd_ < 0) return;
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = int(if_nametoindex("lo"));
    const int on = 1, size = 32 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // Each frame behind a header that tells a segmented send's segment size.
    setsockopt(fd_, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    reader_ = std::thread([this] { read_loop(); });
  }
  ~loopback_sniffer() {
    running_ = false;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  loopback_sniffer(const loopback_sniffer&) = delete;
  loopback_sniffer& operator=(const loopback_sniffer&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::vector<rtp_packet> packets() {
    std::lock_guard<std::mutex> hold(lock_);
    return packets_;
  }
  uint64_t dropped() const {
    tpacket_stats stats{};
    socklen_t length = sizeof stats;
    getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &length);
    return stats.tp_drops;
  }

 private:
  void read_loop() {
    std::vector<uint8_t> frame(70000);
    char control[256];
    while (running_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_ll from{};
      iovec io = {frame.data(), frame.size()};
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd_, &m, 0);
      // Loopback shows each packet twice: as it leaves, and as it comes in.
      if (n <= 0 || from.sll_pkttype != PACKET_OUTGOING) continue;
      double at = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec t;
          std::memcpy(&t, CMSG_DATA(c), sizeof t);
          at = double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
        }
      if (size_t(n) < sizeof(vnet_header)) continue;
      vnet_header v;
      std::memcpy(&v, frame.data(), sizeof v);
      note(frame.data() + sizeof v, size_t(n) - sizeof v, v.gso_type != 0 ? v.gso_size : 0, at);
    }
  }
  void note(const uint8_t* f, size_t n, size_t segment_size, double at) {
    if (n < 14 + 20 + 8 + 12 || f[12] != 0x08 || f[13] != 0x00) return;
    const uint8_t* ip = f + 14;
    const size_t ihl = size_t(ip[0] & 0x0F) * 4;
    if ((ip[0] >> 4) != 4 || ip[9] != 17 || n < 14 + ihl + 8 + 12) return;
    const uint8_t* udp = ip + ihl;
    const size_t all = n - 14 - ihl - 8;
    // A segmented send (UDP_SEGMENT) shows here as one packet, before the
    // kernel cuts it.
    const size_t segment = segment_size ? segment_size : all;
    for (size_t at_byte = 0; at_byte < all; at_byte += segment)
      note_rtp(udp + 8 + at_byte, std::min(segment, all - at_byte), at);
  }
  void note_rtp(const uint8_t* r, size_t length, double at) {
    if (length < 12) return;
    const uint8_t pt = r[1] & 0x7F;
    if ((r[0] >> 6) != 2 || pt < 96 || pt > 127) return;
    size_t header = 12 + size_t(r[0] & 0x0F) * 4;
    if ((r[0] & 0x10) && length >= header + 4)
      header += 4 + 4 * (size_t(r[header + 2]) << 8 | r[header + 3]);
    if (header > length) return;
    rtp_packet p;
    p.at_ms = at;
    p.marker = (r[1] & 0x80) != 0;
    p.payload_type = pt;
    p.sequence = uint16_t(r[2] << 8 | r[3]);
    p.timestamp = uint32_t(r[4]) << 24 | uint32_t(r[5]) << 16 | uint32_t(r[6]) << 8 | r[7];
    p.ssrc = uint32_t(r[8]) << 24 | uint32_t(r[9]) << 16 | uint32_t(r[10]) << 8 | r[11];
    p.payload = length - header;
    if (p.ssrc != relay_ssrc) p.bytes.assign(r + header, r + length);
    std::lock_guard<std::mutex> hold(lock_);
    packets_.push_back(p);
  }

  int fd_ = -1;
  std::atomic<bool> running_{true};
  std::thread reader_;
  std::mutex lock_;
  std::vector<rtp_packet> packets_;  // lock_
};

// One access unit as it went out: its first and last packet's instants.
struct access_unit {
  uint32_t timestamp = 0;
  double first_ms = 0, last_ms = 0;
  size_t bytes = 0;
  int packets = 0;
  std::vector<uint8_t> annex_b;  // the camera's, rebuilt from its packets
  int number = -1;               // the picture's counter, decoded
};

// RFC 6184's single NAL unit and FU-A packets (what the library sends) into
// an Annex B access unit.
void depacketize(const std::vector<uint8_t>& payload, std::vector<uint8_t>& out) {
  static const uint8_t start[] = {0, 0, 0, 1};
  if (payload.size() < 2) return;
  const uint8_t type = payload[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    out.insert(out.end(), start, start + 4);
    out.insert(out.end(), payload.begin(), payload.end());
  } else if (type == 28) {
    if (payload[1] & 0x80) {
      out.insert(out.end(), start, start + 4);
      out.push_back(uint8_t((payload[0] & 0xE0) | (payload[1] & 0x1F)));
    }
    out.insert(out.end(), payload.begin() + 2, payload.end());
  }
}

// The counter the host draws (16 blocks across the top eighth, white for 1)
// in a decoded luma plane; -1 where a block is neither.
int read_counter(const uint8_t* luma, int stride, int width, int height) {
  const int y = height / 16;
  int n = 0;
  for (int bit = 0; bit < 16; ++bit) {
    const int x = (2 * bit + 1) * width / 32;
    const int level = luma[size_t(y) * size_t(stride) + size_t(x)];
    if (level > 64 && level < 192) return -1;
    n = 2 * n + (level >= 128);
  }
  return n;
}

// Each of the camera's access units decoded in turn (one thread, no delay:
// a picture comes out for each unit in), and its counter noted.
void number_by_decoding(std::vector<access_unit>& units) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!context) return;
  context->thread_count = 1;
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (avcodec_open2(context, codec, nullptr) == 0 && packet && frame) {
    for (access_unit& u : units) {
      if (u.annex_b.empty() || av_new_packet(packet, int(u.annex_b.size())) != 0) continue;
      std::memcpy(packet->data, u.annex_b.data(), u.annex_b.size());
      const int sent = avcodec_send_packet(context, packet);
      av_packet_unref(packet);
      if (sent < 0) continue;
      while (avcodec_receive_frame(context, frame) == 0) {
        u.number = read_counter(frame->data[0], frame->linesize[0], frame->width, frame->height);
        av_frame_unref(frame);
      }
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
}

std::vector<access_unit> access_units(const std::vector<rtp_packet>& all, bool relay_side,
                                      uint32_t& camera_ssrc) {
  // The camera's SSRC: the most packets that are not the relay's.
  if (!relay_side) {
    std::map<uint32_t, size_t> counts;
    for (const rtp_packet& p : all)
      if (p.ssrc != relay_ssrc) ++counts[p.ssrc];
    size_t most = 0;
    for (const auto& c : counts)
      if (c.second > most) {
        most = c.second;
        camera_ssrc = c.first;
      }
  }
  const uint32_t wanted = relay_side ? relay_ssrc : camera_ssrc;
  std::vector<access_unit> out;
  std::map<uint32_t, size_t> open;  // timestamp → index in out
  uint8_t payload_type = 0;
  for (const rtp_packet& p : all) {
    if (p.ssrc != wanted) continue;
    // Retransmissions have a payload type and SSRC of their own; the first
    // packet's type is the stream's.
    if (!payload_type) payload_type = p.payload_type;
    if (p.payload_type != payload_type) continue;
    auto it = open.find(p.timestamp);
    if (it == open.end()) {
      access_unit u;
      u.timestamp = p.timestamp;
      u.first_ms = p.at_ms;
      out.push_back(u);
      it = open.emplace(p.timestamp, out.size() - 1).first;
    }
    access_unit& u = out[it->second];
    u.last_ms = std::max(u.last_ms, p.at_ms);
    u.bytes += p.payload - (relay_side ? std::min(p.payload, srtp_tag) : 0);
    ++u.packets;
    if (!relay_side) depacketize(p.bytes, u.annex_b);
  }
  return out;
}

// What the page notes for every picture it presents, and its receiver's
// statistics before and after.
std::string picture_reader() {
  return "(() => {" + counter_in_video() + R"js(
  const v = document.getElementById('v'), c = document.createElement('canvas');
  const g = c.getContext('2d', {willReadFrequently: true});
  window.benchSeen = [];
  const t0 = performance.timeOrigin;
  const read = (now, meta) => {
    const at = Date.now(), n = counterIn(v, c, g);
    if (n >= 0)
      window.benchSeen.push([n, at, meta.rtpTimestamp === undefined ? -1 : meta.rtpTimestamp,
        meta.receiveTime ? t0 + meta.receiveTime : 0, meta.processingDuration ? meta.processingDuration * 1000 : -1,
        t0 + meta.presentationTime, t0 + meta.expectedDisplayTime, t0 + now].join(':'));
    v.requestVideoFrameCallback(read);
  };
  v.requestVideoFrameCallback(read);
  return 'reading';
})())js";
}

const char* const receiver_stats = R"js((async () => {
  const s = await pc.getStats();
  let out = '';
  s.forEach(r => {
    if (r.type === 'inbound-rtp' && r.kind === 'video')
      out = ['framesDecoded', 'framesReceived', 'framesDropped', 'keyFramesDecoded', 'jitterBufferDelay',
             'jitterBufferEmittedCount', 'jitterBufferTargetDelay', 'jitterBufferMinimumDelay',
             'totalDecodeTime', 'totalProcessingDelay', 'totalAssemblyTime',
             'framesAssembledFromMultiplePackets', 'nackCount', 'pliCount', 'freezeCount',
             'packetsLost', 'totalInterFrameDelay', 'decoderImplementation']
        .map(k => k + '=' + r[k]).join(' ');
  });
  return out;
})())js";

std::map<std::string, std::string> fields_of(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream words(text);
  for (std::string w; words >> w;) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos) out[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return out;
}

double number(const std::map<std::string, std::string>& f, const std::string& name) {
  const auto it = f.find(name);
  return it == f.end() ? 0 : std::atof(it->second.c_str());
}

struct seen_picture {
  int number = 0;
  double shown_ms = 0;  // the page's clock in its frame callback
  long long rtp_timestamp = -1;
  double received_ms = 0, decode_ms = -1, presented_ms = 0, expected_ms = 0, callback_ms = 0;
};

std::vector<seen_picture> pictures_in_page(chromium_page& page) {
  std::vector<seen_picture> out;
  std::istringstream items(page.evaluate("(window.benchSeen || []).join(' ')"));
  for (std::string item; items >> item;) {
    seen_picture s;
    if (std::sscanf(item.c_str(), "%d:%lf:%lld:%lf:%lf:%lf:%lf:%lf", &s.number, &s.shown_ms,
                    &s.rtp_timestamp, &s.received_ms, &s.decode_ms, &s.presented_ms, &s.expected_ms,
                    &s.callback_ms) == 8)
      out.push_back(s);
  }
  return out;
}

// One stage's figures over a run's pictures.
struct figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double median() const { return percentile(values, 0.5); }
  double p95() const { return percentile(values, 0.95); }
};

struct run_result {
  int interval = 0;
  std::map<std::string, figures> stage;
  double jitter_buffer_ms = 0, jitter_target_ms = 0, jitter_minimum_ms = 0, decode_ms = 0,
         processing_ms = 0, assembly_ms = 0;
  double dropped = 0, decoded = 0, nacks = 0, plis = 0, freezes = 0;
  std::string decoder;
  int pictures = 0, unmatched = 0, camera_units = 0;
};

const char* const stage_names[] = {"1 push -> camera RTP out (library)",
                                   "  of it: first -> last packet",
                                   "2 camera RTP in -> relay RTP out (relay)",
                                   "3 relay RTP out -> received (browser)",
                                   "4 received -> presented (browser)",
                                   "  of it: decode (processingDuration)",
                                   "  presented -> frame callback",
                                   "glass to glass (push -> callback)"};

bool wait_for_pictures(chromium_page& page, int at_least, double seconds) {
  return eventually(
      [&] {
        const std::string frames =
            page.evaluate("String(window.relayState ? window.relayState.frames : -1)");
        return std::atoi(frames.c_str()) >= at_least;
      },
      std::chrono::milliseconds(long(seconds * 1000)));
}

run_result measure(const settings& config, const std::string& relay_program, int interval,
                   std::FILE* raw) {
  run_result result;
  result.interval = interval;
  host_process camera({config.size, config.size, std::to_string(config.fps), "counter"},
                      {"VLRTSP_KEYFRAME_INTERVAL=" + std::to_string(interval)});
  if (!camera.describing()) {
    std::fprintf(stderr, "relay_latency: the camera host does not answer: %s\n",
                 camera.err().c_str());
    return result;
  }
  loopback_sniffer sniffer;
  if (!sniffer.ok()) {
    std::fprintf(stderr, "relay_latency: no packet socket on loopback\n");
    return result;
  }
  relay_child relay(relay_program);
  if (!eventually([] { return http_request(8889, "GET", "/camera/").status == 200; },
                  std::chrono::seconds(30))) {
    std::fprintf(stderr, "relay_latency: the relay does not answer\n");
    return result;
  }
  chromium_page page("http://127.0.0.1:8889/camera/");
  if (!page.attached() || !wait_for_pictures(page, 1, 30)) {
    std::fprintf(stderr, "relay_latency: the page shows nothing: %s\n", page.last_words().c_str());
    return result;
  }
  // A second of playing first: the start's forced IDR and the receiver's
  // first estimates out of the way.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  page.evaluate(picture_reader());
  const auto before = fields_of(page.evaluate(receiver_stats));
  std::this_thread::sleep_for(std::chrono::milliseconds(long(config.seconds * 1000)));
  const auto after = fields_of(page.evaluate(receiver_stats));
  const std::vector<seen_picture> seen = pictures_in_page(page);
  const std::map<int, double> pushed = pushed_at(camera);
  const std::vector<rtp_packet> packets = sniffer.packets();
  if (sniffer.dropped() != 0)
    std::fprintf(stderr, "relay_latency: the packet socket dropped %llu packets\n",
                 static_cast<unsigned long long>(sniffer.dropped()));

  const auto delta = [&](const char* name) { return number(after, name) - number(before, name); };
  const double emitted = delta("jitterBufferEmittedCount"), decoded = delta("framesDecoded");
  result.decoded = decoded;
  result.jitter_buffer_ms = emitted > 0 ? 1000 * delta("jitterBufferDelay") / emitted : 0;
  result.jitter_target_ms = emitted > 0 ? 1000 * delta("jitterBufferTargetDelay") / emitted : 0;
  result.jitter_minimum_ms = emitted > 0 ? 1000 * delta("jitterBufferMinimumDelay") / emitted : 0;
  result.decode_ms = decoded > 0 ? 1000 * delta("totalDecodeTime") / decoded : 0;
  result.processing_ms = decoded > 0 ? 1000 * delta("totalProcessingDelay") / decoded : 0;
  const double assembled = delta("framesAssembledFromMultiplePackets");
  result.assembly_ms = assembled > 0 ? 1000 * delta("totalAssemblyTime") / assembled : 0;
  result.dropped = delta("framesDropped");
  result.nacks = delta("nackCount");
  result.plis = delta("pliCount");
  result.freezes = delta("freezeCount");
  const auto d = after.find("decoderImplementation");
  result.decoder = d == after.end() ? "?" : d->second;

  uint32_t camera_ssrc = 0;
  std::vector<access_unit> camera_units = access_units(packets, false, camera_ssrc);
  const std::vector<access_unit> relay_units = access_units(packets, true, camera_ssrc);
  number_by_decoding(camera_units);
  // Which picture each unit is: the camera's by its decoded counter, the
  // relay's by the page's (the frame callback names the RTP timestamp).
  std::map<int, const access_unit*> camera_by_number;
  for (const access_unit& c : camera_units)
    if (c.number >= 0) camera_by_number[c.number] = &c;
  std::map<uint32_t, const access_unit*> relay_by_timestamp;
  for (const access_unit& r : relay_units) relay_by_timestamp[r.timestamp] = &r;

  // Stage 1 over every picture the camera sent while the page was read.
  const double from = seen.empty() ? 0 : seen.front().shown_ms - 1000;
  const double to = seen.empty() ? 0 : seen.back().shown_ms;
  for (const access_unit& c : camera_units) {
    const auto p = pushed.find(c.number);
    if (c.number < 0 || p == pushed.end() || c.last_ms < from || c.last_ms > to) continue;
    result.stage[stage_names[0]].add(c.last_ms - p->second);
    result.stage[stage_names[1]].add(c.last_ms - c.first_ms);
    ++result.camera_units;
  }
  for (const seen_picture& s : seen) {
    const auto p = pushed.find(s.number);
    if (p == pushed.end()) continue;
    result.stage[stage_names[7]].add(s.shown_ms - p->second);
    const auto r = relay_by_timestamp.find(uint32_t(s.rtp_timestamp));
    const auto c = camera_by_number.find(s.number);
    if (r == relay_by_timestamp.end() || c == camera_by_number.end()) {
      ++result.unmatched;
      continue;
    }
    const access_unit& out = *r->second;
    const access_unit& in = *c->second;
    result.stage[stage_names[2]].add(out.last_ms - in.last_ms);
    if (s.received_ms > 0) {
      result.stage[stage_names[3]].add(s.received_ms - out.last_ms);
      result.stage[stage_names[4]].add(s.presented_ms - s.received_ms);
    }
    if (s.decode_ms >= 0) result.stage[stage_names[5]].add(s.decode_ms);
    result.stage[stage_names[6]].add(s.shown_ms - s.presented_ms);
    ++result.pictures;
    if (raw)
      std::fprintf(raw, "%s %d %d %zu %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f\n",
                   relay_program.c_str(), interval, s.number, in.bytes, p->second, in.first_ms,
                   in.last_ms, out.last_ms, s.received_ms, s.decode_ms, s.presented_ms, s.shown_ms);
  }
  return result;
}

bool parse(int argc, char** argv, settings& s) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--rounds") {
      s.rounds = std::atoi(value.c_str());
    } else if (name == "--seconds") {
      s.seconds = std::atof(value.c_str());
    } else if (name == "--intervals") {
      s.intervals.clear();
      std::istringstream list(value);
      for (std::string item; std::getline(list, item, ',');)
        s.intervals.push_back(std::atoi(item.c_str()));
    } else if (name == "--size") {
      s.size = value;
    } else if (name == "--fps") {
      s.fps = std::atoi(value.c_str());
    } else if (name == "--raw") {
      s.raw = value;
    } else if (name == "--relay") {
      s.relays.push_back(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && s.rounds > 0 && s.seconds > 0 && !s.intervals.empty() && s.fps > 0;
}

void print(const run_result& r) {
  std::printf(
      "interval %d: %d pictures followed (%d not matched), %d camera pictures; decoder %s\n",
      r.interval, r.pictures, r.unmatched, r.camera_units, r.decoder.c_str());
  for (const char* name : stage_names) {
    const auto it = r.stage.find(name);
    if (it == r.stage.end()) continue;
    std::printf("  %-44s median %6.1f ms  95th %6.1f ms\n", name, it->second.median(),
                it->second.p95());
  }
  std::printf(
      "  getStats per picture: jitter buffer %.1f ms (target %.1f, minimum %.1f), decode %.1f ms, "
      "processing %.1f ms, assembly %.2f ms; decoded %.0f, dropped %.0f, NACKs %.0f, PLIs %.0f, "
      "freezes %.0f\n",
      r.jitter_buffer_ms, r.jitter_target_ms, r.jitter_minimum_ms, r.decode_ms, r.processing_ms,
      r.assembly_ms, r.decoded, r.dropped, r.nacks, r.plis, r.freezes);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  settings config;
  if (!parse(argc, argv, config)) {
    std::fprintf(stderr,
                 "usage: relay_latency [--rounds 3] [--seconds 8] [--intervals 1,60] "
                 "[--size 320x240] [--fps 25] [--raw FILE] [--relay PROGRAM]...\n");
    return 2;
  }
  if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "relay_latency: a private network namespace needs root\n");
    return 77;
  }
  std::FILE* raw = config.raw.empty() ? nullptr : std::fopen(config.raw.c_str(), "w");
  if (raw)
    std::fprintf(raw,
                 "# relay interval number bytes pushed camera_first camera_last relay_out received "
                 "decode_ms "
                 "presented shown\n");
  if (config.relays.empty()) config.relays.push_back(E2E_RELAY);
  // One column per relay and interval, measured in turn in every round.
  struct column {
    std::string relay;
    int interval;
    std::map<std::string, figures> all;
    std::vector<run_result> runs;
  };
  std::vector<column> columns;
  for (const std::string& relay : config.relays)
    for (int interval : config.intervals) columns.push_back({relay, interval, {}, {}});
  for (int round = 0; round < config.rounds; ++round)
    for (column& c : columns) {
      const run_result r = measure(config, c.relay, c.interval, raw);
      std::printf("round %d, %s, ", round + 1, c.relay.c_str());
      print(r);
      c.runs.push_back(r);
      for (const auto& s : r.stage)
        for (double v : s.second.values) c.all[s.first].add(v);
    }
  if (raw) std::fclose(raw);
  std::printf("\nall rounds, median / 95th percentile in ms:\n");
  for (size_t i = 0; i < columns.size(); ++i)
    std::printf("column %zu: interval %d, %s\n", i + 1, columns[i].interval,
                columns[i].relay.c_str());
  std::printf("%-44s", "stage");
  for (size_t i = 0; i < columns.size(); ++i) std::printf("  column %-11zu", i + 1);
  std::printf("\n");
  for (const char* name : stage_names) {
    std::printf("%-44s", name);
    for (column& c : columns)
      std::printf("  %6.1f / %6.1f  ", c.all[name].median(), c.all[name].p95());
    std::printf("\n");
  }
  const auto mean = [](const std::vector<run_result>& runs, double run_result::*field) {
    double sum = 0;
    for (const run_result& r : runs) sum += r.*field;
    return runs.empty() ? 0 : sum / double(runs.size());
  };
  const std::pair<const char*, double run_result::*> means[] = {
      {"getStats jitter buffer per picture", &run_result::jitter_buffer_ms},
      {"getStats jitter target per picture", &run_result::jitter_target_ms},
      {"getStats decode per picture", &run_result::decode_ms},
      {"getStats dropped pictures per run", &run_result::dropped},
      {"getStats freezes per run", &run_result::freezes}};
  for (const auto& m : means) {
    std::printf("%-44s", m.first);
    for (column& c : columns) std::printf("  %6.1f           ", mean(c.runs, m.second));
    std::printf("\n");
  }
  return 0;
}
