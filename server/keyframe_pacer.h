// SPDX-License-Identifier: LGPL-2.1-or-later
// When the pump asks its picture source for an IDR picture out of turn. A
// viewer that starts playing, and one that lost packets, need an IDR picture
// to decode from; every viewer gets each IDR, so the requests are paced for
// the whole stream: many viewers starting together cost one, and a lossy
// link cannot make the stream all keyframes. A request that comes too early
// waits for its turn instead of being dropped. Pump thread only.
#pragma once

#include <cstdint>

// A viewer that asks (PLI, FIR) is served at the pace of those that start:
// a flood of requests gets at most one IDR per any_ms.
enum class keyframe_cause : uint8_t { viewer_started, viewer_asked, loss_reported };

struct keyframe_gaps {
  uint32_t any_ms = 200;    // between two forced IDR pictures
  uint32_t loss_ms = 1000;  // between two forced for losses
};

class keyframe_pacer {
 public:
  explicit keyframe_pacer(keyframe_gaps gaps = keyframe_gaps()) : gaps_(gaps) {}

  void ask(keyframe_cause cause);
  // True when a request waits and its turn has come at now_ms (monotonic):
  // the caller then asks for the IDR, and the request counts as answered.
  bool grant(uint64_t now_ms);
  // An IDR picture went out, forced or in the interval's turn: it answers
  // every request made before it.
  void keyframe_sent();

 private:
  bool turn_of_any(uint64_t now_ms) const;
  bool turn_of_loss(uint64_t now_ms) const;

  keyframe_gaps gaps_;
  bool start_waits_ = false;
  bool loss_waits_ = false;
  bool forced_before_ = false;
  bool forced_for_loss_before_ = false;
  uint64_t last_forced_ms_ = 0;
  uint64_t last_forced_for_loss_ms_ = 0;
};
