// SPDX-License-Identifier: LGPL-2.1-or-later
#include "connection_guard.h"

#include <cstdio>

#include "refusal_log.h"

namespace relay {

// Refused at the limit rather than evicting the oldest: the connections an
// attacker holds go at the end of their lifetime, and those already served
// (the sessions' media is not on this port) are not touched either way.
struct connection_guard::state {
  explicit state(const limits& b) : bounds(b), context(g_main_context_ref_thread_default()) {}
  ~state() { g_main_context_unref(context); }
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  limits bounds;
  GMainContext* context;  // where the guard lives; every count changes there
  unsigned open = 0;
  std::map<std::string, unsigned> per_address;
  refusal_log refusals;
};

namespace {

// One admitted connection. It holds its own reference to the socket, so a
// lifetime that ends after the connection is freed shuts a closed socket,
// which does nothing.
struct held {
  std::shared_ptr<connection_guard::state> guard;
  std::string address;
  GSocket* socket;
  GSource* deadline = nullptr;
};

gboolean on_lifetime_over(gpointer data) {
  auto* h = static_cast<held*>(data);
  g_source_unref(h->deadline);
  h->deadline = nullptr;
  // Both ways: libsoup sees the end of the stream and frees the connection.
  g_socket_shutdown(h->socket, TRUE, TRUE, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean forget(gpointer data) {
  auto* h = static_cast<held*>(data);
  if (h->deadline) {
    g_source_destroy(h->deadline);
    g_source_unref(h->deadline);
  }
  connection_guard::state& s = *h->guard;
  --s.open;
  if (--s.per_address[h->address] == 0) s.per_address.erase(h->address);
  g_object_unref(h->socket);
  delete h;
  return G_SOURCE_REMOVE;
}

// The last reference may go on a TLS worker thread: the count changes on the
// guard's own loop.
void on_connection_freed(gpointer data, GObject*) {
  auto* h = static_cast<held*>(data);
  g_main_context_invoke(h->guard->context, forget, h);
}

// An attacker at the limit turns slots over as fast as they free.
void note_refusal(connection_guard::state& s, const std::string& address) {
  if (s.refusals.due())
    std::fprintf(stderr,
                 "vlrtsp-relay: HTTP connections at their limit (%u open, the last refused from "
                 "%s): %u refused\n",
                 s.open, address.c_str(), s.refusals.told());
}

std::string address_of(GSocketAddress* remote) {
  if (!G_IS_INET_SOCKET_ADDRESS(remote)) return "";
  gchar* text =
      g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote)));
  std::string address = text;
  g_free(text);
  return address;
}

}  // namespace

// Connections still open keep the state, and with it the loop, after the
// guard is gone.
connection_guard::connection_guard(const limits& bounds)
    : state_(std::make_shared<state>(bounds)) {}

connection_guard::~connection_guard() = default;

bool connection_guard::admit(GSocketConnection* connection, GSocketAddress* remote) {
  state& s = *state_;
  const std::string address = address_of(remote);
  auto from = s.per_address.find(address);
  const unsigned from_there = from == s.per_address.end() ? 0 : from->second;
  if (s.open >= s.bounds.total || from_there >= s.bounds.per_address) {
    note_refusal(s, address);
    return false;
  }
  ++s.open;
  ++s.per_address[address];
  GSocket* socket = g_socket_connection_get_socket(connection);
  auto* h = new held{state_, address, G_SOCKET(g_object_ref(socket))};
  h->deadline = g_timeout_source_new_seconds(s.bounds.lifetime_s);
  g_source_set_callback(h->deadline, on_lifetime_over, h, nullptr);
  g_source_attach(h->deadline, s.context);
  g_object_weak_ref(G_OBJECT(connection), on_connection_freed, h);
  return true;
}

}  // namespace relay
