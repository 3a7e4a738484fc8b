// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// sockaddr_storage is large and aligned enough for each address family, so it can be viewed this
// way. The result means something only when ss_family is AF_INET.
const sockaddr_in& as_ipv4(const sockaddr_storage& address) {
  return reinterpret_cast<const sockaddr_in&>(address);
}

// The port is stored in network byte order and sits in a family-specific record. Anything other
// than AF_INET6 is read as IPv4.
uint16_t port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(as_ipv4(address).sin_port);
}

// F_GETFD changes nothing and fails on a closed number. The answer holds only until the system
// hands the same number out again.
bool is_open(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

// Call it only on an open descriptor: the -1 of a failed F_GETFL has every bit set and would count
// as non-blocking.
bool is_nonblocking(int descriptor) { return (fcntl(descriptor, F_GETFL) & O_NONBLOCK) != 0; }

TEST(ResolveAddress, DottedQuadsNeedNoLookup) {
  struct row {
    const char* host;
    bool passive;
    uint16_t port;
  };
  const row rows[] = {
      {"0.0.0.0", true, 554},
      {"10.1.2.3", false, 80},
      {"255.255.255.255", false, 0},
      {"127.0.0.1", false, 65535},
  };
  for (const row& r : rows) {
    sockaddr_storage address;
    // Starts from a non-zero pattern, so the byte loop below shows that the call clears the record
    // and did not just find zeros there.
    memset(&address, 0xAB, sizeof address);
    // The return value is the address length: 16 is the size of sockaddr_in, and 28, used further
    // down, that of sockaddr_in6.
    ASSERT_EQ(resolve_address(r.host, r.port, address, r.passive), 16) << r.host;
    EXPECT_EQ(address.ss_family, AF_INET);
    EXPECT_EQ(as_ipv4(address).sin_port, htons(r.port));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &as_ipv4(address).sin_addr, text, sizeof text);
    EXPECT_STREQ(text, r.host);
    // The rest of the record is cleared.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    for (size_t i = sizeof(sockaddr_in); i < sizeof address; ++i) ASSERT_EQ(bytes[i], 0) << i;
  }
}

TEST(ResolveAddress, PassiveAndActiveWrappersSetTheFlag) {
  sockaddr_storage passive, active;
  ASSERT_EQ(resolve_passive("", 554, passive), resolve_address("", 554, passive, true));
  ASSERT_GT(resolve_active("127.0.0.1", 554, active), 0);
  EXPECT_EQ(numeric_host(active), "127.0.0.1");
}

TEST(ResolveAddress, NonStrictNumericTextGoesToTheLookup) {
  // The strict parser refuses these; the system resolver reads them the
  // classic way (octal leading zero, short forms), which shows they took the
  // lookup path.
  struct row {
    const char* host;
    const char* resolved;
  };
  // "010" is octal for 8. In a three-part address the last number fills the remaining 16 bits, so
  // "127.0.1" means 127.0.0.1.
  const row rows[] = {{"010.0.0.1", "8.0.0.1"}, {"127.0.1", "127.0.0.1"}};
  for (const row& r : rows) {
    sockaddr_storage address;
    ASSERT_EQ(resolve_active(r.host, 8554, address), 16) << r.host;
    EXPECT_EQ(numeric_host(address), r.resolved);
    EXPECT_EQ(port_of(address), 8554);
  }
}

TEST(ResolveAddress, EmptyOrNullPassiveHostGivesWildcardWithPort) {
  // The cast gives both list elements the type const char*; a bare nullptr would leave the element
  // type undeducible.
  for (const char* host : {"", static_cast<const char*>(nullptr)}) {
    sockaddr_storage address;
    int length = resolve_passive(host, 554, address);
    // Which wildcard the resolver lists first depends on the system, so the IPv4 and the IPv6 form
    // are both accepted.
    ASSERT_TRUE(length == 16 || length == 28);
    EXPECT_EQ(port_of(address), 554);
    std::string text = numeric_host(address);
    EXPECT_TRUE(text == "0.0.0.0" || text == "::") << text;
  }
}

TEST(ResolveAddress, NumericIpv6GoesThroughLookup) {
  sockaddr_storage address;
  ASSERT_EQ(resolve_active("::1", 9000, address), 28);
  EXPECT_EQ(address.ss_family, AF_INET6);
  EXPECT_EQ(port_of(address), 9000);
  EXPECT_EQ(numeric_host(address), "::1");
}

