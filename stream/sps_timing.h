// SPDX-License-Identifier: LGPL-2.1-or-later
// Removes the timing information from an H.264 sequence parameter set, or
// sets it to the rate the owner named (VLRTSP_FRAME_RATE).
//
// The encoder's time base counts milliseconds and its timing information
// would claim a fixed frame rate the host never promised: pictures come at
// whatever rate the host pushes, plus the 50 ms repeats. Players and
// recorders that trust that rate drop or stretch pictures, so the stream
// carries no timing information and they go by the RTP timestamps, as they
// do for the H.265 stream. Only the SPS bits change; the encoder and its rate
// control stay as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// sps: one SPS NAL unit without start code, NAL header included, with its
// emulation prevention bytes. Returns true and the unit with
// timing_info_present_flag cleared (and its 65 bits of timing dropped) in
// out; false, with out untouched, when the unit carries no timing
// information or is not an SPS this parser reads (a scaling matrix, a
// truncated unit).
bool strip_sps_timing(const uint8_t* sps, uint32_t size, std::vector<uint8_t>& out);

// The same unit with its timing information saying pictures_a_second, not
// as a fixed rate (fixed_frame_rate_flag 0: the RTP timestamps still say
// when each picture is), in out; false, with out untouched, when the unit
// carries no timing information to set or is not an SPS this parser reads.
bool set_sps_rate(const uint8_t* sps, uint32_t size, uint32_t pictures_a_second,
                  std::vector<uint8_t>& out);
