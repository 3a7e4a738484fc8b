// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ice_servers.h"

#include <sys/random.h>

#include <cstdio>

namespace relay {

namespace {

bool is_turn(const std::string& url) { return url.rfind("turn", 0) == 0; }

std::string escaped(const std::string& text) {
  gchar* e = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out = e;
  g_free(e);
  return out;
}

// "turn:HOST:PORT?transport=tcp" as webrtcbin's "turn://USER:PASS@HOST:PORT?...".
std::string gst_url(const std::string& url, const ice_servers::login& l) {
  const size_t colon = url.find(':');
  const std::string scheme = url.substr(0, colon), rest = url.substr(colon + 1);
  if (!is_turn(url)) return scheme + "://" + rest;
  return scheme + "://" + escaped(l.user) + ":" + escaped(l.password) + "@" + rest;
}

}  // namespace

bool ice_servers::load(const outside_options& o, std::string& problem) {
  urls_ = o.ice_servers;
  lifetime_s_ = o.ice_lifetime_s;
  if (!o.ice_credentials.empty() && !o.ice_secret.empty()) {
    problem = "--ice-credentials and --ice-secret: one or the other";
    return false;
  }
  if (!o.ice_credentials.empty()) {
    std::string line;
    if (!read_private_line(o.ice_credentials, line, problem)) return false;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      problem = o.ice_credentials + " must hold user:password";
      return false;
    }
    user_ = line.substr(0, colon);
    password_ = line.substr(colon + 1);
    // Both go into Link headers between quotes.
    if (line.find_first_of("\"\\") != std::string::npos) {
      problem = o.ice_credentials + " holds a quote or a backslash";
      return false;
    }
  }
  if (!o.ice_secret.empty() && !read_private_line(o.ice_secret, secret_, problem)) return false;
  bool turn = false;
  for (const std::string& url : urls_) turn = turn || is_turn(url);
  if (turn && user_.empty() && secret_.empty()) {
    problem = "a TURN server needs --ice-credentials or --ice-secret";
    return false;
  }
  return true;
}

ice_servers::login ice_servers::for_session() const {
  if (secret_.empty()) return {user_, password_};
  // The name part makes each session's login its own, even in one second.
  guint32 nonce = 0;
  if (getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) nonce = g_random_int();
  char name[16];
  std::snprintf(name, sizeof name, "%08x", nonce);
  const gint64 expiry = g_get_real_time() / G_USEC_PER_SEC + gint64(lifetime_s_);
  login out;
  out.user = std::to_string(expiry) + ":vlrtsp-" + name;
  GHmac* hmac =
      g_hmac_new(G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(secret_.data()), secret_.size());
  g_hmac_update(hmac, reinterpret_cast<const guchar*>(out.user.data()), gssize(out.user.size()));
  guint8 digest[20];
  gsize length = sizeof digest;
  g_hmac_get_digest(hmac, digest, &length);
  g_hmac_unref(hmac);
  gchar* base64 = g_base64_encode(digest, length);
  out.password = base64;
  g_free(base64);
  return out;
}

void ice_servers::configure(GstElement* webrtc, const login& l) const {
  bool stun_set = false;
  for (const std::string& url : urls_) {
    const std::string target = gst_url(url, l);
    if (!is_turn(url)) {
      if (!stun_set) g_object_set(webrtc, "stun-server", target.c_str(), nullptr);
      stun_set = true;
      continue;
    }
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", target.c_str(), &added);
  }
}

void ice_servers::add_links(SoupMessageHeaders* headers, const login& l) const {
  for (const std::string& url : urls_) {
    std::string link = "<" + url + ">; rel=\"ice-server\"";
    if (is_turn(url))
      link += "; username=\"" + l.user + "\"; credential=\"" + l.password +
              "\"; credential-type=\"password\"";
    soup_message_headers_append(headers, "Link", link.c_str());
  }
}

}  // namespace relay
