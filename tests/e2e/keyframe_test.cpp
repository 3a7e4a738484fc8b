// SPDX-License-Identifier: LGPL-2.1-or-later
// A stream with a keyframe interval (VLRTSP_KEYFRAME_INTERVAL): viewers that
// join at random moments start at the next picture, real players decode from
// their first picture without an error, recordings copy and cut at
// keyframes, and a viewer that loses packets gets an IDR picture soon while
// the others see at most one loss-driven IDR a second.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/recording_support.h"

namespace {

using namespace e2e;

using steady = std::chrono::steady_clock;

// A host whose stream has an IDR picture every interval pictures, 640x480
// pushed as 320x240 at fps a second.
std::unique_ptr<host_process> start_host(const std::string& interval, int fps) {
  setenv("VLRTSP_KEYFRAME_INTERVAL", interval.c_str(), 1);
  std::unique_ptr<host_process> host(new host_process({"640x480", "320x240", std::to_string(fps)}));
  unsetenv("VLRTSP_KEYFRAME_INTERVAL");
  return host;
}

// One picture as a viewer received it: its RTP timestamp, the NAL unit types
// that began in it, whether its packets came without a gap, and when its
// last packet came.
struct picture {
  uint32_t timestamp = 0;
  std::vector<int> types;
  bool whole = true;
  steady::time_point last_arrival;

  bool idr() const { return std::find(types.begin(), types.end(), 5) != types.end(); }
};

// The H.264 NAL unit type that a packet's payload starts, or -1 for a
// fragment after the first.
int starting_type(const uint8_t* payload, size_t size) {
  if (size < 2) return -1;
  const int type = payload[0] & 0x1F;
  if (type != 28) return type;
  return (payload[1] & 0x80) ? payload[1] & 0x1F : -1;
}

// The pictures of one RTP stream in arrival order; a packet whose sequence
// number does not follow the one before marks its picture as not whole.
class picture_log {
 public:
  void take(const uint8_t* packet, size_t size) {
    const uint16_t sequence = uint16_t(packet[2] << 8 | packet[3]);
    const uint32_t timestamp = uint32_t(packet[4]) << 24 | uint32_t(packet[5]) << 16 |
                               uint32_t(packet[6]) << 8 | packet[7];
    ssrc_ = uint32_t(packet[8]) << 24 | uint32_t(packet[9]) << 16 | uint32_t(packet[10]) << 8 |
            packet[11];
    const bool gap = received_ != 0 && sequence != uint16_t(last_sequence_ + 1);
    if (received_ != 0)
      expected_ += uint16_t(sequence - last_sequence_);
    else
      expected_ = 1;
    ++received_;
    last_sequence_ = sequence;
    if (pictures.empty() || pictures.back().timestamp != timestamp) {
      pictures.emplace_back();
      pictures.back().timestamp = timestamp;
    }
    picture& current = pictures.back();
    if (gap) current.whole = false;
    const int type = starting_type(packet + 12, size - 12);
    if (type >= 0) current.types.push_back(type);
    current.last_arrival = steady::now();
  }
  // Reads what is queued on the socket.
  void drain(int fd) { read_for(fd, milliseconds(0)); }
  // Reads the socket for the period.
  void read_for(int fd, milliseconds period) {
    const auto end = steady::now() + period;
    uint8_t packet[2048];
    do {
      const auto left = std::chrono::duration_cast<milliseconds>(end - steady::now());
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, std::max<int>(0, int(left.count()))) <= 0) continue;
      const ssize_t got = recv(fd, packet, sizeof packet, 0);
      if (got >= 14 && (packet[0] >> 6) == 2) take(packet, size_t(got));
    } while (steady::now() < end);
  }
  uint32_t ssrc() const { return ssrc_; }
  uint32_t lost() const { return expected_ - received_; }
  uint32_t expected() const { return expected_; }

  std::vector<picture> pictures;

 private:
  uint32_t ssrc_ = 0;
  uint16_t last_sequence_ = 0;
  uint32_t received_ = 0;
  uint32_t expected_ = 0;
};

