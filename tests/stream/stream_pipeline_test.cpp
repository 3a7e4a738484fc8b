// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/stream_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "server/pump_wakeup.h"
#include "server/rtsp.h"
#include "server/rtsp_stream.h"
#include "stream/access_unit_source.h"
#include "stream/frame_intake.h"

namespace {

// Filled by record_event. Its address also serves as the callback's context, so the callback can
// check that the registered pointer comes back unchanged.
std::vector<int32_t> events;
void record_event(int32_t event, void* context) {
  EXPECT_EQ(context, &events);
  events.push_back(event);
}

// The pipeline and the main stream are shared by the whole process, so they are torn down before
// and after each test, and no test sees another's encoder, queue or parameter sets.
class StreamPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    teardown_pipeline();
    events.clear();
  }
  void TearDown() override {
    teardown_pipeline();
    // Takes the callback off, so that a later test's events do not land in the list.
    set_stream_event_callback(nullptr, nullptr);
  }
  static void build() {
    // One pixel of three bytes is enough input: it is scaled to an output of 64x48, and the push
    // builds the pipeline.
    const uint8_t pixel[3] = {};
    pushback_frame(pixel, 1, 1, 64, 48, 8, 8, 3);
  }
};

TEST_F(StreamPipelineTest, EventFiresOncePerBuild) {
  set_stream_event_callback(record_event, &events);
  notify_stream_event(false);
  EXPECT_TRUE(events.empty()) << "no event before the first build";

  // expected is the whole list since the test began, not the events that this step adds.
  struct step {
    bool rebuild;
    bool no_data;
    std::vector<int32_t> expected;
  };
  const step steps[] = {
      {true, false, {VLRTSP_EVENT_STREAM_FLOWING}},
      {false, false, {VLRTSP_EVENT_STREAM_FLOWING}},
      {false, true, {VLRTSP_EVENT_STREAM_FLOWING}},
      {true, true, {VLRTSP_EVENT_STREAM_FLOWING, VLRTSP_EVENT_NO_DATA}},
      {true,
       false,
       {VLRTSP_EVENT_STREAM_FLOWING, VLRTSP_EVENT_NO_DATA, VLRTSP_EVENT_STREAM_FLOWING}},
  };
  for (const auto& s : steps) {
    // A rebuild allows one more event. Steps 2 and 3 skip it and add nothing, although step 3
    // reports no data; step 4 rebuilds and adds VLRTSP_EVENT_NO_DATA.
    if (s.rebuild) {
      teardown_pipeline();
      build();
    }
    notify_stream_event(s.no_data);
    EXPECT_EQ(events, s.expected);
  }
}

TEST_F(StreamPipelineTest, NullCallbackIsNeverCalled) {
  set_stream_event_callback(nullptr, nullptr);
  build();
  notify_stream_event(false);
  // The build counts as notified even though there was no callback to tell.
  EXPECT_TRUE(pipeline.event_notified);
}

TEST_F(StreamPipelineTest, TeardownEmptiesEverythingButKeepsThePayloadLimit) {
  const uint8_t pixels[2 * 2 * 3] = {};
  pushback_frame(pixels, 2, 2, 320, 240, 8, 8, 3);
  const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1F};
  main_stream().parameter_sets.store(parameter_set_kind::sps, sps, sizeof sps);
  // The two bytes are the start of the SPS array. The cache does not look at the contents, and the
  // test needs no more than both entries filled.
  main_stream().parameter_sets.store(parameter_set_kind::pps, sps, 2);

  teardown_pipeline();
  EXPECT_TRUE(pipeline.pipeline_ready);
  EXPECT_EQ(pipeline.main.encoder, nullptr);
  EXPECT_EQ(pipeline.main.queue, nullptr);
  EXPECT_EQ(pipeline.main.last_frame, nullptr);
  // With the stored sizes at 0 the next push differs from them even when it repeats the old
  // geometry, which the end of this test relies on.
  EXPECT_EQ(pipeline.input_width, 0);
  EXPECT_EQ(pipeline.output_height, 0);
  EXPECT_EQ(main_stream().hub.payload_limit, 200);
  EXPECT_FALSE(main_stream().parameter_sets.has_sps_and_pps());
  main_stream().hub.payload_limit = 1440;

  // The same geometry as before the tear-down builds again.
  pushback_frame(pixels, 2, 2, 320, 240, 8, 8, 3);
  EXPECT_NE(pipeline.main.queue, nullptr);
}

