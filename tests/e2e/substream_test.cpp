// SPDX-License-Identifier: LGPL-2.1-or-later
// The sub-stream (VLRTSP_SUBSTREAM=WxH[@N]) against real players and a
// small RTSP client of our own: a second, smaller stream at /sub beside the
// main one, each with its own sizes, parameter sets, SSRC and IDR pictures,
// one seat limit for both, bad values reported once, a sub-stream that
// follows a main stream smaller than itself, and watching players of both
// through a size change and a reset.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/player_support.h"
#include "e2e/recording_support.h"

namespace {

using namespace e2e;

const std::string main_url = stream_url;
const std::string sub_url = std::string(stream_url) + "sub";

// The sizes of a host and its sub-stream. An emulated host is many times
// slower than a board: it gets smaller pictures.
struct host_sizes {
  const char* input;
  const char* output;
  const char* sub;
};

#ifdef E2E_EMULATOR
const host_sizes large = {"640x360", "640x360", "320x180"};
constexpr int large_fps = 15;
#else
const host_sizes large = {"1920x1080", "1280x720", "640x360"};
constexpr int large_fps = 30;
#endif
// Small enough everywhere; the sub-stream's size differs from the main's.
const host_sizes small = {"640x480", "320x240", "160x120"};

std::unique_ptr<host_process> start_host(const host_sizes& sizes, const std::string& substream,
                                         int fps = 25, std::vector<std::string> environment = {}) {
  environment.push_back("VLRTSP_SUBSTREAM=" + substream);
  return std::unique_ptr<host_process>(
      new host_process({sizes.input, sizes.output, std::to_string(fps)}, environment));
}

void expect_clean_end(host_process& host) {
  EXPECT_TRUE(host.quit());
  EXPECT_TRUE(host.exited_cleanly()) << "status " << host.status() << "\n" << host.err();
}

// ---- H.264 parameter sets, as the test reads them itself ----------------

std::vector<uint8_t> base64_decoded(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t value = alphabet.find(c);
    if (value == std::string::npos) break;  // '=' or the end
    bits = bits << 6 | uint32_t(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(uint8_t(bits >> count));
    }
  }
  return out;
}

// Exp-Golomb reading of an RBSP (emulation prevention bytes removed).
class bit_reader {
 public:
  bit_reader(const uint8_t* nal, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (i >= 2 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
      bytes_.push_back(nal[i]);
    }
  }
  uint32_t bit() {
    if (at_ >= bytes_.size() * 8) {
      overrun_ = true;
      return 0;
    }
    const uint32_t b = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1;
    ++at_;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t value = 0;
    while (n-- > 0) value = value << 1 | bit();
    return value;
  }
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0 && !overrun_ && zeros < 32) ++zeros;
    return (uint32_t(1) << zeros) - 1 + bits(zeros);
  }
  void se() { ue(); }
  bool overrun() const { return overrun_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
  bool overrun_ = false;
};

// The picture size an H.264 SPS (NAL unit with its header) announces, as
// "WxH"; "" when it is none the test can read.
std::string sps_size(const uint8_t* nal, size_t size) {
  if (size < 4 || (nal[0] & 0x1F) != 7) return "";
  bit_reader r(nal + 1, size - 1);
  const uint32_t profile = r.bits(8);
  r.bits(16);  // constraints, level
  r.ue();      // id
  uint32_t chroma = 1;
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
      profile == 83 || profile == 86 || profile == 118 || profile == 128) {
    chroma = r.ue();
    if (chroma == 3) r.bit();
    r.ue();
    r.ue();
    r.bit();
    if (r.bit()) return "";  // scaling lists: not made by this library's encoder
  }
  r.ue();  // log2 of the largest frame number
  const uint32_t order = r.ue();
  if (order == 0) {
    r.ue();
  } else if (order == 1) {
    r.bit();
    r.se();
    r.se();
    for (uint32_t n = r.ue(); n > 0 && !r.overrun(); --n) r.se();
  }
  r.ue();   // reference frames
  r.bit();  // gaps allowed
  const uint32_t width_mbs = r.ue() + 1, height_units = r.ue() + 1;
  const uint32_t frames_only = r.bit();
  if (!frames_only) r.bit();
  r.bit();  // direct 8x8
  uint32_t width = width_mbs * 16, height = height_units * 16 * (2 - frames_only);
  if (r.bit()) {
    const uint32_t unit_x = chroma == 0 || chroma == 3 ? 1 : 2;
    const uint32_t unit_y = (chroma == 1 ? 2 : 1) * (2 - frames_only);
    const uint32_t left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
    width -= (left + right) * unit_x;
    height -= (top + bottom) * unit_y;
  }
  return r.overrun() ? "" : std::to_string(width) + "x" + std::to_string(height);
}

