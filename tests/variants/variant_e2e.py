#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Whole-library test of one build variant of the streaming library.

Usage: variant_e2e.py HOST VARIANT OUT_W OUT_H [--auth | --sub]
  HOST     the stream_host test program (linked with libvlrtsp.so)
  VARIANT  h265 (H.265 over UDP unicast), interleaved (H.264, RTP in the RTSP
           connection), multicast (H.264, UDP multicast) or each_client (H.264,
           the transport each client asks for)
  --auth   instead: the host has a credentials file (VLRTSP_CREDENTIALS_FILE),
           and the players of the variant's transports need the password
  --sub    instead: the host serves a sub-stream (VLRTSP_SUBSTREAM) at /sub,
           which the players of the variant's transports play beside the main
           stream
Runs as root inside a private network namespace (netns_run.sh). The multicast
and each_client variants make a second namespace joined by a veth pair for the
multicast player, since the server's multicast loopback is off. Players are the real ffmpeg/ffprobe.
"""
import base64
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

GROUP = os.environ.get("VARIANT_GROUP", "239.255.0.1")
SERVER_ADDRESS = "10.201.0.1"
PLAYER_ADDRESS = "10.201.0.2"
FRAMES = 40
USER, REALM, PASSWORD = "viewer", "camera", "Cam3ra-Secret"
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def sh(*args):
    subprocess.run(args, check=True)


def md5_hex(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest_authorization(nonce, method, url):
    """The Authorization value of RFC 2617 (no qop) for USER and PASSWORD."""
    ha1 = md5_hex(f"{USER}:{REALM}:{PASSWORD}")
    response = md5_hex(f"{ha1}:{nonce}:{md5_hex(f'{method}:{url}')}")
    return (f'Digest username="{USER}", realm="{REALM}", nonce="{nonce}", uri="{url}", '
            f'response="{response}"')


class rtsp_client:
    def __init__(self, address, authenticate=False):
        self.sock = socket.create_connection((address, 554), timeout=10)
        self.cseq = 0
        self.session = None
        self.pending = b""
        self.authenticate = authenticate  # answer 401 challenges with USER and PASSWORD
        self.nonce = None

    def request(self, method, url, headers=None):
        reply = self.send(method, url, headers)
        if reply[0] == 401 and self.authenticate:
            found = re.search(r'nonce="([^"]*)"', reply[1].get("www-authenticate", ""))
            self.nonce = found.group(1) if found else None
            reply = self.send(method, url, headers)
        return reply

    def send(self, method, url, headers=None):
        self.cseq += 1
        lines = [f"{method} {url} RTSP/1.0", f"CSeq: {self.cseq}"]
        if self.session:
            lines.append(f"Session: {self.session}")
        if self.authenticate and self.nonce:
            lines.append("Authorization: " + digest_authorization(self.nonce, method, url))
        lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("connection closed")
            self.pending += chunk
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        status_line, *header_lines = head.decode().split("\r\n")
        reply = {k.strip().lower(): v.strip() for k, v in (h.split(":", 1) for h in header_lines)}
        length = int(reply.get("content-length", "0"))
        while len(self.pending) < length:
            self.pending += self.sock.recv(4096)
        body, self.pending = self.pending[:length], self.pending[length:]
        if "session" in reply:
            self.session = reply["session"].split(";")[0]
        return int(status_line.split()[1]), reply, body.decode()

    def close(self):
        self.sock.close()


def is_sender_report(datagram):
    """A compound RTCP packet that opens with a sender report."""
    return len(datagram) >= 28 and datagram[0] >> 6 == 2 and datagram[1] == 200


def sender_report_over_udp(address):
    """Plays over UDP unicast and waits for a sender report on the RTCP port."""
    url = f"rtsp://{address}:554/"
    for port in range(47000, 48000, 2):
        rtp, rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM), socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            rtp.bind(("0.0.0.0", port))
            rtcp.bind(("0.0.0.0", port + 1))
            break
        except OSError:
            rtp.close()
            rtcp.close()
    client = rtsp_client(address)
    client.request("DESCRIBE", url)
    client.request("SETUP", url + "streamid=1", {"Transport": f"RTP/AVP;unicast;client_port={port}-{port + 1}"})
    client.request("PLAY", url)
    found = wait_for_sender_report(rtcp)
    client.close()
    rtp.close()
    rtcp.close()
    return found


def wait_for_sender_report(sock, seconds=9):
    sock.settimeout(0.5)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if is_sender_report(sock.recv(2048)):
                return True
        except socket.timeout:
            pass
    return False


def sender_report_from_group(address, group):
    """Joins the group as a multicast viewer and waits for its sender report."""
    import struct
    url = f"rtsp://{address}:554/"
    rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    rtcp.bind(("", 3334))
    rtcp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("0.0.0.0")))
    client = rtsp_client(address)
    client.request("DESCRIBE", url)
    client.request("SETUP", url + "streamid=1", {"Transport": "RTP/AVP;multicast"})
    client.request("PLAY", url)
    found = wait_for_sender_report(rtcp)
    client.close()
    return found


def wait_for_description(address, deadline=30, authenticate=False):
    """The SDP once the server listens and knows the parameter sets."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            client = rtsp_client(address, authenticate)
            status, _, body = client.request("DESCRIBE", f"rtsp://{address}:554/", {"Accept": "application/sdp"})
            client.close()
            if status == 200:
                return body
        except OSError:
            pass
        time.sleep(0.2)
    return None


