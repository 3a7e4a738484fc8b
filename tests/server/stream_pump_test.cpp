// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/stream_pump.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "server/picture_source.h"
#include "server/rtsp_stream.h"
#include "server/stream_settings.h"
#include "stream/access_unit_source.h"
#include "stream/frame_intake.h"
#include "stream/stream_pipeline.h"
#include "stream/substream_setting.h"
#include "tests/lattice/core/line_connection.h"
#include "tests/server/rtp_receiver.h"
#include "util/clock.h"
#include "vlrtsp.h"

namespace {

usys_smartptr<usys_task> sink_task(int32_t op, uint32_t session,
                                   const usys_smartptr<rtsp_sink>& sink = {}, uint8_t paused = 0) {
  return usys_smartptr<usys_task>(new task_sink(main_stream(), op, session, sink, paused));
}

// Atomic because the callback may run on the pump thread while the test thread reads the counts.
std::atomic<int> flowing_events{0};
std::atomic<int> no_data_events{0};

void count_event(int32_t event, void*) {
  if (event == VLRTSP_EVENT_STREAM_FLOWING) ++flowing_events;
  if (event == VLRTSP_EVENT_NO_DATA) ++no_data_events;
}

// Settings and process-wide holders as each test found them.
class pump_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_mode = rtp_transport_mode;
    saved_h265 = use_h265;
    rtp_transport_mode = 0;
    use_h265 = 0;
    set_picture_source(main_stream(), &pipeline_picture_source());
    set_stream_event_callback(count_event, nullptr);
    flowing_events = 0;
    no_data_events = 0;
  }
  void TearDown() override {
    stop_pump_thread();
    pump_thread = nullptr;
    hub.sinks.clear();
    hub.multicast_viewers.clear();
    hub.multicast_sink = nullptr;
    hub.active_count = 0;
    set_picture_source(main_stream(), nullptr);
    set_stream_event_callback(nullptr, nullptr);
    rtp_transport_mode = saved_mode;
    use_h265 = saved_h265;
  }

  // A failed ASSERT in here leaves only this helper: the calling test is marked as failed but goes
  // on.
  void start_pump() {
    pump_thread = new rtsp_pull_thread;
    ASSERT_EQ(pump_thread->start(0), 0);
  }

  rtsp_sink_hub& hub = main_stream().hub;
  int32_t saved_mode = 0;
  uint8_t saved_h265 = 0;
};

// One task and the registry state expected right after it. Steps build on each other, so a wrong
// one usually makes the later ones fail too.
struct task_step {
  int32_t op;
  uint32_t session;
  int sink;  // index into the test's sinks, -1 for none
  uint8_t paused;
  uint32_t active_count;
  std::vector<uint32_t> sessions;  // what the registry holds afterwards
};

using sink_tasks = pump_fixture;

