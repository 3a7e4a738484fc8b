// SPDX-License-Identifier: LGPL-2.1-or-later
// A relay on GStreamer's RTSP server pulls the camera's stream once and serves
// 40 viewers: every viewer decodes, the camera gives the relay one seat, and
// the relay's latency and processor time are measured.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/network_support.h"
#include "e2e/relay_support.h"

#ifdef E2E_RELAY
namespace {

using namespace e2e;

const char* const relay_url = "rtsp://127.0.0.1:8554/camera";

int framemd5_pictures(const std::string& out) {
  int count = 0;
  for (size_t at = out.find("\n0,"); at != std::string::npos; at = out.find("\n0,", at + 1))
    ++count;
  return count;
}

// The first bytes of each IDR picture's NAL unit with their arrival time, from
// a socket of RTP packets: a key that names the same picture in the camera's
// stream and in the relay's, whatever their fragment sizes.
struct picture_arrival {
  std::string key;
  double at;
};

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void note_picture(const uint8_t* packet, size_t size, std::vector<picture_arrival>& out) {
  if (size < 12 + 34) return;
  const uint8_t* payload = packet + 12;
  const uint8_t type = payload[0] & 0x1F;
  if (type == 5) out.push_back({std::string(reinterpret_cast<const char*>(payload + 1), 32), 0});
  if (type == 28 && (payload[1] & 0x80) && (payload[1] & 0x1F) == 5)
    out.push_back({std::string(reinterpret_cast<const char*>(payload + 2), 32), 0});
  if (!out.empty() && out.back().at == 0) out.back().at = monotonic_seconds();
}

// DESCRIBE, SETUP (UDP to the pair, or interleaved) and PLAY on any RTSP
// server, as a small client does; the connection stays open while it plays.
// A receive buffer size shrinks the socket's before it connects.
class plain_client {
 public:
  plain_client(uint16_t port, std::string url, int receive_buffer = 0) : url_(std::move(url)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_ = -1;
  }
  ~plain_client() {
    if (fd_ >= 0) close(fd_);
  }
  // Client port 0: interleaved on the connection.
  bool play(uint16_t client_port) {
    const std::string sdp = exchange("DESCRIBE", url_, "Accept: application/sdp\r\n");
    last_reply = sdp;
    const size_t control = sdp.find("a=control:stream=");
    const std::string track =
        control == std::string::npos ? url_ : url_ + "/" + sdp.substr(control + 10, 8);
    const std::string transport =
        client_port == 0 ? std::string("RTP/AVP/TCP;unicast;interleaved=0-1")
                         : "RTP/AVP;unicast;client_port=" + std::to_string(client_port) + "-" +
                               std::to_string(client_port + 1);
    const std::string setup = exchange("SETUP", track, "Transport: " + transport + "\r\n");
    last_reply += setup;
    const size_t at = setup.find("Session: ");
    if (at == std::string::npos) return false;
    session_ = setup.substr(at + 9, setup.find_first_of(";\r", at + 9) - at - 9);
    const std::string played = exchange("PLAY", url_, "Session: " + session_ + "\r\n");
    last_reply += played;
    return played.rfind("RTSP/1.0 200", 0) == 0;
  }
  std::string last_reply;  // what the server answered, for a failure message
  // Interleaved frames ('$', channel, length) that arrive within the seconds.
  int frames_within(double seconds) {
    int frames = 0;
    std::string buffered;
    const double end = monotonic_seconds() + seconds;
    char buffer[65536];
    while (fd_ >= 0 && monotonic_seconds() < end) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      buffered.append(buffer, size_t(n));
      while (buffered.size() >= 4 && buffered[0] == '$') {
        const size_t length = size_t(uint8_t(buffered[2])) << 8 | uint8_t(buffered[3]);
        if (buffered.size() < 4 + length) break;
        buffered.erase(0, 4 + length);
        ++frames;
      }
      if (!buffered.empty() && buffered[0] != '$') buffered.clear();  // a reply: skipped
    }
    return frames;
  }

