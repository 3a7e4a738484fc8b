#include "rtsp_side.h"

#include <cstdio>
#include <string>

namespace relay {

namespace {

std::string launch_line(const options& o) {
  const char* codec = o.h265 ? "h265" : "h264";
  const std::string protocols = o.protocols.empty() ? "" : " protocols=" + o.protocols;
  return "( rtspsrc location=" + o.camera + protocols + " latency=0 ! rtp" + codec + "depay ! " +
         codec + "parse config-interval=-1 ! rtp" + codec + "pay name=pay0 pt=96 config-interval=-1 )";
}

}  // namespace

GstRTSPServer* start_rtsp_side(const options& o) {
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_service(server, o.port.c_str());
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, launch_line(o).c_str());
  // One pull of the camera for every viewer.
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_mount_points_add_factory(mounts, o.path.c_str(), factory);
  g_object_unref(mounts);
  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "vlrtsp-relay: cannot listen on port %s\n", o.port.c_str());
    g_object_unref(server);
    return nullptr;
  }
  return server;
}

}  // namespace relay