// The size of the SPS in a description's sprop-parameter-sets.
std::string described_size(const std::string& sdp) {
  const std::string key = "sprop-parameter-sets=";
  const size_t at = sdp.find(key);
  if (at == std::string::npos) return "";
  const std::vector<uint8_t> sps =
      base64_decoded(sdp.substr(at + key.size(), sdp.find(',', at) - at - key.size()));
  return sps_size(sps.data(), sps.size());
}

// ---- A viewer of our own over UDP, reading the raw RTP ------------------

// One picture as it came: its RTP timestamp and the NAL unit types that
// began in it.
struct rtp_picture {
  uint32_t timestamp = 0;
  std::vector<int> types;

  bool has(int type) const { return std::find(types.begin(), types.end(), type) != types.end(); }
};

uint32_t word_at(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct raw_viewer {
  rtsp_client rtsp;
  udp_port_pair ports;
  std::string description;  // the SDP DESCRIBE answered
  std::vector<rtp_picture> pictures;
  std::set<uint32_t> ssrcs;
  std::set<std::string> sps_sizes;  // of every SPS that came in band

  // DESCRIBE at url, SETUP at its control URL control, PLAY.
  bool play(const std::string& url, const std::string& control) {
    rtsp.use_url(url);
    const rtsp_response described = rtsp.request("DESCRIBE");
    description = described.body;
    if (ports.port == 0 || described.status != 200) return false;
    rtsp.use_url(control);
    if (rtsp.setup(ports.port).status != 200) return false;
    return rtsp.in_session("PLAY").status == 200;
  }
  // The SSRC its packets carry: the session number, least significant byte
  // first on the wire (as the main stream always had it).
  uint32_t session_ssrc() const {
    const uint32_t session = uint32_t(std::strtoul(rtsp.session().c_str(), nullptr, 10));
    return (session & 0xFF) << 24 | (session & 0xFF00) << 8 | (session >> 8 & 0xFF00) |
           session >> 24;
  }

  void take(const uint8_t* packet, size_t size) {
    if (size < 14 || (packet[0] >> 6) != 2) return;
    ssrcs.insert(word_at(packet + 8));
    const uint32_t timestamp = word_at(packet + 4);
    if (pictures.empty() || pictures.back().timestamp != timestamp) {
      pictures.emplace_back();
      pictures.back().timestamp = timestamp;
    }
    const uint8_t* payload = packet + 12;
    int type = payload[0] & 0x1F;
    if (type == 28) type = (payload[1] & 0x80) ? payload[1] & 0x1F : -1;
    if (type >= 0) pictures.back().types.push_back(type);
    if (type == 7) sps_sizes.insert(sps_size(payload, size - 12));
  }
  std::set<uint32_t> timestamps() const {
    std::set<uint32_t> all;
    for (const rtp_picture& p : pictures) all.insert(p.timestamp);
    return all;
  }
};

// Reads the viewers' RTP sockets side by side for the period.
void read_viewers(const std::vector<raw_viewer*>& viewers, milliseconds period) {
  const auto end = std::chrono::steady_clock::now() + period;
  std::vector<pollfd> fds;
  for (raw_viewer* v : viewers) fds.push_back({v->ports.rtp, POLLIN, 0});
  uint8_t packet[2048];
  while (std::chrono::steady_clock::now() < end) {
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const ssize_t got = recv(fds[i].fd, packet, sizeof packet, 0);
      if (got > 0) viewers[i]->take(packet, size_t(got));
    }
  }
}

