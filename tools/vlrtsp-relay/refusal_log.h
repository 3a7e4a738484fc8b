// SPDX-License-Identifier: LGPL-2.1-or-later
// Refusals a stranger can cause at any rate, told to the log once a minute.
#pragma once

#include <glib.h>

namespace relay {

class refusal_log {
 public:
  // Counts one refusal; true when the log is due to hear of them, the count
  // since it last did in told().
  bool due() {
    ++since_told_;
    const gint64 now = g_get_monotonic_time();
    if (told_at_ != 0 && now - told_at_ < 60 * G_USEC_PER_SEC) return false;
    told_at_ = now;
    told_ = since_told_;
    since_told_ = 0;
    return true;
  }
  unsigned told() const { return told_; }

 private:
  gint64 told_at_ = 0;
  unsigned since_told_ = 0, told_ = 0;
};

}  // namespace relay