// Checks that repeated or unknown input changes nothing: a second add for session 5 keeps the
// first sink, and removing an absent session or running an undefined operation leaves the count as
// it was.
TEST_F(sink_tasks, RegistryFollowsTheTasks) {
  usys_smartptr<rtsp_sink> sinks[2] = {new rtsp_sink, new rtsp_sink};
  const task_step steps[] = {
      {task_sink::add, 5, 0, 0, 1, {5}},
      {task_sink::add, 5, 1, 0, 1, {5}},  // the first sink stays
      {task_sink::remove, 9, -1, 0, 1, {5}},
      {7, 5, -1, 0, 1, {5}},  // unknown operation
      {task_sink::add, 6, 1, 0, 2, {5, 6}},
      {task_sink::remove, 5, -1, 0, 1, {6}},
      {task_sink::remove, 5, -1, 0, 1, {6}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const task_step& step = steps[i];
    // run() is called directly, so the task acts on the hub in this thread and no pump is needed.
    sink_task(step.op, step.session, step.sink < 0 ? nullptr : sinks[step.sink])->run();
    EXPECT_EQ(hub.active_count.load(), step.active_count);
    std::vector<uint32_t> held;
    for (const auto& entry : hub.sinks) held.push_back(entry.first);
    // The sessions are compared in iteration order, so the registry must yield them ascending.
    EXPECT_EQ(held, step.sessions);
    if (i == 1) {
      EXPECT_EQ(hub.sinks[5], sinks[0]);
    }
  }
  EXPECT_EQ(sinks[0]->ref_count(), 1);  // removed: only the test holds it
}

TEST_F(sink_tasks, PauseWaitsForAKeyframeAfterAGap) {
  usys_smartptr<rtsp_sink> sink(new rtsp_sink);
  sink_task(task_sink::add, 3, sink)->run();
  sink_task(task_sink::set_paused, 3, nullptr, 0)->run();
  EXPECT_EQ(sink->paused, 0);
  EXPECT_EQ(sink->sequence, 0xFFFF);

  // The gap belongs to pausing alone: 100 becomes 100 + 16 = 116 here, and the resume further down
  // leaves 116.
  sink->sequence = 100;
  sink_task(task_sink::set_paused, 3, nullptr, 1)->run();
  EXPECT_EQ(sink->paused, 1);
  EXPECT_EQ(sink->waiting_for_keyframe, 1);
  EXPECT_EQ(sink->sequence, 116);
  sink_task(task_sink::set_paused, 4, nullptr, 1)->run();  // no such session
  sink_task(task_sink::set_paused, 3, nullptr, 0)->run();
  EXPECT_EQ(sink->paused, 0);
  // Resuming does not lift the keyframe gate. A decoder that missed pictures cannot use a P
  // picture that refers to them, so the sink has to wait for an IDR.
  EXPECT_EQ(sink->waiting_for_keyframe, 1);
  EXPECT_EQ(sink->sequence, 116);
  EXPECT_EQ(hub.active_count.load(), 1u);
}

// With no sink of its own, a viewer is just a session number in a set. Pausing takes the number
// out and resuming puts it back, so the count is that of the viewers playing.
TEST_F(sink_tasks, MulticastCountsViewers) {
  rtp_transport_mode = 1;
  const task_step steps[] = {
      {task_sink::add, 3, -1, 0, 1, {3}},        {task_sink::add, 4, -1, 0, 2, {3, 4}},
      {task_sink::set_paused, 3, -1, 1, 1, {4}}, {task_sink::set_paused, 3, -1, 0, 2, {3, 4}},
      {task_sink::remove, 4, -1, 0, 1, {3}},     {task_sink::remove, 9, -1, 0, 1, {3}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const task_step& step = steps[i];
    sink_task(step.op, step.session, nullptr, step.paused)->run();
    EXPECT_EQ(hub.active_count.load(), step.active_count);
    // The set is copied into a vector only so that it can be compared with the expected list.
    EXPECT_EQ(std::vector<uint32_t>(hub.multicast_viewers.begin(), hub.multicast_viewers.end()),
              step.sessions);
  }
  EXPECT_TRUE(hub.sinks.empty());
}

TEST_F(sink_tasks, PostedTasksRunOnThePumpThreadInOrder) {
  start_pump();
  post_sink_task(sink_task(task_sink::add, 1, new rtsp_sink));
  post_sink_task(sink_task(task_sink::add, 2, new rtsp_sink));
  post_sink_task(sink_task(task_sink::remove, 1));
  std::promise<std::thread::id> ran;
  // Tasks run in the order they were posted, so once this last one has run the three before it are
  // done. The promise is captured by reference and has to outlive the task.
  post_sink_task(usys_smartptr<usys_task>(
      new test_support::function_task([&ran] { ran.set_value(std::this_thread::get_id()); })));
  std::future<std::thread::id> on = ran.get_future();
  ASSERT_EQ(on.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(on.get(), std::this_thread::get_id());
  // The hub is read without a lock below, which is allowed only once the pump thread has ended.
  stop_pump_thread();
  ASSERT_EQ(hub.sinks.size(), 1u);
  EXPECT_EQ(hub.sinks.begin()->first, 2u);
  EXPECT_EQ(hub.active_count.load(), 1u);
}

// An exception that left the thread function would end the whole process through std::terminate,
// so the pump has to catch what a task throws. The add posted afterwards shows that the queue is
// still served.
TEST_F(sink_tasks, ATaskThatThrowsIsDroppedAndThePumpGoesOn) {
  start_pump();
  post_sink_task(
      usys_smartptr<usys_task>(new test_support::function_task([] { throw std::bad_alloc(); })));
  post_sink_task(sink_task(task_sink::add, 3, new rtsp_sink));
  std::promise<void> ran;
  post_sink_task(
      usys_smartptr<usys_task>(new test_support::function_task([&ran] { ran.set_value(); })));
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  stop_pump_thread();
  EXPECT_EQ(hub.sinks.count(3), 1u);
}

struct sweep_case {
  const char* name;
  uint8_t failing;
  uint8_t paused;
  uint32_t failing_for;  // seconds
  bool kept;
};

using sweep = pump_fixture;

// A sink is removed when it is failing, is not paused, and has failed for more than 25 s: 25 is
// kept and 26 is not.
TEST_F(sweep, RemovesSinksFailingTooLongWhilePlaying) {
  const sweep_case cases[] = {
      {"failing 30 s while playing", 1, 0, 30, false},
      {"failing 30 s while paused", 1, 1, 30, true},
      {"failing 25 s", 1, 0, 25, true},
      {"failing 26 s", 1, 0, 26, false},
      {"healthy", 0, 0, 30, true},
  };
  // The time is passed in, so 30 s of failure is just failing_since = 5000 - 30 = 4970 and the
  // test need not wait.
  const uint32_t now = 5000;
  std::vector<int> sockets;
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    usys_smartptr<rtsp_sink> sink(new rtsp_sink);
    sink->failing = cases[i].failing;
    sink->paused = cases[i].paused;
    sink->failing_since = now - cases[i].failing_for;
    sink->socket = connected_udp_socket(9);
    // The descriptor is noted apart because the sink is gone after the sweep. The local smart
    // pointer ends with this pass of the loop, which leaves the hub as sole owner.
    sockets.push_back(sink->socket);
    hub.sinks.emplace(i, sink);
  }
  sweep_failing_sinks(hub, now);
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(hub.sinks.count(i) == 1, cases[i].kept);
    // A removed sink is destroyed, which closes its socket.
    EXPECT_EQ(fcntl(sockets[i], F_GETFD) != -1, cases[i].kept);
  }
  // DESCRIBE counts what is left.
  EXPECT_EQ(hub.active_count.load(), 3u);
}

TEST_F(sweep, RunsOnEveryHundredthPassWithSinks) {
  usys_smartptr<rtsp_sink> sink(new rtsp_sink);
  sink->failing = 1;
  sink->failing_since = uint32_t(now_seconds()) - 100;
  hub.sinks.emplace(1, sink);
  hub.active_count = 1;
  for (int pass = 0; pass < 98; ++pass) streaming_step(main_stream());
  EXPECT_EQ(hub.sinks.size(), 1u);
  streaming_step(main_stream());
  EXPECT_TRUE(hub.sinks.empty());
}

// Slots made from byte strings, each NAL unit behind a 4-byte start code. The
// slots point into the object, which must outlive them.
class access_unit {
 public:
  // The tail is a separate buffer that continues the same NAL unit and has no start code. For
  // example add({0x65}, 100, 50) gives a data piece of 4 + 1 + 100 = 105 bytes and a tail of 50.
  access_unit& add(std::vector<uint8_t> header, size_t body_size, size_t tail_size = 0) {
    std::vector<uint8_t> unit = {0, 0, 0, 1};
    unit.insert(unit.end(), header.begin(), header.end());
    // resize fills only the bytes it appends, so the start code and the header stay as written.
    unit.resize(unit.size() + body_size, 0xAB);
    units_.push_back(unit);
    tails_.push_back(std::vector<uint8_t>(tail_size, 0xCD));
    return *this;
  }
  // Takes the bytes as they are, with no start code put in front, for slots that are empty or hold
  // nothing else.
  access_unit& add_raw(std::vector<uint8_t> bytes) {
    units_.push_back(bytes);
    // An empty tail keeps the two lists the same length, since slots() reads both with one index.
    tails_.emplace_back();
    return *this;
  }
  std::vector<nal_unit_slot> slots() {
    std::vector<nal_unit_slot> out(units_.size());
    for (size_t i = 0; i < units_.size(); ++i) {
      // What data() returns for an empty vector is unspecified, so an empty piece is given as an
      // explicit null pointer with size 0.
      out[i].data = units_[i].empty() ? nullptr : units_[i].data();
      out[i].size = uint32_t(units_[i].size());
      out[i].tail_data = tails_[i].empty() ? nullptr : tails_[i].data();
      out[i].tail_size = uint32_t(tails_[i].size());
    }
    return out;
  }

 private:
  std::vector<std::vector<uint8_t>> units_;
  std::vector<std::vector<uint8_t>> tails_;
};

// types and markers run in parallel, one entry for each packet expected in order of arrival; a
// slice split over two packets appears twice.
struct unit_case {
  const char* name;
  bool h265;
  access_unit unit;
  std::vector<uint8_t> types;  // NAL unit type of each packet received
  std::vector<bool> markers;
};

// Looks through fragmentation to the type of the original NAL unit. In H.264 type 28 is a fragment
// (FU-A), whose real type is in the low 5 bits of the second byte. In H.265 the type sits in bits
// 1 to 6, so 0x26 gives 19; type 49 is a fragment and the real type follows the two-byte header.
uint8_t packet_nal_type(const rtp_view& packet, bool h265) {
  if (h265) {
    uint8_t type = (packet.payload[0] >> 1) & 0x3F;
    return type == 49 ? packet.payload[2] & 0x3F : type;
  }
  uint8_t type = packet.payload[0] & 0x1F;
  return type == 28 ? packet.payload[1] & 0x1F : type;
}

// Each client its own transport: a session with a sink is a unicast or
// interleaved viewer, one without watches the group; the count holds both,
// and the group is sent to only while one of its viewers plays.
TEST_F(sink_tasks, EachClientsTransportCountsEveryViewer) {
  rtp_transport_mode = 3;
  udp_receiver own, group;
  hub.multicast_sink = playing_udp_sink(0, group.port());
  sink_task(task_sink::add, 1, playing_udp_sink(1, own.port()))->run();
  sink_task(task_sink::add, 2, nullptr)->run();
  EXPECT_EQ(hub.active_count.load(), 2u);
  EXPECT_EQ(hub.sinks.count(1), 1u);
  EXPECT_EQ(hub.multicast_viewers.count(2), 1u);
  access_unit unit;
  std::vector<nal_unit_slot> slots = unit.add({0x65}, 10).slots();
  send_access_unit(main_stream(), slots.data(), 1, 0);
  EXPECT_EQ(own.drain().size(), 1u);
  EXPECT_EQ(group.drain().size(), 1u);

  sink_task(task_sink::set_paused, 2, nullptr, 1)->run();
  send_access_unit(main_stream(), slots.data(), 1, 40);
  EXPECT_EQ(own.drain().size(), 1u);
  EXPECT_TRUE(group.drain().empty());
  sink_task(task_sink::set_paused, 2, nullptr, 0)->run();
  EXPECT_EQ(hub.multicast_viewers.count(2), 1u);

  sink_task(task_sink::remove, 1)->run();
  sink_task(task_sink::remove, 2)->run();
  EXPECT_EQ(hub.active_count.load(), 0u);
  EXPECT_TRUE(hub.sinks.empty());
  EXPECT_TRUE(hub.multicast_viewers.empty());
}

using access_units = pump_fixture;

// Reads a 32-bit field in network byte order. The bytes are widened before shifting, because a
// byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t word_at(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

// A sender report counts exactly the packets and payload octets the sink
// sent, names the sink's SSRC, and relates the wall clock to the stream's
// clock; removing the sink sends its BYE.
TEST_F(access_units, SenderReportCountsWhatTheSinkSentAndRemovalSaysBye) {
  udp_receiver media, control;
  usys_smartptr<rtsp_sink> sink = playing_udp_sink(7, media.port());
  sink->rtcp_socket = connected_udp_socket(control.port());
  hub.sinks.emplace(7, sink);
  hub.active_count = 1;
  access_unit unit;
  std::vector<nal_unit_slot> slots = unit.add({0x65}, 3000).add({0x65}, 100).slots();
  for (uint32_t ms = 0; ms < 120; ms += 40) send_access_unit(main_stream(), slots.data(), 2, ms);
  const std::vector<rtp_view> got = media.drain();
  uint32_t octets = 0;
  for (const rtp_view& packet : got) octets += uint32_t(packet.payload.size());

  rtcp_instant at;
  at.ntp = ntp_now();
  at.rtp_timestamp = 90 * 80;
  send_rtcp(*sink, at, false);
  std::vector<std::vector<uint8_t>> reports = control.drain_raw();
  ASSERT_EQ(reports.size(), 1u);
  const std::vector<uint8_t>& sr = reports[0];
  ASSERT_TRUE(rtcp_compound_is_valid(sr.data(), sr.size()));
  EXPECT_EQ(sr[1], 200);
  EXPECT_EQ(0, std::memcmp(sr.data() + 4, got[0].ssrc, 4));
  EXPECT_EQ(word_at(sr.data() + 16), 90u * 80);
  EXPECT_EQ(word_at(sr.data() + 20), got.size());
  EXPECT_EQ(word_at(sr.data() + 24), octets);

  // What the receiver sends is read at the next report: RTCP is counted,
  // anything else refused.
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(sink->rtcp_socket, reinterpret_cast<sockaddr*>(&local), &length);
  const rtcp_receipts before = rtcp_received;
  control.send_to(ntohs(local.sin_port), {0x80, 201, 0, 1, 1, 2, 3, 4});
  control.send_to(ntohs(local.sin_port), {0x80, 201, 0, 9, 1, 2, 3, 4});
  send_rtcp(*sink, at, false);
  EXPECT_EQ(rtcp_received.reports - before.reports, 1u);
  EXPECT_EQ(rtcp_received.refused - before.refused, 1u);
  EXPECT_EQ(control.drain_raw().size(), 1u);

  sink_task(task_sink::remove, 7)->run();
  reports = control.drain_raw();
  ASSERT_EQ(reports.size(), 1u);
  const std::vector<uint8_t>& bye = reports[0];
  ASSERT_TRUE(rtcp_compound_is_valid(bye.data(), bye.size()));
  EXPECT_EQ(bye[bye.size() - 7], 203);
  EXPECT_TRUE(hub.sinks.empty());
}

TEST_F(access_units, OnlySlicesAreSentAndTheLastCarriesTheMarker) {
  unit_case cases[] = {
      {"parameter sets, SEI and one IDR slice",
       false,
       access_unit().add({0x67}, 10).add({0x68}, 4).add({0x06}, 8).add({0x65}, 100),
       {5},
       {true}},
      {"four slices",
       false,
       access_unit().add({0x65}, 2000).add({0x65}, 2000).add({0x65}, 100).add({0x65}, 100),
       {5, 5, 5, 5, 5, 5},
       {false, false, false, false, false, true}},
      {"P slices with a trailing SEI",
       false,
       access_unit().add({0x41}, 100).add({0x41}, 100).add({0x06}, 10),
       {1, 1},
       {false, true}},
      {"a slice in two pieces", false, access_unit().add({0x65}, 100, 50), {5, 5}, {false, true}},
      {"empty and short slots",
       false,
       access_unit().add_raw({}).add_raw({0, 0, 0, 1}).add({0x65}, 10),
       {5},
       {true}},
      {"H.265 parameter sets and slices",
       true,
       access_unit()
           .add({0x40, 0x01}, 10)
           .add({0x42, 0x01}, 10)
           .add({0x44, 0x01}, 10)
           .add({0x26, 0x01}, 100)
           .add({0x02, 0x01}, 100)
           .add({0x28, 0x01}, 100),
       {19, 1},
       {false, true}},
  };
  for (unit_case& c : cases) {
    SCOPED_TRACE(c.name);
    use_h265 = c.h265;
    udp_receiver receiver;
    hub.sinks.clear();
    hub.sinks.emplace(1, playing_udp_sink(1, receiver.port()));
    std::vector<nal_unit_slot> slots = c.unit.slots();
    EXPECT_TRUE(send_access_unit(main_stream(), slots.data(), int(slots.size()), 40));
    std::vector<rtp_view> got = receiver.drain();
    ASSERT_EQ(got.size(), c.types.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(packet_nal_type(got[i], c.h265), c.types[i]) << i;
      EXPECT_EQ(got[i].marker, c.markers[i]) << i;
    }
  }
}

struct in_band_case {
  const char* name;
  bool h265;
  access_unit unit;
  // Filled in the order SPS, PPS, VPS, whereas the packets go out as VPS, SPS, PPS.
  parameter_set_copy sets;
  std::vector<uint8_t> types;  // of the packets received, in order
};

TEST_F(access_units, ParameterSetsGoInFrontOfEachIdrPictureAndOpenTheKeyframeGate) {
  in_band_case cases[] = {
      {"H.264 IDR picture",
       false,
       access_unit().add({0x65}, 100).add({0x65}, 100),
       {{0x67, 0x42, 1, 2}, {0x68, 0xCE}, {}},
       {7, 8, 5, 5}},
      {"H.264 P picture",
       false,
       access_unit().add({0x41}, 100),
       {{0x67, 0x42, 1, 2}, {0x68, 0xCE}, {}},
       {1}},
      {"H.265 IDR picture",
       true,
       access_unit().add({0x26, 0x01}, 100),
       {{0x42, 0x01, 5}, {0x44, 0x01, 6}, {0x40, 0x01, 7}},
       {32, 33, 34, 19}},
  };
  for (in_band_case& c : cases) {
    SCOPED_TRACE(c.name);
    use_h265 = c.h265;
    udp_receiver receiver;
    hub.sinks.clear();
    usys_smartptr<rtsp_sink> sink = playing_udp_sink(1, receiver.port());
    // A P picture passes only a sink that is already playing.
    sink->waiting_for_keyframe = c.types[0] != 1;
    hub.sinks.emplace(1, sink);
    std::vector<nal_unit_slot> slots = c.unit.slots();
    EXPECT_TRUE(send_access_unit(main_stream(), slots.data(), int(slots.size()), 40, &c.sets));
    std::vector<rtp_view> got = receiver.drain();
    ASSERT_EQ(got.size(), c.types.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(packet_nal_type(got[i], c.h265), c.types[i]) << i;
      EXPECT_EQ(got[i].marker, i + 1 == got.size()) << i;
      EXPECT_EQ(std::vector<uint8_t>(got[i].timestamp, got[i].timestamp + 4),
                (std::vector<uint8_t>{0, 0, 0x0E, 0x10}))
          << i;
      if (i > 0) {
        EXPECT_EQ(got[i].sequence, uint16_t(got[i - 1].sequence + 1)) << i;
      }
    }
    if (c.types[0] == 7) {
      EXPECT_EQ(got[0].payload, c.sets.sps);
    }
    if (c.types[0] == 32) {
      EXPECT_EQ(got[0].payload, c.sets.vps);
    }
  }
  use_h265 = false;
}

TEST_F(access_units, TimestampIsNinetyTicksAMillisecond) {
  udp_receiver receiver;
  hub.sinks.emplace(1, playing_udp_sink(1, receiver.port()));
  access_unit unit;
  std::vector<nal_unit_slot> slots = unit.add({0x65}, 10).slots();
  send_access_unit(main_stream(), slots.data(), 1, 1000);
  std::vector<rtp_view> got = receiver.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(got[0].timestamp, got[0].timestamp + 4),
            (std::vector<uint8_t>{0x00, 0x01, 0x5F, 0x90}));
}

