// SPDX-License-Identifier: LGPL-2.1-or-later
// Scaling of the pipeline's I420 pictures from the crop's size to the output
// size: a separable triangle filter (bilinear, widened to the ratio when it
// shrinks, so fine detail averages instead of aliasing), rows first into a
// 16-bit row, then columns. Fixed-point throughout, so the vector kernels and
// the plain code give the same bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "util/cpu_features.h"

// Where one direction of one plane takes its samples: output i reads taps
// samples from start[i], weighted by weights[i * taps ...] (sum 1 << 14).
// Windows past an edge fold onto the edge sample and then shift inside; only
// the taps added to round the count up read past the source, with weight 0.
struct scale_filter {
  int32_t taps = 0;
  std::vector<int32_t> start;
  std::vector<int16_t> weights;
  // Outputs [pairs_first, pairs_end) come in pairs, each pair's windows 3
  // samples on from the pair before's, with the same weights and at most 3
  // taps of weight: a shrink by 1.5, which a 3:2 kernel takes at a fixed
  // phase. Empty when the filter has no such run.
  int32_t pairs_first = 0, pairs_end = 0;
  // Outputs [halves_first, halves_end) each take 4 taps 2 samples on from
  // the output before's, with the same weights: a shrink by 2 (the
  // sub-stream's 720 to 360), which a 2:1 kernel takes at a fixed phase.
  int32_t halves_first = 0, halves_end = 0;
};

constexpr int scale_weight_bits = 14;
// The row pass keeps this many bits below a sample's unit.
constexpr int scale_row_fraction_bits = 6;

// The filter for source_size samples to target_size, with output sample i
// centred on source position (i + 0.5) x ratio - 0.5. ratio is the luma
// plane's, so chroma planes stay sited with their luma. taps is rounded up to
// a multiple of round_taps_to (the column kernels take 4 at a time).
scale_filter make_scale_filter(int32_t source_size, int32_t target_size, double ratio,
                               int32_t round_taps_to);

// The row pass: taps source rows, weighted, into one 16-bit row with
// scale_row_fraction_bits below the unit.
void scale_rows(const uint8_t* const* rows, const int16_t* weights, int32_t taps, int32_t width,
                int16_t* out, vector_kernels kernels);
// The column pass: one 16-bit row to width output samples.
void scale_columns(const int16_t* row, const scale_filter& filter, int32_t width, uint8_t* out,
                   vector_kernels kernels);

// Scales I420 pictures (planes without row padding, as layout_of_i420) of
// one size to another, one picture at a time. Built once per size pair;
// scaling then neither allocates nor fails.
//
// The source rows may come in as they are made, so a picture never has to
// exist at the source size. The output rows split into bands that may run on
// threads of their own: for a band, begin_band, then for each of its row
// pairs of the source (pairs_of_band), in order, write the rows where
// ring_row says and call scale_ready_rows, which writes every output row of
// the band whose source rows are all in. A ring per band keeps the few source
// rows still needed.
class i420_scaler {
 public:
  // False when the sizes are not positive or memory runs out.
  bool init(int32_t source_width, int32_t source_height, int32_t target_width,
            int32_t target_height, int bands = 1);
  int bands() const { return int(bands_.size()); }

  struct pair_range {
    int32_t first, end;
  };
  // The source row pairs a band needs, in its order.
  pair_range pairs_of_band(int band) const;
  void begin_band(int band);
  // Where the band puts source row `row` of plane 0 (Y), 1 (U) or 2 (V).
  uint8_t* ring_row(int band, int plane, int32_t row);
  // Source rows below luma_rows of Y and below chroma_rows of U and V are in;
  // target is the output picture.
  void scale_ready_rows(int band, int32_t luma_rows, int32_t chroma_rows, uint8_t* target);

  // A whole source picture at once, on the caller's thread.
  void scale(const uint8_t* source, uint8_t* target);
  // The same for an area of a larger I420 picture (planes without row
  // padding), the scaler's source size, at even x and y inside it.
  struct picture_window {
    int32_t picture_width, picture_height;
    int32_t x, y;
  };
  void scale_window(const uint8_t* picture, const picture_window& window, uint8_t* target);

 private:
  struct plane_filters {
    scale_filter columns;
    scale_filter rows;
  };
  struct plane_geometry {
    int32_t source_width;
    int32_t target_width;
    int32_t target_height;
    uint32_t target_offset;
  };
  struct band_state {
    std::vector<int16_t> row;
    std::vector<const uint8_t*> source_rows;
    std::vector<uint8_t> rings[3];
    int32_t next_row[3];
  };
  plane_geometry geometry(int plane) const;
  const plane_filters& filters(int plane) const { return plane == 0 ? luma_ : chroma_; }
  // The band's share of the plane's output rows.
  pair_range rows_of_band(int band, int plane) const;
  // Output row y of the plane from the source rows in the band's source_rows.
  void scale_row(band_state& band, int plane, int32_t y, uint8_t* target);

  int32_t source_width_ = 0, source_height_ = 0, target_width_ = 0, target_height_ = 0;
  plane_filters luma_;
  plane_filters chroma_;
  plane_geometry planes_[3] = {};
  int32_t ring_rows_[3] = {};
  std::vector<band_state> bands_;
  vector_kernels kernels_ = vector_kernels::none;
};
