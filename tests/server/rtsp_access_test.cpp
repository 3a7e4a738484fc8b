// SPDX-License-Identifier: LGPL-2.1-or-later
// The gate of the RTSP server: which requests need credentials, what a 401
// carries, and through real sessions on loopback the pacing of failed
// attempts with a reactor timer, replies that keep their order behind a held
// one, and a closed gate.
#include "server/rtsp_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "rtsp_loopback.h"
#include "tests/support/md5_hex.h"
#include "util/encoding.h"
#include "util/md5.h"

using rtsp_loopback::client;
using rtsp_loopback::request_text;
using rtsp_loopback::response;
using rtsp_loopback::server;

namespace {

const char* const request_uri = "rtsp://127.0.0.1/";  // what request_text sends
constexpr uint32_t loopback = 0x7F000001;

using test_support::md5_hex;

digest_credentials camera_users() {
  const std::string line = "viewer:camera:" + md5_hex("viewer:camera:secret") + "\n";
  digest_credentials credentials;
  parse_credentials(line.data(), line.size(), credentials);
  return credentials;
}

usys_smartptr<rtsp_access> gate(uint32_t lifetime = 60, const pacing_rule& rule = pacing_rule()) {
  return usys_smartptr<rtsp_access>(new rtsp_access(camera_users(), lifetime, rule));
}

// The nonce of a challenge, or empty.
std::string nonce_of(const std::string& challenge) {
  const std::string lead = "nonce=\"";
  const size_t at = challenge.find(lead);
  if (at == std::string::npos) return std::string();
  const size_t end = challenge.find('"', at + lead.size());
  return challenge.substr(at + lead.size(), end - at - lead.size());
}

// An Authorization header line for the request, computed as RFC 2617 says.
std::string authorization_line(const std::string& nonce, const std::string& method,
                               const std::string& password = "secret") {
  const std::string ha1 = md5_hex("viewer:camera:" + password);
  const std::string response =
      md5_hex(ha1 + ":" + nonce + ":" + md5_hex(method + ":" + request_uri));
  return "Authorization: Digest username=\"viewer\", realm=\"camera\", nonce=\"" + nonce +
         "\", uri=\"" + request_uri + "\", response=\"" + response + "\"\r\n";
}

rtsp_header request_of(int32_t method, const std::string& authorization = "") {
  rtsp_header r;
  r.kind = TEXT_PROTOCOL::kind_request;
  r.method = method;
  r.uri = request_uri;
  if (!authorization.empty()) r.set_header("Authorization", authorization);
  return r;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- the decision ------------------------------------------------------------

TEST(RtspAccess, EveryMethodButOptionsNeedsCredentials) {
  usys_smartptr<rtsp_access> access = gate();
  for (int32_t method = rtsp_method_unknown; method < rtsp_method_name_count; ++method) {
    const rtsp_access::outcome expected = method == rtsp_method_options
                                              ? rtsp_access::outcome::admit
                                              : rtsp_access::outcome::challenge;
    EXPECT_EQ(access->decide(request_of(method), loopback, 1, 1000).kind, expected)
        << rtsp_method_names[method];
  }
  EXPECT_EQ(access->pacing().tracked(), 0u);  // asking is no failed attempt
}

TEST(RtspAccess, RightCredentialsAdmitAndWrongOnesAreCounted) {
  usys_smartptr<rtsp_access> access = gate();
  const std::string nonce = nonce_of(access->challenge(loopback, 1, false));
  auto value = [&](const std::string& method, const std::string& password) {
    std::string line = authorization_line(nonce, method, password);
    line = line.substr(std::string("Authorization: ").size());
    return line.substr(0, line.size() - 2);
  };
  EXPECT_EQ(
      access
          ->decide(request_of(rtsp_method_describe, value("DESCRIBE", "secret")), loopback, 2, 2000)
          .kind,
      rtsp_access::outcome::admit);
  EXPECT_EQ(
      access
          ->decide(request_of(rtsp_method_teardown, value("TEARDOWN", "secret")), loopback, 2, 2000)
          .kind,
      rtsp_access::outcome::admit);
  const rtsp_access::decision wrong = access->decide(
      request_of(rtsp_method_describe, value("DESCRIBE", "guess")), loopback, 2, 2000);
  EXPECT_EQ(wrong.kind, rtsp_access::outcome::refuse);
  EXPECT_EQ(wrong.delay_ms, 0u);
  EXPECT_EQ(access->pacing().tracked(), 1u);
  // An unknown method's name is not kept, so even the right password fails.
  EXPECT_EQ(
      access->decide(request_of(rtsp_method_unknown, value("FETCH", "secret")), loopback, 2, 2000)
          .kind,
      rtsp_access::outcome::refuse);
  // The nonce has expired, the response is right: stale, not counted.
  EXPECT_EQ(access
                ->decide(request_of(rtsp_method_describe, value("DESCRIBE", "secret")), loopback,
                         62, 62000)
                .kind,
            rtsp_access::outcome::stale);
}

TEST(RtspAccess, ClosedGateRefusesEvenOptions) {
  usys_smartptr<rtsp_access> closed(new rtsp_access());
  EXPECT_TRUE(closed->closed());
  EXPECT_EQ(closed->decide(request_of(rtsp_method_options), loopback, 1, 1000).kind,
            rtsp_access::outcome::challenge);
  EXPECT_EQ(closed->challenge(loopback, 1, false).rfind("Digest realm=\"vlrtsp\", nonce=\"", 0),
            0u);
}

// ---- through sessions on loopback ----------------------------------------------

TEST(RtspAccessSession, OptionsIsOpenAndDescribeGetsAChallengeOnTheSameConnection) {
  server s(rtsp_idle_rule(), gate());
  rtsp_loopback::store_parameter_sets();
  client c(s.port);
  EXPECT_EQ(c.request(request_text("OPTIONS", 1)).status_line, "RTSP/1.0 200 OK");
  const response challenge = c.request(request_text("DESCRIBE", 2));
  EXPECT_EQ(challenge.status_line, "RTSP/1.0 401 Unauthorized");
  EXPECT_EQ(challenge["CSeq"], "2");
  EXPECT_EQ(challenge["Content-Length"], "0");
  const std::string value = challenge["WWW-Authenticate"];
  const std::string nonce = nonce_of(value);
  EXPECT_EQ(value, "Digest realm=\"camera\", nonce=\"" + nonce + "\", algorithm=MD5");
  EXPECT_EQ(nonce.size(), 56u);
  // The connection stays open: the client answers the challenge on it.
  const response described =
      c.request(request_text("DESCRIBE", 3, authorization_line(nonce, "DESCRIBE")));
  EXPECT_EQ(described.status_line, "RTSP/1.0 200 OK");
  EXPECT_EQ(described.body.rfind("v=0\r\n", 0), 0u);
}

TEST(RtspAccessSession, EachRequestNeedsItsOwnCredentials) {
  server s(rtsp_idle_rule(), gate());
  rtsp_loopback::store_parameter_sets();
  client c(s.port);
  const std::string nonce = nonce_of(c.request(request_text("DESCRIBE", 1))["WWW-Authenticate"]);
  const std::string transport = "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n";
  EXPECT_EQ(
      c.request(request_text("DESCRIBE", 2, authorization_line(nonce, "DESCRIBE"))).status_line,
      "RTSP/1.0 200 OK");
  EXPECT_EQ(c.request(request_text("SETUP", 3, transport + authorization_line(nonce, "SETUP")))
                .status_line,
            "RTSP/1.0 200 OK");
  // The session is set up, but a request without credentials is refused,
  // and the refusal carries the session like any reply.
  const response bare = c.request(request_text("PLAY", 4));
  EXPECT_EQ(bare.status_line, "RTSP/1.0 401 Unauthorized");
  EXPECT_EQ(bare["Session"], "1;timeout=90");
  // Credentials made for another method do not count for this one.
  EXPECT_EQ(c.request(request_text("PLAY", 5, authorization_line(nonce, "SETUP"))).status_line,
            "RTSP/1.0 401 Unauthorized");
  EXPECT_EQ(c.request(request_text("PLAY", 6, authorization_line(nonce, "PLAY"))).status_line,
            "RTSP/1.0 200 OK");
}

TEST(RtspAccessSession, ExpiredNonceIsStaleAndANewOneIsAccepted) {
  server s(rtsp_idle_rule(), gate(1));
  rtsp_loopback::store_parameter_sets();
  client c(s.port);
  const std::string nonce = nonce_of(c.request(request_text("DESCRIBE", 1))["WWW-Authenticate"]);
  const std::string replayed = authorization_line(nonce, "DESCRIBE");
  EXPECT_EQ(c.request(request_text("DESCRIBE", 2, replayed)).status_line, "RTSP/1.0 200 OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const response stale = c.request(request_text("DESCRIBE", 3, replayed));
  EXPECT_EQ(stale.status_line, "RTSP/1.0 401 Unauthorized");
  const std::string value = stale["WWW-Authenticate"];
  EXPECT_EQ(value.substr(value.size() - 12), ", stale=TRUE") << value;
  const std::string fresh = nonce_of(value);
  EXPECT_NE(fresh, nonce);
  EXPECT_EQ(
      c.request(request_text("DESCRIBE", 4, authorization_line(fresh, "DESCRIBE"))).status_line,
      "RTSP/1.0 200 OK");
}

// With a short rule: two free failures, then 300 ms each, closed at the
// fourth. The held replies wait on a timer, so another connection is
// answered at once meanwhile.
TEST(RtspAccessSession, FailedAttemptsArePacedByATimerAndTheConnectionClosed) {
  pacing_rule rule;
  rule.free_failures = 2;
  rule.delay_ms = 300;
  rule.close_after = 4;
  server s(rtsp_idle_rule(), gate(60, rule));
  rtsp_loopback::store_parameter_sets();
  client guesser(s.port), other(s.port);
  const std::string nonce =
      nonce_of(guesser.request(request_text("DESCRIBE", 1))["WWW-Authenticate"]);
  const std::string guess = authorization_line(nonce, "DESCRIBE", "guess");
  for (int i = 1; i <= 4; ++i) {
    const auto start = std::chrono::steady_clock::now();
    guesser.send_text(request_text("DESCRIBE", 1 + i, guess));
    if (i >= 3) {
      // The guesser's answer is held; the other connection is not.
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_EQ(other.request(request_text("OPTIONS", i)).status_line, "RTSP/1.0 200 OK");
      EXPECT_LT(seconds_since(asked), 0.15) << "guess " << i;
    }
    response r;
    ASSERT_TRUE(guesser.read_response(r)) << "guess " << i;
    const double waited = seconds_since(start);
    EXPECT_EQ(r.status_line, "RTSP/1.0 401 Unauthorized");
    EXPECT_EQ(r["CSeq"], std::to_string(1 + i));
    if (i <= 2)
      EXPECT_LT(waited, 0.15) << "guess " << i;
    else
      EXPECT_GE(waited, 0.28) << "guess " << i;
  }
  EXPECT_TRUE(guesser.closed_by_server());
}

TEST(RtspAccessSession, RequestsBehindAHeldReplyAreAnsweredInOrder) {
  pacing_rule rule;
  rule.free_failures = 0;
  rule.delay_ms = 200;
  server s(rtsp_idle_rule(), gate(60, rule));
  rtsp_loopback::store_parameter_sets();
  client c(s.port);
  const std::string nonce = nonce_of(c.request(request_text("DESCRIBE", 1))["WWW-Authenticate"]);
  // One segment: a wrong guess (held), then an OPTIONS and a good DESCRIBE.
  c.send_text(request_text("DESCRIBE", 2, authorization_line(nonce, "DESCRIBE", "guess")) +
              request_text("OPTIONS", 3) +
              request_text("DESCRIBE", 4, authorization_line(nonce, "DESCRIBE")));
  const auto start = std::chrono::steady_clock::now();
  response held, options, described;
  ASSERT_TRUE(c.read_response(held));
  EXPECT_GE(seconds_since(start), 0.15);
  ASSERT_TRUE(c.read_response(options));
  ASSERT_TRUE(c.read_response(described));
  EXPECT_EQ(held["CSeq"], "2");
  EXPECT_EQ(held.status_line, "RTSP/1.0 401 Unauthorized");
  EXPECT_EQ(options["CSeq"], "3");
  EXPECT_EQ(options.status_line, "RTSP/1.0 200 OK");
  EXPECT_EQ(described["CSeq"], "4");
  EXPECT_EQ(described.status_line, "RTSP/1.0 200 OK");
}

TEST(RtspAccessSession, TooManyRequestsBehindAHeldReplyCloseTheConnection) {
  pacing_rule rule;
  rule.free_failures = 0;
  rule.delay_ms = 5000;
  server s(rtsp_idle_rule(), gate(60, rule));
  client c(s.port);
  std::string pipelined = request_text("DESCRIBE", 1, "Authorization: Digest x=y\r\n");
  for (size_t i = 0; i <= rtsp_session::max_waiting_requests; ++i)
    pipelined += request_text("OPTIONS", static_cast<int>(i + 2));
  c.send_text(pipelined);
  EXPECT_TRUE(c.closed_by_server());
}

// The held reply's timer holds the session; a client that leaves while it
// waits must not keep session, connection or timer alive (the fixture waits
// for the connection to go, the leak checker for the rest).
TEST(RtspAccessSession, ClientThatLeavesWhileItsReplyIsHeldIsForgotten) {
  pacing_rule rule;
  rule.free_failures = 0;
  rule.delay_ms = 60000;
  server s(rtsp_idle_rule(), gate(60, rule));
  {
    client c(s.port);
    c.send_text(request_text("DESCRIBE", 1, "Authorization: Digest x=y\r\n") +
                request_text("OPTIONS", 2));
    EXPECT_TRUE(c.quiet_for(200));
  }
  EXPECT_TRUE(rtsp_loopback::eventually([&] { return s.connections() == 0; }));
}

TEST(RtspAccessSession, ClosedGateAnswersEveryRequestWith401) {
  server s(rtsp_idle_rule(), usys_smartptr<rtsp_access>(new rtsp_access()));
  rtsp_loopback::store_parameter_sets();
  client c(s.port);
  for (const char* method : {"OPTIONS", "DESCRIBE", "GET_PARAMETER", "TEARDOWN"}) {
    const response r = c.request(request_text(method, 1));
    EXPECT_EQ(r.status_line, "RTSP/1.0 401 Unauthorized") << method;
    EXPECT_EQ(r["WWW-Authenticate"].rfind("Digest realm=\"vlrtsp\"", 0), 0u);
  }
}

}  // namespace
