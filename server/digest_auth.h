// SPDX-License-Identifier: LGPL-2.1-or-later
// HTTP Digest authentication (RFC 2617, algorithm MD5) as RTSP cameras use it
// and ffmpeg, GStreamer and VLC answer it: the owner's credentials file, the
// fields of an Authorization header, nonces that carry their own time, and the
// check of one request.
//
// No password is ever held. The file gives HA1 = MD5(user:realm:password) per
// user (the format of Apache's htdigest), and a request proves the password
// with response = MD5(HA1:nonce:MD5(method:uri)), or with qop=auth
// MD5(HA1:nonce:nc:cnonce:auth:MD5(method:uri)).
//
// A nonce is the hexadecimal text of 28 bytes: the second it was made (4
// bytes, big-endian: the monotonic clock plus a random offset drawn with the
// key, so a nonce does not tell how long the camera has been up), 8 bytes of
// the system's random source, and HMAC-MD5 under a key drawn when the guard is
// made over those 12 bytes and the client's IPv4 address. So the server keeps no table per
// client: it checks a nonce's age and origin from the nonce alone, and one
// from another run, another address, or made up fails its MAC.
//
// SHA-256 (RFC 7616) is not offered: ffmpeg 5.1 answers only the last Digest
// challenge and knows only MD5, GStreamer 1.22 answers every challenge with
// MD5 whatever it names, so a second challenge would serve no common client.
//
// Threads: a digest_guard does not change after construction; any thread may
// use it (the reactor thread does).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "util/md5.h"

constexpr uint32_t default_nonce_lifetime_seconds = 60;
// Larger credentials files are refused: a camera has a few users.
constexpr size_t credentials_file_limit = 1 << 20;

using digest_ha1 = std::array<uint8_t, md5_digest_size>;

// The users of one realm, as a credentials file names them.
struct digest_credentials {
  std::string realm;  // the realm of the file's first valid line
  std::map<std::string, digest_ha1> ha1_by_user;
  // Lines that were not a user:realm:HA1 of that realm, or repeated a user
  // (the first line of a user counts). Empty lines and # comments are not.
  uint32_t skipped_lines = 0;
};

// Takes the users out of a file's text (lines of user:realm:HA1, HA1 as 32
// hexadecimal digits, a CR before the LF allowed). A user is any text without
// a colon or a control character; a realm also has no quote or backslash,
// since it goes into a quoted header value.
void parse_credentials(const char* text, size_t size, digest_credentials& out);

enum class credentials_problem {
  none,
  cannot_open,     // error holds errno
  not_a_file,      // not a regular file
  open_to_others,  // mode holds the permission bits
  too_large,       // above credentials_file_limit
  cannot_read,     // error holds errno
  no_valid_line,
};

struct credentials_result {
  credentials_problem problem = credentials_problem::none;
  int error = 0;
  uint32_t mode = 0;

  bool loaded() const { return problem == credentials_problem::none; }
  // One line for the owner: the path and what is wrong, never the content.
  std::string describe(const std::string& path) const;
};

// Reads the credentials file at path. It is refused when group or others may
// read or write it (mode & 066): it holds what opens the camera (HA1 is as
// good as the password to a Digest client), and a file others may write lets
// them add a user. Other users' lines are never copied anywhere but out.
credentials_result load_credentials(const std::string& path, digest_credentials& out);

// The fields of "Authorization: Digest k=v, k="v", ..." that the check uses.
// Unknown fields are skipped.
struct digest_fields {
  std::string username;
  std::string realm;
  std::string nonce;
  std::string uri;
  std::string response;
  std::string algorithm;
  std::string qop;
  std::string nc;
  std::string cnonce;
};

// False unless value is a Digest credential (the scheme in any case) whose
// parameters are well formed (token = token or quoted string, separated by
// commas; a quoted string may hold backslash escapes), no field the check uses
// comes twice, and username, realm, nonce, uri and response are all present.
bool parse_authorization(const std::string& value, digest_fields& out);

enum class nonce_state {
  fresh,    // made by this guard for that address, no older than the lifetime
  stale,    // made by this guard for that address, but older
  foreign,  // not made by this guard for that address (or unreadable)
};

enum class digest_verdict {
  accepted,  // a valid response to a fresh nonce
  missing,   // no Authorization at all: the client has not tried yet
  stale,     // a valid response to a stale or foreign nonce: the client knows
             // the password and may retry at once with a new nonce
  refused,   // anything else: a failed attempt
};

// Compares without a branch on the bytes, so the time taken says nothing of
// where two digests first differ.
bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t size);

// Fills out from the system's random source (getrandom); false when it fails.
bool system_random(void* out, size_t size);

class digest_guard {
 public:
  // The door closed: admits nobody, challenges with the realm "vlrtsp".
  digest_guard();
  // Admits the users of credentials; nonces expire after lifetime_seconds.
  // Without the system's random source the guard stays closed (see keyed).
  digest_guard(digest_credentials credentials, uint32_t lifetime_seconds);
  // Zeroes the key.
  ~digest_guard();
  digest_guard(const digest_guard&) = delete;
  digest_guard& operator=(const digest_guard&) = delete;

  // Whether any request can be accepted: users loaded and a key drawn.
  bool admits_anyone() const { return keyed_ && !credentials_.ha1_by_user.empty(); }
  // Whether the system's random source gave the key.
  bool keyed() const { return keyed_; }
  const std::string& realm() const { return credentials_.realm; }
  uint32_t lifetime_seconds() const { return lifetime_; }

  // A new nonce for a client at address (IPv4, host order) at now (monotonic
  // seconds).
  std::string make_nonce(uint32_t address, int32_t now) const;
  nonce_state check_nonce(const std::string& nonce, uint32_t address, int32_t now) const;
  // The value of WWW-Authenticate for a 401: realm, a new nonce, MD5, and
  // stale=TRUE when asked.
  std::string challenge(uint32_t address, int32_t now, bool stale) const;

  // The check of one request: its Authorization value (empty when absent),
  // its method's name and its URI exactly as the request line gave it.
  digest_verdict check(const std::string& authorization, const std::string& method,
                       const std::string& uri, uint32_t address, int32_t now) const;

 private:
  static constexpr size_t key_size = 32;
  static constexpr size_t nonce_bytes = 4 + 8 + md5_digest_size;

  void sign(const uint8_t head[12], uint32_t address, uint8_t mac[md5_digest_size]) const;
  // The expected response for one user's HA1 and the fields.
  void expected_response(const digest_ha1& ha1, const digest_fields& fields,
                         const std::string& method, uint8_t out[md5_digest_size]) const;

  digest_credentials credentials_;
  uint32_t lifetime_ = default_nonce_lifetime_seconds;
  bool keyed_ = false;
  uint8_t key_[key_size] = {};
  uint32_t epoch_ = 0;  // added to the clock in a nonce's time
  // Hashed in place of an unknown user's HA1, so that a wrong user costs the
  // same work as a wrong password.
  digest_ha1 decoy_{};
};