 private:
  // The whole reply, head and body.
  std::string exchange(const std::string& method, const std::string& uri,
                       const std::string& headers) {
    const std::string text = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                             "\r\n" + headers + "\r\n";
    if (fd_ < 0 || send(fd_, text.data(), text.size(), MSG_NOSIGNAL) < 0) return "";
    std::string reply;
    char buffer[4096];
    size_t body = 0, length = 0;
    while (true) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return reply;
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return reply;
      reply.append(buffer, size_t(n));
      if (body == 0 && (body = reply.find("\r\n\r\n")) != std::string::npos) {
        body += 4;
        const size_t cl = reply.find("Content-Length: ");
        length = cl == std::string::npos || cl > body ? 0 : std::stoul(reply.substr(cl + 16));
      }
      if (body != 0 && reply.size() >= body + length) return reply;
      if (body == std::string::npos) body = 0;
    }
  }

  int fd_ = -1;
  int cseq_ = 0;
  std::string url_, session_;
};

void receive_pictures(int fd, double seconds, std::vector<picture_arrival>& out) {
  const double end = monotonic_seconds() + seconds;
  uint8_t packet[65536];
  while (monotonic_seconds() < end) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, packet, sizeof packet, 0);
    if (n > 0) note_picture(packet, size_t(n), out);
  }
}

// What a stream copy of 100 pictures into MP4 gives.
struct stream_copy {
  size_t samples = 0, times = 0;  // samples, and distinct presentation times
  size_t time_warnings = 0;
  std::string log;
};

stream_copy record_copy(const std::string& url) {
  stream_copy copy;
  char file[] = "/tmp/e2e-relay-recording-XXXXXX";
  const int fd = mkstemp(file);
  if (fd < 0) return copy;
  close(fd);
  const child_result recorded = run_program(
      {"ffmpeg", "-nostdin", "-y", "-i", url, "-c", "copy", "-frames:v", "100", "-f", "mp4", file},
      60);
  copy.log = recorded.err.substr(recorded.err.size() > 2000 ? recorded.err.size() - 2000 : 0);
  copy.time_warnings = count_of(recorded.err, "Non-monotonous DTS");
  const child_result probed = run_program({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                           "-show_entries", "packet=pts", "-of", "csv=p=0", file},
                                          60);
  std::remove(file);
  std::istringstream lines(probed.out);
  std::vector<std::string> times;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) times.push_back(line);
  copy.samples = times.size();
  std::sort(times.begin(), times.end());
  copy.times = size_t(std::unique(times.begin(), times.end()) - times.begin());
  return copy;
}

TEST(Relay, FortyViewersThroughOneSeatOfTheCamera) {
  host_process camera({"640x480", "320x240", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  relay_process relay;
  ASSERT_GT(relay.pid(), 0);
  std::this_thread::sleep_for(seconds(1));

  const double cpu_before = relay.cpu_seconds();
  std::vector<std::future<child_result> > viewers;
  for (int i = 0; i < 40; ++i) {
    if (i % 10 == 9) {
      viewers.push_back(std::async(std::launch::async, [] {
        return run_until_interrupted(
            {"gst-launch-1.0", "-v", "rtspsrc", std::string("location=") + relay_url, "!",
             "rtph264depay", "!", "avdec_h264", "!", "fakesink", "silent=false"},
            12);
      }));
    } else {
      viewers.push_back(std::async(std::launch::async, [] {
        return run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", relay_url, "-frames:v", "60",
                            "-f", "framemd5", "-"},
                           40);
      }));
    }
  }

  // Meanwhile recorders copy the relay's stream and the camera's as they come:
  // one sample a picture (the camera's pictures have several slices each), and
  // no more warnings about times out of order than the camera's own stream gets
  // (ffmpeg gives the first packet of any live RTSP stream no time).
  auto recorder = [](const char* url) {
    return std::async(std::launch::async, [url] { return record_copy(url); });
  };
  auto relay_recording = recorder(relay_url), camera_recording = recorder(stream_url);

  // Meanwhile: the relay's latency, picture by picture, against a viewer of
  // the camera itself.
  udp_port_pair direct_ports, relayed_ports;
  plain_client direct(554, stream_url), relayed(8554, relay_url);
  ASSERT_TRUE(direct.play(direct_ports.port)) << direct.last_reply;
  ASSERT_TRUE(relayed.play(relayed_ports.port)) << relayed.last_reply;
  std::vector<picture_arrival> at_camera, at_relay;
  auto from_camera =
      std::async(std::launch::async, [&] { receive_pictures(direct_ports.rtp, 8, at_camera); });
  receive_pictures(relayed_ports.rtp, 8, at_relay);
  from_camera.get();

  int decoded_everywhere = 0;
  for (size_t i = 0; i < viewers.size(); ++i) {
    child_result r = viewers[i].get();
    const int pictures =
        i % 10 == 9 ? int(count_of(r.out, "last-message = chain")) : framemd5_pictures(r.out);
    EXPECT_GE(pictures, 60) << "viewer " << i << "\n" << r.err.substr(0, 500);
    if (pictures >= 60) ++decoded_everywhere;
  }
  const double cpu = relay.cpu_seconds() - cpu_before;

  const stream_copy through_relay = relay_recording.get(),
                    from_camera_copy = camera_recording.get();
  EXPECT_GE(through_relay.samples, 100u) << through_relay.log;
  EXPECT_EQ(through_relay.times, through_relay.samples)
      << "samples sharing a time: a picture split";
  EXPECT_EQ(from_camera_copy.times, from_camera_copy.samples);
  EXPECT_LE(through_relay.time_warnings, from_camera_copy.time_warnings) << through_relay.log;

  // The camera still has 14 seats: the relay holds one, the direct viewer one.
  EXPECT_EQ(seats_taken(14), 13);

  std::map<std::string, double> camera_times;
  for (const picture_arrival& p : at_camera) camera_times.emplace(p.key, p.at);
  std::vector<double> added;
  for (const picture_arrival& p : at_relay) {
    const auto it = camera_times.find(p.key);
    if (it != camera_times.end()) added.push_back((p.at - it->second) * 1000.0);
  }
  ASSERT_GT(added.size(), 50u) << at_camera.size() << " and " << at_relay.size() << " pictures";
  std::printf(
      "%d of 40 viewers decoded at least 60 pictures; latency the relay adds: median %.1f ms, "
      "95th percentile %.1f ms (%zu IDR slices); relay processor time %.3f s, %.2f ms a picture "
      "over the run\n",
      decoded_everywhere, percentile(added, 0.5), percentile(added, 0.95), added.size(), cpu,
      cpu * 1000.0 / (25.0 * 12.0));
}

