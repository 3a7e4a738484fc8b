// SPDX-License-Identifier: LGPL-2.1-or-later
#include "whep_session.h"

#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <malloc.h>
#include <sys/random.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "allocator_settings.h"
#include "playout_delay.h"

namespace relay {

namespace {

// A session whose ICE has not connected by then is freed (an abandoned offer
// holds most of a megabyte); one that lost its connection gets a while to
// come back.
constexpr guint connect_deadline_s = 15;
constexpr guint reconnect_deadline_s = 10;
// A browser sends its receiver reports every second or so; one that has sent
// none for this long has gone (a crash, a pulled plug: ICE itself does not
// notice), and so is its session.
constexpr gint64 viewer_silence_us = 10 * G_USEC_PER_SEC;
// With a check every 2 seconds and 10 seconds of silence allowed, a viewer last heard at 0 s is
// dropped at the first check past 10 s, so by about 12 s.
constexpr guint silence_check_s = 2;
// Host candidates gather in milliseconds; an answer waits no longer.
constexpr guint gathering_wait_ms = 2000;
// Browsers offer one or two sections; more is no viewer.
constexpr guint most_media = 4;
// A freed session's memory goes back to the system this long after.
constexpr guint trim_delay_s = 2;
// The SSRC every session sends with.
constexpr guint32 session_ssrc = 0x7669726c;

std::string random_id() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(g_random_int());
  }
  static const char digits[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // The high half comes first: byte 0x3f gives '3' (0x3f >> 4 is 3) and then 'f' (0x3f & 15 is
    // 15), so 16 bytes make an id of 32 characters.
    id += digits[b >> 4];
    id += digits[b & 15];
  }
  return id;
}

// SDP lets ICE credentials and the fingerprint stand once for the whole session or in a media
// section. The section's own value wins; nullptr means that neither has one.
const char* attribute_anywhere(const GstSDPMessage* sdp, const GstSDPMedia* media,
                               const char* key) {
  const char* value = gst_sdp_media_get_attribute_val(media, key);
  return value ? value : gst_sdp_message_get_attribute_val(sdp, key);
}

std::string fmtp_value(const std::string& fmtp, const std::string& key) {
  const size_t at = fmtp.find(key + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 1;
  // Without a closing ';' find returns npos, and npos - start is still longer than the rest, so
  // substr runs to the end. From "packetization-mode=1;profile-level-id=42e01f" the key
  // profile-level-id gives 42e01f.
  return fmtp.substr(start, fmtp.find(';', start) - start);
}

// The id a media section gives an RTP header extension (a=extmap:ID[/DIR]
// URI), 0 when it names none in the one-byte form's range.
guint extension_id(const GstSDPMedia* media, const char* uri) {
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
    if (std::strcmp(attribute->key, "extmap") != 0 || !attribute->value) continue;
    const char* space = std::strchr(attribute->value, ' ');
    if (!space || std::strncmp(space + 1, uri, std::strlen(uri)) != 0) continue;
    // The character after the URI must end it, or a longer URI that merely begins with this one
    // would match. In "5 URI" or "5/recvonly URI", atoi stops at the space or slash and gives 5.
    const char end = space[1 + std::strlen(uri)];
    const int id = std::atoi(attribute->value);
    if ((end == '\0' || end == ' ') && id >= 1 && id <= 14) return guint(id);
  }
  return 0;
}

}  // namespace

static offer_check refused(guint status, const char* reason) {
  offer_check out;
  out.status = status;
  out.reason = reason;
  return out;
}

