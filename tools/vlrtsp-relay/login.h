// The relay's login: the camera's credentials file (user:realm:HA1), asked
// for by RTSP Digest on the RTSP port and HTTP Digest on every HTTP path.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>
#include <libsoup/soup.h>

#include <string>

#include "server/digest_auth.h"

namespace relay {

class login {
 public:
  // False, with a line for stderr that never holds the file's content, when
  // the file is refused (the camera library's own checks).
  bool load(const std::string& path, std::string& problem);
  // The RTSP server's authentication for the role "viewer"; a new reference.
  GstRTSPAuth* rtsp_auth() const;
  // Guards every path of the server but CORS preflights, which carry no
  // credentials.
  void guard(SoupServer* server) const;
  // Whether the request carries a valid login (after guard).
  bool accepts(SoupServerMessage* message) const;

 private:
  static char* ha1_of(SoupAuthDomain*, SoupServerMessage*, const char* user, gpointer self);
  static gboolean needs_login(SoupAuthDomain*, SoupServerMessage* message, gpointer);

  std::string path_;
  digest_credentials users_;
  mutable SoupAuthDomain* domain_ = nullptr;  // the server's, while it lasts
};

}  // namespace relay