TEST_F(access_units, FlowingIsToldOnceAtTheFirstSlice) {
  access_unit unit;
  std::vector<nal_unit_slot> slots = unit.add({0x65}, 10).add({0x65}, 10).slots();
  pipeline.event_notified = false;  // as a pipeline build leaves it
  for (int i = 0; i < 3; ++i) send_access_unit(main_stream(), slots.data(), 2, 0);
  EXPECT_EQ(flowing_events.load(), 1);
  EXPECT_EQ(no_data_events.load(), 0);
}

TEST_F(access_units, NoDataIsToldAfterTwentyOneUnitsWithoutASlice) {
  access_unit with_slice;
  access_unit without_slice;
  std::vector<nal_unit_slot> slice = with_slice.add({0x65}, 10).slots();
  std::vector<nal_unit_slot> no_slice = without_slice.add({0x67}, 10).add({0x68}, 4).slots();
  send_access_unit(main_stream(), slice.data(), 1, 0);  // starts the count afresh
  pipeline.event_notified = false;
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(send_access_unit(main_stream(), no_slice.data(), 2, 0));
  EXPECT_EQ(no_data_events.load(), 0);
  send_access_unit(main_stream(), no_slice.data(), 2, 0);
  EXPECT_EQ(no_data_events.load(), 1);
  EXPECT_EQ(flowing_events.load(), 0);
}