// Status 0 means accepted so far, and payload_type below 0 that no H.264 format is chosen yet. The
// loops stop at the first refusal, and all paths reach the one gst_sdp_message_free at the end.
offer_check check_offer(const std::string& text) {
  offer_check out;
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (text.compare(0, 4, "v=0\r") != 0 && text.compare(0, 4, "v=0\n") != 0) {
    out = refused(400, "not an SDP offer: it must start with v=0");
  } else if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                          guint(text.size()), sdp) != GST_SDP_OK ||
             gst_sdp_message_medias_len(sdp) == 0) {
    out = refused(400, "the offer has no media section");
  } else if (gst_sdp_message_medias_len(sdp) > most_media) {
    out = refused(400, "the offer has too many media sections");
  }
  for (guint m = 0; out.status == 0 && m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    // Credentials are asked of sections that are not video too, and of those after the chosen
    // format, since this test comes before the one that skips them.
    if (!attribute_anywhere(sdp, media, "ice-ufrag") || !attribute_anywhere(sdp, media, "ice-pwd"))
      out = refused(400, "the offer has no ICE credentials (ice-ufrag, ice-pwd)");
    else if (!attribute_anywhere(sdp, media, "fingerprint"))
      out = refused(400, "the offer has no DTLS fingerprint");
    else if (std::strcmp(gst_sdp_media_get_media(media), "video") != 0 || out.payload_type >= 0)
      continue;
    for (guint a = 0; out.status == 0 && a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      if (std::strcmp(attribute->key, "rtpmap") != 0 || !attribute->value) continue;
      int pt = -1;
      char name[16] = {0};
      // "96 H264/90000" gives pt 96 and name H264. The width of 15 leaves room in name for the
      // terminating zero.
      if (std::sscanf(attribute->value, "%d %15[^/]/90000", &pt, name) != 2 ||
          g_ascii_strcasecmp(name, "H264") != 0)
        continue;
      std::string fmtp;
      // The fmtp line may stand before or after its rtpmap, so the whole section is searched for
      // the one that starts with the same payload number.
      for (guint f = 0; f < gst_sdp_media_attributes_len(media); ++f) {
        const GstSDPAttribute* other = gst_sdp_media_get_attribute(media, f);
        if (std::strcmp(other->key, "fmtp") == 0 && other->value && std::atoi(other->value) == pt)
          fmtp = other->value;
      }
      const std::string profile = fmtp_value(fmtp, "profile-level-id");
      // The camera sends Baseline in fragments: packetization mode 1, and a
      // Baseline-family profile (42..) first, any other after.
      if (fmtp_value(fmtp, "packetization-mode") != "1" || profile.size() != 6) continue;
      const bool baseline = g_ascii_strncasecmp(profile.c_str(), "42", 2) == 0;
      // The first usable format is taken, and a later one replaces it only when it is Baseline and
      // the one held is not. Offered 98 with 640c1f, then 102 with 42e01f, the choice is 102; a
      // further 42.. format changes nothing.
      if (out.payload_type < 0 ||
          (baseline && g_ascii_strncasecmp(out.profile_level_id.c_str(), "42", 2) != 0)) {
        out.payload_type = pt;
        out.profile_level_id = profile;
        // Extension ids belong to their media section, so this one is looked up in the section of
        // the chosen format. 0 leaves the playout delay out of the session.
        out.playout_delay_id = extension_id(media, playout_delay_uri);
      }
    }
  }
  if (out.status == 0 && out.payload_type < 0)
    out = refused(406, "the offer has no H.264 (packetization-mode=1) video to receive");
  gst_sdp_message_free(sdp);
  return out;
}

// When the viewer's last RTCP came; written by webrtcbin's streaming thread.
struct rtcp_clock {
  std::atomic<gint64> last_us{0};
};

// One viewer, from its POST until free_session. sessions_ owns it and the main loop alone touches
// it; webrtcbin's threads know its id and reach it through events.
struct whep_sessions::session {
  std::string id;
  // Not owned: the feed must outlive the session, which unsubscribes from it when freed.
  camera_feed* feed = nullptr;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstAppSrc* source = nullptr;
  // Holds a reference while the answer is due, and is nullptr once the answer is sent or the
  // client has left. Code that replies must check it first.
  SoupServerMessage* pending = nullptr;  // the POST waiting for its answer
  gulong disconnected_handler = 0;
  std::string location;
  // Source ids in the main loop, 0 when no timer runs. A timer that fires sets its own field to 0
  // before anything else could remove it a second time.
  guint deadline = 0, gathering_wait = 0;
  bool local_set = false, answered = false, connected = false;
  std::vector<std::pair<guint, std::string>> candidates;
  GObject* rtp_session = nullptr;  // webrtcbin's, once connected
  gulong rtcp_handler = 0;
  // Shared with the RTCP handler, which may still be running on a streaming thread while the
  // session is being freed. It is empty until watch_reports has succeeded.
  std::shared_ptr<rtcp_clock> heard;
  ice_servers::login ice_login;  // this session's, in its answer's Link headers
};

