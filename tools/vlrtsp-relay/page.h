// SPDX-License-Identifier: LGPL-2.1-or-later
// The relay's web page: one <video> playing a stream through the WHEP beside
// the page's own address, with a status line, reconnecting by itself.
// Self-contained: cameras live on LANs without internet.
#pragma once

#include <string>

namespace relay {

// With a link to another stream's page (a relative href), or none when href
// is empty.
std::string page_html(const std::string& href, const std::string& text);

}  // namespace relay
