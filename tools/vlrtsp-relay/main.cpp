// Pulls the camera's stream once and serves it to every viewer that asks,
// without decoding: rtspsrc, depayload, payload again, shared by all clients
// of GStreamer's RTSP server. For more viewers than the camera's 15 seats.
//
// Usage: vlrtsp-relay [--camera rtsp://CAMERA:554/] [--port 8554]
//                     [--path /camera] [--protocols tcp|udp] [--h265]
// Without --protocols the camera is asked for UDP first, then TCP.
#include <glib-unix.h>
#include <gst/gst.h>

#include <csignal>
#include <cstdio>

#include "relay_options.h"
#include "rtsp_side.h"

namespace {

gboolean quit_on_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  relay::options options;
  if (!relay::parse_options(argc, argv, options)) {
    std::fputs(relay::usage(), stderr);
    return 2;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* rtsp = relay::start_rtsp_side(options);
  if (!rtsp) return 1;
  g_unix_signal_add(SIGINT, quit_on_signal, loop);
  g_unix_signal_add(SIGTERM, quit_on_signal, loop);
  std::printf("relaying %s at rtsp://0.0.0.0:%s%s\n", options.camera.c_str(), options.port.c_str(),
              options.path.c_str());
  std::fflush(stdout);
  g_main_loop_run(loop);
  g_object_unref(rtsp);
  g_main_loop_unref(loop);
  return 0;
}
