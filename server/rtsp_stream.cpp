// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/rtsp_stream.h"

#include <algorithm>
#include <vector>

#include "server/picture_source.h"
#include "server/rtsp_transport.h"

namespace {

rtsp_stream main_one("", multicast_rtp_port, true);
// Its group ports are the pair above the main stream's.
rtsp_stream sub_one("/sub", static_cast<uint16_t>(multicast_rtp_port + 2), false);

// The path of an absolute URI (rtsp://host:port/path), or the URI itself
// when it has no scheme; without its query, and with its dot segments
// resolved (RFC 3986 section 5.2.4), so that /sub/.. names the main stream.
std::string path_of(const std::string& uri) {
  size_t start = 0;
  const size_t scheme = uri.find("://");
  if (scheme != std::string::npos) {
    start = uri.find('/', scheme + 3);
    if (start == std::string::npos) return "/";
  }
  const std::string raw = uri.substr(start, uri.find('?', start) - start);
  std::vector<std::string> segments;
  size_t at = 0;
  while (at <= raw.size()) {
    const size_t end = std::min(raw.find('/', at), raw.size());
    const std::string segment = raw.substr(at, end - at);
    if (segment == "..") {
      if (segments.size() > 1) segments.pop_back();
    } else if (segment != "." || at == 0) {
      segments.push_back(segment);
    }
    at = end + 1;
  }
  std::string path;
  for (size_t i = 0; i < segments.size(); ++i) path += (i ? "/" : "") + segments[i];
  const bool ends_in_dots =
      raw.size() >= 2 && (raw.compare(raw.size() - 2, 2, "/.") == 0 ||
                          (raw.size() >= 3 && raw.compare(raw.size() - 3, 3, "/..") == 0));
  return ends_in_dots ? path + "/" : path;
}

bool names_path(const std::string& path, const char* stream_path) {
  const std::string name(stream_path);
  if (path.compare(0, name.size(), name) != 0) return false;
  return path.size() == name.size() || path[name.size()] == '/';
}

}  // namespace

picture_source& rtsp_stream::pictures() const {
  picture_source* current = source.load();
  return current ? *current : no_picture_source();
}

rtsp_stream& main_stream() { return main_one; }

rtsp_stream& sub_stream() { return sub_one; }

rtsp_stream& stream_at(int index) { return index == 0 ? main_one : sub_one; }

rtsp_stream& stream_for_uri(const std::string& uri) {
  if (sub_one.served.load() && names_path(path_of(uri), sub_one.path)) return sub_one;
  return main_stream();
}

uint32_t viewers_of_all_streams() {
  uint32_t viewers = 0;
  for (int i = 0; i < stream_count; ++i)
    if (stream_at(i).served.load()) viewers += stream_at(i).hub.active_count.load();
  return viewers;
}

void set_picture_source(rtsp_stream& stream, picture_source* source) {
  stream.source.store(source);
}
