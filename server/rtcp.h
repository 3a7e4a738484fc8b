// SPDX-License-Identifier: LGPL-2.1-or-later
// RTCP of the stream (RFC 3550 section 6): the sender reports each sink sends
// to its receivers, the BYE that ends a sink, the check that a datagram
// from a receiver is RTCP at all before it is read, and what its reports say
// of the losses.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest compound packet built here: SR without report blocks, SDES with one
// CNAME, and a BYE.
constexpr size_t rtcp_packet_room = 128;

// An instant on both clocks a sender report relates.
struct rtcp_instant {
  uint64_t ntp = 0;            // wall clock, NTP format (seconds since 1900 in 32.32)
  uint32_t rtp_timestamp = 0;  // the stream's 90 kHz clock at the same instant
};

// What one sink has sent.
struct rtcp_sender_counts {
  uint32_t ssrc = 0;
  uint32_t packets = 0;
  uint32_t octets = 0;  // payload octets, RTP headers not counted
};

// The wall clock now in NTP format.
uint64_t ntp_now();

// Writes a compound packet into out (rtcp_packet_room bytes): SR, SDES with
// cname, and a BYE when bye is true. Returns its length, 0 when cname is too
// long to fit.
size_t build_sender_report(const rtcp_sender_counts& counts, const rtcp_instant& at,
                           const char* cname, bool bye, uint8_t* out);

// Whether bytes hold a valid compound packet as RFC 3550 appendix A.2 checks
// it: version 2 throughout, the first packet an SR or RR without padding,
// and packet lengths that add up to the datagram exactly.
bool rtcp_compound_is_valid(const uint8_t* bytes, size_t size);

// What a receiver says about one source in its report block.
struct rtcp_reception {
  uint8_t fraction_lost = 0;    // since its last report, in 1/256
  int32_t cumulative_lost = 0;  // since it began receiving
};

// Finds the report block about ssrc in a valid compound packet (SR or RR
// packets anywhere in it); false when the packet is not valid or has none.
bool rtcp_reception_of(const uint8_t* bytes, size_t size, uint32_t ssrc, rtcp_reception& out);

// Whether a valid compound packet asks the sender of ssrc for a keyframe: a
// picture loss indication (RFC 4585, payload-specific feedback FMT 1) about
// that source, or a full intra request (RFC 5104, FMT 4) with an entry for
// it.
bool rtcp_asks_for_keyframe(const uint8_t* bytes, size_t size, uint32_t ssrc);

// Milliseconds until a sink's next report: the 5 s minimum interval of a
// session this small (half of it for the first), spread over 0.5 to 1.5
// times so that receivers are not hit in step.
uint32_t next_report_delay_ms(bool first);