def decoded_frames(command):
    """Pictures ffmpeg decodes (one framemd5 line each) and its stderr."""
    run = subprocess.run(command + ["-frames:v", str(FRAMES), "-f", "framemd5", "-"],
                         capture_output=True, text=True, timeout=90)
    frames = [l for l in run.stdout.splitlines() if l and not l.startswith("#")]
    return len(frames), run.stderr[-2000:]


def probe(command):
    run = subprocess.run(command, capture_output=True, text=True, timeout=60)
    return dict(l.split("=", 1) for l in run.stdout.splitlines() if "=" in l)


def ffprobe(transport, url):
    return ["ffprobe", "-v", "error", "-rtsp_transport", transport, "-select_streams", "v:0",
            "-show_entries", "stream=codec_name,width,height", "-of", "default=noprint_wrappers=1", url]


def ffmpeg(transport, url):
    return ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", transport, "-i", url]


def nal_type(unit, h265):
    return (unit[0] >> 1) & 0x3F if h265 else unit[0] & 0x1F


def probe_file(path, entries):
    return probe(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                  "-show_entries", entries, "-of", "default=noprint_wrappers=1", path])


def check_h265_recording(url, scratch):
    """A stream copy, as recorders make it, lasts as long as it recorded."""
    path = os.path.join(scratch, "copy.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", url, "-t", "6", "-c", "copy", path],
                   capture_output=True, timeout=60)
    duration = float(probe_file(path, "format=duration").get("duration", "0"))
    pictures = int(probe_file(path, "stream=nb_read_packets").get("nb_read_packets", "0"))
    check(abs(duration - 6) <= 0.6, f"ffmpeg -c copy to MP4 lasts 6 s (got {duration})")
    check(abs(pictures - 150) <= 15, f"and holds 25 pictures a second (got {pictures})")


def hevc_depayload(packets):
    """Annex B stream of H.265 RTP packets (single units and FUs) and the type
    of the first unit."""
    out, first = bytearray(), None
    for packet in packets:
        payload = packet[12:]
        if len(payload) < 3:
            continue
        kind = (payload[0] >> 1) & 0x3F
        if kind == 49:
            kind = payload[2] & 0x3F
            if payload[2] & 0x80:
                out += b"\0\0\0\1" + bytes([(payload[0] & 0x81) | (kind << 1), payload[1]])
            out += payload[3:]
        else:
            out += b"\0\0\0\1" + payload
        if first is None:
            first = kind
    return bytes(out), first