struct parameter_set_case {
  const char* name;
  bool h265;
  access_unit unit;
  std::vector<uint8_t> sps, pps, vps;  // first bytes expected (the NAL header)
};

TEST_F(access_units, ParameterSetsAreLearnedWithoutStartCode) {
  parameter_set_case cases[] = {
      {"H.264",
       false,
       access_unit().add({0x67, 0x42}, 3).add({0x68}, 2).add({0x06}, 5),
       {0x67, 0x42, 0xAB, 0xAB, 0xAB},
       {0x68, 0xAB, 0xAB},
       {}},
      {"H.265",
       true,
       access_unit()
           .add({0x40, 0x01}, 1)
           .add({0x42, 0x01}, 2)
           .add({0x44, 0x01}, 1)
           .add({0x4E, 0x01}, 4),
       {0x42, 0x01, 0xAB, 0xAB},
       {0x44, 0x01, 0xAB},
       {0x40, 0x01, 0xAB}},
      {"slices only", false, access_unit().add({0x65}, 10), {}, {}, {}},
  };
  for (parameter_set_case& c : cases) {
    SCOPED_TRACE(c.name);
    use_h265 = c.h265;
    main_stream().parameter_sets.clear();
    std::vector<nal_unit_slot> slots = c.unit.slots();
    learn_parameter_sets(main_stream().parameter_sets, slots.data(), int(slots.size()),
                         main_stream().parameter_sets.generation());
    parameter_set_copy learned;
    main_stream().parameter_sets.copy(learned);
    EXPECT_EQ(learned.sps, c.sps);
    EXPECT_EQ(learned.pps, c.pps);
    EXPECT_EQ(learned.vps, c.vps);
  }
  main_stream().parameter_sets.clear();
}