// What webrtcbin's threads hand back to the main loop.
struct whep_sessions::event {
  // The kind decides which other fields count: promise for remote_set and answer_made, mline and
  // text for candidate, state for gathering and connection.
  enum kind { remote_set, answer_made, gathering, connection, candidate, gathering_timeout } what;
  whep_sessions* owner;
  std::string id;
  GstPromise* promise = nullptr;
  guint mline = 0;
  std::string text;
  int state = 0;

  event(kind k, whep_sessions* o, std::string i, GstPromise* p = nullptr)
      : what(k), owner(o), id(std::move(i)), promise(p) {}
};

namespace {

// What a callback gets instead of a session pointer: the session may be gone when it runs, and
// then the id is simply not found. Each callback has a tag of its own, deleted by its destroy
// notify.
struct deadline_tag {
  whep_sessions* owner;
  std::string id;
};

// Hands e over to run, which deletes it. From another thread this queues the call for the main
// loop; called on the main loop's own thread it runs at once, before post returns.
void post(whep_sessions::event* e, GSourceFunc run) { g_main_context_invoke(nullptr, run, e); }

// A browser's PLI or FIR comes out of webrtcbin as an upstream force-key-unit
// event, which the payloader passes on and the appsrc would drop: the camera
// is asked instead. The feed outlives every session.
// A 503 that says when to come back: the offer could be served then.
void refuse_for_now(SoupServerMessage* message, const char* retry_after_seconds,
                    const char* reason) {
  soup_server_message_set_status(message, 503, nullptr);
  // The reason is passed as static memory and is not copied, so it must be a string literal or
  // live as long.
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Retry-After",
                               retry_after_seconds);
  soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, reason,
                                   std::strlen(reason));
}

void forward_keyframe_requests(GstElement* pipeline, camera_feed& feed) {
  GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline), "pay");
  if (!pay) return;
  GstPad* pad = gst_element_get_static_pad(pay, "sink");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        // An upstream event may carry no structure, hence the test of s. The probe lets the event
        // continue in either case; it only listens.
        const GstStructure* s = gst_event_get_structure(GST_PAD_PROBE_INFO_EVENT(info));
        if (s && gst_structure_has_name(s, "GstForceKeyUnit"))
          static_cast<camera_feed*>(data)->request_keyframe();
        return GST_PAD_PROBE_OK;
      },
      &feed, nullptr);
  gst_object_unref(pad);
  gst_object_unref(pay);
}

}  // namespace

whep_sessions::whep_sessions(const options& o) : options_(o) {
  // The timer keeps a bare this, so the object must stay where it is until the destructor has
  // removed the timer.
  silence_check_ = g_timeout_add_seconds(silence_check_s, on_silence_check, this);
}

whep_sessions::~whep_sessions() {
  g_source_remove(silence_check_);
  while (!sessions_.empty()) free_session(sessions_.begin()->first, 503, "the relay stops");
  // This comes after the loop because free_session starts the trim timer; removed earlier, it
  // would be set again and fire on a destroyed object.
  if (trim_) g_source_remove(trim_);
}

gboolean whep_sessions::on_silence_check(gpointer data) {
  auto* self = static_cast<whep_sessions*>(data);
  const gint64 now = g_get_monotonic_time();
  // The ids are collected first, since free_session erases from sessions_ and would upset the loop
  // over it. A session without a clock is passed over: the connect deadline still watches it.
  std::vector<std::string> silent;
  for (const auto& entry : self->sessions_) {
    const session& s = *entry.second;
    if (s.heard && now - s.heard->last_us.load() > viewer_silence_us) silent.push_back(s.id);
  }
  for (const std::string& id : silent) self->free_session(id, 504, "the viewer went silent");
  return G_SOURCE_CONTINUE;
}

