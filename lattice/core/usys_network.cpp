// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/ipv4.h"

namespace {

// Turns host and port into a socket address record and wraps the socket calls around it.
// resolve_address tries the dotted quad first and falls back to lookup, whose first result is
// copied out before the list is freed. The setup helpers share one failure path, close_keep_errno,
// so the caller can still read why the call failed after the descriptor is gone.
constexpr int ipv4_length = sizeof(sockaddr_in);
constexpr int ipv6_length = sizeof(sockaddr_in6);
// EAI_AGAIN is a temporary resolver failure; a few more tries ride out a
// resolver restart without stalling start-up for long.
constexpr int lookup_attempts = 6;

int fill_ipv4(const uint8_t bytes[4], uint16_t port_network, sockaddr_storage& out) {
  auto& ipv4 = reinterpret_cast<sockaddr_in&>(out);
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = port_network;
  memcpy(&ipv4.sin_addr, bytes, 4);
  return ipv4_length;
}

// The zeroed hints leave the address family open, so IPv4 or IPv6 may come back. The caller frees
// the results.
int lookup(const char* host, bool passive, addrinfo** results) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  if (passive) hints.ai_flags = AI_PASSIVE;
  bool no_host = !host || !*host;
  int status = EAI_AGAIN;
  for (int attempt = 0; attempt < lookup_attempts; ++attempt) {
    *results = nullptr;
    // getaddrinfo refuses a call with neither host nor service, so a missing host needs some
    // service; the port that "1" yields is overwritten in copy_first_result.
    status = no_host ? getaddrinfo(nullptr, "1", &hints, results)
                     : getaddrinfo(host, nullptr, &hints, results);
    // Success and every failure other than EAI_AGAIN end the loop at once; the tries follow each
    // other without a pause.
    if (status != EAI_AGAIN || *results) break;
  }
  return status;
}

// Copies the first result and stores the port; the length, or -1.
int copy_first_result(const addrinfo* result, uint16_t port_network, sockaddr_storage& out) {
  if (!result || !result->ai_addr) return -1;
  // The length is checked before the copy so that memcpy never reads past the resolver's record.
  // Only the first result is looked at: if it is of another family, the answer is -1 even when a
  // later one would fit.
  if (result->ai_family == AF_INET && result->ai_addrlen >= sizeof(sockaddr_in)) {
    memcpy(&out, result->ai_addr, sizeof(sockaddr_in));
    reinterpret_cast<sockaddr_in&>(out).sin_port = port_network;
    return ipv4_length;
  }
  if (result->ai_family == AF_INET6 && result->ai_addrlen >= sizeof(sockaddr_in6)) {
    memcpy(&out, result->ai_addr, sizeof(sockaddr_in6));
    reinterpret_cast<sockaddr_in6&>(out).sin6_port = port_network;
    return ipv6_length;
  }
  return -1;
}

}  // namespace

int resolve_address(const char* host, uint16_t port, sockaddr_storage& out, bool passive) {
  memset(&out, 0, sizeof out);
  uint16_t port_network = htons(port);
  uint8_t bytes[4];
  if (host && *host && parse_ipv4(host, bytes)) return fill_ipv4(bytes, port_network, out);

  addrinfo* results = nullptr;
  int status = lookup(host, passive, &results);
  int length = status == 0 ? copy_first_result(results, port_network, out) : -1;
  if (results) freeaddrinfo(results);
  return length;
}

int resolve_passive(const char* host, uint16_t port, sockaddr_storage& out) {
  return resolve_address(host, port, out, true);
}

int resolve_active(const char* host, uint16_t port, sockaddr_storage& out) {
  return resolve_address(host, port, out, false);
}

// Close-on-exec: programs the host process starts inherit none of them.
int open_socket(bool udp, int family) {
  return udp ? socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)
             : socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

bool set_blocking(int descriptor, bool blocking) {
  int flags = fcntl(descriptor, F_GETFL);
  if (flags != -1) {
    // Only O_NONBLOCK changes; the other status flags are written back as they were read.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(descriptor, F_SETFL, flags) != -1) return true;
  }
  close_keep_errno(descriptor);
  return false;
}

bool set_reuse_address(int descriptor, int value) {
  if (setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) == 0) return true;
  close_keep_errno(descriptor);
  return false;
}

int listen_socket(int descriptor, int backlog) {
  int status;
  do {
    status = listen(descriptor, backlog);
  } while (status != 0 && errno == EINTR);
  if (status == 0) return 1;
  close_keep_errno(descriptor);
  return 0;
}

// Meaningful only straight after a failed call, before anything else can change errno.
bool errno_would_block() { return errno == EAGAIN; }
bool errno_in_progress() { return errno == EINPROGRESS; }

void close_keep_errno(int descriptor) {
  // close may set errno itself, which would hide the error that led here.
  int saved = errno;
  close(descriptor);
  errno = saved;
}

int close_socket(int descriptor) {
  int saved = errno;
  if (close(descriptor) != 0) return 0;
  errno = saved;
  return 1;
}

std::string numeric_host(const sockaddr_storage& address) {
  // Any other family gets length 0, which getnameinfo rejects, so the result is the empty string.
  socklen_t length = address.ss_family == AF_INET    ? ipv4_length
                     : address.ss_family == AF_INET6 ? ipv6_length
                                                     : 0;
  char host[1024] = "";
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr,
                  0, NI_NUMERICHOST) != 0) {
    host[0] = '\0';
  }
  return host;
}

int make_pipe(int descriptors[2]) {
  // Nothing has been opened when this throws, so there is no descriptor to close.
  if (pipe(descriptors) != 0) throw std::string("lattice/core/usys_network,941");
  // set_blocking closes the end it fails on; the other end goes too.
  if (!set_blocking(descriptors[0], true)) {
    close_keep_errno(descriptors[1]);
    return -1;
  }
  if (!set_blocking(descriptors[1], true)) {
    close_keep_errno(descriptors[0]);
    return -1;
  }
  return 0;
}
