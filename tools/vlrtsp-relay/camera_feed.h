// SPDX-License-Identifier: LGPL-2.1-or-later
// The relay's one pull of one of the camera's streams (the main stream, or
// its smaller sub-stream): rtspsrc, depayload, parse, and every access unit
// handed to each subscribed appsrc (the RTSP media, each WebRTC session, a
// snapshot). Rebuilt when the camera goes away or goes quiet.
#pragma once

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <string>
#include <vector>

#include "relay_options.h"

namespace relay {

// What the stream is, as its pictures show it; zero for what is not known yet.
struct feed_facts {
  int width = 0, height = 0;
  double rate = 0;            // pictures a second, measured over the camera's timestamps
  int keyframe_interval = 0;  // pictures from the last keyframe to the one before
};

class camera_feed {
 public:
  // Pulls camera; the relay serves it at path (RTSP and HTTP alike).
  camera_feed(const options& o, std::string camera, std::string path);
  ~camera_feed();
  camera_feed(const camera_feed&) = delete;
  camera_feed& operator=(const camera_feed&) = delete;

  const std::string& camera() const { return camera_; }
  const std::string& path() const { return path_; }
  // Starts the pull and its watchdog on the default main context.
  void start();
  // The feed keeps a reference until unsubscribe; both from any thread.
  void subscribe(GstAppSrc* consumer);
  void unsubscribe(GstAppSrc* consumer);
  // Asks the camera for a keyframe (an RTCP PLI), at most a few times a
  // second whoever asks; from any thread.
  void request_keyframe();
  // Whether the camera has sent a picture lately: a request that would wait
  // for one is answered at once instead.
  bool live() const;
  // From any thread.
  feed_facts facts() const;
  // The caps consumers' appsrc start with.
  static GstCaps* consumer_caps(bool h265);

 private:
  static GstFlowReturn on_sample(GstElement* sink, gpointer self);
  void note(GstSample* sample);
  static gboolean on_bus(GstBus*, GstMessage* message, gpointer self);
  static gboolean on_watchdog(gpointer self);
  static gboolean on_keyframe_request(gpointer self);
  void build();
  void tear_down();

  const options& options_;
  const std::string camera_, path_;
  GMutex lock_;
  std::vector<GstAppSrc*> consumers_;  // under lock_
  mutable GMutex facts_lock_;
  feed_facts facts_;  // the rest under facts_lock_ too, on the streaming thread
  GstClockTime window_start_ = GST_CLOCK_TIME_NONE;
  int window_pictures_ = 0, since_keyframe_ = -1;
  GstElement* pipeline_ = nullptr;
  guint bus_watch_ = 0, watchdog_ = 0;
  gint64 built_at_ = 0;
  std::atomic<gint64> last_sample_at_{0};
  std::atomic<bool> ever_sent_{false};  // a picture came since start
  std::atomic<gint64> started_at_{0};
  std::atomic<gint64> last_keyframe_request_at_{0};
};

// Every stream the relay serves, the main stream first.
using feed_list = std::vector<camera_feed*>;

}  // namespace relay
