// SPDX-License-Identifier: LGPL-2.1-or-later
// The relay's login, which every way in asks: RTSP Digest on the RTSP port,
// HTTP Digest on every HTTP path, and for ONVIF WS-Security's UsernameToken
// or HTTP Digest. Its users come from the relay's own users file
// (user:password, users_file.h), or from the camera's credentials file
// (user:realm:HA1), which holds no passwords and so opens no ONVIF call.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>
#include <libsoup/soup.h>

#include <map>
#include <string>

#include "server/digest_auth.h"
#include "soap_envelope.h"
#include "soap_security.h"

namespace relay {

enum class onvif_access { admitted, refused, challenged };

class login {
 public:
  login() = default;
  ~login();
  login(const login&) = delete;
  login& operator=(const login&) = delete;

  // The camera's credentials file. False, with a line for stderr that never
  // holds the file's content, when the file is refused (the camera library's
  // own checks).
  bool load(const std::string& path, std::string& problem);
  // The relay's users file, likewise.
  bool load_users(const std::string& path, std::string& problem);
  // The RTSP server's authentication for the role "viewer"; a new reference.
  GstRTSPAuth* rtsp_auth() const;
  // Guards every path of the server but CORS preflights, which carry no
  // credentials, and the ONVIF services, which ask admit_onvif.
  void guard(SoupServer* server) const;
  // Whether an ONVIF call may be made: a UsernameToken is checked (refused:
  // a fault), else an Authorization header; without either, or with a wrong
  // one, the message gets a Digest challenge (challenged: 401 set).
  onvif_access admit_onvif(SoupServerMessage* message, const soap::username_token& token);
  // Whether the request carries a valid login (after guard).
  bool accepts(SoupServerMessage* message) const;

 private:
  static char* ha1_of(SoupAuthDomain*, SoupServerMessage*, const char* user, gpointer self);
  static gboolean needs_login(SoupAuthDomain*, SoupServerMessage* message, gpointer);
  SoupAuthDomain* new_domain() const;

  std::string path_;  // the credentials file's; empty with a users file
  digest_credentials users_;
  std::map<std::string, std::string> passwords_;  // the users file's
  soap::token_checker tokens_;
  SoupAuthDomain* onvif_domain_ = nullptr;    // checks ONVIF's HTTP Digest, on no server
  mutable SoupAuthDomain* domain_ = nullptr;  // the server's, while it lasts
};

}  // namespace relay