TEST(NumericHost, UnknownFamilyGivesEmptyText) {
  sockaddr_storage address;
  memset(&address, 0, sizeof address);
  address.ss_family = AF_UNIX;
  EXPECT_EQ(numeric_host(address), "");
}

TEST(OpenSocket, MakesUdpOrTcpSocketsOfTheFamily) {
  struct row {
    bool udp;
    int family;
    int type;
    int protocol;
  };
  const row rows[] = {
      {true, AF_INET, SOCK_DGRAM, IPPROTO_UDP},
      {false, AF_INET, SOCK_STREAM, IPPROTO_TCP},
      {true, AF_INET6, SOCK_DGRAM, IPPROTO_UDP},
      {false, AF_INET6, SOCK_STREAM, IPPROTO_TCP},
  };
  for (const row& r : rows) {
    int descriptor = open_socket(r.udp, r.family);
    // A system without IPv6 refuses the family with EAFNOSUPPORT, and only then is the row
    // skipped; another error still fails the assertion.
    if (descriptor < 0 && r.family == AF_INET6 && errno == EAFNOSUPPORT) continue;
    ASSERT_GE(descriptor, 0);
    int value = 0;
    // getsockopt reads and writes this length. Each option here is an int, so it keeps its value
    // and can be reused for the next call.
    socklen_t length = sizeof value;
    getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &value, &length);
    EXPECT_EQ(value, r.type);
    getsockopt(descriptor, SOL_SOCKET, SO_PROTOCOL, &value, &length);
    EXPECT_EQ(value, r.protocol);
    EXPECT_EQ(getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &value, &length), 0);
    EXPECT_EQ(value, r.family);
    EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
    close(descriptor);
  }
  EXPECT_EQ(open_socket(true, 12345), -1);
}

TEST(SetBlocking, NonBlockingReadsReturnEagainAndBlockingRestores) {
  int descriptor = open_socket(true, AF_INET);
  ASSERT_GE(descriptor, 0);
  sockaddr_storage address;
  // Port 0 lets the kernel pick a free port, so the test cannot collide with another program.
  ASSERT_EQ(resolve_passive("127.0.0.1", 0, address), 16);
  ASSERT_EQ(bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)), 0);
  ASSERT_TRUE(set_blocking(descriptor, false));
  char byte;
  // Nothing has been sent to this socket, so a blocking read would hang here; the non-blocking one
  // must return at once.
  EXPECT_EQ(recv(descriptor, &byte, 1, 0), -1);
  EXPECT_TRUE(errno_would_block());
  ASSERT_TRUE(set_blocking(descriptor, true));
  EXPECT_FALSE(is_nonblocking(descriptor));
  close(descriptor);
}

TEST(SocketHelpers, FailureClosesTheSocketAndKeepsErrno) {
  // Each helper gets a descriptor it cannot work on: it must close it and
  // leave the errno of the failing call.
  struct row {
    const char* name;
    // Returns whether the helper succeeded. Lambdas without captures convert to this pointer, and
    // the listen row turns its int result into a bool.
    bool (*fail)(int);
    int expected_errno;
    bool use_pipe;  // else a UDP socket
  };
  const row rows[] = {
      {"reuse on a pipe", [](int d) { return set_reuse_address(d, 1); }, ENOTSOCK, true},
      {"listen on udp", [](int d) { return listen_socket(d, 5) != 0; }, EOPNOTSUPP, false},
  };
  for (const row& r : rows) {
    int descriptors[2] = {-1, -1};
    if (r.use_pipe) {
      ASSERT_EQ(pipe(descriptors), 0);
    } else {
      // The second slot stays -1 in this case, so the cleanup at the end of the loop skips it.
      descriptors[0] = open_socket(true, AF_INET);
    }
    errno = 0;
    EXPECT_FALSE(r.fail(descriptors[0])) << r.name;
    EXPECT_EQ(errno, r.expected_errno) << r.name;
    // The helper has already closed this descriptor, so the test must not close it again; only the
    // write end of a pipe is left to release.
    EXPECT_FALSE(is_open(descriptors[0])) << r.name;
    if (descriptors[1] >= 0) close(descriptors[1]);
  }
  errno = 0;
  EXPECT_FALSE(set_blocking(-1, false));
  EXPECT_EQ(errno, EBADF);
}