// Sets fetched before a tear-down belong to the old encoder: they must not be
// kept for the next build.
TEST_F(access_units, ParameterSetsFetchedBeforeATearDownAreRefused) {
  use_h265 = false;
  main_stream().parameter_sets.clear();
  const uint32_t before = main_stream().parameter_sets.generation();
  teardown_pipeline();
  access_unit unit = access_unit().add({0x67, 0x42}, 3).add({0x68}, 2);
  std::vector<nal_unit_slot> slots = unit.slots();
  learn_parameter_sets(main_stream().parameter_sets, slots.data(), int(slots.size()), before);
  EXPECT_FALSE(main_stream().parameter_sets.has_sps_and_pps());
}

// Pushes a few pictures of a test chart into the real pipeline.
void push_pictures(int count, int32_t width, int32_t height, uint8_t seed) {
  std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
  for (int n = 0; n < count; ++n) {
    // i / 3 is the pixel and i % 3 the channel, so colours form a ramp that shifts with the
    // picture number and the seed, wrapping at 256. For i = 4, n = 1 and seed 0 the value is 1 +
    // 80 + 9 = 90.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i / 3 + i % 3 * 80 + n * 9 + seed);
    pushback_frame(rgb.data(), width, height, width, height, 8, 8, 3);
  }
}

