// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/stream_pump.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lattice/core/usys_service.h"
#include "server/keyframe_pacer.h"
#include "server/parameter_set_cache.h"
#include "server/picture_source.h"
#include "server/pump_wakeup.h"
#include "server/rtsp_stream.h"
#include "server/stream_settings.h"
#include "util/clock.h"

usys_smartptr<rtsp_pull_thread> pump_thread;

namespace {

constexpr uint32_t no_slice_limit = 20;
constexpr uint32_t sweep_every = 100;
constexpr uint32_t failing_limit_seconds = 25;
// Longest sleep: frames, tasks and stop all wake the pump, so this is only a
// safety net.
constexpr uint32_t idle_wait_ms = 1000;
// How often the receivers' reports are read between the sender reports, so
// that a loss they tell of is repaired within about a second.
constexpr uint64_t reception_check_ms = 100;

usys_thread_owner pump_owner;

// Where the RTP clock of every stream starts: the instant of the first
// picture sent. Pictures of the same push then carry the same timestamp in
// each stream, and a rebuild goes on from the time that passed instead of
// jumping back, which players would take for a jump into the past and drop
// or merge pictures. Pump thread only.
struct stream_origin {
  bool started = false;
  uint32_t instant_ms = 0;
};
stream_origin rtp_origin;

rtcp_instant instant_at(const stream_pump_state& pump, uint64_t now_ms) {
  rtcp_instant at;
  at.ntp = ntp_now();
  // 90 kHz, modulo 2^32, like the packets' timestamps.
  at.rtp_timestamp =
      90u * (pump.last_unit_ms + static_cast<uint32_t>(now_ms - pump.last_unit_sent_at_ms));
  return at;
}

// A playing sink reports once it has sent, at the randomised interval.
void report_if_due(const stream_pump_state& pump, rtsp_sink& sink, uint64_t now_ms) {
  if (sink.paused || sink.packets_sent == 0) return;
  if (sink.next_report_ms == 0) {
    sink.next_report_ms = now_ms + next_report_delay_ms(true);
    return;
  }
  if (now_ms < sink.next_report_ms) return;
  send_rtcp(sink, instant_at(pump, now_ms), false);
  sink.next_report_ms = now_ms + next_report_delay_ms(false);
}

void send_due_reports(rtsp_stream& stream, uint64_t now_ms) {
  for (auto& entry : stream.hub.sinks)
    if (entry.second) report_if_due(stream.pump, *entry.second, now_ms);
  if (stream.hub.multicast_sink) report_if_due(stream.pump, *stream.hub.multicast_sink, now_ms);
}

// A playing sink that told of losses, or that dropped packets here (a full
// socket buffer or queue: it then waits for an IDR, though it sends), needs
// an IDR picture to see a whole picture again.
bool needs_repair(rtsp_sink& sink) {
  const bool reported = sink.loss_reported != 0;
  sink.loss_reported = 0;
  return !sink.paused && (reported || (sink.waiting_for_keyframe && !sink.failing));
}

void check_receptions(rtsp_stream& stream, uint64_t now_ms) {
  stream_pump_state& pump = stream.pump;
  if (now_ms < pump.next_reception_check_ms) return;
  pump.next_reception_check_ms = now_ms + reception_check_ms;
  bool repair = false, asked = false;
  for (auto& entry : stream.hub.sinks) {
    if (!entry.second) continue;
    read_receiver_reports(*entry.second);
    repair = needs_repair(*entry.second) || repair;
    asked = asked || (entry.second->keyframe_asked && !entry.second->paused);
    entry.second->keyframe_asked = 0;
  }
  if (repair) pump.keyframe_requests.ask(keyframe_cause::loss_reported);
  if (asked) pump.keyframe_requests.ask(keyframe_cause::viewer_asked);
}

// The last report of a sink that has sent: its receivers learn it ended.
void say_goodbye(const stream_pump_state& pump, rtsp_sink& sink) {
  if (sink.packets_sent != 0) send_rtcp(sink, instant_at(pump, now_milliseconds()), true);
}

void say_goodbye_to_all(rtsp_stream& stream) {
  for (auto& entry : stream.hub.sinks)
    if (entry.second) say_goodbye(stream.pump, *entry.second);
  if (stream.hub.multicast_sink) say_goodbye(stream.pump, *stream.hub.multicast_sink);
}

uint32_t stream_time_ms(uint32_t instant_ms) {
  if (!rtp_origin.started) {
    rtp_origin.started = true;
    rtp_origin.instant_ms = instant_ms;
  }
  return instant_ms - rtp_origin.instant_ms;
}

// The sets of the build an access unit came from, or null when the cache no
// longer (a tear-down) or not yet (a new build) holds them.
const parameter_set_copy* sets_of_build(rtsp_stream& stream, uint32_t build) {
  stream_pump_state::in_band_sets& in_band = stream.pump.in_band;
  if (!in_band.known || in_band.build != build) {
    in_band.known = stream.parameter_sets.copy(in_band.sets, build);
    in_band.build = build;
  }
  return in_band.known ? &in_band.sets : nullptr;
}

// Frees a slot table's NAL units however the step ends.
struct released_on_exit {
  picture_source& source;
  nal_unit_slot* slots;
  released_on_exit(picture_source& from, nal_unit_slot* table) : source(from), slots(table) {}
  ~released_on_exit() { source.release(slots); }
  released_on_exit(const released_on_exit&) = delete;
  released_on_exit& operator=(const released_on_exit&) = delete;
};

// A source that claims more units than the table holds gets the table.
int fetch_units(picture_source& source, nal_unit_slot* slots, uint32_t& timestamp, uint32_t& build,
                int32_t mode) {
  const int count = source.fetch(slots, &timestamp, &build, mode);
  return count > NAL_SLOT_COUNT ? NAL_SLOT_COUNT : count;
}

using pump_clock = std::chrono::steady_clock;

pump_clock::time_point idle_deadline() {
  return pump_clock::now() + std::chrono::milliseconds(idle_wait_ms);
}

void sleep_until_work() { wait_for_pump_work(idle_deadline()); }

// One step of one stream; true when it did work, so the pass comes again at
// once. Otherwise wake_at comes forward to when its next picture may be due.
bool pump_stream(rtsp_stream& stream, pump_clock::time_point& wake_at) {
  picture_source& source = stream.pictures();
  if (!source.ready()) return false;
  // Without both sets (no encoder yet, or no memory for a copy) the pump
  // waits for the next frame instead of asking again at once.
  if (!stream.parameter_sets.has_sps_and_pps()) return discovery_step(stream);
  if (streaming_step(stream)) return true;
  wake_at = std::min(wake_at, source.next_picture_due(wake_at));
  return false;
}

void refresh_active_count(rtsp_sink_hub& hub) {
  size_t count = current_transport() == rtp_transport::per_client
                     ? hub.sinks.size() + hub.multicast_viewers.size()
                 : current_transport() == rtp_transport::udp_multicast
                     ? hub.multicast_viewers.size()
                     : hub.sinks.size();
  hub.active_count.store(static_cast<uint32_t>(count));
}

void apply_to_viewers(rtsp_stream& stream, const task_sink& task) {
  rtsp_sink_hub& hub = stream.hub;
  keyframe_pacer& keyframe_requests = stream.pump.keyframe_requests;
  switch (task.op) {
    case task_sink::add:
      hub.multicast_viewers.insert(task.session_id);
      keyframe_requests.ask(keyframe_cause::viewer_started);
      break;
    case task_sink::remove:
      hub.multicast_viewers.erase(task.session_id);
      break;
    case task_sink::set_paused:
      if (task.paused) {
        hub.multicast_viewers.erase(task.session_id);
      } else {
        hub.multicast_viewers.insert(task.session_id);
        keyframe_requests.ask(keyframe_cause::viewer_started);
      }
      break;
    default:
      return;
  }
  refresh_active_count(hub);
}

// Pausing also makes the sink resume at an IDR picture after a visible gap;
// playing asks for that picture to come next.
void set_sink_paused(rtsp_stream& stream, uint32_t session_id, uint8_t paused) {
  auto entry = stream.hub.sinks.find(session_id);
  if (entry == stream.hub.sinks.end() || !entry->second) return;
  rtsp_sink& sink = *entry->second;
  sink.paused = paused;
  if (paused) {
    sink.waiting_for_keyframe = 1;
    sink.sequence = static_cast<uint16_t>(sink.sequence + rtp_resync_gap);
  } else {
    stream.pump.keyframe_requests.ask(keyframe_cause::viewer_started);
  }
}

void apply_to_sinks(rtsp_stream& stream, const task_sink& task) {
  rtsp_sink_hub& hub = stream.hub;
  switch (task.op) {
    case task_sink::add:
      // An id already present keeps its sink; the new one is dropped.
      if (task.sink) hub.sinks.emplace(task.session_id, task.sink);
      break;
    case task_sink::remove: {
      const auto entry = hub.sinks.find(task.session_id);
      if (entry == hub.sinks.end()) break;
      if (entry->second) say_goodbye(stream.pump, *entry->second);
      hub.sinks.erase(entry);
      break;
    }
    case task_sink::set_paused:
      set_sink_paused(stream, task.session_id, task.paused);
      return;
    default:
      return;
  }
  refresh_active_count(hub);
}

// Only slices go out of the encoder's units: type 1 (a non-IDR picture) and
// IDR pictures. Parameter sets come from the cache instead, in front of each
// IDR picture (send_access_unit).
bool is_sent_slice(const nal_unit_slot& slot) {
  if (!slot.data || slot.size < start_code_size + nal_header_size()) return false;
  return is_slice_type(nal_unit_type(slot.data + start_code_size));
}

void send_slice(rtsp_sink_hub* hub, const nal_unit_slot& slot, uint32_t rtp_timestamp,
                bool end_of_access_unit) {
  uint32_t header_size = nal_header_size();
  const uint8_t* header = slot.data + start_code_size;
  const uint8_t* body = header + header_size;
  int32_t body_size = static_cast<int32_t>(slot.size - start_code_size - header_size);
  if (!slot.tail_data || slot.tail_size == 0) {
    send_nal_unit(hub, header, body, body_size, rtp_timestamp, 0, 1, end_of_access_unit);
    return;
  }
  send_nal_unit(hub, header, body, body_size, rtp_timestamp, 0, 2, end_of_access_unit);
  send_nal_unit(hub, header, slot.tail_data, static_cast<int32_t>(slot.tail_size), rtp_timestamp, 1,
                2, end_of_access_unit);
}

void send_parameter_set(rtsp_sink_hub* hub, const std::vector<uint8_t>& unit,
                        uint32_t rtp_timestamp) {
  uint32_t header_size = nal_header_size();
  if (unit.size() <= header_size) return;
  send_nal_unit(hub, unit.data(), unit.data() + header_size,
                static_cast<int32_t>(unit.size() - header_size), rtp_timestamp, 0, 1, false);
}

void send_parameter_sets(rtsp_sink_hub* hub, const parameter_set_copy& sets,
                         uint32_t rtp_timestamp) {
  if (stream_is_h265()) send_parameter_set(hub, sets.vps, rtp_timestamp);
  send_parameter_set(hub, sets.sps, rtp_timestamp);
  send_parameter_set(hub, sets.pps, rtp_timestamp);
}

// Each client its own transport: a session with a sink of its own is a UDP or
// interleaved viewer; one added without a sink watches the multicast group.
void apply_to_either(rtsp_stream& stream, const task_sink& task) {
  rtsp_sink_hub& hub = stream.hub;
  const bool own_sink = task.op == task_sink::add ? static_cast<bool>(task.sink)
                                                  : hub.sinks.count(task.session_id) != 0;
  if (task.op == task_sink::remove) hub.multicast_viewers.erase(task.session_id);
  if (own_sink || task.op == task_sink::remove)
    apply_to_sinks(stream, task);
  else
    apply_to_viewers(stream, task);
}

void count_slice_less_unit(rtsp_stream& stream) {
  if (++stream.pump.no_slice_count > no_slice_limit) {
    stream.pictures().report_stream_event(true);
    stream.pump.no_slice_count = 0;
  }
}

void count_pass_for_sweep(rtsp_sink_hub& hub) {
  if (current_transport() == rtp_transport::udp_multicast || hub.active_count.load() == 0) return;
  if (++hub.pull_count % sweep_every == sweep_every - 1) sweep_failing_sinks(hub);
}

}  // namespace

