// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/frame_intake.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "server/rtsp.h"
#include "server/rtsp_stream.h"
#include "stream/frame_queue.h"
#include "stream/h264_test_support.h"
#include "stream/stream_pipeline.h"
#include "stream/substream_setting.h"

namespace {

using bytes = std::vector<uint8_t>;

class FrameIntakeTest : public ::testing::Test {
 protected:
  // Torn down before as well as after, so a test starts without a queue even if other code in this
  // program built one.
  void SetUp() override { teardown_pipeline(); }
  void TearDown() override { teardown_pipeline(); }

  // The oldest queued frame's first n bytes, or empty when none is queued.
  static bytes pop_frame(size_t n) {
    std::lock_guard<std::mutex> hold(pipeline.main.pipeline_mutex);
    if (!pipeline.main.queue) return {};
    uint8_t* frame = pipeline.main.queue->pop();
    if (!frame) return {};
    bytes head(frame, frame + n);
    pipeline.main.queue->recycle(frame);
    return head;
  }
  static size_t ready_frames() {
    std::lock_guard<std::mutex> hold(pipeline.main.pipeline_mutex);
    return pipeline.main.queue ? pipeline.main.queue->ready_count() : 0;
  }
};

// The I420 picture the pipeline should queue for a frame, from its packed
// RGB24 equivalent: its crop at the output size, without the padding.
bytes queued_picture_of(const bytes& rgb, int32_t width, int32_t height, int32_t out_w,
                        int32_t out_h) {
  bytes picture = test_support::queued_picture(
      rgb, width, height, compute_crop(width, height, out_w, out_h), out_w, out_h);
  // Drops the encoder_input_padding bytes that the helper appends. If its scaler cannot be set up
  // the helper returns an empty picture, which this turns into zeroes of the full size.
  picture.resize(i420_buffer_size(out_w, out_h));
  return picture;
}

struct format_case {
  const char* name;
  int32_t bit_depth, significant_bits, channels;
};

// Every sample format queues the picture its RGB equivalent gives, through
// the crop (odd sizes and offsets included).
TEST_F(FrameIntakeTest, QueuesTheCropOfEveryFormatAsItsRgbPictureWouldBe) {
  const format_case cases[] = {
      {"8-bit RGB", 8, 0, 3},           {"8-bit grey", 8, 8, 1},
      {"16-bit grey of 10", 16, 10, 1}, {"16-bit RGB of 12", 16, 12, 3},
      {"16-bit RGB of 16", 16, 16, 3},
  };
  constexpr int32_t width = 37, height = 23, out_w = 30, out_h = 16;
  // Offset 1 puts 16-bit samples at an odd address, so the intake may not rely on their alignment.
  for (size_t offset : {0, 1}) {
    for (const auto& c : cases) {
      const size_t samples = size_t(width) * height * size_t(c.channels);
      bytes frame(offset);
      for (size_t i = 0; i < samples; ++i) {
        // Scatters values over the whole storage width, not just the significant bits: sample 1 is
        // 243 in 8 bits and 28403 in 16 bits, far above the 1023 of a 10-bit sample. The expected
        // picture has to follow the same wrap-around.
        const uint32_t value = uint32_t(i * 2654435761u >> 7) & ((1u << c.bit_depth) - 1);
        frame.push_back(uint8_t(value));
        // Low byte first, the order in which a little-endian machine reads a 16-bit sample.
        if (c.bit_depth == 16) frame.push_back(uint8_t(value >> 8));
      }
      const frame_description host = {
          frame.data() + offset, width,     height, out_w, out_h, c.bit_depth,
          c.significant_bits,    c.channels};
      bytes rgb(size_t(width) * height * 3);
      convert_to_rgb24(host, rgb.data());
      const bytes expected = queued_picture_of(rgb, width, height, out_w, out_h);
      pushback_frame(frame.data() + offset, width, height, out_w, out_h, c.bit_depth,
                     c.significant_bits, c.channels);
      // Popping also empties the queue, so the next case compares its own frame and not this one.
      EXPECT_EQ(pop_frame(expected.size()), expected) << c.name << " at offset " << offset;
    }
  }
}

TEST_F(FrameIntakeTest, QueueBuffersHoldTheOutputPictureAsI420) {
  const uint8_t pixel[3] = {};
  pushback_frame(pixel, 1, 1, 64, 48, 8, 8, 3);  // accepted: its buffer, not its crop, is checked
  {
    std::lock_guard<std::mutex> hold(pipeline.main.pipeline_mutex);
    ASSERT_NE(pipeline.main.queue, nullptr);
    EXPECT_EQ(pipeline.main.queue->buffer_size(), 0u) << "a 1x1 frame has no 4:3 crop";
  }
  const bytes frame(size_t(33) * 20 * 3);
  pushback_frame(frame.data(), 33, 20, 64, 48, 8, 8, 3);  // crop 26x20, scaled up
  {
    std::lock_guard<std::mutex> hold(pipeline.main.pipeline_mutex);
    ASSERT_NE(pipeline.main.queue, nullptr);
    EXPECT_EQ(pipeline.main.queue->buffer_size(), 64u * 48 + 2 * 32 * 24);
  }
  // An odd output size leaves the encoder silent: the crop goes to it unscaled.
  pushback_frame(frame.data(), 33, 20, 65, 48, 8, 8, 3);
  const crop_geometry crop = compute_crop(33, 20, 65, 48);
  std::lock_guard<std::mutex> hold(pipeline.main.pipeline_mutex);
  ASSERT_NE(pipeline.main.queue, nullptr);
  EXPECT_EQ(pipeline.main.queue->buffer_size(), i420_buffer_size(crop.width, crop.height));
}

// The numbers stand in the order in which pushback_frame takes them.
struct rejected_case {
  const char* name;
  bool null_data;
  int32_t in_w, in_h, out_w, out_h, bit_depth, significant_bits, channels;
};

// Each row spoils a call that would otherwise be accepted. The big ones overflow by arithmetic:
// 65536 x 65536 x 3 is 12884901888 bytes, and a grey row of 0x30000000 samples becomes 2415919104
// bytes as RGB24, past the signed 32-bit maximum of 2147483647.
TEST_F(FrameIntakeTest, IgnoresFramesOutsideTheAcceptedSet) {
  const rejected_case cases[] = {
      {"null data", true, 4, 4, 64, 48, 8, 8, 3},
      {"zero input width", false, 0, 4, 64, 48, 8, 8, 3},
      {"zero input height", false, 4, 0, 64, 48, 8, 8, 3},
      {"zero output width", false, 4, 4, 0, 48, 8, 8, 3},
      {"zero output height", false, 4, 4, 64, 0, 8, 8, 3},
      {"negative input width", false, -4, 4, 64, 48, 8, 8, 3},
      {"negative input height", false, 4, -4, 64, 48, 8, 8, 3},
      {"negative output width", false, 4, 4, -64, 48, 8, 8, 3},
      {"negative output height", false, 4, 4, 64, -48, 8, 8, 3},
      {"bit depth 12", false, 4, 4, 64, 48, 12, 12, 3},
      {"significant bits 9", false, 4, 4, 64, 48, 16, 9, 3},
      {"significant bits 11", false, 4, 4, 64, 48, 16, 11, 3},
      {"significant bits 13", false, 4, 4, 64, 48, 16, 13, 3},
      {"significant bits 15", false, 4, 4, 64, 48, 16, 15, 3},
      {"significant bits 17", false, 4, 4, 64, 48, 16, 17, 3},
      {"significant bits 32", false, 4, 4, 64, 48, 16, 32, 3},
      {"significant bits -1", false, 4, 4, 64, 48, 16, -1, 3},
      {"significant bits 0 with 16-bit samples", false, 4, 4, 64, 48, 16, 0, 3},
      {"2 channels", false, 4, 4, 64, 48, 8, 8, 2},
      {"4 channels", false, 4, 4, 64, 48, 8, 8, 4},
      {"frame buffer beyond 32 bits", false, 65536, 65536, 64, 48, 8, 8, 3},
      {"row beyond 32-bit strides", false, 0x30000000, 1, 64, 48, 8, 8, 1},
      {"16-bit frame beyond 32 bits", false, 40000, 40000, 64, 48, 16, 16, 3},
  };
  const uint8_t first[48] = {};
  pushback_frame(first, 4, 4, 64, 48, 8, 8, 3);
  // Proves that the valid frame was accepted and leaves the queue empty, so a single wrongly
  // accepted frame below shows as a count of 1.
  ASSERT_EQ(pop_frame(12).size(), 12u);
  // Holds a 4x4 frame of 8-bit RGB and no more, so the larger sizes must be refused before their
  // samples are read.
  const uint8_t data[48] = {};
  for (const auto& c : cases) {
    pushback_frame(c.null_data ? nullptr : data, c.in_w, c.in_h, c.out_w, c.out_h, c.bit_depth,
                   c.significant_bits, c.channels);
    EXPECT_EQ(ready_frames(), 0u) << c.name;
    // The geometry must still be that of the valid frame: a rejected call may not store its sizes
    // first and bail out later.
    EXPECT_EQ(pipeline.input_width, 4) << c.name;
    EXPECT_EQ(pipeline.output_width, 64) << c.name;
  }
}

TEST_F(FrameIntakeTest, RebuildsOnGeometryChangeButNotOnFormatChange) {
  const uint16_t samples[4 * 4 * 3] = {};
  pushback_frame(samples, 4, 4, 64, 48, 8, 8, 3);
  pipeline.event_notified = true;  // as after the first slice of this build
  pushback_frame(samples, 4, 4, 64, 48, 16, 12, 1);
  pushback_frame(samples, 4, 4, 64, 48, 8, 0, 1);
  EXPECT_EQ(ready_frames(), 3u) << "a format change rebuilt the queue";
  EXPECT_TRUE(pipeline.event_notified);

  struct change {
    const char* name;
    int32_t in_w, in_h, out_w, out_h;
  };
  const change changes[] = {
      {"input width", 2, 4, 64, 48},
      {"input height", 2, 2, 64, 48},
      {"output width", 2, 2, 32, 48},
      {"output height", 2, 2, 32, 24},
  };
  for (const auto& c : changes) {
    pushback_frame(samples, 4, 4, 64, 48, 8, 8, 3);  // at least two frames queued
    pipeline.event_notified = true;
    pushback_frame(samples, c.in_w, c.in_h, c.out_w, c.out_h, 8, 8, 3);
    EXPECT_EQ(ready_frames(), 1u) << c.name;
    EXPECT_FALSE(pipeline.event_notified) << c.name;
    EXPECT_EQ(pipeline.output_height, c.out_h) << c.name;
    std::lock_guard<std::mutex> hold(pipeline.main.pipeline_mutex);
    ASSERT_NE(pipeline.main.encoder, nullptr);
  }
}

TEST_F(FrameIntakeTest, PayloadLimitFollowsTheOutputWidth) {
  struct limit_case {
    int32_t output_width;
    int32_t expected;
  };
  // Applied in order: widths without an entry keep the previous value.
  const limit_case cases[] = {
      {320, 200}, {800, 200},   {480, 400},  {640, 700}, {1280, 1440},
      {320, 200}, {1920, 1440}, {802, 1440}, {640, 700}, {642, 700},
  };
  const uint8_t data[2 * 2 * 3] = {};
  for (const auto& c : cases) {
    pushback_frame(data, 2, 2, c.output_width, 2, 8, 8, 3);
    EXPECT_EQ(main_stream().hub.payload_limit, c.expected) << c.output_width;
  }
  // The same geometry again is no build and changes nothing.
  main_stream().hub.payload_limit = 1000;
  pushback_frame(data, 2, 2, 642, 2, 8, 8, 3);
  EXPECT_EQ(main_stream().hub.payload_limit, 1000);
  main_stream().hub.payload_limit = 1440;
}

TEST_F(FrameIntakeTest, FullQueueDropsTheNewestFrame) {
  bytes luma_of[6];
  for (uint8_t i = 0; i < 6; ++i) {
    // Flat greys of 0, 40, 80, 120, 160 and 200 give each frame its own luma, so one byte is
    // enough to tell which frame was popped.
    const bytes pixels(2 * 2 * 3, uint8_t(40 * i));
    luma_of[i] = queued_picture_of(pixels, 2, 2, 2, 2);
    luma_of[i].resize(1);
    pushback_frame(pixels.data(), 2, 2, 2, 2, 8, 8, 3);
  }
  EXPECT_EQ(ready_frames(), frame_queue::ready_limit);
  // The frames come out oldest first. Those of 160 and 200 found the ready list full and were
  // dropped.
  for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(pop_frame(1), luma_of[i]);
}

// A queued picture of a stream and its instant; empty when none is queued.
struct queued_picture {
  bytes data;
  uint32_t instant = 0;
};
queued_picture pop_picture(picture_stream& stream) {
  std::lock_guard<std::mutex> hold(stream.pipeline_mutex);
  queued_picture out;
  if (!stream.queue) return out;
  uint8_t* frame = stream.queue->pop(&out.instant);
  if (!frame) return out;
  out.data.assign(frame, frame + stream.queue->buffer_size());
  stream.queue->recycle(frame);
  return out;
}

class SubstreamIntakeTest : public FrameIntakeTest {
 protected:
  void TearDown() override {
    FrameIntakeTest::TearDown();
    set_substream_setting({});
  }
  // A picture whose every pixel differs, so a window off by a pixel shows.
  static bytes patterned(int32_t width, int32_t height, int seed) {
    bytes rgb(size_t(width) * size_t(height) * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7 + i / 97 + size_t(seed) * 31);
    return rgb;
  }
};

// Every Nth main picture, cropped to the sub-stream's aspect and scaled,
// with the main picture's instant; the main stream keeps every picture.
TEST_F(SubstreamIntakeTest, EveryNthMainPictureCroppedToItsAspectAndScaled) {
  set_substream_setting({64, 64, 3});
  constexpr int32_t width = 192, height = 108;
  for (int i = 0; i < 4; ++i)
    pushback_frame(patterned(width, height, i).data(), width, height, width, height, 8, 8, 3);
  const crop_geometry window = compute_crop(width, height, 64, 64);
  i420_scaler expected_scaler;
  ASSERT_TRUE(expected_scaler.init(window.width, window.height, 64, 64));
  std::vector<queued_picture> subs;
  for (queued_picture sub = pop_picture(pipeline.sub); !sub.data.empty();
       sub = pop_picture(pipeline.sub))
    subs.push_back(sub);
  ASSERT_EQ(subs.size(), 2u) << "pictures 0 and 3 of 4";
  for (int i = 0; i < 4; ++i) {
    const queued_picture main = pop_picture(pipeline.main);
    ASSERT_EQ(main.data.size(), i420_buffer_size(width, height)) << i;
    if (i % 3 != 0) continue;
    const queued_picture& sub = subs[size_t(i / 3)];
    bytes expected(i420_buffer_size(64, 64));
    expected_scaler.scale_window(main.data.data(), {width, height, window.x & ~1, window.y & ~1},
                                 expected.data());
    EXPECT_EQ(sub.data.size(), expected.size());
    EXPECT_TRUE(sub.data == expected) << "picture " << i;
    EXPECT_EQ(sub.instant, main.instant) << "picture " << i;
  }
  EXPECT_EQ(sub_stream().hub.payload_limit, main_stream().hub.payload_limit)
      << "widths without an entry keep the limit";
}

// A main output smaller than the sub-stream's size: the sub-stream takes
// the main's (even) size, and its own again when the main grows.
TEST_F(SubstreamIntakeTest, FollowsASmallerMainOutputDownAndBack) {
  set_substream_setting({640, 360, 1});
  const struct {
    int32_t output_width, output_height, sub_width, sub_height;
  } cases[] = {{1280, 720, 640, 360},
               {322, 182, 322, 182},
               {1920, 1080, 640, 360},
               {640, 360, 640, 360},
               {640, 300, 640, 300}};
  const uint8_t data[4 * 4 * 3] = {};
  for (const auto& c : cases) {
    pushback_frame(data, 4, 4, c.output_width, c.output_height, 8, 8, 3);
    const queued_picture sub = pop_picture(pipeline.sub);
    EXPECT_EQ(sub.data.size(), i420_buffer_size(c.sub_width, c.sub_height))
        << c.output_width << "x" << c.output_height;
  }
}

// Without the setting no sub-stream is built.
TEST_F(SubstreamIntakeTest, NoneWithoutTheSetting) {
  const uint8_t data[4 * 4 * 3] = {};
  pushback_frame(data, 4, 4, 64, 64, 8, 8, 3);
  std::lock_guard<std::mutex> hold(pipeline.sub.pipeline_mutex);
  EXPECT_EQ(pipeline.sub.encoder, nullptr);
  EXPECT_EQ(pipeline.sub.queue, nullptr);
}

}  // namespace