// Reads packets until markers access units have ended, or 20 s passed.
std::vector<rtp_view> receive_access_units(udp_receiver& receiver, int markers) {
  std::vector<rtp_view> packets;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (markers > 0 && std::chrono::steady_clock::now() < give_up) {
    // The wait is bounded to 500 ms so that the overall deadline is looked at even when no packet
    // comes.
    if (!receiver.wait_readable(500)) continue;
    for (rtp_view& packet : receiver.drain()) {
      if (packet.marker) --markers;
      packets.push_back(std::move(packet));
    }
  }
  return packets;
}

using pump = pump_fixture;

// The main stream's parameter sets made anew, a small SPS and PPS stored
// under their fresh build; false when either is refused.
bool store_small_parameter_sets(uint32_t& build) {
  main_stream().parameter_sets.clear();
  build = main_stream().parameter_sets.generation();
  const uint8_t sps[] = {0x67, 0x42, 0x00, 0x1e};
  const uint8_t pps[] = {0x68, 0xce, 0x38, 0x80};
  return main_stream().parameter_sets.store(parameter_set_kind::sps, sps, sizeof sps, build) &&
         main_stream().parameter_sets.store(parameter_set_kind::pps, pps, sizeof pps, build);
}

TEST_F(pump, LearnsParameterSetsThenStreamsSlicesOfTheEncoder) {
  teardown_pipeline();
  udp_receiver receiver;
  usys_smartptr<rtsp_sink> sink = playing_udp_sink(1, receiver.port());
  sink->waiting_for_keyframe = 1;
  sink->paused = 1;
  start_pump();
  post_sink_task(sink_task(task_sink::add, 1, sink));
  post_sink_task(sink_task(task_sink::set_paused, 1, nullptr, 0));

  const int32_t sizes[2][2] = {{320, 240}, {256, 192}};
  // The RTP clock goes on through the rebuild; it never jumps back.
  uint32_t last_timestamp = 0;
  for (int build = 0; build < 2; ++build) {
    SCOPED_TRACE(build);
    push_pictures(3, sizes[build][0], sizes[build][1], uint8_t(build * 50));
    // Three pushed pictures, then repeats of the last every 50 ms.
    std::vector<rtp_view> got = receive_access_units(receiver, 6);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(main_stream().parameter_sets.has_sps_and_pps());
    if (build == 0) {
      EXPECT_EQ(std::vector<uint8_t>(got[0].timestamp, got[0].timestamp + 4),
                (std::vector<uint8_t>{0, 0, 0, 0}));
    }
    // Every picture is an IDR behind the SPS and PPS of its own build.
    parameter_set_copy current;
    ASSERT_TRUE(main_stream().parameter_sets.copy(current));
    std::vector<uint8_t> types;
    int with_current_sps = 0;
    for (const rtp_view& packet : got) {
      uint8_t type = packet_nal_type(packet, false);
      types.push_back(type);
      uint32_t timestamp = uint32_t(packet.timestamp[0]) << 24 |
                           uint32_t(packet.timestamp[1]) << 16 |
                           uint32_t(packet.timestamp[2]) << 8 | packet.timestamp[3];
      EXPECT_GE(timestamp, last_timestamp);
      last_timestamp = timestamp;
      if (type == 7) with_current_sps += packet.payload == current.sps;
      if (!packet.marker) continue;
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], 7);
      EXPECT_EQ(types[1], 8);
      for (size_t i = 2; i < types.size(); ++i) EXPECT_EQ(types[i], 5) << i;
      types.clear();
    }
    EXPECT_GE(with_current_sps, 1);
    // The last packets read may still belong to the previous build.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (flowing_events.load() < build + 1 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(flowing_events.load(), build + 1);
  }
  stop_pump_thread();
  EXPECT_EQ(no_data_events.load(), 0);
  teardown_pipeline();
}

// The pump serves both streams from one thread: each viewer gets only its
// own stream's packets (its SSRC, its parameter sets), and a picture of the
// sub-stream has the timestamp of the main picture it was made from.
TEST_F(pump, ServesTheSubStreamBesideTheMainStream) {
  teardown_pipeline();
  set_substream_setting({128, 96, 2});
  sub_stream().served.store(true);
  set_picture_source(sub_stream(), &substream_picture_source());
  udp_receiver main_receiver, sub_receiver;
  start_pump();
  post_sink_task(sink_task(task_sink::add, 1, playing_udp_sink(1, main_receiver.port())));
  post_sink_task(usys_smartptr<usys_task>(
      new task_sink(sub_stream(), task_sink::add, 2, playing_udp_sink(2, sub_receiver.port()))));
  push_pictures(4, 320, 240, 7);
  const std::vector<rtp_view> main_got = receive_access_units(main_receiver, 4);
  const std::vector<rtp_view> sub_got = receive_access_units(sub_receiver, 2);
  stop_pump_thread();
  parameter_set_copy main_sets, sub_sets;
  ASSERT_TRUE(main_stream().parameter_sets.copy(main_sets));
  ASSERT_TRUE(sub_stream().parameter_sets.copy(sub_sets));
  EXPECT_NE(main_sets.sps, sub_sets.sps) << "each size its own SPS";
  std::set<uint32_t> main_times;
  for (const rtp_view& packet : main_got) {
    EXPECT_EQ(packet.ssrc_le(), 1u);
    if (packet_nal_type(packet, false) == 7) {
      EXPECT_EQ(packet.payload, main_sets.sps);
    }
    main_times.insert(word_at(packet.timestamp));
  }
  ASSERT_FALSE(sub_got.empty());
  for (const rtp_view& packet : sub_got) {
    EXPECT_EQ(packet.ssrc_le(), 2u);
    if (packet_nal_type(packet, false) == 7) {
      EXPECT_EQ(packet.payload, sub_sets.sps);
    }
    EXPECT_EQ(main_times.count(word_at(packet.timestamp)), 1u) << "a main picture's instant";
  }
  teardown_pipeline();
  set_substream_setting({});
  set_picture_source(sub_stream(), nullptr);
  sub_stream().served.store(false);
  sub_stream().hub.sinks.clear();
  sub_stream().hub.active_count = 0;
}

