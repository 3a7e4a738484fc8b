// SPDX-License-Identifier: LGPL-2.1-or-later
// The relay's web side against the real thing: headless Chromium plays the
// page through WHEP, the snapshot decodes with ffprobe, and plain HTTP
// clients send what browsers would not. Timings are printed, not asserted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/glass_to_glass.h"
#include "e2e/relay_support.h"
#include "support/md5_hex.h"

#if defined(E2E_RELAY) && defined(E2E_CHROMIUM)
namespace {

using namespace e2e;

constexpr uint16_t http_port = 8889;

// Two peers in the page itself, a canvas sent from one to the other over
// loopback: "plays" when the browser can play WebRTC here without the relay.
const char* const webrtc_by_itself = R"js((async () => {
  const a = new RTCPeerConnection(), b = new RTCPeerConnection();
  a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
  b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 64;
  const paint = canvas.getContext('2d');
  let n = 0;
  const painter = setInterval(() => { paint.fillStyle = n++ % 2 ? '#f00' : '#00f';
                                      paint.fillRect(0, 0, 64, 64); }, 40);
  const stream = canvas.captureStream(25);
  stream.getTracks().forEach((t) => a.addTrack(t, stream));
  const track = new Promise((done) => { b.ontrack = (e) => done(e.track); });
  await a.setLocalDescription();
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription();
  await a.setRemoteDescription(b.localDescription);
  const video = document.createElement('video');
  video.muted = true;
  video.srcObject = new MediaStream([await track]);
  video.play();
  for (let t = 0; t < 100 && !video.videoWidth; ++t) await new Promise((r) => setTimeout(r, 100));
  clearInterval(painter);
  const state = a.connectionState + '/' + b.connectionState;
  a.close();
  b.close();
  return video.videoWidth ? 'plays' : 'no picture in 10 s, connection ' + state;
})())js";

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What the page knows: "status;frames;dropped;WxH".
const char* const page_state =
    "(() => { const s = window.relayState; return s ? s.status + ';' + s.frames + ';' + "
    "s.dropped + ';' + s.width + 'x' + s.height + ';' + s.received + ';' + s.plis : 'none'; })()";

struct page_figures {
  std::string status, size;
  int frames = -1, dropped = -1, received = -1, plis = -1;
};

page_figures read_page(chromium_page& page, const std::string& session = "") {
  page_figures out;
  const std::string text =
      session.empty() ? page.evaluate(page_state) : page.evaluate_in(session, page_state);
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == ';')
      parts.emplace_back();
    else
      parts.back().push_back(c);
  }
  if (parts.size() != 6) return out;
  out.status = parts[0];
  out.frames = std::atoi(parts[1].c_str());
  out.dropped = std::atoi(parts[2].c_str());
  out.size = parts[3];
  out.received = std::atoi(parts[4].c_str());
  out.plis = std::atoi(parts[5].c_str());
  return out;
}

struct first_picture {
  bool shown = false;
  page_figures seen;
  // Why the browser cannot judge the relay here; empty when it can.
  std::string skip;
};

// Waits for the first page's first picture. Whether the browser starts, and
// plays WebRTC at all, is the machine's business; what it then plays from the
// relay is ours. So a page that shows none asks the browser to play between two
// peers of its own: if even that fails, the test has nothing to judge.
first_picture wait_for_first_picture(chromium_page& page, std::chrono::seconds deadline) {
  first_picture out;
  if (!page.attached()) {
    out.skip = "chromium did not start or answer here; it said:\n" + page.last_words();
    return out;
  }
  out.shown = eventually([&] { return (out.seen = read_page(page)).frames > 0; }, deadline);
  if (out.shown) return out;
  const std::string said = page.evaluate(webrtc_by_itself);
  if (said != "plays")
    out.skip = "chromium plays no WebRTC here even between two peers of its own (" + said +
               "); it said:\n" + page.last_words();
  return out;
}

// The host's counter read from a grey picture, in the rectangle where the
// picture shows; -1 when a block is neither clearly black nor white.
int read_counter(const std::vector<uint8_t>& grey, int stride, int x0, int y0, int w, int h) {
  int n = 0;
  const int y = y0 + h / 16;
  for (int bit = 0; bit < 16; ++bit) {
    const int x = x0 + (2 * bit + 1) * w / 32;
    int sum = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        sum += grey[size_t(y + dy) * size_t(stride) + size_t(x + dx)];
    const int level = sum / 9;
    if (level > 64 && level < 192) return -1;
    n = 2 * n + (level >= 128);
  }
  return n;
}

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An RTSP player at its lowest delay decoding to raw grey pictures, each read
// as it comes out for about that many seconds (each written out whole, not
// left partly in its output buffer until the next).
std::vector<std::pair<int, double> > seen_by_ffmpeg(const std::string& url, int width, int height,
                                                    double seconds_of_pictures) {
  std::vector<std::pair<int, double> > seen;
  const std::string command =
      "timeout -k 5 30 ffmpeg -nostdin -v error -fflags nobuffer -flags "
      "low_delay -i " +
      url + " -f rawvideo -pix_fmt gray -flush_packets 1 - 2>/dev/null";
  FILE* player = popen(command.c_str(), "r");
  if (!player) return seen;
  std::vector<uint8_t> picture(size_t(width) * size_t(height));
  double end = 0;
  while (std::fread(picture.data(), 1, picture.size(), player) == picture.size()) {
    const double at = epoch_ms();
    if (end == 0) end = at + seconds_of_pictures * 1000.0;
    const int n = read_counter(picture, width, 0, 0, width, height);
    if (n >= 0 && (seen.empty() || seen.back().first != n)) seen.emplace_back(n, at);
    if (at > end) break;
  }
  pclose(player);
  return seen;
}

