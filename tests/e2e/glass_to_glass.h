// SPDX-License-Identifier: LGPL-2.1-or-later
// Glass to glass: the host draws a counter into each picture and says when
// it pushed it; a page reads the counter back from each picture it presents.
#ifndef E2E_GLASS_TO_GLASS_H
#define E2E_GLASS_TO_GLASS_H

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/relay_support.h"

namespace e2e {

// The host's "at N MS" lines: when each picture number was pushed (the last
// time it was, as numbers wrap).
inline std::map<int, double> pushed_at(host_process& camera) {
  std::map<int, double> at;
  std::istringstream lines(camera.out());
  for (std::string line; std::getline(lines, line);) {
    int n = 0;
    double ms = 0;
    if (std::sscanf(line.c_str(), "at %d %lf", &n, &ms) == 2) at[n] = ms;
  }
  return at;
}

// Milliseconds from each picture's push to where it was seen.
inline std::vector<double> latencies(const std::map<int, double>& pushed,
                                     const std::vector<std::pair<int, double> >& seen) {
  std::vector<double> out;
  for (const auto& s : seen) {
    const auto it = pushed.find(s.first);
    if (it != pushed.end() && s.second >= it->second) out.push_back(s.second - it->second);
  }
  return out;
}

// Page script: counterIn(v, c, g), the counter in the picture the <video> v
// shows, read through the canvas c and its context g; -1 while there is none,
// or a bit lies between its two levels (a picture blended with the next).
inline std::string counter_in_video() {
  return R"js(
  const counterIn = (v, c, g) => {
    const w = v.videoWidth, h = v.videoHeight;
    if (!w || !h) return -1;
    if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
    g.drawImage(v, 0, 0);
    const y = Math.floor(h / 16), d = g.getImageData(0, y - 1, w, 3).data;
    let n = 0;
    for (let bit = 0; bit < 16; ++bit) {
      const x = Math.floor((2 * bit + 1) * w / 32), o = (w + x) * 4;
      const level = (d[o] + d[o + 1] + d[o + 2]) / 3;
      if (level > 64 && level < 192) return -1;
      n = 2 * n + (level >= 128 ? 1 : 0);
    }
    return n;
  };)js";
}

// In the page: each new picture the <video> presents is drawn on a canvas and
// its counter read, with the real-time clock then.
inline std::string counter_reader() {
  return "(() => {" + counter_in_video() + R"js(
  const v = document.getElementById('v'), c = document.createElement('canvas');
  const g = c.getContext('2d', {willReadFrequently: true});
  window.counterSeen = [];
  let last = -1;
  const read = () => {
    const at = Date.now(), n = counterIn(v, c, g);
    if (n >= 0 && n !== last) { last = n; window.counterSeen.push(n + ':' + at); }
    v.requestVideoFrameCallback(read);
  };
  v.requestVideoFrameCallback(read);
  return 'reading';
})())js";
}

// The counters the page has read, with when.
inline std::vector<std::pair<int, double> > seen_in_page(chromium_page& page) {
  std::vector<std::pair<int, double> > seen;
  std::istringstream items(page.evaluate("(window.counterSeen || []).join(' ')"));
  for (std::string item; items >> item;) {
    int n = 0;
    double ms = 0;
    if (std::sscanf(item.c_str(), "%d:%lf", &n, &ms) == 2) seen.emplace_back(n, ms);
  }
  return seen;
}

}  // namespace e2e

#endif  // E2E_GLASS_TO_GLASS_H
