// SPDX-License-Identifier: LGPL-2.1-or-later
// Publishing: the main feed sent once to another RTSP server (ANNOUNCE and
// RECORD over TCP, the H.264 or H.265 passed through) for it to fan out.
// Its own pipeline, fed by the camera feed like any viewer; when the server
// goes away or refuses, it is built again after a backoff. Lives on the main
// loop.
#pragma once

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <string>

#include "camera_feed.h"
#include "relay_options.h"

namespace relay {

class publisher {
 public:
  publisher(const options& o, camera_feed& feed);
  ~publisher();
  publisher(const publisher&) = delete;
  publisher& operator=(const publisher&) = delete;
  // False, with a reason, when the login file is refused.
  bool load(std::string& problem);
  void start();

 private:
  static gboolean on_bus(GstBus*, GstMessage* message, gpointer self);
  static gboolean on_retry(gpointer self);
  static gboolean on_check(gpointer self);
  void build();
  // Off the main loop unless wait.
  void tear_down(bool wait = false);
  void fail(const std::string& why);
  void fail_later(const std::string& why);

  const options& options_;
  camera_feed& feed_;
  std::string url_, user_, password_;  // url_ without its login
  GstElement* pipeline_ = nullptr;
  GstAppSrc* source_ = nullptr;
  guint bus_watch_ = 0, retry_ = 0, check_ = 0, failing_ = 0;
  std::string last_error_;
  guint backoff_s_ = 1;
  bool recording_ = false;
  int checks_ = 0;  // since it started recording
  guint64 sent_bytes_ = 0;
};

}  // namespace relay
