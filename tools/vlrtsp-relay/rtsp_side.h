// SPDX-License-Identifier: LGPL-2.1-or-later
// The relay's RTSP server: for each feed, at its path, one shared media for
// every RTSP viewer of it, fed by that feed.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include "camera_feed.h"
#include "relay_options.h"

namespace relay {

// Listens on the main loop's context; null (and says why) when it cannot.
// With auth, only its users may watch.
GstRTSPServer* start_rtsp_side(const options& o, const feed_list& feeds, GstRTSPAuth* auth);

}  // namespace relay
