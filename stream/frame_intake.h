// SPDX-License-Identifier: LGPL-2.1-or-later
// Frame intake: the body of the pushback export. Runs on the host's thread:
// checks the frame, rebuilds encoder and queue when the geometry changes,
// converts the crop area of the samples to I420 (stream/picture_convert.h)
// and queues the result. The host's buffer is only read during the call.
#pragma once

#include <cstdint>

#include "stream/picture_convert.h"

// True when the frame may be taken: known format, positive sizes, and
// buffers whose sizes fit in memory arithmetic of this machine.
bool frame_is_acceptable(const frame_description& frame);

// rtp_payload_limit for an output width, or current when the width has no
// entry of its own.
int32_t payload_limit_for_width(int32_t output_width, int32_t current);

// Silently ignores frames that are not acceptable.
void pushback_frame(const void* data, int32_t input_width, int32_t input_height,
                    int32_t output_width, int32_t output_height, int32_t bit_depth,
                    int32_t significant_bits, int32_t channels);
