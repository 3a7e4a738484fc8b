// SPDX-License-Identifier: LGPL-2.1-or-later
// The HTTP side's listening socket, accepted by the relay itself.
#pragma once

#include <libsoup/soup.h>

namespace relay {

// Listens on port (every address, IPv4 and IPv6) and hands each connection
// to server, in place of soup_server_listen_all: libsoup 3.2's own listener
// keeps a reference to every socket it accepts (mended in 3.4), some 700
// bytes for good per connection, and browsers open several a session. The
// listener lives as long as server. False, with error set, when the port is
// taken.
bool listen_for(SoupServer* server, guint port, GError** error);

}  // namespace relay
