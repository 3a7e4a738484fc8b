// SPDX-License-Identifier: LGPL-2.1-or-later
// The relay's TLS: one certificate and key for HTTPS on the HTTP port and,
// with --rtsps, for RTSP over TLS. Checked at start, so that a bad one stops
// the relay instead of leaving it on plain HTTP.
#pragma once

#include <gio/gio.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <string>

#include "relay_options.h"

namespace relay {

// The certificate (a new reference), nullptr without TLS; false with a
// reason when the files are refused: a key others may read, a certificate
// that is not its key's, one expired or not yet valid.
bool load_tls(const outside_options& o, GTlsCertificate** out, std::string& problem);

// The RTSP server's authentication with TLS: auth (or, without a login, a
// new one that lets anyone view), taking the reference given.
GstRTSPAuth* rtsp_auth_with_tls(GstRTSPAuth* auth, GTlsCertificate* certificate);

}  // namespace relay
