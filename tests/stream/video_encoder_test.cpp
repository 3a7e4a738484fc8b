// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/video_encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "server/stream_settings.h"
#include "stream/frame_rate.h"
#include "stream/h264_test_support.h"
#include "stream/keyframe_interval.h"
#include "support/child_process.h"
#include "util/cpu_features.h"

// libx265 itself leaks a little per encoder it opens; only our leaks count.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its name when it starts, so it needs C linkage and
  // default visibility. Each line of the text is one pattern, matched against the modules,
  // functions and files in a leak's stack.
  return "leak:libx265.so\n";
}

namespace {

using test_support::bytes;
using test_support::slot_table;

// expected lists width, height, x and y, in that order.
struct crop_case {
  int32_t in_w, in_h, out_w, out_h;
  crop_geometry expected;
};

TEST(VideoEncoderCrop, TakesTheLargestCentredAreaWithTheOutputAspect) {
  // The side that is too long is cut and the rest centred. 1920x1080 to 4:3 keeps 1080 * 4 / 3 =
  // 1440 columns and starts at (1920 - 1440) / 2 = 240. 640x480 to 16:9 keeps 360 rows and starts
  // at row 60. An output larger than the input changes nothing, since the ratio alone decides.
  const crop_case cases[] = {
      {1920, 1080, 640, 480, {1440, 1080, 240, 0}}, {640, 480, 1280, 720, {640, 360, 0, 60}},
      {1920, 1080, 1280, 720, {1920, 1080, 0, 0}},  {1280, 720, 320, 240, {960, 720, 160, 0}},
      {100, 100, 200, 100, {100, 50, 0, 25}},
  };
  for (const auto& c : cases) {
    const crop_geometry crop = compute_crop(c.in_w, c.in_h, c.out_w, c.out_h);
    EXPECT_EQ(crop.width, c.expected.width) << c.in_w << "x" << c.in_h << " to " << c.out_w;
    EXPECT_EQ(crop.height, c.expected.height) << c.in_w << "x" << c.in_h << " to " << c.out_w;
    EXPECT_EQ(crop.x, c.expected.x) << c.in_w << "x" << c.in_h << " to " << c.out_w;
    EXPECT_EQ(crop.y, c.expected.y) << c.in_w << "x" << c.in_h << " to " << c.out_w;
  }
}

// units are the expected slots, with 4-byte start codes whatever the packet used.
struct split_case {
  const char* name;
  bytes packet;
  std::vector<bytes> units;
};

TEST(SplitNalUnits, CutsAtThreeAndFourByteStartCodesIntoFourByteUnits) {
  // A unit behind a 3-byte code grows by one byte: {0, 0, 1, 0x65, 0xAA} comes out with 6. In the
  // SEI row the zero before 0, 0, 1 belongs to the next start code and must not stay at the end of
  // the SEI. Bytes before the first code are dropped, and 0, 0, 3 inside a unit is no place to
  // cut.
  const split_case cases[] = {
      {"one 4-byte unit", {0, 0, 0, 1, 0x65, 0xAA, 0xBB}, {{0, 0, 0, 1, 0x65, 0xAA, 0xBB}}},
      {"one 3-byte unit", {0, 0, 1, 0x65, 0xAA}, {{0, 0, 0, 1, 0x65, 0xAA}}},
      {"SEI with 3-byte code before a slice",
       {0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x65, 0xAA},
       {{0, 0, 0, 1, 0x06, 0x05}, {0, 0, 0, 1, 0x65, 0xAA}}},
      {"slices after the first with 3-byte codes",
       {0, 0, 0, 1, 0x65, 0x11, 0, 0, 1, 0x65, 0x22, 0, 0, 1, 0x65, 0x33},
       {{0, 0, 0, 1, 0x65, 0x11}, {0, 0, 0, 1, 0x65, 0x22}, {0, 0, 0, 1, 0x65, 0x33}}},
      {"bytes before the first code",
       {0xAA, 0xBB, 0, 0, 0, 1, 0x65, 0xCC},
       {{0, 0, 0, 1, 0x65, 0xCC}}},
      {"no start code", {0xAA, 0xBB, 0, 0, 2, 0}, {}},
      {"empty packet", {}, {}},
      {"zeros inside a unit",
       {0, 0, 0, 1, 0x65, 0, 0, 3, 0, 7},
       {{0, 0, 0, 1, 0x65, 0, 0, 3, 0, 7}}},
  };
  for (const auto& c : cases) {
    slot_table table;
    const int count = split_nal_units(c.packet.data(), uint32_t(c.packet.size()), table.slots);
    // Has to stop the test on a mismatch, because the loop below uses count as an index into the
    // expected units.
    ASSERT_EQ(count, int(c.units.size())) << c.name;
    for (int i = 0; i < count; ++i)
      EXPECT_EQ(table.unit(i), c.units[i]) << c.name << ", unit " << i;
    // Slots beyond the count must stay null, so that nobody takes them for units.
    for (int i = count; i < NAL_SLOT_COUNT; ++i) EXPECT_EQ(table.slots[i].data, nullptr) << c.name;
  }
}

TEST(SplitNalUnits, KeepsTheFirstSixUnitsAndWritesNothingPastTheTable) {
  bytes packet;
  // Eight units of 5 bytes, whose last byte runs from 1 to 8, so the check below can tell which
  // were kept and in what order.
  for (uint8_t i = 0; i < 8; ++i) packet.insert(packet.end(), {0, 0, 1, 0x41, uint8_t(i + 1)});
  // The two extra slots lie directly behind the table and catch a write past its end.
  nal_unit_slot slots[NAL_SLOT_COUNT + 2] = {};
  // The pointer is a mark to compare with; it is neither read through nor freed.
  const nal_unit_slot sentinel = {reinterpret_cast<uint8_t*>(&packet), 77, nullptr, 0};
  slots[NAL_SLOT_COUNT] = slots[NAL_SLOT_COUNT + 1] = sentinel;

  ASSERT_EQ(split_nal_units(packet.data(), uint32_t(packet.size()), slots), NAL_SLOT_COUNT);
  for (int i = 0; i < NAL_SLOT_COUNT; ++i) {
    EXPECT_EQ(bytes(slots[i].data, slots[i].data + slots[i].size),
              (bytes{0, 0, 0, 1, 0x41, uint8_t(i + 1)}));
    // The split allocates each unit with malloc, and this plain array does not free them itself.
    // The loop ends before the sentinels, whose pointer did not come from malloc.
    std::free(slots[i].data);
  }
  EXPECT_EQ(slots[NAL_SLOT_COUNT].data, sentinel.data);
  EXPECT_EQ(slots[NAL_SLOT_COUNT + 1].size, sentinel.size);
}

struct parameter_set_case {
  const char* name;
  bytes extradata;
  int expected;
  bytes sps, pps;
};

// Builds an SPS padded with 0x11 and a 6-byte PPS that together have exactly the given size: 184
// gives 178 bytes of SPS and 6 of PPS. The size must be at least 12, or the resize would cut into
// the SPS header.
bytes sized_extradata(size_t size) {
  bytes b = {0, 0, 0, 1, 0x67, 0x42};
  b.resize(size - 6, 0x11);
  b.insert(b.end(), {0, 0, 0, 1, 0x68, 0xCE});
  return b;
}

TEST(SplitParameterSets, CutsBeforeThePpsWithinTheSizeLimit) {
  // Kept in a variable because the expected units below are cut from it with iterators, and a pair
  // of iterators must come from one and the same vector.
  const bytes largest = sized_extradata(184);
  // Without a PPS the result is still 2, with slot 0 empty. 184 bytes are accepted and 185 give 0.
  const parameter_set_case cases[] = {
      {"SPS and PPS",
       {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 0, 1, 0x68, 0xCE},
       2,
       {0, 0, 0, 1, 0x67, 0x42, 0xC0},
       {0, 0, 0, 1, 0x68, 0xCE}},
      {"no PPS: everything in slot 1", {0, 0, 0, 1, 0x67, 0x42}, 2, {}, {0, 0, 0, 1, 0x67, 0x42}},
      {"184 bytes", largest, 2, bytes(largest.begin(), largest.end() - 6),
       bytes(largest.end() - 6, largest.end())},
      {"185 bytes", sized_extradata(185), 0, {}, {}},
      {"none", {}, 0, {}, {}},
  };
  for (const auto& c : cases) {
    slot_table table;
    ASSERT_EQ(split_parameter_sets(c.extradata.data(), int32_t(c.extradata.size()), table.slots),
              c.expected)
        << c.name;
    if (c.expected == 0) continue;
    EXPECT_EQ(table.unit(0), c.sps) << c.name;
    EXPECT_EQ(table.unit(1), c.pps) << c.name;
  }
}

// Holds an opened encoder and one picture prepared for it. Input and output are both 16:9, so the
// crop is the whole input.
class VideoEncoderTest : public ::testing::Test {
 protected:
  static constexpr int in_w = 640, in_h = 360, out_w = 320, out_h = 180;
  void SetUp() override {
    ASSERT_EQ(encoder.enc_init(in_w, in_h, out_w, out_h), 1);
    // Comes after enc_init, because the crop that prepares the picture is worked out when the
    // encoder opens.
    frame = test_support::queued_picture(test_support::make_chart(in_w, in_h), in_w, in_h,
                                         encoder.crop(), out_w, out_h);
  }
  video_encoder encoder;
  bytes frame;
};

TEST_F(VideoEncoderTest, ParameterSetsComeFromTheOpenedEncoder) {
  slot_table table;
  ASSERT_EQ(encoder.get_parameter_sets(table.slots), 2);
  EXPECT_EQ(test_support::nal_type(table.slots[0]), 7);
  EXPECT_EQ(test_support::nal_type(table.slots[1]), 8);
  // The fourth byte is 1, so the unit begins with the 4-byte form of the start code.
  EXPECT_EQ(table.unit(0).at(3), 1);
}

TEST_F(VideoEncoderTest, EachCallReturnsTheSlicesOfThePictureItSentWithGrowingTimestamps) {
  uint32_t previous = 0;
  for (int picture = 0; picture < 4; ++picture) {
    slot_table table;
    // A value that the first call must overwrite: picture 0 is expected at exactly 0.
    uint32_t timestamp = 12345;
    const int count = encoder.encode_frame(frame.data(), table.slots, &timestamp);
    ASSERT_GT(count, 0) << "picture " << picture << " was held back";
    int idr_slices = 0;
    // Adds 1 for each slice of type 5, an IDR slice. One picture may come as several slices.
    for (int i = 0; i < count; ++i) idr_slices += test_support::nal_type(table.slots[i]) == 5;
    EXPECT_GE(idr_slices, 1) << "picture " << picture;
    if (picture == 0)
      EXPECT_EQ(timestamp, 0u);
    else
      EXPECT_GT(timestamp, previous);
    previous = timestamp;
    // The timestamps follow the clock, so without a pause two pictures could get the same one and
    // fail the check for growth.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

TEST_F(VideoEncoderTest, ReleaseLeavesAnEncoderThatProducesNothing) {
  encoder.release();
  slot_table table;
  // After release the call must leave the caller's timestamp alone, so the 7 has to survive.
  uint32_t timestamp = 7;
  EXPECT_EQ(encoder.encode_frame(frame.data(), table.slots, &timestamp), 0);
  EXPECT_EQ(encoder.get_parameter_sets(table.slots), 0);
  EXPECT_EQ(timestamp, 7u);
}

TEST(VideoEncoderInit, OddOutputSizeLeavesTheEncoderSilent) {
  video_encoder encoder;
  // 4:2:0 chroma has half the width and height of the picture, which 63 and 47 do not allow.
  // enc_init reports 0, and the later calls must return 0 as well instead of using a half-opened
  // encoder.
  EXPECT_EQ(encoder.enc_init(64, 48, 63, 47), 0);
  slot_table table;
  // The buffer has the full input size and the padding, so a call that did read it would stay
  // within bounds.
  bytes frame(i420_buffer_size(64, 48) + encoder_input_padding);
  uint32_t timestamp = 0;
  EXPECT_EQ(encoder.encode_frame(frame.data(), table.slots, &timestamp), 0);
  EXPECT_EQ(encoder.get_parameter_sets(table.slots), 0);
}

struct round_trip_case {
  int in_w, in_h, out_w, out_h;
};

// A chart as the encoder gets it, with what lies outside the crop painted so
// that it shows if it reaches the picture, and the cropped, scaled picture a
// decoder should see.
struct round_trip_input {
  bytes frame;
  test_support::frame_ptr reference;
};

// The encoder must be open already, since its crop decides what is painted, what is queued and
// what the reference shows.
round_trip_input chart_for(const video_encoder& encoder, const round_trip_case& c) {
  const crop_geometry crop = encoder.crop();
  bytes rgb = test_support::make_chart(c.in_w, c.in_h);
  // Paints by columns, so it marks what a crop at the sides cuts off. Where rows are cut, as from
  // 640x480 to 640x360, the cut rows keep the chart.
  test_support::paint_outside_columns(rgb, c.in_w, c.in_h, crop.x, crop.x + crop.width);
  // Three bytes a pixel: for 1920x1080 to 640x480 the crop starts at column 240, byte 720. The
  // reference still steps by 3 * in_w, because its rows lie inside the full picture.
  const uint8_t* crop_start = rgb.data() + 3 * (size_t(c.in_w) * size_t(crop.y) + size_t(crop.x));
  return {test_support::queued_picture(rgb, c.in_w, c.in_h, crop, c.out_w, c.out_h),
          test_support::reference_picture(crop_start, 3 * c.in_w, crop.width, crop.height, c.out_w,
                                          c.out_h)};
}

TEST(VideoEncoderRoundTrip, DecodedPictureMatchesTheCroppedScaledInput) {
  // In turn nothing is cropped, columns are cropped and rows are cropped.
  const round_trip_case cases[] = {
      {1920, 1080, 1280, 720}, {1920, 1080, 640, 480}, {640, 480, 640, 360}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in_w) + "x" + std::to_string(c.in_h) + " to " +
                 std::to_string(c.out_w) + "x" + std::to_string(c.out_h));
    video_encoder encoder;
    ASSERT_EQ(encoder.enc_init(c.in_w, c.in_h, c.out_w, c.out_h), 1);
    const round_trip_input input = chart_for(encoder, c);

    test_support::h264_decoder decoder;
    slot_table parameter_sets;
    ASSERT_EQ(encoder.get_parameter_sets(parameter_sets.slots), 2);
    // The result is not used: parameter sets alone give no picture, but the decoder needs them
    // before the slices.
    decoder.decode(parameter_sets.slots, 2);

    slot_table picture;
    uint32_t timestamp = 0;
    const int count = encoder.encode_frame(input.frame.data(), picture.slots, &timestamp);
    ASSERT_GT(count, 0);
    const AVFrame* decoded = decoder.decode(picture.slots, count);
    ASSERT_NE(decoded, nullptr);
    ASSERT_EQ(decoded->width, c.out_w);
    ASSERT_EQ(decoded->height, c.out_h);
    // H.264 loses detail, so the pictures cannot be equal. 30 dB with 8-bit samples allows a mean
    // squared error of about 65, from 255 * 255 / 1000.
    EXPECT_GT(test_support::psnr(decoded, input.reference.get()), 30.0);
    // No frame rate is announced: players go by the RTP timestamps.
    EXPECT_EQ(decoder.context()->framerate.num, 0);
  }
}

// What libx264 says of a stream when it closes: "frame I:N  Avg QP:Q  size: B".
struct x264_summary {
  // The -1 stays when the log held no summary, and the test asks for values above 0 to notice
  // that.
  double average_qp = -1, bytes_per_picture = -1;
};

x264_summary summary_in(const std::string& log) {
  x264_summary summary;
  const size_t at = log.find("Avg QP:");
  if (at != std::string::npos)
    std::sscanf(log.c_str() + at, "Avg QP:%lf size:%lf", &summary.average_qp,
                &summary.bytes_per_picture);
  return summary;
}

// libx264's own log lines while an encoder closes.
class x264_log_capture {
 public:
  // The text is static and may hold an earlier capture, so it is cleared before the callback goes
  // in. FFmpeg has one log callback for the whole process, so no two captures may live at once.
  x264_log_capture() {
    lines().clear();
    av_log_set_level(AV_LOG_INFO);
    av_log_set_callback(&x264_log_capture::take);
  }
  // Puts back FFmpeg's default callback and the quiet level, not whatever was set before the
  // capture.
  ~x264_log_capture() {
    av_log_set_callback(av_log_default_callback);
    av_log_set_level(AV_LOG_QUIET);
  }
  std::string text() {
    std::lock_guard<std::mutex> hold(lock());
    return lines();
  }

