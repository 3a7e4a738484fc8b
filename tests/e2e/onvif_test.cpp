// SPDX-License-Identifier: LGPL-2.1-or-later
// The relay's ONVIF side against real clients: the npm `onvif` client runs
// what a recorder runs when a camera is added, ffprobe plays what it found,
// and hostile envelopes get faults while the relay stays up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/relay_support.h"
#include "support/md5_hex.h"

#if defined(E2E_RELAY) && defined(E2E_NODE_MODULES)
namespace {

using namespace e2e;

constexpr uint16_t http_port = 8889;

std::string envelope(const std::string& call, const std::string& header = "") {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">" +
         (header.empty() ? "" : "<s:Header>" + header + "</s:Header>") + "<s:Body>" + call +
         "</s:Body></s:Envelope>";
}

std::string device(const std::string& name) {
  return "<tds:" + name + " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>";
}

std::string media(const std::string& name, const std::string& inside = "") {
  return "<trt:" + name + " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\">" + inside +
         "</trt:" + name + ">";
}

http_reply soap(const std::string& service, const std::string& body) {
  return http_request(http_port, "POST", "/onvif/" + service,
                      "Content-Type: application/soap+xml; charset=utf-8\r\n", body);
}

bool is_fault(const http_reply& r, const std::string& subcode) {
  return r.header("Content-Type").rfind("application/soap+xml", 0) == 0 &&
         r.body.find("<s:Fault>") != std::string::npos && r.body.find(subcode) != std::string::npos;
}

// One line of the node client's output per call: its name and the line.
std::map<std::string, std::string> recorder_calls(const std::vector<std::string>& login = {}) {
  std::vector<std::string> command = {"env",       "NODE_PATH=" E2E_NODE_MODULES,
                                      "node",      E2E_ONVIF_SCRIPT,
                                      "127.0.0.1", std::to_string(http_port)};
  command.insert(command.end(), login.begin(), login.end());
  const child_result run = run_program(command, 60);
  std::map<std::string, std::string> calls;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find("\"call\":\"") + 8;
    calls[line.substr(start, line.find('"', start) - start)] = line;
  }
  if (calls.empty()) calls["none"] = run.out + run.err;
  return calls;
}

std::string json_string(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\":\"";
  const size_t at = line.find(k);
  if (at == std::string::npos) return "";
  return line.substr(at + k.size(), line.find('"', at + k.size()) - at - k.size());
}

std::string probe_size(const std::string& what) {
  return run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=codec_name,width,height", "-of", "csv=p=0", what},
                     30)
      .out;
}

class Onvif : public testing::Test {
 protected:
  // The camera's main stream 1280x720 and its sub-stream 640x360.
  void SetUp() override {
    setenv("VLRTSP_SUBSTREAM", "640x360", 1);
    camera_.reset(new host_process({"1280x720", "1280x720", "25"}));
    unsetenv("VLRTSP_SUBSTREAM");
    ASSERT_TRUE(camera_->describing()) << camera_->err();
  }
  // Once the relay has pictures of both streams, their sizes are known.
  static bool relay_knows_both_sizes() {
    return eventually([] {
      const std::string profiles = soap("media_service", envelope(media("GetProfiles"))).body;
      return profiles.find("<tt:Width>1280</tt:Width>") != std::string::npos &&
             profiles.find("<tt:Width>640</tt:Width>") != std::string::npos;
    });
  }
  std::unique_ptr<host_process> camera_;
};

