// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/picture_scale.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "stream/picture_convert.h"
#include "util/cpu_features.h"

namespace {

using bytes = std::vector<uint8_t>;

// Checks the scaler from its parts up to whole pictures. make_scale_filter gives each output a
// start and a run of weights; scale_rows blends source rows into one 16-bit row, and scale_columns
// narrows or widens that row to bytes. i420_scaler applies this to whole pictures after init,
// either through scale or fed by convert_to_scaled_i420 during conversion. Vector kernels and
// banded scaling must match the plain or whole-picture result byte for byte. This helper supplies
// repeatable random input from a seed.
bytes random_bytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  bytes out(size);
  for (auto& b : out) b = uint8_t(random());
  return out;
}

struct size_case {
  int32_t from, to;
};
// Shrinking by 1.5 (the usual 1080 to 720), by odd ratios, by enough for
// filters of 8 and more taps, growing, and the smallest sizes.
const size_case sizes[] = {{1920, 1280}, {963, 642},  {1001, 640}, {999, 360},  {97, 13},
                           {640, 100},   {37, 101},   {3, 1280},   {1, 7},      {7, 1},
                           {2, 2},       {1280, 640}, {360, 180},  {1281, 640}, {30, 15}};

TEST(PictureScale, FiltersKeepTheirWeightAndStayInsideTheSource) {
  for (const auto& c : sizes) {
    for (int32_t round_to : {1, 4}) {
      // Output i reads taps samples from start[i] on, with its weights at i x taps. The third
      // argument is the source step per output, 1.5 for 1920 to 1280.
      const scale_filter f = make_scale_filter(c.from, c.to, double(c.from) / c.to, round_to);
      const std::string name = std::to_string(c.from) + " to " + std::to_string(c.to);
      ASSERT_EQ(f.taps % round_to, 0) << name;
      ASSERT_EQ(f.start.size(), size_t(c.to)) << name;
      for (int32_t i = 0; i < c.to; ++i) {
        int32_t sum = 0;
        for (int32_t k = 0; k < f.taps; ++k) {
          const int16_t w = f.weights[size_t(i) * size_t(f.taps) + size_t(k)];
          EXPECT_GE(w, 0) << name;
          // Rounding taps up to a multiple can push the last ones past the source. That is allowed
          // only where the weight is 0, so that what lies there can't reach the result.
          if (w != 0) {
            EXPECT_LT(f.start[size_t(i)] + k, c.from) << name << " output " << i;
          }
          sum += w;
        }
        EXPECT_GE(f.start[size_t(i)], 0) << name;
        // An exact sum keeps flat areas at their level; a sum off by a little would shift
        // brightness. With no negative weight either, an output can't overshoot its inputs.
        EXPECT_EQ(sum, 1 << scale_weight_bits) << name << " output " << i;
      }
    }
  }
}

// A shrink by 1.5 repeats every 2 outputs but at the edges, so its 3:2 kernel
// takes nearly the whole row; other ratios have no such run.
TEST(PictureScale, ShrinksByOneAndAHalfRunInPairs) {
  struct run_case {
    int32_t from, to;
    bool run;
  };
  // The step must be exactly 1.5: 640 to 427 comes to about 1.499 and has no run.
  const run_case cases[] = {{1920, 1280, true}, {960, 640, true},  {963, 642, true},
                            {1001, 640, false}, {640, 427, false}, {30, 20, true}};
  for (const auto& c : cases) {
    const scale_filter f = make_scale_filter(c.from, c.to, double(c.from) / c.to, 4);
    const int32_t length = f.pairs_end - f.pairs_first;
    // The run is the half-open range from pairs_first to pairs_end, and is even because the
    // pattern covers two outputs for every three source samples.
    EXPECT_EQ(length % 2, 0) << c.from;
    if (c.run) {
      // At most four outputs may fall outside the run: 1920 to 1280 needs at least 1276 in it, 30
      // to 20 at least 16.
      EXPECT_GE(length, c.to - 4) << c.from << " to " << c.to;
    } else {
      EXPECT_EQ(length, 0) << c.from << " to " << c.to;
    }
  }
}

// A shrink by 2 steps by 2 samples an output but at the edges: its 2:1
// kernel takes nearly the whole row.
TEST(PictureScale, ShrinksByTwoRunInSteps) {
  struct run_case {
    int32_t from, to;
    bool run;
  };
  // A step of 2 is not enough by itself: 10 to 5 must report an empty run, while 640 to 320 must
  // cover at least 318 outputs.
  const run_case cases[] = {{1280, 640, true},   {720, 360, true},   {640, 320, true},
                            {1920, 1280, false}, {1001, 640, false}, {10, 5, false}};
  for (const auto& c : cases) {
    const scale_filter f = make_scale_filter(c.from, c.to, double(c.from) / c.to, 4);
    const int32_t length = f.halves_end - f.halves_first;
    if (c.run) {
      EXPECT_GE(length, c.to - 2) << c.from << " to " << c.to;
    } else {
      EXPECT_EQ(length, 0) << c.from << " to " << c.to;
    }
  }
}