 private:
  static void take(void*, int level, const char* format, va_list arguments) {
    // FFmpeg hands a custom callback messages of all levels, and larger numbers are more detailed,
    // so the filter has to be here.
    if (level > AV_LOG_INFO) return;
    char line[1024];
    // A line longer than the buffer is cut to 1023 characters and still ends with a null.
    std::vsnprintf(line, sizeof line, format, arguments);
    // Encoder threads may log at the same time, so both adding to the text and reading it happen
    // under the lock.
    std::lock_guard<std::mutex> hold(lock());
    lines() += line;
  }
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::string& lines() {
    static std::string text;
    return text;
  }
};

// Camera-like 720p pictures as the intake queues them: the chart with fine
// sensor noise, new noise in each.
std::vector<bytes> noisy_charts(int count, int width, int height) {
  const bytes chart = test_support::make_chart(width, height);
  // The fixed seed gives the same noise on every run, so the two encoders can be compared again
  // and again.
  std::mt19937 noise(7);
  std::vector<bytes> pictures;
  for (int n = 0; n < count; ++n) {
    bytes rgb = chart;
    // Adds 0 to 11 and stops at 255. Without the limit 250 + 11 would wrap to 5 and leave dark
    // specks in bright areas.
    for (uint8_t& sample : rgb) sample = uint8_t(std::min(255, sample + int(noise() % 12)));
    pictures.push_back(
        test_support::queued_picture(rgb, width, height, {width, height, 0, 0}, width, height));
  }
  return pictures;
}

// CRF 23 means what it means to libx264 run by hand on the same pictures at
// 30 a second (with the stream's profile and slices): the same average QP,
// about the same bytes. A time base taken for a picture's duration made the
// stream's pictures several times larger.
TEST(VideoEncoderRateControl, Crf23GivesWhatTheEncoderGivesAtThirtyPicturesASecond) {
  constexpr int width = 1280, height = 720, count = 10;
  const std::vector<bytes> pictures = noisy_charts(count, width, height);
  x264_summary ours;
  {
    video_encoder encoder;
    // Declared after the encoder, so it is destroyed first. The encoder's own destructor would
    // therefore close too late to be captured.
    x264_log_capture log;
    ASSERT_EQ(encoder.enc_init(width, height, width, height), 1);
    for (const bytes& picture : pictures) {
      slot_table table;
      uint32_t timestamp = 0;
      ASSERT_GT(encoder.encode_frame(picture.data(), table.slots, &timestamp), 0);
    }
    // libx264 writes its summary when it closes, so the encoder is closed by hand while the
    // capture still listens.
    encoder.release();
    ours = summary_in(log.text());
  }
  scratch_directory folder;
  {
    // The inner block closes the file, and so flushes it, before ffmpeg opens it.
    std::ofstream raw(folder.file("pictures.yuv"), std::ios::binary);
    // Writes the picture without its padding. Raw video has no gaps, so extra bytes would shift
    // all the pictures that follow.
    for (const bytes& picture : pictures)
      raw.write(reinterpret_cast<const char*>(picture.data()), i420_buffer_size(width, height));
  }
  // With zerolatency libx264 uses its threads for slices, so this thread count sets the number of
  // slices, and both runs need the same for their sizes to compare.
  const std::string slices = std::to_string(std::min(online_processors(), 4));
  const std::string input = folder.file("pictures.yuv");
  const child_result by_hand = run_in_child([&] {
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-v", "info", "-f", "rawvideo",
           "-pix_fmt", "yuv420p", "-s", "1280x720", "-r", "30", "-i", input.c_str(), "-c:v",
           "libx264", "-preset", "superfast", "-tune", "zerolatency", "-g", "1", "-crf", "23",
           "-profile:v", "baseline", "-threads", slices.c_str(), "-f", "null", "-", nullptr);
    // Reached when execlp could not start ffmpeg; 127 is the shell's status for a command that was
    // not found.
    return 127;
  });
  ASSERT_TRUE(by_hand.exited_with(0)) << by_hand.err;
  const x264_summary reference = summary_in(by_hand.err);
  std::printf("average QP %.2f, %.0f bytes a picture; by hand %.2f, %.0f bytes\n", ours.average_qp,
              ours.bytes_per_picture, reference.average_qp, reference.bytes_per_picture);
  ASSERT_GT(ours.average_qp, 0) << "libx264 said nothing of the stream";
  ASSERT_GT(reference.average_qp, 0) << by_hand.err;
  // QP may differ by 1 and the size by a tenth: for 40000 bytes by hand, 36000 to 44000 pass.
  EXPECT_NEAR(ours.average_qp, reference.average_qp, 1.0);
  EXPECT_NEAR(ours.bytes_per_picture, reference.bytes_per_picture,
              0.1 * reference.bytes_per_picture);
}

