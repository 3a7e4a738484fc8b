// SPDX-License-Identifier: LGPL-2.1-or-later
// The relay's HTTP side (libsoup on the main loop), for each feed's path P:
// GET P/ the page, POST P/whep an offer, DELETE P/whep/ID; GET
// P/snapshot.jpg for the main stream's; OPTIONS anywhere with CORS for
// dashboards of other origins; POST /onvif/device_service and
// /onvif/media_service for ONVIF clients.
#pragma once

#include <libsoup/soup.h>

#include <string>
#include <vector>

#include "camera_feed.h"
#include "ice_servers.h"
#include "login.h"
#include "onvif_services.h"
#include "relay_options.h"
#include "snapshot.h"
#include "whep_session.h"

namespace relay {

// Request bodies above this are refused before they are read.
constexpr goffset body_limit = 64 * 1024;

class http_routes {
 public:
  http_routes(const options& o, const feed_list& feeds, whep_sessions& whep, snapshots& shots,
              onvif_services& onvif);
  ~http_routes();
  // Listens on every address at the options' HTTP port; false (and says why)
  // when it cannot. With a login, every path but preflights asks for it.
  bool start(const login* guard);
  // HTTPS with that certificate (before start); nullptr: plain HTTP.
  void use_tls(GTlsCertificate* certificate) { tls_ = certificate; }
  // OPTIONS P/whep names them (Link headers), for a client's offer.
  void use_ice(const ice_servers* ice) { ice_ = ice; }

 private:
  static void on_early(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                       gpointer self);
  static void on_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                         gpointer self);
  size_t feed_at(const std::string& path) const;
  void route(SoupServerMessage* message, const std::string& method, size_t feed,
             const std::string& rest);
  void offer(SoupServerMessage* message, camera_feed& feed);

  const options& options_;
  const feed_list feeds_;
  std::vector<std::string> pages_;  // each feed's
  whep_sessions& whep_;
  snapshots& shots_;
  onvif_services& onvif_;
  SoupServer* server_ = nullptr;
  GTlsCertificate* tls_ = nullptr;
  const ice_servers* ice_ = nullptr;
  const login* guard_ = nullptr;
};

}  // namespace relay