void rtsp_pull_thread::run() {
  // The SETUP handler draws server ports with rand.
  std::srand(static_cast<unsigned>(now_milliseconds()));
  pump_owner.claim();
  while (keep_running.load()) {
    // What escapes a pass (an allocation failure, say) drops that pass's
    // work instead of ending the host process.
    try {
      run_one_pass();
    } catch (...) {
      report_escaped_failure(failure_reported,
                             "the stream pump dropped work that failed (out of memory?)");
      sleep_until_work();
    }
  }
  // The service ends: every receiver gets its sink's BYE.
  for (int i = 0; i < stream_count; ++i) say_goodbye_to_all(stream_at(i));
  pump_owner.release();
}

void rtsp_pull_thread::run_one_pass() {
  if (tasks_pending.load()) run_posted_tasks();
  pump_clock::time_point wake_at = idle_deadline();
  bool busy = false;
  for (int i = 0; i < stream_count; ++i) {
    rtsp_stream& stream = stream_at(i);
    if (stream.served.load()) busy = pump_stream(stream, wake_at) || busy;
  }
  if (!busy) wait_for_pump_work(wake_at);
}

void rtsp_pull_thread::stop() {
  keep_running.store(0);
  wake_pump();
}

void rtsp_pull_thread::post(const usys_smartptr<usys_task>& task) {
  if (!task) return;
  {
    std::lock_guard<std::recursive_mutex> hold(task_lock);
    task_queue.push_back(task);
    tasks_pending.store(1);
  }
  wake_pump();
}

