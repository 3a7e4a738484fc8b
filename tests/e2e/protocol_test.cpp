// SPDX-License-Identifier: LGPL-2.1-or-later
// The server as a client on real sockets sees it: RTP that stops on PAUSE and
// comes back on PLAY, TEARDOWN closing the connection, the viewer limit, a
// viewer whose UDP port vanished being dropped, and a port that is taken.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/hosted_test.h"

namespace {

using namespace e2e;

constexpr int viewer_limit = 15;

// A client that has described the stream and set up RTP to its receiver.
struct viewer {
  rtsp_client rtsp;
  rtp_receiver rtp;

  bool set_up() {
    return rtsp.request("DESCRIBE").status == 200 && rtsp.setup(rtp.port()).status == 200;
  }
};

class Protocol : public hosted_test {
 protected:
  // The status a new client's DESCRIBE gets.
  static int describe_status() { return rtsp_client().request("DESCRIBE").status; }
};

TEST_F(Protocol, PauseStopsTheStreamAndPlayResumesIt) {
  viewer v;
  ASSERT_TRUE(v.set_up());
  ASSERT_EQ(v.rtsp.in_session("PLAY").status, 200);
  EXPECT_GT(v.rtp.count_for(milliseconds(1500)), 0);

  ASSERT_EQ(v.rtsp.in_session("PAUSE").status, 200);
  // Packets already on their way may still arrive; then nothing.
  v.rtp.count_for(milliseconds(500));
  EXPECT_EQ(v.rtp.count_for(milliseconds(1500)), 0);

  ASSERT_EQ(v.rtsp.in_session("PLAY").status, 200);
  EXPECT_GT(v.rtp.count_for(milliseconds(3000)), 0);
}

TEST_F(Protocol, TeardownClosesTheConnection) {
  viewer v;
  ASSERT_TRUE(v.set_up());
  ASSERT_EQ(v.rtsp.in_session("PLAY").status, 200);
  EXPECT_GT(v.rtp.count_for(milliseconds(1500)), 0);
  EXPECT_EQ(v.rtsp.in_session("TEARDOWN").status, 200);
  EXPECT_TRUE(v.rtsp.closed_by_server());
  v.rtp.count_for(milliseconds(500));
  EXPECT_EQ(v.rtp.count_for(milliseconds(1000)), 0);
}

TEST_F(Protocol, ViewerLimitRefusesTheSixteenthUntilOneLeaves) {
  std::vector<std::unique_ptr<viewer>> viewers;
  for (int i = 0; i < viewer_limit; ++i) {
    viewers.emplace_back(new viewer);
    ASSERT_TRUE(viewers.back()->set_up()) << "viewer " << i;
  }
  // The pump thread counts the new sinks between two pictures.
  EXPECT_TRUE(eventually([] { return describe_status() == 453; }));
  EXPECT_EQ(viewers[0]->rtsp.in_session("TEARDOWN").status, 200);
  EXPECT_TRUE(eventually([] { return describe_status() == 200; }));
}

// With every place taken, the one viewer whose UDP port goes away is dropped
// by the server's sweep of failing sinks (after about 25 s), which frees a
// place for a newcomer.
TEST_F(Protocol, ViewerWhoseUdpPortVanishedIsDropped) {
  std::vector<std::unique_ptr<viewer>> viewers;
  for (int i = 0; i < viewer_limit; ++i) {
    viewers.emplace_back(new viewer);
    ASSERT_TRUE(viewers.back()->set_up()) << "viewer " << i;
  }
  ASSERT_EQ(viewers[0]->rtsp.in_session("PLAY").status, 200);
  ASSERT_GT(viewers[0]->rtp.count_for(milliseconds(1500)), 0);
  ASSERT_TRUE(eventually([] { return describe_status() == 453; }));

  viewers[0]->rtp.close_socket();
  const auto vanished = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([] { return describe_status() == 200; }, seconds(60)));
  const auto waited =
      std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - vanished);
  std::printf("dropped after %lld s\n", static_cast<long long>(waited.count()));
}

// The service's end closes every connection, the listener and the UDP
// sockets while the host process lives on.
TEST_F(Protocol, ShutdownClosesEveryConnectionAndStopsTheStream) {
  viewer watching, set_up_only;
  ASSERT_TRUE(watching.set_up());
  ASSERT_TRUE(set_up_only.set_up());
  ASSERT_EQ(watching.rtsp.in_session("PLAY").status, 200);
  ASSERT_GT(watching.rtp.count_for(milliseconds(1500)), 0);

  host->command("quit");
  ASSERT_TRUE(host->saw("stopped"));
  EXPECT_TRUE(watching.rtsp.closed_by_server());
  EXPECT_TRUE(set_up_only.rtsp.closed_by_server());
  EXPECT_FALSE(rtsp_client().connected());
  watching.rtp.drain();
  EXPECT_EQ(watching.rtp.count_for(milliseconds(1000)), 0);
}

class TakenPort : public testing::Test {};

TEST_F(TakenPort, FailureIsReportedOnceAndTheServiceStillRunsUntilShutdown) {
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(554);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  host_process host({"320x240", "320x240", "25"});
  ASSERT_TRUE(host.saw("started"));
  ASSERT_TRUE(eventually([&] { return host.err().find('\n') != std::string::npos; }));
  // Still running: pictures are taken while nobody can connect.
  host.command("status");
  EXPECT_TRUE(host.saw("pushed "));
  EXPECT_TRUE(host.quit());
  EXPECT_TRUE(host.exited_cleanly()) << host.err();
  const std::string report = host.err();
  EXPECT_EQ(count_of(report, "null: error: "), 1u) << report;
  EXPECT_EQ(report.rfind("null: error: ", 0), 0u) << report;
  EXPECT_NE(report.find("554"), std::string::npos) << report;
  EXPECT_NE(report.find(std::strerror(EADDRINUSE)), std::string::npos) << report;
  close(holder);
}

}  // namespace