TEST_F(Onvif, ARecorderAddsTheRelayAndPlaysEveryProfile) {
  relay_process relay({"--sub-camera", "rtsp://127.0.0.1:554/sub"});
  ASSERT_TRUE(relay_knows_both_sizes());
  auto calls = recorder_calls();
  for (const char* name :
       {"GetSystemDateAndTime", "GetCapabilities", "GetServices", "GetDeviceInformation",
        "GetNetworkInterfaces", "GetServiceCapabilities(media)", "GetProfiles", "GetStreamUri:main",
        "GetSnapshotUri:main", "GetStreamUri:sub", "GetSnapshotUri:sub"})
    EXPECT_NE(calls[name].find("\"ok\":true"), std::string::npos) << name << ": " << calls[name];
  const std::string& profiles = calls["GetProfiles"];
  EXPECT_NE(profiles.find("\"resolution\":{\"width\":1280,\"height\":720}"), std::string::npos)
      << profiles;
  EXPECT_NE(profiles.find("\"resolution\":{\"width\":640,\"height\":360}"), std::string::npos)
      << profiles;
  EXPECT_NE(profiles.find("\"encoding\":\"H264\""), std::string::npos) << profiles;

  const std::string main_uri = json_string(calls["GetStreamUri:main"], "uri");
  const std::string sub_uri = json_string(calls["GetStreamUri:sub"], "uri");
  EXPECT_EQ(main_uri, "rtsp://127.0.0.1:8554/camera");
  EXPECT_EQ(sub_uri, "rtsp://127.0.0.1:8554/camera/sub");
  EXPECT_EQ(probe_size(main_uri), "h264,1280,720\n");
  EXPECT_EQ(probe_size(sub_uri), "h264,640,360\n");

  const std::string snapshot_uri = json_string(calls["GetSnapshotUri:main"], "uri");
  const std::string prefix = "http://127.0.0.1:8889";
  ASSERT_EQ(snapshot_uri.rfind(prefix, 0), 0u) << snapshot_uri;
  const http_reply shot = http_request(http_port, "GET", snapshot_uri.substr(prefix.size()));
  ASSERT_EQ(shot.status, 200) << shot.body;
  EXPECT_EQ(shot.header("Content-Type"), "image/jpeg");
  { std::ofstream("onvif-snapshot.jpg", std::ios::binary) << shot.body; }
  EXPECT_EQ(probe_size("onvif-snapshot.jpg"), "mjpeg,1280,720\n");
  std::remove("onvif-snapshot.jpg");
  EXPECT_TRUE(relay.running());
}

TEST_F(Onvif, TheOtherCallsAnswerAndUnknownOrSetCallsGetFaults) {
  relay_process relay({"--sub-camera", "rtsp://127.0.0.1:554/sub", "--onvif-name", "porch"});
  ASSERT_TRUE(relay_knows_both_sizes());
  const http_reply scopes = soap("device_service", envelope(device("GetScopes")));
  EXPECT_EQ(scopes.status, 200);
  EXPECT_NE(scopes.body.find("onvif://www.onvif.org/name/porch"), std::string::npos);
  EXPECT_NE(scopes.body.find("onvif://www.onvif.org/Profile/Streaming"), std::string::npos);
  for (const char* call : {"GetHostname", "GetDNS", "GetNTP", "GetEndpointReference"})
    EXPECT_EQ(soap("device_service", envelope(device(call))).status, 200) << call;
  for (const char* call :
       {"GetVideoSources", "GetVideoSourceConfigurations", "GetVideoEncoderConfigurations",
        "GetAudioSources", "GetAudioEncoderConfigurations", "GetVideoEncoderConfigurationOptions"})
    EXPECT_EQ(soap("media_service", envelope(media(call))).status, 200) << call;
  const http_reply one = soap("media_service", envelope(media("GetVideoEncoderConfiguration",
                                                              "<trt:ConfigurationToken>sub_encoder"
                                                              "</trt:ConfigurationToken>")));
  EXPECT_NE(one.body.find("<tt:Width>640</tt:Width>"), std::string::npos) << one.body;
  const http_reply profile = soap(
      "media_service", envelope(media("GetProfile", "<trt:ProfileToken>nope</trt:ProfileToken>")));
  EXPECT_EQ(profile.status, 400);
  EXPECT_TRUE(is_fault(profile, "ter:InvalidArgVal")) << profile.body;

  const http_reply unknown = soap("device_service", envelope(device("GetZoomLevel")));
  EXPECT_EQ(unknown.status, 500);
  EXPECT_TRUE(is_fault(unknown, "ter:ActionNotSupported")) << unknown.body;
  const http_reply set = soap("media_service", envelope(media("SetVideoEncoderConfiguration")));
  EXPECT_EQ(set.status, 500);
  EXPECT_TRUE(is_fault(set, "owns its settings")) << set.body;
  const http_reply reboot = soap("device_service", envelope(device("SystemReboot")));
  EXPECT_TRUE(is_fault(reboot, "ter:ActionNotSupported")) << reboot.body;
  const http_reply wrong_service = soap("media_service", envelope(device("GetScopes")));
  EXPECT_TRUE(is_fault(wrong_service, "ter:ActionNotSupported")) << wrong_service.body;
  relay_process h265({"--h265", "--port", "8555", "--http-port", "8890", "--discovery", "0"});
  http_reply h265_profiles;
  ASSERT_TRUE(eventually([&] {
    h265_profiles =
        http_request(8890, "POST", "/onvif/media_service", "", envelope(media("GetProfiles")));
    return h265_profiles.status == 200;
  }));
  EXPECT_NE(h265_profiles.body.find("<tt:Encoding>H265</tt:Encoding>"), std::string::npos)
      << h265_profiles.body;
  const http_reply get = http_request(http_port, "GET", "/onvif/device_service");
  EXPECT_EQ(get.status, 405);
  EXPECT_TRUE(is_fault(get, "s:Sender")) << get.body;
}

