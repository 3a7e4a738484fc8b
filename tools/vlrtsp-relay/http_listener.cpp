// SPDX-License-Identifier: LGPL-2.1-or-later
#include "http_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include "connection_guard.h"

namespace relay {

namespace {

// A page, a WHEP exchange or an ONVIF call needs a few connections at a time,
// each answered within seconds (a WHEP answer waits at most 2 s for its
// candidates); a phone behind its carrier's NAT shares its address with others.
constexpr connection_guard::limits http_limits = {256, 32, 30};

struct listener {
  SoupServer* server;
  GSocketService* service;
  connection_guard guard{http_limits};
};

// The connection as the server speaks on it: through TLS when the server
// has a certificate (libsoup's own listener would wrap it so), else as it is.
GIOStream* server_stream(SoupServer* server, GSocketConnection* connection) {
  GTlsCertificate* certificate = nullptr;
  g_object_get(server, "tls-certificate", &certificate, nullptr);
  if (!certificate) return G_IO_STREAM(g_object_ref(connection));
  GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(connection), certificate, nullptr);
  g_object_unref(certificate);
  return tls;
}

// A connection not handed over closes with the service's reference.
gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* l = static_cast<listener*>(data);
  GSocket* socket = g_socket_connection_get_socket(connection);
  g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
  GSocketAddress* local = g_socket_connection_get_local_address(connection, nullptr);
  GSocketAddress* remote = g_socket_connection_get_remote_address(connection, nullptr);
  // A client already gone has no address.
  if (local && remote && l->guard.admit(connection, remote)) {
    GIOStream* stream = server_stream(l->server, connection);
    if (stream) soup_server_accept_iostream(l->server, stream, local, remote, nullptr);
    g_clear_object(&stream);
  }
  g_clear_object(&local);
  g_clear_object(&remote);
  return TRUE;
}

void stop_listening(gpointer data) {
  auto* l = static_cast<listener*>(data);
  g_socket_service_stop(l->service);
  g_socket_listener_close(G_SOCKET_LISTENER(l->service));
  g_object_unref(l->service);
  delete l;
}

}  // namespace

bool listen_for(SoupServer* server, guint port, GError** error) {
  GSocketService* service = g_socket_service_new();
  // GLib's backlog is 10: a burst of strangers' connections would drop the
  // handshakes of a page's (each retried only after a second).
  g_socket_listener_set_backlog(G_SOCKET_LISTENER(service), int(http_limits.total));
  if (!g_socket_listener_add_inet_port(G_SOCKET_LISTENER(service), guint16(port), nullptr, error)) {
    g_object_unref(service);
    return false;
  }
  auto* l = new listener{server, service};
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), l);
  g_object_set_data_full(G_OBJECT(server), "vlrtsp-relay-listener", l, stop_listening);
  g_socket_service_start(service);
  return true;
}

}  // namespace relay
