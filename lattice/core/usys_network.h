// SPDX-License-Identifier: LGPL-2.1-or-later
// Free functions around BSD sockets.
//
// A helper that changes a socket and fails closes that socket before it
// returns and leaves errno as the failing call set it; callers treat the
// descriptor as gone. Address records are sockaddr_storage holding IPv4
// (length 16) or IPv6 (length 28), port in network order at its usual place.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

// Fills out for host and port (host order) and returns the address length, or
// -1. A strict dotted quad is taken as it is, without any lookup; anything
// else (null or empty host included: the wildcard when passive) goes through
// getaddrinfo, whose first result is used.
int resolve_address(const char* host, uint16_t port, sockaddr_storage& out, bool passive);
// For binding.
int resolve_passive(const char* host, uint16_t port, sockaddr_storage& out);
// For connecting.
int resolve_active(const char* host, uint16_t port, sockaddr_storage& out);

// A UDP or a TCP socket of the family; -1 on failure.
int open_socket(bool udp, int family);

// Clears (blocking) or sets (non-blocking) O_NONBLOCK. False on failure, and
// the socket is then closed.
bool set_blocking(int descriptor, bool blocking);

// SO_REUSEADDR to value. False on failure, and the socket is then closed.
bool set_reuse_address(int descriptor, int value);

// listen, retried on EINTR. 1 on success; 0 on failure, and the socket is then
// closed.
int listen_socket(int descriptor, int backlog);

bool errno_would_block();
bool errno_in_progress();

// Closes; errno is what it was before, whatever the outcome.
void close_keep_errno(int descriptor);
// Closes; nonzero on success (errno then restored); a failing close leaves its
// own errno.
int close_socket(int descriptor);

// The numeric host text of an IPv4 or IPv6 record; empty on failure.
std::string numeric_host(const sockaddr_storage& address);

// A pipe with both ends blocking. Throws std::string
// "lattice/core/usys_network,941" when the pipe cannot be made; returns -1
// (both ends closed, errno kept) when an end cannot be switched, else 0.
int make_pipe(int descriptors[2]);
