// SPDX-License-Identifier: LGPL-2.1-or-later
// The relay's ONVIF endpoints on its HTTP server: reads each SOAP request,
// asks the login whether the call may be made, and hands it to the device or
// the media service. Every refusal is a SOAP fault, never a page.
#pragma once

#include <libsoup/soup.h>

#include <string>

#include "camera_feed.h"
#include "login.h"
#include "relay_options.h"

namespace relay {

class onvif_services {
 public:
  onvif_services(const options& o, const feed_list& feeds, login* guard);
  // Whether path is one of ours (/onvif/...), which the HTTP login leaves to us.
  static bool serves(const std::string& path);
  void answer(SoupServerMessage* message, const std::string& path);
  // A fault's envelope for a refusal made before the body is read.
  static void refuse(SoupServerMessage* message, unsigned status, const std::string& reason);

 private:
  const options& options_;
  const feed_list& feeds_;
  login* guard_;  // null: open
};

}  // namespace relay
