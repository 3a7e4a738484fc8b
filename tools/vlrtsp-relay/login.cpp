// SPDX-License-Identifier: LGPL-2.1-or-later
#include "login.h"

#include <cstring>

#include "users_file.h"

namespace relay {

namespace {

// Holds the relay's users as HA1 values and answers each way in from them: RTSP, HTTP and ONVIF.
// Either load or load_users must succeed first, since the realm set there goes into every auth
// object built later. The camera's file supplies finished HA1s, while the users file supplies
// passwords, from which HA1 is computed here as the MD5 of user:realm:password. ONVIF has its own
// domain, tied to no server, so admit_onvif can try a UsernameToken before HTTP Digest.
digest_ha1 ha1(const std::string& user, const std::string& realm, const std::string& password) {
  const std::string text = user + ":" + realm + ":" + password;
  GChecksum* md5 = g_checksum_new(G_CHECKSUM_MD5);
  g_checksum_update(md5, reinterpret_cast<const guchar*>(text.data()), gssize(text.size()));
  digest_ha1 out{};
  gsize size = out.size();
  g_checksum_get_digest(md5, out.data(), &size);
  g_checksum_free(md5);
  return out;
}

}  // namespace

login::~login() {
  // Only this domain is owned. domain_ is borrowed from the server, so releasing it here would
  // drop a reference that guard already gave back.
  if (onvif_domain_) g_object_unref(onvif_domain_);
}

bool login::load(const std::string& path, std::string& problem) {
  const credentials_result result = load_credentials(path, users_);
  if (!result.loaded()) {
    problem = result.describe(path);
    return false;
  }
  path_ = path;
  onvif_domain_ = new_domain();
  return true;
}

bool login::load_users(const std::string& path, std::string& problem) {
  if (!relay::load_users(path, passwords_, problem)) return false;
  // The realm must be in place before the hashes and the domain are made: it is part of HA1, and
  // new_domain passes it to libsoup.
  users_.realm = users_realm;
  for (const auto& u : passwords_)
    users_.ha1_by_user[u.first] = ha1(u.first, users_realm, u.second);
  onvif_domain_ = new_domain();
  return true;
}

GstRTSPAuth* login::rtsp_auth() const {
  GstRTSPAuth* auth = gst_rtsp_auth_new();
  gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
  gst_rtsp_auth_set_realm(auth, users_.realm.c_str());
  GstRTSPToken* token =
      gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", nullptr);
  // With no passwords the users come from the htdigest file itself; otherwise each user is added
  // with a plain password.
  if (passwords_.empty()) gst_rtsp_auth_parse_htdigest(auth, path_.c_str(), token);
  for (const auto& u : passwords_)
    gst_rtsp_auth_add_digest(auth, u.first.c_str(), u.second.c_str(), token);
  gst_rtsp_token_unref(token);
  return auth;
}

// libsoup checks a Digest response against HA1 in hexadecimal.
char* login::ha1_of(SoupAuthDomain*, SoupServerMessage*, const char* user, gpointer self) {
  const auto& users = static_cast<login*>(self)->users_.ha1_by_user;
  const auto at = users.find(user);
  if (at == users.end()) return nullptr;
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // High nibble first: the byte 0xA7 becomes "a7". The copy is made with g_strdup because libsoup
  // frees the result with g_free.
  for (uint8_t b : at->second) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return g_strdup(hex.c_str());
}

gboolean login::needs_login(SoupAuthDomain*, SoupServerMessage* message, gpointer) {
  return std::strcmp(soup_server_message_get_method(message), "OPTIONS") != 0;
}

SoupAuthDomain* login::new_domain() const {
  SoupAuthDomain* domain = soup_auth_domain_digest_new("realm", users_.realm.c_str(), nullptr);
  // The domain keeps a bare pointer to this object, so the login must outlive every domain made
  // here, the server's included.
  soup_auth_domain_digest_set_auth_callback(domain, ha1_of, const_cast<login*>(this), nullptr);
  return domain;
}

void login::guard(SoupServer* server) const {
  SoupAuthDomain* domain = new_domain();
  soup_auth_domain_add_path(domain, "/");
  // Taken out after "/" was added, so the ONVIF paths reach their handler without a login and
  // admit_onvif decides there.
  soup_auth_domain_remove_path(domain, "/onvif");
  soup_auth_domain_set_filter(domain, needs_login, nullptr, nullptr);
  soup_server_add_auth_domain(server, domain);
  domain_ = domain;
  g_object_unref(domain);
}

onvif_access login::admit_onvif(SoupServerMessage* message, const soap::username_token& token) {
  if (passwords_.empty()) return onvif_access::refused;  // no password to check a token with
  // A token that names a user settles the call by itself: if it fails, the call is refused without
  // trying the Authorization header.
  if (!token.user.empty()) {
    const auto at = passwords_.find(token.user);
    if (at == passwords_.end()) return onvif_access::refused;
    const gint64 now = g_get_real_time() / G_USEC_PER_SEC;
    return tokens_.check(token, at->second, now) == soap::token_verdict::admitted
               ? onvif_access::admitted
               : onvif_access::refused;
  }
  char* user = soup_auth_domain_accepts(onvif_domain_, message);
  const bool accepted = user != nullptr;
  g_free(user);
  if (accepted) return onvif_access::admitted;
  soup_auth_domain_challenge(onvif_domain_, message);
  return onvif_access::challenged;
}

bool login::accepts(SoupServerMessage* message) const {
  // Before guard has run there is no domain, and every request counts as not logged in.
  char* user = domain_ ? soup_auth_domain_accepts(domain_, message) : nullptr;
  const bool accepted = user != nullptr;
  g_free(user);
  return accepted;
}

}  // namespace relay
