// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stream/access_unit_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "server/pump_wakeup.h"
#include "server/rtsp_stream.h"
#include "stream/frame_intake.h"
#include "stream/frame_queue.h"
#include "stream/h264_test_support.h"
#include "stream/stream_pipeline.h"
#include "util/clock.h"

namespace {

using bytes = std::vector<uint8_t>;
using steady = std::chrono::steady_clock;

// Small pictures keep encoding quick even under emulation, where the timing
// behaviour is checked too.
constexpr int width = 64, height = 48;

// Owns the units of one fetch and releases them at scope end, so decoding has to happen while it
// lives. Copying is deleted because two copies would release the same pointers. The zeroed slots
// keep the destructor valid when a fetch delivers nothing.
struct fetched {
  int count = 0;
  uint32_t timestamp = 0;
  nal_unit_slot slots[NAL_SLOT_COUNT] = {};
  fetched() = default;
  fetched(const fetched&) = delete;
  ~fetched() { release_nal_units(slots); }
};

int fetch(fetched& out, int32_t mode) {
  uint32_t build = 99;
  out.count = fetch_access_unit(pipeline.main, out.slots, &out.timestamp, &build, mode);
  EXPECT_EQ(build, main_stream().parameter_sets.generation());
  return out.count;
}

// The instants (now_milliseconds) the push began and ended.
struct push_window {
  uint32_t from, to;
  bool holds(uint32_t instant) const { return instant - from <= to - from; }
};

push_window push_grey(uint8_t level) {
  const bytes frame(size_t(width) * height, level);
  const auto from = uint32_t(fine_milliseconds());
  pushback_frame(frame.data(), width, height, width, height, 8, 8, 1);
  return {from, uint32_t(fine_milliseconds())};
}

double elapsed_ms(steady::time_point since) {
  return std::chrono::duration<double, std::milli>(steady::now() - since).count();
}

class AccessUnitSourceTest : public ::testing::Test {
 protected:
  // Tearing down first as well gives a test an empty pipeline even if other code in the same
  // process left one built.
  void SetUp() override { teardown_pipeline(); }
  void TearDown() override { teardown_pipeline(); }
};

TEST_F(AccessUnitSourceTest, ParameterSetsRightAfterABuild) {
  push_grey(128);
  fetched ps;
  // No access unit has been fetched yet: the push alone must make both sets available, type 7
  // (SPS) ahead of type 8 (PPS).
  ASSERT_EQ(fetch(ps, fetch_mode_parameter_sets), 2);
  EXPECT_EQ(test_support::nal_type(ps.slots[0]), 7);
  EXPECT_EQ(test_support::nal_type(ps.slots[1]), 8);
}

TEST_F(AccessUnitSourceTest, NothingBeforeTheFirstFrameHoweverLongItTakes) {
  push_grey(128);
  {
    std::lock_guard<std::mutex> hold(pipeline.main.pipeline_mutex);
    pipeline.main.queue->recycle(pipeline.main.queue->pop());  // built, but the queue is empty
  }
  fetched first;
  EXPECT_EQ(fetch(first, fetch_mode_access_unit), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(70));
  fetched later;
  EXPECT_EQ(fetch(later, fetch_mode_access_unit), 0);
  const push_window pushed = push_grey(10);
  fetched picture;
  EXPECT_GT(fetch(picture, fetch_mode_access_unit), 0);
  EXPECT_TRUE(pushed.holds(picture.timestamp)) << "the instant of its push, not of the build";
}

TEST_F(AccessUnitSourceTest, EachFetchCarriesThePictureJustPushed) {
  test_support::h264_decoder decoder;
  push_window pushed = push_grey(0);
  fetched ps;
  ASSERT_EQ(fetch(ps, fetch_mode_parameter_sets), 2);
  decoder.decode(ps.slots, ps.count);

  const uint8_t levels[] = {0, 255, 40, 200, 128};
  for (size_t i = 0; i < sizeof levels; ++i) {
    if (i > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pushed = push_grey(levels[i]);
    }
    fetched au;
    ASSERT_GT(fetch(au, fetch_mode_access_unit), 0) << "picture " << i;
    EXPECT_TRUE(pushed.holds(au.timestamp)) << "picture " << i;
    const AVFrame* picture = decoder.decode(au.slots, au.count);
    ASSERT_NE(picture, nullptr) << "picture " << i;
    // Video range luma of a grey level l is 16 + l * 219 / 255.
    EXPECT_NEAR(test_support::mean_luma(picture), 16 + levels[i] * 219.0 / 255.0, 3.0)
        << "picture " << i;
  }
}

TEST_F(AccessUnitSourceTest, OneFrameThenSilenceRepeatsAboutEvery50Ms) {
  const push_window pushed = push_grey(90);
  struct encode {
    double called_ms, returned_ms;
    uint32_t timestamp;
  };
  std::vector<encode> encodes;
  const steady::time_point start = steady::now();
  while (elapsed_ms(start) < 420) {
    // The interval runs from the start of one encoding call to the next.
    const double called = elapsed_ms(start);
    fetched au;
    if (fetch(au, fetch_mode_access_unit) > 0)
      encodes.push_back({called, elapsed_ms(start), au.timestamp});
    wait_for_frame_or_deadline(pipeline.main, 100);
  }
  ASSERT_GE(encodes.size(), 4u);
  EXPECT_LE(encodes.size(), 10u);
  EXPECT_LT(encodes[0].called_ms, 40.0) << "the new frame is encoded at once";
  EXPECT_TRUE(pushed.holds(encodes[0].timestamp));
  for (size_t i = 1; i < encodes.size(); ++i) {
    const encode &previous = encodes[i - 1], &current = encodes[i];
    EXPECT_GE(current.called_ms - previous.called_ms, 45.0) << "repeat " << i;
    // Due 50 ms after the previous start, or at once when encoding took longer.
    const double due = std::max(previous.called_ms + 50, previous.returned_ms);
    EXPECT_LT(current.called_ms - due, 100.0) << "repeat " << i;
    EXPECT_GT(current.timestamp, previous.timestamp) << "repeat " << i;
  }
  // A repeat's timestamp is the instant it was taken; the first picture's
  // is its push's, before the encoder opened: measure from the first repeat.
  EXPECT_NEAR(double(encodes.back().timestamp - encodes[1].timestamp),
              encodes.back().called_ms - encodes[1].called_ms, 40.0);
}

TEST_F(AccessUnitSourceTest, FramesEvery10MsAreEncodedOnceWithoutRepeats) {
  // Every frame has its own grey level, so a repeat would decode to the
  // level of the picture before it.
  constexpr int frames = 30;
  constexpr int level_step = 8;
  std::atomic<bool> done{false};
  double longest_gap_ms = 0;
  test_support::h264_decoder decoder;
  push_grey(0);
  fetched ps;
  ASSERT_EQ(fetch(ps, fetch_mode_parameter_sets), 2);
  decoder.decode(ps.slots, ps.count);
  std::thread host([&] {
    steady::time_point previous = steady::now();
    for (int i = 1; i < frames; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      push_grey(uint8_t(i * level_step));
      longest_gap_ms = std::max(longest_gap_ms, elapsed_ms(previous));
      previous = steady::now();
    }
    done = true;
  });
  std::vector<int> levels;
  for (;;) {
    const bool last_round = done;
    fetched au;
    if (fetch(au, fetch_mode_access_unit) > 0) {
      const AVFrame* picture = decoder.decode(au.slots, au.count);
      ASSERT_NE(picture, nullptr);
      const double level = (test_support::mean_luma(picture) - 16) * 255.0 / 219.0;
      levels.push_back(int(level / level_step + 0.5));
    }
    std::lock_guard<std::mutex> hold(pipeline.main.pipeline_mutex);
    if (last_round && pipeline.main.queue->ready_count() == 0) break;
  }
  host.join();
  if (longest_gap_ms > 40)
    GTEST_SKIP() << "the host thread was held up for " << longest_gap_ms << " ms";
  for (size_t i = 1; i < levels.size(); ++i)
    EXPECT_GT(levels[i], levels[i - 1]) << "picture " << i << " is a repeat or out of order";
  // A slow machine drops frames at the full queue; a fast one takes them all.
  EXPECT_GE(levels.size(), 2u);
}

TEST_F(AccessUnitSourceTest, TheFrameKeptForRepeatsIsNeverHandedToTheNextPush) {
  test_support::h264_decoder decoder;
  push_grey(0);
  fetched ps;
  ASSERT_EQ(fetch(ps, fetch_mode_parameter_sets), 2);
  decoder.decode(ps.slots, ps.count);
  const uint8_t levels[] = {0, 230, 30, 180};
  for (size_t i = 0; i < sizeof levels; ++i) {
    if (i > 0) push_grey(levels[i]);
    fetched au;
    ASSERT_GT(fetch(au, fetch_mode_access_unit), 0) << "picture " << i;
    {
      // Every spare buffer the next pushes could take.
      std::lock_guard<std::mutex> hold(pipeline.main.pipeline_mutex);
      uint8_t* spares[frame_queue::free_limit];
      for (uint8_t*& spare : spares) {
        spare = pipeline.main.queue->acquire();
        EXPECT_NE(spare, pipeline.main.last_frame) << "picture " << i;
      }
      for (uint8_t* spare : spares) pipeline.main.queue->recycle(spare);
    }
    // A push of another level in between is what a shared buffer would show.
    if (i + 1 < sizeof levels) {
      push_grey(uint8_t(255 - levels[i]));
      std::lock_guard<std::mutex> hold(pipeline.main.pipeline_mutex);
      pipeline.main.queue->recycle(pipeline.main.queue->pop());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    fetched repeat;
    ASSERT_GT(fetch(repeat, fetch_mode_access_unit), 0) << "repeat " << i;
    decoder.decode(au.slots, au.count);
    const AVFrame* picture = decoder.decode(repeat.slots, repeat.count);
    ASSERT_NE(picture, nullptr) << "repeat " << i;
    EXPECT_NEAR(test_support::mean_luma(picture), 16 + levels[i] * 219.0 / 255.0, 3.0)
        << "repeat " << i;
  }
}

TEST_F(AccessUnitSourceTest, AfterTeardownBothModesGiveNothingUntilTheNextFrame) {
  push_grey(50);
  {
    fetched au;
    ASSERT_GT(fetch(au, fetch_mode_access_unit), 0);
  }
  teardown_pipeline();
  for (int round = 0; round < 2; ++round) {
    fetched ps, au;
    EXPECT_EQ(fetch(ps, fetch_mode_parameter_sets), 0);
    EXPECT_EQ(fetch(au, fetch_mode_access_unit), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  const push_window pushed = push_grey(50);
  fetched ps, au;
  EXPECT_EQ(fetch(ps, fetch_mode_parameter_sets), 2);
  EXPECT_GT(fetch(au, fetch_mode_access_unit), 0);
  EXPECT_TRUE(pushed.holds(au.timestamp)) << "a new build's picture has its push's instant";
}

TEST_F(AccessUnitSourceTest, WaitReturnsWhenAFrameIsPushed) {
  // Built, but nothing ever encoded: no repeat can end the wait.
  push_grey(1);
  {
    std::lock_guard<std::mutex> hold(pipeline.main.pipeline_mutex);
    pipeline.main.queue->recycle(pipeline.main.queue->pop());
  }
  wait_for_frame_or_deadline(pipeline.main, 0);  // consume the wake-up of the first push
  const steady::time_point start = steady::now();
  std::thread host([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    push_grey(2);
  });
  wait_for_frame_or_deadline(pipeline.main, 2000);
  const double waited = elapsed_ms(start);
  host.join();
  EXPECT_LT(waited, 1000.0) << "slept through the push";
}

TEST_F(AccessUnitSourceTest, WaitEndsAtTheRepeatOrTheLimit) {
  // No pipeline: only the limit ends the wait.
  wait_for_frame_or_deadline(pipeline.main, 0);
  steady::time_point start = steady::now();
  wait_for_frame_or_deadline(pipeline.main, 80);
  EXPECT_GE(elapsed_ms(start), 75.0);
  EXPECT_LT(elapsed_ms(start), 1000.0);

  push_grey(1);
  start = steady::now();
  fetched au;
  ASSERT_GT(fetch(au, fetch_mode_access_unit), 0);
  wait_for_frame_or_deadline(pipeline.main, 0);
  wait_for_frame_or_deadline(pipeline.main, 2000);
  EXPECT_GE(elapsed_ms(start), 45.0);
  EXPECT_LT(elapsed_ms(start), 1000.0) << "the repeat deadline did not end the wait";
}

TEST_F(AccessUnitSourceTest, NoRepeatWhileANewPictureIsBeingConverted) {
  push_grey(1);
  fetched first;
  ASSERT_GT(fetch(first, fetch_mode_access_unit), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // a repeat is due
  pipeline.main.picture_converting = true;
  fetched held;
  EXPECT_EQ(fetch(held, fetch_mode_access_unit), 0) << "repeated over the picture on its way";
  wait_for_frame_or_deadline(pipeline.main, 0);  // takes the push's wake-up
  const steady::time_point start = steady::now();
  wait_for_frame_or_deadline(pipeline.main, 80);
  EXPECT_GE(elapsed_ms(start), 75.0) << "the due repeat ended the wait";
  pipeline.main.picture_converting = false;
  fetched repeat;
  EXPECT_GT(fetch(repeat, fetch_mode_access_unit), 0) << "no repeat once the conversion ended";
}

TEST(ReleaseNalUnits, FreesDataAndTails) {
  nal_unit_slot slots[NAL_SLOT_COUNT] = {};
  slots[0].data = static_cast<uint8_t*>(std::malloc(8));
  slots[0].tail_data = static_cast<uint8_t*>(std::malloc(8));
  // Tail without data, behind empty slots: the release must check both pointers separately and
  // must not stop at the first empty slot.
  slots[5].tail_data = static_cast<uint8_t*>(std::malloc(8));
  release_nal_units(slots);  // the leak checker of the sanitizer build verifies
  SUCCEED();
}

}  // namespace
