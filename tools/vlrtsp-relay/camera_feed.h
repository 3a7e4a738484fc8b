// The relay's one pull of the camera: rtspsrc, depayload, parse, and every
// access unit handed to each subscribed appsrc (the RTSP media, each WebRTC
// session, a snapshot). Rebuilt when the camera goes away or goes quiet.
#pragma once

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <vector>

#include "relay_options.h"

namespace relay {

class camera_feed {
 public:
  explicit camera_feed(const options& o);
  ~camera_feed();
  camera_feed(const camera_feed&) = delete;
  camera_feed& operator=(const camera_feed&) = delete;

  // Starts the pull and its watchdog on the default main context.
  void start();
  // The feed keeps a reference until unsubscribe; both from any thread.
  void subscribe(GstAppSrc* consumer);
  void unsubscribe(GstAppSrc* consumer);
  // The caps consumers' appsrc start with.
  static GstCaps* consumer_caps(bool h265);

 private:
  static GstFlowReturn on_sample(GstElement* sink, gpointer self);
  static gboolean on_bus(GstBus*, GstMessage* message, gpointer self);
  static gboolean on_watchdog(gpointer self);
  void build();
  void tear_down();

  const options& options_;
  GMutex lock_;
  std::vector<GstAppSrc*> consumers_;  // under lock_
  GstElement* pipeline_ = nullptr;
  guint bus_watch_ = 0, watchdog_ = 0;
  gint64 built_at_ = 0;
  std::atomic<gint64> last_sample_at_{0};
};

}  // namespace relay