TEST_F(Onvif, HostileEnvelopesGetFaultsAndTheRelayStaysFlat) {
  relay_process relay;
  ASSERT_TRUE(eventually([] { return soap("device_service", "").status != 0; }));
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>&c;</s:Body>"
      "</s:Envelope>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>"
      "<tds:GetHostname xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">&x;</tds:GetHostname>"
      "</s:Body></s:Envelope>";
  const std::string undeclared = envelope(
      "<tds:GetHostname "
      "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">&x;</tds:GetHostname>");
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<a>";
  deep = envelope(device("GetHostname") + deep);
  const std::map<std::string, std::string> attacks = {
      {"an entity bomb", bomb},
      {"an external entity", external},
      {"an unknown entity", undeclared},
      {"10,000 levels deep", deep},
      {"not XML", "GET / HTTP/1.1"},
      {"cut short", envelope(device("GetHostname")).substr(0, 90)},
      {"no call", envelope("")},
      {"bad UTF-8", envelope("<a>\xff\xfe</a>")}};
  for (const auto& attack : attacks) {
    const http_reply r = soap("device_service", attack.second);
    EXPECT_EQ(r.status, 400) << attack.first << ": " << r.body;
    EXPECT_TRUE(is_fault(r, "s:Sender")) << attack.first << ": " << r.body;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << attack.first;
  }
  const http_reply soap11 =
      soap("device_service",
           "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body>" +
               device("GetHostname") + "</e:Body></e:Envelope>");
  EXPECT_EQ(soap11.status, 400);
  EXPECT_TRUE(is_fault(soap11, "s:VersionMismatch")) << soap11.body;
  const http_reply large = soap("device_service", std::string(70 * 1024, ' ') + envelope(""));
  EXPECT_EQ(large.status, 413);
  EXPECT_TRUE(is_fault(large, "64 KiB")) << large.body;

  for (int i = 0; i < 100; ++i) soap("device_service", i % 2 ? bomb : deep);
  const long warmed = relay.rss_kb();
  for (int i = 0; i < 1000; ++i) soap("device_service", i % 2 ? bomb : deep);
  EXPECT_LT(relay.rss_kb(), warmed + 4096) << "kB after 100 bad requests: " << warmed;
  EXPECT_TRUE(relay.running());
  EXPECT_EQ(soap("device_service", envelope(device("GetHostname"))).status, 200);
}

// With a login, ONVIF is closed but for the calls a client makes before it
// can log in. An htdigest file holds no passwords, which WS-Security's
// UsernameToken needs: with one, ONVIF stays closed whoever asks.
TEST_F(Onvif, WithALoginOnlyTheCallsBeforeLoggingInAreOpen) {
  {
    std::ofstream file("onvif.digest");
    file << "viewer:camera:" << test_support::md5_hex("viewer:camera:secret") << "\n";
  }
  ASSERT_EQ(chmod("onvif.digest", 0600), 0);
  relay_process relay({"--credentials", "onvif.digest"});
  ASSERT_TRUE(eventually([] { return soap("device_service", "").status != 0; }));
  for (const char* open : {"GetSystemDateAndTime", "GetServices", "GetServiceCapabilities",
                           "GetWsdlUrl", "GetEndpointReference"})
    EXPECT_EQ(soap("device_service", envelope(device(open))).status, 200) << open;
  EXPECT_EQ(soap("media_service", envelope(media("GetServiceCapabilities"))).status, 200);
  for (const char* closed : {"GetCapabilities", "GetDeviceInformation", "GetScopes",
                             "GetNetworkInterfaces", "GetHostname", "GetZoomLevel"}) {
    const http_reply r = soap("device_service", envelope(device(closed)));
    EXPECT_EQ(r.status, 400) << closed;
    EXPECT_TRUE(is_fault(r, "ter:NotAuthorized")) << closed << ": " << r.body;
  }
  for (const char* closed : {"GetProfiles", "GetStreamUri", "GetSnapshotUri", "GetVideoSources"})
    EXPECT_TRUE(is_fault(soap("media_service", envelope(media(closed))), "ter:NotAuthorized"))
        << closed;
  auto anonymous = recorder_calls();
  EXPECT_NE(anonymous["GetSystemDateAndTime"].find("\"ok\":true"), std::string::npos)
      << anonymous["GetSystemDateAndTime"];
  EXPECT_NE(anonymous["GetServices"].find("\"ok\":true"), std::string::npos);
  EXPECT_NE(anonymous["GetProfiles"].find("\"ok\":false"), std::string::npos)
      << anonymous["GetProfiles"];
  for (const std::string how : {"wsse", "digest"}) {
    auto user = recorder_calls({"viewer", "secret", how});
    EXPECT_NE(user["GetProfiles"].find("\"ok\":false"), std::string::npos)
        << how << ": " << user["GetProfiles"];
  }
  // The rest of the relay asks as before.
  EXPECT_EQ(http_request(http_port, "GET", "/camera/").status, 401);
  std::remove("onvif.digest");
}

// A LAN in the test's namespace: a veth pair, whose ends carry multicast
// (loopback does not), the group routed out of the client's end.
constexpr const char* client_address = "10.77.0.1";

bool lan_up() {
  return std::system(
             "ip link show onv0 >/dev/null 2>&1 || "
             "(ip link add onv0 type veth peer name onv1 && "
             "ip addr add 10.77.0.1/24 dev onv0 && ip addr add 10.77.0.2/24 dev onv1 && "
             "ip link set onv0 up && ip link set onv1 up && "
             "ip route add 224.0.0.0/4 dev onv0)") == 0;
}

// A UDP socket on the client's end of the LAN: it probes the group and
// hears what comes back, and with listen, what the group hears.
class discovery_client {
 public:
  explicit discovery_client(bool listen = false) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(listen ? 3702 : 0);
    at.sin_addr.s_addr = listen ? htonl(INADDR_ANY) : inet_addr(client_address);
    bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    in_addr out{};
    out.s_addr = inet_addr(client_address);
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    if (listen) {
      ip_mreq join{};
      join.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
      join.imr_interface = out;
      setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
    }
  }
  ~discovery_client() { close(fd_); }
  void send(const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(3702);
    to.sin_addr.s_addr = inet_addr("239.255.255.250");
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Every datagram until none came for quiet_ms.
  std::vector<std::string> heard(int quiet_ms = 3000) {
    std::vector<std::string> all;
    char buffer[65536];
    for (pollfd p = {fd_, POLLIN, 0}; poll(&p, 1, quiet_ms) > 0;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) all.emplace_back(buffer, size_t(n));
    }
    return all;
  }
  // The first datagram holding needle, within seconds.
  std::string wait_for(const std::string& needle, int seconds = 10) {
    char buffer[65536];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) continue;
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      const std::string text = n > 0 ? std::string(buffer, size_t(n)) : "";
      if (text.find(needle) != std::string::npos) return text;
    }
    return "";
  }

 private:
  int fd_ = -1;
};

