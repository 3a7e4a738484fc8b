// SPDX-License-Identifier: LGPL-2.1-or-later
// The relay's settings for viewers outside the home: ICE servers and their
// credentials, TLS, and publishing to another RTSP server.
#pragma once

#include <string>
#include <vector>

namespace relay {

struct outside_options {
  std::vector<std::string> ice_servers;  // stun:, turn:, turns: URLs
  std::string ice_credentials;           // a file: "user:password", static TURN login
  std::string ice_secret;                // a file: the TURN server's shared secret
  unsigned ice_lifetime_s = 86400;       // minted credentials' lifetime
  std::string tls_certificate, tls_key;  // PEM files; both or neither
  bool rtsps = false;                    // the RTSP side over TLS too
  std::string publish;                   // rtsp://SERVER:PORT/PATH; empty: none
  std::string publish_credentials;       // a file: "user:password" for it

  // The schemes of the relay's own URLs in answers: with a certificate its
  // HTTP port speaks TLS only, and so does the RTSP port with --rtsps.
  const char* http_scheme() const { return tls_certificate.empty() ? "http" : "https"; }
  const char* rtsp_scheme() const { return rtsps ? "rtsps" : "rtsp"; }
};

// Takes argv[i] (and its value, moving i on) when it is one of these
// options: 1 taken, 0 not one of them, -1 one of them with a bad value.
int parse_outside_option(int argc, char** argv, int& i, outside_options& out);

// A secret file's first line; false with a reason when it cannot be read or
// is readable by others than its owner (group or others).
bool read_private_line(const std::string& path, std::string& line, std::string& problem);

}  // namespace relay
