// SPDX-License-Identifier: LGPL-2.1-or-later
// The real players against a real host: what they see, how many pictures
// they decode, and that the host ends cleanly after serving them.
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/player_support.h"

namespace {

using namespace e2e;

child_result decode_over_udp(int pictures, int limit_seconds) {
  return run_program({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "udp", "-i",
                      stream_url, "-frames:v", std::to_string(pictures), "-f", "framecrc", "-"},
                     limit_seconds);
}

child_result probe_stream() {
  return run_program({"ffprobe", "-v", "error", "-rtsp_transport", "udp", "-select_streams", "v:0",
                      "-show_entries", "stream=codec_name,width,height,r_frame_rate,avg_frame_rate",
                      "-of", "default=noprint_wrappers=1", stream_url},
                     30);
}

class Players : public testing::Test {
 protected:
  void start(const std::string& input, const std::string& output, int fps = 25) {
    host.reset(new host_process({input, output, std::to_string(fps)}));
    ASSERT_TRUE(host->describing()) << host->err();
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
  std::printf("ffprobe: r_frame_rate=%s avg_frame_rate=%s\n",
              field(probe.out, "r_frame_rate").c_str(), field(probe.out, "avg_frame_rate").c_str());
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

// Players that are already watching when the camera changes its size (and
// when the host resets the stream) get the new parameter sets in band: from
// the first picture of the new size on, every picture decodes at that size,
// without an error, and GStreamer renegotiates its caps.
TEST_F(Players, WatchingPlayersFollowGeometryChangesAndAReset) {
  start("640x480", "320x240");
  auto ffmpeg = std::async(std::launch::async, [] {
    return run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", stream_url, "-t", "12", "-f", "framecrc", "-"},
        40);
  });
  auto ffprobe = std::async(std::launch::async, [] {
    return run_until_interrupted({"ffprobe", "-v", "error", "-show_entries",
                                  "frame=pts_time,width,height", "-of", "csv=p=0", stream_url},
                                 14);
  });
  auto gstreamer = std::async(std::launch::async, [] {
    return run_until_interrupted(
        {"gst-launch-1.0", "-v", "-m", "rtspsrc", std::string("location=") + stream_url, "!",
         "rtph264depay", "!", "avdec_h264", "!", "fakesink"},
        14);
  });
  std::this_thread::sleep_for(seconds(3));
  host->command("size 800x600 640x360");
  std::this_thread::sleep_for(seconds(3));
  host->command("size 640x480 320x240");
  std::this_thread::sleep_for(seconds(3));
  host->command("reset");

  child_result watched = ffmpeg.get();
  std::printf("ffmpeg: %d pictures decoded, %zu error lines\n", decoded_pictures(watched.out),
              count_of(watched.err, "\n"));
  EXPECT_EQ(watched.err, "");
  EXPECT_GT(decoded_pictures(watched.out), 12 * 25 * 8 / 10);

  child_result probed = ffprobe.get();
  std::vector<double> lengths;
  const std::vector<std::string> runs = size_runs(probed.out, lengths);
  EXPECT_EQ(runs, (std::vector<std::string>{"320,240", "640,360", "320,240"})) << probed.err;
  // Three seconds at each size; the last run goes on through the reset.
  for (size_t i = 0; i < runs.size(); ++i)
    std::printf("ffprobe: %s for %.2f s\n", runs[i].c_str(), lengths[i]);
  if (lengths.size() == 3) {
    EXPECT_GT(lengths[1], 2.0);
    EXPECT_GT(lengths[2], 4.0);
  }
  EXPECT_EQ(probed.err, "");

  child_result gst = gstreamer.get();
  EXPECT_EQ(decoder_caps(gst.out), (std::vector<std::string>{"320x240", "640x360", "320x240"}))
      << gst.out;
  for (const char* trouble : {"(error)", "(warning)", "ERROR", "WARNING"})
    EXPECT_EQ(gst.out.find(trouble), std::string::npos) << trouble << "\n" << gst.out << gst.err;

  ASSERT_TRUE(host->quit());
  EXPECT_TRUE(host->exited_cleanly()) << host->err();
  // One event per pipeline build: the first, after each resize, after the reset.
  EXPECT_EQ(count_of(host->out(), "event 1"), 4u) << host->out();
}

// Annex B byte stream of the H.264 RTP packets (single NAL units and FU-A),
// and the type of the first NAL unit that came.
struct depayloaded {
  std::string annex_b;
  int first_type = -1;
};

depayloaded depayload_h264(const std::vector<std::vector<uint8_t>>& packets) {
  depayloaded out;
  const std::string start_code("\0\0\0\1", 4);
  for (const std::vector<uint8_t>& packet : packets) {
    if (packet.size() < 14) continue;
    const uint8_t* payload = packet.data() + 12;
    const size_t size = packet.size() - 12;
    const uint8_t type = payload[0] & 0x1F;
    if (type == 28) {
      const uint8_t header = uint8_t((payload[0] & 0xE0) | (payload[1] & 0x1F));
      if (payload[1] & 0x80) {
        out.annex_b += start_code;
        out.annex_b += char(header);
        if (out.first_type < 0) out.first_type = header & 0x1F;
      }
      out.annex_b.append(reinterpret_cast<const char*>(payload + 2), size - 2);
    } else {
      if (out.first_type < 0) out.first_type = type;
      out.annex_b += start_code;
      out.annex_b.append(reinterpret_cast<const char*>(payload), size);
    }
  }
  return out;
}

// A viewer that joins late and never reads the description: its first packet
// is a parameter set, and FFmpeg's decoder alone decodes what it received.
TEST_F(Players, LateViewerDecodesFromItsFirstPacketWithoutTheDescription) {
  start("640x480", "320x240");
  std::this_thread::sleep_for(seconds(2));
  rtsp_client rtsp;
  rtp_receiver rtp;
  // The server wants a DESCRIBE first; its parameter sets go unread.
  ASSERT_EQ(rtsp.request("DESCRIBE").status, 200);
  ASSERT_EQ(rtsp.setup(rtp.port()).status, 200);
  ASSERT_EQ(rtsp.in_session("PLAY").status, 200);
  std::vector<std::vector<uint8_t>> packets = rtp.packets_for(milliseconds(2000));
  // Only whole access units: the capture ends at the last marker.
  while (!packets.empty() && !(packets.back()[1] & 0x80)) packets.pop_back();
  const depayloaded stream = depayload_h264(packets);
  EXPECT_EQ(stream.first_type, 7);

  char path[] = "/tmp/vlrtsp-late-viewer-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, stream.annex_b.data(), stream.annex_b.size()),
            ssize_t(stream.annex_b.size()));
  close(fd);
  child_result decoder = run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", path, "-f", "framecrc", "-"}, 60);
  unlink(path);
  EXPECT_EQ(decoder.err, "");
  EXPECT_GT(decoded_pictures(decoder.out), 30);
  EXPECT_TRUE(host->quit());
}

}  // namespace