// Hands out one IDR picture of a chosen build, as copies the pump frees.
class scripted_source : public picture_source {
 public:
  bool ready() override { return true; }
  int fetch(nal_unit_slot* slots, uint32_t* timestamp, uint32_t* build, int32_t) override {
    static const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    slots[0].data = static_cast<uint8_t*>(std::malloc(sizeof idr));
    std::memcpy(slots[0].data, idr, sizeof idr);
    slots[0].size = sizeof idr;
    *timestamp = 40;
    *build = picture_build;
    ++fetched;
    return 1;
  }
  void release(nal_unit_slot* slots) override {
    for (int i = 0; i < NAL_SLOT_COUNT; ++i) std::free(slots[i].data);
  }
  std::chrono::steady_clock::time_point next_picture_due(
      std::chrono::steady_clock::time_point latest) override {
    return latest;
  }
  void report_stream_event(bool no_data) override { events.push_back(no_data); }
  void request_keyframe() override { ++keyframes_requested; }

  uint32_t picture_build = 0;
  int fetched = 0;
  int keyframes_requested = 0;
  std::vector<bool> events;
};

// A picture goes out only behind the parameter sets of its own build: one of
// a build whose sets the cache does not hold (yet, or any more) is dropped.
// Defined after the encoder test, since it starts the stream's clock.
TEST_F(pump, PictureOfAnotherBuildThanTheCachedSetsIsNotSent) {
  scripted_source source;
  set_picture_source(main_stream(), &source);
  udp_receiver receiver;
  hub.sinks.emplace(1, playing_udp_sink(1, receiver.port()));
  hub.active_count = 1;
  uint32_t build = 0;
  ASSERT_TRUE(store_small_parameter_sets(build));

  source.picture_build = build + 1;
  EXPECT_TRUE(streaming_step(main_stream()));
  EXPECT_TRUE(receiver.drain().empty());
  EXPECT_TRUE(source.events.empty());

  source.picture_build = build;
  EXPECT_TRUE(streaming_step(main_stream()));
  std::vector<rtp_view> got = receiver.drain();
  ASSERT_EQ(got.size(), 3u);  // SPS, PPS, then the picture
  EXPECT_EQ(got[2].payload[0], 0x65);
  EXPECT_EQ(source.events, std::vector<bool>{false});
  EXPECT_EQ(source.fetched, 2);
  main_stream().parameter_sets.clear();
}

}  // namespace

namespace {

uint16_t local_port_of(int socket) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

// A receiver report about source ssrc with the given cumulative losses.
std::vector<uint8_t> report_of_losses(uint32_t ssrc, uint8_t lost) {
  std::vector<uint8_t> rr = {0x81, 201, 0, 7, 9, 9, 9, 9};
  for (int shift = 24; shift >= 0; shift -= 8) rr.push_back(uint8_t(ssrc >> shift));
  // The first byte is the fraction lost and the next three the cumulative loss, highest byte
  // first, so lost goes into the fourth. The rest is zero.
  const uint8_t rest[20] = {0, 0, 0, lost};
  rr.insert(rr.end(), rest, rest + sizeof rest);
  return rr;
}

}  // namespace

// A sink that starts playing has the source asked for an IDR as the next
// picture; so has a receiver report that tells of new losses (read between
// the sender reports), once the pace allows; one that tells of none does not.
TEST_F(pump, StartingViewerAndReportedLossAskForAnIdr) {
  scripted_source source;
  set_picture_source(main_stream(), &source);
  udp_receiver media, control;
  usys_smartptr<rtsp_sink> sink = playing_udp_sink(5, media.port());
  sink->rtcp_socket = connected_udp_socket(control.port());
  sink->paused = 1;
  hub.sinks.emplace(5, sink);
  hub.active_count = 1;
  uint32_t build = 0;
  ASSERT_TRUE(store_small_parameter_sets(build));
  source.picture_build = build;
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };

  sink_task(task_sink::set_paused, 5, {}, 0)->run();
  EXPECT_TRUE(streaming_step(main_stream()));
  EXPECT_EQ(source.keyframes_requested, 1);
  const uint32_t ssrc = word_at(media.drain().at(0).ssrc);

  // Cumulative losses reported one after the other, and whether each asks.
  const std::pair<uint8_t, int> reports[] = {{0, 0}, {3, 1}, {3, 0}};
  for (const auto& report : reports) {
    SCOPED_TRACE(int(report.first));
    const int before = source.keyframes_requested;
    control.send_to(local_port_of(sink->rtcp_socket), report_of_losses(ssrc, report.first));
    settle();
    EXPECT_TRUE(streaming_step(main_stream()));  // reads the report
    settle();
    EXPECT_TRUE(streaming_step(main_stream()));
    EXPECT_EQ(source.keyframes_requested - before, report.second);
  }
  main_stream().parameter_sets.clear();
}

namespace {

void put_word(std::vector<uint8_t>& out, uint32_t word) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(word >> shift));
}

