// SPDX-License-Identifier: LGPL-2.1-or-later
// WS-Discovery for ONVIF clients (SOAP over UDP, port 3702, the IPv4 group
// 239.255.255.250): Hello when the relay starts, Bye when it stops, and
// ProbeMatches and ResolveMatches to the sender, naming the device service
// at the address of the interface the question came in on. One socket, a
// GLib source on the main loop.
#pragma once

#include <glib.h>
#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "relay_options.h"
#include "soap_envelope.h"

namespace relay {

class onvif_discovery {
 public:
  explicit onvif_discovery(const options& o);
  ~onvif_discovery();  // says Bye
  onvif_discovery(const onvif_discovery&) = delete;
  onvif_discovery& operator=(const onvif_discovery&) = delete;
  // Joins the group on every IPv4 interface up but loopback (those that come
  // up later are not joined) and says Hello; false (and says why) when the
  // port cannot be had.
  bool start();

 private:
  struct sender_budget {
    gint64 window_start = 0;
    int answered = 0;
  };
  static gboolean on_readable(gint fd, GIOCondition, gpointer self);
  void receive();
  bool within_budget(uint32_t sender);
  void answer(const soap::envelope& request, const sockaddr_in& to, in_addr local);
  bool probe_matches(const soap::element& probe) const;
  std::string matches(const char* kind, const std::string& relates_to, in_addr local);
  std::string header(const char* action, const std::string& relates_to);
  void announce(const char* kind);
  void send_to(const std::string& text, const sockaddr_in& to);

  const options& options_;
  int fd_ = -1;
  guint source_ = 0;
  std::vector<in_addr> interfaces_;  // the addresses the group was joined on
  std::map<uint32_t, sender_budget> budgets_;
  guint64 instance_ = 0, message_number_ = 0;
};

}  // namespace relay