// The lock is held only to take one task, never while it runs.
void rtsp_pull_thread::run_posted_tasks() {
  for (;;) {
    usys_smartptr<usys_task> task;
    {
      std::lock_guard<std::recursive_mutex> hold(task_lock);
      if (task_queue.empty()) {
        tasks_pending.store(0);
        return;
      }
      task = std::move(task_queue.front());
      task_queue.pop_front();
    }
    task->run();
  }
}

task_sink::task_sink(rtsp_stream& of_stream, int32_t operation_code, uint32_t session,
                     const usys_smartptr<rtsp_sink>& new_sink, uint8_t pause)
    : stream(of_stream), op(operation_code), session_id(session), sink(new_sink), paused(pause) {}

void task_sink::run() { apply_sink_task(stream, *this); }

void apply_sink_task(rtsp_stream& stream, const task_sink& task) {
  pump_owner.check("apply_sink_task");
  if (current_transport() == rtp_transport::udp_multicast)
    apply_to_viewers(stream, task);
  else if (current_transport() == rtp_transport::per_client)
    apply_to_either(stream, task);
  else
    apply_to_sinks(stream, task);
}

const usys_thread_owner& pump_thread_owner() { return pump_owner; }

void post_sink_task(const usys_smartptr<usys_task>& task) {
  if (pump_thread) pump_thread->post(task);
}

