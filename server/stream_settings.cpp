// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/stream_settings.h"

#ifndef VLRTSP_RTP_TRANSPORT_MODE
// Takes effect only when the build has not already defined the macro; the fallbacks below work the
// same way.
#define VLRTSP_RTP_TRANSPORT_MODE 0
#endif
#ifndef VLRTSP_USE_H265
#define VLRTSP_USE_H265 0
#endif
#ifndef VLRTSP_MULTICAST_GROUP
#define VLRTSP_MULTICAST_GROUP ""
#endif

#ifndef VLRTSP_MAX_CONNECTIONS
#define VLRTSP_MAX_CONNECTIONS 64
#endif
#ifndef VLRTSP_MAX_CONNECTIONS_PER_ADDRESS
#define VLRTSP_MAX_CONNECTIONS_PER_ADDRESS 24
#endif

int32_t rtp_transport_mode = VLRTSP_RTP_TRANSPORT_MODE;
uint8_t use_h265 = VLRTSP_USE_H265;
// Four three-digit numbers and three dots make 15 characters, which with the NUL fill the array; a
// longer literal does not compile.
char multicast_group[16] = VLRTSP_MULTICAST_GROUP;
uint32_t max_clients = 15;
uint32_t max_connections = VLRTSP_MAX_CONNECTIONS;
uint32_t max_connections_per_address = VLRTSP_MAX_CONNECTIONS_PER_ADDRESS;

// The enum's fixed underlying type makes the cast valid for any number: 7 matches no case and ends
// as udp_unicast.
rtp_transport current_transport() {
  switch (static_cast<rtp_transport>(rtp_transport_mode)) {
    case rtp_transport::udp_multicast:
      return rtp_transport::udp_multicast;
    case rtp_transport::interleaved:
      return rtp_transport::interleaved;
    case rtp_transport::per_client:
      return rtp_transport::per_client;
    // Without a default label the compiler can still warn of an unhandled enumerator.
    case rtp_transport::udp_unicast:
      break;
  }
  return rtp_transport::udp_unicast;
}

bool serves_multicast() {
  const rtp_transport transport = current_transport();
  return transport == rtp_transport::udp_multicast || transport == rtp_transport::per_client;
}

// True for modes 2 and 3; in mode 3 serves_multicast holds too.
bool serves_interleaved() {
  const rtp_transport transport = current_transport();
  return transport == rtp_transport::interleaved || transport == rtp_transport::per_client;
}
