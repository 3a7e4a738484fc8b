// SPDX-License-Identifier: LGPL-2.1-or-later
// The ONVIF device service (/onvif/device_service): who the relay is, where
// its services are, its network, its scopes.
#pragma once

#include <string>
#include <vector>

#include "camera_feed.h"
#include "relay_options.h"
#include "soap_envelope.h"

namespace relay {

// What every answer is made of: the relay, and its address as this client
// reached it (URLs in answers name it, so they work from where it asked).
struct onvif_site {
  const options& settings;
  const feed_list& feeds;
  std::string host;  // an IPv4 address, or an IPv6 one in brackets
  std::string http_url(const std::string& path) const;
  std::string rtsp_url(const camera_feed& feed) const;
};

// The relay's WS-Addressing endpoint reference, urn:uuid:..., the same for
// every run on this machine (derived from /etc/machine-id).
const std::string& endpoint_reference();

// Its scopes, each an onvif://www.onvif.org/ URI.
std::vector<std::string> onvif_scopes(const options& o);

// The answer to a call in the device service's namespace.
soap::answer device_call(const soap::element& call, const onvif_site& site);

}  // namespace relay