// Bytes from base64 (no line breaks).
std::string from_base64(const std::string& text) {
  std::string out;
  int bits = 0, value = 0;
  for (char c : text) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(digits, c);
    if (c == '=' || !at || !*at) continue;
    value = value << 6 | int(at - digits);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((value >> bits) & 0xFF));
    }
  }
  return out;
}

// An offer as a browser makes one, without candidates: its ICE never
// completes.
std::string offer(const std::string& codec_lines) {
  return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
         "a=group:BUNDLE 0\r\nm=video 9 UDP/TLS/RTP/SAVPF " +
         codec_lines.substr(0, codec_lines.find(' ')) +
         "\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:e2eu\r\na=ice-pwd:e2epasswordpasswordpass\r\n"
         "a=fingerprint:sha-256 "
         "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:"
         "D7:E8:F9\r\n"
         "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n" +
         codec_lines.substr(codec_lines.find(' ') + 1);
}

const std::string h264 =
    "102 a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
const std::string vp8_only = "96 a=rtpmap:96 VP8/90000\r\n";

http_reply post_offer(const std::string& sdp, uint16_t port = http_port) {
  return http_request(port, "POST", "/camera/whep", "Content-Type: application/sdp\r\n", sdp);
}

// The relay's descriptors once the pull of the camera has opened what it
// opens: the same count half a second apart; -1 if it never settles.
int settled_descriptors(pid_t relay) {
  int before = -1;
  const bool settled = eventually(
      [&] {
        const int now = open_descriptors(relay);
        const bool same = now == before;
        before = now;
        std::this_thread::sleep_for(milliseconds(500));
        return same;
      },
      seconds(20));
  return settled ? before : -1;
}