// The type is the six bits above the lowest bit of the first header byte: 0x40 gives 32, a VPS. A
// slot that does not hold the 4-byte start code and the whole 2-byte header gives -1.
int hevc_type(const nal_unit_slot& slot) { return slot.size > 5 ? (slot.data[4] >> 1) & 0x3F : -1; }

// H.265 unit of the given type: 2-byte header (layer 0, temporal id 1), one body byte.
bytes hevc_unit(uint8_t type, uint8_t body) { return {0, 0, 0, 1, uint8_t(type << 1), 1, body}; }

TEST(SplitHevcParameterSets, KeepsVpsSpsAndPpsInTheirOrder) {
  // Puts the units one after another, as an encoder's extradata has them.
  const auto join = [](std::initializer_list<bytes> units) {
    bytes all;
    for (const auto& u : units) all.insert(all.end(), u.begin(), u.end());
    return all;
  };
  // Types 32, 33 and 34 are VPS, SPS and PPS, and 39 is an SEI. The body bytes differ, so a set
  // that landed in the wrong slot would show.
  const struct {
    const char* name;
    bytes extradata;
    std::vector<bytes> sets;
  } cases[] = {
      {"VPS, SPS, PPS",
       join({hevc_unit(32, 1), hevc_unit(33, 2), hevc_unit(34, 3)}),
       {hevc_unit(32, 1), hevc_unit(33, 2), hevc_unit(34, 3)}},
      {"an SEI among them is dropped",
       join({hevc_unit(32, 1), hevc_unit(39, 9), hevc_unit(33, 2), hevc_unit(34, 3)}),
       {hevc_unit(32, 1), hevc_unit(33, 2), hevc_unit(34, 3)}},
      {"no VPS", join({hevc_unit(33, 2), hevc_unit(34, 3)}), {hevc_unit(33, 2), hevc_unit(34, 3)}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    slot_table table;
    ASSERT_EQ(
        split_hevc_parameter_sets(c.extradata.data(), int32_t(c.extradata.size()), table.slots),
        int(c.sets.size()))
        << c.name;
    // The sets are packed from slot 0 on: without a VPS the SPS is in slot 0, so a slot's position
    // does not tell its kind.
    for (size_t i = 0; i < c.sets.size(); ++i)
      EXPECT_EQ(table.unit(int(i)), c.sets[i]) << c.name << ", set " << i;
    for (size_t i = c.sets.size(); i < NAL_SLOT_COUNT; ++i)
      EXPECT_EQ(table.slots[i].data, nullptr) << c.name;
  }
}

// The encoder of an H.265 build: use_h265 is read when the encoder opens.
class HevcEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { use_h265 = 1; }
  // The flag is shared by the whole process; left at 1 it would turn later H.264 tests into H.265
  // ones.
  void TearDown() override { use_h265 = saved_; }
  // Initialised when GoogleTest constructs the fixture, which is before SetUp changes the flag.
  const uint8_t saved_ = use_h265;
};

