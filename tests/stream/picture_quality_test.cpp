// SPDX-License-Identifier: LGPL-2.1-or-later
// What a viewer sees against what the host pushed: PSNR of the decoded
// picture against an accurate bicubic scaling of the same crop, for the
// benchmark's worst-case texture, its camera-like chart and a crop of odd
// size and place. The floors are this pipeline's figures with the encoder's
// rate control at its true rate, less 0.1 dB, the lower of its x86-64 and
// its armhf figure.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "bench/bench_pictures.h"
#include "stream/h264_test_support.h"

namespace {

using test_support::bytes;
using test_support::slot_table;

// Pictures encoded before the one measured: the rate control treats the
// first picture of a stream apart, and a stream is mostly later ones.
constexpr int pictures_before_measured = 4;

// PSNR of the decoded picture; negative when nothing decodes.
double streamed_psnr(const bytes& rgb, int32_t in_w, int32_t in_h, int32_t out_w, int32_t out_h) {
  video_encoder encoder;
  if (encoder.enc_init(in_w, in_h, out_w, out_h) != 1) return -1;
  const crop_geometry crop = encoder.crop();
  const bytes picture = test_support::queued_picture(rgb, in_w, in_h, crop, out_w, out_h);
  test_support::h264_decoder decoder;
  slot_table parameter_sets;
  decoder.decode(parameter_sets.slots, encoder.get_parameter_sets(parameter_sets.slots));
  const AVFrame* decoded = nullptr;
  for (int n = 0; n <= pictures_before_measured; ++n) {
    slot_table units;
    uint32_t timestamp = 0;
    const int count = encoder.encode_frame(picture.data(), units.slots, &timestamp);
    decoded = count > 0 ? decoder.decode(units.slots, count) : nullptr;
    if (!decoded) return -1;
  }
  if (decoded->width != out_w || decoded->height != out_h) return -1;
  const uint8_t* crop_start = rgb.data() + 3 * (size_t(in_w) * size_t(crop.y) + size_t(crop.x));
  const test_support::frame_ptr reference =
      test_support::reference_picture(crop_start, 3 * in_w, crop.width, crop.height, out_w, out_h);
  return test_support::psnr(decoded, reference.get());
}

struct quality_case {
  const char* name;
  bytes rgb;
  int32_t in_w, in_h, out_w, out_h;
  double floor_db;
};

TEST(PictureQuality, StreamedPicturesKeepTheirPsnr) {
  using namespace bench;
  const quality_case cases[] = {
      {"texture", paint_pictures(texture)[3], input_width, input_height, output_width,
       output_height, 39.32},
      {"chart", paint_pictures(chart)[3], input_width, input_height, output_width, output_height,
       52.50},
      {"odd crop of a chart", test_support::make_chart(1001, 999), 1001, 999, 640, 360, 47.97},
  };
  for (const auto& c : cases) {
    const double db = streamed_psnr(c.rgb, c.in_w, c.in_h, c.out_w, c.out_h);
    std::printf("%s: %.2f dB (floor %.2f)\n", c.name, db, c.floor_db);
    EXPECT_GE(db, c.floor_db) << c.name;
  }
}

}  // namespace
