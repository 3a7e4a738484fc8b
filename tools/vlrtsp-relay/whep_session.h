// SPDX-License-Identifier: LGPL-2.1-or-later
// WHEP sessions: each browser viewer is a pipeline of its own, appsrc fed by
// the feed it asked for, payloaded (no decoding) into a webrtcbin. The registry
// owns every session from its offer until DELETE, an ICE failure or its
// deadline; all of it runs on the main loop, and webrtcbin's signals come
// back to it by session id. One registry for every feed: they share the
// limit of sessions.
#pragma once

#include <gst/gst.h>
#include <libsoup/soup.h>

#include <map>
#include <memory>
#include <string>

#include "camera_feed.h"
#include "ice_servers.h"
#include "relay_options.h"

namespace relay {

class whep_sessions {
 public:
  explicit whep_sessions(const options& o);
  ~whep_sessions();
  whep_sessions(const whep_sessions&) = delete;
  whep_sessions& operator=(const whep_sessions&) = delete;

  // Answers the offer on message: an error status at once, or pauses it
  // until the SDP answer is ready. The session plays feed; location is its
  // URL without id.
  void offer(SoupServerMessage* message, const std::string& sdp, camera_feed& feed,
             const std::string& location);
  // DELETE: false when feed has no such session.
  bool end(const std::string& id, const camera_feed& feed);
  size_t count() const { return sessions_.size(); }
  // STUN and TURN for every later session; nullptr or empty: host candidates only.
  void use_ice(const ice_servers* ice) { ice_ = ice; }

  struct session;
  struct event;

 private:
  static gboolean on_event(gpointer data);
  static gboolean on_deadline(gpointer data);
  static gboolean on_silence_check(gpointer data);
  void handle(event& e);
  void answer_when_gathered(session& s);
  void watch_reports(session& s);
  void respond(session& s);
  void free_session(const std::string& id, guint status, const char* reason);
  void trim_memory_later();

  const options& options_;
  const ice_servers* ice_ = nullptr;
  std::map<std::string, std::unique_ptr<session>> sessions_;
  guint trim_ = 0;
  long freed_ = 0;
  guint silence_check_ = 0;
};

// The H.264 payload type of an offer to answer with, and what it says about
// the profile; an empty reason when the offer can be answered.
struct offer_check {
  guint status = 0;  // 0, or 400 (malformed) or 406 (nothing the relay sends)
  std::string reason;
  int payload_type = -1;
  std::string profile_level_id;
  guint playout_delay_id = 0;  // the offer's id of that extension in its video; 0: not offered
};
offer_check check_offer(const std::string& sdp);

}  // namespace relay
