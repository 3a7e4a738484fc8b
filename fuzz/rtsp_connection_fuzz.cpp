// SPDX-License-Identifier: LGPL-2.1-or-later
// Feeds arbitrary byte streams through an RTSP connection and its session, as
// a client on a real loopback TCP connection would send them: framing, every
// method handler, the transport negotiation and the written responses.
//
// The first input byte picks the conditions: bit 0 whether parameter sets are
// known (DESCRIBE answers 200 or 503), bits 1-2 the transport mode, the rest
// the size of the pieces the stream arrives in. Every stream is sent twice:
// to a session that admits everyone, and to one behind a Digest gate (whose
// guesses are never delayed here, since the reactor never runs its timers,
// and whose connection closes at the third failure).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lattice/core/usys_reactor.h"
#include "server/digest_auth.h"
#include "server/rtsp.h"
#include "server/rtsp_access.h"
#include "server/rtsp_session.h"
#include "server/rtsp_stream.h"
#include "server/stream_pump.h"
#include "server/stream_settings.h"
#include "stream/stream_pipeline.h"

namespace {

// One connected pair for the whole run; every input gets a connection object
// on a duplicate of the server end, so no port is spent per input.
struct loopback_pair {
  int server = -1;
  int client = -1;
};

loopback_pair open_pair() {
  loopback_pair pair;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  pair.client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(pair.client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    std::abort();
  pair.server = ::accept(listener, nullptr, nullptr);
  if (pair.server < 0) std::abort();
  ::close(listener);
  return pair;
}

void set_parameter_sets(bool known) {
  static const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8};
  static const uint8_t pps[] = {0x68, 0xCE, 0x3C, 0x80};
  parameter_set_cache& sets = main_stream().parameter_sets;
  if (!known) {
    sets.clear();
    return;
  }
  sets.store(parameter_set_kind::sps, sps, sizeof sps);
  sets.store(parameter_set_kind::pps, pps, sizeof pps);
}

int pending_bytes(int fd) {
  int count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 ? count : 0;
}

// Throws away whatever is left on a socket (responses, or input the
// connection never read because it closed).
void drain(int fd) {
  char bytes[4096];
  while (pending_bytes(fd) > 0 && ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT) > 0) {
  }
}

bool connected(const usys_smartptr<rtsp_transceiver>& connection) {
  return connection->state() == usys_transceiver::state_connected;
}

// A gate that knows one user (viewer, realm camera).
usys_smartptr<rtsp_access> make_gate() {
  const std::string line = "viewer:camera:0b6b0f1a27e5bb4d4c7b0dcb1b0b8ea6\n";
  digest_credentials credentials;
  parse_credentials(line.data(), line.size(), credentials);
  pacing_rule rule;
  rule.free_failures = 1;
  rule.delay_ms = 0;
  rule.close_after = 3;
  return usys_smartptr<rtsp_access>(new rtsp_access(std::move(credentials), 60, rule));
}

void run_stream(const loopback_pair& pair, const uint8_t* data, size_t size, size_t piece,
                const usys_smartptr<rtsp_access>& gate) {
  const int descriptor = ::dup(pair.server);
  if (descriptor < 0) return;
  usys_smartptr<rtsp_session> session(new rtsp_session(1, rtsp_idle_rule(), gate));
  usys_smartptr<rtsp_transceiver> connection(new rtsp_transceiver(server_reactor, 0, 1024));
  connection->set_session(session.get());
  if (connection->attach(descriptor, true) < 0) {
    ::close(descriptor);
    return;
  }

  // The reactor is never run: the handler operations are called here in the
  // order its loop would call them.
  while (size != 0 && connected(connection)) {
    const size_t n = size < piece ? size : piece;
    if (::send(pair.client, data, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    data += n;
    size -= n;
    // Read until the connection has taken the piece or closed.
    while (connected(connection) && pending_bytes(pair.server) > 0) connection->handle_input();
    if (connected(connection) && connection->wants_output()) connection->handle_output();
    drain(pair.client);
  }
  connection->close();
  drain(pair.server);
  drain(pair.client);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static loopback_pair pair = open_pair();
  if (!server_reactor) server_reactor = create_reactor(0);
  if (size == 0) return 0;

  const uint8_t conditions = data[0];
  set_parameter_sets(conditions & 1);
  rtp_transport_mode = (conditions >> 1) & 3;
  const size_t piece = 1 + static_cast<size_t>(conditions >> 3) * 37;
  run_stream(pair, data + 1, size - 1, piece, usys_smartptr<rtsp_access>());
  // A fresh gate each time, so no pacing carries over between inputs.
  run_stream(pair, data + 1, size - 1, piece, make_gate());
  return 0;
}