// From now on the session lives as long as its viewer reports.
void whep_sessions::watch_reports(session& s) {
  // A viewer that reconnects comes here again; the first handler stays and no second one is
  // attached.
  if (s.rtp_session) return;
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(s.webrtc), "rtpbin");
  if (!rtpbin) return;
  GObject* rtp = nullptr;
  // The session arrives with a reference of ours, kept so that free_session can disconnect the
  // handler and then drop it. Session 0 is the one that max-bundle puts the media in.
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &rtp);
  gst_object_unref(rtpbin);
  if (!rtp) return;
  s.rtp_session = rtp;
  s.heard = std::make_shared<rtcp_clock>();
  // The clock starts at now; left at 0, it would make the next silence check take the viewer for
  // long gone.
  s.heard->last_us = g_get_monotonic_time();
  using clock_ref = std::shared_ptr<rtcp_clock>;
  s.rtcp_handler = g_signal_connect_data(
      rtp, "on-receiving-rtcp", G_CALLBACK(+[](GObject*, GstBuffer*, gpointer data) {
        (*static_cast<clock_ref*>(data))->last_us = g_get_monotonic_time();
      }),
      new clock_ref(s.heard),
      [](gpointer data, GClosure*) { delete static_cast<clock_ref*>(data); }, GConnectFlags(0));
}

gboolean whep_sessions::on_event(gpointer data) {
  // Takes back the event that post was given. Its promise reference is dropped after handle, which
  // still reads the reply.
  std::unique_ptr<event> e(static_cast<event*>(data));
  e->owner->handle(*e);
  if (e->promise) gst_promise_unref(e->promise);
  return G_SOURCE_REMOVE;
}