// ---- What the real players see -----------------------------------------

struct probed {
  std::string codec, size, out;
};

probed probe(const std::string& url, const std::string& extra_entries = "") {
  const child_result run = run_program(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,width,height" + extra_entries, "-of", "default=noprint_wrappers=1", url},
      60);
  return {field(run.out, "codec_name"), field(run.out, "width") + "x" + field(run.out, "height"),
          run.out + run.err};
}

// A rate as ffprobe writes it ("30/1") as a number.
double rate_value(const std::string& text) {
  int num = 0, den = 0;
  if (std::sscanf(text.c_str(), "%d/%d", &num, &den) != 2 || den == 0) return 0;
  return double(num) / den;
}

std::string size_of(const std::string& w_x_h) {
  std::string size = w_x_h;
  std::replace(size.begin(), size.end(), 'x', ',');
  return size;
}

void expect_no_gstreamer_trouble(const child_result& gst) {
  for (const char* trouble : {"(error)", "(warning)", "ERROR", "WARNING"})
    EXPECT_EQ(gst.out.find(trouble), std::string::npos) << trouble << "\n" << gst.out << gst.err;
}

child_result gstreamer_decodes(const std::string& url, int seconds_watched) {
  return run_until_interrupted({"gst-launch-1.0", "-v", "rtspsrc", "location=" + url, "!",
                                "rtph264depay", "!", "avdec_h264", "!", "fakesink"},
                               seconds_watched);
}

// ---- The tests ------------------------------------------------------------

// ffmpeg plays the main stream while ffprobe, GStreamer and a recorder with
// their defaults take the sub-stream: each at its own size, and the
// recording lasts as long as it recorded.
TEST(SubStream, PlayersAndARecorderTakeBothStreamsAtOnce) {
  std::unique_ptr<host_process> host = start_host(large, large.sub, large_fps);
  ASSERT_TRUE(host->describing()) << host->err();
  const int descriptors_before = open_descriptors(host->pid());
  auto main_player = std::async(std::launch::async, [] {
    return run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", main_url, "-t", "8", "-f", "framecrc", "-"},
        60);
  });
  ASSERT_TRUE(host->viewer_set_up(descriptors_before));
  scratch_folder folder;
  const std::string recording = folder.file("sub.mp4");
  auto recorder = std::async(std::launch::async, [&] {
    return run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", sub_url, "-t", "5", "-c", "copy", recording},
        60);
  });
  auto gstreamer = std::async(std::launch::async, [] { return gstreamer_decodes(sub_url, 6); });
  const probed sub = probe(sub_url);
  EXPECT_EQ(sub.codec, "h264") << sub.out;
  EXPECT_EQ(sub.size, large.sub) << sub.out;

  const child_result played = main_player.get();
  EXPECT_EQ(played.err, "");
  EXPECT_NE(played.out.find(std::string("#dimensions 0: ") + large.output), std::string::npos)
      << played.out.substr(0, 300);
  std::printf("ffmpeg on /: %d pictures in 8 s\n", decoded_pictures(played.out));
  EXPECT_GT(decoded_pictures(played.out), 8 * large_fps * 8 / 10);

  const child_result recorded = recorder.get();
  EXPECT_TRUE(recorded.exited_with(0)) << recorded.err;
  const double duration = duration_of(recording);
  std::printf("recording of /sub: %.3f s\n", duration);
  EXPECT_NEAR(duration, 5.0, 0.5);
  EXPECT_EQ(probe(recording).size, large.sub);

  const child_result gst = gstreamer.get();
  EXPECT_EQ(decoder_caps(gst.out), std::vector<std::string>{large.sub}) << gst.out << gst.err;
  expect_no_gstreamer_trouble(gst);
  expect_clean_end(*host);
}

