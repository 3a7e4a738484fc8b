// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/rtsp_header.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* const rtsp_method_names[rtsp_method_name_count] = {
    "UNKNOW", "OPTIONS",  "DESCRIBE",      "ANNOUNCE",      "SETUP",    "PLAY",
    "PAUSE",  "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER", "REDIRECT", "RECORD",
};

namespace {

const std::string empty_value;
const std::string content_length_name = "Content-Length";
const std::string transfer_encoding_name = "Transfer-Encoding";

constexpr uint8_t sp_byte = 0x20;
constexpr uint8_t tab_byte = 0x09;
constexpr uint8_t cr_byte = 0x0D;
constexpr uint8_t lf_byte = 0x0A;
constexpr uint8_t dollar_byte = 0x24;
constexpr uint8_t del_byte = 0x7F;

// A byte no header name or value may hold: a control character other than
// TAB. A bare LF inside a value would otherwise end up in a reply that
// echoes the value as a line break of its own.
bool is_forbidden_in_field(uint8_t b) { return (b < sp_byte && b != tab_byte) || b == del_byte; }

// Real heads stay far below both; a head beyond them is no request but an
// attempt to make every read parse a long head again.
constexpr int32_t most_header_lines = 64;
constexpr int32_t longest_header_name = 128;
constexpr int32_t interleaved_head_length = 4;

// Length-aware so that a NUL byte received inside a word cannot end the
// comparison early.
bool equals_ignoring_case(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string text_of(const uint8_t* bytes, int32_t n) {
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
}

// The word up to the next SP. A word is only taken when its terminating SP is
// in the buffer; otherwise, or when the buffer starts with SP, out is empty
// and the result 0.
int32_t read_token(const uint8_t* bytes, int32_t n, std::string& out) {
  out.clear();
  if (n <= 0 || bytes[0] == sp_byte) return 0;
  for (int32_t i = 1; i < n; ++i) {
    if (bytes[i] == sp_byte) {
      out = text_of(bytes, i);
      return i;
    }
  }
  return 0;
}

// The text up to the next CR or LF, or to the end of the bytes.
int32_t read_line(const uint8_t* bytes, int32_t n, std::string& out) {
  int32_t i = 0;
  while (i < n && bytes[i] != cr_byte && bytes[i] != lf_byte) ++i;
  out = text_of(bytes, i);
  return i;
}

int32_t skip_blanks(const uint8_t* bytes, int32_t from, int32_t n) {
  while (from < n && (bytes[from] == sp_byte || bytes[from] == tab_byte)) ++from;
  return from;
}

// One "%u" conversion as the scanf family does it on a 32-bit target:
// leading white space and a sign allowed, a negative number wraps, a number
// beyond 32 bits saturates. Done by hand so that 64-bit hosts agree.
bool scan_unsigned(const char*& text, uint32_t& value) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  if (*p < '0' || *p > '9') return false;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
    if (magnitude > UINT32_MAX) {
      overflow = true;
      magnitude = UINT32_MAX;
    }
  }
  const uint32_t m = static_cast<uint32_t>(magnitude);
  value = overflow ? UINT32_MAX : (negative ? 0u - m : m);
  text = p;
  return true;
}

// "RTSP/%u.%u": the prefix case-sensitive, both numbers read, anything after
// the minor number ignored.
bool match_version(const std::string& text, uint32_t& packed) {
  static const char prefix[] = "RTSP/";
  if (text.compare(0, sizeof prefix - 1, prefix) != 0) return false;
  const char* p = text.c_str() + sizeof prefix - 1;
  uint32_t major = 0;
  uint32_t minor = 0;
  if (!scan_unsigned(p, major) || *p != '.') return false;
  ++p;
  if (!scan_unsigned(p, minor)) return false;
  packed = major * 65536u + minor;
  return true;
}

