// SPDX-License-Identifier: LGPL-2.1-or-later
// One RTSP message head (request or response) or the 4-byte header of a data
// frame interleaved on the RTSP connection, with its text codec.
//
// The body is never stored here: a receiver takes the content_length bytes
// that follow the head, a sender passes the body next to it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "lattice/core/usys_smartptr.h"

// serialize: the text does not fit the buffer.
constexpr int32_t text_does_not_fit = static_cast<int32_t>(0x81020008u);

enum rtsp_method : int32_t {
  rtsp_method_unknown = 0,
  rtsp_method_options = 1,
  rtsp_method_describe = 2,
  rtsp_method_announce = 3,
  rtsp_method_setup = 4,
  rtsp_method_play = 5,
  rtsp_method_pause = 6,
  rtsp_method_teardown = 7,
  rtsp_method_get_parameter = 8,
  rtsp_method_set_parameter = 9,
  rtsp_method_redirect = 10,
  rtsp_method_record = 11,
  // An interleaved data frame: it has no name and is never serialized.
  rtsp_method_interleaved = 13,
};

constexpr int32_t rtsp_method_name_count = 12;
// Indexed by method code; code 0 stands for any method not in the table.
extern const char* const rtsp_method_names[rtsp_method_name_count];

// The header fields, the start-line kind and the two framing lengths.
class TEXT_PROTOCOL {
 public:
  enum : int32_t { kind_unknown = 0, kind_request = 1, kind_response = 2 };

  explicit TEXT_PROTOCOL(int32_t kind = kind_unknown) : kind(kind) {}

  // Stores one field. A Content-Length name in any case goes through
  // set_content_length; an empty value replaces an existing field but never
  // creates one.
  void set_header(const std::string& name, const std::string& value);
  // The value of exactly that name, or an empty string when it is absent.
  const std::string& get_header(const std::string& name) const;
  // n < 0 drops the Content-Length field; with a Transfer-Encoding field the
  // Content-Length field is dropped too but the length is kept for framing.
  void set_content_length(int32_t n);

  int32_t kind;
  // std::string orders names byte-wise (unsigned), shorter name first on a
  // common prefix: this order is the order of the header lines on the wire.
  std::map<std::string, std::string> headers;
  // Start line, header lines and the empty line; 0 until the head is complete.
  int32_t head_length = 0;
  int32_t content_length = 0;
  // A header line held a control character (a bare LF, say) in its name or
  // value; that line was not stored.
  bool malformed = false;
};

class rtsp_header : public usys_smartptr_mtbase, public TEXT_PROTOCOL {
 public:
  rtsp_header() = default;
  // A copy carries every field and starts uncounted.
  rtsp_header(const rtsp_header& other);
  rtsp_header& operator=(const rtsp_header& other);
  ~rtsp_header() override = default;

  // Reads a head from the start of bytes into this freshly constructed
  // object. < 0: the bytes cannot be a message. 0: nothing can be taken yet
  // (too few bytes, or no acceptable start line). > 0: a start line or frame
  // header was accepted; the head is complete once head_length is non-zero.
  // Called again with the same bytes and more after them while the head is
  // incomplete, it goes on at the byte where the last call stopped (the start
  // line alone is read again until a byte after its line break has come), and
  // ends as one call on all the bytes would.
  int32_t parse(const void* bytes, int32_t length);

  // Writes the head as NUL-terminated text. Returns its length without the
  // NUL, or text_does_not_fit (the buffer content is then undefined).
  int32_t serialize(void* buffer, uint32_t size) const;

  int32_t parse_pos = 0;
  std::string uri;
  int32_t method = rtsp_method_unknown;
  // Major version in the upper 16 bits, minor in the lower.
  uint32_t request_version = 0;
  uint8_t channel = 0;  // set only for an interleaved frame
  int32_t status_code = 200;
  std::string reason;
  uint32_t response_version = 0x00010000;

 private:
  int32_t parse_start_line(const uint8_t* bytes, int32_t n);
  int32_t parse_request_line(const uint8_t* bytes, int32_t n);
  int32_t parse_status_line(const uint8_t* bytes, int32_t n);
  int32_t parse_header_lines(const uint8_t* bytes, int32_t n);

  // Where the header lines of an incomplete head were left; offsets count
  // from the first byte of the head.
  struct line_scan {
    enum class state { name, value, line_end, head_end };
    static constexpr int32_t none = -1;

    int32_t from = 0;  // the first header line; 0 while the start line may still change
    int32_t at = 0;    // the next byte to read
    state s = state::name;
    int32_t first = none;  // significant bytes of the name or value being read
    int32_t last = none;
    int32_t lines = 0;
    bool line_malformed = false;
    std::string name;
    std::string value;
  };
  line_scan scan_;
};
