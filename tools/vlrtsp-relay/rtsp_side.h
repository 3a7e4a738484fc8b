// The relay's RTSP server: one shared media for every RTSP viewer, fed by the
// camera feed.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include "camera_feed.h"
#include "relay_options.h"

namespace relay {

// Listens on the main loop's context; null (and says why) when it cannot.
// With auth, only its users may watch.
GstRTSPServer* start_rtsp_side(const options& o, camera_feed& feed, GstRTSPAuth* auth);

}  // namespace relay
