// SPDX-License-Identifier: LGPL-2.1-or-later
// The ONVIF media service (/onvif/media_service, the ver10 one): a profile
// per relayed stream, "main" and, with the sub-stream, "sub", each with the
// one video source, its configuration and the stream's encoder as measured.
// The relay changes nothing: the camera application owns its settings.
#pragma once

#include "onvif_device.h"
#include "soap_envelope.h"

namespace relay {

// The answer to a call in the media service's namespace.
soap::answer media_call(const soap::element& call, const onvif_site& site);

}  // namespace relay