// Either answers at once with a refusal, or pauses the message and leaves the answer to later
// events: remote_set, answer_made, then gathering complete or timed out, which leads to respond.
// The cheap refusals come before the SDP is parsed.
void whep_sessions::offer(SoupServerMessage* message, const std::string& sdp, camera_feed& feed,
                          const std::string& location) {
  if (options_.h265) {
    soup_server_message_set_status(message, 406, nullptr);
    soup_server_message_set_response(
        message, "text/plain", SOUP_MEMORY_STATIC,
        "this relay serves H.265, which browsers seldom decode over WebRTC: watch it by RTSP\n",
        std::strlen("this relay serves H.265, which browsers seldom decode over WebRTC: watch it "
                    "by RTSP\n"));
    return;
  }
  // Sessions still connecting count too. With max_webrtc at 4 and four offers under way, a fifth
  // gets the 503.
  if (sessions_.size() >= options_.max_webrtc) {
    refuse_for_now(message, "5", "too many WebRTC viewers: try again later\n");
    return;
  }
  if (!feed.live()) {
    // A session would wait for pictures that may never come.
    refuse_for_now(message, "2", "the camera is not sending pictures: try again shortly\n");
    return;
  }
  const offer_check check = check_offer(sdp);
  if (check.status != 0) {
    const std::string reason = check.reason + "\n";
    soup_server_message_set_status(message, check.status, nullptr);
    soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, reason.data(),
                                     reason.size());
    return;
  }
  // Parameter sets come in band from the feed, once a picture (see rtsp_side).
  // One SSRC for every session (each is an RTP session of its own): GStreamer
  // turns the answer's a=ssrc lines into caps fields named after the SSRC,
  // names GLib keeps for good, so a random one cost memory per session.
  // The playout delay, where the browser offers it, goes in the answer (from
  // these caps) and in every packet (the payloader's extension).
  const std::string playout_delay_field =
      check.playout_delay_id == 0 ? ""
                                  : ",extmap-" + std::to_string(check.playout_delay_id) +
                                        "=(string)\"" + playout_delay_uri + "\"";
  // The payload number and profile repeat the browser's own, as the answer must use what was
  // offered. A slow session holds at most 30 pictures: when full, the leaky appsrc drops the new
  // one instead of growing or holding up the feed. The names src, pay and webrtc are looked up
  // later.
  const std::string line =
      "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=30 "
      "leaky-type=upstream caps=video/x-h264,stream-format=byte-stream,alignment=au ! "
      "rtph264pay name=pay config-interval=0 aggregate-mode=zero-latency ssrc=" +
      std::to_string(session_ssrc) +
      " ! "
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=" +
      std::to_string(check.payload_type) +
      ",packetization-mode=(string)1,profile-level-id=(string)" + check.profile_level_id +
      playout_delay_field + " ! webrtcbin name=webrtc bundle-policy=max-bundle latency=0";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(line.c_str(), &error);
  // The parser may report an error and still return a pipeline, so the pointer decides and the
  // error is merely freed.
  g_clear_error(&error);
  if (!pipeline) {
    soup_server_message_set_status(message, 500, nullptr);
    return;
  }
  auto owned = std::make_unique<session>();
  session& s = *owned;
  s.id = random_id();
  s.feed = &feed;
  s.location = location + s.id;
  s.pipeline = pipeline;
  // Lookups by name return new references; free_session drops this one and the source's.
  s.webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "webrtc");
  s.source = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipeline), "src"));
  // The session is listed before any callback is connected, since they find it by id. The
  // reference s stays good: moving the unique_ptr does not move the session.
  sessions_[s.id] = std::move(owned);
  forward_keyframe_requests(pipeline, feed);
  if (check.playout_delay_id != 0) {
    GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline), "pay");
    // A new element's reference is floating. Sinking it gives one of our own, dropped once the
    // payloader has taken another.
    GstElement* extension =
        GST_ELEMENT(gst_object_ref_sink(new_playout_delay_extension(check.playout_delay_id)));
    g_signal_emit_by_name(pay, "add-extension", extension);
    gst_object_unref(extension);
    gst_object_unref(pay);
  }

  if (ice_ && !ice_->empty()) {
    // The login is made once and kept, so that webrtcbin and the Link headers of the answer use
    // the same one.
    s.ice_login = ice_->for_session();
    ice_->configure(s.webrtc, s.ice_login);
  }
  GstObject* ice = nullptr;
  g_object_get(s.webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    // libnice asks the LAN's router for port mappings by UPnP, one client
    // per session that it never wholly frees: the relay's memory rose with
    // every viewer that came and went. A relay is reached directly.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
      GObject* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
        g_object_set(agent, "upnp", FALSE, nullptr);
      if (agent) g_object_unref(agent);
    }
    // libnice leaves loopback out of its host candidates; a test on loopback
    // needs it.
    gboolean added = FALSE;
    if (options_.ice_loopback)
      g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    gst_object_unref(ice);
  }
  auto* tag = new deadline_tag{this, s.id};
  g_signal_connect_data(
      s.webrtc, "on-ice-candidate",
      G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
        auto* t = static_cast<deadline_tag*>(data);
        auto* e = new event(event::candidate, t->owner, t->id);
        e->mline = mline;
        e->text = candidate;
        post(e, on_event);
      }),
      tag, [](gpointer data, GClosure*) { delete static_cast<deadline_tag*>(data); },
      GConnectFlags(0));
  // Runs on webrtcbin's threads, so it touches no session: it reads the new state and posts it.
  // One function serves both properties and tells them apart by name.
  auto notify = [](GObject* webrtc, GParamSpec* spec, gpointer data) {
    auto* t = static_cast<deadline_tag*>(data);
    int state = 0;
    g_object_get(webrtc, spec->name, &state, nullptr);
    const bool gathering = std::strcmp(spec->name, "ice-gathering-state") == 0;
    auto* e = new event(gathering ? event::gathering : event::connection, t->owner, t->id);
    e->state = state;
    post(e, on_event);
  };
  for (const char* property : {"notify::ice-gathering-state", "notify::connection-state"})
    g_signal_connect_data(
        s.webrtc, property, G_CALLBACK(+notify), new deadline_tag{this, s.id},
        [](gpointer data, GClosure*) { delete static_cast<deadline_tag*>(data); },
        GConnectFlags(0));

  // The reference keeps the message alive while the answer is prepared after this method has
  // returned.
  s.pending = SOUP_SERVER_MESSAGE(g_object_ref(message));
  s.disconnected_handler = g_signal_connect_data(
      message, "disconnected", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
        auto* t = static_cast<deadline_tag*>(data);
        // The client left before its answer. Just the message is let go; the session stays until
        // its deadline or a failure frees it, and respond finds nothing to answer.
        const auto at = t->owner->sessions_.find(t->id);
        if (at == t->owner->sessions_.end() || !at->second->pending) return;
        g_object_unref(at->second->pending);
        at->second->pending = nullptr;
      }),
      new deadline_tag{this, s.id},
      [](gpointer data, GClosure*) { delete static_cast<deadline_tag*>(data); }, GConnectFlags(0));
  // Without the pause the server would send the response as soon as this handler returns, before
  // there is an answer.
  soup_server_message_pause(message);
  // Counts from the POST and not from the answer, so gathering and the viewer's own checks share
  // the 15 seconds.
  s.deadline = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, connect_deadline_s, on_deadline, new deadline_tag{this, s.id},
      [](gpointer data) { delete static_cast<deadline_tag*>(data); });

  // webrtcbin carries out its requests on a thread that it starts on leaving the NULL state, so
  // this must come before set-remote-description.
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  feed.subscribe(s.source);
  GstSDPMessage* parsed = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &parsed);
  // The description takes over parsed, and freeing it below frees both.
  GstWebRTCSessionDescription* description =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, parsed);
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        auto* t = static_cast<deadline_tag*>(data);
        // The event takes its own promise reference, dropped in on_event, because ours goes right
        // after the signal is emitted.
        post(new event(event::remote_set, t->owner, t->id, gst_promise_ref(p)), on_event);
      },
      new deadline_tag{this, s.id}, [](gpointer data) { delete static_cast<deadline_tag*>(data); });
  g_signal_emit_by_name(s.webrtc, "set-remote-description", description, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(description);
}