TEST(Browser, PagePlaysTheCameraAndTheSnapshotIsItsSize) {
  auto camera = std::make_unique<host_process>(
      std::vector<std::string>{"320x240", "320x240", "25", "counter"});
  ASSERT_TRUE(camera->describing()) << camera->err();
  relay_process relay({"--ice-loopback"});
  ASSERT_TRUE(eventually([] { return http_request(http_port, "GET", "/camera/").status == 200; }));

  const double asked = now_s();
  const http_reply shot = http_request(http_port, "GET", "/camera/snapshot.jpg");
  const double answered = now_s();
  ASSERT_EQ(shot.status, 200) << shot.body;
  EXPECT_EQ(shot.header("Content-Type"), "image/jpeg");
  { std::ofstream("snapshot.jpg", std::ios::binary) << shot.body; }
  const child_result probe = run_program({"ffprobe", "-v", "error", "-show_entries",
                                          "stream=width,height", "-of", "csv=p=0", "snapshot.jpg"},
                                         20);
  EXPECT_EQ(probe.out, "320,240\n") << probe.err;

  chromium_page page("http://127.0.0.1:8889/camera/");
  const double opened = now_s();
  const first_picture opening = wait_for_first_picture(page, seconds(20));
  if (!opening.skip.empty()) GTEST_SKIP() << opening.skip;
  ASSERT_TRUE(opening.shown) << "the page says: " << opening.seen.status;
  const double first = now_s();
  page_figures seen;
  // Glass to glass while it plays: the counter as the page decodes it, and as
  // an RTSP player of the relay decodes it, against when it was pushed.
  EXPECT_EQ(page.evaluate(counter_reader()), "reading");
  auto rtsp_seen = std::async(std::launch::async, [] {
    return seen_by_ffmpeg("rtsp://127.0.0.1:8554/camera", 320, 240, 4.0);
  });
  // The camera's own stream, the same way, for what ffmpeg itself adds.
  auto camera_seen =
      std::async(std::launch::async, [] { return seen_by_ffmpeg(stream_url, 320, 240, 4.0); });
  std::this_thread::sleep_for(seconds(5));
  const std::vector<double> webrtc_ms = latencies(pushed_at(*camera), seen_in_page(page));
  const std::vector<double> rtsp_ms = latencies(pushed_at(*camera), rtsp_seen.get());
  const std::vector<double> camera_ms = latencies(pushed_at(*camera), camera_seen.get());
  EXPECT_GE(webrtc_ms.size(), 50u);
  EXPECT_GE(rtsp_ms.size(), 50u);
  std::printf(
      "glass to glass, from VLRTSP_pushback to the decoded picture: WebRTC into Chromium median "
      "%.1f ms, 95th percentile %.1f ms (%zu pictures); RTSP of the relay into ffmpeg median "
      "%.1f ms, 95th percentile %.1f ms (%zu pictures); the camera's own RTSP into ffmpeg median "
      "%.1f ms, 95th percentile %.1f ms\n",
      percentile(webrtc_ms, 0.5), percentile(webrtc_ms, 0.95), webrtc_ms.size(),
      percentile(rtsp_ms, 0.5), percentile(rtsp_ms, 0.95), rtsp_ms.size(),
      percentile(camera_ms, 0.5), percentile(camera_ms, 0.95));

  // A screenshot of the page shows a picture pushed just before: its counter
  // and its red patch where the <video> shows the picture.
  const std::string geometry = page.evaluate(
      "(() => { const v = document.getElementById('v'), r = v.getBoundingClientRect();"
      " const k = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);"
      " const w = v.videoWidth * k, h = v.videoHeight * k;"
      " return [innerWidth, r.left + (r.width - w) / 2, r.top + (r.height - h) / 2, w, h]"
      ".map(Math.round).join(' '); })()");
  const std::string png = from_base64(page.screenshot());
  const double shot_at = epoch_ms();
  { std::ofstream("page.png", std::ios::binary) << png; }
  const child_result converted =
      run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", "page.png", "-f", "rawvideo",
                   "-pix_fmt", "rgb24", "page.rgb"},
                  20);
  std::ifstream raw("page.rgb", std::ios::binary);
  const std::string rgb((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  int view_width = 0, x0 = 0, y0 = 0, w = 0, h = 0;
  ASSERT_EQ(std::sscanf(geometry.c_str(), "%d %d %d %d %d", &view_width, &x0, &y0, &w, &h), 5)
      << geometry;
  ASSERT_GT(w, 0);
  ASSERT_FALSE(rgb.empty()) << converted.err;
  ASSERT_EQ(rgb.size() % size_t(3 * view_width), 0u);
  std::vector<uint8_t> grey(rgb.size() / 3);
  for (size_t i = 0; i < grey.size(); ++i)
    grey[i] =
        uint8_t((uint8_t(rgb[3 * i]) + uint8_t(rgb[3 * i + 1]) + uint8_t(rgb[3 * i + 2])) / 3);
  const int shown = read_counter(grey, view_width, x0, y0, w, h);
  const std::map<int, double> pushed = pushed_at(*camera);
  const auto shown_push = pushed.find(shown);
  ASSERT_NE(shown_push, pushed.end())
      << "the screenshot shows no counter that was pushed: " << shown;
  EXPECT_LT(shot_at - shown_push->second, 3000.0) << "picture " << shown;
  const size_t patch = 3 * (size_t(y0 + 3 * h / 8) * size_t(view_width) + size_t(x0 + w / 8));
  EXPECT_GT(uint8_t(rgb[patch]), 180);
  EXPECT_LT(uint8_t(rgb[patch + 1]), 80);
  EXPECT_LT(uint8_t(rgb[patch + 2]), 80);
  std::printf("the screenshot shows picture %d, pushed %.0f ms before it was taken\n", shown,
              shot_at - shown_push->second);

  seen = read_page(page);
  EXPECT_GE(seen.frames, 60);
  // A picture the browser cannot decode makes it ask for a key picture.
  EXPECT_EQ(seen.plis, 0);
  std::printf("pictures received %d, decoded %d, dropped %d\n", seen.received, seen.frames,
              seen.dropped);
  EXPECT_EQ(seen.size, "320x240");
  EXPECT_EQ(seen.status, "playing 320x240");
  EXPECT_TRUE(relay.running());
  std::printf(
      "snapshot in %.0f ms; the page's first picture %.2f s after it opened, %d decoded "
      "in the next 5 s\n",
      (answered - asked) * 1000.0, first - opened, seen.frames);

  // The camera loses its power and comes back: the open page plays again by
  // itself.
  camera.reset();
  const double stopped = now_s();
  host_process restarted({"320x240", "320x240", "25"});
  ASSERT_TRUE(restarted.describing()) << restarted.err();
  const int before = read_page(page).frames;
  EXPECT_TRUE(eventually(
      [&] {
        seen = read_page(page);
        return seen.status == "playing 320x240" &&
               (seen.frames > before + 25 || seen.frames < before);
      },
      seconds(20)))
      << "the page says: " << seen.status;
  std::printf("playing again %.2f s after the camera stopped\n", now_s() - stopped);
}

// Ten pages of one browser play at once off the relay's one seat of the
// camera; the relay's processor time a picture is printed.
TEST(Browser, TenPagesPlayThroughOneSeatOfTheCamera) {
  host_process camera({"320x240", "320x240", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  relay_process relay({"--ice-loopback"});
  ASSERT_TRUE(eventually([] { return http_request(http_port, "GET", "/camera/").status == 200; }));
  const std::string url = "http://127.0.0.1:8889/camera/";
  const int descriptors_before = settled_descriptors(relay.pid());
  chromium_page browser(url);
  std::vector<std::string> pages = {""};
  for (int i = 1; i < 10; ++i) pages.push_back(browser.open_page(url));
  const first_picture opening = wait_for_first_picture(browser, seconds(40));
  if (!opening.skip.empty()) GTEST_SKIP() << opening.skip;
  for (size_t i = 0; i < pages.size(); ++i)
    EXPECT_TRUE(eventually([&] { return read_page(browser, pages[i]).frames > 0; }, seconds(40)))
        << "page " << i << " says: " << read_page(browser, pages[i]).status;

  std::vector<int> before;
  for (const std::string& p : pages) before.push_back(read_page(browser, p).frames);
  const double cpu_before = relay.cpu_seconds(), started = now_s();
  std::this_thread::sleep_for(seconds(4));
  const double cpu = relay.cpu_seconds() - cpu_before, took = now_s() - started;
  int playing = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    const page_figures seen = read_page(browser, pages[i]);
    EXPECT_EQ(seen.status, "playing 320x240") << "page " << i;
    EXPECT_GT(seen.frames, before[i] + 25) << "page " << i;
    playing += seen.status == "playing 320x240" && seen.frames > before[i] + 25;
  }

  // The relay holds one of the camera's 15 seats, whatever the pages.
  EXPECT_EQ(seats_taken(15), 14);
  EXPECT_TRUE(relay.running());
  std::printf(
      "%d of 10 pages playing; relay processor time %.3f s in %.1f s, %.2f ms a picture with 10 "
      "browsers\n",
      playing, cpu, took, cpu * 1000.0 / (25.0 * took));

  // The browser vanishes without a DELETE: ICE does not notice, the end of
  // its receiver reports does, and the relay frees every session.
  browser.vanish();
  const double vanished = now_s();
  EXPECT_TRUE(eventually(
      [&] {
        std::this_thread::sleep_for(milliseconds(100));
        return open_descriptors(relay.pid()) <= descriptors_before;
      },
      seconds(60)))
      << open_descriptors(relay.pid()) << " descriptors, " << descriptors_before << " before";
  std::printf("sessions of a vanished browser freed %.1f s after\n", now_s() - vanished);
}

// In the page: when its connection came up, when it decoded its first
// picture, and how many it had decoded 10 s after it came up. A getStats
// that fails (the page replacing its connection), or never settles (that
// connection closed while it ran), does not end the watch: a look under way
// for a second is given up (since: when it began). Not before the relay's
// page is there: a slow browser may still show the blank one it opened with.
const char* const start_watcher = R"js((() => {
  if (!window.relayState) return 'no page yet';
  const f = window.startFigures = {connected: 0, first: 0, decoded10: -1};
  let since = 0;
  const timer = setInterval(async () => {
    if (since && performance.now() - since < 1000) return;
    since = performance.now();
    try {
      if (await look()) clearInterval(timer);
    } catch (e) {}
    since = 0;
  }, 10);
  const look = async () => {
    if (typeof pc !== 'undefined' && pc) {
      const now = performance.now();
      if (!f.connected && pc.connectionState === 'connected') f.connected = now;
      if (!f.watched) {
        f.watched = pc;
        pc.addEventListener('connectionstatechange', () => {
          if (!f.connected && pc.connectionState === 'connected') f.connected = performance.now();
        });
      }
      if (f.connected) {
        let decoded = 0;
        (await pc.getStats()).forEach((s) => {
          if (s.type === 'inbound-rtp' && s.kind === 'video') decoded = s.framesDecoded || 0;
        });
        if (!f.first && decoded > 0) f.first = performance.now();
        if (now - f.connected >= 10000) { f.decoded10 = decoded; return true; }
      }
    }
    return false;
  };
  return 'watching';
})())js";

