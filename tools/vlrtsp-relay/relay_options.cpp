#include "relay_options.h"

namespace relay {

namespace {

// The camera's URL goes into a launch description: it may not carry what
// would end the location and start another element.
bool safe_in_launch_line(const std::string& text) {
  return text.find_first_of(" !\"'()\\\t\r\n") == std::string::npos;
}

}  // namespace

bool parse_options(int argc, char** argv, options& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--h265") {
      out.h265 = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (name == "--camera")
      out.camera = value;
    else if (name == "--port")
      out.port = value;
    else if (name == "--path")
      out.path = value;
    else if (name == "--protocols" && (value == "tcp" || value == "udp"))
      out.protocols = value;
    else
      return false;
  }
  return out.path.rfind('/', 0) == 0 && safe_in_launch_line(out.camera);
}

const char* usage() {
  return "usage: vlrtsp-relay [--camera rtsp://CAMERA:554/] [--port 8554] "
         "[--path /camera] [--protocols tcp|udp] [--h265]\n";
}

}  // namespace relay
