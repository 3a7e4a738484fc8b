// SPDX-License-Identifier: LGPL-2.1-or-later
// What the real players print, read back: ffmpeg's framecrc pictures,
// ffprobe's fields and frame sizes, GStreamer's decoder caps.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

// Decoded pictures in ffmpeg's framecrc output: one line per picture.
inline int decoded_pictures(const std::string& framecrc) {
  int count = 0;
  size_t at = 0;
  while ((at = framecrc.find("\n0,", at)) != std::string::npos) {
    ++count;
    ++at;
  }
  return count + (framecrc.rfind("0,", 0) == 0 ? 1 : 0);
}

// The value of name=value in ffprobe's default output.
inline std::string field(const std::string& text, const std::string& name) {
  size_t at = text.find(name + "=");
  if (at == std::string::npos) return std::string();
  at += name.size() + 1;
  return text.substr(at, text.find('\n', at) - at);
}

// The sizes of the pictures in ffprobe's frame list ("pts_time,width,height"
// lines), each run of one size once, with the stream time each run covers:
// the steps between its pictures, a jump of more than a second (a reset)
// left out. Stream time, not pictures, so that a slow host's runs are as long.
inline std::vector<std::string> size_runs(const std::string& frames,
                                          std::vector<double>& run_seconds) {
  std::vector<std::string> runs;
  std::istringstream lines(frames);
  std::string line;
  double previous_time = 0;
  while (std::getline(lines, line)) {
    double time = 0;
    int width = 0, height = 0;
    if (std::sscanf(line.c_str(), "%lf,%d,%d", &time, &width, &height) != 3) continue;
    const std::string size = std::to_string(width) + "," + std::to_string(height);
    if (runs.empty() || runs.back() != size) {
      runs.push_back(size);
      run_seconds.push_back(0);
    } else if (time > previous_time && time - previous_time <= 1.0) {
      run_seconds.back() += time - previous_time;
    }
    previous_time = time;
  }
  return runs;
}

// The caps GStreamer's decoder announced, in order ("320x240"), from
// gst-launch's verbose output.
inline std::vector<std::string> decoder_caps(const std::string& log) {
  std::vector<std::string> sizes;
  const std::string marker = "avdec_h264";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const size_t line_end = log.find('\n', at);
    const std::string line = log.substr(at, line_end - at);
    const size_t width = line.find("width=(int)"), height = line.find("height=(int)");
    if (line.find(".GstPad:src: caps = video/x-raw") == std::string::npos ||
        width == std::string::npos || height == std::string::npos)
      continue;
    const std::string size = std::to_string(std::atoi(line.c_str() + width + 11)) + "x" +
                             std::to_string(std::atoi(line.c_str() + height + 12));
    if (sizes.empty() || sizes.back() != size) sizes.push_back(size);
  }
  return sizes;
}

}  // namespace e2e