TEST_F(StreamPipelineTest, ParameterSetCacheStoresCopiesAndClears) {
  const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1F};
  const uint8_t pps[] = {0x68, 0xCE};
  const uint8_t vps[] = {0x40, 0x01};
  parameter_set_copy copy;
  // copy fails as long as the SPS or PPS is missing; the VPS may be absent, as in H.264, and then
  // comes back empty.
  EXPECT_FALSE(main_stream().parameter_sets.copy(copy));

  EXPECT_TRUE(main_stream().parameter_sets.store(parameter_set_kind::sps, sps, sizeof sps));
  EXPECT_FALSE(main_stream().parameter_sets.has_sps_and_pps());
  EXPECT_TRUE(main_stream().parameter_sets.store(parameter_set_kind::pps, pps, sizeof pps));
  EXPECT_TRUE(main_stream().parameter_sets.has_sps_and_pps());
  EXPECT_TRUE(main_stream().parameter_sets.copy(copy));
  EXPECT_EQ(copy.sps, std::vector<uint8_t>(sps, sps + sizeof sps));
  EXPECT_EQ(copy.pps, std::vector<uint8_t>(pps, pps + sizeof pps));
  EXPECT_TRUE(copy.vps.empty());

  EXPECT_TRUE(main_stream().parameter_sets.store(parameter_set_kind::vps, vps, sizeof vps));
  // Stores the PPS bytes as the SPS. The lengths differ, 4 bytes before and 2 now, so leftovers of
  // the old entry would show in the comparison.
  EXPECT_TRUE(main_stream().parameter_sets.store(parameter_set_kind::sps, pps,
                                                 sizeof pps));  // replaced, old one freed
  EXPECT_TRUE(main_stream().parameter_sets.copy(copy));
  EXPECT_EQ(copy.sps, copy.pps);
  EXPECT_EQ(copy.vps, std::vector<uint8_t>(vps, vps + sizeof vps));

  // Storing nothing returns false and also drops the PPS held so far, so the pair is no longer
  // complete.
  EXPECT_FALSE(main_stream().parameter_sets.store(parameter_set_kind::pps, nullptr, 0));
  EXPECT_FALSE(main_stream().parameter_sets.has_sps_and_pps());
  main_stream().parameter_sets.clear();
  EXPECT_FALSE(main_stream().parameter_sets.copy(copy));
  // The failed copy also empties the caller's object, which still held the sets of the earlier
  // copy.
  EXPECT_TRUE(copy.sps.empty());
}

TEST_F(StreamPipelineTest, SetsFetchedBeforeATeardownAreNotStoredAfterIt) {
  const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1F};
  // The number ties parameter sets to the build they were fetched from. A tear-down changes it, so
  // a store that carries the old number is refused and cannot put a dead encoder's sets into the
  // new cache.
  const uint32_t before = main_stream().parameter_sets.generation();
  EXPECT_TRUE(main_stream().parameter_sets.store(parameter_set_kind::sps, sps, sizeof sps, before));
  teardown_pipeline();
  EXPECT_FALSE(
      main_stream().parameter_sets.store(parameter_set_kind::pps, sps, sizeof sps, before));
  parameter_set_copy copy;
  main_stream().parameter_sets.copy(copy);
  EXPECT_TRUE(copy.sps.empty());
  EXPECT_TRUE(copy.pps.empty());
  // The same bytes are accepted with the current number, so the refusal above came from the number
  // alone.
  EXPECT_TRUE(main_stream().parameter_sets.store(parameter_set_kind::pps, sps, sizeof sps,
                                                 main_stream().parameter_sets.generation()));
}

TEST_F(StreamPipelineTest, PushResetAndPullOnThreeThreadsAtOnce) {
  // The host may reset (or finish) on one thread while it pushes on
  // another and the pump pulls; the sanitizer builds check the locking.
  std::atomic<bool> stop{false};
  // Stands in for the server's pump: it asks for parameter sets until the cache has both, and for
  // pictures from then on.
  std::thread pump([&] {
    while (!stop) {
      nal_unit_slot slots[NAL_SLOT_COUNT] = {};
      uint32_t timestamp = 0, build = 0;
      const int32_t mode = main_stream().parameter_sets.has_sps_and_pps()
                               ? fetch_mode_access_unit
                               : fetch_mode_parameter_sets;
      // Read before the fetch. If a tear-down falls between fetch and store, the store sees an old
      // number and refuses; read afterwards, the number would let old sets pass as new.
      const uint32_t generation = main_stream().parameter_sets.generation();
      const int count = fetch_access_unit(pipeline.main, slots, &timestamp, &build, mode);
      if (mode == fetch_mode_parameter_sets && count == 2) {
        // The cache holds units without their 4-byte start code, hence + 4 and - 4.
        main_stream().parameter_sets.store(parameter_set_kind::sps, slots[0].data + 4,
                                           slots[0].size - 4, generation);
        main_stream().parameter_sets.store(parameter_set_kind::pps, slots[1].data + 4,
                                           slots[1].size - 4, generation);
      }
      release_nal_units(slots);
      // The wait has a deadline, so the loop looks at stop again even when no frame arrives.
      if (count == 0) wait_for_frame_or_deadline(pipeline.main, 20);
    }
  });
  std::thread resetter([&] {
    while (!stop) {
      // A reset every 7 ms against a push about every millisecond falls between the pushes at
      // changing points.
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
      teardown_pipeline();
    }
  });
  const std::vector<uint8_t> grey(64 * 48, 100);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(400); ++i) {
    const int32_t out_w = i % 3 == 0 ? 32 : 64;  // every third frame rebuilds
    // The outputs are 32x24 and 64x48, so the size changes on the way down and again on the way
    // back up.
    pushback_frame(grey.data(), 64, 48, out_w, out_w * 3 / 4, 8, 8, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  // stop is set first: a pump woken before that could go back to waiting.
  wake_pump();
  pump.join();
  resetter.join();

  // Whatever state the storm left, the next picture streams again.
  main_stream().parameter_sets.clear();
  pushback_frame(grey.data(), 64, 48, 64, 48, 8, 8, 1);
  nal_unit_slot slots[NAL_SLOT_COUNT] = {};
  uint32_t timestamp = 0, build = 0;
  // Fetching the parameter sets does not use up the picture: the second fetch below still gets it
  // from the same push.
  EXPECT_EQ(fetch_access_unit(pipeline.main, slots, &timestamp, &build, fetch_mode_parameter_sets),
            2);
  release_nal_units(slots);
  nal_unit_slot picture[NAL_SLOT_COUNT] = {};
  EXPECT_GT(fetch_access_unit(pipeline.main, picture, &timestamp, &build, fetch_mode_access_unit),
            0);
  release_nal_units(picture);
}

}  // namespace
