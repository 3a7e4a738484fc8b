// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/guess_pacing.h"

#include <algorithm>

// Counts failures per address and turns each count into a delay and a close flag. note_failure()
// finds or creates the entry, calling make_room() only when a new address meets a full table.
guess_pacing::guess_pacing(const pacing_rule& rule) : rule_(rule) {}

bool guess_pacing::make_room(uint64_t now_ms) {
  if (now_ms < next_sweep_ms_) return false;
  uint64_t next = UINT64_MAX;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const uint64_t forgettable =
        std::max(it->second.window_start + rule_.window_ms, it->second.last_answer);
    if (forgettable <= now_ms) {
      it = entries_.erase(it);
    } else {
      next = std::min(next, forgettable);
      ++it;
    }
  }
  // Entry times only move later, so no sweep before the earliest of them can free anything.
  next_sweep_ms_ = entries_.size() < rule_.table_limit ? 0 : next;
  return entries_.size() < rule_.table_limit;
}

pacing_decision guess_pacing::note_failure(uint32_t address, uint64_t now_ms) {
  pacing_decision decision;
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= rule_.table_limit && !make_room(now_ms)) {
      decision.delay_ms = rule_.delay_ms;
      return decision;
    }
    it = entries_.emplace(address, entry{now_ms, 0, 0}).first;
  }
  entry& e = it->second;
  if (now_ms - e.window_start >= rule_.window_ms) {
    e.window_start = now_ms;
    e.failures = 0;
  }
  // Stops at the maximum, as wrapping to 0 would make failures free again.
  if (e.failures < UINT32_MAX) ++e.failures;
  decision.close = e.failures >= rule_.close_after;
  if (e.failures > rule_.free_failures) {
    // With the default rule, a sixth failure at 10000 is answered at 11000; a seventh at 10200
    // queues to 12000, a delay of 1800.
    const uint64_t answer =
        std::min(std::max(now_ms, e.last_answer) + rule_.delay_ms, now_ms + rule_.longest_delay_ms);
    e.last_answer = answer;
    decision.delay_ms = static_cast<uint32_t>(answer - now_ms);
  }
  return decision;
}
