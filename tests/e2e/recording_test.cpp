// SPDX-License-Identifier: LGPL-2.1-or-later
// Recorders and players with their own defaults, as camera users run them:
// ffprobe's idea of the frame rate, ffmpeg stream copies to MP4, Matroska and
// two-second segments, a constant-rate re-encode, and a GStreamer MP4
// recording. None of them is told the rate: the stream announces none and
// they go by its RTP timestamps.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/recording_support.h"

namespace {

using namespace e2e;

int pictures_in(const std::string& file) {
  return std::atoi(probe_value({"-count_packets", "-select_streams", "v:0", "-show_entries",
                                "stream=nb_read_packets", "-of", "csv=p=0", file})
                       .c_str());
}

// A rate as ffprobe writes it ("30/1") as a number.
double rate_value(const std::string& text) {
  int num = 0, den = 0;
  if (std::sscanf(text.c_str(), "%d/%d", &num, &den) != 2 || den == 0) return 0;
  return double(num) / den;
}

struct pace_case {
  int push_fps;
  // Pictures a second on the wire: every pushed one, and while the host is
  // slower than 20 a second the 50 ms repeats of the last one between them.
  int stream_fps;
};

void PrintTo(const pace_case& c, std::ostream* out) { *out << c.push_fps << " pushed a second"; }

class Recording : public testing::TestWithParam<pace_case> {
 protected:
  void SetUp() override {
    host.reset(new host_process({"640x480", "320x240", std::to_string(GetParam().push_fps)}));
    ASSERT_TRUE(host->describing()) << host->err();
  }
  void TearDown() override {
    if (!host) return;
    EXPECT_TRUE(host->quit());
    EXPECT_TRUE(host->exited_cleanly()) << host->err();
  }

  double stream_fps() const { return GetParam().stream_fps; }

  std::unique_ptr<host_process> host;
  scratch_folder folder;
};

TEST_P(Recording, FfprobeReportsTheRateOfThePictures) {
  const std::string rates =
      probe_value({"-select_streams", "v:0", "-show_entries", "stream=r_frame_rate,avg_frame_rate",
                   "-of", "default=noprint_wrappers=1", stream_url});
  const std::string r_frame_rate = rates.substr(0, rates.find('\n'));
  std::printf("ffprobe: %s\n", rates.c_str());
  EXPECT_NEAR(rate_value(r_frame_rate.substr(r_frame_rate.find('=') + 1)), stream_fps(),
              0.1 * stream_fps())
      << rates;
}

TEST_P(Recording, StreamCopyToMp4AndMatroskaLastsAsLongAsRecorded) {
  for (const char* extension : {"mp4", "mkv"}) {
    SCOPED_TRACE(extension);
    const std::string file = folder.file(std::string("copy.") + extension);
    child_result recorder = run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", stream_url, "-t", "6", "-c", "copy", file}, 60);
    EXPECT_TRUE(recorder.exited_with(0)) << recorder.err;
    EXPECT_NEAR(duration_of(file), 6.0, 0.6);
    EXPECT_NEAR(pictures_in(file), 6 * stream_fps(), 0.6 * stream_fps());
  }
}

TEST_P(Recording, SegmentsOfTwoSecondsLastTwoSeconds) {
  child_result recorder = run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", stream_url, "-t", "7", "-c", "copy", "-f",
       "segment", "-segment_time", "2", "-reset_timestamps", "1", folder.file("segment%03d.mp4")},
      60);
  EXPECT_TRUE(recorder.exited_with(0)) << recorder.err;
  // Seven seconds make three full segments and a short last one.
  for (const char* name : {"segment000.mp4", "segment001.mp4", "segment002.mp4"}) {
    SCOPED_TRACE(name);
    EXPECT_NEAR(duration_of(folder.file(name)), 2.0, 0.5);
  }
}

TEST_P(Recording, GstreamerMp4RecordingLastsAsLongAsRecorded) {
  const std::string file = folder.file("gstreamer.mp4"), stop = folder.file("stop");
  const int descriptors_before = open_descriptors(host->pid());
  // Ctrl-C 6 s after the recorder set up its session, however long it took
  // to start; -e: Ctrl-C ends the stream, so the muxer writes its index.
  auto recorder = std::async(std::launch::async, [&] {
    return run_program(
        {"sh", "-c",
         "gst-launch-1.0 -e -q rtspsrc location=\"$1\" ! rtph264depay ! h264parse ! mp4mux ! "
         "filesink location=\"$2\" & recorder=$!; "
         "while [ ! -e \"$3\" ]; do sleep 0.05; done; kill -INT $recorder; wait $recorder",
         "sh", stream_url, file, stop},
        90);
  });
  const bool set_up = host->viewer_set_up(descriptors_before);
  if (set_up) std::this_thread::sleep_for(seconds(6));
  std::ofstream(stop).put('\n');
  const child_result recorded = recorder.get();
  ASSERT_TRUE(set_up) << "the recorder did not start: " << recorded.err;
  EXPECT_TRUE(std::filesystem::exists(file)) << recorded.out << recorded.err;
  const double duration = duration_of(file);
  const int pictures = pictures_in(file);
  std::printf("GStreamer: %d pictures in %.3f s\n", pictures, duration);
  EXPECT_NEAR(duration, 6.0, 0.6);
  EXPECT_NEAR(pictures, duration * stream_fps(), 0.1 * duration * stream_fps());
}

