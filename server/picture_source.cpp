#include "server/picture_source.h"

#include <atomic>
#include <chrono>

#include "server/pump_wakeup.h"

namespace {

// No pipeline behind it: the pump sleeps until it is woken.
class empty_source : public picture_source {
 public:
  bool ready() override { return false; }
  int fetch(nal_unit_slot*, uint32_t*, uint32_t*, int32_t) override { return 0; }
  // fetch fills nothing, so there is nothing to free.
  void release(nal_unit_slot*) override {}
  void wait_for_picture(uint32_t max_wait_ms) override {
    wait_for_pump_work(std::chrono::steady_clock::now() + std::chrono::milliseconds(max_wait_ms));
  }
  void report_stream_event(bool) override {}
  void request_keyframe() override {}
};

empty_source no_pictures;
std::atomic<picture_source*> source_in_use{&no_pictures};

}  // namespace

void set_picture_source(picture_source* source) {
  source_in_use.store(source ? source : &no_pictures);
}

picture_source& current_picture_source() { return *source_in_use.load(); }
