// The relay's RTSP server: one shared media for every RTSP viewer.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include "relay_options.h"

namespace relay {

// Listens on the main loop's context; null (and says why) when it cannot.
GstRTSPServer* start_rtsp_side(const options& o);

}  // namespace relay
