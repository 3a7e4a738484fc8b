// SPDX-License-Identifier: LGPL-2.1-or-later
// The STUN and TURN servers of --ice-server, with the TURN login: static
// (--ice-credentials) or minted for each session from the TURN server's
// shared secret (--ice-secret: user EXPIRY:NAME, password
// Base64(HMAC-SHA1(secret, user)), as coturn's use-auth-secret checks), so
// that no long-lived secret reaches a browser. Each session's webrtcbin and
// its WHEP client get the same servers and login.
#pragma once

#include <gst/gst.h>
#include <libsoup/soup.h>

#include <string>
#include <vector>

#include "relay_options.h"

namespace relay {

class ice_servers {
 public:
  // False, with a reason that holds no secret, when a file is refused.
  bool load(const outside_options& o, std::string& problem);
  bool empty() const { return urls_.empty(); }

  // One session's login: minted now, or the static one.
  struct login {
    std::string user, password;
  };
  login for_session() const;
  // webrtcbin's STUN server (the first: it takes one) and TURN servers.
  void configure(GstElement* webrtc, const login& l) const;
  // Link headers, one a server, as WHEP clients read them.
  void add_links(SoupMessageHeaders* headers, const login& l) const;

 private:
  std::vector<std::string> urls_;
  std::string user_, password_, secret_;
  unsigned lifetime_s_ = 0;
};

}  // namespace relay
