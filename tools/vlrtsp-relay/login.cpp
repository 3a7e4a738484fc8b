#include "login.h"

#include <cstring>

namespace relay {

bool login::load(const std::string& path, std::string& problem) {
  const credentials_result result = load_credentials(path, users_);
  if (!result.loaded()) {
    problem = result.describe(path);
    return false;
  }
  path_ = path;
  return true;
}

GstRTSPAuth* login::rtsp_auth() const {
  GstRTSPAuth* auth = gst_rtsp_auth_new();
  gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
  gst_rtsp_auth_set_realm(auth, users_.realm.c_str());
  GstRTSPToken* token =
      gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", nullptr);
  gst_rtsp_auth_parse_htdigest(auth, path_.c_str(), token);
  gst_rtsp_token_unref(token);
  return auth;
}

// libsoup checks a Digest response against HA1 in hexadecimal: the file's.
char* login::ha1_of(SoupAuthDomain*, SoupServerMessage*, const char* user, gpointer self) {
  const auto& users = static_cast<login*>(self)->users_.ha1_by_user;
  const auto at = users.find(user);
  if (at == users.end()) return nullptr;
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : at->second) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return g_strdup(hex.c_str());
}

gboolean login::needs_login(SoupAuthDomain*, SoupServerMessage* message, gpointer) {
  return std::strcmp(soup_server_message_get_method(message), "OPTIONS") != 0;
}

void login::guard(SoupServer* server) const {
  SoupAuthDomain* domain = soup_auth_domain_digest_new("realm", users_.realm.c_str(), nullptr);
  soup_auth_domain_add_path(domain, "/");
  soup_auth_domain_digest_set_auth_callback(domain, ha1_of, const_cast<login*>(this), nullptr);
  soup_auth_domain_set_filter(domain, needs_login, nullptr, nullptr);
  soup_server_add_auth_domain(server, domain);
  domain_ = domain;
  g_object_unref(domain);
}

bool login::accepts(SoupServerMessage* message) const {
  char* user = domain_ ? soup_auth_domain_accepts(domain_, message) : nullptr;
  g_free(user);
  return user != nullptr;
}

}  // namespace relay
