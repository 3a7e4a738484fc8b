// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rtsp_side.h"

#include <cstdio>
#include <string>

namespace relay {

namespace {

struct media_feed {
  camera_feed* feed;
  GstAppSrc* source;
};

void end_media_feed(gpointer data, GClosure*) {
  auto* link = static_cast<media_feed*>(data);
  link->feed->unsubscribe(link->source);
  gst_object_unref(link->source);
  delete link;
}

void on_unprepared(GstRTSPMedia*, gpointer data) {
  auto* link = static_cast<media_feed*>(data);
  link->feed->unsubscribe(link->source);
}

// The shared media's appsrc joins the feed while the media is prepared.
void on_media_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
  auto* feed = static_cast<camera_feed*>(data);
  GstElement* bin = gst_rtsp_media_get_element(media);
  GstElement* source = gst_bin_get_by_name(GST_BIN(bin), "feed");
  gst_object_unref(bin);
  if (!source) return;
  feed->subscribe(GST_APP_SRC(source));
  g_signal_connect_data(media, "unprepared", G_CALLBACK(on_unprepared),
                        new media_feed{feed, GST_APP_SRC(source)}, end_media_feed,
                        GConnectFlags(0));
}

std::string launch_line(const options& o) {
  const char* codec = o.h265 ? "h265" : "h264";
  const char* caps = o.h265 ? "video/x-h265,stream-format=byte-stream,alignment=au"
                            : "video/x-h264,stream-format=byte-stream,alignment=au";
  // A viewer that stalls loses the oldest pictures, not the feed. The feed's
  // parser already puts the parameter sets before each keyframe; the payloader
  // would repeat them before every slice, and recorders then split each
  // picture of several slices into one sample a slice.
  return std::string("( appsrc name=feed is-live=true format=time do-timestamp=true ") +
         "max-buffers=30 leaky-type=upstream caps=" + caps + " ! rtp" + codec +
         "pay name=pay0 pt=96 config-interval=0 aggregate-mode=zero-latency )";
}

// The server's own wait for a shared media to preroll is 20 s, on the main
// loop: while the camera is down, a DESCRIBE is refused at once instead.
GstRTSPStatusCode on_pre_describe(GstRTSPClient*, GstRTSPContext* ctx, gpointer data) {
  const auto* feeds = static_cast<const feed_list*>(data);
  const std::string path = ctx->uri && ctx->uri->abspath ? ctx->uri->abspath : "";
  const camera_feed* best = nullptr;
  for (const camera_feed* f : *feeds)
    if (path.compare(0, f->path().size(), f->path()) == 0 &&
        (!best || f->path().size() > best->path().size()))
      best = f;
  return best && !best->live() ? GST_RTSP_STS_SERVICE_UNAVAILABLE : GST_RTSP_STS_OK;
}

void on_send_message(GstRTSPClient*, GstRTSPContext*, GstRTSPMessage* message, gpointer) {
  GstRTSPStatusCode code = GST_RTSP_STS_OK;
  if (gst_rtsp_message_get_type(message) == GST_RTSP_MESSAGE_RESPONSE &&
      gst_rtsp_message_parse_response(message, &code, nullptr, nullptr) == GST_RTSP_OK &&
      code == GST_RTSP_STS_SERVICE_UNAVAILABLE)
    gst_rtsp_message_add_header(message, GST_RTSP_HDR_RETRY_AFTER, "2");
}

void on_client_connected(GstRTSPServer*, GstRTSPClient* client, gpointer feeds) {
  g_signal_connect(client, "pre-describe-request", G_CALLBACK(on_pre_describe), feeds);
  g_signal_connect(client, "send-message", G_CALLBACK(on_send_message), nullptr);
}

// One media, and the feed's one pull of the camera, for every viewer of it.
void mount(GstRTSPMountPoints* mounts, const options& o, camera_feed& feed, bool guarded) {
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, launch_line(o).c_str());
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), &feed);
  if (guarded)
    gst_rtsp_media_factory_add_role(factory, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                    G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                    G_TYPE_BOOLEAN, TRUE, nullptr);
  gst_rtsp_mount_points_add_factory(mounts, feed.path().c_str(), factory);
}

}  // namespace

GstRTSPServer* start_rtsp_side(const options& o, const feed_list& feeds, GstRTSPAuth* auth) {
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_service(server, o.port.c_str());
  if (auth) gst_rtsp_server_set_auth(server, auth);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  for (camera_feed* feed : feeds) mount(mounts, o, *feed, auth != nullptr);
  g_signal_connect_data(
      server, "client-connected", G_CALLBACK(on_client_connected), new feed_list(feeds),
      [](gpointer data, GClosure*) { delete static_cast<feed_list*>(data); }, GConnectFlags(0));
  g_object_unref(mounts);
  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "vlrtsp-relay: cannot listen on port %s\n", o.port.c_str());
    g_object_unref(server);
    return nullptr;
  }
  return server;
}

}  // namespace relay