def check_h265_late_viewer(url, scratch):
    """A viewer that joins late and never reads the description starts with
    the VPS, and FFmpeg's decoder alone decodes what it got."""
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind(("127.0.0.1", 0))
    port = rtp.getsockname()[1]
    client = rtsp_client("127.0.0.1")
    client.request("DESCRIBE", url)
    client.request("SETUP", url + "streamid=1", {"Transport": f"RTP/AVP;unicast;client_port={port}-{port + 1}"})
    client.request("PLAY", url)
    packets, end = [], time.monotonic() + 2
    rtp.settimeout(0.5)
    while time.monotonic() < end:
        try:
            packets.append(rtp.recv(2048))
        except socket.timeout:
            pass
    client.close()
    rtp.close()
    # Only whole access units: the capture ends at the last marker.
    while packets and not packets[-1][1] & 0x80:
        packets.pop()
    stream, first = hevc_depayload(packets)
    check(first == 32, f"a late viewer's first packet is the VPS (type {first})")
    path = os.path.join(scratch, "late.hevc")
    with open(path, "wb") as f:
        f.write(stream)
    run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "hevc", "-i", path, "-f", "framemd5", "-"],
                         capture_output=True, text=True, timeout=60)
    frames = [l for l in run.stdout.splitlines() if l and not l.startswith("#")]
    check(len(frames) > 30 and not run.stderr, f"and it decodes without the description ({len(frames)} pictures) "
          + run.stderr[-500:])


