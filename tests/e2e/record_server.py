#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# A stand-in for the media server the relay publishes to: GStreamer's RTSP
# server taking ANNOUNCE and RECORD at /in (with a Basic login) and serving
# what it receives to players at /out (through RTP on loopback, PORT + 2).
# Usage: record_server.py PORT USER PASSWORD
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

Gst.init(None)
port, user, password = sys.argv[1], sys.argv[2], sys.argv[3]
# What /in receives goes on as RTP to a loopback port that /out reads.
relay_port = str(int(port) + 2)

server = GstRtspServer.RTSPServer()
server.set_service(port)
# A client of its own thread each: a player's DESCRIBE waits for pictures
# that come in on the recording client's connection.
server.get_thread_pool().set_max_threads(8)
auth = GstRtspServer.RTSPAuth()
publisher = GstRtspServer.RTSPToken()
publisher.set_string("media.factory.role", "publisher")
auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), publisher)
anyone = GstRtspServer.RTSPToken()
anyone.set_string("media.factory.role", "anyone")
auth.set_default_token(anyone)
server.set_auth(auth)

record = GstRtspServer.RTSPMediaFactory()
record.set_transport_mode(GstRtspServer.RTSPTransportMode.RECORD)
record.set_launch("( rtph264depay name=depay0 ! h264parse ! rtph264pay pt=96 config-interval=-1 ! "
                  "udpsink host=127.0.0.1 sync=false port=" + relay_port + " )")
record.add_role_from_structure(Gst.Structure.new_from_string(
    "publisher, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))
# Anyone may find it (so that the server asks for the login), not record.
record.add_role_from_structure(Gst.Structure.new_from_string(
    "anyone, media.factory.access=(boolean)true, media.factory.construct=(boolean)false"))

play = GstRtspServer.RTSPMediaFactory()
play.set_shared(True)
play.set_launch("( udpsrc address=127.0.0.1 port=" + relay_port + " caps=\"application/x-rtp,"
                "media=video,encoding-name=H264,clock-rate=90000,payload=96\" ! "
                "rtph264depay ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )")
play.add_role_from_structure(Gst.Structure.new_from_string(
    "anyone, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))

mounts = server.get_mount_points()
mounts.add_factory("/in", record)
mounts.add_factory("/out", play)
server.attach(None)
print("serving", flush=True)
GLib.MainLoop().run()