// What ffprobe, with its own defaults, sees of a stream: "codec,width,height".
std::string probed_video(const std::string& url) {
  return run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=codec_name,width,height", "-of", "csv=p=0", url},
                     30)
      .out;
}

bool relay_answers() {
  return eventually([] { return http_request(8889, "GET", "/camera/").status == 200; });
}

// The camera's sub-stream, pulled as a second feed, plays at /camera/sub
// while the main stream plays at /camera. Whatever its size: a camera may
// make it smaller.
TEST(Relay, TheSubStreamPlaysBesideTheMainStream) {
  host_process camera({"640x480", "320x240", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  relay_process relay({"--sub-camera", std::string(stream_url) + "sub"});
  ASSERT_TRUE(relay_answers());
  auto viewer = std::async(std::launch::async, [] {
    return run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", relay_url, "-frames:v", "150",
                        "-f", "framemd5", "-"},
                       40);
  });
  const std::string sub = probed_video(std::string(relay_url) + "/sub");
  int width = 0, height = 0;
  EXPECT_EQ(sub.rfind("h264,", 0), 0u) << sub;
  EXPECT_EQ(std::sscanf(sub.c_str(), "h264,%d,%d", &width, &height), 2) << sub;
  EXPECT_GT(width, 0);
  EXPECT_GT(height, 0);
  const child_result main_stream = viewer.get();
  EXPECT_GE(framemd5_pictures(main_stream.out), 150) << main_stream.err.substr(0, 500);
  EXPECT_TRUE(relay.running());
}

// Without --sub-camera the relay is as it was: no /camera/sub, by RTSP or
// HTTP, and the main stream still plays.
// A request for the relay's path on a connection of its own: the status
// line and headers of its answer.
std::string request_head(const std::string& method, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8554);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string all;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string text = method + " rtsp://127.0.0.1:8554" + path +
                             " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
    (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    char buffer[4096];
    while (all.find("\r\n\r\n") == std::string::npos) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) break;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      all.append(buffer, size_t(n));
    }
  }
  close(fd);
  return all.substr(0, all.find("\r\n\r\n"));
}

