// SPDX-License-Identifier: LGPL-2.1-or-later
// Viewers outside the home, over a small internet built in network
// namespaces: the camera and the relay in the test's own namespace (the
// home LAN) behind a masquerading home router, and an "internet" namespace
// with the servers a relay reaches out to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>

#include "e2e/e2e_support.h"
#include "e2e/glass_to_glass.h"
#include "e2e/network_support.h"
#include "e2e/relay_support.h"

#ifdef E2E_RELAY
namespace {

using namespace e2e;

// The home LAN is 192.168.1.0/24, the internet 203.0.113.0/24.
constexpr char home_address[] = "192.168.1.2";
constexpr char router_public[] = "203.0.113.1";
constexpr char server_address[] = "203.0.113.254";

struct home_and_internet {
  netns router{"home-router"}, internet{"internet"};
  bool ok = false;
  // At once: a namespace goes in the background, and with it the next
  // test's lan0 would still exist.
  ~home_and_internet() { sh("ip link del lan0 2>/dev/null"); }
  home_and_internet() {
    ok = router.ok() && internet.ok() &&
         wire(nullptr, std::string(home_address) + "/24", router, "192.168.1.1/24", "lan0") &&
         wire(&router, std::string(router_public) + "/24", internet,
              std::string(server_address) + "/24", "wan0") &&
         sh("ip route add default via 192.168.1.1") &&
         router.run("ip route add default via " + std::string(server_address)) &&
         masquerade(router, "wan0", std::string(home_address) + ":8889", "8889") &&
         rest_of_the_internet(internet);
  }
};

int framemd5_pictures(const std::string& out) {
  int count = 0;
  for (size_t at = out.find("\n0,"); at != std::string::npos; at = out.find("\n0,", at + 1))
    ++count;
  return count;
}

std::string probed(const netns& where, const std::string& url) {
  return run_program(where.in({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=codec_name,width,height", "-of", "csv=p=0", url}),
                     15)
      .out;
}

std::vector<std::string> record_server(const netns& internet) {
  return internet.in(
      {"/usr/bin/python3", E2E_SOURCE "/record_server.py", "9554", "publisher", "pub s3cret"});
}

// The relay publishes the camera once to a media server on the internet
// (through the home router's masquerade), which plays it to others; when
// that server goes for 5 s the relay tries again until it is back, and its
// own viewer sees no gap.
TEST(Publish, ToAnRtspServerThatComesAndGoes) {
  home_and_internet net;
  ASSERT_TRUE(net.ok);
  host_process camera({"640x480", "640x480", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  auto server = std::make_unique<background>(record_server(net.internet));
  background relay({E2E_RELAY, "--publish",
                    std::string("rtsp://publisher:pub%20s3cret@") + server_address + ":9554/in"});
  const std::string out = std::string("rtsp://127.0.0.1:9554/out");
  EXPECT_TRUE(eventually([&] { return probed(net.internet, out) == "h264,640,480\n"; },
                         std::chrono::seconds(40)))
      << relay.log() << server->log();
  // The relay's own viewer, for longer than the server's absence and its
  // return: 750 pictures are 30 s.
  auto viewer = std::async(std::launch::async, [] {
    return run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", "rtsp://127.0.0.1:8554/camera",
                        "-frames:v", "750", "-f", "framemd5", "-"},
                       60);
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  server.reset();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  server = std::make_unique<background>(record_server(net.internet));
  // Publishing resumes within 15 s; a probe takes a few seconds of its own.
  EXPECT_TRUE(eventually([&] { return probed(net.internet, out) == "h264,640,480\n"; },
                         std::chrono::seconds(25)))
      << relay.log() << server->log();
  const child_result watched = viewer.get();
  EXPECT_EQ(framemd5_pictures(watched.out), 750) << watched.err.substr(0, 500);
  EXPECT_TRUE(relay.running());
  const std::string log = relay.log();
  EXPECT_NE(log.find("trying again"), std::string::npos) << log;
  EXPECT_NE(log.find("rtsp://" + std::string(server_address) + ":9554/in"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

// A server that stops answering, its socket full, holds up the relay's
// publication; giving that up holds up none of the relay's own requests,
// which share its main loop.
TEST(Publish, AServerThatStopsAnsweringHoldsUpNoRequest) {
  host_process camera({"1920x1080", "1920x1080", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  background server(
      {"/usr/bin/python3", E2E_SOURCE "/record_server.py", "9554", "publisher", "pub s3cret"});
  background relay({E2E_RELAY, "--publish", "rtsp://publisher:pub%20s3cret@127.0.0.1:9554/in"});
  ASSERT_TRUE(eventually(
      [&] {
        return relay.log().find("publishing to rtsp://127.0.0.1:9554/in\n") != std::string::npos;
      },
      std::chrono::seconds(40)))
      << relay.log() << server.log();
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  // The relay gives up after 6 s without anything going through; its page
  // is asked for twice a second meanwhile and for 15 s after.
  using clock = std::chrono::steady_clock;
  const auto stopped = clock::now();
  auto given_up = clock::time_point::max();
  double worst = 0;
  while (clock::now() - stopped < std::chrono::seconds(60) &&
         (given_up == clock::time_point::max() ||
          clock::now() - given_up < std::chrono::seconds(15))) {
    if (given_up == clock::time_point::max() &&
        relay.log().find("failed (nothing went through)") != std::string::npos)
      given_up = clock::now();
    const auto asked = clock::now();
    EXPECT_EQ(http_request(8889, "GET", "/camera/").status, 200);
    worst = std::max(worst, std::chrono::duration<double>(clock::now() - asked).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  kill(server.pid(), SIGCONT);
  EXPECT_NE(relay.log().find("failed (nothing went through)"), std::string::npos) << relay.log();
  // rtspclientsink's own wait on its connection is 20 s.
  EXPECT_LT(worst, 5.0) << relay.log();
  std::printf("the publish server stopped: the relay's page answered within %.3f s at worst\n",
              worst);
  EXPECT_TRUE(relay.running());
}

// The server's login from a file, which only the service user may read.
TEST(Publish, ItsLoginFileMustBePrivate) {
  const std::string file = "/tmp/e2e-publish-login-" + std::to_string(getpid());
  std::ofstream(file) << "publisher:pub s3cret\n";
  chmod(file.c_str(), 0644);
  const child_result refused = run_program(
      {E2E_RELAY, "--publish", "rtsp://127.0.0.1:9554/in", "--publish-credentials", file}, 10);
  EXPECT_TRUE(refused.exited_with(1));
  EXPECT_NE(refused.err.find("readable by others"), std::string::npos) << refused.err;
  unlink(file.c_str());
}

// A test CA and a certificate for 127.0.0.1 that it signed, in dir; and
// the cases a relay must refuse: a key others may read, a certificate that
// is not the key's, an expired one.
struct test_ca {
  std::string dir = "/tmp/e2e-ca-" + std::to_string(getpid());
  bool ok = false;
  test_ca() {
    const std::string d = dir;
    ok = sh("mkdir -p " + d + " && cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
            " -subj /CN=e2e-ca 2>/dev/null"
            " && openssl req -newkey rsa:2048 -nodes -keyout relay.key -out relay.csr"
            " -subj /CN=127.0.0.1 2>/dev/null"
            " && printf 'subjectAltName=IP:127.0.0.1' > ext"
            " && openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 2"
            " -extfile ext -out relay.pem 2>/dev/null"
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem"
            " -days 2 -subj /CN=other 2>/dev/null"
            " && cp relay.key open.key && chmod 600 *.key && chmod 644 open.key") &&
         sh("/usr/bin/python3 " E2E_SOURCE "/expired_certificate.py " + d + "/relay.key " + d +
            "/expired.pem");
  }
  ~test_ca() { sh("rm -rf " + dir); }
  std::string at(const std::string& name) const { return dir + "/" + name; }
};

std::string refusal(const std::string& certificate, const std::string& key) {
  const child_result run =
      run_program({E2E_RELAY, "--tls-certificate", certificate, "--tls-key", key}, 10);
  return run.exited_with(1) ? run.err : "exit status " + std::to_string(run.status) + run.err;
}

// A bad certificate stops the relay at start with its reason, never leaving
// a plain HTTP relay.
TEST(Https, BadCertificatesStopTheRelayWithTheirReason) {
  test_ca ca;
  ASSERT_TRUE(ca.ok);
  EXPECT_NE(refusal(ca.at("relay.pem"), ca.at("open.key")).find("readable by others"),
            std::string::npos);
  EXPECT_NE(refusal(ca.at("other.pem"), ca.at("relay.key")).find("is not the key"),
            std::string::npos);
  EXPECT_NE(refusal(ca.at("expired.pem"), ca.at("relay.key")).find("has expired"),
            std::string::npos);
  EXPECT_NE(refusal(ca.at("relay.pem"), "").find("both"), std::string::npos);
}

// With the CA's certificate the snapshot comes over HTTPS, verified by
// ffprobe against the test CA, and the stream plays over rtsps://.
TEST(Https, TheSnapshotOverHttpsAndTheStreamOverRtsps) {
  test_ca ca;
  ASSERT_TRUE(ca.ok);
  host_process camera({"640x480", "640x480", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  background relay({E2E_RELAY, "--tls-certificate", ca.at("relay.pem"), "--tls-key",
                    ca.at("relay.key"), "--rtsps"});
  const std::vector<std::string> verified = {"-ca_file", ca.at("ca.pem"), "-tls_verify", "1"};
  std::string shot;
  EXPECT_TRUE(eventually(
      [&] {
        std::vector<std::string> probe = {"ffprobe", "-v", "error"};
        probe.insert(probe.end(), verified.begin(), verified.end());
        probe.insert(probe.end(), {"-show_entries", "stream=codec_name,width,height", "-of",
                                   "csv=p=0", "https://127.0.0.1:8889/camera/snapshot.jpg"});
        shot = run_program(probe, 15).out;
        return shot == "mjpeg,640,480\n";
      },
      std::chrono::seconds(30)))
      << shot << relay.log();
  // Plain HTTP on that port gets no page.
  EXPECT_NE(http_request(8889, "GET", "/camera/").status, 200);
  const std::string stream =
      run_program({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                   "-of", "csv=p=0", "rtsps://127.0.0.1:8554/camera"},
                  30)
          .out;
  EXPECT_EQ(stream, "h264,640,480\n") << relay.log();
  EXPECT_TRUE(relay.running());
}

// An ONVIF call over HTTPS, by Python's client trusting only the test CA;
// the reply's body, empty when it fails.
std::string onvif_over_https(const test_ca& ca, const std::string& service,
                             const std::string& call) {
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
      "<s:Body>" +
      call + "</s:Body></s:Envelope>";
  return run_program({"/usr/bin/python3", "-c",
                      "import ssl, sys, urllib.request as u\n"
                      "c = ssl.create_default_context(cafile=sys.argv[1])\n"
                      "r = u.Request(sys.argv[2], data=sys.argv[3].encode(),"
                      " headers={'Content-Type': 'application/soap+xml'})\n"
                      "print(u.urlopen(r, context=c, timeout=10).read().decode())",
                      ca.at("ca.pem"), "https://127.0.0.1:8889/onvif/" + service, body},
                     15)
      .out;
}

std::vector<std::string> between(const std::string& text, const std::string& open,
                                 const std::string& close) {
  std::vector<std::string> out;
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    const size_t start = at + open.size();
    out.push_back(text.substr(start, text.find(close, start) - start));
  }
  return out;
}

// Over TLS the ONVIF answers name the relay's services, its snapshot and its
// stream with the schemes its ports then speak: an https:// or rtsps:// URL
// a client can use, not a plain one the port refuses.
TEST(Https, OnvifAnswersNameTheTlsSchemes) {
  test_ca ca;
  ASSERT_TRUE(ca.ok);
  background relay({E2E_RELAY, "--tls-certificate", ca.at("relay.pem"), "--tls-key",
                    ca.at("relay.key"), "--rtsps"});
  const std::string media_ns = " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"";
  std::string capabilities;
  ASSERT_TRUE(eventually([&] {
    capabilities = onvif_over_https(
        ca, "device_service",
        "<tds:GetCapabilities xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>");
    return !capabilities.empty();
  })) << relay.log();
  EXPECT_EQ(between(capabilities, "<tt:XAddr>", "<"),
            (std::vector<std::string>{"https://127.0.0.1:8889/onvif/device_service",
                                      "https://127.0.0.1:8889/onvif/media_service"}))
      << capabilities;
  for (const auto& [call, uri] : std::vector<std::pair<std::string, std::string>>{
           {"GetStreamUri", "rtsps://127.0.0.1:8554/camera"},
           {"GetSnapshotUri", "https://127.0.0.1:8889/camera/snapshot.jpg"}}) {
    const std::string answer =
        onvif_over_https(ca, "media_service",
                         "<trt:" + call + media_ns +
                             "><trt:ProfileToken>main</trt:ProfileToken></trt:" + call + ">");
    EXPECT_EQ(between(answer, "<tt:Uri>", "<"), std::vector<std::string>{uri}) << answer;
  }
}

// A TLS client that trusts the CA gets through its handshake with the relay.
bool tls_handshake_succeeds(const test_ca& ca) {
  return run_program({"sh", "-c",
                      "openssl s_client -connect 127.0.0.1:8889 -CAfile " + ca.at("ca.pem") +
                          " -verify_return_error -verify_ip 127.0.0.1 </dev/null"},
                     10)
      .exited_with(0);
}

// Strangers who start a TLS handshake and never finish it are held no longer
// than plain connections, and only their share of them; a client of another
// address gets through its handshake meanwhile.
TEST(Https, HandshakesNeverFinishedAreClosedAndCrowdOutNoOne) {
  test_ca ca;
  ASSERT_TRUE(ca.ok);
  background relay(
      {E2E_RELAY, "--tls-certificate", ca.at("relay.pem"), "--tls-key", ca.at("relay.key")});
  ASSERT_TRUE(eventually([&] { return tls_handshake_succeeds(ca); }, std::chrono::seconds(20)))
      << relay.log();
  // The start of a ClientHello record that announces 512 bytes and sends 6.
  const std::string hello_start("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  const std::vector<int> held = hold_connections(8889, {"127.0.0.2"}, 40, hello_start);
  EXPECT_EQ(open_once_settled(held, 32), 32u);
  EXPECT_TRUE(tls_handshake_succeeds(ca));
  EXPECT_TRUE(eventually([&] { return all_closed_by_peer(held); }, std::chrono::seconds(40)));
  for (const int fd : held) close(fd);
  EXPECT_TRUE(tls_handshake_succeeds(ca));
  EXPECT_TRUE(relay.running()) << relay.log();
}

#ifdef E2E_CHROMIUM
// How a page of the relay stands: "frames;status;protocol;secure;ice
// servers", or where the browser is and what it shows when the page did not
// load (its error page names the refusal).
const char* const https_page_state =
    "(() => { const s = window.relayState; if (!s) return 'no page: ' + location.href + ' ' + "
    "(document.body ? document.body.innerText : '').replace(/\\s+/g, ' ').slice(0, 300); "
    "return s.frames + ';' + s.status + ';' + location.protocol + ';' + isSecureContext + ';' + "
    "(s.iceServers || []).map(i => i.urls).join(' '); })()";

int frames_in(const std::string& state) {
  return state.rfind("no page", 0) == 0 ? -1 : std::atoi(state.c_str());
}

// Chromium opens the page over HTTPS and plays it once its NSS database
// trusts the test CA: the WHEP offer and the OPTIONS before it, whose Link
// header names the ICE server, are fetched in a secure context. Trusting
// another CA it refuses the relay's certificate, and no page loads.
TEST(Https, ChromiumPlaysThePageOnlyWhenItTrustsTheCa) {
  test_ca ca;
  ASSERT_TRUE(ca.ok);
  host_process camera({"320x240", "320x240", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  background relay({E2E_RELAY, "--tls-certificate", ca.at("relay.pem"), "--tls-key",
                    ca.at("relay.key"), "--ice-loopback", "--ice-server", "stun:127.0.0.1:3478"});
  ASSERT_TRUE(eventually([&] { return tls_handshake_succeeds(ca); }, std::chrono::seconds(20)))
      << relay.log();
  const std::string url = "https://127.0.0.1:8889/camera/";
  {
    chromium_page stranger(url, ca.at("other.pem"));
    ASSERT_TRUE(stranger.attached()) << stranger.last_words();
    std::string seen;
    EXPECT_TRUE(eventually(
        [&] {
          seen = stranger.evaluate(https_page_state);
          return seen.find("ERR_CERT_AUTHORITY_INVALID") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << seen;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(frames_in(stranger.evaluate(https_page_state)), -1);
  }
  chromium_page phone(url, ca.at("ca.pem"));
  ASSERT_TRUE(phone.attached()) << phone.last_words();
  std::string seen;
  ASSERT_TRUE(eventually([&] { return frames_in(seen = phone.evaluate(https_page_state)) > 0; },
                         std::chrono::seconds(30)))
      << seen << "\n"
      << relay.log();
  EXPECT_TRUE(eventually([&] { return frames_in(seen = phone.evaluate(https_page_state)) >= 100; },
                         std::chrono::seconds(20)))
      << seen;
  EXPECT_EQ(seen.substr(seen.find(';')), ";playing 320x240;https:;true;stun:127.0.0.1:3478");
  EXPECT_TRUE(relay.running());
}
#endif

// Every Link header of a reply.
std::vector<std::string> links(const http_reply& r) {
  std::vector<std::string> out;
  std::string lower = r.head;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (size_t at = lower.find("\r\nlink:"); at != std::string::npos;
       at = lower.find("\r\nlink:", at + 1)) {
    size_t start = at + 7;
    while (r.head[start] == ' ') ++start;
    out.push_back(r.head.substr(start, r.head.find("\r\n", start) - start));
  }
  return out;
}

std::string parameter(const std::string& link, const std::string& name) {
  const std::string key = "; " + name + "=\"";
  const size_t at = link.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return link.substr(start, link.find('"', start) - start);
}

// Base64(HMAC-SHA1(secret, user)) by openssl, apart from the relay's own.
std::string turn_password(const std::string& secret, const std::string& user) {
  return run_command({"sh", "-c",
                      "printf %s \"$1\" | openssl dgst -sha1 -hmac \"$2\" -binary | base64", "-",
                      user, secret})
      .out;
}

std::string private_file(const std::string& name, const std::string& text, mode_t mode = 0600) {
  const std::string path = "/tmp/e2e-" + name + "-" + std::to_string(getpid());
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
  return path;
}

const std::string offer_sdp =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "a=group:BUNDLE 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:e2eu\r\na=ice-pwd:e2epasswordpasswordpass\r\n"
    "a=fingerprint:sha-256 "
    "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:"
    "D7:E8:F9\r\na=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";

// Each answer, and each OPTIONS before an offer, names the servers with a
// TURN login of its own, minted from the shared secret as coturn checks it;
// the secret itself appears nowhere.
TEST(Ice, EveryAnswerCarriesAFreshMintedLogin) {
  host_process camera({"320x240", "320x240", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  const std::string secret = "e2e-shared-secret";
  const std::string secret_file = private_file("ice-secret", secret + "\n");
  background relay({E2E_RELAY, "--ice-server", "stun:203.0.113.254:3478", "--ice-server",
                    "turn:203.0.113.254:3478?transport=udp", "--ice-server",
                    "turn:203.0.113.254:3478?transport=tcp", "--ice-secret", secret_file,
                    "--ice-lifetime", "600"});
  ASSERT_TRUE(eventually([] { return http_request(8889, "GET", "/camera/").status == 200; }));
  std::vector<std::string> users;
  for (int i = 0; i < 3; ++i) {
    const http_reply r = i == 0 ? http_request(8889, "OPTIONS", "/camera/whep")
                                : http_request(8889, "POST", "/camera/whep",
                                               "Content-Type: application/sdp\r\n", offer_sdp);
    EXPECT_EQ(r.status, i == 0 ? 204 : 201) << r.body;
    EXPECT_NE(r.header("Access-Control-Expose-Headers").find("Link"), std::string::npos);
    const std::vector<std::string> named = links(r);
    ASSERT_EQ(named.size(), 3u) << r.head;
    EXPECT_EQ(named[0], "<stun:203.0.113.254:3478>; rel=\"ice-server\"");
    for (size_t n = 1; n < 3; ++n) {
      const std::string& link = named[n];
      EXPECT_EQ(link.rfind(n == 1 ? "<turn:203.0.113.254:3478?transport=udp>; rel=\"ice-server\""
                                  : "<turn:203.0.113.254:3478?transport=tcp>; rel=\"ice-server\"",
                           0),
                0u)
          << link;
      const std::string user = parameter(link, "username");
      const long long expiry = std::atoll(user.c_str());
      const long long now = time(nullptr);
      EXPECT_GT(expiry, now + 500) << user;
      EXPECT_LE(expiry, now + 600) << user;
      EXPECT_EQ(parameter(link, "credential") + "\n", turn_password(secret, user)) << link;
      EXPECT_EQ(parameter(link, "credential-type"), "password");
      if (n == 1) users.push_back(user);
    }
  }
  ASSERT_EQ(users.size(), 3u);
  EXPECT_NE(users[0], users[1]);
  EXPECT_NE(users[1], users[2]);
  EXPECT_EQ(relay.log().find(secret), std::string::npos) << relay.log();
  unlink(secret_file.c_str());
}

// A secret or a static login that others may read stops the relay at start.
TEST(Ice, ItsSecretFilesMustBePrivate) {
  const std::string open_secret = private_file("open-secret", "s\n", 0644);
  const child_result secret = run_program(
      {E2E_RELAY, "--ice-server", "turn:203.0.113.254:3478", "--ice-secret", open_secret}, 10);
  EXPECT_TRUE(secret.exited_with(1));
  EXPECT_NE(secret.err.find("readable by others"), std::string::npos) << secret.err;
  const std::string open_login = private_file("open-login", "u:p\n", 0640);
  const child_result login = run_program(
      {E2E_RELAY, "--ice-server", "turn:203.0.113.254:3478", "--ice-credentials", open_login}, 10);
  EXPECT_TRUE(login.exited_with(1));
  EXPECT_NE(login.err.find("readable by others"), std::string::npos) << login.err;
  const child_result none = run_program({E2E_RELAY, "--ice-server", "turn:203.0.113.254:3478"}, 10);
  EXPECT_TRUE(none.exited_with(1));
  EXPECT_NE(none.err.find("needs --ice-credentials or --ice-secret"), std::string::npos);
  unlink(open_secret.c_str());
  unlink(open_login.c_str());
}

#ifdef E2E_CHROMIUM
// The phone on a carrier's network: 10.9.0.2 behind a second masquerading
// router (198.51.100.1 on the internet), and coturn on the internet at
// server_address with the shared secret.
struct outside_world : home_and_internet {
  netns phone_router{"phone-router"}, phone{"phone"};
  std::string secret = "e2e-turn-secret";
  std::unique_ptr<background> turn;
  explicit outside_world(bool phone_network_drops_udp = false) {
    ok = ok && phone_router.ok() && phone.ok() &&
         wire(&phone_router, "198.51.100.1/24", internet, "198.51.100.254/24", "cell0") &&
         wire(&phone, "10.9.0.2/24", phone_router, "10.9.0.1/24", "pl0") &&
         phone.run("ip route add default via 10.9.0.1") &&
         phone_router.run("ip route add default via 198.51.100.254") &&
         masquerade(phone_router, "cell0", "", "", phone_network_drops_udp);
    const std::string at = server_address;
    turn = std::make_unique<background>(internet.in(
        {"turnserver", "-n", "--listening-ip=" + at, "--relay-ip=" + at, "--listening-port=3478",
         "--min-port=49200", "--max-port=49300", "--realm=e2e.test", "--use-auth-secret",
         "--static-auth-secret=" + secret, "--no-tls", "--no-dtls", "--no-cli", "-V",
         "--pidfile=/tmp/e2e-turnpid-" + std::to_string(getpid()), "--log-file=stdout"}));
  }
  ~outside_world() {
    turn.reset();
    sh("rm -f /tmp/e2e-turnpid-" + std::to_string(getpid()));
  }
  std::unique_ptr<chromium_page> phone_page() {
    return started_inside(phone, [] {
      return std::make_unique<chromium_page>("http://" + std::string(router_public) +
                                             ":8889/camera/");
    });
  }
};

// The page's ICE candidates and pairs, for a failure's message.
std::string ice_seen(chromium_page& page) {
  return page.evaluate(
      "(async () => { if (!pc) return 'no peer connection'; const s = await pc.getStats(); "
      "const out = [pc.connectionState]; s.forEach(r => { if (r.type.endsWith('candidate')) "
      "out.push(r.type + ' ' + r.candidateType + ' ' + r.address + ' ' + r.protocol + ' ' + "
      "(r.relayProtocol || '')); if (r.type === 'candidate-pair') out.push('pair ' + r.state); "
      "}); return out.join(', '); })()");
}

// The page's path in use, "LOCAL -> REMOTE" by candidate type, a relayed
// local one with how the page reaches its TURN server ("relay tcp -> relay").
std::string selected_path(chromium_page& page) {
  return page.evaluate(
      "(async () => { const s = await pc.getStats(); let pair = null; "
      "s.forEach(r => { if (r.type === 'transport' && r.selectedCandidatePairId) "
      "pair = s.get(r.selectedCandidatePairId); }); "
      "if (!pair) return 'none'; "
      "const l = s.get(pair.localCandidateId), r = s.get(pair.remoteCandidateId); "
      "return l.candidateType + (l.relayProtocol ? ' ' + l.relayProtocol : '') + ' -> ' + "
      "r.candidateType; })()");
}

int decoded(chromium_page& page) {
  return std::atoi(
      page.evaluate("String(window.relayState ? window.relayState.frames : -1)").c_str());
}

std::vector<std::string> relay_with_turn(const std::string& secret_file) {
  const std::string turn = "turn:" + std::string(server_address) + ":3478";
  return {E2E_RELAY,      "--ice-server",          turn + "?transport=udp",
          "--ice-server", turn + "?transport=tcp", "--ice-secret",
          secret_file};
}

// The phone opens the page through the home router's port forward, then
// plays through TURN: 60 pictures within 5 s of the first.
void plays_through_turn(outside_world& world, const char* relayed_by) {
  host_process camera({"320x240", "320x240", "25", "counter"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  const std::string secret_file = private_file("turn-secret", world.secret + "\n");
  background relay(relay_with_turn(secret_file));
  ASSERT_TRUE(eventually([] { return http_request(8889, "GET", "/camera/").status == 200; }));
  auto page = world.phone_page();
  ASSERT_TRUE(page->attached()) << page->last_words();
  ASSERT_TRUE(eventually([&] { return decoded(*page) > 0; }, std::chrono::seconds(40)))
      << page->evaluate("window.relayState.status") << "\n"
      << ice_seen(*page) << "\n"
      << relay.log() << world.turn->log();
  EXPECT_EQ(page->evaluate(counter_reader()), "reading");
  EXPECT_TRUE(eventually([&] { return decoded(*page) >= 60; }, std::chrono::seconds(5)))
      << decoded(*page);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const std::vector<double> ms = latencies(pushed_at(camera), seen_in_page(*page));
  EXPECT_GE(ms.size(), 50u);
  std::printf(
      "glass to glass through TURN, the phone's side over %s, phone to home: median %.1f ms, 95th "
      "percentile %.1f ms (%zu pictures)\n",
      relayed_by, percentile(ms, 0.5), percentile(ms, 0.95), ms.size());
  EXPECT_EQ(page->evaluate("window.relayState.iceServers.map(s => s.urls).join(' ')"),
            "turn:203.0.113.254:3478?transport=udp turn:203.0.113.254:3478?transport=tcp");
  // Over UDP either side's allocation may carry it; without UDP only the
  // page's own, over TCP.
  const std::string path = selected_path(*page);
  if (std::string(relayed_by) == "udp")
    EXPECT_NE(path.find("relay"), std::string::npos) << path;
  else
    EXPECT_EQ(path.rfind("relay tcp -> ", 0), 0u) << path;
  EXPECT_EQ(relay.log().find(world.secret), std::string::npos);
  unlink(secret_file.c_str());
}

// A TURN client on the phone (coturn's own, two allocations sending to each
// other) gets through with the login of the relay's Link header; with an
// expired one, or one minted from another secret, coturn refuses it.
TEST(Outside, CoturnTakesTheMintedLoginAndRefusesAnExpiredOne) {
  outside_world world;
  ASSERT_TRUE(world.ok);
  host_process camera({"320x240", "320x240", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  const std::string secret_file = private_file("turn-secret", world.secret + "\n");
  background relay(relay_with_turn(secret_file));
  ASSERT_TRUE(
      eventually([] { return http_request(8889, "OPTIONS", "/camera/whep").status == 204; }));
  const std::vector<std::string> named = links(http_request(8889, "OPTIONS", "/camera/whep"));
  ASSERT_EQ(named.size(), 2u);
  const std::string user = parameter(named[0], "username");
  const auto allocates = [&](const std::string& u, const std::string& password) {
    return run_program(world.phone.in({"turnutils_uclient", "-y", "-n", "2", "-u", u, "-w",
                                       password, server_address}),
                       20);
  };
  const child_result minted = allocates(user, parameter(named[0], "credential"));
  EXPECT_TRUE(minted.exited_with(0))
      << minted.status << minted.out.substr(0, 2000) << world.turn->log().substr(0, 4000);
  const std::string expired = std::to_string(time(nullptr) - 60) + ":e2e";
  std::string expired_password = turn_password(world.secret, expired);
  expired_password.pop_back();
  EXPECT_FALSE(allocates(expired, expired_password).exited_with(0));
  std::string other_password = turn_password("another secret", user);
  other_password.pop_back();
  EXPECT_FALSE(allocates(user, other_password).exited_with(0));
  unlink(secret_file.c_str());
}

// Without ICE servers the phone loads the page (the port forward) but no
// media passes the two NATs.
TEST(Outside, WithoutIceServersThePhoneDoesNotConnect) {
  outside_world world;
  ASSERT_TRUE(world.ok);
  host_process camera({"320x240", "320x240", "25"});
  ASSERT_TRUE(camera.describing()) << camera.err();
  background relay({E2E_RELAY});
  ASSERT_TRUE(eventually([] { return http_request(8889, "GET", "/camera/").status == 200; }));
  auto page = world.phone_page();
  ASSERT_TRUE(page->attached()) << page->last_words();
  ASSERT_TRUE(eventually([&] { return decoded(*page) == 0; }, std::chrono::seconds(20)))
      << page->last_words();
  std::this_thread::sleep_for(std::chrono::seconds(15));
  EXPECT_EQ(decoded(*page), 0);
  EXPECT_NE(page->evaluate("window.relayState.status"), "playing 320x240");
}

// Both sides behind their NATs meet at coturn's relay addresses.
TEST(Outside, ThroughTurnOverUdp) {
  outside_world world;
  ASSERT_TRUE(world.ok);
  plays_through_turn(world, "udp");
}

// The phone's network drops all UDP: only TURN over TCP gets through.
TEST(Outside, ThroughTurnOverTcpWhenThePhonesNetworkDropsUdp) {
  outside_world world(true);
  ASSERT_TRUE(world.ok);
  plays_through_turn(world, "tcp");
}
#endif

}  // namespace
#else
TEST(Publish, ToAnRtspServerThatComesAndGoes) {
  GTEST_SKIP() << "vlrtsp-relay is not built here (it needs gstreamer-rtsp-server-1.0)";
}
#endif
