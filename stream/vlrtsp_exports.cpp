// SPDX-License-Identifier: LGPL-2.1-or-later
// The five entry points. The handle is the rtsp_service itself.
#include <new>

#include "stream/frame_intake.h"
#include "stream/rtsp_service.h"
#include "stream/stream_pipeline.h"
#include "vlrtsp.h"

namespace {

// Passes the host's C calls on to the service object or to the process-wide pipeline. Start and
// shutdown act on the service behind the handle, while pushback and reset only check the handle
// for null and then work on the one shared pipeline, whichever handle is given.
rtsp_service* service_from(void* handle) { return static_cast<rtsp_service*>(handle); }

}  // namespace

extern "C" {

void* VLRTSP_init(stream_event_callback callback, void* context) {
  rtsp_service* service = new (std::nothrow) rtsp_service;
  if (!service) return nullptr;
  // Reached only once the service exists, so a failed allocation leaves the earlier callback and
  // context in place.
  set_stream_event_callback(callback, context);
  return service;
}

int32_t VLRTSP_start(void* handle) {
  if (!handle) return 0;
  char program[] = "null";
  char console[] = "--console";
  // Laid out like the arguments of main: writable strings, then a closing null that argc leaves
  // out, so argc is 2 for three elements.
  char* argv[] = {program, console, nullptr};
  int argc = 2;
  return service_from(handle)->run(argc, argv);
}

void VLRTSP_pushback(void* handle, const void* data, int32_t input_width, int32_t input_height,
                     int32_t output_width, int32_t output_height, int32_t bit_depth,
                     int32_t significant_bits, int32_t channels) {
  if (!handle) return;
  pushback_frame(data, input_width, input_height, output_width, output_height, bit_depth,
                 significant_bits, channels);
}

int32_t VLRTSP_shutdown(void* handle) {
  if (!handle) return 0;
  return service_from(handle)->stop();
}

void VLRTSP_reset(void* handle) {
  if (!handle) return;
  // Waits for a pushback in progress, since intake_mutex serialises the two.
  teardown_pipeline();
}

}  // extern "C"