TEST_F(HevcEncoderTest, ParameterSetsAreVpsSpsAndPpsOfTheMainProfile) {
  video_encoder encoder;
  ASSERT_EQ(encoder.enc_init(640, 360, 320, 180), 1);
  slot_table table;
  ASSERT_EQ(encoder.get_parameter_sets(table.slots), 3);
  EXPECT_EQ(hevc_type(table.slots[0]), 32);
  EXPECT_EQ(hevc_type(table.slots[1]), 33);
  EXPECT_EQ(hevc_type(table.slots[2]), 34);
  // general_profile_idc, the low 5 bits after the 2-byte header and the
  // first byte of the VPS: 1 is Main, 4 would be the intra-only extension.
  ASSERT_GT(table.slots[0].size, 10u);
  // Index 10 is reached after 4 bytes of start code, 2 of header and 4 of fixed VPS fields.
  EXPECT_EQ(table.slots[0].data[10] & 0x1F, 1);
  // Every set fits the description's Base64 fields.
  for (int i = 0; i < 3; ++i) EXPECT_LE(table.slots[i].size - 4, 189u) << "set " << i;
}

TEST_F(HevcEncoderTest, EveryPictureComesOutAtOnceAsIdrWithLeadingPicturesAllowed) {
  video_encoder encoder;
  ASSERT_EQ(encoder.enc_init(640, 360, 320, 180), 1);
  const bytes frame = test_support::queued_picture(test_support::make_chart(640, 360), 640, 360,
                                                   encoder.crop(), 320, 180);
  for (int picture = 0; picture < 5; ++picture) {
    slot_table table;
    uint32_t timestamp = 0;
    const int count = encoder.encode_frame(frame.data(), table.slots, &timestamp);
    ASSERT_GT(count, 0) << "picture " << picture << " was held back";
    // Type 19 is IDR_W_RADL. Every unit has to be one, so a parameter set or an SEI in the packet
    // fails the test too.
    for (int i = 0; i < count; ++i)
      EXPECT_EQ(hevc_type(table.slots[i]), 19) << "picture " << picture << ", unit " << i;
  }
}

