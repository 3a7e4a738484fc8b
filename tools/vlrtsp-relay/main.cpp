// SPDX-License-Identifier: LGPL-2.1-or-later
// Pulls the camera's stream once and serves it to every viewer that asks,
// without decoding: RTSP viewers through GStreamer's RTSP server, browsers
// through WHEP (WebRTC) and a page of its own, and a JPEG snapshot. For more
// viewers than the camera's 15 seats. One GLib main loop runs it all.
//
// Usage: vlrtsp-relay [--camera rtsp://CAMERA:554/] [--sub-camera URL]
//                     [--port 8554] [--path /camera] [--protocols tcp|udp]
//                     [--h265] [--http-port 8889] [--max-webrtc 32]
//                     [--credentials FILE | --users FILE] [--onvif-name NAME]
//                     [--onvif-hardware NAME] [--onvif-location NAME]
//                     [--discovery 0|1]
// Without --protocols the camera is asked for UDP first, then TCP.
// --sub-camera pulls the camera's smaller stream too, served at PATH/sub.
// --http-port 0 turns the HTTP side off. --credentials asks for the camera's
// login (its htdigest file) on RTSP and on every HTTP path; --users the
// relay's own users file (user:password), which opens ONVIF too. ONVIF's device
// and media services are at /onvif/ on the HTTP port; WS-Discovery (UDP 3702)
// names them, --discovery 0 turns it off.
#include <glib-unix.h>
#include <gst/gst.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "allocator_settings.h"
#include "camera_feed.h"
#include "http_routes.h"
#include "ice_servers.h"
#include "login.h"
#include "onvif_discovery.h"
#include "onvif_services.h"
#include "publisher.h"
#include "relay_options.h"
#include "rtsp_side.h"
#include "snapshot.h"
#include "tls_settings.h"
#include "whep_session.h"

namespace {

gboolean quit_on_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: these answer and exit, as other programs' do.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return std::fputs(relay::usage(), stdout) < 0;
    if (std::strcmp(argv[i], "--version") == 0)
      return std::printf("vlrtsp-relay %s\n", VLRTSP_VERSION) < 0;
  }
  relay::settle_allocator(argv);
  gst_init(&argc, &argv);
  relay::options options;
  if (!relay::parse_options(argc, argv, options)) {
    std::fputs(relay::usage(), stderr);
    return 2;
  }
  std::unique_ptr<relay::login> login;
  if (!options.credentials.empty() || !options.users.empty()) {
    login.reset(new relay::login);
    std::string problem;
    const bool loaded = options.users.empty() ? login->load(options.credentials, problem)
                                              : login->load_users(options.users, problem);
    if (!loaded) {
      std::fprintf(stderr, "vlrtsp-relay: %s\n", problem.c_str());
      return 1;
    }
  }
  GTlsCertificate* tls = nullptr;
  {
    std::string problem;
    if (!relay::load_tls(options.outside, &tls, problem)) {
      std::fprintf(stderr, "vlrtsp-relay: %s\n", problem.c_str());
      return 1;
    }
  }
  relay::ice_servers ice;
  {
    std::string problem;
    if (!ice.load(options.outside, problem)) {
      std::fprintf(stderr, "vlrtsp-relay: %s\n", problem.c_str());
      return 1;
    }
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // From here on a stop goes through the loop's end, where discovery says Bye.
  g_unix_signal_add(SIGINT, quit_on_signal, loop);
  g_unix_signal_add(SIGTERM, quit_on_signal, loop);
  relay::camera_feed feed(options, options.camera, options.path);
  std::unique_ptr<relay::camera_feed> sub;
  if (!options.sub_camera.empty())
    sub.reset(new relay::camera_feed(options, options.sub_camera, options.path + "/sub"));
  relay::feed_list feeds = {&feed};
  if (sub) feeds.push_back(sub.get());
  GstRTSPAuth* auth = login ? login->rtsp_auth() : nullptr;
  if (tls && options.outside.rtsps) auth = relay::rtsp_auth_with_tls(auth, tls);
  GstRTSPServer* rtsp = relay::start_rtsp_side(options, feeds, auth);
  if (auth) g_object_unref(auth);
  if (!rtsp) return 1;
  relay::whep_sessions whep(options);
  whep.use_ice(&ice);
  relay::snapshots shots(options, feed);
  relay::onvif_services onvif(options, feeds, login.get());
  std::unique_ptr<relay::http_routes> http;
  if (options.http_port != "0") {
    http.reset(new relay::http_routes(options, feeds, whep, shots, onvif));
    http->use_tls(tls);
    http->use_ice(&ice);
    if (!http->start(login.get())) return 1;
  }
  // Discovery names the device service, which lives on the HTTP side.
  std::unique_ptr<relay::onvif_discovery> discovery;
  if (http && options.discovery) {
    discovery.reset(new relay::onvif_discovery(options));
    if (!discovery->start()) discovery.reset();  // the rest serves without it
  }
  std::unique_ptr<relay::publisher> publishing;
  if (!options.outside.publish.empty()) {
    publishing.reset(new relay::publisher(options, feed));
    std::string problem;
    if (!publishing->load(problem)) {
      std::fprintf(stderr, "vlrtsp-relay: %s\n", problem.c_str());
      return 1;
    }
  }
  for (relay::camera_feed* f : feeds) f->start();
  if (publishing) publishing->start();
  for (const relay::camera_feed* f : feeds) {
    std::printf("relaying %s at %s://0.0.0.0:%s%s\n", relay::url_for_log(f->camera()).c_str(),
                options.outside.rtsp_scheme(), options.port.c_str(), f->path().c_str());
    if (http)
      std::printf("page at %s://0.0.0.0:%s%s/\n", options.outside.http_scheme(),
                  options.http_port.c_str(), f->path().c_str());
  }
  std::fflush(stdout);
  g_main_loop_run(loop);
  publishing.reset();
  discovery.reset();  // says Bye
  http.reset();
  g_object_unref(rtsp);
  if (tls) g_object_unref(tls);
  g_main_loop_unref(loop);
  return 0;
}
