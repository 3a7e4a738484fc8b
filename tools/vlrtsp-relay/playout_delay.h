// SPDX-License-Identifier: LGPL-2.1-or-later
// The playout-delay RTP header extension that browsers offer: the sender's
// bounds on the receiver's delay before it shows a picture. A minimum of 0
// with a small maximum tells Chromium to show each picture as soon as it is
// decoded; without it Chromium holds each picture until its render time (the
// jitter it estimates and a render delay), a vsync or two later: with P
// pictures at once, with IDR pictures only after some seconds (see
// bench/relay_latency).
#pragma once

#include <gst/gst.h>

namespace relay {

extern const char playout_delay_uri[];

// The bounds sent: a live camera's viewer wants the picture now, and on a
// jittery path sees a late picture late rather than every picture later.
// Chromium renders at once for a maximum of 500 ms or less but above 0 (0
// would also drop all but the newest of several decodable pictures).
constexpr unsigned playout_delay_max_ms = 100;

// A header extension (a new floating element) that writes minimum 0 and
// playout_delay_max_ms in every packet, under that id of the answer.
GstElement* new_playout_delay_extension(guint id);

}  // namespace relay
