// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading the Transport header's port ranges and the server's RTP socket: the
// negotiation itself is exercised through SETUP in the session tests.
#include "server/rtsp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// result is the expected return value: 1 when a number was taken from the text, 0 when the call
// refuses it and leaves its output alone.
struct range_case {
  const char* name;
  const char* text;
  const char* key;
  int result;
  uint16_t number;  // 77 when the output must stay untouched
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing row would be
// printed as raw bytes.
void PrintTo(const range_case& row, std::ostream* out) { *out << row.name; }

class ParseRangeStartTest : public testing::TestWithParam<range_case> {};

sockaddr_storage loopback(uint16_t port) {
  sockaddr_storage address{};
  auto& in = reinterpret_cast<sockaddr_in&>(address);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

TEST_P(ParseRangeStartTest, NumberBeforeTheHyphen) {
  const range_case& row = GetParam();
  uint16_t number = 77;
  EXPECT_EQ(parse_range_start(row.text, row.key, number), row.result);
  EXPECT_EQ(number, row.number);
}

// 70000 keeps its low 16 bits, 70000 - 65536 = 4464, while 2^32 is first held at 2^31 - 1, whose
// low 16 bits are 65535. Text after the key that is no number still counts as found and gives 0; a
// missing key, a missing hyphen or nothing before the hyphen is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseRangeStartTest,
    testing::Values(
        range_case{"PortPair", "RTP/AVP;unicast;client_port=5000-5001", "client_port=", 1, 5000},
        range_case{"NoSecondPort", "RTP/AVP;unicast;client_port=5000", "client_port=", 0, 77},
        range_case{"NothingBeforeTheHyphen", "RTP/AVP;client_port=-5001", "client_port=", 0, 77},
        range_case{"KeyMissing", "RTP/AVP/TCP;unicast;interleaved=0-1", "client_port=", 0, 77},
        range_case{"NotANumber", "RTP/AVP;client_port=abc-def", "client_port=", 1, 0},
        range_case{"TruncatedTo16Bits", "RTP/AVP;client_port=70000-70001", "client_port=", 1, 4464},
        // 2^32 saturates to 2^31 - 1 first, as strtol does on 32-bit boards.
        range_case{"BeyondThirtyTwoBitsSaturates", "RTP/AVP;client_port=4294967296-4294967297",
                   "client_port=", 1, 65535},
        range_case{"HyphenBeforeTheKeyIgnored", "RTP/AVP-x;unicast;client_port=6970-6971",
                   "client_port=", 1, 6970},
        range_case{"Channels", "RTP/AVP/TCP;unicast;interleaved=300-301", "interleaved=", 1, 300},
        range_case{"FirstOccurrence", "interleaved=2-3;interleaved=4-5", "interleaved=", 1, 2}),
    [](const testing::TestParamInfo<range_case>& info) { return info.param.name; });

TEST(OpenRtpSocketTest, EvenPortInRangeConnectedToTheClient) {
  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage client = loopback(0);
  // The length is that of the IPv4 address inside the larger storage. Port 0 lets the kernel pick
  // a free port, and getsockname then writes it into client, which open_rtp_socket needs as its
  // destination.
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&client), sizeof(sockaddr_in)), 0);
  socklen_t length = sizeof client;
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&client), &length);

  for (int round = 0; round < 20; ++round) {
    uint16_t port = 0;
    const int socket = open_rtp_socket(loopback(0), client, port);
    ASSERT_GE(socket, 0);
    EXPECT_EQ(port % 2, 0);
    EXPECT_GE(port, rtp_server_port_min);
    EXPECT_LE(port, rtp_server_port_max);

    // send names no destination, so it works only because the socket came back connected to the
    // client.
    ASSERT_EQ(::send(socket, "rtp", 3, 0), 3);
    char bytes[8];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ASSERT_EQ(::recvfrom(receiver, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&from),
                         &from_length),
              3);
    // The source port seen by the receiver proves that the reported port is the one really bound.
    EXPECT_EQ(ntohs(from.sin_port), port);
    // Not inherited by programs the host starts; nothing to park in it.
    EXPECT_NE(fcntl(socket, F_GETFD) & FD_CLOEXEC, 0);
    int receive_buffer = 0;
    socklen_t length = sizeof receive_buffer;
    ::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receive_buffer, &length);
    // Linux reports twice the size requested for SO_RCVBUF, so this limit applies to the doubled
    // figure.
    EXPECT_LE(receive_buffer, 4608);
    ::close(socket);
  }
  ::close(receiver);
}

TEST(OpenRtpSocketTest, GivesUpWhenNoPortBinds) {
  // With ip_nonlocal_bind set, the foreign address would bind and the failure path would not be
  // reached. An unreadable file counts as not set.
  std::ifstream nonlocal("/proc/sys/net/ipv4/ip_nonlocal_bind");
  int allowed = 0;
  if (nonlocal >> allowed && allowed != 0)
    GTEST_SKIP() << "this system binds to addresses it does not own";
  // A documentation address no interface carries: every bind fails.
  sockaddr_storage foreign{};
  auto& in = reinterpret_cast<sockaddr_in&>(foreign);
  in.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.1", &in.sin_addr);
  // A recognisable start value shows that a failed call leaves the output alone.
  uint16_t port = 1234;
  EXPECT_EQ(open_rtp_socket(foreign, loopback(5000), port), -1);
  EXPECT_EQ(port, 1234);
}
