// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/sps_timing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "stream/h264_test_support.h"
#include "stream/video_encoder.h"

namespace {

using bytes = std::vector<uint8_t>;

// libx264 opened as the stream's encoder is, with its millisecond time base
// and its nominal rate: its SPS announces that rate.
struct x264_output {
  // sps and pps start at their NAL header, without a start code; picture is the packet as the
  // encoder gave it. What could not be produced stays empty, so tests check for that first.
  bytes sps, pps, picture;
};

x264_output encode_one_picture(int width, int height) {
  x264_output out;
  av_log_set_level(AV_LOG_QUIET);
  AVCodecContext* context = avcodec_alloc_context3(avcodec_find_encoder_by_name("libx264"));
  context->time_base = AVRational{1, 1000};
  context->framerate = AVRational{30, 1};
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  // An interval of 1 makes the picture a keyframe, so it decodes with nothing before it.
  context->gop_size = 1;
  // Puts the SPS and PPS into extradata instead of the packet. That lets a test place a changed
  // SPS in front of the same picture.
  context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "superfast", 0);
  av_dict_set(&options, "profile", "baseline", 0);
  // Without lookahead or reordering the first frame sent gives its packet at once, so the encoder
  // needs no flush below.
  av_dict_set(&options, "tune", "zerolatency", 0);
  if (avcodec_open2(context, context->codec, &options) == 0) {
    // Zeroed slots keep the two free calls below valid when the split fills nothing, since free
    // accepts null.
    nal_unit_slot sets[NAL_SLOT_COUNT] = {};
    if (split_parameter_sets(context->extradata, context->extradata_size, sets) == 2) {
      // Skips the 4-byte start code, because the SPS functions under test take a unit from its NAL
      // header on.
      out.sps.assign(sets[0].data + 4, sets[0].data + sets[0].size);
      out.pps.assign(sets[1].data + 4, sets[1].data + sets[1].size);
    }
    std::free(sets[0].data);
    std::free(sets[1].data);
    test_support::frame_ptr frame(
        video_encoder::enc_alloc_frame(AV_PIX_FMT_YUV420P, width, height));
    // Planes 1 and 2 have half the width and height. Rows are linesize apart, which may be more
    // than the width. The gradient wraps at 256: x = 100, y = 60 gives 280, stored as 24.
    for (int plane = 0; plane < 3; ++plane)
      for (int y = 0; y < (plane ? height / 2 : height); ++y)
        for (int x = 0; x < (plane ? width / 2 : width); ++x)
          frame->data[plane][y * frame->linesize[plane] + x] = uint8_t(x + 3 * y);
    frame->pts = 0;
    AVPacket* packet = av_packet_alloc();
    if (avcodec_send_frame(context, frame.get()) == 0 &&
        avcodec_receive_packet(context, packet) == 0)
      out.picture.assign(packet->data, packet->data + packet->size);
    av_packet_free(&packet);
  }
  // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed on success
  // and failure alike.
  av_dict_free(&options);
  avcodec_free_context(&context);
  return out;
}

// Puts the 4-byte start code back: a unit of 8 bytes gives a slot of 12. The buffer comes from
// malloc and the caller frees it.
nal_unit_slot with_start_code(const bytes& unit) {
  nal_unit_slot slot{};
  slot.size = uint32_t(unit.size() + 4);
  slot.data = static_cast<uint8_t*>(std::malloc(slot.size));
  const uint8_t code[4] = {0, 0, 0, 1};
  std::copy(code, code + 4, slot.data);
  std::copy(unit.begin(), unit.end(), slot.data + 4);
  return slot;
}

// What FFmpeg's decoder makes of a picture behind the given SPS: its size,
// and the frame rate the SPS announces (0/1 when it announces none).
struct decoded {
  // A width of 0 means that the decoder returned no picture.
  int width = 0, height = 0;
  AVRational frame_rate{0, 1};
};

// The decoder needs the SPS and PPS before the picture that refers to them. The picture already
// has its start codes, so it is copied unchanged.
decoded decode_with(const bytes& sps, const x264_output& x264) {
  nal_unit_slot units[3] = {with_start_code(sps), with_start_code(x264.pps), {}};
  units[2].size = uint32_t(x264.picture.size());
  units[2].data = static_cast<uint8_t*>(std::malloc(units[2].size));
  std::copy(x264.picture.begin(), x264.picture.end(), units[2].data);
  test_support::h264_decoder decoder;
  decoded result;
  if (const AVFrame* picture = decoder.decode(units, 3)) {
    result.width = picture->width;
    result.height = picture->height;
    // Read after the decode, because FFmpeg fills in the rate when it parses the SPS.
    result.frame_rate = decoder.context()->framerate;
  }
  for (auto& unit : units) std::free(unit.data);
  return result;
}

// Heights that are no multiple of 16 need cropping: 1080 lines take 68 macroblock rows, or 1088
// lines, of which 8 are cropped. 240 and 720 need none.
struct size_case {
  int width, height;
};

