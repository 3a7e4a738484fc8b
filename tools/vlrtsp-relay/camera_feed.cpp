// SPDX-License-Identifier: LGPL-2.1-or-later
#include "camera_feed.h"

#include <gst/app/gstappsink.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace relay {

namespace {

// A camera that sends nothing for this long is pulled again; one that never
// started gets longer (its answer to DESCRIBE waits for a first picture).
constexpr gint64 quiet_us = 3 * G_USEC_PER_SEC;
constexpr gint64 start_us = 10 * G_USEC_PER_SEC;
// The camera paces keyframes itself; the relay asks no more often than this.
constexpr gint64 keyframe_request_us = G_USEC_PER_SEC / 4;
// A camera silent this long counts as down for requests that would wait.
// Above the camera's longest repeat of its last picture (1 s, for a slow
// sub-stream), so a camera that is up never counts as down.
constexpr gint64 live_us = 2 * G_USEC_PER_SEC;

}  // namespace

camera_feed::camera_feed(const options& o, std::string camera, std::string path)
    : options_(o), camera_(std::move(camera)), path_(std::move(path)) {
  g_mutex_init(&lock_);
  g_mutex_init(&facts_lock_);
}

camera_feed::~camera_feed() {
  if (watchdog_) g_source_remove(watchdog_);
  tear_down();
  for (GstAppSrc* c : consumers_) gst_object_unref(c);
  g_mutex_clear(&lock_);
  g_mutex_clear(&facts_lock_);
}

feed_facts camera_feed::facts() const {
  g_mutex_lock(&facts_lock_);
  const feed_facts copy = facts_;
  g_mutex_unlock(&facts_lock_);
  return copy;
}

// The rate over windows of two seconds of the camera's time: its repeats of
// a still picture count, as a player would count them.
void camera_feed::note(GstSample* sample) {
  const GstBuffer* buffer = gst_sample_get_buffer(sample);
  const GstCaps* caps = gst_sample_get_caps(sample);
  const GstStructure* s =
      caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  g_mutex_lock(&facts_lock_);
  if (s) {
    gst_structure_get_int(s, "width", &facts_.width);
    gst_structure_get_int(s, "height", &facts_.height);
  }
  if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
    if (since_keyframe_ > 0) facts_.keyframe_interval = since_keyframe_;
    since_keyframe_ = 0;
  }
  if (since_keyframe_ >= 0) ++since_keyframe_;
  if (GST_CLOCK_TIME_IS_VALID(pts)) {
    if (!GST_CLOCK_TIME_IS_VALID(window_start_) || pts < window_start_) {
      window_start_ = pts;
      window_pictures_ = 0;
    } else if (pts - window_start_ >= 2 * GST_SECOND) {
      facts_.rate = double(window_pictures_) * double(GST_SECOND) / double(pts - window_start_);
      window_start_ = pts;
      window_pictures_ = 0;
    }
    ++window_pictures_;
  }
  g_mutex_unlock(&facts_lock_);
}

GstCaps* camera_feed::consumer_caps(bool h265) {
  return gst_caps_from_string(h265 ? "video/x-h265,stream-format=byte-stream,alignment=au"
                                   : "video/x-h264,stream-format=byte-stream,alignment=au");
}

void camera_feed::start() {
  started_at_ = g_get_monotonic_time();
  build();
  watchdog_ = g_timeout_add(1000, on_watchdog, this);
}

void camera_feed::subscribe(GstAppSrc* consumer) {
  g_mutex_lock(&lock_);
  consumers_.push_back(GST_APP_SRC(gst_object_ref(consumer)));
  g_mutex_unlock(&lock_);
}

void camera_feed::unsubscribe(GstAppSrc* consumer) {
  g_mutex_lock(&lock_);
  const auto at = std::find(consumers_.begin(), consumers_.end(), consumer);
  const bool found = at != consumers_.end();
  if (found) consumers_.erase(at);
  g_mutex_unlock(&lock_);
  // Released outside the lock, so that a last reference is not destroyed while the lock is held.
  // Once unsubscribe returns, the feed pushes nothing more to this consumer.
  if (found) gst_object_unref(consumer);
}

// Until its first picture a feed just started counts as live for a moment,
// so that a viewer who comes with the relay waits for it as before instead
// of being turned away while the camera answers.
bool camera_feed::live() const {
  const gint64 last = last_sample_at_, now = g_get_monotonic_time();
  if (last != 0) return now - last < live_us;
  return !ever_sent_ && started_at_ != 0 && now - started_at_ < live_us;
}

void camera_feed::request_keyframe() {
  const gint64 now = g_get_monotonic_time();
  gint64 last = last_keyframe_request_at_;
  if (now - last < keyframe_request_us) return;
  if (!last_keyframe_request_at_.compare_exchange_strong(last, now)) return;
  // The pipeline is the main loop's.
  g_main_context_invoke(nullptr, on_keyframe_request, this);
}

