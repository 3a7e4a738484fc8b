// SPDX-License-Identifier: LGPL-2.1-or-later
// Process-wide stream settings. Their defaults come from the build (see the
// README's build options); the library offers no way to change them at run
// time. They are plain variables so that tests can exercise every form.
#pragma once

#include <cstdint>

// The RTP transports a build can serve.
enum class rtp_transport : int32_t {
  udp_unicast = 0,    // RTP over UDP to each client's ports
  udp_multicast = 1,  // one shared sink sending to the multicast group
  interleaved = 2,    // RTP in each client's RTSP connection
  per_client = 3,     // each client the one of the three its SETUP asks for
};
// The build's transport as a number (0 to 3 as above; others act as 0).
extern int32_t rtp_transport_mode;
// rtp_transport_mode as a transport: switch on this, so that the compiler
// names every place a new transport must be handled.
rtp_transport current_transport();
// Whether the build serves the multicast group, alone or beside the others.
bool serves_multicast();
// Whether viewers may take RTP in their RTSP connection.
bool serves_interleaved();
// 0: the stream is H.264; other: H.265.
extern uint8_t use_h265;
// Multicast group as dotted IPv4 text (NUL-terminated, at most 15 characters).
extern char multicast_group[16];
// Most viewers that DESCRIBE admits.
extern uint32_t max_clients;
// Most RTSP connections open at once, in all and from one client address;
// a connection beyond either is closed as soon as it is accepted.
extern uint32_t max_connections;
extern uint32_t max_connections_per_address;
