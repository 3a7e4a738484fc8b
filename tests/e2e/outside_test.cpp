// Viewers outside the home, over a small internet built in network
// namespaces: the camera and the relay in the test's own namespace (the
// home LAN) behind a masquerading home router, and an "internet" namespace
// with the servers a relay reaches out to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>

#include "e2e/e2e_support.h"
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
  home_and_internet() {
    ok = router.ok() && internet.ok() &&
         wire(nullptr, std::string(home_address) + "/24", router, "192.168.1.1/24", "lan0") &&
         wire(&router, std::string(router_public) + "/24", internet,
              std::string(server_address) + "/24", "wan0") &&
         sh("ip route add default via 192.168.1.1") && masquerade(router, "wan0");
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

}  // namespace
#else
TEST(Publish, ToAnRtspServerThatComesAndGoes) {
  GTEST_SKIP() << "vlrtsp-relay is not built here (it needs gstreamer-rtsp-server-1.0)";
}
#endif
