// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/picture_source.h"

namespace {

// No pipeline behind it: the pump sleeps until it is woken.
class empty_source : public picture_source {
 public:
  bool ready() override { return false; }
  int fetch(nal_unit_slot*, uint32_t*, uint32_t*, int32_t) override { return 0; }
  // fetch fills nothing, so there is nothing to free.
  void release(nal_unit_slot*) override {}
  std::chrono::steady_clock::time_point next_picture_due(
      std::chrono::steady_clock::time_point latest) override {
    return latest;
  }
  void report_stream_event(bool) override {}
  void request_keyframe() override {}
};

}  // namespace

picture_source& no_picture_source() {
  static empty_source no_pictures;
  return no_pictures;
}