// Upstream through rtspsrc to its RTP session, which sends the camera a PLI
// (the camera's SDP announces it) in an early RTCP packet.
gboolean camera_feed::on_keyframe_request(gpointer self) {
  auto* feed = static_cast<camera_feed*>(self);
  if (!feed->pipeline_) return G_SOURCE_REMOVE;
  GstElement* depay = gst_bin_get_by_name(GST_BIN(feed->pipeline_), "depay");
  if (!depay) return G_SOURCE_REMOVE;
  GstPad* pad = gst_element_get_static_pad(depay, "sink");
  gst_pad_push_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                               gst_structure_new("GstForceKeyUnit", "all-headers",
                                                                 G_TYPE_BOOLEAN, FALSE, nullptr)));
  gst_object_unref(pad);
  gst_object_unref(depay);
  return G_SOURCE_REMOVE;
}

void camera_feed::build() {
  const char* codec = options_.h265 ? "h265" : "h264";
  const std::string protocols =
      options_.protocols.empty() ? "" : " protocols=" + options_.protocols;
  const std::string line = "rtspsrc name=camera location=" + camera_ + protocols +
                           " latency=0 ! rtp" + codec + "depay name=depay ! " + codec +
                           "parse config-interval=-1 ! video/x-" + codec +
                           ",stream-format=byte-stream,alignment=au ! appsink name=out "
                           "emit-signals=true sync=false max-buffers=2 drop=true";
  GError* error = nullptr;
  pipeline_ = gst_parse_launch(line.c_str(), &error);
  if (!pipeline_) {
    std::fprintf(stderr, "vlrtsp-relay: cannot pull the camera: %s\n",
                 error ? error->message : "?");
    g_clear_error(&error);
    return;
  }
  g_clear_error(&error);
  // Under the plain profile an RTP session sends feedback only with its
  // regular reports, the first 2.5 s after the start and then one in 5 s: a
  // keyframe request would wait that long. With feedback allowed and a report
  // a second, the camera gets it at once.
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline_), "camera");
  g_signal_connect(source, "new-manager", G_CALLBACK(+[](GstElement*, GstElement* manager) {
                     g_signal_connect(
                         manager, "on-new-ssrc",
                         G_CALLBACK(+[](GstElement* rtpbin, guint session, guint) {
                           GObject* rtp = nullptr;
                           g_signal_emit_by_name(rtpbin, "get-internal-session", session, &rtp);
                           if (!rtp) return;
                           g_object_set(rtp, "rtp-profile", 3 /* AVPF */, "rtcp-min-interval",
                                        guint64(GST_SECOND), nullptr);
                           g_object_unref(rtp);
                         }),
                         nullptr);
                   }),
                   nullptr);
  gst_object_unref(source);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
  g_signal_connect(sink, "new-sample", G_CALLBACK(on_sample), this);
  gst_object_unref(sink);
  GstBus* bus = gst_element_get_bus(pipeline_);
  bus_watch_ = gst_bus_add_watch(bus, on_bus, this);
  gst_object_unref(bus);
  built_at_ = g_get_monotonic_time();
  last_sample_at_ = 0;
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

void camera_feed::tear_down() {
  if (!pipeline_) return;
  if (bus_watch_) g_source_remove(bus_watch_);
  bus_watch_ = 0;
  // Going to NULL stops the streaming threads, so on_sample no longer runs for this pipeline
  // afterwards.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
  pipeline_ = nullptr;
}

// On the pipeline's streaming thread: the same buffer, without the feed's
// timestamps (each consumer stamps its own running time), to every consumer.
GstFlowReturn camera_feed::on_sample(GstElement* sink, gpointer self) {
  auto* feed = static_cast<camera_feed*>(self);
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
  if (!sample) return GST_FLOW_OK;
  feed->last_sample_at_ = g_get_monotonic_time();
  feed->ever_sent_ = true;
  feed->note(sample);
  GstBuffer* buffer = gst_buffer_copy(gst_sample_get_buffer(sample));
  GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = GST_BUFFER_DURATION(buffer) =
      GST_CLOCK_TIME_NONE;
  GstSample* out = gst_sample_new(buffer, gst_sample_get_caps(sample), nullptr, nullptr);
  gst_buffer_unref(buffer);
  g_mutex_lock(&feed->lock_);
  for (GstAppSrc* c : feed->consumers_) gst_app_src_push_sample(c, out);
  g_mutex_unlock(&feed->lock_);
  gst_sample_unref(out);
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

gboolean camera_feed::on_bus(GstBus*, GstMessage* message, gpointer self) {
  auto* feed = static_cast<camera_feed*>(self);
  // With both times at zero the watchdog finds the start limit exceeded and rebuilds at its next
  // tick, within about a second.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ||
      GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
    // The watchdog pulls again; tearing down here would remove this watch
    // from inside itself.
    feed->built_at_ = 0;
    feed->last_sample_at_ = 0;
  }
  return G_SOURCE_CONTINUE;
}

gboolean camera_feed::on_watchdog(gpointer self) {
  auto* feed = static_cast<camera_feed*>(self);
  const gint64 now = g_get_monotonic_time();
  const gint64 last = feed->last_sample_at_;
  // A pipeline without a sample yet is measured from its build, otherwise from the last sample:
  // silent for 4 s after a picture is quiet, 4 s after a build is not.
  const bool quiet = last != 0 ? now - last > quiet_us : now - feed->built_at_ > start_us;
  if (quiet || !feed->pipeline_) {
    feed->tear_down();
    feed->build();
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace relay