TEST(SocketHelpers, ReuseAndListenOnRealTcpSocket) {
  int listener = open_socket(false, AF_INET);
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(set_reuse_address(listener, 1));
  int value = 0;
  socklen_t length = sizeof value;
  getsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &value, &length);
  EXPECT_EQ(value, 1);
  sockaddr_storage address;
  ASSERT_EQ(resolve_passive("127.0.0.1", 0, address), 16);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(listen_socket(listener, 5), 1);
  socklen_t bound_length = sizeof address;
  // Replaces port 0 in the address with the port the kernel chose at bind; the client connects to
  // that one.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &bound_length);

  int client = open_socket(false, AF_INET);
  // The kernel completes the connection through the listen queue, so connect returns before accept
  // is called and one thread can play both sides.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)), 0);
  int accepted = accept(listener, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  sockaddr_storage peer;
  socklen_t peer_length = sizeof peer;
  getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peer_length);
  EXPECT_EQ(numeric_host(peer), "127.0.0.1");
  // close_socket answers non-zero on success, unlike close itself.
  for (int d : {accepted, client, listener}) EXPECT_NE(close_socket(d), 0);
}

TEST(CloseHelpers, ErrnoHandling) {
  struct row {
    bool valid_descriptor;
    bool keep_always;  // close_keep_errno, else close_socket
    int result;        // of close_socket
    int errno_after;
  };
  const row rows[] = {
      {true, true, 0, ERANGE},
      {false, true, 0, ERANGE},
      {true, false, 1, ERANGE},
      {false, false, 0, EBADF},
  };
  for (const row& r : rows) {
    // The large number is not an open descriptor, so closing it fails with EBADF.
    int descriptor = r.valid_descriptor ? open_socket(true, AF_INET) : 1000000;
    // A marker set in advance: if ERANGE is still there afterwards, the helper preserved errno.
    // Only close_socket on a bad descriptor may replace it.
    errno = ERANGE;
    if (r.keep_always) {
      close_keep_errno(descriptor);
    } else {
      int result = close_socket(descriptor);
      EXPECT_EQ(result != 0, r.result != 0);
    }
    EXPECT_EQ(errno, r.errno_after) << r.valid_descriptor << r.keep_always;
    if (r.valid_descriptor) {
      EXPECT_FALSE(is_open(descriptor));
    }
  }
}

TEST(ErrnoClassifiers, RecogniseTheirCodes) {
  struct row {
    int code;
    bool would_block;
    bool in_progress;
  };
  for (const row& r : {row{EAGAIN, true, false}, row{EINPROGRESS, false, true},
                       row{EINTR, false, false}, row{0, false, false}}) {
    errno = r.code;
    EXPECT_EQ(errno_would_block(), r.would_block) << r.code;
    // Set again because the check before it may have changed errno.
    errno = r.code;
    EXPECT_EQ(errno_in_progress(), r.in_progress) << r.code;
  }
}

TEST(MakePipe, BothEndsBlockingAndConnected) {
  int descriptors[2] = {-1, -1};
  ASSERT_EQ(make_pipe(descriptors), 0);
  EXPECT_FALSE(is_nonblocking(descriptors[0]));
  EXPECT_FALSE(is_nonblocking(descriptors[1]));
  ASSERT_EQ(write(descriptors[1], "ok", 2), 2);
  // Zeroed, so the third byte terminates the two that are read.
  char text[3] = {};
  ASSERT_EQ(read(descriptors[0], text, 2), 2);
  EXPECT_STREQ(text, "ok");
  close(descriptors[0]);
  close(descriptors[1]);
}

TEST(MakePipe, ThrowsLocationWhenNoDescriptorIsLeft) {
  // Lower the descriptor limit to the lowest free number so pipe() fails.
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free number; closing it right away makes that number free again for the
  // calculation below.
  int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit tight = saved;
  // The limit is one above the highest number allowed. If 0 to 2 are open, dup gives 3, and a
  // limit of 3 permits only 0 to 2, so pipe finds none while open descriptors keep working.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::string thrown;
  int descriptors[2] = {-1, -1};
  try {
    make_pipe(descriptors);
  } catch (const std::string& location) {
    thrown = location;
  }
  // Restored before the expectation, so that reporting a failure does not run under the tight
  // limit.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(thrown, "lattice/core/usys_network,941");
}

}  // namespace