// An empty receiver report followed by a picture loss indication, or a
// full intra request (its sequence number given), about the stream ssrc.
std::vector<uint8_t> keyframe_request(uint32_t ssrc, bool full_intra_request, uint8_t sequence) {
  std::vector<uint8_t> packet = {0x80, 201, 0, 1, 0x5E, 0xED, 0x00, 0x01};
  const std::vector<uint32_t> feedback =
      full_intra_request ? std::vector<uint32_t>{0x5EED0001, 0, ssrc, uint32_t(sequence) << 24}
                         : std::vector<uint32_t>{0x5EED0001, ssrc};
  packet.push_back(uint8_t(0x80 | (full_intra_request ? 4 : 1)));
  packet.push_back(206);
  packet.push_back(0);
  packet.push_back(uint8_t(feedback.size()));
  for (uint32_t word : feedback)
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(uint8_t(word >> shift));
  return packet;
}

// A viewer of our own over UDP: DESCRIBE, SETUP and PLAY.
struct udp_viewer {
  rtsp_client rtsp;
  udp_port_pair ports;
  picture_log log;
  uint16_t server_rtcp_port = 0;

  bool set_up() {
    if (ports.port == 0 || rtsp.request("DESCRIBE").status != 200) return false;
    const rtsp_response reply = rtsp.setup(ports.port);
    const std::string transport = reply.header("transport");
    const size_t at = transport.find("server_port=");
    if (reply.status != 200 || at == std::string::npos) return false;
    server_rtcp_port = uint16_t(std::atoi(transport.c_str() + transport.find('-', at) + 1));
    return true;
  }
  bool play() { return rtsp.in_session("PLAY").status == 200; }

  // A receiver report from the RTCP port about what came: the fraction lost
  // since the last one and the count so far (RFC 3550 section 6.4.2).
  void report_reception() {
    const uint32_t expected = log.expected() - reported_expected_;
    const uint32_t lost = log.lost() - reported_lost_;
    const uint8_t fraction =
        expected == 0 ? 0 : uint8_t(std::min<uint32_t>(255, lost * 256 / expected));
    reported_expected_ = log.expected();
    reported_lost_ = log.lost();
    std::vector<uint8_t> rr = {0x81, 201, 0, 7, 0x5E, 0xED, 0x00, 0x01};
    const uint32_t words[6] = {
        log.ssrc(), uint32_t(fraction) << 24 | (log.lost() & 0xFFFFFF), 0, 0, 0, 0};
    for (uint32_t word : words)
      for (int shift = 24; shift >= 0; shift -= 8) rr.push_back(uint8_t(word >> shift));
    send_rtcp(rr);
  }

  // A picture loss indication, or a full intra request, about the stream it
  // receives, from its RTCP port.
  void ask_for_keyframe(bool full_intra_request) {
    send_rtcp(keyframe_request(log.ssrc(), full_intra_request, ++fir_sequence_));
  }
  // What has come for the period.
  void read_for(milliseconds period) { log.read_for(ports.rtp, period); }
  // Asks for a keyframe every 20 ms until the end, reading between; returns
  // how many it asked.
  size_t flood_until(steady::time_point end) {
    size_t asked = 0;
    for (; steady::now() < end; ++asked) {
      ask_for_keyframe(false);
      read_for(milliseconds(20));
    }
    return asked;
  }

 private:
  void send_rtcp(const std::vector<uint8_t>& packet) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(server_rtcp_port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)sendto(ports.rtcp, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&server),
                 sizeof server);
  }

  uint8_t fir_sequence_ = 0;
  uint32_t reported_expected_ = 0;
  uint32_t reported_lost_ = 0;
};

// A viewer of our own over TCP: RTP on channel 0 and RTCP on channel 1 of its
// RTSP connection, the way a player asks for it when UDP does not get through.
struct tcp_viewer {
  rtsp_client rtsp;
  picture_log log;