const char* const start_figures =
    "(() => { const f = window.startFigures; return f ? (f.first && f.connected ? "
    "f.first - f.connected : -1) + ' ' + f.decoded10 : 'none'; })()";

// Milliseconds from connecting to the first picture (-1: none yet), and the
// pictures decoded in the first 10 s (-1: not yet 10 s).
std::pair<double, int> read_start(chromium_page& page, const std::string& session = "") {
  const std::string text =
      session.empty() ? page.evaluate(start_figures) : page.evaluate_in(session, start_figures);
  double first = -1;
  int decoded = -1;
  if (std::sscanf(text.c_str(), "%lf %d", &first, &decoded) != 2) return {-1, -1};
  return {first, decoded};
}

bool watch_start(chromium_page& page, const std::string& session = "") {
  return eventually([&] {
    const std::string said =
        session.empty() ? page.evaluate(start_watcher) : page.evaluate_in(session, start_watcher);
    return said == "watching";
  });
}

// With P pictures between the camera's IDRs, a page asks the relay, and the
// relay the camera, for a keyframe as it connects: it starts at once rather
// than at the camera's next regular one, 2.4 s away at most.
TEST(Browser, PagesStartAtOnceBetweenTheCamerasKeyframes) {
  host_process camera({"320x240", "320x240", "25", "counter"}, {"VLRTSP_KEYFRAME_INTERVAL=60"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  relay_process relay({"--ice-loopback"});
  ASSERT_TRUE(eventually([] { return http_request(http_port, "GET", "/camera/").status == 200; }));
  const std::string url = "http://127.0.0.1:8889/camera/";

  chromium_page page(url);
  if (!page.attached()) GTEST_SKIP() << "chromium did not start here:\n" << page.last_words();
  ASSERT_TRUE(watch_start(page));
  const first_picture opening = wait_for_first_picture(page, seconds(20));
  if (!opening.skip.empty()) GTEST_SKIP() << opening.skip;
  ASSERT_TRUE(opening.shown) << "the page says: " << opening.seen.status;
  std::pair<double, int> start;
  ASSERT_TRUE(eventually([&] { return (start = read_start(page)).first >= 0; })) << page.evaluate(
      "JSON.stringify([window.startFigures, window.relayState]).replace(/\"/g, \"'\")");
  std::printf("at keyframe interval 60: the page's first picture %.0f ms after it connected\n",
              start.first);
  EXPECT_LT(start.first, 1000.0);

  EXPECT_EQ(page.evaluate(counter_reader()), "reading");
  std::this_thread::sleep_for(seconds(5));
  const std::vector<double> webrtc_ms = latencies(pushed_at(camera), seen_in_page(page));
  EXPECT_GE(webrtc_ms.size(), 50u);
  std::printf(
      "glass to glass at keyframe interval 60, WebRTC into Chromium: median %.1f ms, 95th "
      "percentile %.1f ms (%zu pictures)\n",
      percentile(webrtc_ms, 0.5), percentile(webrtc_ms, 0.95), webrtc_ms.size());

  // Ten pages at once: each decodes about all of its first 10 s.
  chromium_page browser(url);
  std::vector<std::string> pages = {""};
  for (int i = 1; i < 10; ++i) pages.push_back(browser.open_page(url));
  for (const std::string& p : pages) ASSERT_TRUE(watch_start(browser, p));
  std::vector<std::pair<double, int> > starts(pages.size());
  for (size_t i = 0; i < pages.size(); ++i)
    EXPECT_TRUE(eventually([&] { return (starts[i] = read_start(browser, pages[i])).second >= 0; },
                           seconds(40)))
        << "page " << i << " says: " << read_page(browser, pages[i]).status;
  std::string firsts, decoded;
  for (size_t i = 0; i < pages.size(); ++i) {
    firsts += " " + std::to_string(int(starts[i].first));
    decoded += " " + std::to_string(starts[i].second);
    // 250 pictures in 10 s; before the relay asked for keyframes, 179 to 184.
    EXPECT_GE(starts[i].second, 210) << "page " << i;
  }
  std::printf(
      "ten pages at keyframe interval 60: first picture after connecting (ms):%s; decoded in "
      "their first 10 s of 250:%s\n",
      firsts.c_str(), decoded.c_str());
  EXPECT_TRUE(relay.running());
}

TEST(Whep, BadRequestsGetTheirStatusAndAReason) {
  host_process camera({"320x240", "320x240", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  relay_process relay({"--ice-loopback"});
  relay_process h265_relay({"--h265", "--port", "8555", "--http-port", "8890"});
  ASSERT_TRUE(eventually([] { return http_request(http_port, "GET", "/camera/").status == 200; }));
  ASSERT_TRUE(eventually([] { return http_request(8890, "GET", "/camera/").status == 200; }));

  const std::string sdp = "Content-Type: application/sdp\r\n";
  struct bad_case {
    const char* what;
    std::string method, path, headers, body;
    bool with_length;
    int status;
    const char* reason;  // a word the body holds
  } cases[] = {
      {"not SDP", "POST", "/camera/whep", sdp, "hello", true, 400, "SDP"},
      {"no media", "POST", "/camera/whep", sdp, "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n", true,
       400, "media"},
      {"no ICE", "POST", "/camera/whep", sdp,
       offer(h264).replace(offer(h264).find("a=ice-ufrag"), 11, "a=x-ufrag"), true, 400, "ICE"},
      {"no H.264", "POST", "/camera/whep", sdp, offer(vp8_only), true, 406, "H.264"},
      {"large", "POST", "/camera/whep", sdp, offer(h264) + std::string(100000, 'a'), true, 413,
       "larger"},
      {"chunked", "POST", "/camera/whep", sdp + "Transfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n", false, 411, "Length"},
      {"not SDP type", "POST", "/camera/whep", "Content-Type: text/plain\r\n", offer(h264), true,
       415, "application/sdp"},
      {"trickle", "PATCH", "/camera/whep/0123", sdp, "a=candidate:x", true, 405, "trickle"},
      {"no session", "DELETE", "/camera/whep/0123", "", "", true, 404, "session"},
      {"elsewhere", "GET", "/other/", "", "", true, 404, "not found"},
  };
  for (const bad_case& c : cases) {
    const http_reply r =
        http_request(http_port, c.method, c.path, c.headers, c.body, c.with_length);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.what << ": " << r.body;
  }
  const http_reply h265 = post_offer(offer(h264), 8890);
  EXPECT_EQ(h265.status, 406) << h265.body;
  EXPECT_NE(h265.body.find("H.265"), std::string::npos) << h265.body;

  // A dashboard of another origin may play and end a session.
  const http_reply preflight = http_request(http_port, "OPTIONS", "/camera/whep",
                                            "Origin: http://dashboard\r\n"
                                            "Access-Control-Request-Method: POST\r\n");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(preflight.header("Access-Control-Allow-Methods").find("DELETE"), std::string::npos);
  const http_reply made = post_offer(offer(h264));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.header("Content-Type"), "application/sdp");
  EXPECT_NE(made.header("Access-Control-Expose-Headers").find("Location"), std::string::npos);
  const std::string location = made.header("Location");
  ASSERT_EQ(location.rfind("/camera/whep/", 0), 0u) << location;
  EXPECT_NE(made.body.find("a=candidate:"), std::string::npos) << made.body;
  EXPECT_NE(made.body.find("H264/90000"), std::string::npos) << made.body;
  EXPECT_EQ(http_request(http_port, "DELETE", location).status, 200);
  EXPECT_EQ(http_request(http_port, "DELETE", location).status, 404);

  // Nobody was harmed: both relays serve, and a viewer still decodes.
  EXPECT_TRUE(relay.running());
  EXPECT_TRUE(h265_relay.running());
  const child_result viewer =
      run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", "rtsp://127.0.0.1:8554/camera",
                   "-frames:v", "25", "-f", "framemd5", "-"},
                  30);
  EXPECT_GE(count_of(viewer.out, "\n0,"), 25u) << viewer.err;
}

// The answer names the playout delay under the offer's id when the offer
// names it (browsers do; the relay then asks them to show each picture once
// decoded), and names no extension otherwise.
TEST(Whep, TheAnswerTakesThePlayoutDelayTheOfferNames) {
  host_process camera({"320x240", "320x240", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  relay_process relay({"--ice-loopback"});
  ASSERT_TRUE(eventually([] { return http_request(http_port, "GET", "/camera/").status == 200; }));
  const std::string uri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  const std::string others =
      "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
      "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n";
  struct extension_case {
    const char* what;
    std::string extmaps;
    const char* answered;  // the answer's extmap line, or null for none
  } cases[] = {
      {"as Chromium offers it", others + "a=extmap:5 " + uri + "\r\n", "a=extmap:5 "},
      {"under another id", others + "a=extmap:12 " + uri + "\r\n", "a=extmap:12 "},
      {"beyond the one-byte ids", "a=extmap:15 " + uri + "\r\n", nullptr},
      {"a longer name", "a=extmap:5 " + uri + "-v2\r\n", nullptr},
      {"not offered", others, nullptr},
  };
  for (const extension_case& c : cases) {
    const http_reply made = post_offer(offer(h264 + c.extmaps));
    ASSERT_EQ(made.status, 201) << c.what << ": " << made.body;
    if (c.answered) {
      EXPECT_NE(made.body.find(c.answered + uri + "\r\n"), std::string::npos)
          << c.what << ": " << made.body;
    }
    EXPECT_EQ(count_of(made.body, "a=extmap:"), c.answered ? 1u : 0u)
        << c.what << ": " << made.body;
    EXPECT_EQ(http_request(http_port, "DELETE", made.header("Location")).status, 200) << c.what;
  }
  EXPECT_TRUE(relay.running());
}

// Asks for the page as browsers and curl do, keeping the connection for more
// requests, reads the answer's head and leaves.
void get_page_and_leave(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET /camera/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p = {fd, POLLIN, 0};
    char buffer[4096];
    if (poll(&p, 1, 5000) > 0) (void)!recv(fd, buffer, sizeof buffer, 0);
  }
  close(fd);
}

// Clients that keep their connection alive and then go leave no descriptor
// behind, with the login's 401 answers too.
TEST(Whep, ClientsThatKeepTheirConnectionAndLeaveHoldNoDescriptor) {
  host_process camera({"320x240", "320x240", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  {
    std::ofstream file("keepalive.digest");
    file << "viewer:camera:" << test_support::md5_hex("viewer:camera:secret") << "\n";
  }
  ASSERT_EQ(chmod("keepalive.digest", 0600), 0);
  relay_process open_relay(std::vector<std::string>{});
  relay_process guarded(
      {"--port", "8555", "--http-port", "8890", "--credentials", "keepalive.digest"});
  ASSERT_TRUE(eventually([] { return http_request(http_port, "GET", "/camera/").status == 200; }));
  ASSERT_TRUE(eventually([] { return http_request(8890, "GET", "/camera/").status == 401; }));
  for (relay_process* relay : {&open_relay, &guarded}) {
    const uint16_t port = relay == &open_relay ? http_port : 8890;
    const int before = settled_descriptors(relay->pid());
    ASSERT_GE(before, 0);
    for (int i = 0; i < 20; ++i) get_page_and_leave(port);
    EXPECT_TRUE(eventually([&] { return open_descriptors(relay->pid()) <= before; }, seconds(10)))
        << "port " << port << ": " << open_descriptors(relay->pid()) << " descriptors, " << before
        << " before";
  }
  std::remove("keepalive.digest");
}

// 200 offers that never connect, beyond the limit of 32 on a relay allowed
// 200: all freed by the deadline, descriptors and resident memory back to
// their level within 30 s.
TEST(Whep, AbandonedOffersAreFreedAndTheLimitHolds) {
  host_process camera({"320x240", "320x240", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  relay_process relay({"--ice-loopback", "--max-webrtc", "200"});
  relay_process limited({"--ice-loopback", "--port", "8555", "--http-port", "8890"});
  ASSERT_TRUE(eventually([] { return http_request(http_port, "GET", "/camera/").status == 200; }));
  ASSERT_TRUE(eventually([] { return http_request(8890, "GET", "/camera/").status == 200; }));
  // Ten sessions first, at once, and ended, so that what the libraries and
  // malloc's arenas keep once is in the level.
  std::vector<std::future<http_reply> > first;
  for (int i = 0; i < 10; ++i)
    first.push_back(std::async(std::launch::async, [] { return post_offer(offer(h264)); }));
  for (auto& f : first) {
    const http_reply made = f.get();
    ASSERT_EQ(made.status, 201) << made.body;
    ASSERT_EQ(http_request(http_port, "DELETE", made.header("Location")).status, 200);
  }
  std::this_thread::sleep_for(seconds(3));  // the relay's trim comes 2 s after
  const int descriptors_before = open_descriptors(relay.pid());
  const long rss_before = relay.rss_kb();

  // The default limit answers 503 beyond 32.
  int limited_created = 0, limited_refused = 0;
  for (int i = 0; i < 34; ++i) {
    const int status = post_offer(offer(h264), 8890).status;
    limited_created += status == 201;
    limited_refused += status == 503;
  }
  EXPECT_EQ(limited_created, 32);
  EXPECT_EQ(limited_refused, 2);

  // Ten clients at once, as many scripts would.
  std::vector<std::future<int> > clients;
  for (int c = 0; c < 10; ++c)
    clients.push_back(std::async(std::launch::async, [] {
      int made = 0;
      for (int i = 0; i < 20; ++i) made += post_offer(offer(h264)).status == 201;
      return made;
    }));
  int created = 0;
  for (auto& c : clients) created += c.get();
  EXPECT_EQ(created, 200);
  using std::chrono::steady_clock;
  const auto offered = steady_clock::now();
  const int descriptors_full = open_descriptors(relay.pid());
  const long rss_full = relay.rss_kb();
  // Their ICE never completes: freed by the deadline (15 s from each offer).
  // What stays is the fragments of malloc's arenas: 2 to 5 MB after 200
  // sessions that held 100 MB.
  constexpr long slack_kb = 8192;
  EXPECT_TRUE(eventually(
      [&] {
        std::this_thread::sleep_for(milliseconds(100));
        return open_descriptors(relay.pid()) <= descriptors_before &&
               relay.rss_kb() <= rss_before + slack_kb;
      },
      std::chrono::duration_cast<milliseconds>(seconds(30) - (steady_clock::now() - offered))));
  const int descriptors_after = open_descriptors(relay.pid());
  const long rss_after = relay.rss_kb();
  EXPECT_EQ(post_offer(offer(h264)).status, 201);
  EXPECT_TRUE(relay.running());
  EXPECT_TRUE(limited.running());
  std::printf(
      "200 abandoned sessions: %d descriptors and %ld kB resident, from %d and %ld kB; "
      "after the deadline %d descriptors, %ld kB\n",
      descriptors_full, rss_full, descriptors_before, rss_before, descriptors_after, rss_after);
}

TEST(Browser, TheCamerasLoginGuardsThePageWhepTheSnapshotAndRtsp) {
  {
    std::ofstream file("relay.digest");
    file << "viewer:camera:" << test_support::md5_hex("viewer:camera:secret") << "\n";
  }
  ASSERT_EQ(chmod("relay.digest", 0600), 0);
  host_process camera({"320x240", "320x240", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  relay_process relay({"--ice-loopback", "--credentials", "relay.digest"});
  http_reply page;
  ASSERT_TRUE(
      eventually([&] { return (page = http_request(http_port, "GET", "/camera/")).status != 0; }));
  EXPECT_EQ(page.status, 401);
  EXPECT_NE(page.header("WWW-Authenticate").find("Digest realm=\"camera\""), std::string::npos)
      << page.head;
  EXPECT_EQ(post_offer(offer(h264)).status, 401);
  EXPECT_EQ(http_request(http_port, "GET", "/camera/snapshot.jpg").status, 401);
  // Preflights carry no credentials.
  EXPECT_EQ(http_request(http_port, "OPTIONS", "/camera/whep").status, 204);

  const child_result without =
      run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", "rtsp://127.0.0.1:8554/camera",
                   "-frames:v", "10", "-f", "framemd5", "-"},
                  20);
  EXPECT_EQ(count_of(without.out, "\n0,"), 0u);
  EXPECT_NE(without.err.find("401"), std::string::npos) << without.err;
  const child_result with = run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", "rtsp://viewer:secret@127.0.0.1:8554/camera",
       "-frames:v", "10", "-f", "framemd5", "-"},
      20);
  EXPECT_GE(count_of(with.out, "\n0,"), 10u) << with.err;

  chromium_page browser("http://viewer:secret@127.0.0.1:8889/camera/");
  const first_picture opening = wait_for_first_picture(browser, seconds(20));
  if (!opening.skip.empty()) GTEST_SKIP() << opening.skip;
  EXPECT_TRUE(opening.shown) << "the page says: " << opening.seen.status;
}

// One request with HTTP Digest as libsoup asks for it (qop=auth): the
// challenge first, then the answer to it.
http_reply with_login(const std::string& method, const std::string& path,
                      const std::string& headers = "", const std::string& body = "") {
  const http_reply challenge = http_request(http_port, method, path, headers, body);
  const std::string offered = challenge.header("WWW-Authenticate");
  const size_t at = offered.find("nonce=\"");
  if (challenge.status != 401 || at == std::string::npos) return challenge;
  const std::string nonce = offered.substr(at + 7, offered.find('"', at + 7) - at - 7);
  using test_support::md5_hex;
  const std::string response = md5_hex(md5_hex("viewer:camera:secret") + ":" + nonce +
                                       ":00000001:e2e:auth:" + md5_hex(method + ":" + path));
  const std::string authorization =
      "Authorization: Digest username=\"viewer\", realm=\"camera\", nonce=\"" + nonce +
      "\", uri=\"" + path + "\", qop=auth, nc=00000001, cnonce=\"e2e\", response=\"" + response +
      "\"\r\n";
  return http_request(http_port, method, path, headers + authorization, body);
}

// The sub-stream behind the main stream's login: RTSP and WHEP ask for it,
// its sessions count against the one limit, and its page plays in the
// browser.
TEST(Browser, TheSubStreamPlaysBehindTheSameLoginAndSharesTheLimit) {
  {
    std::ofstream file("sub.digest");
    file << "viewer:camera:" << test_support::md5_hex("viewer:camera:secret") << "\n";
  }
  ASSERT_EQ(chmod("sub.digest", 0600), 0);
  host_process camera({"320x240", "320x240", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  relay_process relay({"--ice-loopback", "--credentials", "sub.digest", "--max-webrtc", "1",
                       "--sub-camera", std::string(stream_url) + "sub"});
  http_reply page;
  ASSERT_TRUE(eventually(
      [&] { return (page = http_request(http_port, "GET", "/camera/sub/")).status != 0; }));
  EXPECT_EQ(page.status, 401);
  const std::string sdp = "Content-Type: application/sdp\r\n";
  EXPECT_EQ(http_request(http_port, "POST", "/camera/sub/whep", sdp, offer(h264)).status, 401);
  const child_result without =
      run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", "rtsp://127.0.0.1:8554/camera/sub",
                   "-frames:v", "10", "-f", "framemd5", "-"},
                  20);
  EXPECT_NE(without.err.find("401"), std::string::npos) << without.err;
  const child_result with = run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", "rtsp://viewer:secret@127.0.0.1:8554/camera/sub",
       "-frames:v", "10", "-f", "framemd5", "-"},
      20);
  EXPECT_GE(count_of(with.out, "\n0,"), 10u) << with.err;

  // The one seat taken on the sub-stream is the main stream's too; its
  // session lives under the sub-stream's path alone.
  const http_reply made = with_login("POST", "/camera/sub/whep", sdp, offer(h264));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string location = made.header("Location");
  ASSERT_EQ(location.rfind("/camera/sub/whep/", 0), 0u) << location;
  EXPECT_EQ(with_login("POST", "/camera/whep", sdp, offer(h264)).status, 503);
  EXPECT_EQ(with_login("DELETE", "/camera/whep/" + location.substr(17)).status, 404);
  EXPECT_EQ(with_login("DELETE", location).status, 200);

  chromium_page browser("http://viewer:secret@127.0.0.1:8889/camera/sub/");
  const first_picture opening = wait_for_first_picture(browser, seconds(20));
  if (!opening.skip.empty()) GTEST_SKIP() << opening.skip;
  EXPECT_TRUE(opening.shown) << "the page says: " << opening.seen.status;
  std::printf("the sub-stream's page: %s, %d pictures decoded\n", opening.seen.status.c_str(),
              opening.seen.frames);
  EXPECT_EQ(browser.evaluate("document.getElementById('o').getAttribute('href')"), "/camera/");
  EXPECT_TRUE(relay.running());
  std::remove("sub.digest");
}

}  // namespace
#else
TEST(Browser, PagePlaysTheCameraAndTheSnapshotIsItsSize) {
  GTEST_SKIP() << "needs vlrtsp-relay and chromium (not under an emulator)";
}
#endif
