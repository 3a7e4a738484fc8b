// The relay's HTTP side (libsoup on the main loop), for the relay's path P:
// GET P/ the page, POST P/whep an offer, DELETE P/whep/ID, GET
// P/snapshot.jpg, OPTIONS anywhere with CORS for dashboards of other origins.
#pragma once

#include <libsoup/soup.h>

#include "login.h"
#include "relay_options.h"
#include "snapshot.h"
#include "whep_session.h"

namespace relay {

// Request bodies above this are refused before they are read.
constexpr goffset body_limit = 64 * 1024;

class http_routes {
 public:
  http_routes(const options& o, whep_sessions& whep, snapshots& shots)
      : options_(o), whep_(whep), shots_(shots) {}
  ~http_routes();
  // Listens on every address at the options' HTTP port; false (and says why)
  // when it cannot. With a login, every path but preflights asks for it.
  bool start(const login* guard);

 private:
  static void on_early(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                       gpointer self);
  static void on_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                         gpointer self);
  void route(SoupServerMessage* message, const std::string& method, const std::string& rest);

  const options& options_;
  whep_sessions& whep_;
  snapshots& shots_;
  SoupServer* server_ = nullptr;
};

}  // namespace relay
