// Process-wide stream settings. Their defaults come from the build (see the
// README's build options); the library offers no way to change them at run
// time. They are plain variables so that tests can exercise every form.
#pragma once

#include <cstdint>

// 0: RTP over UDP unicast to each client; 1: UDP multicast through one shared
// sink; 2: RTP interleaved in each client's RTSP connection. Others act as 0.
extern int32_t rtp_transport_mode;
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
