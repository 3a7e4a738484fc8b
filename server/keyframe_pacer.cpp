// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/keyframe_pacer.h"

// Requests collapse into two flags, one for starting or asking viewers and one for losses, which
// grant() checks against separate gaps and clears together.
void keyframe_pacer::ask(keyframe_cause cause) {
  if (cause == keyframe_cause::viewer_started || cause == keyframe_cause::viewer_asked)
    start_waits_ = true;
  else
    loss_waits_ = true;
}

bool keyframe_pacer::turn_of_any(uint64_t now_ms) const {
  return !forced_before_ || now_ms - last_forced_ms_ >= gaps_.any_ms;
}

bool keyframe_pacer::turn_of_loss(uint64_t now_ms) const {
  return !forced_for_loss_before_ || now_ms - last_forced_for_loss_ms_ >= gaps_.loss_ms;
}

bool keyframe_pacer::grant(uint64_t now_ms) {
  if (!turn_of_any(now_ms)) return false;
  const bool for_start = start_waits_;
  // A loss that is too early keeps its flag. With default gaps and a loss IDR forced at 0, one
  // reported at 300 waits until 1000, unless a viewer's request is granted sooner.
  const bool for_loss = loss_waits_ && turn_of_loss(now_ms);
  if (!for_start && !for_loss) return false;
  forced_before_ = true;
  last_forced_ms_ = now_ms;
  // A viewer's IDR repairs the losses too; it counts against their pace
  // only when one was waiting.
  if (loss_waits_) {
    forced_for_loss_before_ = true;
    last_forced_for_loss_ms_ = now_ms;
  }
  start_waits_ = false;
  loss_waits_ = false;
  return true;
}

// Leaves the pacing times alone, so only granted requests delay later ones.
void keyframe_pacer::keyframe_sent() {
  start_waits_ = false;
  loss_waits_ = false;
}
