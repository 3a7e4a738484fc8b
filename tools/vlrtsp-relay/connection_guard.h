// SPDX-License-Identifier: LGPL-2.1-or-later
// What strangers may hold of the HTTP port: it is the port an owner forwards
// from the internet, and every connection is one of the relay's descriptors.
#pragma once

#include <gio/gio.h>

#include <map>
#include <memory>
#include <string>

namespace relay {

class connection_guard {
 public:
  struct limits {
    unsigned total;
    unsigned per_address;
    // From accept to close, the TLS handshake, the request and the answer
    // together; every answer closes its connection.
    guint lifetime_s;
  };
  explicit connection_guard(const limits& bounds);
  ~connection_guard();
  connection_guard(const connection_guard&) = delete;
  connection_guard& operator=(const connection_guard&) = delete;

  // Whether a connection from remote may be served. An admitted one counts
  // until it is freed, and is shut at the end of its lifetime. Main loop only.
  bool admit(GSocketConnection* connection, GSocketAddress* remote);

  struct state;

 private:
  std::shared_ptr<state> state_;
};

}  // namespace relay
