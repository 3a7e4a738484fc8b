// SPDX-License-Identifier: LGPL-2.1-or-later
// Failed attempts at the credentials, counted per client IPv4 address, so that
// one address cannot guess passwords fast while others are not slowed.
//
// Within a window of window_ms from an address's first failure, the first
// free_failures failures are answered at once. Each further one is answered
// delay_ms after the previous paced answer to that address (or after now,
// whichever is later), so parallel connections of one address queue behind
// each other and it gets one answer per delay_ms however it spreads its
// guesses; no answer waits more than longest_delay_ms. From close_after
// failures on, the connection that failed is closed after its answer. The
// window is fixed, not sliding: it starts again at the first failure after it
// has passed.
//
// The table holds at most table_limit addresses. When it is full, addresses
// whose window and last paced answer have passed are forgotten; when none
// has, a failure from an address not in the table is paced at once without
// being counted, so a flood of addresses can neither grow the table nor push
// a guesser out of it.
//
// A success does not forget an address's failures: a viewer behind the same
// address translation as a guesser would otherwise keep wiping its count.
//
// Threads: reactor thread only (the session asks on each refused request).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

struct pacing_rule {
  uint64_t window_ms = 60000;
  uint32_t free_failures = 5;
  uint32_t delay_ms = 1000;
  uint32_t close_after = 10;
  uint32_t longest_delay_ms = 30000;
  size_t table_limit = 1024;
};

struct pacing_decision {
  uint32_t delay_ms = 0;  // how long the answer waits
  bool close = false;     // whether the connection closes after it
};

class guess_pacing {
 public:
  explicit guess_pacing(const pacing_rule& rule = pacing_rule());

  // One failed attempt from address (host order) at now_ms (monotonic).
  pacing_decision note_failure(uint32_t address, uint64_t now_ms);

  size_t tracked() const { return entries_.size(); }
  const pacing_rule& rule() const { return rule_; }

 private:
  struct entry {
    uint64_t window_start;
    uint64_t last_answer;  // when the latest paced answer goes out
    uint32_t failures;
  };

  // Forgets what has passed; true when the table has room then.
  bool make_room(uint64_t now_ms);

  pacing_rule rule_;
  std::unordered_map<uint32_t, entry> entries_;
  // No entry can be forgotten before this time: a full table is not swept
  // again for every failure of a flood.
  uint64_t next_sweep_ms_ = 0;
};
