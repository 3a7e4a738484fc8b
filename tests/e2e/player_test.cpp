// The real players against a real host: what they see, how many pictures
// they decode, and that the host ends cleanly after serving them.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"

namespace {

using namespace e2e;

// Decoded pictures in ffmpeg's framecrc output: one line per picture. The
// players keep every picture as it comes (passthrough): the stream's timing
// information claims one picture per 1000 s, and a constant-rate output would
// merge them.
int decoded_pictures(const std::string& framecrc) {
  int count = 0;
  size_t at = 0;
  while ((at = framecrc.find("\n0,", at)) != std::string::npos) {
    ++count;
    ++at;
  }
  return count + (framecrc.rfind("0,", 0) == 0 ? 1 : 0);
}

child_result decode_over_udp(int pictures, int limit_seconds) {
  return run_program({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "udp", "-i", stream_url,
                      "-frames:v", std::to_string(pictures), "-fps_mode", "passthrough", "-f", "framecrc", "-"},
                     limit_seconds);
}

child_result probe_stream() {
  return run_program({"ffprobe", "-v", "error", "-rtsp_transport", "udp", "-select_streams", "v:0",
                      "-show_entries", "stream=codec_name,width,height,r_frame_rate,avg_frame_rate",
                      "-of", "default=noprint_wrappers=1", stream_url},
                     30);
}

std::string field(const std::string& text, const std::string& name) {
  size_t at = text.find(name + "=");
  if (at == std::string::npos) return std::string();
  at += name.size() + 1;
  return text.substr(at, text.find('\n', at) - at);
}

class Players : public testing::Test {
 protected:
  void start(const std::string& input, const std::string& output, int fps = 25) {
    host.reset(new host_process({input, output, std::to_string(fps)}));
    ASSERT_TRUE(host->saw("started"));
    ASSERT_TRUE(host->serving()) << host->err();
    // The first pictures are encoded; DESCRIBE answers once they are.
    ASSERT_TRUE(eventually([] { return rtsp_client().request("DESCRIBE").status == 200; }));
  }
  std::unique_ptr<host_process> host;
};

TEST_F(Players, HostThatServedAPlayerShutsDownAndExitsZero) {
  start("640x480", "320x240");
  child_result player = decode_over_udp(30, 60);
  EXPECT_EQ(decoded_pictures(player.out), 30) << player.err;
  ASSERT_TRUE(host->quit());
  EXPECT_TRUE(host->exited_cleanly()) << "status " << host->status() << "\n" << host->err();
  EXPECT_NE(host->out().find("stopped"), std::string::npos);
  // No error report, sanitizer report or leak report.
  EXPECT_EQ(host->err(), "");
}

struct size_case {
  const char* input;
  const char* output;
  const char* width;
  const char* height;
};

class ProbedSize : public Players, public testing::WithParamInterface<size_case> {};

TEST_P(ProbedSize, FfprobeSeesH264AtTheOutputSize) {
  const size_case& c = GetParam();
  start(c.input, c.output);
  child_result probe = probe_stream();
  EXPECT_EQ(field(probe.out, "codec_name"), "h264") << probe.out << probe.err;
  EXPECT_EQ(field(probe.out, "width"), c.width);
  EXPECT_EQ(field(probe.out, "height"), c.height);
  std::printf("ffprobe: r_frame_rate=%s avg_frame_rate=%s\n", field(probe.out, "r_frame_rate").c_str(),
              field(probe.out, "avg_frame_rate").c_str());
  EXPECT_TRUE(host->quit());
  EXPECT_TRUE(host->exited_cleanly()) << host->err();
}

INSTANTIATE_TEST_SUITE_P(Sizes, ProbedSize,
                         testing::Values(size_case{"1920x1080", "1280x720", "1280", "720"},
                                         size_case{"640x480", "320x240", "320", "240"},
                                         // 4:3 in, 16:9 out: cropped, then scaled.
                                         size_case{"800x600", "640x360", "640", "360"}),
                         [](const testing::TestParamInfo<size_case>& info) {
                           return std::string(info.param.input) + "_to_" + info.param.output;
                         });

TEST_F(Players, FfmpegDecodesSixtyPicturesOverUdp) {
  start("640x480", "320x240");
  child_result player = decode_over_udp(60, 60);
  EXPECT_TRUE(player.exited_with(0)) << player.err;
  EXPECT_EQ(decoded_pictures(player.out), 60) << player.err;
  EXPECT_TRUE(host->quit());
}

TEST_F(Players, EventCallbackFiresOnceWithCodeOne) {
  start("640x480", "320x240");
  child_result player = decode_over_udp(40, 60);
  EXPECT_EQ(decoded_pictures(player.out), 40) << player.err;
  ASSERT_TRUE(host->quit());
  EXPECT_EQ(count_of(host->out(), "event 1"), 1u) << host->out();
  EXPECT_EQ(count_of(host->out(), "event 2"), 0u) << host->out();
}

TEST_F(Players, TwoPlayersAtOnce) {
  start("640x480", "320x240");
  auto first = std::async(std::launch::async, [] { return decode_over_udp(50, 60); });
  auto second = std::async(std::launch::async, [] { return decode_over_udp(50, 60); });
  child_result a = first.get();
  child_result b = second.get();
  EXPECT_EQ(decoded_pictures(a.out), 50) << a.err;
  EXPECT_EQ(decoded_pictures(b.out), 50) << b.err;
  EXPECT_TRUE(host->quit());
  EXPECT_TRUE(host->exited_cleanly()) << host->err();
}

// Parameter sets reach a player only through the description it fetched, so
// a player that watches through a geometry change keeps decoding with the
// old ones. The host must stay unharmed by a reset and a rebuild while it is
// watched, and new players see the new size.
TEST_F(Players, ResetAndGeometryChangeWhileAPlayerWatches) {
  start("640x480", "320x240");
  auto watcher = std::async(std::launch::async, [] {
    return run_program({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "udp", "-i", stream_url,
                        "-t", "9", "-fps_mode", "passthrough", "-f", "framecrc", "-"},
                       40);
  });
  std::this_thread::sleep_for(seconds(3));
  host->command("reset");
  std::this_thread::sleep_for(seconds(2));
  host->command("size 800x600 640x360");
  child_result watched = watcher.get();
  std::printf("watching player: status %d, %d pictures decoded, %zu error lines\n", watched.status,
              decoded_pictures(watched.out), count_of(watched.err, "\n"));
  EXPECT_GT(decoded_pictures(watched.out), 25) << watched.err;
  EXPECT_TRUE(WIFEXITED(watched.status) && WEXITSTATUS(watched.status) != 124) << "player hung";

  child_result probe = probe_stream();
  EXPECT_EQ(field(probe.out, "width"), "640") << probe.out << probe.err;
  EXPECT_EQ(field(probe.out, "height"), "360");
  ASSERT_TRUE(host->quit());
  EXPECT_TRUE(host->exited_cleanly()) << host->err();
  // One event per pipeline build: the first, after the reset, after the resize.
  EXPECT_EQ(count_of(host->out(), "event 1"), 3u) << host->out();
}

}  // namespace
