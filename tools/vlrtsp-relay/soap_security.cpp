// SPDX-License-Identifier: LGPL-2.1-or-later
#include "soap_security.h"

#include <algorithm>
#include <vector>

namespace relay {
namespace soap {

namespace {

constexpr size_t nonce_limit = 128;     // bytes, decoded
constexpr size_t nonces_kept = 100000;  // admitted ones: a user at a rate no recorder reaches

// An empty result means no usable nonce, and check() refuses it. Text over 256 characters is
// turned away before it is decoded.
std::vector<guchar> decoded(const std::string& base64) {
  if (base64.empty() || base64.size() > nonce_limit * 2) return {};
  gsize size = 0;
  guchar* bytes = g_base64_decode(base64.c_str(), &size);
  std::vector<guchar> out(bytes, bytes + size);
  g_free(bytes);
  return out;
}

// Seconds since the epoch of an xs:dateTime with its zone; -1 for none.
gint64 seconds_of(const std::string& created) {
  GTimeZone* utc = g_time_zone_new_utc();
  // utc applies only when the text names no zone of its own. "1970-01-01T00:01:00Z" gives 60.
  GDateTime* t = created.size() < 64 ? g_date_time_new_from_iso8601(created.c_str(), utc) : nullptr;
  g_time_zone_unref(utc);
  if (!t) return -1;
  const gint64 s = g_date_time_to_unix(t);
  g_date_time_unref(t);
  return s;
}

// Looks at every byte even after a difference, so the time taken does not tell how much of a guess
// was right.
bool same(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

}  // namespace

std::string password_digest(const std::string& nonce_base64, const std::string& created,
                            const std::string& password) {
  // The nonce is hashed as decoded bytes, but created as the very text the client sent:
  // reformatting the time would change the digest.
  const std::vector<guchar> nonce = decoded(nonce_base64);
  GChecksum* sha = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sha, nonce.data(), gssize(nonce.size()));
  g_checksum_update(sha, reinterpret_cast<const guchar*>(created.data()), gssize(created.size()));
  g_checksum_update(sha, reinterpret_cast<const guchar*>(password.data()), gssize(password.size()));
  guint8 digest[20];
  // In: the room in digest; out: the bytes written, 20 for SHA-1, which make 28 characters of
  // Base64.
  gsize size = sizeof digest;
  g_checksum_get_digest(sha, digest, &size);
  g_checksum_free(sha);
  gchar* text = g_base64_encode(digest, size);
  const std::string out = text;
  g_free(text);
  return out;
}

token_verdict token_checker::check(const username_token& token, const std::string& password,
                                   gint64 now_s) {
  // The suffix is 15 characters long and something must stand before it. A token of another type,
  // such as a plain text password, is wrong whatever it holds.
  const bool digest_type =
      token.password_type.size() > 15 &&
      token.password_type.compare(token.password_type.size() - 15, 15, "#PasswordDigest") == 0;
  if (!digest_type || decoded(token.nonce).empty()) return token_verdict::wrong;
  if (!same(password_digest(token.nonce, token.created, password), token.password))
    return token_verdict::wrong;
  // Reached only with the right digest, so stale and replayed are told only to a client that knows
  // the password. With now_s at 1000, created may run from 700 to 1300.
  const gint64 created = seconds_of(token.created);
  if (created < 0 || created > now_s + created_window_s || created < now_s - created_window_s)
    return token_verdict::stale;
  // Drops entries whose time has passed. A token created at 1200 and admitted at 1000 is kept
  // through 1501, while its created time is stale from 1501 on.
  for (auto n = nonces_.begin(); n != nonces_.end();)
    n = n->second < now_s ? nonces_.erase(n) : std::next(n);
  const std::string seen = token.nonce + "\n" + token.created;
  if (nonces_.count(seen)) return token_verdict::replayed;
  // When full, new tokens are refused; forgetting an old one would let it be admitted again.
  if (nonces_.size() >= nonces_kept) return token_verdict::replayed;
  // Kept while its created time is in the window, and a little past our own.
  nonces_[seen] = std::max(created, now_s) + created_window_s + 1;
  return token_verdict::admitted;
}

}  // namespace soap
}  // namespace relay