// strtol's leading-digits rule, saturated to 32 bits on every platform.
int32_t to_int32(const std::string& text) {
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int32_t method_code(const std::string& word) {
  for (int32_t code = 0; code < rtsp_method_name_count; ++code) {
    if (equals_ignoring_case(word, rtsp_method_names[code])) return code;
  }
  return rtsp_method_unknown;
}

// Appends pieces of text with snprintf's fit rule: a piece fits only when its
// length is smaller than the space left, so a terminating NUL always fits.
class text_writer {
 public:
  text_writer(void* buffer, uint32_t size)
      : out_(static_cast<char*>(buffer)), left_(buffer ? size : 0) {}

  text_writer& put(const char* text, size_t n) {
    if (!ok_) return *this;
    if (n >= left_) {
      ok_ = false;
      return *this;
    }
    std::memcpy(out_ + written_, text, n);
    written_ += n;
    left_ -= static_cast<uint32_t>(n);
    out_[written_] = '\0';
    return *this;
  }
  text_writer& put(const std::string& text) { return put(text.data(), text.size()); }
  text_writer& put(const char* text) { return put(text, std::strlen(text)); }
  text_writer& put_number(const char* format, long long v) {
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, format, v);
    return put(digits, static_cast<size_t>(n));
  }

  bool ok() const { return ok_; }
  int32_t written() const { return static_cast<int32_t>(written_); }

 private:
  char* out_;
  uint32_t left_;
  size_t written_ = 0;
  bool ok_ = true;
};

void put_version(text_writer& w, uint32_t version) {
  w.put("RTSP/").put_number("%lld", version >> 16).put(".").put_number("%lld", version & 0xFFFFu);
}

}  // namespace

void TEXT_PROTOCOL::set_header(const std::string& name, const std::string& value) {
  if (!name.empty() && !value.empty() && equals_ignoring_case(name, content_length_name.c_str())) {
    set_content_length(to_int32(value));
    return;
  }
  auto it = headers.find(name);
  if (it != headers.end()) {
    it->second = value;
  } else if (!value.empty()) {
    headers.emplace(name, value);
  }
}

const std::string& TEXT_PROTOCOL::get_header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? empty_value : it->second;
}

void TEXT_PROTOCOL::set_content_length(int32_t n) {
  if (n < 0) {
    headers.erase(content_length_name);
    content_length = 0;
    return;
  }
  if (headers.count(transfer_encoding_name) != 0) {
    headers.erase(content_length_name);
  } else {
    headers[content_length_name] = std::to_string(n);
  }
  content_length = n;
}

rtsp_header::rtsp_header(const rtsp_header& other)
    : usys_smartptr_mtbase(),
      TEXT_PROTOCOL(other),
      parse_pos(other.parse_pos),
      uri(other.uri),
      method(other.method),
      request_version(other.request_version),
      channel(other.channel),
      status_code(other.status_code),
      reason(other.reason),
      response_version(other.response_version),
      scan_(other.scan_) {}

// The count belongs to the object, not to its value: it is left alone.
rtsp_header& rtsp_header::operator=(const rtsp_header& other) {
  if (this == &other) return *this;
  TEXT_PROTOCOL::operator=(other);
  parse_pos = other.parse_pos;
  uri = other.uri;
  method = other.method;
  request_version = other.request_version;
  channel = other.channel;
  status_code = other.status_code;
  reason = other.reason;
  response_version = other.response_version;
  scan_ = other.scan_;
  return *this;
}

int32_t rtsp_header::parse(const void* data, int32_t length) {
  if (data == nullptr || length <= 0) return -1;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (head_length != 0) return parse_pos;

  if (scan_.from == 0) {
    if (bytes[0] == dollar_byte) {
      if (length < interleaved_head_length) return 0;
      kind = kind_request;
      method = rtsp_method_interleaved;
      channel = bytes[1];
      content_length = bytes[2] * 256 + bytes[3];
      head_length = interleaved_head_length;
      parse_pos = interleaved_head_length;
      return interleaved_head_length;
    }
    // What an earlier call read of a start line that was not settled yet.
    if (parse_pos != 0 || kind != kind_unknown) *this = rtsp_header();
    // An unacceptable start line is only waited on, like an incomplete one.
    const int32_t r = parse_start_line(bytes, length);
    if (r < 0) return 0;
    parse_pos = r;
    // More line breaks may still join the start line.
    if (r >= length) return parse_pos;
    scan_.from = r;
    scan_.at = r;
  }
  if (length < scan_.at) return -1;  // not the bytes of the last call
  return parse_header_lines(bytes, length);
}

int32_t rtsp_header::parse_start_line(const uint8_t* bytes, int32_t n) {
  std::string word;
  int32_t w = read_token(bytes, n, word);
  if (word.empty()) return -1;

  const bool response = match_version(word, response_version);
  if (response) {
    kind = kind_response;
  } else {
    kind = kind_request;
    method = method_code(word);
  }

  if (w >= n) return -1;
  int32_t q = skip_blanks(bytes, w + 1, n);
  int32_t r = response ? parse_status_line(bytes + q, n - q) : parse_request_line(bytes + q, n - q);
  if (r < 0) return -1;

  int32_t consumed = q + r;
  if (consumed >= n) return consumed;  // the line break has not arrived
  if (bytes[consumed] != cr_byte && bytes[consumed] != lf_byte) return -1;
  // The whole run of line breaks goes with the start line, so an empty line
  // right after it does not end the head.
  while (consumed < n && (bytes[consumed] == cr_byte || bytes[consumed] == lf_byte)) ++consumed;
  return consumed;
}