def check_h265_size_changes(url, server, out_w, out_h):
    """Players already watching follow a change of size and back."""
    small = (out_w // 2 // 2 * 2, out_h // 2 // 2 * 2)
    ffprobe = subprocess.Popen(["timeout", "-s", "INT", "12", "ffprobe", "-v", "error", "-show_entries",
                                "frame=width,height", "-of", "csv=p=0", url],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ffmpeg = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-i", url, "-t", "10", "-f", "framecrc", "-"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    gst = subprocess.Popen(["timeout", "-s", "INT", "12", "gst-launch-1.0", "-v", "-m", "rtspsrc",
                            f"location={url}", "!", "rtph265depay", "!", "avdec_h265", "!", "fakesink"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    time.sleep(3)
    server.stdin.write(f"size {small[0]} {small[1]}\n".encode())
    server.stdin.flush()
    time.sleep(3)
    server.stdin.write(f"size {out_w} {out_h}\n".encode())
    server.stdin.flush()
    probed, probe_errors = ffprobe.communicate(timeout=60)
    _, ffmpeg_errors = ffmpeg.communicate(timeout=60)
    gst_log, _ = gst.communicate(timeout=60)
    runs = []
    for line in probed.splitlines():
        if line and (not runs or runs[-1] != line):
            runs.append(line)
    big, little = f"{out_w},{out_h}", f"{small[0]},{small[1]}"
    check(runs == [big, little, big], f"ffprobe decodes every picture at its new size ({runs}) {probe_errors}")
    check(ffmpeg_errors == "", f"ffmpeg watches through the changes without an error: {ffmpeg_errors[-500:]}")
    caps = []
    for size in re.findall(r"avdec_h265.*?src: caps = video/x-raw.*?width=\(int\)(\d+), height=\(int\)(\d+)",
                           gst_log):
        if not caps or caps[-1] != size:
            caps.append(size)
    wanted = [(str(out_w), str(out_h)), tuple(map(str, small)), (str(out_w), str(out_h))]
    check(caps == wanted, f"GStreamer renegotiates its caps ({caps})")
    trouble = [l for l in gst_log.splitlines() if "(error)" in l or "(warning)" in l or "ERROR" in l]
    check(not trouble, f"GStreamer reports no error or warning {trouble[:3]}")


def check_h265(out_w, out_h, server):
    url = "rtsp://127.0.0.1:554/"
    sdp = wait_for_description("127.0.0.1")
    check(sdp is not None, "DESCRIBE answers 200 once pictures flow")
    if sdp is None:
        return
    check("a=rtpmap:96 H265/90000\r\n" in sdp, "SDP names H265/90000")
    check('a=mimetype:string;"video/H265"\r\n' in sdp, "SDP mime type video/H265")
    sets = re.search(r"a=fmtp:96 sprop-vps=([^;]*);sprop-sps=([^;]*);sprop-pps=([^\r]*)\r\n", sdp)
    check(sets is not None, "SDP carries sprop-vps, sprop-sps and sprop-pps")
    if sets:
        types = [nal_type(base64.b64decode(s), True) if s else -1 for s in sets.groups()]
        check(types == [32, 33, 34], f"parameter sets are VPS, SPS, PPS (NAL types {types})")
    info = probe(ffprobe("udp", url))
    check(info.get("codec_name") == "hevc", f"ffprobe sees hevc ({info})")
    check(info.get("width") == str(out_w) and info.get("height") == str(out_h), "at the output size")
    frames, errors = decoded_frames(ffmpeg("udp", url))
    check(frames >= FRAMES, f"ffmpeg decodes {FRAMES} H.265 pictures over UDP (got {frames}) {errors}")
    check(sender_report_over_udp("127.0.0.1"), "an H.265 viewer gets sender reports on its RTCP port")
    scratch = tempfile.mkdtemp(prefix="vlrtsp-h265-")
    try:
        check_h265_recording(url, scratch)
        check_h265_late_viewer(url, scratch)
        check_h265_size_changes(url, server, out_w, out_h)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def check_interleaved(out_w, out_h, server_pid):
    url = "rtsp://127.0.0.1:554/"
    sdp = wait_for_description("127.0.0.1")
    check(sdp is not None, "DESCRIBE answers 200 once pictures flow")
    if sdp is None:
        return
    check("c=IN IP4 0.0.0.0\r\n" in sdp and "m=video 0 RTP/AVP 96\r\n" in sdp, "SDP has no address or port")
    client = rtsp_client("127.0.0.1")
    client.request("DESCRIBE", url)
    cases = [  # transport, status, echoed Transport
        ("RTP/AVP;unicast;client_port=5000-5001", 461, None),
        ("RTP/AVP/TCP;unicast;interleaved=0-1", 200, "RTP/AVP/TCP;unicast;interleaved=0-1"),
    ]
    for transport, status, echo in cases:
        got, reply, _ = client.request("SETUP", url + "streamid=1", {"Transport": transport})
        check(got == status, f"SETUP {transport}: {got}")
        if echo:
            check(reply.get("transport") == echo, f"Transport echo {reply.get('transport')}")
    client.close()
    info = probe(ffprobe("tcp", url))
    check(info.get("codec_name") == "h264", f"ffprobe over TCP sees h264 ({info})")
    check(info.get("width") == str(out_w) and info.get("height") == str(out_h), "at the output size")
    frames, errors = decoded_frames(ffmpeg("tcp", url))
    check(frames >= FRAMES, f"ffmpeg -rtsp_transport tcp decodes {FRAMES} pictures (got {frames}) {errors}")
    client = rtsp_client("127.0.0.1")
    client.request("DESCRIBE", url)
    client.request("SETUP", url + "streamid=1", {"Transport": "RTP/AVP/TCP;unicast;interleaved=0-1"})
    client.request("PLAY", url)
    reports = [p for channel, p in interleaved_packets(client, 9) if channel == 1 and is_sender_report(p)]
    client.close()
    check(len(reports) > 0, f"sender reports come on the odd interleaved channel ({len(reports)})")
    check_non_reading_viewers(url, server_pid)


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(next(l for l in status if l.startswith("VmRSS:")).split()[1])


def server_connections():
    """RTSP connections the server still holds open."""
    run = subprocess.run(["ss", "-Htn", "state", "established", "( sport = :554 )"],
                         capture_output=True, text=True)
    return len(run.stdout.splitlines())


def check_non_reading_viewers(url, server_pid):
    """Viewers that play and never read are dropped with their queues; a
    reading viewer keeps its pictures meanwhile."""
    before = resident_kb(server_pid)
    stuck = []
    for _ in range(14):
        client = rtsp_client("127.0.0.1")
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.request("DESCRIBE", url)
        client.request("SETUP", url + "streamid=1", {"Transport": "RTP/AVP/TCP;unicast;interleaved=0-1"})
        client.request("PLAY", url)
        stuck.append(client)
    started = time.monotonic()
    time.sleep(3)
    during = resident_kb(server_pid)
    frames, errors = decoded_frames(ffmpeg("tcp", url))
    check(frames >= FRAMES, f"a reading viewer decodes {FRAMES} pictures beside 14 that never read "
          f"(got {frames} in {time.monotonic() - started - 3:.1f} s) {errors}")
    while server_connections() > 0 and time.monotonic() - started < 45:
        during = max(during, resident_kb(server_pid))
        time.sleep(0.5)
    dropped_after = time.monotonic() - started
    check(server_connections() == 0, f"viewers that never read are dropped (after {dropped_after:.0f} s)")
    for client in stuck:
        client.close()
    time.sleep(1)
    after = resident_kb(server_pid)
    print(f"resident memory: {before} kB before, at most {during} kB with 14 viewers that never read, {after} kB after",
          flush=True)
    check(during - before < 8192, "viewers that never read cost less than 8 MB")


def make_player_namespace():
    """A second namespace holding one end of a veth pair; returns its holder."""
    holder = subprocess.Popen(["unshare", "-n", "sleep", "600"])
    own = os.readlink("/proc/self/ns/net")
    for _ in range(100):
        if os.path.exists(f"/proc/{holder.pid}/ns/net") and os.readlink(f"/proc/{holder.pid}/ns/net") != own:
            break
        time.sleep(0.05)
    inside = ["nsenter", "-t", str(holder.pid), "-n"]
    sh("ip", "link", "add", "vserver", "type", "veth", "peer", "name", "vplayer")
    sh("ip", "link", "set", "vplayer", "netns", str(holder.pid))
    sh("ip", "addr", "add", SERVER_ADDRESS + "/24", "dev", "vserver")
    sh("ip", "link", "set", "vserver", "up")
    sh("ip", "route", "add", "224.0.0.0/4", "dev", "vserver")
    sh(*inside, "ip", "link", "set", "lo", "up")
    sh(*inside, "ip", "addr", "add", PLAYER_ADDRESS + "/24", "dev", "vplayer")
    sh(*inside, "ip", "link", "set", "vplayer", "up")
    sh(*inside, "ip", "route", "add", "224.0.0.0/4", "dev", "vplayer")
    return holder, inside


def check_multicast(out_w, out_h, inside):
    url = f"rtsp://{SERVER_ADDRESS}:554/"
    sdp = wait_for_description(SERVER_ADDRESS)
    check(sdp is not None, "DESCRIBE answers 200 once pictures flow")
    if sdp is None:
        return
    check(f"c=IN IP4 {GROUP}/16\r\n" in sdp, "SDP connection line names the group with TTL 16")
    check("m=video 3333 RTP/AVP 96\r\n" in sdp, "SDP media line has port 3333")
    client = rtsp_client(SERVER_ADDRESS)
    client.request("DESCRIBE", url)
    expected = f"RTP/AVP;multicast;destination={GROUP};port=3333-3334;ttl=16"
    cases = [
        ("RTP/AVP;unicast;client_port=5000-5001", 461, None),
        ("RTP/AVP;multicast", 200, expected),
    ]
    for transport, status, echo in cases:
        got, reply, _ = client.request("SETUP", url + "streamid=1", {"Transport": transport})
        check(got == status, f"SETUP {transport}: {got}")
        if echo:
            check(reply.get("transport") == echo, f"multicast Transport {reply.get('transport')}")

    # A session counts as a viewer from its SETUP on: with 15 set up (none
    # playing) the next DESCRIBE is refused, and admitted once one leaves.
    viewers = [client]
    for _ in range(14):
        viewer = rtsp_client(SERVER_ADDRESS)
        viewer.request("DESCRIBE", url)
        viewer.request("SETUP", url + "streamid=1", {"Transport": "RTP/AVP;multicast"})
        viewers.append(viewer)
    late = rtsp_client(SERVER_ADDRESS)
    # The pump thread counts viewers between two pictures: allow it a moment.
    for _ in range(50):
        status, _, _ = late.request("DESCRIBE", url)
        if status == 453:
            break
        time.sleep(0.1)
    check(status == 453, f"DESCRIBE with 15 multicast viewers set up: {status}")
    viewers.pop().close()
    for _ in range(50):
        status, _, _ = late.request("DESCRIBE", url)
        if status == 200:
            break
        time.sleep(0.1)
    check(status == 200, f"DESCRIBE after one viewer left: {status}")
    late.close()
    for v in viewers:
        v.close()

    info = probe(inside + ffprobe("udp_multicast", url))
    check(info.get("codec_name") == "h264", f"ffprobe in the other namespace sees h264 ({info})")
    check(info.get("width") == str(out_w) and info.get("height") == str(out_h), "at the output size")
    frames, errors = decoded_frames(inside + ffmpeg("udp_multicast", url))
    check(frames >= FRAMES, f"ffmpeg joining {GROUP} decodes {FRAMES} pictures (got {frames}) {errors}")
    reported = subprocess.run(inside + [sys.executable, os.path.abspath(__file__), "--sender-report-from-group",
                                        SERVER_ADDRESS, GROUP], timeout=60).returncode == 0
    check(reported, f"the group's RTCP port {GROUP}:3334 carries sender reports")


PUSHED_RATE = 25  # pictures a second stream_host pushes
WATCH_SECONDS = 14


def ffmpeg_pictures(command):
    """Pictures ffmpeg decodes in WATCH_SECONDS of the stream, and its errors."""
    run = subprocess.run(command + ["-t", str(WATCH_SECONDS), "-f", "framemd5", "-"],
                         capture_output=True, text=True, timeout=90)
    return len([l for l in run.stdout.splitlines() if l and not l.startswith("#")]), run.stderr[-1500:]


def gstreamer_pictures(url, protocols, extra=()):
    """Pictures rtspsrc with the given protocols (and properties) decodes in WATCH_SECONDS."""
    # A file, not a pipe: a pipe nobody reads until the end would fill and
    # stall the player's streaming thread on its own log.
    with tempfile.TemporaryFile(mode="w+") as log:
        player = subprocess.Popen(
            ["gst-launch-1.0", "-v", "rtspsrc", f"location={url}", f"protocols={protocols}", *extra, "!",
             "rtph264depay", "!", "avdec_h264", "!", "fakesink", "silent=false"],
            stdout=log, stderr=subprocess.STDOUT)
        time.sleep(WATCH_SECONDS)
        player.terminate()
        player.wait(timeout=30)
        log.seek(0)
        out = log.read()
    return out.count("last-message = chain"), out[-1500:]


def interleaved_packets(client, seconds, state=None):
    """RTP packets of the interleaved stream read for that long: (channel, payload) pairs.
    state, when given, gets "closed" when the server ended the connection."""
    packets = []
    end = time.monotonic() + seconds
    client.sock.settimeout(0.5)
    while time.monotonic() < end:
        while len(client.pending) >= 4 and client.pending[0:1] == b"$":
            length = int.from_bytes(client.pending[2:4], "big")
            if len(client.pending) < 4 + length:
                break
            packets.append((client.pending[1], client.pending[4:4 + length]))
            client.pending = client.pending[4 + length:]
        try:
            chunk = client.sock.recv(1 << 16)
        except socket.timeout:
            continue
        if not chunk:
            if state is not None:
                state["closed"] = True
            break
        client.pending += chunk
    return packets


def starts_idr(rtp):
    """Whether an RTP packet starts an H.264 IDR picture (single unit or first fragment)."""
    payload = rtp[12:]
    if not payload:
        return False
    kind = payload[0] & 0x1F
    return kind == 5 or (kind == 28 and len(payload) > 1 and payload[1] & 0x9F == 0x85)


def stalled_interleaved_viewer(url, result):
    """Plays over TCP, stops reading for 10 s, then reads again."""
    client = rtsp_client("127.0.0.1")
    client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    client.request("DESCRIBE", url)
    client.request("SETUP", url + "streamid=1", {"Transport": "RTP/AVP/TCP;unicast;interleaved=0-1"})
    client.request("PLAY", url)
    result["before"] = len(interleaved_packets(client, 2))
    time.sleep(10)
    # What the socket buffers held from before the pause comes first.
    after = interleaved_packets(client, 4, result)
    result["after"] = len(after)
    result["idr_after"] = any(starts_idr(p) for _, p in after[len(after) // 2:])
    client.close()


def check_each_client(inside):
    """Every kind of client at once, each on its own transport and defaults."""
    import threading
    url = "rtsp://127.0.0.1:554/"
    sdp = wait_for_description("127.0.0.1")
    check(sdp is not None, "DESCRIBE answers 200 once pictures flow")
    if sdp is None:
        return
    check("c=IN IP4 0.0.0.0\r\n" in sdp and "m=video 0 RTP/AVP 96\r\n" in sdp, "SDP is the unicast one")
    results = {}
    jobs = {
        "ffmpeg over UDP": lambda: ffmpeg_pictures(ffmpeg("udp", url)),
        "ffmpeg over TCP": lambda: ffmpeg_pictures(ffmpeg("tcp", url)),
        "ffmpeg with its defaults": lambda: ffmpeg_pictures(["ffmpeg", "-nostdin", "-v", "error", "-i", url]),
        "rtspsrc protocols=udp": lambda: gstreamer_pictures(url, "udp"),
        "rtspsrc protocols=tcp": lambda: gstreamer_pictures(url, "tcp"),
        "ffmpeg joining the group": lambda: ffmpeg_pictures(
            inside + ffmpeg("udp_multicast", f"rtsp://{SERVER_ADDRESS}:554/")),
    }
    stalled = {}
    threads = [threading.Thread(target=lambda n=n, j=j: results.__setitem__(n, j())) for n, j in jobs.items()]
    threads.append(threading.Thread(target=stalled_interleaved_viewer, args=(url, stalled)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Full rate is PUSHED_RATE for WATCH_SECONDS; GStreamer's count also
    # includes its own start-up, so it gets a second.
    for name, (pictures, errors) in results.items():
        full = PUSHED_RATE * (WATCH_SECONDS - (1 if "rtspsrc" in name else 0))
        check(pictures >= 60 and pictures >= 0.9 * full,
              f"{name} decodes {pictures} pictures of {full} beside a viewer that pauses {errors if pictures < 60 else ''}")
    check(stalled.get("before", 0) > 0, f"the pausing viewer got packets before its pause ({stalled.get('before')})")
    check(stalled.get("after", 0) > 0 and stalled.get("idr_after") and not stalled.get("closed"),
          f"after its 10 s pause it gets packets again, from a keyframe ({stalled})")


def write_credentials(scratch):
    """A credentials file only its owner reads, as the README makes it."""
    path = os.path.join(scratch, "camera.digest")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(f"{USER}:{REALM}:{md5_hex(f'{USER}:{REALM}:{PASSWORD}')}\n")
    return path


def check_authentication(variant, inside):
    """The variant's players need the password, over each of its transports."""
    transports = {"h265": ["udp"], "interleaved": ["tcp"], "multicast": ["udp_multicast"],
                  "each_client": ["udp", "tcp", "udp_multicast"]}[variant]
    local = SERVER_ADDRESS if variant == "multicast" else "127.0.0.1"
    url = f"rtsp://{local}:554/"
    sdp = wait_for_description(local, authenticate=True)
    check(sdp is not None, "DESCRIBE with the password answers 200 once pictures flow")
    if sdp is None:
        return
    client = rtsp_client(local)
    status, _, _ = client.request("OPTIONS", url)
    check(status == 200, f"OPTIONS needs no password ({status})")
    status, reply, _ = client.request("DESCRIBE", url)
    challenge = reply.get("www-authenticate", "")
    check(status == 401 and re.fullmatch(r'Digest realm="camera", nonce="[0-9a-f]{56}", algorithm=MD5',
                                         challenge) is not None,
          f"DESCRIBE without the password: {status} {challenge}")
    status, _, _ = client.request("SETUP", url + "streamid=1", {"Transport": "RTP/AVP/TCP;unicast;interleaved=0-1"})
    check(status == 401, f"SETUP without the password: {status}")
    client.close()
    for transport in transports:
        # Multicast players join from the other namespace, as in the other checks.
        player, address = (inside, SERVER_ADDRESS) if transport == "udp_multicast" else ([], local)
        frames, errors = decoded_frames(player + ffmpeg(transport, f"rtsp://{USER}:{PASSWORD}@{address}:554/"))
        check(frames >= FRAMES, f"ffmpeg -rtsp_transport {transport} with the password decodes {FRAMES} "
              f"pictures (got {frames}) {errors}")
        refused = subprocess.run(player + ["ffprobe", "-v", "error", "-rtsp_transport", transport,
                                           f"rtsp://{address}:554/"], capture_output=True, text=True, timeout=60)
        check(refused.returncode != 0 and "401 Unauthorized" in refused.stderr,
              f"ffprobe -rtsp_transport {transport} without it gets 401: {refused.stderr[-300:]}")
    if variant in ("interleaved", "each_client"):
        pictures, log = gstreamer_pictures(url, "tcp", (f"user-id={USER}", f"user-pw={PASSWORD}"))
        check(pictures >= 60, f"rtspsrc protocols=tcp user-id user-pw decodes {pictures} pictures {log if pictures < 60 else ''}")


SUB_W, SUB_H = 320, 180


def check_substream(variant, inside, out_w, out_h):
    """The sub-stream plays over each of the variant's transports, at its own
    size and in the variant's codec, while the main stream plays beside it;
    a multicast sub-stream has its own group ports, the pair above the main's."""
    import threading
    local = SERVER_ADDRESS if variant == "multicast" else "127.0.0.1"
    main_sdp = wait_for_description(local)
    check(main_sdp is not None, "DESCRIBE of the main stream answers 200 once pictures flow")
    if main_sdp is None:
        return
    client = rtsp_client(local)
    status, _, sdp = client.request("DESCRIBE", f"rtsp://{local}:554/sub")
    check(status == 200, f"DESCRIBE of /sub: {status}")
    codec = "hevc" if variant == "h265" else "h264"
    named = ("a=rtpmap:96 H265/90000\r\n" if variant == "h265" else "a=rtpmap:96 H264/90000\r\n") in sdp
    check(named, f"the sub-stream's SDP names the variant's codec {'' if named else sdp}")
    if variant == "multicast":
        own_port = "m=video 3335 RTP/AVP 96\r\n" in sdp
        check(own_port, f"the sub-stream's SDP media line has port 3335 {'' if own_port else sdp}")
        check("m=video 3333 RTP/AVP 96\r\n" in main_sdp, "the main stream's keeps port 3333")
    if variant in ("multicast", "each_client"):
        got, reply, _ = client.request("SETUP", f"rtsp://{local}:554/sub/streamid=1",
                                       {"Transport": "RTP/AVP;multicast"})
        expected = f"RTP/AVP;multicast;destination={GROUP};port=3335-3336;ttl=16"
        check(got == 200 and reply.get("transport") == expected,
              f"SETUP of /sub on the group: {got} {reply.get('transport')}")
    client.close()
    transports = {"h265": ["udp"], "interleaved": ["tcp"], "multicast": ["udp_multicast"],
                  "each_client": ["udp", "tcp", "udp_multicast"]}[variant]
    for transport in transports:
        # Multicast players join from the other namespace, as in the other checks.
        player, address = (inside, SERVER_ADDRESS) if transport == "udp_multicast" else ([], local)
        streams = {"/sub": (f"rtsp://{address}:554/sub", (SUB_W, SUB_H)),
                   "/": (f"rtsp://{address}:554/", (out_w, out_h))}
        results = {}
        threads = [threading.Thread(target=lambda n=n, u=u: results.__setitem__(
            n, (probe(player + ffprobe(transport, u)), decoded_frames(player + ffmpeg(transport, u)))))
            for n, (u, _) in streams.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for name, (_, (w, h)) in streams.items():
            info, (frames, errors) = results[name]
            check(info.get("codec_name") == codec and info.get("width") == str(w) and info.get("height") == str(h),
                  f"ffprobe -rtsp_transport {transport} sees {name} as {codec} {w}x{h} ({info})")
            check(frames >= FRAMES, f"ffmpeg -rtsp_transport {transport} decodes {FRAMES} pictures of {name} "
                  f"beside the other stream (got {frames}) {errors}")


def main():
    host, variant, out_w, out_h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    authenticated = "--auth" in sys.argv[5:]
    substream = "--sub" in sys.argv[5:]
    holder, inside = make_player_namespace() if variant in ("multicast", "each_client") else (None, [])
    scratch = tempfile.mkdtemp(prefix="vlrtsp-variant-")
    environment = dict(os.environ)
    if authenticated:
        environment["VLRTSP_CREDENTIALS_FILE"] = write_credentials(scratch)
    if substream:
        environment["VLRTSP_SUBSTREAM"] = f"{SUB_W}x{SUB_H}"
    server = subprocess.Popen([host, "120", "1280", "720", str(out_w), str(out_h)], stdin=subprocess.PIPE,
                              env=environment)
    try:
        if authenticated:
            check_authentication(variant, inside)
        elif substream:
            check_substream(variant, inside, out_w, out_h)
        else:
            {"h265": lambda: check_h265(out_w, out_h, server),
             "interleaved": lambda: check_interleaved(out_w, out_h, server.pid),
             "multicast": lambda: check_multicast(out_w, out_h, inside),
             "each_client": lambda: check_each_client(inside)}[variant]()
    finally:
        server.stdin.close()
        status = server.wait(timeout=60)
        if holder:
            holder.kill()
            holder.wait()
        shutil.rmtree(scratch, ignore_errors=True)
    check(status == 0, f"the host shuts down and exits with 0 (got {status})")
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "--sender-report-from-group":
        sys.exit(0 if sender_report_from_group(sys.argv[2], sys.argv[3]) else 1)
    sys.exit(main())