std::string describe_head(const std::string& path) { return request_head("DESCRIBE", path); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// With the camera down, the relay's RTSP, snapshot and WHEP answer at once
// that it is, and when to try again; once it is back, each plays again soon.
TEST(Relay, WhileTheCameraIsDownEveryRequestIsAnsweredAtOnce) {
  auto camera =
      std::make_unique<host_process>(std::vector<std::string>{"320x240", "320x240", "25"});
  ASSERT_TRUE(camera->describing()) << camera->err();
  relay_process relay;
  ASSERT_TRUE(
      eventually([] { return probed_video("rtsp://127.0.0.1:8554/camera") == "h264,320,240\n"; },
                 seconds(20)));
  camera.reset();
  std::this_thread::sleep_for(seconds(2));

  auto asked = std::chrono::steady_clock::now();
  const std::string head = describe_head("/camera");
  const double described = seconds_since(asked);
  EXPECT_EQ(head.rfind("RTSP/1.0 503", 0), 0u) << head;
  EXPECT_NE(head.find("Retry-After:"), std::string::npos) << head;
  EXPECT_LT(described, 3.0);
  asked = std::chrono::steady_clock::now();
  const http_reply shot = http_request(8889, "GET", "/camera/snapshot.jpg");
  const double shot_s = seconds_since(asked);
  EXPECT_EQ(shot.status, 503) << shot.body;
  EXPECT_FALSE(shot.header("Retry-After").empty());
  EXPECT_LT(shot_s, 3.0);
  asked = std::chrono::steady_clock::now();
  const http_reply offered =
      http_request(8889, "POST", "/camera/whep", "Content-Type: application/sdp\r\n", "v=0\r\n");
  const double offered_s = seconds_since(asked);
  EXPECT_EQ(offered.status, 503) << offered.body;
  EXPECT_NE(offered.body.find("camera"), std::string::npos) << offered.body;
  EXPECT_FALSE(offered.header("Retry-After").empty());
  EXPECT_LT(offered_s, 3.0);
  std::printf(
      "camera down: DESCRIBE answered in %.3f s, the snapshot in %.3f s, a WHEP offer in %.3f s\n",
      described, shot_s, offered_s);

  host_process back({"320x240", "320x240", "25"});
  ASSERT_TRUE(back.describing()) << back.err();
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([] { return describe_head("/camera").rfind("RTSP/1.0 200", 0) == 0; },
                         seconds(10)));
  const double rtsp_back = seconds_since(returned);
  EXPECT_TRUE(eventually(
      [] { return http_request(8889, "GET", "/camera/snapshot.jpg").status == 200; }, seconds(10)));
  const double shot_back = seconds_since(returned);
  EXPECT_EQ(probed_video("rtsp://127.0.0.1:8554/camera"), "h264,320,240\n");
  EXPECT_LT(rtsp_back, 3.0);
  EXPECT_LT(shot_back, 5.0);
  std::printf("camera back: DESCRIBE answered 200 after %.2f s, a snapshot after %.2f s\n",
              rtsp_back, shot_back);
  EXPECT_TRUE(relay.running());
}

// RTP packets that arrive on the socket within the seconds.
int packets_within(int fd, double seconds) {
  int count = 0;
  const double end = monotonic_seconds() + seconds;
  uint8_t packet[65536];
  while (monotonic_seconds() < end) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0 && recv(fd, packet, sizeof packet, 0) >= 12) ++count;
  }
  return count;
}

