// SPDX-License-Identifier: LGPL-2.1-or-later
// WS-Security's UsernameToken with PasswordDigest, as ONVIF clients log in:
// Base64(SHA-1(nonce + created + password)), created within 5 minutes of our
// clock, each token (its nonce with its created time) admitted once within
// that window. libonvif sends one nonce per session with a new created time
// each call: a new digest, which only the password makes, so no replay.
#pragma once

#include <glib.h>

#include <map>
#include <string>

#include "soap_envelope.h"

namespace relay {
namespace soap {

constexpr gint64 created_window_s = 5 * 60;

enum class token_verdict { admitted, wrong, stale, replayed };

// The digest a client with that password sends.
std::string password_digest(const std::string& nonce_base64, const std::string& created,
                            const std::string& password);

// The nonces admitted within the window, each kept until it could no longer
// be admitted anyway. Only admitted tokens are kept: a guesser fills nothing.
class token_checker {
 public:
  // now_s: seconds since the epoch, our clock.
  token_verdict check(const username_token& token, const std::string& password, gint64 now_s);

 private:
  std::map<std::string, gint64> nonces_;  // nonce and created, until when kept
};

}  // namespace soap
}  // namespace relay
