// SPDX-License-Identifier: LGPL-2.1-or-later
#include "snapshot.h"

#include <gst/app/gstappsink.h>

#include <cstring>
#include <string>

namespace relay {

namespace {

// Each request decodes: a few at once is plenty for thumbnails.
constexpr size_t most_at_once = 4;
constexpr guint deadline_ms = 2000;

// Carries one pulled sample from the streaming thread to the main loop. It holds an id rather than
// a pointer to the shot, because the shot may be gone by the time on_picture runs. The sample's
// reference belongs to the event and is dropped there.
struct picture_event {
  snapshots* owner;
  guint id;
  GstSample* jpeg;
};

struct deadline_event {
  snapshots* owner;
  guint id;
};

}  // namespace

// What one waiting request holds. finish() releases all of it, and shots_ owning the entry means
// the request has not been answered yet.
struct snapshots::shot {
  GstElement* pipeline = nullptr;
  GstAppSrc* source = nullptr;
  SoupServerMessage* message = nullptr;
  gulong disconnected_handler = 0;
  // Source id of the timeout; 0 means there is no source left for finish() to remove.
  guint deadline = 0;
};

snapshots::snapshots(const options& o, camera_feed& feed) : options_(o), feed_(feed) {}

// finish() erases its entry, so the loop ends. Each request still paused gets the 503 answer
// instead of staying paused.
snapshots::~snapshots() {
  while (!shots_.empty()) finish(shots_.begin()->first, nullptr);
}

void snapshots::take(SoupServerMessage* message) {
  // Counts requests not answered yet: with four waiting, the fifth gets 503 at once and is never
  // paused.
  if (shots_.size() >= most_at_once) {
    static const char reason[] = "too many snapshots at once: try again\n";
    soup_server_message_set_status(message, 503, nullptr);
    soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, reason,
                                     sizeof reason - 1);
    return;
  }
  const char* codec = options_.h265 ? "h265" : "h264";
  // One decoding thread: a frame-threaded decoder holds pictures back.
  const std::string line = std::string("appsrc name=src is-live=true format=time ") +
                           "do-timestamp=true max-buffers=4 leaky-type=upstream caps=video/x-" +
                           codec + ",stream-format=byte-stream,alignment=au ! " + codec +
                           "parse ! avdec_" + codec +
                           " max-threads=1 ! videoconvert ! jpegenc quality=85 ! appsink name=out "
                           "emit-signals=true sync=false max-buffers=1";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(line.c_str(), &error);
  g_clear_error(&error);
  if (!pipeline) {
    soup_server_message_set_status(message, 500, nullptr);
    return;
  }
  // The callbacks look the request up by this id, so one that comes after the answer finds nothing
  // and does no harm to a newer request.
  const guint id = next_id_++;
  auto s = std::make_unique<shot>();
  s->pipeline = pipeline;
  s->source = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipeline), "src"));
  // Held until finish(), which still writes to the message when the client has gone.
  s->message = SOUP_SERVER_MESSAGE(g_object_ref(message));
  // A client that leaves early frees its decoder now and not at the deadline. The event is deleted
  // with the closure, so each handler needs one of its own.
  s->disconnected_handler = g_signal_connect_data(
      message, "disconnected", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
        auto* e = static_cast<deadline_event*>(data);
        e->owner->finish(e->id, nullptr);
      }),
      new deadline_event{this, id},
      [](gpointer data, GClosure*) { delete static_cast<deadline_event*>(data); }, G_CONNECT_AFTER);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  g_signal_connect_data(
      sink, "new-sample", G_CALLBACK(+[](GstElement* out, gpointer data) {
        auto* e = static_cast<deadline_event*>(data);
        GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(out));
        // This handler runs on a streaming thread, while shots_ and the message belong to the main
        // loop. The invoke queues on_picture there and does not wait, so finish() can stop the
        // pipeline without a deadlock.
        g_main_context_invoke(nullptr, on_picture, new picture_event{e->owner, e->id, sample});
        return GST_FLOW_OK;
      }),
      new deadline_event{this, id},
      [](gpointer data, GClosure*) { delete static_cast<deadline_event*>(data); },
      GConnectFlags(0));
  gst_object_unref(sink);
  s->deadline =
      g_timeout_add_full(G_PRIORITY_DEFAULT, deadline_ms, on_deadline, new deadline_event{this, id},
                         [](gpointer data) { delete static_cast<deadline_event*>(data); });
  // Without the pause, libsoup would send the response as soon as the request handler returns,
  // before there is a picture.
  soup_server_message_pause(message);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  feed_.subscribe(s->source);
  shots_[id] = std::move(s);
}

gboolean snapshots::on_picture(gpointer data) {
  auto* e = static_cast<picture_event*>(data);
  e->owner->finish(e->id, e->jpeg);
  // finish() copies the JPEG into the response, so the sample can go here. This also frees a
  // second picture that arrives after the answer.
  if (e->jpeg) gst_sample_unref(e->jpeg);
  delete e;
  return G_SOURCE_REMOVE;
}

gboolean snapshots::on_deadline(gpointer data) {
  auto* e = static_cast<deadline_event*>(data);
  const auto at = e->owner->shots_.find(e->id);
  if (at != e->owner->shots_.end()) {
    // Returning G_SOURCE_REMOVE already drops this source; the zero keeps finish() from removing
    // it as well.
    at->second->deadline = 0;
    e->owner->finish(e->id, nullptr);
  }
  return G_SOURCE_REMOVE;
}

// Answers with the JPEG, or 503 without one, and frees the pipeline.
void snapshots::finish(guint id, GstSample* jpeg) {
  const auto at = shots_.find(id);
  if (at == shots_.end()) return;
  // Taken out of the map first, so the picture, the deadline and the disconnection can each call
  // this and only the first one answers.
  std::unique_ptr<shot> s = std::move(at->second);
  shots_.erase(at);
  if (s->deadline) g_source_remove(s->deadline);
  g_signal_handler_disconnect(s->message, s->disconnected_handler);
  GstBuffer* buffer = jpeg ? gst_sample_get_buffer(jpeg) : nullptr;
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    soup_server_message_set_status(s->message, 200, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(s->message),
                                 "Cache-Control", "no-store");
    // Copied, because the buffer is unmapped on the next line while libsoup sends the body later.
    soup_server_message_set_response(s->message, "image/jpeg", SOUP_MEMORY_COPY,
                                     reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
  } else {
    static const char reason[] = "no picture from the camera: try again shortly\n";
    soup_server_message_set_status(s->message, 503, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(s->message),
                                 "Retry-After", "2");
    soup_server_message_set_response(s->message, "text/plain", SOUP_MEMORY_STATIC, reason,
                                     sizeof reason - 1);
  }
  soup_server_message_unpause(s->message);
  g_object_unref(s->message);
  // The feed is told to let go of the appsrc while it is still alive; only then is the pipeline
  // stopped and released. Setting NULL before the last unref is required by GStreamer.
  feed_.unsubscribe(s->source);
  gst_element_set_state(s->pipeline, GST_STATE_NULL);
  gst_object_unref(s->source);
  gst_object_unref(s->pipeline);
}

}  // namespace relay