std::string probe(const std::string& inside, const std::string& id = "urn:uuid:1") {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
         "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><s:Header><a:MessageID>" +
         id +
         "</a:MessageID><a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To><a:Action>"
         "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action></s:Header><s:Body>" +
         inside + "</s:Body></s:Envelope>";
}

std::string between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t at = text.find(open);
  if (at == std::string::npos) return "";
  const size_t start = at + open.size();
  return text.substr(start, text.find(close, start) - start);
}

TEST(OnvifDiscovery, TheNodeClientFindsTheRelayWithItsScopes) {
  ASSERT_TRUE(lan_up());
  relay_process relay({"--onvif-name", "porch", "--onvif-location", "garden"});
  ASSERT_TRUE(eventually([] { return soap("device_service", "").status != 0; }));
  const child_result run =
      run_program({"env", "NODE_PATH=" E2E_NODE_MODULES, "node", E2E_ONVIF_DISCOVER}, 30);
  ASSERT_NE(run.out.find("\"answers\":true"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("\"urn\":\"urn:uuid:"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("http://10.77.0."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(":8889/onvif/device_service"), std::string::npos) << run.out;
  for (const char* scope :
       {"onvif://www.onvif.org/Profile/Streaming", "onvif://www.onvif.org/type/video_encoder",
        "onvif://www.onvif.org/name/porch", "onvif://www.onvif.org/location/garden",
        "onvif://www.onvif.org/hardware/vlrtsp-relay"})
    EXPECT_NE(run.out.find(scope), std::string::npos) << scope << ": " << run.out;
}

TEST(OnvifDiscovery, ByeAtTheStopHelloAtTheStartTheSameEndpoint) {
  ASSERT_TRUE(lan_up());
  discovery_client group(true);
  std::string first, bye, again;
  {
    relay_process relay;
    first = group.wait_for(":Hello>");
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first.find("http://10.77.0."), std::string::npos) << first;
  }
  bye = group.wait_for(":Bye>");
  ASSERT_FALSE(bye.empty());
  {
    relay_process relay;
    again = group.wait_for(":Hello>");
  }
  const std::string endpoint = between(first, "Address>", "</");
  EXPECT_EQ(endpoint.rfind("urn:uuid:", 0), 0u) << first;
  EXPECT_EQ(between(bye, "Address>", "</"), endpoint) << bye;
  EXPECT_EQ(between(again, "Address>", "</"), endpoint) << again;
}

TEST(OnvifDiscovery, ProbesMatchOnlyOurTypesAndScopesAndResolveAnswers) {
  ASSERT_TRUE(lan_up());
  relay_process relay;
  ASSERT_TRUE(eventually([] { return soap("device_service", "").status != 0; }));
  const std::string endpoint =
      between(soap("device_service", envelope(device("GetEndpointReference"))).body, "GUID>", "</");
  ASSERT_FALSE(endpoint.empty());
  const std::map<std::string, bool> probes = {
      {"<d:Probe/>", true},
      {"<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>", true},
      {"<d:Probe><d:Types>tds:Device</d:Types><d:Scopes>onvif://www.onvif.org/type "
       "onvif://www.onvif.org/Profile/Streaming</d:Scopes></d:Probe>",
       true},
      {"<d:Probe><d:Types>p:Printer</d:Types></d:Probe>", false},
      {"<d:Probe><d:Scopes>onvif://www.onvif.org/name/elsewhere</d:Scopes></d:Probe>", false},
      {"<d:Probe><d:Scopes>onvif://www.onvif.org/na</d:Scopes></d:Probe>", false},
  };
  int n = 0;
  for (const auto& p : probes) {
    discovery_client client;
    const std::string id = "urn:uuid:probe-" + std::to_string(++n);
    client.send(probe(p.first, id));
    const std::vector<std::string> replies = client.heard();
    bool matched = false;
    for (const std::string& r : replies)
      matched =
          matched || (r.find(":ProbeMatches>") != std::string::npos &&
                      r.find(id) != std::string::npos && r.find(endpoint) != std::string::npos);
    EXPECT_EQ(matched, p.second) << p.first;
  }
  discovery_client client;
  client.send(probe("<d:Resolve><a:EndpointReference><a:Address>" + endpoint +
                    "</a:Address></a:EndpointReference></d:Resolve>"));
  const std::vector<std::string> resolved = client.heard();
  ASSERT_FALSE(resolved.empty());
  EXPECT_NE(resolved[0].find(":ResolveMatches>"), std::string::npos) << resolved[0];
  EXPECT_NE(resolved[0].find(":8889/onvif/device_service"), std::string::npos) << resolved[0];
}

TEST(OnvifDiscovery, AFloodOfProbesGetsAFewAnswersAndHostileOnesNone) {
  ASSERT_TRUE(lan_up());
  relay_process relay;
  ASSERT_TRUE(eventually([] { return soap("device_service", "").status != 0; }));
  discovery_client hostile;
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<d:Probe>";
  hostile.send(probe(deep));
  hostile.send("<!DOCTYPE s [<!ENTITY a \"a\">]>" + probe("<d:Probe>&a;</d:Probe>"));
  hostile.send(probe("<d:Probe/>", std::string(300, 'x')));
  hostile.send(std::string(60000, '<'));
  EXPECT_TRUE(hostile.heard().empty());

  discovery_client flood;
  for (int i = 0; i < 500; ++i) flood.send(probe("<d:Probe/>", "urn:uuid:" + std::to_string(i)));
  const size_t answered = flood.heard().size();
  EXPECT_GE(answered, 1u);
  EXPECT_LE(answered, 40u) << "answers to 500 probes sent at once";
  EXPECT_TRUE(relay.running());
}

TEST(OnvifDiscovery, DiscoveryZeroAnswersNoProbe) {
  ASSERT_TRUE(lan_up());
  relay_process relay({"--discovery", "0"});
  ASSERT_TRUE(eventually([] { return soap("device_service", "").status != 0; }));
  discovery_client client;
  client.send(probe("<d:Probe/>"));
  EXPECT_TRUE(client.heard().empty());
  EXPECT_EQ(soap("device_service", envelope(device("GetScopes"))).status, 200);
}

// A second namespace for a client that must not hear its own multicast
// (libonvif turns the loop off): a veth pair between it and the test's, the
// relay's end 10.77.0.2 here, the client's 10.77.0.1 there.
class client_namespace {
 public:
  client_namespace() : name_("onvif-client-" + std::to_string(getpid())) {
    const std::string in = "ip netns exec " + name_ + " ";
    ready_ = std::system(("ip netns add " + name_ +
                          " && ip link add onv2 type veth peer name onv3 netns " + name_ +
                          " && ip addr add 10.77.0.2/24 dev onv2 && ip link set onv2 up && " + in +
                          "ip link set lo up && " + in + "ip addr add 10.77.0.1/24 dev onv3 && " +
                          in + "ip link set onv3 up && " + in + "ip route add 224.0.0.0/4 dev onv3")
                             .c_str()) == 0;
  }
  ~client_namespace() { (void)!std::system(("ip netns del " + name_).c_str()); }
  bool ready() const { return ready_; }
  // A shell command line run in it, with what it reads on standard input.
  child_result run(const std::string& command, const std::string& input = "") const {
    return run_program(
        {"sh", "-c", "printf '" + input + "' | ip netns exec " + name_ + " " + command}, 60);
  }

 private:
  std::string name_;
  bool ready_ = false;
};

TEST_F(Onvif, OnvifToolsFindsTheRelayAndReadsItsProfilesAndStreamUri) {
  if (std::system("command -v onvif-util >/dev/null") != 0)
    GTEST_SKIP() << "needs onvif-util (Debian's onvif-tools, scripts/install-deps)";
  client_namespace lan;
  ASSERT_TRUE(lan.ready());
  relay_process relay({"--sub-camera", "rtsp://127.0.0.1:554/sub"});
  ASSERT_TRUE(relay_knows_both_sizes());
  const child_result found = lan.run("onvif-util -a");
  EXPECT_NE(found.out.find("Found 1 cameras"), std::string::npos) << found.out << found.err;
  EXPECT_NE(found.out.find("10.77.0.2"), std::string::npos) << found.out;
  const child_result session =
      lan.run("onvif-util 10.77.0.2",
              "get profiles\\nget rtsp\\nget video\\nget video options\\nget time\\n"
              "get network\\nget rtsp 1\\nquit\\n");
  for (const char* seen :
       {"name:   vlrtsp-relay", "Token 0: main", "Token 1: sub", "rtsp://10.77.0.2:8554/camera\n",
        "Resolution: 1280 x 720", "rtsp://10.77.0.2:8554/camera/sub"})
    EXPECT_NE(session.out.find(seen), std::string::npos) << seen << " in:\n" << session.out;
  EXPECT_EQ(session.out.find("ERROR"), std::string::npos) << session.out;
  EXPECT_EQ(probe_size("rtsp://10.77.0.2:8554/camera"), "h264,1280,720\n");
  EXPECT_TRUE(relay.running());
}

// A users file as the README says to make it.
void write_users(const char* path, const char* text, mode_t mode) {
  { std::ofstream(path) << text; }
  chmod(path, mode);
}

std::string utc_time(long offset_s) {
  const std::time_t at = std::time(nullptr) + offset_s;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
  return text;
}

// A UsernameToken header, its digest made by Python's hashlib.
std::string token_header(const std::string& user, const std::string& password,
                         const std::string& nonce, const std::string& created) {
  const child_result digest = run_program(
      {"python3", "-c",
       "import base64,hashlib,sys;print(base64.b64encode(hashlib.sha1(base64.b64decode(sys.argv[1])"
       "+sys.argv[2].encode()+sys.argv[3].encode()).digest()).decode(),end='')",
       nonce, created, password},
      10);
  return "<Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><UsernameToken><Username>" +
         user +
         "</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
         digest.out + "</Password><Nonce>" + nonce +
         "</Nonce><Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-wssecurity-utility-1.0.xsd\">" +
         created + "</Created></UsernameToken></Security>";
}

TEST(OnvifLogin, AUsersFileOthersMayReadIsRefusedAtTheStart) {
  write_users("loose.users", "viewer:secret\n", 0644);
  const child_result run = run_program({E2E_RELAY, "--users", "loose.users"}, 20);
  EXPECT_TRUE(run.exited_with(1)) << run.status;
  EXPECT_NE(run.err.find("loose.users"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("chmod 600"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
  write_users("bad.users", "viewer:secret\nno password here\n", 0600);
  const child_result bad = run_program({E2E_RELAY, "--users", "bad.users"}, 20);
  EXPECT_TRUE(bad.exited_with(1)) << bad.status;
  EXPECT_NE(bad.err.find("line 2"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("secret"), std::string::npos) << bad.err;
  std::remove("loose.users");
  std::remove("bad.users");
}

TEST_F(Onvif, OneUsersFileLogsInOnvifBothWaysRtspAndThePage) {
  write_users("relay.users", "# the relay's users\nviewer:secret\nother:pa:ss\n", 0600);
  relay_process relay({"--users", "relay.users", "--sub-camera", "rtsp://127.0.0.1:554/sub"});
  ASSERT_TRUE(eventually([] { return soap("device_service", "").status != 0; }));
  for (const std::string how : {"wsse", "digest"}) {
    auto right = recorder_calls({"viewer", "secret", how});
    for (const char* name : {"GetCapabilities", "GetDeviceInformation", "GetProfiles",
                             "GetStreamUri:main", "GetStreamUri:sub", "GetSnapshotUri:main"})
      EXPECT_NE(right[name].find("\"ok\":true"), std::string::npos)
          << how << " " << name << ": " << right[name];
    auto wrong = recorder_calls({"viewer", "wrong", how});
    EXPECT_NE(wrong["GetSystemDateAndTime"].find("\"ok\":true"), std::string::npos);
    for (const char* name : {"GetCapabilities", "GetDeviceInformation", "GetProfiles"})
      EXPECT_NE(wrong[name].find("\"ok\":false"), std::string::npos)
          << how << " " << name << ": " << wrong[name];
  }
  // A password with a colon in it is the rest of the line.
  auto colon = recorder_calls({"other", "pa:ss", "digest"});
  EXPECT_NE(colon["GetProfiles"].find("\"ok\":true"), std::string::npos) << colon["GetProfiles"];
  // The same user on RTSP and the page, by Digest.
  EXPECT_EQ(probe_size("rtsp://viewer:secret@127.0.0.1:8554/camera"), "h264,1280,720\n");
  EXPECT_NE(probe_size("rtsp://viewer:wrong@127.0.0.1:8554/camera"), "h264,1280,720\n");
  const child_result page =
      run_program({"ffprobe", "-v", "error", "-show_entries", "stream=width", "-of", "csv=p=0",
                   "http://viewer:secret@127.0.0.1:8889/camera/snapshot.jpg"},
                  30);
  EXPECT_EQ(page.out, "1280\n") << page.err;
  EXPECT_EQ(http_request(http_port, "GET", "/camera/").status, 401);
  std::remove("relay.users");
}

TEST_F(Onvif, TokensThatAreWrongStaleOrReplayedAreRefused) {
  write_users("token.users", "viewer:secret\n", 0600);
  relay_process relay({"--users", "token.users"});
  ASSERT_TRUE(eventually([] { return soap("device_service", "").status != 0; }));
  const std::string call = media("GetProfiles");
  auto with = [&](const std::string& header) {
    return soap("media_service", envelope(call, header));
  };
  // The very same token again, as a replay sends it (made twice, the two
  // could fall in two seconds).
  const std::string token = token_header("viewer", "secret", "bm9uY2Ux", utc_time(0));
  EXPECT_EQ(with(token).status, 200);
  const http_reply replayed = with(token);
  EXPECT_EQ(replayed.status, 400);
  EXPECT_TRUE(is_fault(replayed, "ter:NotAuthorized")) << replayed.body;
  for (const auto& refused : {token_header("viewer", "wrong", "bm9uY2Uy", utc_time(0)),
                              token_header("viewer", "secret", "bm9uY2Uz", utc_time(-600)),
                              token_header("viewer", "secret", "bm9uY2U0", utc_time(600)),
                              token_header("nobody", "secret", "bm9uY2U1", utc_time(0)),
                              token_header("viewer", "secret", "", utc_time(0)),
                              token_header("viewer", "secret", "bm9uY2U2", "yesterday")}) {
    const http_reply r = with(refused);
    EXPECT_EQ(r.status, 400) << refused;
    EXPECT_TRUE(is_fault(r, "ter:NotAuthorized")) << r.body;
  }
  EXPECT_EQ(with(token_header("viewer", "secret", "bm9uY2U3", utc_time(-120))).status, 200);
  // Without a user: the calls before a login answer, the rest ask for Digest.
  for (const char* open : {"GetSystemDateAndTime", "GetServices", "GetServiceCapabilities",
                           "GetWsdlUrl", "GetEndpointReference"})
    EXPECT_EQ(soap("device_service", envelope(device(open))).status, 200) << open;
  const http_reply anonymous = soap("media_service", envelope(call));
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.header("WWW-Authenticate").rfind("Digest ", 0), 0u) << anonymous.head;
  EXPECT_TRUE(is_fault(anonymous, "ter:NotAuthorized")) << anonymous.body;
  std::remove("token.users");
}

}  // namespace
#else
TEST(Onvif, ARecorderAddsTheRelayAndPlaysEveryProfile) {
  GTEST_SKIP() << "needs vlrtsp-relay and the npm onvif client (scripts/install-deps)";
}
#endif