// With @5 the sub-stream keeps every fifth pushed picture: its timestamps
// step by five pushes, ffprobe finds a sixth of the host's 30 a second, and
// each sub-stream picture has the timestamp of the main picture it came
// from (the push instant).
TEST(SubStream, EveryFifthPictureKeepsItsPushInstant) {
  std::unique_ptr<host_process> host = start_host(small, std::string(small.sub) + "@5", 30);
  ASSERT_TRUE(host->describing()) << host->err();
  raw_viewer main_viewer, sub_viewer;
  ASSERT_TRUE(main_viewer.play(main_url, main_url + "streamid=1"));
  ASSERT_TRUE(sub_viewer.play(sub_url, sub_url + "/streamid=1"));
  read_viewers({&main_viewer, &sub_viewer}, milliseconds(4000));

  const std::set<uint32_t> sub_times = sub_viewer.timestamps();
  const std::set<uint32_t> main_times = main_viewer.timestamps();
  ASSERT_GE(sub_times.size(), 10u);
  ASSERT_GE(main_times.size(), 50u);
  std::vector<uint32_t> steps;
  for (size_t i = 1; i < sub_viewer.pictures.size(); ++i)
    steps.push_back(sub_viewer.pictures[i].timestamp - sub_viewer.pictures[i - 1].timestamp);
  std::sort(steps.begin(), steps.end());
  const uint32_t median = steps[steps.size() / 2];
  std::printf("sub-stream: %zu pictures, steps %u to %u ticks, median %u\n", sub_times.size(),
              steps.front(), steps.back(), median);
  // Five pushes of 3000 ticks; the host's push instants waver a little.
  EXPECT_NEAR(double(median), 15000.0, 1500.0);
  size_t near_five = 0;
  for (uint32_t step : steps) near_five += step >= 12000 && step <= 18000;
  EXPECT_GE(near_five, steps.size() * 8 / 10);

  // Same instants: each sub-stream picture within the main viewer's time.
  const uint32_t first = *main_times.begin(), last = *main_times.rbegin();
  size_t within = 0, matched = 0;
  for (uint32_t t : sub_times) {
    if (t < first || t > last) continue;
    ++within;
    matched += main_times.count(t);
  }
  std::printf("%zu of %zu sub-stream pictures have a main picture's timestamp\n", matched, within);
  EXPECT_GE(within, 10u);
  EXPECT_EQ(matched, within);

  const probed rates = probe(sub_url, ",r_frame_rate");
  std::printf("ffprobe /sub: %s\n", rates.out.c_str());
  EXPECT_NEAR(rate_value(field(rates.out, "r_frame_rate")), 6.0, 0.6) << rates.out;
  expect_clean_end(*host);
}

// At a keyframe interval of 60 each viewer gets its own stream only (its
// SSRC is its session, every SPS has its stream's size), and a viewer that
// joins either stream while another watches starts at an IDR picture behind
// SPS and PPS; the watchers see P pictures, so the interval holds on both.
TEST(SubStream, ViewersGetOnlyTheirStreamAndJoinAtAnIdr) {
  std::unique_ptr<host_process> host =
      start_host(small, small.sub, 25, {"VLRTSP_KEYFRAME_INTERVAL=60"});
  ASSERT_TRUE(host->describing()) << host->err();
  raw_viewer main_watcher, sub_watcher, main_joiner, sub_joiner;
  ASSERT_TRUE(main_watcher.play(main_url, main_url + "streamid=1"));
  ASSERT_TRUE(sub_watcher.play(sub_url, sub_url + "/streamid=1"));
  std::mt19937 random(std::random_device{}());
  read_viewers({&main_watcher, &sub_watcher}, milliseconds(1000 + random() % 1000));
  ASSERT_TRUE(main_joiner.play(main_url, main_url + "streamid=1"));
  read_viewers({&main_watcher, &sub_watcher, &main_joiner}, milliseconds(random() % 500));
  ASSERT_TRUE(sub_joiner.play(sub_url, sub_url + "/streamid=1"));
  read_viewers({&main_watcher, &sub_watcher, &main_joiner, &sub_joiner}, milliseconds(1500));

  struct seen {
    const char* name;
    raw_viewer& viewer;
    const char* size;
  };
  for (const seen& s :
       {seen{"main watcher", main_watcher, small.output},
        seen{"sub watcher", sub_watcher, small.sub}, seen{"main joiner", main_joiner, small.output},
        seen{"sub joiner", sub_joiner, small.sub}}) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(described_size(s.viewer.description), s.size);
    EXPECT_EQ(s.viewer.ssrcs, std::set<uint32_t>{s.viewer.session_ssrc()});
    EXPECT_EQ(s.viewer.sps_sizes, std::set<std::string>{s.size});
    ASSERT_FALSE(s.viewer.pictures.empty());
    const rtp_picture& first = s.viewer.pictures.front();
    ASSERT_GE(first.types.size(), 3u);
    EXPECT_EQ(first.types[0], 7);
    EXPECT_EQ(first.types[1], 8);
    EXPECT_TRUE(first.has(5));
  }
  EXPECT_NE(main_watcher.session_ssrc(), sub_watcher.session_ssrc());
  for (raw_viewer* watcher : {&main_watcher, &sub_watcher}) {
    size_t p_pictures = 0;
    for (const rtp_picture& p : watcher->pictures) p_pictures += p.has(1) && !p.has(5);
    EXPECT_GT(p_pictures, watcher->pictures.size() / 2);
  }
  expect_clean_end(*host);
}