// Text of a promise's error, or empty.
static std::string promise_error(GstPromise* promise) {
  // Called for promises that have already changed state, so the wait returns at once and does not
  // hold up the main loop. A reply that is missing or has no error field counts as success.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "no reply";
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (!reply || !gst_structure_has_field(reply, "error")) return "";
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error ? error->message : "error";
  g_clear_error(&error);
  return text;
}

// Runs in the main loop and moves the negotiation one step per event. An event for a session freed
// in the meantime finds no id and is dropped. After free_session the reference s is dead, which is
// why those branches return.
void whep_sessions::handle(event& e) {
  const auto at = sessions_.find(e.id);
  if (at == sessions_.end()) return;
  session& s = *at->second;
  switch (e.what) {
    case event::remote_set: {
      const std::string error = promise_error(e.promise);
      if (!error.empty())
        return free_session(s.id, 400, ("the offer was refused: " + error).c_str());
      GstPromise* promise = gst_promise_new_with_change_func(
          [](GstPromise* p, gpointer data) {
            auto* t = static_cast<deadline_tag*>(data);
            post(new event(event::answer_made, t->owner, t->id, gst_promise_ref(p)), on_event);
          },
          new deadline_tag{this, s.id},
          [](gpointer data) { delete static_cast<deadline_tag*>(data); });
      // An answer can be made only from a remote description that is in place, so this waits for
      // remote_set.
      g_signal_emit_by_name(s.webrtc, "create-answer", nullptr, promise);
      gst_promise_unref(promise);
      return;
    }
    case event::answer_made: {
      const std::string error = promise_error(e.promise);
      GstWebRTCSessionDescription* answer = nullptr;
      const GstStructure* reply = gst_promise_get_reply(e.promise);
      if (error.empty() && reply)
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
      if (!answer) return free_session(s.id, 400, ("no answer to the offer: " + error).c_str());
      // No promise is passed: this starts the gathering, whose progress is what the answer waits
      // for.
      g_signal_emit_by_name(s.webrtc, "set-local-description", answer, nullptr);
      gst_webrtc_session_description_free(answer);
      s.local_set = true;
      return answer_when_gathered(s);
    }
    case event::candidate:
      // Candidates are kept for respond, which reads them once; one that comes after the answer no
      // longer reaches the client.
      s.candidates.emplace_back(e.mline, e.text);
      return;
    case event::gathering:
      return answer_when_gathered(s);
    case event::gathering_timeout:
      // The timer that sent this is ending by itself. Cleared here, its id is not removed again by
      // respond or free_session.
      s.gathering_wait = 0;
      return respond(s);
    case event::connection:
      if (e.state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
        s.connected = true;
        // The camera's next regular keyframe may be seconds away.
        s.feed->request_keyframe();
        // Ends the connect deadline or, after a lost connection, the reconnect deadline.
        if (s.deadline) g_source_remove(s.deadline);
        s.deadline = 0;
        watch_reports(s);
      } else if (e.state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
                 e.state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
        return free_session(s.id, 400, "ICE failed");
      } else if (e.state == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED && !s.deadline) {
        // The test for no deadline keeps a single timer: a loss before the first connection leaves
        // the 15 seconds running, and a repeated loss does not extend the 10.
        s.deadline = g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, reconnect_deadline_s, on_deadline, new deadline_tag{this, s.id},
            [](gpointer data) { delete static_cast<deadline_tag*>(data); });
      }
      return;
  }
}

