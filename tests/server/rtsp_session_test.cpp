// SPDX-License-Identifier: LGPL-2.1-or-later
// The RTSP session over real loopback connections: replies byte for byte where
// clients depend on them, the state machine, the viewer limit and the sinks
// that SETUP and TEARDOWN add and remove.
#include "server/rtsp_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "rtsp_loopback.h"
#include "server/stream_settings.h"

using rtsp_loopback::client;
using rtsp_loopback::request_text;
using rtsp_loopback::response;
using rtsp_loopback::server;

namespace {

// Starts a real server for a test, talks to it with raw clients and checks replies, viewer counts,
// UDP ports and the end of connections. Clients are declared after the server, so they close
// first, as the fixture requires. Process-wide settings such as the transport mode and the client
// limits are changed before the server starts and put back once it has gone. The pump thread
// counts viewers, so a change that follows SETUP or TEARDOWN is waited for with eventually. Tables
// of rows cover the state machine, the transports, the ways a session ends and incoming RTCP
// frames.
const char* const setup_udp = "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n";

// A settings change undone at the end of the test.
struct transport_mode {
  // The initialiser saves the old mode before the body overwrites it.
  explicit transport_mode(int32_t mode) : saved(rtp_transport_mode) { rtp_transport_mode = mode; }
  ~transport_mode() { rtp_transport_mode = saved; }
  int32_t saved;
};

// Probes by trying to bind the port: only EADDRINUSE counts as taken, and any other failure reads
// as free.
bool udp_port_taken(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is read in the same expression, before close can overwrite it.
  const bool taken =
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// The head with the Date line taken out, which is the only part that varies.
std::string head_without_date(const response& r) {
  std::string head = r.head;
  const size_t at = head.find("\r\nDate: ");
  // The position found is that of the CR LF before Date, so the count runs from the D to just past
  // the line's own CR LF: a line of 35 characters removes 37, and the line before keeps its
  // ending.
  if (at != std::string::npos) head.erase(at + 2, head.find("\r\n", at + 2) - at);
  return head;
}

// The C locale of the test reads English names, as the header must carry.
bool is_protocol_date(const std::string& text) {
  tm parts{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  // strptime also takes days and hours of one digit, so the fixed length of 29 is what demands the
  // leading zeros; the end check refuses trailing text.
  return end && *end == 0 && text.size() == 29;
}

// The server port P of "<prefix>;server_port=P-Q" when Q is P + 1, P even and
// in the server's range; -1 otherwise.
int server_port_of(const std::string& transport, const std::string& prefix) {
  const std::string lead = prefix + ";server_port=";
  if (transport.compare(0, lead.size(), lead) != 0) return -1;
  const std::string ports = transport.substr(lead.size());
  const size_t dash = ports.find('-');
  // Only digits and dashes may follow, so another parameter after the ports gives -1 and letters
  // do not reach std::stoi, which can throw on them.
  if (dash == std::string::npos || ports.find_first_not_of("0123456789-") != std::string::npos)
    return -1;
  const int first = std::stoi(ports.substr(0, dash));
  const int second = std::stoi(ports.substr(dash + 1));
  // For example 2000-2001 gives 2000, while 2001-2002 gives -1 because its first port is odd, and
  // 2000-2002 because the ports are not neighbours.
  const bool fits = second == first + 1 && first % 2 == 0 && first >= 1026 && first <= 32766;
  return fits ? first : -1;
}

}  // namespace

TEST(RtspSessionTest, OptionsRepliesWithPublicListAndNoSession) {
  server s;
  client c(s.port);
  const response r = c.request(request_text("OPTIONS", 1));
  // The server writes fields in byte order, so this literal pins their order as well as their
  // values.
  EXPECT_EQ(head_without_date(r),
            "RTSP/1.0 200 OK\r\n"
            "CSeq: 1\r\n"
            "Content-Length: 0\r\n"
            "Public: DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, SET_PARAMETER, GET_PARAMETER\r\n"
            "Server: zorvex\r\n"
            "\r\n");
  EXPECT_TRUE(is_protocol_date(r["Date"])) << r["Date"];
}

// No parameter sets are stored here, and the server fixture clears them when it ends, so an
// earlier test cannot leave any behind.
TEST(RtspSessionTest, DescribeBeforeParameterSetsIsUnavailable) {
  server s;
  client c(s.port);
  const response r = c.request(request_text("DESCRIBE", 2));
  EXPECT_EQ(r.status_line, "RTSP/1.0 503 Service Unavailable");
  EXPECT_EQ(r["Content-Length"], "0");
}

// Walks one session through its whole life on one connection. TEARDOWN is answered before the
// server closes, so the reply is read first and the end of the stream after it.
TEST(RtspSessionTest, DescribeSetupPlayTeardown) {
  server s;
  rtsp_loopback::store_parameter_sets();
  client c(s.port);

  const response describe = c.request(request_text("DESCRIBE", 1, "Accept: application/sdp\r\n"));
  EXPECT_EQ(describe.status_line, "RTSP/1.0 200 OK");
  EXPECT_EQ(describe["Content-Type"], "application/sdp");
  EXPECT_EQ(describe["Content-Length"], std::to_string(describe.body.size()));
  EXPECT_EQ(describe.body.rfind("v=0\r\no=- ", 0), 0u) << describe.body;
  EXPECT_NE(describe.body.find(" IN IP4 127.0.0.1\r\n"), std::string::npos);
  // These are the three bytes after the first of the stored SPS, in hex: 0x42, 0xC0, 0x1F.
  EXPECT_NE(describe.body.find("profile-level-id=42C01F;"), std::string::npos);
  EXPECT_FALSE(describe.has("Session"));

  const response setup = c.request(request_text("SETUP", 2, setup_udp));
  ASSERT_EQ(setup.status_line, "RTSP/1.0 200 OK");
  EXPECT_EQ(setup["Session"], "1;timeout=90");
  const int rtp_port = server_port_of(setup["Transport"], "RTP/AVP;unicast;client_port=5000-5001");
  ASSERT_GT(rtp_port, 0) << setup["Transport"];
  // Checked without waiting, as the port must be bound by the time the reply names it; the viewer
  // count follows on the pump thread.
  EXPECT_TRUE(udp_port_taken(static_cast<uint16_t>(rtp_port)));
  EXPECT_TRUE(rtsp_loopback::eventually([&] { return s.viewers() == 1; }));

  const response play = c.request(request_text("PLAY", 3, "Range: npt=0.000-\r\n"));
  EXPECT_EQ(play.status_line, "RTSP/1.0 200 OK");
  EXPECT_EQ(play["Session"], "1;timeout=90");
  EXPECT_FALSE(play.has("Range"));
  EXPECT_FALSE(play.has("RTP-Info"));

  const response teardown = c.request(request_text("TEARDOWN", 4));
  EXPECT_EQ(teardown.status_line, "RTSP/1.0 200 OK");
  EXPECT_EQ(teardown["Session"], "1;timeout=90");
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(rtsp_loopback::eventually([&] { return s.viewers() == 0; }));
  EXPECT_TRUE(
      rtsp_loopback::eventually([&] { return !udp_port_taken(static_cast<uint16_t>(rtp_port)); }));
}

// Each row: the methods sent in order on one connection and the status of each.
struct state_case {
  const char* name;
  std::vector<std::string> methods;
  // One status for each method, as the test indexes both lists with the same counter.
  std::vector<int> statuses;
};

void PrintTo(const state_case& row, std::ostream* out) { *out << row.name; }

class RtspStateTest : public testing::TestWithParam<state_case> {};

TEST_P(RtspStateTest, StatusOfEachRequest) {
  server s;
  rtsp_loopback::store_parameter_sets();
  client c(s.port);
  const state_case& row = GetParam();
  for (size_t i = 0; i < row.methods.size(); ++i) {
    // A SETUP without Transport also gets 455, which would hide whether the state was the cause.
    const std::string extra = row.methods[i] == "SETUP" ? setup_udp : "";
    const response r = c.request(request_text(row.methods[i], static_cast<int>(i + 1), extra));
    // Twelve characters are the 9 of the protocol and its space plus the three digits of the
    // status.
    EXPECT_EQ(r.status_line.substr(0, 12), "RTSP/1.0 " + std::to_string(row.statuses[i]))
        << row.methods[i] << " as request " << i + 1;
    EXPECT_EQ(r["CSeq"], std::to_string(i + 1));
  }
}

// PAUSE may be repeated and is accepted before PLAY, while a second PLAY in a row gets 455. A new
// DESCRIBE takes the session back to needing SETUP, so DescribeResetsState expects 455 for PLAY
// and PAUSE until it sets up again. A refused request leaves the state alone: SetupNeedsDescribe
// goes on normally after its first 455.
const state_case state_cases[] = {
    {"SetupNeedsDescribe", {"SETUP", "DESCRIBE", "SETUP"}, {455, 200, 200}},
    {"SecondSetupRefused", {"DESCRIBE", "SETUP", "SETUP"}, {200, 200, 455}},
    {"PlayNeedsSetup", {"PLAY", "DESCRIBE", "PLAY"}, {455, 200, 455}},
    {"PlayTwiceRefused", {"DESCRIBE", "SETUP", "PLAY", "PLAY"}, {200, 200, 200, 455}},
    {"PauseAndPlayAgain",
     {"DESCRIBE", "SETUP", "PLAY", "PAUSE", "PAUSE", "PLAY"},
     {200, 200, 200, 200, 200, 200}},
    {"PauseWhenReady", {"DESCRIBE", "SETUP", "PAUSE", "PLAY"}, {200, 200, 200, 200}},
    {"PauseNeedsSetup", {"PAUSE", "DESCRIBE", "PAUSE"}, {455, 200, 455}},
    {"DescribeResetsState",
     {"DESCRIBE", "SETUP", "PLAY", "DESCRIBE", "PLAY", "PAUSE", "SETUP", "PLAY"},
     {200, 200, 200, 200, 455, 455, 200, 200}},
    {"UnsupportedMethods", {"ANNOUNCE", "RECORD", "REDIRECT", "FETCH"}, {405, 405, 405, 405}},
    {"KeepAlivesInAnyState",
     {"GET_PARAMETER", "DESCRIBE", "SETUP", "SET_PARAMETER", "GET_PARAMETER", "OPTIONS"},
     {200, 200, 200, 200, 200, 200}},
};

INSTANTIATE_TEST_SUITE_P(Sequences, RtspStateTest, testing::ValuesIn(state_cases),
                         [](const testing::TestParamInfo<state_case>& info) {
                           // GoogleTest allows only letters, digits and underscores in these names
                           // and needs them to be unique, which binds the name column of the
                           // table.
                           return info.param.name;
                         });

TEST(RtspSessionTest, SessionHeaderOnlyFromSetupOn) {
  server s;
  rtsp_loopback::store_parameter_sets();
  client c(s.port);
  EXPECT_FALSE(c.request(request_text("OPTIONS", 1)).has("Session"));
  EXPECT_FALSE(c.request(request_text("DESCRIBE", 2)).has("Session"));
  // Refused, so no session is announced, but the connection stays described: the next SETUP
  // succeeds without another DESCRIBE.
  EXPECT_FALSE(
      c.request(request_text("SETUP", 3, "Transport: RTP/AVP;multicast\r\n")).has("Session"));
  EXPECT_EQ(c.request(request_text("SETUP", 4, setup_udp))["Session"], "1;timeout=90");
  EXPECT_EQ(c.request(request_text("GET_PARAMETER", 5))["Session"], "1;timeout=90");
  // A second connection is a second session.
  client other(s.port);
  other.request(request_text("DESCRIBE", 1));
  EXPECT_EQ(other.request(request_text("SETUP", 2, setup_udp))["Session"], "2;timeout=90");
}

TEST(RtspSessionTest, CSeqEchoedByteForByteAndNamesMatchExactly) {
  server s;
  rtsp_loopback::store_parameter_sets();
  client c(s.port);
  // The leading zeros would be lost if the number were parsed and printed again.
  EXPECT_EQ(c.request("OPTIONS * RTSP/1.0\r\nCSeq: 007\r\n\r\n")["CSeq"], "007");
  const response lower = c.request("OPTIONS * RTSP/1.0\r\ncseq: 8\r\n\r\n");
  EXPECT_EQ(lower.status_line, "RTSP/1.0 200 OK");
  EXPECT_FALSE(lower.has("CSeq"));
  EXPECT_FALSE(lower.has("cseq"));

  // Puts the session in the state that accepts SETUP, so the 455 below comes from the unmatched
  // Transport name and not from a missing DESCRIBE.
  c.request(request_text("DESCRIBE", 9));
  EXPECT_EQ(
      c.request(request_text("SETUP", 10, "transport: RTP/AVP;unicast;client_port=5000-5001\r\n"))
          .status_line,
      "RTSP/1.0 455 Method Not Valid in This State");
}

// A control character inside a header value or name would otherwise come
// back in the reply as header lines and an early end of the head of its own.
TEST(RtspSessionTest, ControlCharactersInAFieldAreRefusedAndNeverEchoed) {
  server s;
  rtsp_loopback::store_parameter_sets();
  // In the first row everything up to the CR LF is one CSeq value, so the field is dropped whole
  // and the text after its line feeds must not surface in the reply. The other two put the control
  // character in a later field, once in the value and once in the name.
  const char* const requests[] = {
      "OPTIONS * RTSP/1.0\r\nCSeq: 7\nX-Injected: yes\n\nFAKE BODY\r\n\r\n",
      "DESCRIBE rtsp://h/ RTSP/1.0\r\nCSeq: 8\r\nAccept: a\x01pplication/sdp\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\nX-Inj\x1b[1mected: 1\r\n\r\n",
  };
  client c(s.port);
  // The requests share one connection, so a 400 must neither close it nor leave bytes of the
  // refused request to be read as the next one.
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    const response r = c.request(request);
    EXPECT_EQ(r.status_line, "RTSP/1.0 400 Bad Request");
    EXPECT_EQ(r.head.find("Injected"), std::string::npos) << r.head;
    EXPECT_EQ(r.head.find("FAKE"), std::string::npos) << r.head;
    EXPECT_EQ(r.body, "");
  }
  // A clean CSeq of a refused request still comes back; the connection stays.
  EXPECT_EQ(c.request("OPTIONS * RTSP/1.0\r\nCSeq: 10\r\nX: a\x7f\r\n\r\n")["CSeq"], "10");
  EXPECT_EQ(c.request(request_text("OPTIONS", 11)).status_line, "RTSP/1.0 200 OK");
}

TEST(RtspSessionTest, ResponseFromClientIsDropped) {
  server s;
  client c(s.port);
  // If this were answered, that reply would be read first and the check for CSeq 4 would fail.
  c.send_text("RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
  const response r = c.request(request_text("OPTIONS", 4));
  EXPECT_EQ(r["CSeq"], "4");
  EXPECT_TRUE(c.quiet_for(100));
}

// Each row: transport mode, the Transport value, the status and the Transport
// of the response (followed by the server ports where the row says so).
struct transport_case {
  const char* name;
  // Goes into rtp_transport_mode: in the rows 0 is UDP unicast, 1 multicast, 2 interleaved on the
  // RTSP connection, 3 the client's choice, and 7 behaves like 0.
  int32_t mode;
  const char* transport;
  const char* status_line;
  // Empty for a refusal, since response gives an empty string for a header that is absent.
  const char* echoed;
  // The server's ports are known only at run time, so server_port_of checks them by rule instead
  // of the row spelling them out.
  bool server_ports = false;
};

void PrintTo(const transport_case& row, std::ostream* out) { *out << row.name; }

class RtspTransportTest : public testing::TestWithParam<transport_case> {};

TEST_P(RtspTransportTest, SetupAnswer) {
  const transport_case& row = GetParam();
  transport_mode mode(row.mode);
  char group[] = "239.1.2.3";
  // sizeof includes the terminator, so multicast_group holds a complete string. The buffer is
  // process-wide, which is why the end of the test empties it again.
  std::memcpy(multicast_group, group, sizeof group);
  server s;
  rtsp_loopback::store_parameter_sets();
  client c(s.port);
  c.request(request_text("DESCRIBE", 1));
  const response r =
      c.request(request_text("SETUP", 2, std::string("Transport: ") + row.transport + "\r\n"));
  EXPECT_EQ(r.status_line, row.status_line);
  if (row.server_ports) {
    EXPECT_GT(server_port_of(r["Transport"], row.echoed), 0) << r["Transport"];
  } else {
    EXPECT_EQ(r["Transport"], row.echoed);
  }
  multicast_group[0] = 0;
}

// Interleaved replies repeat the client's text but correct the pair to the channels in use: 4-9
// comes back as 4-5, with mode=play kept. Unicast UDP replies append the server ports, and
// multicast replies name the group, ports and ttl, which the request did not give. With mode 3 the
// first transport of a comma-separated list decides.
const transport_case transport_cases[] = {
    {"UdpUnicast", 0, "RTP/AVP;unicast;client_port=5000-5001", "RTSP/1.0 200 OK",
     "RTP/AVP;unicast;client_port=5000-5001", true},
    {"UdpNeedsClientPort", 0, "RTP/AVP/TCP;unicast;interleaved=0-1",
     "RTSP/1.0 461 Unsupported Transport", ""},
    {"UdpNeedsPortPair", 0, "RTP/AVP;unicast;client_port=5000",
     "RTSP/1.0 461 Unsupported Transport", ""},
    {"UdpRefusesPortZero", 0, "RTP/AVP;unicast;client_port=0-1",
     "RTSP/1.0 461 Unsupported Transport", ""},
    {"UdpRefusesMulticast", 0, "RTP/AVP;multicast", "RTSP/1.0 461 Unsupported Transport", ""},
    {"UdpNeedsUnicast", 0, "RTP/AVP;client_port=5000-5001", "RTSP/1.0 461 Unsupported Transport",
     ""},
    {"Interleaved", 2, "RTP/AVP/TCP;unicast;interleaved=0-1", "RTSP/1.0 200 OK",
     "RTP/AVP/TCP;unicast;interleaved=0-1"},
    {"InterleavedWideChannel", 2, "RTP/AVP/TCP;unicast;interleaved=300-301", "RTSP/1.0 200 OK",
     "RTP/AVP/TCP;unicast;interleaved=300-301"},
    {"InterleavedPairIsTheChannelsInUse", 2, "RTP/AVP/TCP;unicast;interleaved=4-9;mode=play",
     "RTSP/1.0 200 OK", "RTP/AVP/TCP;unicast;interleaved=4-5;mode=play"},
    {"InterleavedKeyFirst", 2, "interleaved=2-3;RTP/AVP/TCP;unicast", "RTSP/1.0 200 OK",
     "interleaved=2-3;RTP/AVP/TCP;unicast"},
    {"InterleavedNeedsChannels", 2, "RTP/AVP;unicast;client_port=5000-5001",
     "RTSP/1.0 461 Unsupported Transport", ""},
    {"Multicast", 1, "RTP/AVP;multicast", "RTSP/1.0 200 OK",
     "RTP/AVP;multicast;destination=239.1.2.3;port=3333-3334;ttl=16"},
    {"MulticastRefusesUnicast", 1, "RTP/AVP;unicast;client_port=5000-5001",
     "RTSP/1.0 461 Unsupported Transport", ""},
    {"OtherModesActAsUdp", 7, "RTP/AVP;unicast;client_port=6000-6001", "RTSP/1.0 200 OK",
     "RTP/AVP;unicast;client_port=6000-6001", true},
    // Mode 3: the transport the client asks for, with that transport's reply.
    {"EachClientUdp", 3, "RTP/AVP;unicast;client_port=6000-6001", "RTSP/1.0 200 OK",
     "RTP/AVP;unicast;client_port=6000-6001", true},
    {"EachClientTcp", 3, "RTP/AVP/TCP;unicast;interleaved=0-1", "RTSP/1.0 200 OK",
     "RTP/AVP/TCP;unicast;interleaved=0-1"},
    {"EachClientMulticast", 3, "RTP/AVP/UDP;multicast", "RTSP/1.0 200 OK",
     "RTP/AVP;multicast;destination=239.1.2.3;port=3333-3334;ttl=16"},
    {"EachClientFirstOfSeveral", 3,
     "RTP/AVP/TCP;unicast;interleaved=0-1,RTP/AVP;unicast;client_port=6000-6001", "RTSP/1.0 200 OK",
     "RTP/AVP/TCP;unicast;interleaved=0-1"},
    {"EachClientUdpNeedsClientPort", 3, "RTP/AVP;unicast", "RTSP/1.0 461 Unsupported Transport",
     ""},
};

INSTANTIATE_TEST_SUITE_P(Modes, RtspTransportTest, testing::ValuesIn(transport_cases),
                         [](const testing::TestParamInfo<transport_case>& info) {
                           return info.param.name;
                         });

TEST(RtspSessionTest, ViewerLimitRefusesDescribeUntilOneLeaves) {
  const uint32_t saved = max_clients;
  max_clients = 2;
  {
    server s;
    rtsp_loopback::store_parameter_sets();
    client first(s.port);
    client second(s.port);
    for (client* c : {&first, &second}) {
      c->request(request_text("DESCRIBE", 1));
      ASSERT_EQ(c->request(request_text("SETUP", 2, setup_udp)).status_line, "RTSP/1.0 200 OK");
    }
    // Both viewers must show in the count before the third client asks, because they are counted
    // on another thread.
    ASSERT_TRUE(rtsp_loopback::eventually([&] { return s.viewers() == 2; }));

    client third(s.port);
    EXPECT_EQ(third.request(request_text("DESCRIBE", 1)).status_line,
              "RTSP/1.0 453 Not Enough Bandwidth");
    // OPTIONS is not limited.
    EXPECT_EQ(third.request(request_text("OPTIONS", 2)).status_line, "RTSP/1.0 200 OK");

    first.request(request_text("TEARDOWN", 3));
    ASSERT_TRUE(rtsp_loopback::eventually([&] { return s.viewers() == 1; }));
    EXPECT_EQ(third.request(request_text("DESCRIBE", 3)).status_line, "RTSP/1.0 200 OK");
  }
  max_clients = saved;
}

// Seats are taken at SETUP: clients that all described the stream before
// any set up cannot get more seats than max_clients.
TEST(RtspSessionTest, SeatsAreTakenAtSetupWhateverDescribeSaw) {
  const uint32_t saved = max_clients;
  max_clients = 2;
  {
    server s;
    rtsp_loopback::store_parameter_sets();
    client a(s.port), b(s.port), c(s.port);
    // All three pass DESCRIBE while no seat is taken, so the refusal below can come only from
    // SETUP.
    for (client* each : {&a, &b, &c})
      ASSERT_EQ(each->request(request_text("DESCRIBE", 1)).status_line, "RTSP/1.0 200 OK");
    EXPECT_EQ(a.request(request_text("SETUP", 2, setup_udp)).status_line, "RTSP/1.0 200 OK");
    EXPECT_EQ(b.request(request_text("SETUP", 2, setup_udp)).status_line, "RTSP/1.0 200 OK");
    EXPECT_EQ(c.request(request_text("SETUP", 2, setup_udp)).status_line,
              "RTSP/1.0 453 Not Enough Bandwidth");
    // A second SETUP of a session (after a new DESCRIBE) keeps its seat.
    a.request(request_text("DESCRIBE", 3));
    // Both seats are in use at this point, so a request for a new one would get 453.
    EXPECT_EQ(a.request(request_text("SETUP", 4, setup_udp)).status_line, "RTSP/1.0 200 OK");
    a.request(request_text("TEARDOWN", 5));
    // No new DESCRIBE is needed, as the refused SETUP left this client described, and the seat is
    // free again once the TEARDOWN has been answered.
    EXPECT_EQ(c.request(request_text("SETUP", 3, setup_udp)).status_line, "RTSP/1.0 200 OK");
  }
  max_clients = saved;
  // Read after the server has gone: a seat still counted here would shrink the limit for later
  // tests.
  EXPECT_EQ(seats_taken(), 0u);
}

// A client that sets up and never plays loses its seat (and its connection)
// after the deadline; one that plays keeps it.
TEST(RtspSessionTest, SeatSetUpButNeverPlayedIsGivenBack) {
  server s(rtsp_idle_rule{100, 270, 10, 20, 1});
  rtsp_loopback::store_parameter_sets();
  client idle(s.port), viewer(s.port);
  for (client* each : {&idle, &viewer}) {
    each->request(request_text("DESCRIBE", 1));
    ASSERT_EQ(each->request(request_text("SETUP", 2, setup_udp)).status_line, "RTSP/1.0 200 OK");
  }
  ASSERT_EQ(viewer.request(request_text("PLAY", 3)).status_line, "RTSP/1.0 200 OK");
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(rtsp_loopback::eventually([] { return seats_taken() == 1; }));
  // A closed connection would wake poll as readable, so silence here shows that the viewer was
  // spared. Its media goes over UDP and does not disturb this check.
  EXPECT_TRUE(viewer.quiet_for(1500));
  EXPECT_EQ(viewer.request(request_text("GET_PARAMETER", 4)).status_line, "RTSP/1.0 200 OK");
}

// One address, or all together, cannot open more connections than the
// budget: the next one is closed as soon as it is accepted.
TEST(RtspSessionTest, ConnectionsBeyondTheBudgetAreClosedAtOnce) {
  // In each row one limit is 2 and the other is out of reach, so only the limit under test can
  // refuse the third connection.
  const struct {
    const char* name;
    uint32_t in_all;
    uint32_t per_address;
  } cases[] = {{"per address", 64, 2}, {"in all", 2, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t saved_all = max_connections, saved_address = max_connections_per_address;
    max_connections = c.in_all;
    max_connections_per_address = c.per_address;
    {
      server s;
      std::unique_ptr<client> first(new client(s.port));
      client second(s.port);
      // connect succeeds as soon as the system queues the connection; a reply proves that the
      // server has taken it in before the third arrives.
      EXPECT_EQ(first->request(request_text("OPTIONS", 1)).status_line, "RTSP/1.0 200 OK");
      EXPECT_EQ(second.request(request_text("OPTIONS", 1)).status_line, "RTSP/1.0 200 OK");
      client third(s.port);
      EXPECT_TRUE(third.closed_by_server());
      // Once one leaves, there is room again.
      first.reset();
      // The server learns of the close only when its reactor sees the end of the stream, so a
      // fourth client that came at once could still be refused.
      ASSERT_TRUE(rtsp_loopback::eventually([&] { return s.connections() == 1; }));
      client fourth(s.port);
      EXPECT_EQ(fourth.request(request_text("OPTIONS", 1)).status_line, "RTSP/1.0 200 OK");
    }
    max_connections = saved_all;
    max_connections_per_address = saved_address;
  }
}

TEST(RtspSessionTest, SetupAfterNewDescribeReplacesTheSink) {
  server s;
  rtsp_loopback::store_parameter_sets();
  client c(s.port);
  c.request(request_text("DESCRIBE", 1));
  const int first = server_port_of(c.request(request_text("SETUP", 2, setup_udp))["Transport"],
                                   "RTP/AVP;unicast;client_port=5000-5001");
  ASSERT_GT(first, 0);
  c.request(request_text("PLAY", 3));
  c.request(request_text("DESCRIBE", 4));
  const int second = server_port_of(
      c.request(request_text("SETUP", 5,
                             "Transport: RTP/AVP;unicast;client_port=6000-6001\r\n"))["Transport"],
      "RTP/AVP;unicast;client_port=6000-6001");
  ASSERT_GT(second, 0);
  // The first port may have been freed in time to be drawn again.
  if (first != second) {
    EXPECT_TRUE(
        rtsp_loopback::eventually([&] { return !udp_port_taken(static_cast<uint16_t>(first)); }));
  }
  EXPECT_TRUE(udp_port_taken(static_cast<uint16_t>(second)));
  // One, not two: the new sink takes the place of the old one.
  EXPECT_TRUE(rtsp_loopback::eventually([&] { return s.viewers() == 1; }));
}

// Each mode counts its viewer until the connection ends, however it ends.
struct ending_case {
  const char* name;
  int32_t mode;
  const char* transport;
  const char* last_request;  // null: the client just closes
};

void PrintTo(const ending_case& row, std::ostream* out) { *out << row.name; }

class RtspEndingTest : public testing::TestWithParam<ending_case> {};

TEST_P(RtspEndingTest, ViewerRemoved) {
  const ending_case& row = GetParam();
  transport_mode mode(row.mode);
  server s;
  rtsp_loopback::store_parameter_sets();
  {
    // The destructor closes the socket at the end of this block, while the server still runs; for
    // rows without a last request that is the whole ending.
    client c(s.port);
    c.request(request_text("DESCRIBE", 1));
    ASSERT_EQ(
        c.request(request_text("SETUP", 2, std::string("Transport: ") + row.transport + "\r\n"))
            .status_line,
        "RTSP/1.0 200 OK");
    c.request(request_text("PLAY", 3));
    // Without this wait the final check for 0 could pass before the viewer was ever counted.
    ASSERT_TRUE(rtsp_loopback::eventually([&] { return s.viewers() == 1; }));
    if (row.last_request) {
      EXPECT_EQ(c.request(request_text(row.last_request, 4)).status_line, "RTSP/1.0 200 OK");
      EXPECT_TRUE(c.closed_by_server());
    }
  }
  EXPECT_TRUE(rtsp_loopback::eventually([&] { return s.viewers() == 0; }));
}

// Three modes, each ended once by TEARDOWN and once by a plain close.
INSTANTIATE_TEST_SUITE_P(
    Modes, RtspEndingTest,
    testing::Values(
        ending_case{"UdpTeardown", 0, "RTP/AVP;unicast;client_port=5000-5001", "TEARDOWN"},
        ending_case{"UdpClientCloses", 0, "RTP/AVP;unicast;client_port=5000-5001", nullptr},
        ending_case{"InterleavedTeardown", 2, "RTP/AVP/TCP;unicast;interleaved=0-1", "TEARDOWN"},
        ending_case{"InterleavedClientCloses", 2, "RTP/AVP/TCP;unicast;interleaved=0-1", nullptr},
        ending_case{"MulticastTeardown", 1, "RTP/AVP;multicast", "TEARDOWN"},
        ending_case{"MulticastClientCloses", 1, "RTP/AVP;multicast", nullptr}),
    [](const testing::TestParamInfo<ending_case>& info) { return info.param.name; });

// With no descriptor left for the UDP socket SETUP fails with 500, creates no
// sink and leaves the session described, so the same SETUP works later. The
// limit is lowered only around the one request: the sanitizers need free
// descriptors for some of their own checks.
TEST(RtspSessionTest, SetupWithoutUdpSocketIsAnInternalError) {
  server s;
  rtsp_loopback::store_parameter_sets();
  client c(s.port);
  c.request(request_text("DESCRIBE", 1));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free descriptor. Used as the limit, it bars that number and those above
  // it: if 12 is free, new descriptors may only be 0 to 11, which are taken. Descriptors already
  // open keep working, so the connection can still carry the request.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  // Only the soft limit changes; a lowered hard limit could not be raised again without
  // privileges.
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const response refused = c.request(request_text("SETUP", 2, setup_udp));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(refused.status_line, "RTSP/1.0 500 Internal Server Error");
  EXPECT_FALSE(refused.has("Transport"));
  EXPECT_FALSE(refused.has("Session"));
  EXPECT_EQ(s.viewers(), 0u);
  const response accepted = c.request(request_text("SETUP", 3, setup_udp));
  EXPECT_EQ(accepted.status_line, "RTSP/1.0 200 OK");
  EXPECT_EQ(accepted["Session"], "1;timeout=90");
}

namespace {

// The inbox of a session's sink, fetched on the pump thread that owns the
// registry; null when the session has no sink or the sink none.
usys_smartptr<rtcp_inbox> inbox_of(uint32_t session) {
  // The registry is read inside run, on the pump thread, and only a counted pointer to the inbox
  // crosses back through the promise. The caller can therefore keep the inbox even if the sink is
  // removed meanwhile.
  struct fetch : usys_task {
    explicit fetch(uint32_t id) : id(id) {}
    void run() override {
      const auto entry = main_stream().hub.sinks.find(id);
      found.set_value(entry == main_stream().hub.sinks.end() || !entry->second
                          ? usys_smartptr<rtcp_inbox>()
                          : entry->second->inbox);
    }
    uint32_t id;
    std::promise<usys_smartptr<rtcp_inbox>> found;
  };
  usys_smartptr<fetch> task(new fetch(session));
  std::future<usys_smartptr<rtcp_inbox>> found = task->found.get_future();
  // The count lives in the task, so a second smart pointer can be made from the raw one; the local
  // pointer keeps the task and its promise alive until get returns.
  post_sink_task(usys_smartptr<usys_task>(task.get()));
  return found.get();
}

std::string interleaved_frame(uint8_t channel, const std::string& payload) {
  // Built from a list of characters, not a C string, because the channel and length bytes may be
  // zero. The length goes high byte first: 8 gives 0x00 0x08, and 300 gives 0x01 0x2C.
  return std::string{'$', char(channel), char(payload.size() >> 8), char(payload.size())} + payload;
}

struct inbox_case {
  const char* name;
  int32_t mode;
  const char* transport;
  bool reads;  // the sink has an inbox, which takes its RTCP channel's frames
  // The channel after the first of the pair, in one byte: 255-256 wraps to 0.
  uint8_t rtcp_channel;
};

void PrintTo(const inbox_case& row, std::ostream* out) { *out << row.name; }

class RtspInterleavedRtcpTest : public testing::TestWithParam<inbox_case> {};

}  // namespace

// A frame on the channel after the sink's reaches the sink's inbox, where the
// pump reads it; frames on the RTP channel or others, and one too large to
// keep (counted as refused), do not, and requests go on being answered. A UDP
// sink has no inbox.
TEST_P(RtspInterleavedRtcpTest, FramesOnTheRtcpChannelReachTheSink) {
  const inbox_case& row = GetParam();
  transport_mode mode(row.mode);
  server s;
  rtsp_loopback::store_parameter_sets();
  client c(s.port);
  c.request(request_text("DESCRIBE", 1));
  ASSERT_EQ(c.request(request_text("SETUP", 2, std::string("Transport: ") + row.transport + "\r\n"))
                .status_line,
            "RTSP/1.0 200 OK");
  ASSERT_EQ(c.request(request_text("PLAY", 3)).status_line, "RTSP/1.0 200 OK");
  const usys_smartptr<rtcp_inbox> inbox = inbox_of(1);
  ASSERT_EQ(static_cast<bool>(inbox), row.reads);

  // The explicit length is needed because the third byte is zero and would end a plain C string.
  const std::string report("\x80\xC9\x00\x01\x01\x02\x03\x04", 8);
  const uint8_t rtp_channel = uint8_t(row.rtcp_channel - 1);
  // The frame to keep is sent last, so if an earlier one had been stored, the first take would
  // return that one instead, or the second take would not come back empty.
  c.send_text(
      interleaved_frame(rtp_channel, report) +
      interleaved_frame(uint8_t(row.rtcp_channel + 1), report) +
      interleaved_frame(row.rtcp_channel, std::string(rtcp_inbox::largest_packet + 4, 'x')) +
      interleaved_frame(row.rtcp_channel, report));
  // Answered once the frames before it have been handled.
  EXPECT_EQ(c.request(request_text("OPTIONS", 4)).status_line, "RTSP/1.0 200 OK");
  // The UDP row ends here, having shown that such frames do not upset the request that follows
  // them.
  if (!inbox) return;
  uint8_t packet[rtcp_inbox::largest_packet];
  ASSERT_EQ(inbox->take(packet, sizeof packet), report.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet), report.size()), report);
  EXPECT_EQ(inbox->take(packet, sizeof packet), 0u);
  // Only the oversized frame counts as refused; the two on other channels are passed over without
  // being counted.
  EXPECT_EQ(inbox->take_refused(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RtspInterleavedRtcpTest,
    testing::Values(inbox_case{"Interleaved", 2, "RTP/AVP/TCP;unicast;interleaved=0-1", true, 1},
                    inbox_case{"EachClientTcp", 3, "RTP/AVP/TCP;unicast;interleaved=6-7", true, 7},
                    inbox_case{"ChannelPairWraps", 2, "RTP/AVP/TCP;unicast;interleaved=255-256",
                               true, 0},
                    inbox_case{"Udp", 0, "RTP/AVP;unicast;client_port=5000-5001", false, 1}),
    [](const testing::TestParamInfo<inbox_case>& info) { return info.param.name; });