TEST(PictureScale, VectorKernelsGiveThePlainKernelsBytes) {
  if (cpu_vector_kernels() == vector_kernels::none) GTEST_SKIP() << "no vector unit here";
  for (const auto& c : sizes) {
    for (const vector_kernels kernels : {vector_kernels::base, vector_kernels::wide}) {
      if (kernels > cpu_vector_kernels()) continue;
      const std::string name = std::to_string(c.from) + " to " + std::to_string(c.to) +
                               (kernels == vector_kernels::wide ? ", wide" : "");
      // The first filter blends whole rows and needs no rounding of its taps; the second works
      // along a row and has them in multiples of four.
      const scale_filter rows = make_scale_filter(c.from, c.to, double(c.from) / c.to, 1);
      const scale_filter columns = make_scale_filter(c.from, c.to, double(c.from) / c.to, 4);
      // Rows of the source's width, as many as the row filter takes.
      const bytes source = random_bytes(size_t(c.from) * size_t(rows.taps), uint32_t(c.from));
      std::vector<const uint8_t*> pointers;
      for (int32_t k = 0; k < rows.taps; ++k)
        pointers.push_back(&source[size_t(k) * size_t(c.from)]);
      // The extra entries give padded taps past the row's end something to read. They start at
      // zero and take part in the comparison, so a kernel that leaves other values there fails.
      std::vector<int16_t> plain_row(size_t(c.from) + size_t(columns.taps) + 4),
          vector_row(plain_row.size());
      scale_rows(pointers.data(), rows.weights.data(), rows.taps, c.from, plain_row.data(),
                 vector_kernels::none);
      scale_rows(pointers.data(), rows.weights.data(), rows.taps, c.from, vector_row.data(),
                 kernels);
      EXPECT_EQ(plain_row, vector_row) << name;
      bytes plain(size_t(c.to)), vector(size_t(c.to));
      scale_columns(plain_row.data(), columns, c.to, plain.data(), vector_kernels::none);
      // Both column kernels read plain_row, so a mismatch here comes from scale_columns and not
      // from the row step before it.
      scale_columns(plain_row.data(), columns, c.to, vector.data(), kernels);
      EXPECT_EQ(plain, vector) << name;
    }
  }
}

TEST(PictureScale, FlatPicturesStayFlatToTheEdges) {
  for (uint8_t level : {0, 1, 128, 254, 255}) {
    for (const auto& c : {size_case{1920, 1280}, size_case{33, 71}, size_case{1001, 64}}) {
      // The height gets a ratio of its own: 1920 to 1280 wide goes with 961 to 642 high, so the
      // two axes use different filters.
      const int32_t from_h = c.from / 2 + 1, to_h = c.to / 2 + 2;
      i420_scaler scaler;
      ASSERT_TRUE(scaler.init(c.from, from_h, c.to, to_h));
      const bytes source(i420_buffer_size(c.from, from_h), level);
      // The XOR makes the fill differ from level, 90 for level 0, so a byte that scale leaves
      // unwritten shows up.
      bytes target(i420_buffer_size(c.to, to_h), uint8_t(level ^ 0x5A));
      scaler.scale(source.data(), target.data());
      EXPECT_EQ(target, bytes(target.size(), level)) << int(level) << " " << c.from;
    }
  }
}

// What pushback queues: converted and scaled in one pass over the host's
// frame, against the crop converted whole and then scaled.
TEST(PictureScale, ScalingWhileConvertingGivesTheSamePicture) {
  struct frame_case {
    int32_t in_w, in_h, out_w, out_h, bit_depth, channels;
  };
  const frame_case cases[] = {{1920, 1080, 1280, 720, 8, 3},
                              {1001, 999, 640, 360, 8, 3},
                              {641, 363, 320, 180, 16, 3},
                              {500, 301, 96, 54, 8, 1},
                              {64, 36, 1280, 720, 8, 3}};
  for (const auto& c : cases) {
    const size_t samples = size_t(c.in_w) * size_t(c.in_h) * size_t(c.channels);
    // bit_depth / 8 is the bytes per sample. Random bytes are valid 16-bit samples too, since the
    // frame below declares all its bits significant.
    const bytes host = random_bytes(samples * size_t(c.bit_depth / 8), uint32_t(c.in_w));
    const frame_description frame = {host.data(), c.in_w,      c.in_h,      c.out_w,
                                     c.out_h,     c.bit_depth, c.bit_depth, c.channels};
    const crop_geometry crop = compute_crop(c.in_w, c.in_h, c.out_w, c.out_h);
    // The size depends on both the frame's format and the crop, so it is asked for each case; the
    // buffer is then reused by the conversions that follow.
    bytes scratch(conversion_scratch_size(frame, crop));
    bytes whole(i420_buffer_size(crop.width, crop.height));
    convert_to_i420(frame, crop, scratch.data(), whole.data());
    i420_scaler whole_scaler;
    ASSERT_TRUE(whole_scaler.init(crop.width, crop.height, c.out_w, c.out_h));
    bytes expected(i420_buffer_size(c.out_w, c.out_h));
    // The reference takes the two steps apart, with init's default band count, so the streamed
    // results are held to a picture made without interleaving.
    whole_scaler.scale(whole.data(), expected.data());
    // Bands share the output rows; 7 leaves some of a small picture's
    // bands with no chroma rows.
    for (int bands : {1, 3, 7}) {
      i420_scaler scaler;
      ASSERT_TRUE(scaler.init(crop.width, crop.height, c.out_w, c.out_h, bands));
      bytes streamed(expected.size(), 0x5A);
      convert_to_scaled_i420(frame, crop, scaler, scratch.data(), streamed.data());
      EXPECT_EQ(streamed, expected)
          << c.in_w << "x" << c.in_h << " to " << c.out_w << ", " << bands << " bands";
      // The scaler's state is per picture: a second one comes out the same.
      convert_to_scaled_i420(frame, crop, scaler, scratch.data(), streamed.data());
      EXPECT_EQ(streamed, expected) << c.in_w << "x" << c.in_h << " again";
    }
  }
}

}  // namespace
