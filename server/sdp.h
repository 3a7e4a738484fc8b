// SPDX-License-Identifier: LGPL-2.1-or-later
// The session description DESCRIBE answers with: one live video stream, its
// codec and parameter sets, its control URL and, in multicast mode, the group.
#pragma once

#include <cstdint>
#include <string>

#include "server/rtsp_transport.h"

// A pure function of its arguments and of the settings rtp_transport_mode,
// use_h265 and multicast_group. Each parameter set is one NAL unit without
// start code, header included; an empty one (null or length 0) gives an empty
// field. Every line ends with CR LF; long parameter sets are never cut.
std::string build_sdp(const std::string& client_address, const uint8_t* sps, uint32_t sps_length,
                      const uint8_t* pps, uint32_t pps_length, const uint8_t* vps,
                      uint32_t vps_length, uint16_t multicast_port = multicast_rtp_port);