class SpsTiming : public testing::TestWithParam<size_case> {};

TEST_P(SpsTiming, StrippedSpsDecodesTheSamePictureWithoutAFrameRate) {
  const size_case c = GetParam();
  const x264_output x264 = encode_one_picture(c.width, c.height);
  ASSERT_FALSE(x264.sps.empty());
  ASSERT_FALSE(x264.picture.empty());

  // The untouched SPS goes first. If it announced no rate, the check after stripping would pass
  // without proving anything.
  const decoded before = decode_with(x264.sps, x264);
  ASSERT_EQ(before.width, c.width);
  EXPECT_EQ(av_q2d(before.frame_rate), 30.0)
      << "libx264 no longer announces its rate: " << before.frame_rate.num << "/"
      << before.frame_rate.den;

  bytes stripped;
  ASSERT_TRUE(strip_sps_timing(x264.sps.data(), uint32_t(x264.sps.size()), stripped));
  EXPECT_LT(stripped.size(), x264.sps.size());
  const decoded after = decode_with(stripped, x264);
  EXPECT_EQ(after.width, c.width);
  EXPECT_EQ(after.height, c.height);
  EXPECT_EQ(after.frame_rate.num, 0) << after.frame_rate.num << "/" << after.frame_rate.den;

  bytes again;
  // The function returns true when it removed timing, so a refusal on the second pass shows that
  // none is left.
  EXPECT_FALSE(strip_sps_timing(stripped.data(), uint32_t(stripped.size()), again))
      << "the stripped SPS still carries timing";
}

// The owner's rate replaces the encoder's nominal one, as a rate the
// decoder reports, and the picture decodes as before.
TEST_P(SpsTiming, RateSetInTheSpsIsTheRateTheDecoderReports) {
  const size_case c = GetParam();
  const x264_output x264 = encode_one_picture(c.width, c.height);
  for (uint32_t rate : {1u, 25u, 60u, 120u}) {
    bytes rated;
    ASSERT_TRUE(set_sps_rate(x264.sps.data(), uint32_t(x264.sps.size()), rate, rated)) << rate;
    const decoded after = decode_with(rated, x264);
    EXPECT_EQ(after.width, c.width) << rate;
    EXPECT_EQ(after.height, c.height) << rate;
    // Compares the quotient, so a rate held as 50/2 passes for 25.
    EXPECT_EQ(av_q2d(after.frame_rate), double(rate))
        << after.frame_rate.num << "/" << after.frame_rate.den;
  }
  bytes stripped, out;
  ASSERT_TRUE(strip_sps_timing(x264.sps.data(), uint32_t(x264.sps.size()), stripped));
  // A rate is written over timing that is already there; an SPS without it is refused, not
  // extended.
  EXPECT_FALSE(set_sps_rate(stripped.data(), uint32_t(stripped.size()), 25, out))
      << "no timing to set";
}

// 1080 and 360 lines are coded as whole macroblocks and cropped, so the SPS
// carries crop offsets before its VUI.
INSTANTIATE_TEST_SUITE_P(OutputSizes, SpsTiming,
                         testing::Values(size_case{320, 240}, size_case{640, 360},
                                         size_case{1280, 720}, size_case{1920, 1080}),
                         [](const testing::TestParamInfo<size_case>& info) {
                           // GoogleTest allows letters, digits and underscores in these names,
                           // hence "640x360" with a plain x.
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

TEST(SpsTimingRefusal, LeavesUnitsItCannotRewriteAlone) {
  const x264_output x264 = encode_one_picture(320, 240);
  // Makes sure that the first 8 bytes taken below really are a cut SPS and not the whole of it.
  ASSERT_GT(x264.sps.size(), 12u);
  const bytes truncated(x264.sps.begin(), x264.sps.begin() + 8);
  const bytes no_vui = {0x67, 0x42, 0xC0, 0x0D,
                        0xF4, 0x0A, 0x0F, 0xC8};  // ends before any VUI flag is 1
  const struct {
    const char* what;
    bytes unit;
  } cases[] = {
      {"a PPS", x264.pps},
      {"an SPS cut inside its VUI", truncated},
      {"an SPS without VUI", no_vui},
      {"a lone NAL header", bytes{0x67}},
  };
  for (const auto& c : cases) {
    // The marker byte shows a refusal that clears or fills the output anyway: after both calls it
    // must still be there alone.
    bytes out = {0xAA};
    EXPECT_FALSE(strip_sps_timing(c.unit.data(), uint32_t(c.unit.size()), out)) << c.what;
    EXPECT_FALSE(set_sps_rate(c.unit.data(), uint32_t(c.unit.size()), 25, out)) << c.what;
    EXPECT_EQ(out, bytes{0xAA}) << c.what;
  }
  bytes out;
  // A null pointer with size 0 is refused like any other unit that is too short.
  EXPECT_FALSE(strip_sps_timing(nullptr, 0, out));
}

}  // namespace