void stop_pump_thread() {
  if (!pump_thread) return;
  pump_thread->stop();
  pump_thread->join();
}

bool send_access_unit(rtsp_stream& stream, const nal_unit_slot* slots, int count,
                      uint32_t timestamp_ms, const parameter_set_copy* sets) {
  pump_owner.check("send_access_unit");
  rtsp_sink_hub* hub = &stream.hub;
  // 90 kHz, modulo 2^32.
  uint32_t rtp_timestamp = htonl(90u * timestamp_ms);
  int last_slice = -1;
  bool idr_picture = false;
  for (int i = 0; i < count; ++i) {
    if (!is_sent_slice(slots[i])) continue;
    last_slice = i;
    idr_picture = idr_picture || is_idr_type(nal_unit_type(slots[i].data + start_code_size));
  }
  {
    const rtp_batch_scope one_batch(hub);
    if (sets && idr_picture) send_parameter_sets(hub, *sets, rtp_timestamp);
    for (int i = 0; i <= last_slice; ++i) {
      if (!is_sent_slice(slots[i])) continue;
      send_slice(hub, slots[i], rtp_timestamp, i == last_slice);
      stream.pictures().report_stream_event(false);
    }
  }
  if (last_slice < 0) {
    count_slice_less_unit(stream);
    return false;
  }
  stream_pump_state& pump = stream.pump;
  pump.no_slice_count = 0;
  if (idr_picture) pump.keyframe_requests.keyframe_sent();
  pump.last_unit_ms = timestamp_ms;
  pump.last_unit_sent_at_ms = now_milliseconds();
  send_due_reports(stream, pump.last_unit_sent_at_ms);
  check_receptions(stream, pump.last_unit_sent_at_ms);
  return true;
}