// One limit of 15 viewers for both streams, however they are spread: the
// 16th DESCRIBE on either stream answers 453, and once a viewer leaves the
// other stream takes a newcomer again.
TEST(SubStream, FifteenSeatsAreSharedByBothStreams) {
  std::unique_ptr<host_process> host = start_host(small, small.sub);
  ASSERT_TRUE(host->describing()) << host->err();
  for (int on_main : {8, 1, 14}) {
    SCOPED_TRACE(std::to_string(on_main) + " viewers of the main stream");
    std::vector<std::unique_ptr<rtsp_client>> seated;
    for (int i = 0; i < 15; ++i) {
      seated.emplace_back(new rtsp_client);
      rtsp_client& viewer = *seated.back();
      viewer.use_url(i < on_main ? main_url : sub_url);
      ASSERT_EQ(viewer.request("DESCRIBE").status, 200) << "viewer " << i;
      ASSERT_EQ(viewer.setup(uint16_t(30000 + 2 * i)).status, 200) << "viewer " << i;
    }
    // The pump counts the viewers between two pictures.
    for (const std::string& url : {main_url, sub_url}) {
      rtsp_client late;
      late.use_url(url);
      EXPECT_TRUE(eventually([&] { return late.request("DESCRIBE").status == 453; })) << url;
    }
    // One leaves the stream with fewer viewers; a newcomer gets into the other.
    const bool main_left = on_main < 8;
    seated.erase(main_left ? seated.begin() : seated.end() - 1);
    rtsp_client newcomer;
    newcomer.use_url(main_left ? sub_url : main_url);
    EXPECT_TRUE(eventually([&] { return newcomer.request("DESCRIBE").status == 200; }));
  }
  expect_clean_end(*host);
}

struct bad_value {
  const char* name;
  const char* value;
};

void PrintTo(const bad_value& c, std::ostream* out) { *out << '"' << c.value << '"'; }

class BadSubstreamValue : public testing::TestWithParam<bad_value> {};

// A value that names no sub-stream is reported once, the main stream is as
// it was, and /sub is the main stream.
TEST_P(BadSubstreamValue, IsReportedOnceAndSubIsTheMainStream) {
  const std::string value = GetParam().value;
  std::unique_ptr<host_process> host = start_host(small, value);
  ASSERT_TRUE(host->describing()) << host->err();
  auto main_probe = std::async(std::launch::async, [] { return probe(main_url); });
  const probed sub = probe(sub_url);
  const probed main = main_probe.get();
  EXPECT_EQ(main.codec, "h264") << main.out;
  EXPECT_EQ(main.size, small.output) << main.out;
  EXPECT_EQ(sub.codec, "h264") << sub.out;
  EXPECT_EQ(sub.size, small.output) << sub.out;
  expect_clean_end(*host);
  const std::string err = host->err();
  EXPECT_EQ(count_of(err, "null: error: VLRTSP_SUBSTREAM=\"" + value + "\" "), 1u) << err;
  EXPECT_EQ(count_of(err, "; there is no sub-stream\n"), 1u) << err;
  EXPECT_EQ(count_of(err, "\n"), 1u) << "only that line:\n" << err;
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadSubstreamValue,
    testing::Values(bad_value{"OddWidth", "641x360"}, bad_value{"TooSmall", "62x62"},
                    bad_value{"TooWide", "1922x1080"}, bad_value{"TooHigh", "640x1082"},
                    bad_value{"EveryZeroth", "640x360@0"},
                    bad_value{"EveryThirtyFirst", "640x360@31"}, bad_value{"Words", "garbage"},
                    bad_value{"NoHeight", "640x"}, bad_value{"NoWidth", "x360"},
                    bad_value{"NoEvery", "640x360@"}),
    [](const testing::TestParamInfo<bad_value>& info) { return info.param.name; });

