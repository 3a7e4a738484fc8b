// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/rtcp.h"

#include <time.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t rtcp_version_bits = 0x80;  // V=2, no padding
constexpr uint8_t type_sr = 200;
constexpr uint8_t type_rr = 201;
constexpr uint8_t type_sdes = 202;
constexpr uint8_t type_bye = 203;
constexpr uint8_t type_psfb = 206;  // payload-specific feedback
constexpr uint8_t format_pli = 1;
constexpr uint8_t format_fir = 4;
constexpr uint8_t sdes_cname = 1;
constexpr uint64_t ntp_unix_offset = 2208988800u;  // seconds from 1900 to 1970
constexpr uint32_t minimum_interval_ms = 5000;

void put32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// The common header: count in the low five bits, length in 32-bit words
// minus one.
void put_header(uint8_t* at, uint8_t count, uint8_t type, size_t bytes) {
  at[0] = static_cast<uint8_t>(rtcp_version_bits | count);
  at[1] = type;
  const size_t words = bytes / 4 - 1;
  at[2] = static_cast<uint8_t>(words >> 8);
  at[3] = static_cast<uint8_t>(words);
}

size_t put_sender_report(const rtcp_sender_counts& counts, const rtcp_instant& at, uint8_t* out) {
  put_header(out, 0, type_sr, 28);
  put32(out + 4, counts.ssrc);
  put32(out + 8, static_cast<uint32_t>(at.ntp >> 32));
  put32(out + 12, static_cast<uint32_t>(at.ntp));
  put32(out + 16, at.rtp_timestamp);
  put32(out + 20, counts.packets);
  put32(out + 24, counts.octets);
  return 28;
}

// One chunk: SSRC, the CNAME item, the end item, padded to a word.
size_t put_cname(uint32_t ssrc, const char* cname, size_t cname_length, uint8_t* out) {
  const size_t bytes = (8 + 2 + cname_length + 1 + 3) / 4 * 4;
  std::memset(out, 0, bytes);
  put_header(out, 1, type_sdes, bytes);
  put32(out + 4, ssrc);
  out[8] = sdes_cname;
  out[9] = static_cast<uint8_t>(cname_length);
  std::memcpy(out + 10, cname, cname_length);
  return bytes;
}

uint32_t get32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

// The report blocks of one SR or RR packet of length bytes: the block about
// ssrc, if there is one and it lies inside the packet.
bool find_report_block(const uint8_t* packet, size_t length, uint32_t ssrc, rtcp_reception& out) {
  const size_t blocks_at = packet[1] == type_sr ? 28 : 8;
  const size_t count = packet[0] & 0x1F;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* block = packet + blocks_at + i * 24;
    if (blocks_at + (i + 1) * 24 > length) return false;
    if (get32(block) != ssrc) continue;
    out.fraction_lost = block[4];
    // 24 bits, signed: duplicates can make it negative.
    const uint32_t raw = get32(block + 4) & 0xFFFFFF;
    out.cumulative_lost = static_cast<int32_t>(raw << 8) >> 8;
    return true;
  }
  return false;
}

size_t put_bye(uint32_t ssrc, uint8_t* out) {
  put_header(out, 1, type_bye, 8);
  put32(out + 4, ssrc);
  return 8;
}

}  // namespace

uint64_t ntp_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t seconds = static_cast<uint64_t>(now.tv_sec) + ntp_unix_offset;
  const uint64_t fraction = (static_cast<uint64_t>(now.tv_nsec) << 32) / 1000000000u;
  return seconds << 32 | fraction;
}

size_t build_sender_report(const rtcp_sender_counts& counts, const rtcp_instant& at,
                           const char* cname, bool bye, uint8_t* out) {
  const size_t cname_length = std::strlen(cname);
  // SR 28, SDES up to 12 + name, BYE 8.
  if (cname_length > 255 || 28 + 12 + cname_length + 8 > rtcp_packet_room) return 0;
  size_t length = put_sender_report(counts, at, out);
  length += put_cname(counts.ssrc, cname, cname_length, out + length);
  if (bye) length += put_bye(counts.ssrc, out + length);
  return length;
}

bool rtcp_compound_is_valid(const uint8_t* bytes, size_t size) {
  if (!bytes || size < 4 || size % 4 != 0) return false;
  // The first packet: an SR or RR, and never padded.
  if ((bytes[0] & 0xE0) != rtcp_version_bits || (bytes[1] != type_sr && bytes[1] != type_rr))
    return false;
  size_t at = 0;
  while (at < size) {
    if (size - at < 4 || (bytes[at] >> 6) != 2) return false;
    const size_t length = (static_cast<size_t>(bytes[at + 2]) << 8 | bytes[at + 3]) * 4 + 4;
    if (length > size - at) return false;
    at += length;
  }
  return at == size;
}

bool rtcp_reception_of(const uint8_t* bytes, size_t size, uint32_t ssrc, rtcp_reception& out) {
  if (!rtcp_compound_is_valid(bytes, size)) return false;
  for (size_t at = 0; at < size;) {
    const size_t length = (static_cast<size_t>(bytes[at + 2]) << 8 | bytes[at + 3]) * 4 + 4;
    const uint8_t type = bytes[at + 1];
    if ((type == type_sr || type == type_rr) && find_report_block(bytes + at, length, ssrc, out))
      return true;
    at += length;
  }
  return false;
}

namespace {

uint32_t word_at(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

// One feedback packet of length bytes (header included): a PLI names the
// source in its media field, a FIR in one of its 8-byte entries.
bool feedback_asks(const uint8_t* packet, size_t length, uint32_t ssrc) {
  if (length < 12) return false;
  const uint8_t format = packet[0] & 0x1F;
  if (format == format_pli) return word_at(packet + 8) == ssrc;
  if (format != format_fir) return false;
  for (size_t entry = 12; entry + 8 <= length; entry += 8)
    if (word_at(packet + entry) == ssrc) return true;
  return false;
}

}  // namespace

bool rtcp_asks_for_keyframe(const uint8_t* bytes, size_t size, uint32_t ssrc) {
  if (!rtcp_compound_is_valid(bytes, size)) return false;
  for (size_t at = 0; at < size;) {
    const size_t length = (static_cast<size_t>(bytes[at + 2]) << 8 | bytes[at + 3]) * 4 + 4;
    if (bytes[at + 1] == type_psfb && feedback_asks(bytes + at, length, ssrc)) return true;
    at += length;
  }
  return false;
}

uint32_t next_report_delay_ms(bool first) {
  const uint32_t interval = first ? minimum_interval_ms / 2 : minimum_interval_ms;
  // rand is enough to keep receivers out of step; nothing here is secret.
  return interval / 2 + static_cast<uint32_t>(std::rand()) % (interval + 1);
}
