// SPDX-License-Identifier: LGPL-2.1-or-later
#include "publisher.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace relay {

namespace {

constexpr guint most_backoff_s = 10;
// A publication through which nothing has gone this long, while the camera
// sends, is stuck (a server that stopped reading): built again.
constexpr guint check_s = 2;
constexpr int stuck_checks = 3;
constexpr int settled_checks = 2;

// Buffers that reached the sink, counted on the streaming thread.
struct flow {
  std::atomic<guint64> buffers{0};
  guint64 seen = 0;
  int still = 0;
};

flow& flow_of(GstElement* pipeline) {
  return *static_cast<flow*>(g_object_get_data(G_OBJECT(pipeline), "flow"));
}

// user:password@ out of the URL, into user and password.
std::string without_login(const std::string& url, std::string& user, std::string& password) {
  const size_t host = url.find("://") + 3;
  const size_t at = url.find('@', host);
  const size_t slash = url.find('/', host);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
  const std::string login = url.substr(host, at - host);
  const size_t colon = login.find(':');
  gchar* u = g_uri_unescape_string(login.substr(0, colon).c_str(), nullptr);
  gchar* p = colon == std::string::npos
                 ? g_strdup("")
                 : g_uri_unescape_string(login.substr(colon + 1).c_str(), nullptr);
  user = u ? u : "";
  password = p ? p : "";
  g_free(u);
  g_free(p);
  return url.substr(0, host) + url.substr(at + 1);
}

}  // namespace

publisher::publisher(const options& o, camera_feed& feed) : options_(o), feed_(feed) {}

publisher::~publisher() {
  if (retry_) g_source_remove(retry_);
  if (check_) g_source_remove(check_);
  if (failing_) g_source_remove(failing_);
  tear_down(true);
}

bool publisher::load(std::string& problem) {
  url_ = without_login(options_.outside.publish, user_, password_);
  if (options_.outside.publish_credentials.empty()) return true;
  std::string line;
  if (!read_private_line(options_.outside.publish_credentials, line, problem)) return false;
  const size_t colon = line.find(':');
  if (colon == std::string::npos) {
    problem = options_.outside.publish_credentials + " must hold user:password";
    return false;
  }
  user_ = line.substr(0, colon);
  password_ = line.substr(colon + 1);
  return true;
}

void publisher::start() {
  build();
  check_ = g_timeout_add_seconds(check_s, on_check, this);
}

void publisher::build() {
  const char* codec = options_.h265 ? "h265" : "h264";
  // The parser hands rtspclientsink whole access units with their caps
  // (profile, size) for its SDP; its payloader is picked from those caps.
  const std::string line = std::string("appsrc name=src is-live=true format=time ") +
                           "do-timestamp=true max-buffers=30 leaky-type=upstream ! " + codec +
                           "parse config-interval=-1 ! rtspclientsink name=out protocols=tcp "
                           "latency=0";
  GError* error = nullptr;
  pipeline_ = gst_parse_launch(line.c_str(), &error);
  g_clear_error(&error);
  if (!pipeline_) return fail("cannot build its pipeline");
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
  source_ = GST_APP_SRC(source);
  GstCaps* caps = camera_feed::consumer_caps(options_.h265);
  gst_app_src_set_caps(source_, caps);
  gst_caps_unref(caps);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
  g_object_set(sink, "location", url_.c_str(), nullptr);
  if (!user_.empty())
    g_object_set(sink, "user-id", user_.c_str(), "user-pw", password_.c_str(), nullptr);
  gst_object_unref(sink);
  auto* counted = new flow;
  g_object_set_data_full(G_OBJECT(pipeline_), "flow", counted,
                         [](gpointer data) { delete static_cast<flow*>(data); });
  GstPad* pad = gst_element_get_static_pad(source, "src");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        ++static_cast<flow*>(data)->buffers;
        return GST_PAD_PROBE_OK;
      },
      counted, nullptr);
  gst_object_unref(pad);
  GstBus* bus = gst_element_get_bus(pipeline_);
  bus_watch_ = gst_bus_add_watch(bus, on_bus, this);
  gst_object_unref(bus);
  recording_ = false;
  feed_.subscribe(source_);
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