TEST_F(HevcEncoderTest, DecodedPicturesMatchTheCroppedScaledInput) {
  // The first case uses the whole input; the second cuts 60 rows from the top and 60 from the
  // bottom.
  const round_trip_case cases[] = {{1280, 720, 640, 360}, {640, 480, 320, 180}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in_w) + "x" + std::to_string(c.in_h) + " to " +
                 std::to_string(c.out_w) + "x" + std::to_string(c.out_h));
    video_encoder encoder;
    ASSERT_EQ(encoder.enc_init(c.in_w, c.in_h, c.out_w, c.out_h), 1);
    const round_trip_input input = chart_for(encoder, c);

    // As a client gets it: parameter sets once (from the description),
    // then slices only; each picture decodes on its own.
    test_support::h264_decoder decoder(AV_CODEC_ID_HEVC);
    slot_table parameter_sets;
    ASSERT_EQ(encoder.get_parameter_sets(parameter_sets.slots), 3);
    decoder.decode(parameter_sets.slots, 3);
    // The input is the same each time, so all three pictures are held against one reference, and a
    // decoder that loses its parameter sets after the first would fail.
    for (int picture = 0; picture < 3; ++picture) {
      slot_table units;
      uint32_t timestamp = 0;
      const int count = encoder.encode_frame(input.frame.data(), units.slots, &timestamp);
      ASSERT_GT(count, 0);
      const AVFrame* decoded = decoder.decode(units.slots, count);
      ASSERT_NE(decoded, nullptr) << "picture " << picture;
      ASSERT_EQ(decoded->width, c.out_w);
      ASSERT_EQ(decoded->height, c.out_h);
      EXPECT_GT(test_support::psnr(decoded, input.reference.get()), 30.0) << "picture " << picture;
    }
  }
}

}  // namespace