int32_t rtsp_header::parse_request_line(const uint8_t* bytes, int32_t n) {
  int32_t w = read_token(bytes, n, uri);
  if (uri.empty()) return -1;
  if (w >= n) return -1;
  int32_t v = skip_blanks(bytes, w + 1, n);
  std::string version;
  int32_t len = read_line(bytes + v, n - v, version);
  if (len < 4 || !match_version(version, request_version)) return -1;
  return v + len;
}

int32_t rtsp_header::parse_status_line(const uint8_t* bytes, int32_t n) {
  std::string word;
  int32_t w = read_token(bytes, n, word);
  if (word.size() != 3) return -1;
  status_code = to_int32(word);
  if (w >= n) return -1;
  int32_t p = skip_blanks(bytes, w + 1, n);
  return p + read_line(bytes + p, n - p, reason);
}

// Header lines up to and including the empty line, from where the last call
// stopped. Significant bytes are all but SP, so names and values lose leading
// and trailing SP but keep TAB; lines end with CR LF and a bare LF is
// ordinary text.
int32_t rtsp_header::parse_header_lines(const uint8_t* bytes, int32_t n) {
  using state = line_scan::state;
  line_scan& scan = scan_;

  auto significant = [&](int32_t i) {
    scan.last = i;
    if (scan.first == line_scan::none) scan.first = i;
  };
  auto take = [&](std::string& out) {
    if (scan.first == line_scan::none) {
      out.clear();
    } else {
      out = text_of(bytes + scan.first, scan.last - scan.first + 1);
    }
    scan.first = scan.last = line_scan::none;
  };

  for (int32_t i = scan.at; i < n; ++i) {
    const uint8_t b = bytes[i];
    switch (scan.s) {
      case state::name:
        if (scan.first != line_scan::none && i - scan.first >= longest_header_name) return -1;
        if (b == sp_byte) break;
        if (b == ':') {
          if (scan.first == line_scan::none) return -1;
          take(scan.name);
          scan.s = state::value;
        } else if (b == cr_byte) {
          // A CR after a line without a colon is skipped: that line runs into
          // the next one's name.
          if (scan.first == line_scan::none) scan.s = state::head_end;
        } else {
          scan.line_malformed |= is_forbidden_in_field(b);
          significant(i);
        }
        break;
      case state::value:
        if (b == cr_byte) {
          take(scan.value);
          scan.s = state::line_end;
        } else if (b != sp_byte) {
          scan.line_malformed |= is_forbidden_in_field(b);
          significant(i);
        }
        break;
      case state::line_end:
        if (b != lf_byte) return -1;
        // A field with a control character is kept out of the head: the
        // request is answered 400 and nothing of it is echoed.
        if (scan.line_malformed)
          malformed = true;
        else
          set_header(scan.name, scan.value);
        scan.line_malformed = false;
        if (++scan.lines > most_header_lines) return -1;
        parse_pos = i + 1;
        scan.s = state::name;
        break;
      case state::head_end:
        if (b != lf_byte) return -1;
        parse_pos = i + 1;
        head_length = parse_pos;
        scan.at = i + 1;
        return parse_pos;
    }
  }
  scan.at = n;
  return parse_pos;
}

int32_t rtsp_header::serialize(void* buffer, uint32_t size) const {
  text_writer w(buffer, size);
  if (kind == kind_request) {
    // Codes outside the table (an interleaved frame) have no name of their own.
    const bool named = method >= 0 && method < rtsp_method_name_count;
    w.put(rtsp_method_names[named ? method : rtsp_method_unknown]).put(" ").put(uri).put(" ");
    put_version(w, request_version);
    w.put("\r\n");
  } else {
    put_version(w, response_version);
    w.put(" ").put_number("%lld", status_code).put(" ").put(reason).put("\r\n");
  }
  for (const auto& field : headers) {
    w.put(field.first).put(": ").put(field.second).put("\r\n");
  }
  w.put("\r\n");
  return w.ok() ? w.written() : text_does_not_fit;
}