// Sizes of the follow-down case: the main output starts smaller than the
// sub-stream, grows past it, and shrinks again.
#ifdef E2E_EMULATOR
const char follow_sub[] = "320x180";
const host_sizes follow_small = {"320x240", "160x120", ""}, follow_big = {"640x360", "640x360", ""};
#else
const char follow_sub[] = "640x360";
const host_sizes follow_small = {"640x480", "320x240", ""},
                 follow_big = {"1920x1080", "1280x720", ""};
#endif

// While the main output is smaller than the sub-stream's size the
// sub-stream takes the main output's size, said once per change; when the
// main stream grows the sub-stream has its own size again.
TEST(SubStream, FollowsASmallerMainStreamAndComesBack) {
  std::unique_ptr<host_process> host = start_host(follow_small, follow_sub);
  ASSERT_TRUE(host->describing()) << host->err();
  const std::string warning = std::string("null: warning: VLRTSP_SUBSTREAM ") + follow_sub +
                              " is larger than the main stream; the sub-stream is " +
                              follow_small.output + " until the main stream grows\n";
  const std::string again =
      std::string("null: warning: VLRTSP_SUBSTREAM: the sub-stream is ") + follow_sub + " again\n";
  const auto sizes_become = [&](const std::string& main_size, const std::string& sub_size) {
    return eventually(
        [&] { return probe(main_url).size == main_size && probe(sub_url).size == sub_size; },
        seconds(60));
  };
  EXPECT_TRUE(sizes_become(follow_small.output, follow_small.output)) << probe(sub_url).out;
  EXPECT_EQ(count_of(host->err(), warning), 1u) << host->err();

  host->command(std::string("size ") + follow_big.input + " " + follow_big.output);
  EXPECT_TRUE(eventually([&] { return host->err().find(again) != std::string::npos; }));
  EXPECT_TRUE(sizes_become(follow_big.output, follow_sub)) << probe(sub_url).out;

  host->command(std::string("size ") + follow_small.input + " " + follow_small.output);
  EXPECT_TRUE(eventually([&] { return count_of(host->err(), warning) == 2; })) << host->err();
  EXPECT_TRUE(sizes_become(follow_small.output, follow_small.output)) << probe(sub_url).out;
  const std::string while_serving = host->err();
  EXPECT_EQ(count_of(while_serving, warning), 2u) << while_serving;
  EXPECT_EQ(count_of(while_serving, again), 1u) << while_serving;
  EXPECT_EQ(count_of(while_serving, "\n"), 3u) << "only those lines:\n" << while_serving;
  // The host pushes one 64x64 picture after VLRTSP_shutdown, which must stay
  // without effect: no sub-stream is built for it, nothing is said of it.
  expect_clean_end(*host);
  EXPECT_EQ(host->err(), while_serving) << "said after the service stopped";
}