// An empty receiver report, then a picture loss indication about source.
std::vector<uint8_t> picture_loss_about(uint32_t source) {
  std::vector<uint8_t> packet = {0x80, 201, 0, 1, 9, 9, 9, 9, 0x81, 206, 0, 2, 9, 9, 9, 9};
  put_word(packet, source);
  return packet;
}

// An empty receiver report, then a full intra request with one entry.
std::vector<uint8_t> full_intra_request_for(uint32_t source) {
  std::vector<uint8_t> packet = {0x80, 201, 0, 1, 9, 9, 9, 9, 0x84, 206, 0, 4, 9, 9, 9, 9};
  put_word(packet, 0);
  put_word(packet, source);
  put_word(packet, 1u << 24);
  return packet;
}

// How a receiver's RTCP reaches its sink: datagrams to the sink's RTCP port,
// or packets its session put in the sink's inbox.
enum class rtcp_path { udp_port, interleaved };

struct feedback_case {
  const char* name;
  std::vector<uint8_t> (*packet)(uint32_t sink_ssrc);
  int keyframes;     // requests of the source that follow
  uint32_t refused;  // packets counted as no RTCP
};

// A playing sink on the path, with what it takes to hand it a packet.
struct feedback_sink {
  feedback_sink(rtcp_path path, uint32_t session) : path(path) {
    sink = playing_udp_sink(session, media.port());
    if (path == rtcp_path::udp_port) {
      sink->rtcp_socket = connected_udp_socket(control.port());
      return;
    }
    // A connection nobody writes out: its queue keeps the few blocks sent.
    ::close(sink->socket);
    sink->socket = -1;
    connection = new test_support::line_connection(usys_smartptr<usys_reactor>());
    sink->set_interleaved_layout(0, session);
    sink->connection = connection;
    sink->inbox = usys_smartptr<rtcp_inbox>(new rtcp_inbox(1));
  }
  void receive(const std::vector<uint8_t>& packet) {
    if (path == rtcp_path::udp_port)
      control.send_to(local_port_of(sink->rtcp_socket), packet);
    else
      sink->inbox->put(packet.data(), packet.size());
  }
  uint32_t ssrc() const { return word_at(sink->rtp_header + 8); }

  rtcp_path path;
  udp_receiver media, control;
  usys_smartptr<test_support::line_connection> connection;
  usys_smartptr<rtsp_sink> sink;
};

}  // namespace

// What a receiver sends is read the same way whether it came to the sink's
// RTCP port or, interleaved, on its connection: a PLI or FIR about the sink,
// or a report of new losses, has the source asked for an IDR (at the pump's
// next check, once the pace allows); feedback about another source does not;
// what is no RTCP is counted as refused, and so, interleaved, is a packet too
// large to keep.
TEST_F(pump, ReceiverFeedbackAsksForAnIdrOverEitherPath) {
  scripted_source source;
  set_picture_source(main_stream(), &source);
  uint32_t build = 0;
  ASSERT_TRUE(store_small_parameter_sets(build));
  source.picture_build = build;
  const feedback_case cases[] = {
      {"PLI about the sink", [](uint32_t ssrc) { return picture_loss_about(ssrc); }, 1, 0},
      {"FIR for another source", [](uint32_t ssrc) { return full_intra_request_for(ssrc + 1); }, 0,
       0},
      {"FIR for the sink", [](uint32_t ssrc) { return full_intra_request_for(ssrc); }, 1, 0},
      {"PLI about another source", [](uint32_t ssrc) { return picture_loss_about(~ssrc); }, 0, 0},
      {"report of new losses", [](uint32_t ssrc) { return report_of_losses(ssrc, 4); }, 1, 0},
      {"no RTCP", [](uint32_t) { return std::vector<uint8_t>{0x80, 201, 0, 9, 1, 2, 3, 4}; }, 0, 1},
  };
  // Past the reception check's period, then past the pace between IDRs.
  const auto until_read = [] { std::this_thread::sleep_for(std::chrono::milliseconds(110)); };
  const auto until_turn = [] { std::this_thread::sleep_for(std::chrono::milliseconds(210)); };
  for (rtcp_path path : {rtcp_path::udp_port, rtcp_path::interleaved}) {
    SCOPED_TRACE(path == rtcp_path::udp_port ? "UDP port" : "interleaved");
    feedback_sink viewer(path, 5);
    hub.sinks.clear();
    hub.sinks.emplace(5, viewer.sink);
    hub.active_count = 1;
    EXPECT_TRUE(streaming_step(main_stream()));
    for (const feedback_case& c : cases) {
      SCOPED_TRACE(c.name);
      const int before = source.keyframes_requested;
      const rtcp_receipts counted = rtcp_received;
      viewer.receive(c.packet(viewer.ssrc()));
      until_read();
      EXPECT_TRUE(streaming_step(main_stream()));  // reads the packet
      until_turn();
      EXPECT_TRUE(streaming_step(main_stream()));
      EXPECT_EQ(source.keyframes_requested - before, c.keyframes);
      EXPECT_EQ(rtcp_received.reports - counted.reports, 1 - c.refused);
      EXPECT_EQ(rtcp_received.refused - counted.refused, c.refused);
    }
    if (path == rtcp_path::interleaved) {
      const rtcp_receipts counted = rtcp_received;
      const std::vector<uint8_t> large(rtcp_inbox::largest_packet + 4, 0x80);
      EXPECT_FALSE(viewer.sink->inbox->put(large.data(), large.size()));
      read_receiver_reports(*viewer.sink);
      EXPECT_EQ(rtcp_received.refused - counted.refused, 1u);
      EXPECT_EQ(rtcp_received.reports, counted.reports);
    }
    hub.sinks.clear();
  }
  hub.active_count = 0;
  main_stream().parameter_sets.clear();
}