// Called once the local description is requested and at each change of gathering state, so either
// may come first. The answer goes out at completion or after 2 seconds, with the candidates found
// by then.
void whep_sessions::answer_when_gathered(session& s) {
  if (!s.local_set || s.answered) return;
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(s.webrtc, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return respond(s);
  // Started once: later changes of state find the timer running and do not push the limit back.
  if (!s.gathering_wait)
    s.gathering_wait = g_timeout_add_full(
        G_PRIORITY_DEFAULT, gathering_wait_ms,
        [](gpointer data) {
          auto* t = static_cast<deadline_tag*>(data);
          post(new event(event::gathering_timeout, t->owner, t->id), on_event);
          return gboolean(G_SOURCE_REMOVE);
        },
        new deadline_tag{this, s.id},
        [](gpointer data) { delete static_cast<deadline_tag*>(data); });
}

// The answer with its candidates (the client gets no trickle): each goes to
// the end of its media section unless webrtcbin put it in already.
static std::string with_candidates(const std::string& text,
                                   const std::vector<std::pair<guint, std::string>>& candidates) {
  // Section 0 is the part before the first m= line, so media section n is at n + 1.
  std::vector<std::string> sections(1);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Line ends are stripped and written again as CRLF, so the duplicate test below compares like
    // with like.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 2, "m=") == 0) sections.emplace_back();
    sections.back() += line + "\r\n";
  }
  for (const auto& c : candidates) {
    // A candidate for mline 0 goes into sections[1]. One whose section does not exist is left out,
    // as is one whose exact line is there already.
    const size_t section = c.first + 1;
    const std::string entry = "a=" + c.second + "\r\n";
    if (section < sections.size() && sections[section].find(entry) == std::string::npos)
      sections[section] += entry;
  }
  std::string out;
  for (std::string& s : sections) {
    // Tells the client that no more candidates follow. It belongs to media sections, so the
    // session part is passed over.
    if (&s != &sections[0] && s.find("a=end-of-candidates") == std::string::npos)
      s += "a=end-of-candidates\r\n";
    out += s;
  }
  return out;
}

