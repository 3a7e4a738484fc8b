// The relay's web page: one <video> playing the camera through WHEP, with a
// status line, reconnecting by itself. Self-contained: cameras live on LANs
// without internet.
#pragma once

namespace relay {

const char* page_html();

}  // namespace relay
