// SPDX-License-Identifier: LGPL-2.1-or-later
#include "relay_options.h"

namespace relay {

namespace {

// The camera's URL goes into a launch description: it may not carry what
// would end the location and start another element.
bool safe_in_launch_line(const std::string& text) {
  // Spaces separate the description's parts, an exclamation mark links elements, and quotes,
  // parentheses and backslashes have meaning to its parser too. Empty text passes, as an unset
  // sub_camera must.
  return text.find_first_of(" !\"'()\\\t\r\n") == std::string::npos;
}

bool in_range(const std::string& text, unsigned low, unsigned high) {
  // Digits only, since stoul would take a sign or leading blanks; at most five of them, so that it
  // can neither throw nor overflow.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long value = std::stoul(text);
  return value >= low && value <= high;
}

// A scope is a URI and scopes are separated by spaces: a value is one path
// segment of printable characters.
bool onvif_word(const std::string& text) {
  // Empty text passes: parse_options takes it as a request for the default.
  if (text.size() > 64) return false;
  for (unsigned char c : text)
    if (c <= ' ' || c >= 127 || c == '/' || c == '%' || c == '<' || c == '&') return false;
  return true;
}

}  // namespace

// Writes into out as it goes, so after false it may be partly filled. A repeated option overrides
// its earlier value.
bool parse_options(int argc, char** argv, options& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // The outside options get the first look: 0 leaves the name to the code below, a negative
    // result ends the parse, and a positive one moves on to the next argument.
    const int outside = parse_outside_option(argc, argv, i, out.outside);
    if (outside != 0) {
      if (outside < 0) return false;
      continue;
    }
    // Flags come before the check for a value: below it, a flag in last place would be refused and
    // any other would swallow the argument after it.
    if (name == "--h265" || name == "--ice-loopback") {
      (name == "--h265" ? out.h265 : out.ice_loopback) = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    // The value's check is part of each condition, so a bad value matches no branch and ends in
    // the final return false, just as an unknown name does: "--http-port 70000" is refused that
    // way.
    if (name == "--camera")
      out.camera = value;
    else if (name == "--sub-camera")  // empty: none, as a settings file may say
      out.sub_camera = value;
    else if (name == "--port")
      out.port = value;
    else if (name == "--path")
      out.path = value;
    else if (name == "--protocols" && (value == "tcp" || value == "udp"))
      out.protocols = value;
    else if (name == "--http-port" && in_range(value, 0, 65535))
      out.http_port = value;
    else if (name == "--max-webrtc" && in_range(value, 0, 1000))
      out.max_webrtc = std::stoul(value);
    else if (name == "--onvif-name" &&
             onvif_word(value))  // empty: the default, as a settings file may say
      out.onvif_name = value.empty() ? options().onvif_name : value;
    else if (name == "--onvif-hardware" && onvif_word(value))
      out.onvif_hardware = value.empty() ? options().onvif_hardware : value;
    else if (name == "--onvif-location" && onvif_word(value))
      out.onvif_location = value.empty() ? options().onvif_location : value;
    else if (name == "--discovery" && (value == "0" || value == "1"))
      out.discovery = value == "1";
    else if (name == "--users")  // empty: none, as a settings file may say
      out.users = value;
    else if (name == "--credentials")  // empty: open, as a settings file may say
      out.credentials = value;
    else
      return false;
  }
  // Checked after the loop, so the order of the two options doesn't matter and a later empty value
  // can still withdraw one of them.
  if (!out.users.empty() && !out.credentials.empty()) return false;  // one login
  // rfind from position 0 tests only the first character: the path must begin with a slash.
  // Defaults go through these checks as well.
  return out.path.rfind('/', 0) == 0 && safe_in_launch_line(out.camera) &&
         safe_in_launch_line(out.sub_camera);
}

std::string url_for_log(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t host = scheme + 3;
  const size_t at = url.find('@', host);
  const size_t slash = url.find('/', host);
  // An at sign after the first slash belongs to the path, not to a login.
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
  const size_t colon = url.find(':', host);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

const char* usage() {
  return "usage: vlrtsp-relay [--camera rtsp://CAMERA:554/] [--sub-camera rtsp://CAMERA:554/sub]\n"
         "                    [--port 8554] [--path /camera] [--protocols tcp|udp] [--h265]\n"
         "                    [--http-port 8889] [--max-webrtc 32] [--credentials FILE]\n"
         "                    [--users FILE]\n"
         "                    [--onvif-name NAME] [--onvif-hardware NAME] [--onvif-location "
         "NAME]\n"
         "                    [--discovery 0|1]\n"
         "                    [--ice-server URL]... [--ice-credentials FILE | --ice-secret FILE]\n"
         "                    [--ice-lifetime SECONDS] [--tls-certificate FILE --tls-key FILE]\n"
         "                    [--rtsps] [--publish rtsp://SERVER:PORT/PATH]\n"
         "                    [--publish-credentials FILE] [--ice-loopback] [--help] [--version]\n"
         "--ice-loopback offers loopback ICE candidates too (for tests on one machine).\n";
}

}  // namespace relay