  // False when the build serves no RTP over TCP (461) or anything fails.
  bool set_up() {
    if (rtsp.request("DESCRIBE").status != 200) return false;
    return rtsp.request("SETUP", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").status ==
           200;
  }
  // The reply may come after the first packets, so the frames are read from
  // here on.
  bool play() {
    const std::string text = std::string("PLAY ") + stream_url + " RTSP/1.0\r\nCSeq: 9\r\n\r\n";
    if (send(rtsp.fd(), text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
      return false;
    for (int wait = 0; wait < 100 && status_ == 0; ++wait) read_for(milliseconds(100));
    return status_ == 200;
  }
  void read_for(milliseconds period) {
    const auto end = steady::now() + period;
    char chunk[65536];
    do {
      const auto left = std::chrono::duration_cast<milliseconds>(end - steady::now());
      pollfd p = {rtsp.fd(), POLLIN, 0};
      if (poll(&p, 1, std::max<int>(0, int(left.count()))) <= 0) continue;
      const ssize_t got = recv(rtsp.fd(), chunk, sizeof chunk, 0);
      if (got <= 0) return;
      input_.append(chunk, size_t(got));
      take_frames();
    } while (steady::now() < end);
  }
  void ask_for_keyframe(bool full_intra_request) {
    const std::string frame = rtcp_frame(keyframe_request(log.ssrc(), full_intra_request, ++fir_));
    (void)send(rtsp.fd(), frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  // PLIs as fast as the connection takes them, from another thread, while
  // this one reads; returns how many were sent.
  size_t flood_until(steady::time_point end) {
    const std::string one = rtcp_frame(keyframe_request(log.ssrc(), false, 0));
    std::string many;
    while (many.size() + one.size() <= 65536) many += one;
    std::atomic<size_t> sent{0};
    std::thread flood([&] {
      while (steady::now() < end) {
        const ssize_t n = send(rtsp.fd(), many.data(), many.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += size_t(n);
      }
    });
    while (steady::now() < end) read_for(milliseconds(20));
    flood.join();
    return sent / one.size();
  }

 private:
  static std::string rtcp_frame(const std::vector<uint8_t>& packet) {
    std::string frame = {'$', 1, char(packet.size() >> 8), char(packet.size())};
    frame.append(packet.begin(), packet.end());
    return frame;
  }
  // RTP of channel 0 goes to the log; replies (no body) and RTCP are passed.
  void take_frames() {
    size_t at = 0;
    while (input_.size() - at >= 4) {
      if (input_[at] == '$') {
        const size_t length = size_t(uint8_t(input_[at + 2])) << 8 | uint8_t(input_[at + 3]);
        if (input_.size() - at < 4 + length) break;
        const uint8_t* packet = reinterpret_cast<const uint8_t*>(input_.data() + at + 4);
        if (input_[at + 1] == 0 && length >= 14 && (packet[0] >> 6) == 2) log.take(packet, length);
        at += 4 + length;
        continue;
      }
      const size_t end = input_.find("\r\n\r\n", at);
      if (end == std::string::npos) break;
      std::sscanf(input_.c_str() + at, "RTSP/1.0 %d", &status_);
      at = end + 4;
    }
    input_.erase(0, at);
  }

  std::string input_;
  int status_ = 0;
  uint8_t fir_ = 0;
};

double ms_between(steady::time_point from, steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Viewers that join while another watches: each one's first picture is an
// IDR picture behind SPS and PPS, and it is the next picture or the one
// after (a picture may be on its way while PLAY is answered), not the
// interval's next IDR. How long after PLAY it came is reported.
TEST(KeyframeInterval, ViewersJoiningAtRandomStartAtTheNextPicture) {
  std::unique_ptr<host_process> host = start_host("30", 30);
  ASSERT_TRUE(host->describing()) << host->err();
  udp_viewer watcher;
  ASSERT_TRUE(watcher.set_up());
  ASSERT_TRUE(watcher.play());
  const unsigned seed = std::random_device()();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  std::vector<double> delays;
  for (int join = 0; join < 4; ++join) {
    SCOPED_TRACE("join " + std::to_string(join));
    watcher.log.read_for(watcher.ports.rtp, milliseconds(300 + random() % 700));
    udp_viewer joiner;
    ASSERT_TRUE(joiner.set_up());
    watcher.log.drain(watcher.ports.rtp);
    const size_t seen_before = watcher.log.pictures.size();
    const auto asked = steady::now();
    ASSERT_TRUE(joiner.play());
    joiner.log.read_for(joiner.ports.rtp, milliseconds(500));
    ASSERT_FALSE(joiner.log.pictures.empty());
    const picture& first = joiner.log.pictures.front();
    ASSERT_GE(first.types.size(), 3u);
    EXPECT_EQ(first.types[0], 7);
    EXPECT_EQ(first.types[1], 8);
    EXPECT_TRUE(first.idr());
    delays.push_back(ms_between(asked, first.last_arrival));
    // Where the joiner's first picture stands in the watcher's stream; on a
    // loaded machine the watcher's copy may still be on its way.
    const auto watcher_has_it = [&] {
      for (const picture& p : watcher.log.pictures)
        if (p.timestamp == first.timestamp) return true;
      return false;
    };
    for (int wait = 0; wait < 20 && !watcher_has_it(); ++wait)
      watcher.log.read_for(watcher.ports.rtp, milliseconds(100));
    size_t at = 0;
    while (at < watcher.log.pictures.size() &&
           watcher.log.pictures[at].timestamp != first.timestamp)
      ++at;
    ASSERT_LT(at, watcher.log.pictures.size()) << "the watcher never saw that picture";
    EXPECT_GE(at, seen_before) << "the joiner got a picture sent before its PLAY";
    EXPECT_LE(at, seen_before + 1) << "pictures went by before the joiner's first";
  }
  std::sort(delays.begin(), delays.end());
  std::printf("PLAY to the first whole picture: %.1f to %.1f ms\n", delays.front(), delays.back());
  EXPECT_TRUE(host->quit());
  EXPECT_TRUE(host->exited_cleanly()) << host->err();
}

// ffmpeg and GStreamer with their defaults, started at random moments,
// decode every picture without an error.
TEST(KeyframeInterval, PlayersJoiningAtRandomDecodeWithoutErrors) {
  std::unique_ptr<host_process> host = start_host("30", 30);
  ASSERT_TRUE(host->describing()) << host->err();
  std::mt19937 random(std::random_device{}());
  std::this_thread::sleep_for(milliseconds(random() % 1000));
  const auto ffmpeg_started = steady::now();
  auto ffmpeg = std::async(std::launch::async, [] {
    return run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", stream_url, "-t", "3", "-f", "framecrc", "-"},
        40);
  });
  std::this_thread::sleep_for(milliseconds(random() % 1000));
  auto gstreamer = std::async(std::launch::async, [] {
    return run_until_interrupted(
        {"gst-launch-1.0", "-v", "rtspsrc", std::string("location=") + stream_url, "!",
         "rtph264depay", "!", "avdec_h264", "!", "fakesink"},
        5);
  });
  const child_result decoded = ffmpeg.get();
  std::printf("ffmpeg: %zu pictures decoded, exited after %.0f ms\n", count_of(decoded.out, "\n0,"),
              ms_between(ffmpeg_started, steady::now()));
  EXPECT_TRUE(decoded.exited_with(0)) << decoded.err;
  EXPECT_EQ(decoded.err, "");
  EXPECT_GE(count_of(decoded.out, "\n0,"), size_t(3 * 30 * 8 / 10));
  const child_result gst = gstreamer.get();
  EXPECT_NE(gst.out.find("video/x-raw"), std::string::npos) << gst.out << gst.err;
  for (const char* trouble : {"(error)", "(warning)", "ERROR", "WARNING"})
    EXPECT_EQ(gst.out.find(trouble), std::string::npos) << trouble << "\n" << gst.out << gst.err;
  EXPECT_TRUE(host->quit());
  EXPECT_TRUE(host->exited_cleanly()) << host->err();
}

// Players watching through a size change and a reset at interval 30 follow
// them as they do when every picture is a keyframe: the first picture of a
// new build is an IDR behind its parameter sets, so ffmpeg decodes on
// without an error and at the new size.
TEST(KeyframeInterval, WatchingPlayersFollowASizeChangeAndAReset) {
  std::unique_ptr<host_process> host = start_host("30", 30);
  ASSERT_TRUE(host->describing()) << host->err();
  const int descriptors_before = open_descriptors(host->pid());
  auto ffprobe = std::async(std::launch::async, [] {
    return run_program({"ffprobe", "-v", "error", "-read_intervals", "%+6", "-show_entries",
                        "frame=width,height", "-of", "csv=p=0", stream_url},
                       40);
  });
  ASSERT_TRUE(host->viewer_set_up(descriptors_before));
  std::this_thread::sleep_for(milliseconds(1500));
  host->command("size 800x600 640x360");
  std::this_thread::sleep_for(milliseconds(1500));
  host->command("reset");
  const child_result probed = ffprobe.get();
  EXPECT_EQ(probed.err, "");
  EXPECT_NE(probed.out.find("320,240"), std::string::npos) << probed.out.substr(0, 200);
  EXPECT_NE(probed.out.find("640,360"), std::string::npos) << probed.out.substr(0, 200);
  EXPECT_EQ(probed.out.find("320,240", probed.out.find("640,360")), std::string::npos)
      << "a picture of the old size after the new one";
  EXPECT_TRUE(host->quit());
  EXPECT_TRUE(host->exited_cleanly()) << host->err();
}

// ffprobe's flags of the file's first video packet: "K" for a keyframe.
std::string first_packet_flags(const std::string& file) {
  std::string flags = probe_value({"-select_streams", "v:0", "-show_entries", "packet=flags",
                                   "-read_intervals", "%+#1", "-of", "csv=p=0", file});
  return flags.substr(0, flags.find('\n'));
}

// A stream copy lasts as long as it was recorded and starts with a
// keyframe; so does each two-second segment. The segment muxer cuts at the
// first keyframe at or after each two-second mark, and with a keyframe a
// second one that lands a millisecond early makes that segment a second
// longer: each lasts two seconds to one interval more.
TEST(KeyframeInterval, RecordingsLastTheirTimeAndSegmentsStartWithAKeyframe) {
  std::unique_ptr<host_process> host = start_host("30", 30);
  ASSERT_TRUE(host->describing()) << host->err();
  scratch_folder folder;
  const std::string copy = folder.file("copy.mp4");
  const child_result copied = run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", stream_url, "-t", "4", "-c", "copy", copy}, 60);
  EXPECT_TRUE(copied.exited_with(0)) << copied.err;
  EXPECT_NEAR(duration_of(copy), 4.0, 0.4);
  EXPECT_EQ(first_packet_flags(copy).substr(0, 1), "K");
  const child_result segmented = run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", stream_url, "-t", "7", "-c", "copy", "-f",
       "segment", "-segment_time", "2", "-reset_timestamps", "1", folder.file("segment%03d.mp4")},
      60);
  EXPECT_TRUE(segmented.exited_with(0)) << segmented.err;
  for (const char* name : {"segment000.mp4", "segment001.mp4"}) {
    SCOPED_TRACE(name);
    const std::string segment = folder.file(name);
    const double duration = duration_of(segment);
    std::printf("%s: %.3f s\n", name, duration);
    EXPECT_GE(duration, 2.0 - 0.05);
    EXPECT_LE(duration, 3.0 + 0.05);
    EXPECT_EQ(first_packet_flags(segment).substr(0, 1), "K");
  }
  EXPECT_TRUE(host->quit());
  EXPECT_TRUE(host->exited_cleanly()) << host->err();
}

// A viewer that loses 2% of its packets, in bursts of 20 every 1000 packets
// (about one a second here), and reports its reception four times a second
// gets a whole IDR picture within 45 pictures (1.5 s) of each burst, at an
// interval of 90 pictures; a viewer beside it sees the IDR pictures out of
// the interval's turn at least a second apart.
TEST(KeyframeInterval, LossyViewerGetsAnIdrSoonAndOthersAtMostOneASecond) {
  std::unique_ptr<host_process> host = start_host("90", 30);
  ASSERT_TRUE(host->describing()) << host->err();
  udp_viewer lossy, clean;
  ASSERT_TRUE(lossy.set_up() && clean.set_up());
  ASSERT_TRUE(lossy.play() && clean.play());
  struct burst {
    size_t picture;  // the lossy viewer's pictures when it began
    steady::time_point at;
  };
  std::vector<burst> bursts;
  uint32_t packets = 0, dropped = 0;
  const auto end = steady::now() + seconds(8);
  auto next_report = steady::now() + milliseconds(250);
  uint8_t packet[2048];
  while (steady::now() < end) {
    pollfd fds[2] = {{lossy.ports.rtp, POLLIN, 0}, {clean.ports.rtp, POLLIN, 0}};
    if (poll(fds, 2, 50) > 0) {
      if (fds[0].revents & POLLIN) {
        const ssize_t got = recv(lossy.ports.rtp, packet, sizeof packet, 0);
        const uint32_t place = got >= 14 ? ++packets % 1000 : 0;
        if (place == 500) bursts.push_back({lossy.log.pictures.size(), steady::now()});
        // A dropped packet is never seen: the next one shows the gap.
        if (place >= 500 && place < 520)
          ++dropped;
        else if (got >= 14)
          lossy.log.take(packet, size_t(got));
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t got = recv(clean.ports.rtp, packet, sizeof packet, 0);
        if (got >= 14) clean.log.take(packet, size_t(got));
      }
    }
    if (steady::now() >= next_report) {
      lossy.report_reception();
      clean.report_reception();
      next_report += milliseconds(250);
    }
  }
  const std::vector<picture>& seen = lossy.log.pictures;
  std::printf("%u packets, %u dropped in %zu bursts, %zu pictures\n", packets, dropped,
              bursts.size(), seen.size());
  ASSERT_GE(bursts.size(), 3u);
  double longest_ms = 0;
  for (const burst& b : bursts) {
    // The first whole IDR picture after the burst, counted in pictures.
    size_t at = b.picture + 1;
    while (at < seen.size() && !(seen[at].idr() && seen[at].whole)) ++at;
    if (at >= seen.size() && seen.size() < b.picture + 45) continue;  // came at the end
    ASSERT_LT(at, seen.size()) << "no whole IDR after the burst at picture " << b.picture;
    EXPECT_LE(at - b.picture, 45u) << "the burst at picture " << b.picture;
    longest_ms = std::max(longest_ms, ms_between(b.at, seen[at].last_arrival));
  }
  std::printf("longest from a burst to a whole IDR: %.0f ms\n", longest_ms);

  // Out of turn: fewer than 90 pictures after the IDR before; the first
  // second belongs to the viewers starting.
  const std::vector<picture>& stream = clean.log.pictures;
  ASSERT_FALSE(stream.empty());
  const uint32_t start = stream.front().timestamp;
  size_t last_idr = 0, forced = 0;
  uint32_t last_forced = 0;
  for (size_t i = 1; i < stream.size(); ++i) {
    if (!stream[i].idr()) continue;
    const bool out_of_turn = i - last_idr < 90 && stream[i].timestamp - start > 90000;
    last_idr = i;
    if (!out_of_turn) continue;
    if (forced > 0) {
      EXPECT_GE(stream[i].timestamp - last_forced, 90000u * 9 / 10) << "picture " << i;
    }
    ++forced;
    last_forced = stream[i].timestamp;
  }
  std::printf("IDR pictures out of turn: %zu in %zu pictures\n", forced, stream.size());
  EXPECT_GE(forced, 1u);
  EXPECT_TRUE(host->quit());
  EXPECT_TRUE(host->exited_cleanly()) << host->err();
}

// A viewer that asks for a keyframe (PLI or FIR) gets an IDR picture within
// the next few pictures, over UDP from its RTCP port as over TCP on its
// connection's RTCP channel; a flood of requests gets at most about five a
// second, the pace of viewers that start, while a viewer beside it goes on
// playing and the server goes on answering. Over UDP the flood is a request
// every 20 ms; over TCP, requests as fast as the connection carries them.
template <class viewer>
void requests_bring_idrs(host_process& host) {
  viewer asking, watcher;
  if (!asking.set_up()) {
    EXPECT_TRUE(host.quit());
    GTEST_SKIP() << "the host serves no RTP over this transport (rtp_transport_mode)";
  }
  ASSERT_TRUE(asking.play());
  ASSERT_TRUE(watcher.set_up() && watcher.play());
  // The watcher's stream is read all along, so none of it queues up; at the
  // end of the flood it asks the server for its options.
  std::atomic<bool> flooding_ended{false};
  auto watching = std::async(std::launch::async, [&] {
    while (!flooding_ended) watcher.read_for(milliseconds(50));
    rtsp_client other;
    return other.request("OPTIONS").status;
  });
  asking.read_for(milliseconds(1500));
  for (bool fir : {false, true}) {
    SCOPED_TRACE(fir ? "FIR" : "PLI");
    const size_t before = asking.log.pictures.size();
    const auto asked = steady::now();
    asking.ask_for_keyframe(fir);
    asking.read_for(milliseconds(700));
    const std::vector<picture>& seen = asking.log.pictures;
    size_t at = before;
    while (at < seen.size() && !seen[at].idr()) ++at;
    EXPECT_LT(at, seen.size()) << "no IDR within 700 ms";
    if (at == seen.size()) continue;
    std::printf("%s: an IDR %zu pictures and %.0f ms after the request\n", fir ? "FIR" : "PLI",
                at - before, ms_between(asked, seen[at].last_arrival));
    EXPECT_LE(at - before, 7u) << "within about 200 ms at 30 pictures a second";
    asking.read_for(milliseconds(500));
  }
  const size_t before = asking.log.pictures.size();
  const auto start = steady::now();
  const size_t requests = asking.flood_until(start + seconds(3));
  flooding_ended = true;
  EXPECT_EQ(watching.get(), 200) << "an OPTIONS after the flood";
  size_t watched = 0;
  for (const picture& p : watcher.log.pictures)
    watched += p.last_arrival >= start && p.last_arrival < start + seconds(3) ? 1 : 0;
  const std::vector<picture>& seen = asking.log.pictures;
  size_t idrs = 0;
  for (size_t i = before; i < seen.size(); ++i) idrs += seen[i].idr() ? 1 : 0;
  std::printf("flood of %zu requests: %zu IDR pictures in %zu pictures; %zu pictures beside it\n",
              requests, idrs, seen.size() - before, watched);
  EXPECT_LE(idrs, 17u) << "at most 5 a second in 3 s";
  EXPECT_GE(idrs, 5u);
  EXPECT_GE(watched, size_t(3 * 30 * 8 / 10)) << "the viewer beside the flood";
  EXPECT_TRUE(host.quit());
  EXPECT_TRUE(host.exited_cleanly()) << host.err();
}

class KeyframeRequests : public testing::TestWithParam<const char*> {};

TEST_P(KeyframeRequests, PictureLossIndicationAndFullIntraRequestBringAnIdr) {
  std::unique_ptr<host_process> host = start_host("300", 30);
  ASSERT_TRUE(host->describing()) << host->err();
  if (std::string(GetParam()) == "Udp")
    requests_bring_idrs<udp_viewer>(*host);
  else
    requests_bring_idrs<tcp_viewer>(*host);
}

INSTANTIATE_TEST_SUITE_P(Transports, KeyframeRequests, testing::Values("Udp", "Tcp"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// A value that is no interval is reported once, and the stream stays all
// IDR pictures.
TEST(KeyframeInterval, BadValueIsReportedOnceAndEveryPictureStaysAnIdr) {
  std::unique_ptr<host_process> host = start_host("thirty", 30);
  ASSERT_TRUE(host->describing()) << host->err();
  udp_viewer viewer;
  ASSERT_TRUE(viewer.set_up() && viewer.play());
  viewer.log.read_for(viewer.ports.rtp, milliseconds(1000));
  ASSERT_GT(viewer.log.pictures.size(), 10u);
  for (const picture& p : viewer.log.pictures) EXPECT_TRUE(p.idr());
  EXPECT_TRUE(host->quit());
  EXPECT_EQ(count_of(host->err(), "null: error: "), 1u) << host->err();
  EXPECT_NE(host->err().find("VLRTSP_KEYFRAME_INTERVAL=\"thirty\""), std::string::npos)
      << host->err();
}

}  // namespace