namespace {

// Encoders opened while it lives use an interval of their own.
class keyframe_interval_scope {
 public:
  explicit keyframe_interval_scope(int32_t pictures) { set_keyframe_interval(pictures); }
  // Goes back to the default and not to the value before, so these scopes must not be nested.
  ~keyframe_interval_scope() { set_keyframe_interval(default_keyframe_interval); }
};

// What the tests below need to treat both codecs alike: the value for use_h265, FFmpeg's decoder
// and the NAL types of IDR and P slices. Type 1 is a non-IDR slice in H.264 and a trailing picture
// in H.265.
struct codec_case {
  const char* name;
  uint8_t h265;
  AVCodecID decoder;
  int idr_type;
  int p_type;
};

const codec_case codec_cases[] = {{"H.264", 0, AV_CODEC_ID_H264, 5, 1},
                                  {"H.265", 1, AV_CODEC_ID_HEVC, 19, 1}};

int unit_type(const codec_case& codec, const nal_unit_slot& slot) {
  return codec.h265 ? hevc_type(slot) : test_support::nal_type(slot);
}

// The one picture type all slices of an encoded picture share, or -1.
int picture_type(const codec_case& codec, const slot_table& table, int count) {
  // Units of other types, such as an SEI, are passed over. In H.264 the types 6, 5, 5 give 5,
  // while 5, 1 gives -1 for a picture of mixed slices; -1 also results when there is no slice at
  // all.
  int type = -1;
  for (int i = 0; i < count; ++i) {
    const int t = unit_type(codec, table.slots[i]);
    if (t != codec.idr_type && t != codec.p_type) continue;
    if (type >= 0 && t != type) return -1;
    type = t;
  }
  return type;
}

// Counts the start codes too, which is the same small extra for all the pictures compared.
uint32_t bytes_of(const slot_table& table, int count) {
  uint32_t total = 0;
  for (int i = 0; i < count; ++i) total += table.slots[i].size;
  return total;
}

// A chart that moves two pixels a picture, as the intake queues it.
bytes moving_chart(int width, int height, int picture) {
  // The chart is 64 columns wider than the picture, and the window starts at column 2 * picture %
  // 64: picture 3 at column 6, picture 32 at 0 again. The start is at most 62, so the window stays
  // inside the chart.
  const bytes chart = test_support::make_chart(width + 64, height);
  bytes rgb(size_t(width) * size_t(height) * 3);
  // Copied row by row because the chart's rows are 64 pixels longer than the picture's.
  for (int y = 0; y < height; ++y)
    std::memcpy(&rgb[size_t(y) * size_t(width) * 3],
                &chart[(size_t(y) * size_t(width + 64) + size_t(2 * picture % 64)) * 3],
                size_t(width) * 3);
  return test_support::queued_picture(rgb, width, height, {width, height, 0, 0}, width, height);
}

// The rate the owner set is the rate a decoder reads from the parameter
// sets, in both codecs; without one they carry none.
TEST(VideoEncoderRate, ParameterSetsCarryTheSetRateOrNone) {
  const uint8_t saved_h265 = use_h265;
  for (uint8_t h265 : {0, 1}) {
    use_h265 = h265;
    for (int32_t rate : {0, 25, 120}) {
      SCOPED_TRACE(std::string(h265 ? "H.265 " : "H.264 ") + std::to_string(rate));
      // Set before enc_init, so that the encoder opens with this rate.
      set_frame_rate(rate);
      video_encoder encoder;
      ASSERT_EQ(encoder.enc_init(640, 360, 320, 180), 1);
      slot_table sets, picture;
      const int count = encoder.get_parameter_sets(sets.slots);
      ASSERT_GE(count, 2);
      test_support::h264_decoder decoder(h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
      decoder.decode(sets.slots, count);
      // 128 in all planes is a plain mid grey; the picture matters here just as something to
      // decode.
      const std::vector<uint8_t> grey(size_t(i420_buffer_size(320, 180)) + encoder_input_padding,
                                      128);
      uint32_t timestamp = 0;
      const int units = encoder.encode_frame(grey.data(), picture.slots, &timestamp);
      // The decoder reports a rate once it has decoded a picture, so the sets alone would not be
      // enough for the check.
      ASSERT_NE(decoder.decode(picture.slots, units), nullptr);
      const AVRational read = decoder.context()->framerate;
      if (rate == 0) {
        EXPECT_EQ(read.num, 0) << read.num << "/" << read.den;
      } else {
        EXPECT_EQ(av_q2d(read), double(rate)) << read.num << "/" << read.den;
      }
    }
  }
  // Rate 0 means that none is set. It is shared by the process, as is the codec flag, so both go
  // back for the tests that follow.
  set_frame_rate(0);
  use_h265 = saved_h265;
}

}  // namespace

// At interval 5, pictures 0 and 5 are IDR pictures and the others P
// pictures; an IDR forced at picture 7 starts the count again. Every
// picture decodes, in order, from the first IDR on.
TEST(VideoEncoderKeyframes, IdrEveryIntervalAndWhenForcedPPicturesBetween) {
  // Set before the encoders open and kept until the test ends, so the encoders of both codecs use
  // 5.
  const keyframe_interval_scope interval(5);
  const uint8_t saved_h265 = use_h265;
  for (const codec_case& codec : codec_cases) {
    SCOPED_TRACE(codec.name);
    use_h265 = codec.h265;
    video_encoder encoder;
    ASSERT_EQ(encoder.enc_init(320, 180, 320, 180), 1);
    EXPECT_EQ(encoder.interval(), 5);
    test_support::h264_decoder decoder(codec.decoder);
    slot_table sets;
    const int set_count = encoder.get_parameter_sets(sets.slots);
    ASSERT_GT(set_count, 0);
    decoder.decode(sets.slots, set_count);
    std::string types;
    for (int picture = 0; picture < 13; ++picture) {
      // Asked for before the picture is encoded, so it applies to picture 7 itself.
      if (picture == 7) encoder.force_keyframe();
      const bytes frame = moving_chart(320, 180, picture);
      slot_table table;
      uint32_t timestamp = 0;
      const int count = encoder.encode_frame(frame.data(), table.slots, &timestamp);
      ASSERT_GT(count, 0) << "picture " << picture << " was held back";
      const int type = picture_type(codec, table, count);
      // A picture whose slices disagree, or that has none, gives '?' and so fails the comparison
      // below.
      types += type == codec.idr_type ? 'I' : type == codec.p_type ? 'P' : '?';
      // A P picture builds on the ones before it, so the decoder has to be given all pictures in
      // order.
      ASSERT_NE(decoder.decode(table.slots, count), nullptr) << "picture " << picture;
    }
    // IDR pictures at 0 and 5, the forced one at 7, and the next at 7 + 5 = 12. Had the count not
    // started again, it would have come at 10.
    EXPECT_EQ(types, "IPPPPIPIPPPPI");
  }
  use_h265 = saved_h265;
}

// Above interval 1 the 50 ms repeat of an unchanged picture is a P picture
// of a twentieth of the picture's bytes or less (only what the encoder
// still refines), and a forced keyframe after it an IDR picture; at interval
// 1 each is a whole IDR picture, as ever.
TEST(VideoEncoderKeyframes, RepeatIsASmallPPictureAboveIntervalOne) {
  const uint8_t saved_h265 = use_h265;
  for (const codec_case& codec : codec_cases) {
    SCOPED_TRACE(codec.name);
    use_h265 = codec.h265;
    // 1 codes every picture on its own; 30 is far more than the three pictures sent, so no second
    // IDR picture falls due by itself.
    for (const int32_t pictures : {1, 30}) {
      SCOPED_TRACE(pictures);
      const keyframe_interval_scope interval(pictures);
      video_encoder encoder;
      ASSERT_EQ(encoder.enc_init(1280, 720, 1280, 720), 1);
      // The same noisy picture is sent three times. Its noise makes the first one large, so a
      // repeat that was coded afresh could not pass as small.
      const bytes frame = noisy_charts(1, 1280, 720)[0];
      uint32_t sizes[3] = {};
      for (int i = 0; i < 3; ++i) {
        if (i == 2) encoder.force_keyframe();
        slot_table table;
        uint32_t timestamp = 0;
        const int count = encoder.encode_frame(frame.data(), table.slots, &timestamp);
        ASSERT_GT(count, 0);
        sizes[i] = bytes_of(table, count);
        // At interval 30 just picture 1, the repeat, is a P picture: picture 0 opens the stream
        // and picture 2 is forced.
        const int expected = pictures == 1 || i != 1 ? codec.idr_type : codec.p_type;
        EXPECT_EQ(picture_type(codec, table, count), expected) << "picture " << i;
      }
      std::printf("%s interval %d: picture %u bytes, its repeat %u, forced %u\n", codec.name,
                  pictures, sizes[0], sizes[1], sizes[2]);
      if (pictures > 1) {
        // After a first picture of 200000 bytes the repeat must stay below 10000.
        EXPECT_LT(sizes[1], sizes[0] / 20);
      }
    }
  }
  use_h265 = saved_h265;
}
