// Feeds arbitrary bytes to the RTSP head parser, as a connection would with
// whatever a client sends, and writes every accepted head back out as text.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/rtsp_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX) return 0;
  // A copy of exactly the input's length, so any read past it is caught.
  std::vector<uint8_t> bytes(data, data + size);
  rtsp_header head;
  const int32_t result = head.parse(bytes.empty() ? nullptr : bytes.data(), static_cast<int32_t>(size));
  if (result <= 0) return 0;
  if (head.parse_pos > static_cast<int32_t>(size) || head.head_length > static_cast<int32_t>(size)) {
    __builtin_trap();  // the parser claims bytes it was never given
  }

  // The reply path's 1024-byte head, and a buffer sized to the exact text so
  // the fit rule is exercised at its edge.
  std::vector<char> text(1024);
  const int32_t n = head.serialize(text.data(), static_cast<uint32_t>(text.size()));
  if (n >= 0) {
    std::vector<char> exact(static_cast<size_t>(n));
    if (head.serialize(exact.data(), static_cast<uint32_t>(exact.size())) != text_does_not_fit) __builtin_trap();
  }
  return 0;
}