// A viewer over TCP that stops reading, as a stalled or hostile one does,
// loses its own session; the others keep their pictures.
TEST(Relay, AViewerThatStopsReadingHoldsUpNoOtherViewer) {
  host_process camera({"1280x720", "1280x720", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  relay_process relay;
  ASSERT_TRUE(relay_answers());
  udp_port_pair ports;
  plain_client watching(8554, relay_url);
  ASSERT_TRUE(watching.play(ports.port)) << watching.last_reply;
  ASSERT_GT(packets_within(ports.rtp, 1), 0);
  plain_client stalled(8554, relay_url, 4096);
  ASSERT_TRUE(stalled.play(0)) << stalled.last_reply;
  // Its socket and the relay's fill within seconds; from then on only the
  // relay's own rule lets the others go on.
  std::this_thread::sleep_for(seconds(10));
  // What arrived before is left behind: only packets sent from now count.
  for (uint8_t packet[65536]; recv(ports.rtp, packet, sizeof packet, MSG_DONTWAIT) > 0;) {
  }
  const int later = packets_within(ports.rtp, 6);
  EXPECT_GT(later, 100) << "the viewer that reads got " << later << " packets in 6 s";
  // And a viewer over TCP that reads is served as before.
  plain_client reading(8554, relay_url);
  ASSERT_TRUE(reading.play(0)) << reading.last_reply;
  const int frames = reading.frames_within(3);
  EXPECT_GT(frames, 100) << "a new viewer over TCP got " << frames << " frames in 3 s";
  EXPECT_TRUE(relay.running());
}

// A DESCRIBE that comes as the camera stops, before the relay counts it as
// down, would wait for the media's first picture: the relay's bound answers
// it, and the other RTSP clients, whose requests share its thread, meanwhile.
TEST(Relay, ADescribeAsTheCameraStopsWaitsOnlyForTheRelaysBound) {
  host_process camera({"320x240", "320x240", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  relay_process relay;
  ASSERT_TRUE(
      eventually([] { return probed_video("rtsp://127.0.0.1:8554/camera") == "h264,320,240\n"; },
                 seconds(20)));
  // No viewer left: the next DESCRIBE prepares a media of its own.
  std::this_thread::sleep_for(seconds(1));
  ASSERT_EQ(kill(camera.pid(), SIGSTOP), 0);
  const auto asked = std::chrono::steady_clock::now();
  auto describe = std::async(std::launch::async, [] { return describe_head("/camera"); });
  std::this_thread::sleep_for(milliseconds(500));
  const auto optioned = std::chrono::steady_clock::now();
  const std::string options = request_head("OPTIONS", "/camera");
  const double options_s = seconds_since(optioned);
  const std::string head = describe.get();
  const double described = seconds_since(asked);
  kill(camera.pid(), SIGCONT);
  EXPECT_EQ(options.rfind("RTSP/1.0 200", 0), 0u) << options;
  EXPECT_EQ(head.rfind("RTSP/1.0 503", 0), 0u) << head;
  EXPECT_NE(head.find("Retry-After:"), std::string::npos) << head;
  // GStreamer's own wait for a first picture is 20 s.
  EXPECT_LT(described, 10.0);
  EXPECT_LT(options_s, 10.0);
  std::printf("camera stopping: DESCRIBE answered in %.2f s, another client's OPTIONS in %.2f s\n",
              described, options_s);
  EXPECT_TRUE(eventually([] { return describe_head("/camera").rfind("RTSP/1.0 200", 0) == 0; },
                         seconds(15)));
  EXPECT_TRUE(relay.running());
}

int descriptors_of(pid_t pid) {
  const child_result listed = run_program({"ls", "/proc/" + std::to_string(pid) + "/fd"}, 10);
  return int(std::count(listed.out.begin(), listed.out.end(), '\n'));
}

// A camera, the relay with a service's descriptors (as systemd gives them:
// 1024) and a viewer playing it over UDP; the test itself may hold many more.
class StrangersAtTheRelay : public testing::Test {
 protected:
  void SetUp() override {
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max < 4096)
      GTEST_SKIP() << "the test needs 4096 descriptors, has " << own.rlim_max;
    own.rlim_cur = own.rlim_max;
    setrlimit(RLIMIT_NOFILE, &own);
    camera_ = std::make_unique<host_process>(std::vector<std::string>{"320x240", "320x240", "25"});
    ASSERT_TRUE(camera_->describing()) << camera_->err();
    relay_ = std::make_unique<background>(
        std::vector<std::string>{"prlimit", "--nofile=1024:1024", "--", E2E_RELAY});
    ASSERT_TRUE(relay_answers()) << relay_->log();
    watching_ = std::make_unique<plain_client>(8554, relay_url);
    ASSERT_TRUE(watching_->play(ports_.port)) << watching_->last_reply;
  }
  static std::vector<std::string> hundred_addresses() {
    std::vector<std::string> many;
    for (int i = 0; i < 100; ++i) many.push_back("127.0.1." + std::to_string(i + 1));
    return many;
  }
  // Packets the viewer got in the last 2 s.
  int viewer_packets() {
    for (uint8_t packet[65536]; recv(ports_.rtp, packet, sizeof packet, MSG_DONTWAIT) > 0;) {
    }
    return packets_within(ports_.rtp, 2);
  }

  std::unique_ptr<host_process> camera_;
  std::unique_ptr<background> relay_;
  udp_port_pair ports_;
  std::unique_ptr<plain_client> watching_;
};

// The HTTP port is the one an owner forwards from the internet. Strangers who
// open connections there and say nothing (or never finish a TLS handshake)
// get a bounded share of it, for a bounded time; the relay keeps descriptors
// for its viewers and the camera, and its viewers their pictures.
TEST_F(StrangersAtTheRelay, HoldingItsHttpPortGetABoundedShareForABoundedTime) {
  std::vector<int> all = hold_connections(8889, {"127.0.0.2"}, 200);
  const size_t from_one = open_once_settled(all, 32);
  EXPECT_EQ(from_one, 32u) << "held by one address";
  EXPECT_EQ(http_request(8889, "GET", "/camera/").status, 200) << "for another address";
  const std::vector<int> spread = hold_connections(8889, hundred_addresses(), 20);
  all.insert(all.end(), spread.begin(), spread.end());
  const size_t held = open_once_settled(all, 256);
  EXPECT_EQ(held, 256u) << "held in all";
  const int descriptors = descriptors_of(relay_->pid());
  EXPECT_LT(descriptors, 512);
  EXPECT_EQ(probed_video(relay_url), "h264,320,240\n");
  EXPECT_GT(viewer_packets(), 20);

  // Each held connection is closed at the end of its 30 s.
  EXPECT_TRUE(eventually([&] { return all_closed_by_peer(all); }, seconds(40)));
  for (const int fd : all) close(fd);
  EXPECT_EQ(http_request(8889, "GET", "/camera/").status, 200);
  const std::vector<int> again = hold_connections(8889, {"127.0.0.2"}, 40);
  EXPECT_EQ(open_once_settled(again, 32), 32u) << "once they are gone";
  for (const int fd : again) close(fd);
  std::printf(
      "strangers held %zu connections of one address, %zu in all; the relay had %d "
      "descriptors\n",
      from_one, held, descriptors);
  EXPECT_TRUE(relay_->running()) << relay_->log();
}

// Its RTSP port likewise: GStreamer's server closes a connection without a
// session only after 60 s, and took any number before.
TEST_F(StrangersAtTheRelay, HoldingItsRtspPortGetABoundedShare) {
  std::vector<int> all = hold_connections(8554, {"127.0.0.2"}, 100);
  EXPECT_EQ(open_once_settled(all, 64), 64u) << "held by one address";
  EXPECT_EQ(probed_video(relay_url), "h264,320,240\n") << "for another address";
  const std::vector<int> spread = hold_connections(8554, hundred_addresses(), 4);
  all.insert(all.end(), spread.begin(), spread.end());
  // The viewer is one of the 256 (ffprobe's client may not be freed yet).
  const size_t held = open_once_settled(all, 255);
  EXPECT_GE(held, 250u) << "held in all";
  EXPECT_LE(held, 255u) << "held in all";
  const int descriptors = descriptors_of(relay_->pid());
  EXPECT_LT(descriptors, 512);
  EXPECT_GT(viewer_packets(), 20);
  for (const int fd : all) close(fd);
  EXPECT_TRUE(eventually([] { return probed_video(relay_url) == "h264,320,240\n"; }, seconds(10)));
  std::printf("strangers held %zu RTSP connections; the relay had %d descriptors\n", held,
              descriptors);
  EXPECT_TRUE(relay_->running()) << relay_->log();
}

TEST(Relay, WithoutSubCameraThereIsNoSubStream) {
  host_process camera({"320x240", "320x240", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  relay_process relay;
  ASSERT_TRUE(relay_answers());
  const child_result sub = run_program({"ffprobe", "-v", "error", "-show_entries",
                                        "stream=codec_name", std::string(relay_url) + "/sub"},
                                       30);
  EXPECT_NE(sub.err.find("404"), std::string::npos) << sub.err;
  EXPECT_EQ(sub.out.find("h264"), std::string::npos) << sub.out;
  EXPECT_EQ(http_request(8889, "GET", "/camera/sub/").status, 404);
  EXPECT_EQ(
      http_request(8889, "POST", "/camera/sub/whep", "Content-Type: application/sdp\r\n", "v=0\r\n")
          .status,
      404);
  EXPECT_EQ(probed_video(relay_url), "h264,320,240\n");
}

// What the relay prints of the cameras it pulls keeps their passwords out of
// logs and terminals.
TEST(Relay, ItsLogNamesTheCamerasWithoutTheirPasswords) {
  const child_result run =
      run_program({E2E_RELAY, "--camera", "rtsp://viewer:s3cret@127.0.0.1:554/", "--sub-camera",
                   "rtsp://viewer:s3cret@127.0.0.1:554/sub"},
                  3);
  EXPECT_NE(run.out.find("relaying rtsp://viewer:***@127.0.0.1:554/ at"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("relaying rtsp://viewer:***@127.0.0.1:554/sub at"), std::string::npos)
      << run.out;
  EXPECT_EQ((run.out + run.err).find("s3cret"), std::string::npos) << run.out << run.err;
}

}  // namespace
#else
TEST(Relay, FortyViewersThroughOneSeatOfTheCamera) {
  GTEST_SKIP() << "vlrtsp-relay is not built here (it needs gstreamer-rtsp-server-1.0)";
}
#endif