void whep_sessions::respond(session& s) {
  if (s.answered) return;
  // Set before anything else, since completion and the timeout may both lead here and the message
  // must be answered once.
  s.answered = true;
  if (s.gathering_wait) g_source_remove(s.gathering_wait);
  s.gathering_wait = 0;
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(s.webrtc, "local-description", &local, nullptr);
  // free_session still finds the message pending and sends the 500 itself.
  if (!local) return free_session(s.id, 500, "no local description");
  gchar* text = gst_sdp_message_as_text(local->sdp);
  const std::string answer = with_candidates(text, s.candidates);
  g_free(text);
  gst_webrtc_session_description_free(local);
  if (!s.pending) return;  // the client left; the deadline frees the session
  SoupServerMessage* message = s.pending;
  // Cleared before the reply, so that neither free_session nor the disconnected handler touches
  // this message again. Disconnecting that handler also deletes its tag.
  s.pending = nullptr;
  g_signal_handler_disconnect(message, s.disconnected_handler);
  soup_server_message_set_status(message, 201, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(headers, "Location", s.location.c_str());
  if (ice_) ice_->add_links(headers, s.ice_login);
  // Copied, because answer is a local string and the server sends the body after this method has
  // returned.
  soup_server_message_set_response(message, "application/sdp", SOUP_MEMORY_COPY, answer.data(),
                                   answer.size());
  soup_server_message_unpause(message);
  g_object_unref(message);
}

gboolean whep_sessions::on_deadline(gpointer data) {
  auto* t = static_cast<deadline_tag*>(data);
  const auto at = t->owner->sessions_.find(t->id);
  if (at != t->owner->sessions_.end()) {
    // This source is the one running now. Left set, the id would make free_session remove it and
    // delete the tag whose id is in use here.
    at->second->deadline = 0;
    t->owner->free_session(t->id, 504, "ICE did not connect");
  }
  return G_SOURCE_REMOVE;
}

bool whep_sessions::end(const std::string& id, const camera_feed& feed) {
  const auto at = sessions_.find(id);
  // A session can be ended only by way of its own feed; an id of another feed gets the same false
  // as an unknown one.
  if (at == sessions_.end() || at->second->feed != &feed) return false;
  free_session(id, 409, "the session was ended");
  return true;
}

// The one way a session ends. Status and reason reach the client only if its POST is still
// waiting; otherwise they go unused. An unknown id does nothing.
void whep_sessions::free_session(const std::string& id, guint status, const char* reason) {
  const auto at = sessions_.find(id);
  if (at == sessions_.end()) return;
  // Taken out of the map first, so that events arriving during the teardown no longer find it. The
  // local unique_ptr keeps the session, and an id that refers into it, alive to the end.
  std::unique_ptr<session> s = std::move(at->second);
  sessions_.erase(at);
  if (s->deadline) g_source_remove(s->deadline);
  if (s->gathering_wait) g_source_remove(s->gathering_wait);
  if (s->pending) {
    g_signal_handler_disconnect(s->pending, s->disconnected_handler);
    const std::string text = std::string(reason) + "\n";
    soup_server_message_set_status(s->pending, status, nullptr);
    soup_server_message_set_response(s->pending, "text/plain", SOUP_MEMORY_COPY, text.data(),
                                     text.size());
    soup_server_message_unpause(s->pending);
    g_object_unref(s->pending);
  }
  if (s->rtp_session) {
    g_signal_handler_disconnect(s->rtp_session, s->rtcp_handler);
    g_object_unref(s->rtp_session);
  }
  // The feed must stop pushing into the appsrc before the pipeline is stopped and the references
  // are dropped.
  s->feed->unsubscribe(s->source);
  // Elements must be in NULL before their last reference goes; this also stops the pipeline's
  // streaming threads.
  gst_element_set_state(s->pipeline, GST_STATE_NULL);
  gst_object_unref(s->source);
  gst_object_unref(s->webrtc);
  gst_object_unref(s->pipeline);
  ++freed_;
  trim_memory_later();
}

// A session's threads allocate from malloc arenas of their own, and malloc
// keeps what they free: hundreds of abandoned sessions would leave the relay
// a hundred megabytes larger for good. Trimmed once the session's threads
// have let go.
void whep_sessions::trim_memory_later() {
  // One timer serves a burst: ten sessions freed within 2 seconds of the first share a single
  // trim.
  if (trim_) return;
  trim_ = g_timeout_add_seconds(
      trim_delay_s,
      [](gpointer data) {
        auto* self = static_cast<whep_sessions*>(data);
        // Cleared so that the next freed session starts a new timer and the destructor does not
        // remove one that has ended.
        self->trim_ = 0;
        malloc_trim(0);
        note_memory(self->freed_, long(self->sessions_.size()));
        return gboolean(G_SOURCE_REMOVE);
      },
      this);
}

}  // namespace relay
