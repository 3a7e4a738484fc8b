// SPDX-License-Identifier: LGPL-2.1-or-later
// The stream pump: the thread that moves pictures from the picture source to
// the viewers, and the sink tasks through which the reactor side changes them.
//
// rtsp_pull_thread, the stream pump, owns every stream's sink registry: the
// RTSP side never touches one but posts task_sink messages with
// post_sink_task, which the pump runs between two access units. One thread
// serves every stream (server/rtsp_stream.h), the main stream first in each
// pass, so the sub-stream's encode never delays a main picture already there.
//
// One pass of the pump loop, in order:
//   1. Leave if stop was called.
//   2. Run every posted sink task (task_lock is held only to take one).
//   3. For each served stream whose pipeline is ready: SPS and PPS known,
//      one streaming step (fetch an access unit, send its slices behind the
//      parameter sets of its build, count the pass for the sweep); otherwise
//      one discovery step (read the parameter sets of the new encoder).
//   4. No stream fetched or learned anything: sleep until a frame, a task or
//      the earliest stream's next repeat (without encoders: until a frame
//      or a task).
// So with nothing pushed the pump sleeps, and a pushed frame is encoded and
// sent as soon as it arrives. An exception that escapes a pass (an allocation
// failure, say) drops that pass, is reported once through the current
// service, and the loop goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "lattice/core/usys_smartptr.h"
#include "lattice/core/usys_thread.h"
#include "server/nal_unit_slot.h"
#include "server/reactor_thread.h"
#include "server/rtsp.h"
#include "server/rtsp_stream.h"

// The stream pump (see the top of this file).
class rtsp_pull_thread : public usys_thread {
 public:
  rtsp_pull_thread() = default;
  // Releases every task still queued.
  ~rtsp_pull_thread() override = default;
  void run() override;
  // run returns at its next pass; wakes the loop if it sleeps.
  void stop() override;

  // Appends a task for the pump thread (any thread) and wakes the loop.
  void post(const usys_smartptr<usys_task>& task);

 private:
  void run_posted_tasks();
  // Steps 2 to 5 of the pass list at the top of this file.
  void run_one_pass();

  std::atomic<uint8_t> keep_running{1};
  std::atomic<bool> failure_reported{false};
  std::atomic<uint8_t> tasks_pending{0};
  std::recursive_mutex task_lock;
  std::deque<usys_smartptr<usys_task>> task_queue;  // guarded by task_lock, FIFO
};

// A change to one stream's sink registry, run on the pump thread.
class task_sink : public usys_task {
 public:
  enum operation : int32_t { add = 0, remove = 1, set_paused = 2 };

  task_sink(rtsp_stream& of_stream, int32_t operation_code, uint32_t session,
            const usys_smartptr<rtsp_sink>& new_sink = {}, uint8_t pause = 0);
  ~task_sink() override = default;
  void run() override;

  rtsp_stream& stream;
  int32_t op;
  uint32_t session_id;
  usys_smartptr<rtsp_sink> sink;  // only for add in unicast and interleaved modes
  uint8_t paused;                 // for set_paused: 1 pause, 0 resume
};

// Applies one sink task to its stream under the build's transport.
void apply_sink_task(rtsp_stream& stream, const task_sink& task);

// Process-wide holder of the pump, filled by the server start.
extern usys_smartptr<rtsp_pull_thread> pump_thread;

// Claimed by the running pump: what must run on it checks here.
const usys_thread_owner& pump_thread_owner();

// Queues a task for the pump thread; dropped when there is no pump thread.
void post_sink_task(const usys_smartptr<usys_task>& task);

// Stops and joins the pump thread, if there is one.
void stop_pump_thread();

// One pass of the pump's work on one stream. streaming_step: true when it
// fetched an access unit; discovery_step: true when SPS and PPS are now both
// known. On false the loop sleeps until there is work.
bool streaming_step(rtsp_stream& stream);
bool discovery_step(rtsp_stream& stream);

// Stores copies (without start code) of the parameter sets among the first
// count slots: H.264 SPS and PPS, H.265 VPS, SPS and PPS.
void learn_parameter_sets(parameter_set_cache& cache, const nal_unit_slot* slots, int count,
                          uint32_t build_generation);

// Sends the slice NAL units among the first count slots of one access unit
// (timestamp in milliseconds of the streams' clock: 0 at the first picture
// of any stream, the instants of the pictures after it) to the stream's
// sinks and tells the
// host about the stream: event 1 at the first slice, event 2 after more than
// 20 access units in a row without a slice. True when a slice was sent. When the unit holds an IDR
// picture and sets is given, its VPS (H.265), SPS and PPS go first, with the same timestamp and no
// marker: a player that joins, or that watches through a change of size, decodes from that picture
// on without the description.
bool send_access_unit(rtsp_stream& stream, const nal_unit_slot* slots, int count,
                      uint32_t timestamp_ms, const parameter_set_copy* sets = nullptr);

// Removes every sink that is failing, not paused, and has been failing for
// more than 25 seconds at now (monotonic seconds).
void sweep_failing_sinks(rtsp_sink_hub& hub, uint32_t now);
void sweep_failing_sinks(rtsp_sink_hub& hub);
