// SPDX-License-Identifier: LGPL-2.1-or-later
// Feeds arbitrary bytes to the RTSP head parser, as a connection would with
// whatever a client sends, and writes every accepted head back out as text.
// The same bytes read in pieces must end as they do in one piece.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/rtsp_header.h"

namespace {

// Reads growing prefixes, each in a copy of exactly its length, until the
// head is complete or fails, as a connection reading pieces does.
int32_t parse_in_pieces(rtsp_header& head, const std::vector<uint8_t>& bytes, size_t piece) {
  int32_t result = 0;
  for (size_t n = piece; result >= 0 && head.head_length == 0; n += piece) {
    const size_t length = n < bytes.size() ? n : bytes.size();
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    result = head.parse(prefix.data(), static_cast<int32_t>(length));
    if (length == bytes.size()) break;
  }
  return result;
}

bool same_head(const rtsp_header& a, const rtsp_header& b) {
  return a.head_length == b.head_length && a.headers == b.headers && a.malformed == b.malformed &&
         a.content_length == b.content_length && a.kind == b.kind && a.method == b.method &&
         a.uri == b.uri && a.status_code == b.status_code && a.reason == b.reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX) return 0;
  // A copy of exactly the input's length, so any read past it is caught.
  std::vector<uint8_t> bytes(data, data + size);
  rtsp_header head;
  const int32_t result =
      head.parse(bytes.empty() ? nullptr : bytes.data(), static_cast<int32_t>(size));
  if (size != 0) {
    rtsp_header pieces;
    const int32_t pieced = parse_in_pieces(pieces, bytes, 1 + data[0] % 16);
    if ((pieced < 0) != (result < 0)) __builtin_trap();
    if (result >= 0 && pieces.head_length != head.head_length) __builtin_trap();
    if (head.head_length != 0 && !same_head(pieces, head)) __builtin_trap();
  }
  if (result <= 0) return 0;
  if (head.parse_pos > static_cast<int32_t>(size) ||
      head.head_length > static_cast<int32_t>(size)) {
    __builtin_trap();  // the parser claims bytes it was never given
  }

  // The reply path's 1024-byte head, and a buffer sized to the exact text so
  // the fit rule is exercised at its edge.
  std::vector<char> text(1024);
  const int32_t n = head.serialize(text.data(), static_cast<uint32_t>(text.size()));
  if (n >= 0) {
    std::vector<char> exact(static_cast<size_t>(n));
    if (head.serialize(exact.data(), static_cast<uint32_t>(exact.size())) != text_does_not_fit)
      __builtin_trap();
  }
  return 0;
}
