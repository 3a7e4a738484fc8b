// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rtsp_side.h"

#include <poll.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "refusal_log.h"

namespace relay {

namespace {

// GStreamer's RTSP server waits up to 20 s for a new media's first packet,
// on the thread every RTSP client shares: a DESCRIBE as the camera stops
// would hold up all of them. The relay ends the wait sooner.
constexpr guint first_packet_wait_ms = 3000;
// The server sends to TCP viewers at the pace of the fastest one, and its
// branch for them stops the media's other branches while it waits: one that
// stops reading stops every viewer. A media that has sent nothing for this
// long while its feed is live loses the TCP viewers it cannot write to.
constexpr gint64 stall_us = 2 * G_USEC_PER_SEC;
constexpr guint stall_check_ms = 1000;
constexpr const char* flow_key = "vlrtsp-relay-flow";
// The server closes a connection that has no session after 60 s, but takes
// any number of them meanwhile, each a descriptor: strangers could use up
// the relay's. More viewers than these is beyond what the relay is for.
constexpr unsigned max_clients = 256;
constexpr unsigned max_clients_per_address = 64;

// When the media's payloader last sent a packet: written by its streaming
// thread, read on the main loop.
struct media_flow {
  camera_feed* feed = nullptr;
  std::atomic<gint64> last_packet_us{0};
};
using flow_ref = std::shared_ptr<media_flow>;

void free_flow_ref(gpointer data) { delete static_cast<flow_ref*>(data); }

struct media_feed {
  camera_feed* feed;
  GstAppSrc* source;
};

struct first_packet_wait {
  flow_ref flow;
  GstElement* source;
};

// No packet yet: the media fails, and the DESCRIBE waiting for it gets a
// 503 (with Retry-After, see on_send_message). A later one prepares anew.
gboolean end_first_packet_wait(gpointer data) {
  auto* wait = static_cast<first_packet_wait*>(data);
  if (wait->flow->last_packet_us == 0) {
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED,
                                        "no picture from the camera");
    gst_element_post_message(wait->source, gst_message_new_error(GST_OBJECT(wait->source), error,
                                                                 "no packet within the bound"));
    g_error_free(error);
  }
  return G_SOURCE_REMOVE;
}

void free_first_packet_wait(gpointer data) {
  auto* wait = static_cast<first_packet_wait*>(data);
  gst_object_unref(wait->source);
  delete wait;
}

// Counts the media's packets, and bounds the wait for its first.
void watch_flow(GstRTSPMedia* media, GstElement* bin, camera_feed* feed, GstElement* source) {
  auto flow = std::make_shared<media_flow>();
  flow->feed = feed;
  g_object_set_data_full(G_OBJECT(media), flow_key, new flow_ref(flow), free_flow_ref);
  GstElement* pay = gst_bin_get_by_name(GST_BIN(bin), "pay0");
  if (pay) {
    GstPad* pad = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
          (*static_cast<flow_ref*>(data))->last_packet_us = g_get_monotonic_time();
          return GST_PAD_PROBE_OK;
        },
        new flow_ref(flow), free_flow_ref);
    gst_object_unref(pad);
    gst_object_unref(pay);
  }
  // On the main loop: this is the thread that will wait.
  g_timeout_add_full(G_PRIORITY_DEFAULT, first_packet_wait_ms, end_first_packet_wait,
                     new first_packet_wait{flow, GST_ELEMENT(gst_object_ref(source))},
                     free_first_packet_wait);
}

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
  if (!source) {
    gst_object_unref(bin);
    return;
  }
  watch_flow(media, bin, feed, source);
  gst_object_unref(bin);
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

// While the camera is down, a DESCRIBE is refused at once instead of
// waiting for a first packet (see first_packet_wait_ms).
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

// The session's TCP transports on a media that has stopped while its feed
// is live, referenced, onto found.
void tcp_transports_on_stopped_media(GstRTSPSession* session, gint64 now, GList** found) {
  GList* medias = gst_rtsp_session_filter(session, nullptr, nullptr);
  for (GList* at = medias; at; at = at->next) {
    auto* session_media = GST_RTSP_SESSION_MEDIA(at->data);
    GstRTSPMedia* media = gst_rtsp_session_media_get_media(session_media);
    const auto* flow = static_cast<const flow_ref*>(g_object_get_data(G_OBJECT(media), flow_key));
    if (!flow) continue;
    const gint64 last = (*flow)->last_packet_us;
    if (last == 0 || now - last < stall_us || !(*flow)->feed->live()) continue;
    GstRTSPStreamTransport* transport = gst_rtsp_session_media_get_transport(session_media, 0);
    const GstRTSPTransport* t =
        transport ? gst_rtsp_stream_transport_get_transport(transport) : nullptr;
    if (t && t->lower_transport == GST_RTSP_LOWER_TRANS_TCP)
      *found = g_list_prepend(*found, g_object_ref(transport));
  }
  g_list_free_full(medias, g_object_unref);
}

