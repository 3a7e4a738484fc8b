// Pulls the camera's stream once and serves it to every viewer that asks,
// without decoding: rtspsrc, depayload, payload again, shared by all clients
// of GStreamer's RTSP server. For more viewers than the camera's 15 seats.
//
// Usage: vlrtsp-relay [--camera rtsp://CAMERA:554/] [--port 8554]
//                     [--path /camera] [--protocols tcp|udp] [--h265]
// Without --protocols the camera is asked for UDP first, then TCP.
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct relay_options {
  std::string camera = "rtsp://127.0.0.1:554/";
  std::string port = "8554";
  std::string path = "/camera";
  std::string protocols;  // empty: rtspsrc's own order, UDP first, then TCP
  bool h265 = false;
};

bool parse_options(int argc, char** argv, relay_options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--h265") {
      options.h265 = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (name == "--camera")
      options.camera = value;
    else if (name == "--port")
      options.port = value;
    else if (name == "--path")
      options.path = value;
    else if (name == "--protocols" && (value == "tcp" || value == "udp"))
      options.protocols = value;
    else
      return false;
  }
  return options.path.rfind('/', 0) == 0;
}

// The camera's URL goes into a launch description: it may not carry what
// would end the location and start another element.
bool safe_in_launch_line(const std::string& text) {
  return text.find_first_of(" !\"'()\\\t\r\n") == std::string::npos;
}

std::string launch_line(const relay_options& options) {
  const char* codec = options.h265 ? "h265" : "h264";
  const std::string protocols = options.protocols.empty() ? "" : " protocols=" + options.protocols;
  return "( rtspsrc location=" + options.camera + protocols + " latency=0 ! rtp" + codec +
         "depay ! " + codec + "parse config-interval=-1 ! rtp" + codec +
         "pay name=pay0 pt=96 config-interval=-1 )";
}

GMainLoop* main_loop = nullptr;

gboolean quit_on_signal(gpointer) {
  g_main_loop_quit(main_loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  relay_options options;
  if (!parse_options(argc, argv, options) || !safe_in_launch_line(options.camera)) {
    std::fprintf(stderr,
                 "usage: vlrtsp-relay [--camera rtsp://CAMERA:554/] [--port 8554] "
                 "[--path /camera] [--protocols tcp|udp] [--h265]\n");
    return 2;
  }
  main_loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_service(server, options.port.c_str());
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, launch_line(options).c_str());
  // One pull of the camera for every viewer.
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_mount_points_add_factory(mounts, options.path.c_str(), factory);
  g_object_unref(mounts);
  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "vlrtsp-relay: cannot listen on port %s\n", options.port.c_str());
    return 1;
  }
  g_unix_signal_add(SIGINT, quit_on_signal, nullptr);
  g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
  std::printf("relaying %s at rtsp://0.0.0.0:%s%s\n", options.camera.c_str(), options.port.c_str(),
              options.path.c_str());
  std::fflush(stdout);
  g_main_loop_run(main_loop);
  g_object_unref(server);
  g_main_loop_unref(main_loop);
  return 0;
}