// A server that stopped reading leaves rtspclientsink's thread in a write
// of up to 20 s, holding the lock its state change takes: the stop goes to
// GStreamer's own thread, and the main loop (every HTTP and WHEP request,
// the feed's watchdog) goes on. At exit it is waited for.
void publisher::tear_down(bool wait) {
  if (!pipeline_) return;
  feed_.unsubscribe(source_);
  if (bus_watch_) g_source_remove(bus_watch_);
  bus_watch_ = 0;
  if (wait)
    gst_element_set_state(pipeline_, GST_STATE_NULL);
  else
    gst_element_call_async(
        pipeline_,
        [](GstElement* pipeline, gpointer) { gst_element_set_state(pipeline, GST_STATE_NULL); },
        nullptr, nullptr);
  gst_object_unref(source_);
  gst_object_unref(pipeline_);
  source_ = nullptr;
  pipeline_ = nullptr;
}

// The log names the server without its login; the next try waits longer
// each time, up to most_backoff_s.
void publisher::fail(const std::string& why) {
  tear_down();
  if (retry_) return;
  std::fprintf(stderr, "vlrtsp-relay: publishing to %s failed (%s): trying again in %u s\n",
               url_.c_str(), why.c_str(), backoff_s_);
  std::fflush(stderr);
  retry_ = g_timeout_add_seconds(backoff_s_, on_retry, this);
  backoff_s_ = std::min(backoff_s_ * 2, most_backoff_s);
}

// From the bus watch, which may not remove itself: the teardown waits for
// the main loop's next turn.
void publisher::fail_later(const std::string& why) {
  bus_watch_ = 0;
  last_error_ = why;
  if (!failing_)
    failing_ = g_idle_add(
        [](gpointer data) {
          auto* p = static_cast<publisher*>(data);
          p->failing_ = 0;
          p->fail(p->last_error_);
          return gboolean(G_SOURCE_REMOVE);
        },
        this);
}

gboolean publisher::on_retry(gpointer self) {
  auto* p = static_cast<publisher*>(self);
  p->retry_ = 0;
  p->build();
  return G_SOURCE_REMOVE;
}

gboolean publisher::on_check(gpointer self) {
  auto* p = static_cast<publisher*>(self);
  if (!p->pipeline_ || !p->recording_) return G_SOURCE_CONTINUE;
  flow& f = flow_of(p->pipeline_);
  const guint64 now = f.buffers.load();
  f.still = now == f.seen ? f.still + 1 : 0;
  f.seen = now;
  if (f.still >= stuck_checks) {
    p->fail("nothing went through");
  } else if (++p->checks_ == settled_checks) {
    // Only a publication that lasted starts the backoff over: a server that
    // accepts and drops at once is not tried every second.
    p->backoff_s_ = 1;
    std::fprintf(stderr, "vlrtsp-relay: publishing to %s\n", p->url_.c_str());
    std::fflush(stderr);
  }
  return G_SOURCE_CONTINUE;
}

gboolean publisher::on_bus(GstBus*, GstMessage* message, gpointer self) {
  auto* p = static_cast<publisher*>(self);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      p->fail_later(error ? error->message : "error");
      g_clear_error(&error);
      return G_SOURCE_REMOVE;
    }
    case GST_MESSAGE_EOS:
      p->fail_later("the server ended it");
      return G_SOURCE_REMOVE;
    case GST_MESSAGE_STATE_CHANGED: {
      if (GST_MESSAGE_SRC(message) != GST_OBJECT(p->pipeline_)) break;
      GstState old_state, new_state;
      gst_message_parse_state_changed(message, &old_state, &new_state, nullptr);
      if (new_state == GST_STATE_PLAYING && !p->recording_) {
        p->recording_ = true;
        p->checks_ = 0;
      }
      break;
    }
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace relay