// A connection the relay has not been able to write to: the kernel holds
// as much of its data as it takes.
bool cannot_write(GstRTSPClient* client) {
  GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
  GSocket* socket = connection ? gst_rtsp_connection_get_write_socket(connection) : nullptr;
  if (!socket) return false;
  pollfd p = {g_socket_get_fd(socket), POLLOUT, 0};
  return poll(&p, 1, 0) == 0;
}

// The closed clients' transports are told their data went out, a few times
// over: the server's sender waits for that, or for a packet that its full
// branch cannot take, before it looks again and finds them gone.
constexpr int wakes_per_transport = 3;

struct stall_watch {
  GstRTSPServer* server = nullptr;
  std::vector<std::pair<GstRTSPStreamTransport*, int>> wakes;  // main loop only
  ~stall_watch() {
    for (auto& w : wakes) g_object_unref(w.first);
    g_object_unref(server);
  }
};

struct stall_sweep {
  gint64 now;
  stall_watch* watch;
};

// A client playing a stopped media over TCP that the relay cannot write to:
// kept in the filter's list, to be closed once the filter is done.
GstRTSPFilterResult pick_if_stalling(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
  auto* sweep = static_cast<stall_sweep*>(data);
  GList* sessions = gst_rtsp_client_session_filter(client, nullptr, nullptr);
  GList* transports = nullptr;
  for (GList* at = sessions; at; at = at->next)
    tcp_transports_on_stopped_media(GST_RTSP_SESSION(at->data), sweep->now, &transports);
  g_list_free_full(sessions, g_object_unref);
  const bool stalling = transports && cannot_write(client);
  for (GList* at = transports; at; at = at->next) {
    auto* transport = GST_RTSP_STREAM_TRANSPORT(at->data);
    if (stalling)
      sweep->watch->wakes.emplace_back(transport, wakes_per_transport);
    else
      g_object_unref(transport);
  }
  g_list_free(transports);
  return stalling ? GST_RTSP_FILTER_REF : GST_RTSP_FILTER_KEEP;
}

gboolean sweep_stalling_viewers(gpointer data) {
  auto* watch = static_cast<stall_watch*>(data);
  for (auto at = watch->wakes.begin(); at != watch->wakes.end();) {
    gst_rtsp_stream_transport_message_sent(at->first);
    if (--at->second > 0) {
      ++at;
      continue;
    }
    g_object_unref(at->first);
    at = watch->wakes.erase(at);
  }
  stall_sweep sweep = {g_get_monotonic_time(), watch};
  GList* stalling = gst_rtsp_server_client_filter(watch->server, pick_if_stalling, &sweep);
  for (GList* at = stalling; at; at = at->next) {
    std::fprintf(stderr, "vlrtsp-relay: an RTSP viewer over TCP stopped reading and is closed\n");
    gst_rtsp_client_close(GST_RTSP_CLIENT(at->data));
  }
  g_list_free_full(stalling, g_object_unref);
  return G_SOURCE_CONTINUE;
}

// The clients besides a newcomer, and those of its address.
struct client_census {
  GstRTSPClient* newcomer;
  std::string address;
  unsigned others = 0, from_there = 0;
};

std::string address_of(GstRTSPClient* client) {
  GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
  const gchar* ip = connection ? gst_rtsp_connection_get_ip(connection) : nullptr;
  return ip ? ip : "";
}

GstRTSPFilterResult count_client(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
  auto* census = static_cast<client_census*>(data);
  if (client != census->newcomer) {
    ++census->others;
    if (address_of(client) == census->address) ++census->from_there;
  }
  return GST_RTSP_FILTER_KEEP;
}

// Its socket shut both ways, the client's own watch finds the end of the
// stream and frees it as it frees any client that leaves. The log hears of
// refusals once a minute.
void refuse(GstRTSPClient* client, const client_census& census) {
  GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
  GSocket* socket = connection ? gst_rtsp_connection_get_read_socket(connection) : nullptr;
  if (socket) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  static refusal_log log;  // main loop only
  if (log.due())
    std::fprintf(
        stderr, "vlrtsp-relay: RTSP connections at their limit (%u open, %u from %s): %u refused\n",
        census.others, census.from_there, census.address.c_str(), log.told());
}

void on_client_connected(GstRTSPServer* server, GstRTSPClient* client, gpointer feeds) {
  client_census census = {client, address_of(client)};
  gst_rtsp_server_client_filter(server, count_client, &census);
  if (census.others >= max_clients || census.from_there >= max_clients_per_address) {
    refuse(client, census);
    return;
  }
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
  // Its backlog is 5: a burst of strangers' connections would drop the
  // handshakes of viewers (each retried only after a second).
  gst_rtsp_server_set_backlog(server, gint(max_clients));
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
  // The watch holds the server; it goes with the main loop at exit.
  auto* watch = new stall_watch;
  watch->server = GST_RTSP_SERVER(g_object_ref(server));
  g_timeout_add_full(G_PRIORITY_DEFAULT, stall_check_ms, sweep_stalling_viewers, watch,
                     [](gpointer data) { delete static_cast<stall_watch*>(data); });
  return server;
}

}  // namespace relay