// Players of both streams watch through a size change (the sub-stream from
// following the main output to its own size) and a reset: each decodes on
// without an error, at the new size from the new build on.
TEST(SubStream, WatchingPlayersOfBothFollowASizeChangeAndAReset) {
#ifdef E2E_EMULATOR
  const host_sizes first = {"320x240", "160x120", "320x180"}, then = {"800x600", "640x360", ""};
#else
  const host_sizes first = {"640x480", "320x240", "480x270"}, then = {"800x600", "640x360", ""};
#endif
  std::unique_ptr<host_process> host = start_host(first, first.sub);
  ASSERT_TRUE(host->describing()) << host->err();
  const auto frames_of = [](const std::string& url) {
    return std::async(std::launch::async, [url] {
      return run_until_interrupted({"ffprobe", "-v", "error", "-show_entries",
                                    "frame=pts_time,width,height", "-of", "csv=p=0", url},
                                   14);
    });
  };
  auto main_frames = frames_of(main_url), sub_frames = frames_of(sub_url);
  auto sub_player = std::async(std::launch::async, [] {
    return run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", sub_url, "-t", "11", "-f", "framecrc", "-"},
        40);
  });
  auto gstreamer = std::async(std::launch::async, [] { return gstreamer_decodes(sub_url, 14); });
  std::this_thread::sleep_for(seconds(4));
  host->command(std::string("size ") + then.input + " " + then.output);
  std::this_thread::sleep_for(seconds(3));
  host->command("reset");

  struct watched {
    const char* name;
    child_result frames;
    std::vector<std::string> sizes;
  };
  for (watched w : {watched{"/", main_frames.get(), {first.output, then.output}},
                    watched{"/sub", sub_frames.get(), {first.output, first.sub}}}) {
    SCOPED_TRACE(w.name);
    std::vector<double> lengths;
    const std::vector<std::string> runs = size_runs(w.frames.out, lengths);
    std::vector<std::string> wanted;
    for (const std::string& size : w.sizes) wanted.push_back(size_of(size));
    EXPECT_EQ(runs, wanted) << w.frames.err;
    EXPECT_EQ(w.frames.err, "");
    for (size_t i = 0; i < runs.size(); ++i)
      std::printf("ffprobe %s: %s for %.2f s\n", w.name, runs[i].c_str(), lengths[i]);
    // The last size goes on through the reset.
    if (lengths.size() == 2) {
      EXPECT_GT(lengths[1], 4.0);
    }
  }
  const child_result played = sub_player.get();
  std::printf("ffmpeg on /sub: %d pictures\n", decoded_pictures(played.out));
  EXPECT_EQ(played.err, "");
  EXPECT_GT(decoded_pictures(played.out), 11 * 25 * 8 / 10);
  const child_result gst = gstreamer.get();
  EXPECT_EQ(decoder_caps(gst.out), (std::vector<std::string>{first.output, first.sub})) << gst.out;
  expect_no_gstreamer_trouble(gst);
  expect_clean_end(*host);
}

// Paths as a hostile client may write them: only /sub and what lies under
// it are the sub-stream; a name that merely starts like it, or a path that
// climbs back out of it, is the main stream. What DESCRIBE describes and
// what the session then receives agree.
TEST(SubStream, OnlyPathsUnderSubAreTheSubStream) {
  std::unique_ptr<host_process> host = start_host(small, small.sub);
  ASSERT_TRUE(host->describing()) << host->err();
  struct path_case {
    const char* path;
    bool sub;
  };
  for (const path_case& c :
       {path_case{"", false}, path_case{"sub", true}, path_case{"sub/", true},
        path_case{"sub/streamid=1", true}, path_case{"sub?camera=1", true},
        path_case{"subfoo", false}, path_case{"camera/sub", false}, path_case{"SUB", false},
        path_case{"sub/../", false}, path_case{"sub/..", false}}) {
    SCOPED_TRACE(std::string("/") + c.path);
    const char* size = c.sub ? small.sub : small.output;
    const std::string url = main_url + c.path;
    raw_viewer viewer;
    ASSERT_TRUE(viewer.play(url, url + (url.back() == '/' ? "" : "/") + "streamid=1"));
    read_viewers({&viewer}, milliseconds(600));
    EXPECT_EQ(described_size(viewer.description), size);
    EXPECT_EQ(viewer.sps_sizes, std::set<std::string>{size});
  }
  expect_clean_end(*host);
}

}  // namespace
