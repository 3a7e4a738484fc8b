// SPDX-License-Identifier: LGPL-2.1-or-later
#include "http_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace relay {

namespace {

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

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer server) {
  GSocket* socket = g_socket_connection_get_socket(connection);
  g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
  GSocketAddress* local = g_socket_connection_get_local_address(connection, nullptr);
  GSocketAddress* remote = g_socket_connection_get_remote_address(connection, nullptr);
  GIOStream* stream = server_stream(SOUP_SERVER(server), connection);
  // A client already gone has no address: its connection closes with the
  // service's reference.
  if (local && remote && stream)
    soup_server_accept_iostream(SOUP_SERVER(server), stream, local, remote, nullptr);
  g_clear_object(&stream);
  g_clear_object(&local);
  g_clear_object(&remote);
  return TRUE;
}

void stop_service(gpointer service) {
  g_socket_service_stop(G_SOCKET_SERVICE(service));
  g_socket_listener_close(G_SOCKET_LISTENER(service));
  g_object_unref(service);
}

}  // namespace

bool listen_for(SoupServer* server, guint port, GError** error) {
  GSocketService* service = g_socket_service_new();
  if (!g_socket_listener_add_inet_port(G_SOCKET_LISTENER(service), guint16(port), nullptr, error)) {
    g_object_unref(service);
    return false;
  }
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), server);
  g_object_set_data_full(G_OBJECT(server), "vlrtsp-relay-listener", service, stop_service);
  g_socket_service_start(service);
  return true;
}

}  // namespace relay