INSTANTIATE_TEST_SUITE_P(HostPace, Recording, testing::Values(pace_case{30, 30}, pace_case{10, 20}),
                         [](const testing::TestParamInfo<pace_case>& info) {
                           return "Push" + std::to_string(info.param.push_fps) + "Fps";
                         });

// The re-encode ffmpeg makes with its defaults: constant rate at the rate it
// finds in the stream, so every picture that comes is kept.
TEST(RecordingAtThirtyFps, ConstantRateReEncodeKeepsThePicturesAsTheyCome) {
  host_process host({"640x480", "320x240", "30"});
  ASSERT_TRUE(host.describing()) << host.err();
  const auto started = std::chrono::steady_clock::now();
  child_result player = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", stream_url,
                                     "-frames:v", "90", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                                    60);
  const double seconds_taken =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const size_t picture_size = 320 * 240;
  ASSERT_EQ(player.out.size(), 90 * picture_size) << player.err;
  int different = 1;
  for (size_t i = 1; i < 90; ++i)
    different += player.out.compare(i * picture_size, picture_size, player.out,
                                    (i - 1) * picture_size, picture_size) != 0;
  std::printf("re-encode: 90 pictures, %d differ from the one before, %.1f s\n", different,
              seconds_taken);
  EXPECT_GE(different, 80);
  // Three seconds of pictures and the player's start.
  EXPECT_LT(seconds_taken, 5.0);
  EXPECT_TRUE(host.quit());
}

// A host that pushes unevenly (each push up to 40% of a period early or
// late) with the camera's rate set: recorders read that rate from the SPS
// instead of guessing it from the timestamps, and a constant-rate re-encode
// keeps one picture per period instead of repeating pictures to fill a
// guessed rate of 90000 a second.
class RecordingAtASetRate : public testing::Test {
 protected:
  void SetUp() override {
    setenv("VLRTSP_FRAME_RATE", "25", 1);
    setenv("E2E_JITTER_PERCENT", "40", 1);
    host.reset(new host_process({"640x480", "320x240", "25"}));
    unsetenv("VLRTSP_FRAME_RATE");
    unsetenv("E2E_JITTER_PERCENT");
    ASSERT_TRUE(host->describing()) << host->err();
  }
  void TearDown() override {
    if (host) {
      EXPECT_TRUE(host->quit());
    }
  }
  std::unique_ptr<host_process> host;
  scratch_folder folder;
};

TEST_F(RecordingAtASetRate, FfprobeAndGstreamerReportTheRate) {
  const std::string rates =
      probe_value({"-select_streams", "v:0", "-show_entries", "stream=r_frame_rate,avg_frame_rate",
                   "-of", "csv=p=0", stream_url});
  EXPECT_EQ(rates, "25/1,25/1");
  const child_result caps =
      run_program({"gst-launch-1.0", "-v", "rtspsrc", "location=" + std::string(stream_url), "!",
                   "rtph264depay", "!", "h264parse", "!", "fakesink", "num-buffers=10"},
                  30);
  EXPECT_NE(caps.out.find("framerate=(fraction)25/1"), std::string::npos) << caps.out << caps.err;
}

TEST_F(RecordingAtASetRate, ConstantRateReEncodeAndSegmentsFollowTheRate) {
  const child_result encoded =
      run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", stream_url, "-t", "4", "-c:v",
                   "libx264", "-preset", "ultrafast", folder.file("encoded.mp4")},
                  60);
  EXPECT_TRUE(encoded.exited_with(0)) << encoded.err;
  EXPECT_NEAR(pictures_in(folder.file("encoded.mp4")), 100, 5) << "4 s at 25 a second";
  const child_result segments = run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", stream_url, "-t", "7", "-c", "copy", "-f",
       "segment", "-segment_time", "2", "-reset_timestamps", "1", folder.file("segment%03d.mp4")},
      60);
  EXPECT_TRUE(segments.exited_with(0)) << segments.err;
  for (const char* name : {"segment000.mp4", "segment001.mp4", "segment002.mp4"}) {
    SCOPED_TRACE(name);
    EXPECT_NEAR(duration_of(folder.file(name)), 2.0, 0.5);
  }
}

}  // namespace
