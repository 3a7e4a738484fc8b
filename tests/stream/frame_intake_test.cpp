#include "stream/frame_intake.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "server/rtsp.h"
#include "stream/frame_queue.h"
#include "stream/stream_pipeline.h"

namespace {

using bytes = std::vector<uint8_t>;

class FrameIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override { teardown_pipeline(); }
  void TearDown() override { teardown_pipeline(); }

  // The oldest queued frame's first n bytes, or empty when none is queued.
  static bytes pop_frame(size_t n) {
    std::lock_guard<std::mutex> hold(pipeline.pipeline_mutex);
    if (!pipeline.queue) return {};
    uint8_t* frame = pipeline.queue->pop();
    if (!frame) return {};
    bytes head(frame, frame + n);
    pipeline.queue->recycle(frame);
    return head;
  }
  static size_t ready_frames() {
    std::lock_guard<std::mutex> hold(pipeline.pipeline_mutex);
    return pipeline.queue ? pipeline.queue->ready_count() : 0;
  }
};

struct conversion_case {
  const char* name;
  int32_t width, height, bit_depth, significant_bits, channels;
  std::vector<uint16_t> samples;  // bytes for 8-bit frames
  bytes expected;
};

TEST_F(FrameIntakeTest, ConvertsEveryFormatToPackedRgb) {
  const conversion_case cases[] = {
      {"8-bit RGB is copied", 2, 1, 8, 0, 3, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
      {"8-bit grey triples each sample", 1, 1, 8, 8, 1, {7}, {7, 7, 7}},
      {"8-bit grey 2x2", 2, 2, 8, 0, 1, {1, 2, 3, 4}, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}},
      {"16-bit of 16", 2, 1, 16, 16, 1, {65535, 257}, {255, 255, 255, 1, 1, 1}},
      {"16-bit of 10", 2, 1, 16, 10, 1, {1023, 0}, {255, 255, 255, 0, 0, 0}},
      {"16-bit of 10 wraps above max", 1, 1, 16, 10, 1, {2047}, {254, 254, 254}},
      {"16-bit RGB of 12", 1, 1, 16, 12, 3, {4095, 0, 2048}, {255, 0, 127}},
      {"16-bit RGB of 8", 1, 1, 16, 8, 3, {255, 128, 256}, {255, 128, 0}},
      {"16-bit RGB of 14", 1, 1, 16, 14, 3, {16383, 8191, 64}, {255, 127, 0}},
  };
  // Hosts may hand 16-bit samples at any address, odd ones included.
  for (size_t offset : {0, 1}) {
    for (const auto& c : cases) {
      bytes frame(offset);
      if (c.bit_depth == 8) {
        frame.insert(frame.end(), c.samples.begin(), c.samples.end());
      } else {
        const auto* raw = reinterpret_cast<const uint8_t*>(c.samples.data());
        frame.insert(frame.end(), raw, raw + 2 * c.samples.size());
      }
      pushback_frame(frame.data() + offset, c.width, c.height, 64, 48, c.bit_depth,
                     c.significant_bits, c.channels);
      EXPECT_EQ(pop_frame(c.expected.size()), c.expected) << c.name << " at offset " << offset;
    }
  }
}

// Every 16-bit sample value at every accepted depth, against the rule
// (s x 255) / (2^bits - 1), low 8 bits.
TEST_F(FrameIntakeTest, SixteenBitScalingHoldsForEverySampleValue) {
  std::vector<uint16_t> samples(65536);
  for (size_t s = 0; s < samples.size(); ++s) samples[s] = uint16_t(s);
  for (int32_t bits : {8, 10, 12, 14, 16}) {
    const uint32_t max = (uint32_t(1) << bits) - 1;
    bytes expected;
    for (uint32_t s : samples) expected.insert(expected.end(), 3, uint8_t(s * 255 / max));
    pushback_frame(samples.data(), 256, 256, 64, 48, 16, bits, 1);
    EXPECT_EQ(pop_frame(expected.size()), expected) << bits << " significant bits";
  }
}

TEST_F(FrameIntakeTest, GreyPixelNeedsAFourByteBuffer) {
  const uint8_t sample = 9;
  pushback_frame(&sample, 1, 1, 64, 48, 8, 0, 1);
  std::lock_guard<std::mutex> hold(pipeline.pipeline_mutex);
  ASSERT_NE(pipeline.queue, nullptr);
  EXPECT_EQ(pipeline.queue->buffer_size(), 4u);
}

struct rejected_case {
  const char* name;
  bool null_data;
  int32_t in_w, in_h, out_w, out_h, bit_depth, significant_bits, channels;
};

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
  ASSERT_EQ(pop_frame(3).size(), 3u);
  const uint8_t data[48] = {};
  for (const auto& c : cases) {
    pushback_frame(c.null_data ? nullptr : data, c.in_w, c.in_h, c.out_w, c.out_h, c.bit_depth,
                   c.significant_bits, c.channels);
    EXPECT_EQ(ready_frames(), 0u) << c.name;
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
    std::lock_guard<std::mutex> hold(pipeline.pipeline_mutex);
    ASSERT_NE(pipeline.encoder, nullptr);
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
    EXPECT_EQ(rtp_payload_limit, c.expected) << c.output_width;
  }
  // The same geometry again is no build and changes nothing.
  rtp_payload_limit = 1000;
  pushback_frame(data, 2, 2, 642, 2, 8, 8, 3);
  EXPECT_EQ(rtp_payload_limit, 1000);
  rtp_payload_limit = 1440;
}

TEST_F(FrameIntakeTest, FullQueueDropsTheNewestFrame) {
  for (uint8_t i = 0; i < 6; ++i) {
    const uint8_t pixel[3] = {i, i, i};
    pushback_frame(pixel, 1, 1, 64, 48, 8, 8, 3);
  }
  EXPECT_EQ(ready_frames(), frame_queue::ready_limit);
  for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(pop_frame(1), bytes{i});
}

}  // namespace
