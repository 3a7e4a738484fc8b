// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/keyframe_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One moment of a script: what is asked at it (s: a viewer starts, l: a
// loss, k: an IDR went out in its turn, nothing), and whether the pacer
// grants an IDR then.
struct moment {
  // Passed to the pacer as its clock, so nothing here waits. Times go up within each script.
  uint64_t at_ms;
  // One letter for each event, in order; "sss" is three viewers at the same moment.
  const char* events;
  bool granted;
};

struct pacing_case {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::vector<moment> script;
};

// googletest finds this by argument type and prints the name instead of the bytes of the struct.
void PrintTo(const pacing_case& c, std::ostream* out) { *out << c.name; }

class KeyframePacing : public testing::TestWithParam<pacing_case> {};

TEST_P(KeyframePacing, GrantsInTurn) {
  // One pacer for the whole script, since a grant depends on what earlier moments asked and got.
  keyframe_pacer pacer;
  for (const moment& m : GetParam().script) {
    for (const char* e = m.events; *e; ++e) {
      if (*e == 's') pacer.ask(keyframe_cause::viewer_started);
      if (*e == 'l') pacer.ask(keyframe_cause::loss_reported);
      if (*e == 'k') pacer.keyframe_sent();
    }
    // Asked at each moment, even one without events: a request that came too soon is granted by a
    // later call, not by itself.
    EXPECT_EQ(pacer.grant(m.at_ms), m.granted) << "at " << m.at_ms << " ms";
  }
}

// Grants for viewers are 200 ms apart and those for losses 1000 ms. In
// ViewerWhileALossWaitsRepairsIt the grant at 1600 also settles the loss of 1500, so 2000 gives
// nothing and the next loss is granted at 2600.
INSTANTIATE_TEST_SUITE_P(
    Scripts, KeyframePacing,
    testing::Values(
        pacing_case{"NothingAskedNothingGranted", {{0, "", false}, {5000, "", false}}},
        pacing_case{"FirstViewerAtOnce", {{1000, "s", true}, {1001, "", false}}},
        pacing_case{"ViewersTogetherCostOne",
                    {{1000, "sss", true},
                     {1040, "s", false},
                     {1080, "s", false},
                     {1200, "", true},
                     {1240, "", false}}},
        pacing_case{"ViewerTooSoonWaitsForItsTurn",
                    {{1000, "s", true}, {1100, "s", false}, {1199, "", false}, {1200, "", true}}},
        pacing_case{"LossesAtMostOnceASecond",
                    {{1000, "l", true},
                     {1200, "l", false},
                     {1600, "l", false},
                     {1999, "", false},
                     {2000, "", true},
                     {2100, "", false}}},
        pacing_case{"ViewerBetweenLossesLeavesTheirPace",
                    {{1000, "l", true},
                     {1300, "s", true},
                     {1400, "l", false},
                     {1999, "", false},
                     {2000, "", true}}},
        pacing_case{"ViewerWhileALossWaitsRepairsIt",
                    {{1000, "l", true},
                     {1500, "l", false},
                     {1600, "s", true},
                     {2000, "", false},
                     {2600, "l", true}}},
        pacing_case{
            "IdrInTurnAnswersWhatWaits",
            {{1000, "s", true}, {1100, "sl", false}, {1150, "k", false}, {3000, "", false}}}),
    [](const testing::TestParamInfo<pacing_case>& info) { return info.param.name; });

}  // namespace
