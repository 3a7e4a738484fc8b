// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/nal_unit.h"

#include <gtest/gtest.h>

#include "server/stream_settings.h"

namespace {

struct nal_case {
  const char* name;
  uint8_t h265;
  // An H.264 header is one byte, so the second is filler there; H.265 uses both.
  uint8_t header[2];
  // H.264 keeps the type in the low five bits, 0x65 & 0x1F = 5. H.265 keeps it in the six bits
  // above the lowest, 0x26 >> 1 = 19.
  uint8_t type;
  bool slice;
  bool idr;
  bool parameter_set;
};

void PrintTo(const nal_case& c, std::ostream* out) { *out << c.name; }

// The last test picks rows 2, 7 and 9 by index, so new rows belong at the end.
const nal_case nal_cases[] = {
    {"H264Slice", 0, {0x41, 0}, 1, true, false, false},
    {"H264Idr", 0, {0x65, 0}, 5, true, true, false},
    {"H264Sps", 0, {0x67, 0}, 7, false, false, true},
    {"H264Pps", 0, {0x68, 0}, 8, false, false, true},
    {"H264Sei", 0, {0x06, 0}, 6, false, false, false},
    {"H265Trail", 1, {0x02, 0x01}, 1, true, false, false},
    {"H265IdrWithLeading", 1, {0x26, 0x01}, 19, true, true, false},
    {"H265Vps", 1, {0x40, 0x01}, 32, false, false, true},
    {"H265Sps", 1, {0x42, 0x01}, 33, false, false, true},
    {"H265Pps", 1, {0x44, 0x01}, 34, false, false, true},
    {"H265PrefixSei", 1, {0x4E, 0x01}, 39, false, false, false},
};

// The codec is a global setting, so the fixture puts it back after each case; otherwise later
// tests would depend on the order they run in.
class NalUnitTest : public testing::TestWithParam<nal_case> {
 protected:
  void SetUp() override { saved_ = use_h265; }
  void TearDown() override { use_h265 = saved_; }
  uint8_t saved_ = 0;
};

TEST_P(NalUnitTest, ClassifiedInTheStreamsCodec) {
  const nal_case& c = GetParam();
  // Has to come first: the functions below take no codec argument, and the same byte means another
  // type in the other codec.
  use_h265 = c.h265;
  const uint8_t type = nal_unit_type(c.header);
  EXPECT_EQ(type, c.type);
  EXPECT_EQ(nal_header_size(), c.h265 ? 2u : 1u);
  EXPECT_EQ(is_slice_type(type), c.slice);
  EXPECT_EQ(is_idr_type(type), c.idr);
  EXPECT_EQ(is_parameter_set_type(type), c.parameter_set);
  parameter_set_kind kind;
  // Here the return value alone is compared; which kind comes out is checked in the last test.
  EXPECT_EQ(parameter_set_kind_of(c.header, kind), c.parameter_set);
}

INSTANTIATE_TEST_SUITE_P(Units, NalUnitTest, testing::ValuesIn(nal_cases),
                         [](const testing::TestParamInfo<nal_case>& info) {
                           return info.param.name;
                         });

TEST(NalUnitKindTest, EachParameterSetHasItsKind) {
  // This test does not use the fixture, so it saves and restores the codec itself.
  const uint8_t saved = use_h265;
  parameter_set_kind kind;
  use_h265 = 0;
  ASSERT_TRUE(parameter_set_kind_of(nal_cases[2].header, kind));
  EXPECT_EQ(kind, parameter_set_kind::sps);
  use_h265 = 1;
  ASSERT_TRUE(parameter_set_kind_of(nal_cases[7].header, kind));
  EXPECT_EQ(kind, parameter_set_kind::vps);
  ASSERT_TRUE(parameter_set_kind_of(nal_cases[9].header, kind));
  EXPECT_EQ(kind, parameter_set_kind::pps);
  use_h265 = saved;
}

}  // namespace