bool streaming_step(rtsp_stream& stream) {
  pump_owner.check("streaming_step");
  picture_source& source = stream.pictures();
  nal_unit_slot slots[NAL_SLOT_COUNT] = {};
  const released_on_exit release(source, slots);
  uint32_t timestamp = 0;
  uint32_t build = 0;
  if (stream.pump.keyframe_requests.grant(now_milliseconds())) source.request_keyframe();
  const int count = fetch_units(source, slots, timestamp, build, fetch_mode_access_unit);
  if (count > 0) {
    // A picture whose build's sets are gone, or not learned yet, is not
    // sent: a player would decode it with another size's sets.
    const parameter_set_copy* sets = sets_of_build(stream, build);
    if (sets) send_access_unit(stream, slots, count, stream_time_ms(timestamp), sets);
  }
  count_pass_for_sweep(stream.hub);
  return count > 0;
}

void learn_parameter_sets(parameter_set_cache& cache, const nal_unit_slot* slots, int count,
                          uint32_t build_generation) {
  for (int i = 0; i < count; ++i) {
    const nal_unit_slot& slot = slots[i];
    parameter_set_kind kind;
    if (!slot.data || slot.size <= start_code_size) continue;
    if (!parameter_set_kind_of(slot.data + start_code_size, kind)) continue;
    cache.store(kind, slot.data + start_code_size, slot.size - start_code_size, build_generation);
  }
}

bool discovery_step(rtsp_stream& stream) {
  pump_owner.check("discovery_step");
  picture_source& source = stream.pictures();
  nal_unit_slot slots[NAL_SLOT_COUNT] = {};
  const released_on_exit release(source, slots);
  uint32_t timestamp = 0;
  uint32_t build = 0;
  const int count = fetch_units(source, slots, timestamp, build, fetch_mode_parameter_sets);
  // A tear-down after the fetch makes the store refuse the old encoder's
  // sets instead of keeping them for the next build.
  learn_parameter_sets(stream.parameter_sets, slots, count, build);
  return stream.parameter_sets.has_sps_and_pps();
}

void sweep_failing_sinks(rtsp_sink_hub& hub, uint32_t now) {
  pump_owner.check("sweep_failing_sinks");
  for (auto entry = hub.sinks.begin(); entry != hub.sinks.end();) {
    const rtsp_sink* sink = entry->second.get();
    bool expired = sink && sink->failing && !sink->paused &&
                   static_cast<uint32_t>(now - sink->failing_since) > failing_limit_seconds;
    entry = expired ? hub.sinks.erase(entry) : std::next(entry);
  }
  // DESCRIBE reads the count: viewers swept out no longer take seats there.
  refresh_active_count(hub);
}

void sweep_failing_sinks(rtsp_sink_hub& hub) {
  sweep_failing_sinks(hub, static_cast<uint32_t>(now_seconds()));
}
