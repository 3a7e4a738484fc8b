// SPDX-License-Identifier: LGPL-2.1-or-later
// The relay's command line.
#pragma once

#include <cstddef>
#include <string>

#include "outside_options.h"

namespace relay {

struct options {
  std::string camera = "rtsp://127.0.0.1:554/";
  std::string sub_camera;  // the camera's smaller stream; empty: none relayed
  std::string port = "8554";
  std::string path = "/camera";
  std::string protocols;  // empty: rtspsrc's own order, UDP first, then TCP
  bool h265 = false;
  std::string http_port = "8889";  // "0": no HTTP side
  size_t max_webrtc = 32;
  std::string credentials;  // an htdigest file; empty: the relay is open
  std::string users;        // the relay's users file (user:password), instead
  // What ONVIF clients see of the relay: its scopes name/, hardware/ and
  // location/ (WS-Discovery, GetScopes) and its device information.
  std::string onvif_name = "vlrtsp-relay";
  std::string onvif_hardware = "vlrtsp-relay";
  std::string onvif_location = "anywhere";
  bool discovery = true;      // WS-Discovery on UDP 3702; needs the HTTP side
  bool ice_loopback = false;  // tests on loopback only: libnice leaves it out
  outside_options outside;
};

// False on an unknown option, a missing value or a value out of range.
bool parse_options(int argc, char** argv, options& out);

// A camera URL fit for a log line: a password in it becomes "***".
std::string url_for_log(const std::string& url);

// The usage line for standard error.
const char* usage();

}  // namespace relay
