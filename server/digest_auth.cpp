// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/digest_auth.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/encoding.h"

namespace {

// Decides whether a request proves knowledge of a password, working from stored hashes.
// load_credentials vets and reads a file, and parse_credentials turns its text into a
// digest_credentials from which a digest_guard can be built. For a request, check parses the
// Authorization value, recomputes the response from the user's hash, compares the two and judges
// the nonce last. challenge hands out nonces that check_nonce later verifies through the same
// sign, so both rely on key_ and epoch_ staying as the constructor drew them.
constexpr const char closed_realm[] = "vlrtsp";
// Two hexadecimal digits per byte, so 32 for a 16-byte MD5 digest. A response parameter has the
// same length and is checked against it too.
constexpr size_t ha1_hex_size = 2 * md5_digest_size;

// Takes an unsigned char so that bytes from 0x80 up, such as those of UTF-8 letters, do not turn
// negative and count as below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool is_space(char c) { return c == ' ' || c == '\t'; }

// RFC 7230's tchar: what a token may hold.
bool is_token_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// strcasecmp stops at the first NUL, so the size test is what rejects a string that holds "auth",
// a NUL and more bytes.
bool equals_ignoring_case(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0 && a.size() == std::strlen(b);
}

bool valid_user(const std::string& user) {
  if (user.empty()) return false;
  for (unsigned char c : user)
    if (is_control(c)) return false;
  return true;
}

// Quote and backslash are excluded because challenge puts the realm between quotes without
// escaping it.
bool valid_realm(const std::string& realm) {
  if (realm.empty()) return false;
  for (unsigned char c : realm)
    if (is_control(c) || c == '"' || c == '\\') return false;
  return true;
}

// One line without its line break: user:realm:HA1, with trailing blanks.
bool parse_credentials_line(const std::string& line, std::string& user, std::string& realm,
                            digest_ha1& ha1) {
  // The first two colons split the line, so neither a user nor a realm can contain one. With fewer
  // than two, the line is refused before any output is written.
  const size_t first = line.find(':');
  const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
  if (second == std::string::npos) return false;
  size_t end = line.size();
  while (end > second + 1 && is_space(line[end - 1])) --end;
  user = line.substr(0, first);
  realm = line.substr(first + 1, second - first - 1);
  // The length is tested before decoding, so hex_decode gets exactly 32 characters that lie inside
  // the line. user and realm are already overwritten when this fails, so callers must go by the
  // return value.
  return valid_user(user) && valid_realm(realm) && end - second - 1 == ha1_hex_size &&
         hex_decode(ha1.data(), line.data() + second + 1, md5_digest_size);
}

// Closes the descriptor on each way out of the owning scope. A copy would close the same number
// twice, so keep it a plain local.
struct descriptor {
  int fd;
  ~descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole file (at most limit + 1 bytes), or false with errno.
bool read_all(int fd, std::vector<char>& out, size_t limit) {
  // One byte more than the limit lets the caller tell a file of exactly limit bytes (got == limit)
  // from a larger one (got == limit + 1) without reading the rest.
  out.resize(limit + 1);
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    // A signal may interrupt the read before it delivers anything; that is a retry, not a failure.
    if (n < 0 && errno == EINTR) continue;
    // out keeps its full size here, so the caller's wipe still covers the bytes that were read
    // before the error.
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

// Overwrites before clear, because clear only resets the size and leaves the bytes in memory.
// explicit_bzero is used since a plain memset of a buffer about to die may be optimized away.
void wipe(std::vector<char>& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(&text[0], text.size());
  text.clear();
}

// The value after "name=": a quoted string (escapes taken out) or a run of
// bytes up to a blank, comma or quote (some clients leave a URI unquoted).
bool read_parameter_value(const std::string& text, size_t& at, std::string& value) {
  // at moves past what was consumed, the closing quote included. A quoted value may be empty, but
  // an unquoted one may not: nc="" succeeds with an empty value, while nc= followed by a comma
  // fails.
  value.clear();
  if (at < text.size() && text[at] == '"') {
    for (++at; at < text.size(); ++at) {
      char c = text[at];
      if (c == '"') {
        ++at;
        return true;
      }
      // A backslash makes the next byte literal, so "a\"b" yields a"b and the inner quote does not
      // end the value. A backslash as the last byte of the text is malformed.
      if (c == '\\') {
        if (++at == text.size()) return false;
        c = text[at];
      }
      value += c;
    }
    return false;  // no closing quote
  }
  const size_t start = at;
  while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != '"') ++at;
  value = text.substr(start, at - start);
  return at > start;
}

void skip_spaces(const std::string& text, size_t& at) {
  while (at < text.size() && is_space(text[at])) ++at;
}

// The fields a parameter may fill, by name.
struct named_field {
  const char* name;
  std::string digest_fields::*field;
};
// The position of an entry is also its bit in the seen mask of parse_authorization, so the table
// must not grow past 32 entries.
constexpr named_field named_fields[] = {
    {"username", &digest_fields::username}, {"realm", &digest_fields::realm},
    {"nonce", &digest_fields::nonce},       {"uri", &digest_fields::uri},
    {"response", &digest_fields::response}, {"algorithm", &digest_fields::algorithm},
    {"qop", &digest_fields::qop},           {"nc", &digest_fields::nc},
    {"cnonce", &digest_fields::cnonce},
};

// The index in named_fields of a parameter name (in any case), or -1.
int field_index(const std::string& name) {
  for (size_t i = 0; i < sizeof named_fields / sizeof named_fields[0]; ++i)
    if (equals_ignoring_case(name, named_fields[i].name)) return static_cast<int>(i);
  return -1;
}

std::string hex_of(const uint8_t* bytes, size_t count) {
  std::string text(2 * count, '0');
  hex_encode(&text[0], bytes, count, false);
  return text;
}

void hash_text(md5_hash& hash, const std::string& text) { hash.update(text.data(), text.size()); }

void hash_colon(md5_hash& hash) { hash.update(":", 1); }

// Most significant byte first whatever the CPU's byte order: 0x01020304 is stored as 01 02 03 04.
// get_be32 is the inverse.
void put_be32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

uint32_t get_be32(const uint8_t* in) {
  // Each byte is widened before its shift; a plain uint8_t would be promoted to int, and 0x80 <<
  // 24 does not fit there.
  return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | in[3];
}

}  // namespace

// ---- the credentials file -------------------------------------------------

void parse_credentials(const char* text, size_t size, digest_credentials& out) {
  size_t at = 0;
  std::string line, user, realm;
  while (at < size) {
    const void* found = std::memchr(text + at, '\n', size - at);
    // A last line without a line break runs to the end of the text. at then becomes size + 1,
    // which still ends the loop.
    const size_t end = found ? static_cast<size_t>(static_cast<const char*>(found) - text) : size;
    line.assign(text + at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    digest_ha1 ha1{};
    const bool parsed = parse_credentials_line(line, user, realm, ha1);
    // The first line that parses fixes the realm, unless out came in with one. Later lines must
    // match it, since HA1 is bound to a realm and the guard challenges with just one.
    if (parsed && out.realm.empty()) out.realm = realm;
    // The order matters: emplace runs only for a parsed line of the right realm, and its false
    // result marks a repeated user, whose first entry stays in place.
    if (!parsed || realm != out.realm || !out.ha1_by_user.emplace(user, ha1).second)
      ++out.skipped_lines;
    explicit_bzero(ha1.data(), ha1.size());
  }
  wipe(line);
}

credentials_result load_credentials(const std::string& path, digest_credentials& out) {
  credentials_result result;
  descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  struct stat status {};
  // The checks use fstat on the open descriptor rather than the path, so they describe the very
  // file that is read afterwards, even if the path is replaced meanwhile.
  if (file.fd < 0 || ::fstat(file.fd, &status) != 0) {
    result.problem = credentials_problem::cannot_open;
    result.error = errno;
    return result;
  }
  // Keeps the permission, set-id and sticky bits and drops the file type, so describe can print a
  // mode such as 0644.
  result.mode = status.st_mode & 07777;
  if (!S_ISREG(status.st_mode)) {
    result.problem = credentials_problem::not_a_file;
  } else if (status.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
    result.problem = credentials_problem::open_to_others;
  } else if (static_cast<uint64_t>(status.st_size) > credentials_file_limit) {
    result.problem = credentials_problem::too_large;
  }
  // The chain above records just the first problem found, and nothing has been read yet, so there
  // is no buffer to wipe on this path.
  if (!result.loaded()) return result;
  std::vector<char> text;
  if (!read_all(file.fd, text, credentials_file_limit)) {
    result.problem = credentials_problem::cannot_read;
    // errno is copied right after the failed read, before the wipe or the closing of the file
    // could change it.
    result.error = errno;
  } else if (text.size() > credentials_file_limit) {
    result.problem = credentials_problem::too_large;  // it grew while read
  } else {
    parse_credentials(text.data(), text.size(), out);
    if (out.ha1_by_user.empty()) result.problem = credentials_problem::no_valid_line;
  }
  wipe(text);
  return result;
}

std::string credentials_result::describe(const std::string& path) const {
  const std::string lead = "credentials file " + path + ": ";
  const std::string tail = "; every request is refused";
  char mode_text[16];
  std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(mode));
  // Each failure message ends in tail, telling the owner the consequence as well as the cause. The
  // return after the switch serves values outside the enumerators.
  switch (problem) {
    case credentials_problem::none:
      return lead + "loaded";
    case credentials_problem::cannot_open:
      return lead + "cannot be opened: " + std::strerror(error) + tail;
    case credentials_problem::not_a_file:
      return lead + "is not a regular file" + tail;
    case credentials_problem::open_to_others:
      return lead + "group or others may read or write it (mode " + mode_text + "; chmod 600 it)" +
             tail;
    case credentials_problem::too_large:
      return lead + "is larger than " + std::to_string(credentials_file_limit) + " bytes" + tail;
    case credentials_problem::cannot_read:
      return lead + "cannot be read: " + std::strerror(error) + tail;
    case credentials_problem::no_valid_line:
      return lead + "holds no valid user:realm:HA1 line" + tail;
  }
  return lead + "unknown problem" + tail;
}

// ---- the Authorization header --------------------------------------------

bool parse_authorization(const std::string& value, digest_fields& out) {
  // Starts from empty fields so nothing of an earlier header remains. When parsing fails later,
  // out may be partly filled.
  out = digest_fields();
  size_t at = 0;
  skip_spaces(value, at);
  const size_t scheme = at;
  while (at < value.size() && is_token_char(static_cast<unsigned char>(value[at]))) ++at;
  if (!equals_ignoring_case(value.substr(scheme, at - scheme), "Digest")) return false;
  if (at == value.size() || !is_space(value[at])) return false;

  // Catches a repeated field even if its first value was empty, which a look at the string alone
  // would miss.
  uint32_t seen = 0;  // one bit per entry of named_fields
  std::string name, parameter;
  for (;;) {
    // Empty list elements are allowed, as RFC 7230's list rule has them.
    while (at < value.size() && (is_space(value[at]) || value[at] == ',')) ++at;
    if (at == value.size()) break;
    const size_t start = at;
    while (at < value.size() && is_token_char(static_cast<unsigned char>(value[at]))) ++at;
    if (at == start) return false;
    name = value.substr(start, at - start);
    skip_spaces(value, at);
    if (at == value.size() || value[at] != '=') return false;
    ++at;
    skip_spaces(value, at);
    if (!read_parameter_value(value, at, parameter)) return false;
    skip_spaces(value, at);
    // After a value only a comma or the end may follow, so realm="a"nonce="b" is refused instead
    // of being read as two parameters.
    if (at != value.size() && value[at] != ',') return false;
    const int index = field_index(name);
    // Unknown names have passed the same syntax checks but are dropped here, and they may repeat.
    if (index >= 0) {
      const uint32_t bit = 1u << index;
      if (seen & bit) return false;
      seen |= bit;
      out.*named_fields[index].field = parameter;
    }
  }
  wipe(parameter);
  return !out.username.empty() && !out.realm.empty() && !out.nonce.empty() && !out.uri.empty() &&
         !out.response.empty();
}

// ---- comparisons and randomness -------------------------------------------

bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t size) {
  // volatile keeps the compiler from turning the loop into an early exit.
  volatile uint8_t difference = 0;
  // Gathers the differing bits of all byte pairs; one differing bit anywhere leaves the result
  // nonzero.
  for (size_t i = 0; i < size; ++i) difference = difference | static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

bool system_random(void* out, size_t size) {
  uint8_t* bytes = static_cast<uint8_t*>(out);
  // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
  // filled. On failure, out may be partly written.
  while (size != 0) {
    const ssize_t got = getrandom(bytes, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// ---- the guard --------------------------------------------------------------

digest_guard::digest_guard() {
  // The user map stays empty, so check refuses whatever response arrives, yet a key is still drawn
  // so that challenge can issue signed nonces.
  credentials_.realm = closed_realm;
  keyed_ = system_random(key_, sizeof key_) && system_random(&epoch_, sizeof epoch_);
}

digest_guard::digest_guard(digest_credentials credentials, uint32_t lifetime_seconds)
    : credentials_(std::move(credentials)), lifetime_(lifetime_seconds) {
  // A failed draw leaves keyed_ false; check_nonce then calls all nonces foreign and check refuses
  // before looking up a user.
  keyed_ = system_random(key_, sizeof key_) && system_random(decoy_.data(), decoy_.size()) &&
           system_random(&epoch_, sizeof epoch_);
  if (credentials_.realm.empty()) credentials_.realm = closed_realm;
}

digest_guard::~digest_guard() {
  explicit_bzero(key_, sizeof key_);
  explicit_bzero(decoy_.data(), decoy_.size());
  for (auto& user : credentials_.ha1_by_user)
    explicit_bzero(user.second.data(), user.second.size());
}

void digest_guard::sign(const uint8_t head[12], uint32_t address,
                        uint8_t mac[md5_digest_size]) const {
  // The MAC input is the 12 head bytes (time, then random) followed by the address, 16 bytes in
  // all. Binding the address makes a nonce fail when it comes back from another client.
  uint8_t signed_bytes[16];
  std::memcpy(signed_bytes, head, 12);
  put_be32(signed_bytes + 12, address);
  hmac_md5(key_, sizeof key_, signed_bytes, sizeof signed_bytes, mac);
}

std::string digest_guard::make_nonce(uint32_t address, int32_t now) const {
  uint8_t bytes[nonce_bytes];
  // Layout: bytes 0 to 3 time, 4 to 11 random, 12 to 27 MAC. The sum may wrap past 32 bits, which
  // check_nonce undoes by subtracting modulo 2^32.
  put_be32(bytes, static_cast<uint32_t>(now) + epoch_);
  // Without fresh random bytes the nonce is still unforgeable (the MAC), only
  // not unique within the second; a counter keeps it apart then.
  static std::atomic<uint32_t> fallback{0};
  if (!system_random(bytes + 4, 8)) {
    put_be32(bytes + 4, ++fallback);
    put_be32(bytes + 8, 0);
  }
  sign(bytes, address, bytes + 12);
  return hex_of(bytes, sizeof bytes);
}

nonce_state digest_guard::check_nonce(const std::string& nonce, uint32_t address,
                                      int32_t now) const {
  uint8_t bytes[nonce_bytes];
  // The size test comes before the decoding: 28 bytes need exactly 56 digits.
  if (!keyed_ || nonce.size() != 2 * nonce_bytes || !hex_decode(bytes, nonce.data(), nonce_bytes))
    return nonce_state::foreign;
  uint8_t mac[md5_digest_size];
  sign(bytes, address, mac);
  // The MAC is verified before the time is read, so the age below is computed only from a time
  // this guard signed.
  if (!constant_time_equal(mac, bytes + 12, sizeof mac)) return nonce_state::foreign;
  // A signed difference: a nonce from the future is not ours either.
  const int32_t age = static_cast<int32_t>(static_cast<uint32_t>(now) + epoch_ - get_be32(bytes));
  if (age < 0) return nonce_state::foreign;
  // The epoch cancels out of the age. With a lifetime of 60, a nonce made at second 40 is fresh up
  // to second 100 and stale from 101.
  return static_cast<uint32_t>(age) > lifetime_ ? nonce_state::stale : nonce_state::fresh;
}

std::string digest_guard::challenge(uint32_t address, int32_t now, bool stale) const {
  std::string value = "Digest realm=\"" + credentials_.realm + "\", nonce=\"" +
                      make_nonce(address, now) + "\", algorithm=MD5";
  // Tells the client that only the nonce was at fault, so it can retry with the same password
  // instead of asking the user again.
  if (stale) value += ", stale=TRUE";
  return value;
}

void digest_guard::expected_response(const digest_ha1& ha1, const digest_fields& fields,
                                     const std::string& method,
                                     uint8_t out[md5_digest_size]) const {
  uint8_t ha2[md5_digest_size];
  {
    md5_hash hash;
    hash_text(hash, method);
    hash_colon(hash);
    hash_text(hash, fields.uri);
    hash.finish(ha2);
  }
  char ha1_hex[ha1_hex_size];
  hex_encode(ha1_hex, ha1.data(), ha1.size(), false);
  md5_hash hash;
  // The digest is defined over the hexadecimal text of HA1 and HA2, not their raw bytes, so both
  // are encoded before hashing.
  hash.update(ha1_hex, sizeof ha1_hex);
  hash_colon(hash);
  hash_text(hash, fields.nonce);
  hash_colon(hash);
  // nc, cnonce and qop go in exactly as the client sent them, because its own hash covers that
  // same text; normalizing the case of qop here would break the match.
  if (!fields.qop.empty()) {
    hash_text(hash, fields.nc);
    hash_colon(hash);
    hash_text(hash, fields.cnonce);
    hash_colon(hash);
    hash_text(hash, fields.qop);
    hash_colon(hash);
  }
  const std::string ha2_hex = hex_of(ha2, sizeof ha2);
  hash_text(hash, ha2_hex);
  hash.finish(out);
  explicit_bzero(ha1_hex, sizeof ha1_hex);
}

digest_verdict digest_guard::check(const std::string& authorization, const std::string& method,
                                   const std::string& uri, uint32_t address, int32_t now) const {
  if (authorization.empty()) return digest_verdict::missing;
  digest_fields fields;
  uint8_t given[md5_digest_size];
  const bool parsed = parse_authorization(authorization, fields);
  // Only what RFC 2617 allows: no algorithm or MD5 (MD5-sess was never
  // offered), no qop or auth with its counter and client nonce.
  const bool plain = fields.qop.empty();
  // nc must be exactly eight hexadecimal digits, as in 00000001. A qop that is present but fails
  // these tests makes the request unusable rather than falling back to the plain form.
  const bool with_qop =
      equals_ignoring_case(fields.qop, "auth") && fields.nc.size() == 8 &&
      fields.nc.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
      !fields.cnonce.empty();
  // Comparing the uri field with the request's own ties the response to this request, since
  // expected_response hashes the field. given is filled only by the last term, so it must not be
  // read unless usable is true.
  const bool usable = parsed && keyed_ && fields.realm == credentials_.realm && fields.uri == uri &&
                      (fields.algorithm.empty() || equals_ignoring_case(fields.algorithm, "MD5")) &&
                      (plain || with_qop) && fields.response.size() == ha1_hex_size &&
                      hex_decode(given, fields.response.data(), md5_digest_size);
  if (!usable) return digest_verdict::refused;

  const auto user = credentials_.ha1_by_user.find(fields.username);
  const bool known = user != credentials_.ha1_by_user.end();
  uint8_t expected[md5_digest_size];
  // Both choices are const arrays of the same type, so this passes a reference and makes no extra
  // copy of HA1.
  expected_response(known ? user->second : decoy_, fields, method, expected);
  // Both parts are always evaluated: an unknown user takes as long as a
  // known one with a wrong password.
  const bool matches = constant_time_equal(expected, given, sizeof expected) & known;
  explicit_bzero(expected, sizeof expected);
  if (!matches) return digest_verdict::refused;
  // The nonce is judged only once the response has matched, so a client without the password gets
  // refused and not stale, whatever nonce it sends.
  return check_nonce(fields.nonce, address, now) == nonce_state::fresh ? digest_verdict::accepted
                                                                       : digest_verdict::stale;
}
