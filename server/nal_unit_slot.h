// SPDX-License-Identifier: LGPL-2.1-or-later
// One entry of the table through which encoded NAL units travel from the
// encoder side to the RTP side. The table belongs to the pump thread, which
// zeroes it before each fetch and frees every non-null pointer afterwards.
#pragma once

#include <cstdint>

struct nal_unit_slot {
  uint8_t* data;       // malloc copy of one NAL unit, starting with 00 00 00 01
  uint32_t size;       // bytes at data, start code included
  uint8_t* tail_data;  // optional second piece of the same unit, sent after data
  uint32_t tail_size;  // bytes at tail_data
};

constexpr int NAL_SLOT_COUNT = 6;
