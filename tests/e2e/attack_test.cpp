// SPDX-License-Identifier: LGPL-2.1-or-later
// Attacks on the server as one client on the network could make them, each
// against a real host while a real ffmpeg viewer plays: the viewer keeps its
// pictures, a newcomer plays after the attack, and the host keeps its
// descriptors, memory and processor.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"

namespace {

using namespace e2e;

constexpr int host_fps = 25;
// The attacker's own loopback address: one client, apart from the viewers.
constexpr const char* attacker_address = "127.0.0.2";
// Descriptors the host may open (a board's limit, lowered so the budget shows).
constexpr int host_descriptor_limit = 256;

// A TCP connection to the server from the attacker's address, non-blocking
// after connecting, so an attack never waits on the server.
class attacker_connection {
 public:
  attacker_connection() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, attacker_address, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(554);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~attacker_connection() {
    if (fd_ >= 0) close(fd_);
  }
  attacker_connection(const attacker_connection&) = delete;
  attacker_connection& operator=(const attacker_connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends what the socket takes now; false when the server closed it.
  bool send_text(const std::string& text) {
    if (fd_ < 0) return false;
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) >= 0 || errno == EAGAIN;
  }
  // True once the server has closed the connection (unread replies are
  // drained on the way).
  bool closed_by_server() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
  }

 private:
  int fd_ = -1;
};

// A memory figure of the process in kB, such as "VmRSS" (resident).
long memory_kb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

// Processor time the process used so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// ffmpeg decoding for the given time, as a viewer watching through an attack.
std::future<child_result> watch(int seconds_watched) {
  return std::async(std::launch::async, [seconds_watched] {
    return run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", stream_url, "-t",
                        std::to_string(seconds_watched), "-f", "framecrc", "-"},
                       seconds_watched + 60);
  });
}

int pictures_of(const child_result& framecrc) {
  return int(count_of(framecrc.out, "\n0,")) + (framecrc.out.rfind("0,", 0) == 0 ? 1 : 0);
}

// Under the emulator only the memory case runs (the armhf build's address
// space is the one that runs out); the others measure rates and processor
// time that an emulated host cannot show.
#ifdef E2E_EMULATOR
#define NATIVE_ONLY() \
  GTEST_SKIP() << "measured natively only: the emulated host is many times slower than a board"
#else
#define NATIVE_ONLY() (void)0
#endif

class Attack : public testing::Test {
 protected:
  void SetUp() override {
    setenv("E2E_NOFILE", std::to_string(host_descriptor_limit).c_str(), 1);
    host.reset(new host_process({"640x480", "320x240", std::to_string(host_fps)}));
    unsetenv("E2E_NOFILE");
    ASSERT_TRUE(host->describing()) << host->err();
    baseline_descriptors = open_descriptors(host->pid());
  }
  void TearDown() override {
    if (!host) return;
    EXPECT_TRUE(host->quit());
    EXPECT_TRUE(host->exited_cleanly()) << host->err();
  }

  // The viewer kept at least 90 % of its pictures, and a newcomer plays.
  void expect_viewers_unharmed(std::future<child_result>& viewer, int seconds_watched) {
    const child_result watched = viewer.get();
    std::printf("viewer: %d pictures in %d s\n", pictures_of(watched), seconds_watched);
    EXPECT_GE(pictures_of(watched), seconds_watched * host_fps * 9 / 10) << watched.err;
    const auto started = std::chrono::steady_clock::now();
    const child_result newcomer = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i",
                                               stream_url, "-frames:v", "5", "-f", "framecrc", "-"},
                                              30);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("newcomer: %d pictures after %.1f s\n", pictures_of(newcomer), took);
    EXPECT_EQ(pictures_of(newcomer), 5) << newcomer.err;
    EXPECT_LT(took, 5.0);
  }

  std::unique_ptr<host_process> host;
  int baseline_descriptors = 0;
};

// About a thousand connections held open from one address: the budget closes
// them, the host keeps half its descriptors and a viewer still gets in.
TEST_F(Attack, ThousandHeldConnectionsLeaveTheHostItsDescriptors) {
  NATIVE_ONLY();
  auto viewer = watch(12);
  std::this_thread::sleep_for(seconds(2));
  std::vector<std::unique_ptr<attacker_connection>> held;
  int most_descriptors = 0;
  for (int i = 0; i < 1000; ++i) {
    held.emplace_back(new attacker_connection);
    held.back()->send_text("O");
    if (i % 50 == 0) most_descriptors = std::max(most_descriptors, open_descriptors(host->pid()));
  }
  std::this_thread::sleep_for(seconds(2));
  most_descriptors = std::max(most_descriptors, open_descriptors(host->pid()));
  std::printf("descriptors: %d before, at most %d during, limit %d\n", baseline_descriptors,
              most_descriptors, host_descriptor_limit);
  EXPECT_LE(most_descriptors, host_descriptor_limit / 2);
  expect_viewers_unharmed(viewer, 12);
  held.clear();
}

// The host's memory as it tells it: what its allocator holds and its address
// space as it sees it, both in kB; -1 when it does not answer.
struct host_memory {
  long heap_kb = -1, space_kb = -1;
};

host_memory memory_of(host_process& host) {
  const size_t answers_before = count_of(host.out(), "\nmemory ");
  host.command("memory");
  host_memory memory;
  eventually(
      [&] {
        const std::string out = host.out();
        if (count_of(out, "\nmemory ") <= answers_before) return false;
        long long heap = 0, space = 0;
        if (std::sscanf(out.c_str() + out.rfind("\nmemory "), "\nmemory %lld %lld", &heap,
                        &space) == 2)
          memory = {long(heap / 1024), long(space)};
        return true;
      },
      seconds(10));
  return memory;
}

// Heads announcing megabytes of body reserve nothing: the memory of the host
// grows by at most a few MB and the stream rebuilds after a size change.
// What the allocator holds says so in every build. The address space (what
// runs out first on a 32-bit board) says so too, except under
// AddressSanitizer, whose allocator reserves address space in large pieces
// of its own; it is the host's own view of it, which in the emulator is the
// board's, where the emulator's process grows by its own allocations.
// Resident memory is the native builds' only: AddressSanitizer keeps freed
// memory in quarantine, and the emulator's includes its translations.
TEST_F(Attack, AnnouncedBodiesReserveNoMemory) {
  auto viewer = watch(10);
  // Measured from when the viewer plays, so that what its start costs (the
  // first sends, a slow machine's late start) is not counted as the attack's.
  ASSERT_TRUE(host->viewer_set_up(baseline_descriptors))
      << "the viewer did not start: " << open_descriptors(host->pid()) << " descriptors, "
      << baseline_descriptors << " before";
  std::this_thread::sleep_for(seconds(1));
  const host_memory before = memory_of(*host);
  const long resident_before = memory_kb(host->pid(), "VmRSS");
  host_memory most = before;
  long most_resident = resident_before;
  for (int round = 0; round < 10; ++round) {
    std::vector<std::unique_ptr<attacker_connection>> heads;
    for (int i = 0; i < 30; ++i) {
      heads.emplace_back(new attacker_connection);
      heads.back()->send_text(
          "DESCRIBE rtsp://127.0.0.1:554/ RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 8388000\r\n\r\n" +
          std::string(1000, 'b'));
    }
    std::this_thread::sleep_for(milliseconds(200));
    const host_memory now = memory_of(*host);
    most = {std::max(most.heap_kb, now.heap_kb), std::max(most.space_kb, now.space_kb)};
    most_resident = std::max(most_resident, memory_kb(host->pid(), "VmRSS"));
  }
  std::printf(
      "heap: %ld kB before, at most %ld kB during; address space %ld kB, at most %ld kB; "
      "resident memory %ld kB, at most %ld kB\n",
      before.heap_kb, most.heap_kb, before.space_kb, most.space_kb, resident_before, most_resident);
  ASSERT_GE(before.heap_kb, 0) << "the host did not say what its memory is";
  EXPECT_LT(most.heap_kb - before.heap_kb, 4096);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(most.space_kb - before.space_kb, 4096);
#ifndef E2E_EMULATOR
  EXPECT_LT(most_resident - resident_before, 4096);
#endif
#endif
  host->command("size 800x600 640x360");
  expect_viewers_unharmed(viewer, 10);
}

// Clients that pipeline requests and never read are gone within 30 s.
TEST_F(Attack, NonReadingClientsAreGoneWithinThirtySeconds) {
  NATIVE_ONLY();
  auto viewer = watch(35);
  std::vector<std::unique_ptr<attacker_connection>> hogs;
  std::string pipelined;
  for (int cseq = 1; cseq <= 250; ++cseq)
    pipelined +=
        "DESCRIBE rtsp://127.0.0.1:554/ RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
  for (int i = 0; i < 20; ++i) {
    hogs.emplace_back(new attacker_connection);
    hogs.back()->send_text(pipelined);
  }
  std::this_thread::sleep_for(seconds(1));
  const int during = open_descriptors(host->pid());
  EXPECT_TRUE(eventually(
      [&] { return open_descriptors(host->pid()) <= baseline_descriptors + viewer_descriptors; },
      seconds(30)))
      << "descriptors: " << baseline_descriptors << " before, " << during << " during, "
      << open_descriptors(host->pid()) << " now";
  expect_viewers_unharmed(viewer, 35);
}

// One address that sets up every seat and never plays keeps the viewers out
// only until the SETUP deadline; sinks never exceed the seats.
TEST_F(Attack, SeatsHeldWithoutPlayingAreGivenBack) {
  NATIVE_ONLY();
  std::vector<std::unique_ptr<attacker_connection>> seats;
  for (int i = 0; i < 20; ++i) {
    seats.emplace_back(new attacker_connection);
    seats.back()->send_text(
        "DESCRIBE rtsp://127.0.0.1:554/ RTSP/1.0\r\nCSeq: 1\r\n\r\n"
        "SETUP rtsp://127.0.0.1:554/streamid=1 RTSP/1.0\r\nCSeq: 2\r\n"
        "Transport: RTP/AVP;unicast;client_port=" +
        std::to_string(30000 + 2 * i) + "-" + std::to_string(30001 + 2 * i) + "\r\n\r\n");
  }
  std::this_thread::sleep_for(seconds(1));
  rtsp_client locked_out;
  EXPECT_EQ(locked_out.request("DESCRIBE").status, 453);
  const auto attacked = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually(
      [&] {
        rtsp_client newcomer;
        rtp_receiver port;
        return newcomer.request("DESCRIBE").status == 200 &&
               newcomer.setup(port.port()).status == 200;
      },
      seconds(45)));
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - attacked).count();
  std::printf("a viewer got a seat %.1f s after the seats were taken\n", waited);
  EXPECT_LT(waited, 40.0);
  auto viewer = watch(4);
  expect_viewers_unharmed(viewer, 4);
}

// Heads trickled a byte at a time by fifty clients cost the server little
// processor time: each read does not parse the whole head again.
TEST_F(Attack, TrickledHeadsCostLittleProcessorTime) {
  NATIVE_ONLY();
  auto viewer = watch(12);
  std::this_thread::sleep_for(seconds(2));
  const double before = cpu_seconds(host->pid());
  std::this_thread::sleep_for(seconds(4));
  const double idle = cpu_seconds(host->pid()) - before;

  std::vector<std::unique_ptr<attacker_connection>> clients;
  for (int i = 0; i < 50; ++i) clients.emplace_back(new attacker_connection);
  std::string head = "OPTIONS * RTSP/1.0\r\n";
  while (head.size() < 8000) head += "A: b\r\n";
  const double attack_start = cpu_seconds(host->pid());
  const auto end = std::chrono::steady_clock::now() + seconds(4);
  for (size_t at = 0; at < head.size() && std::chrono::steady_clock::now() < end; ++at) {
    for (auto& c : clients) c->send_text(head.substr(at, 1));
    if (at % 16 == 0) std::this_thread::sleep_for(milliseconds(1));
  }
  std::this_thread::sleep_until(end);
  const double attacked = cpu_seconds(host->pid()) - attack_start;
  std::printf("host processor: %.2f s in 4 s before, %.2f s in 4 s of the attack\n", idle,
              attacked);
  EXPECT_LT(attacked - idle, 0.4);  // 10 % of a core over 4 s
  expect_viewers_unharmed(viewer, 12);
}

// A header value holding line breaks is refused and never echoed.
TEST_F(Attack, InjectedHeaderNeverAppearsInAReply) {
  NATIVE_ONLY();
  rtsp_client client;
  const std::string injected =
      "OPTIONS rtsp://127.0.0.1:554/ RTSP/1.0\r\nCSeq: 7\nX-Injected: yes\n\nFAKE BODY\r\n\r\n";
  ASSERT_TRUE(client.connected());
  ASSERT_EQ(send(client.fd(), injected.data(), injected.size(), MSG_NOSIGNAL),
            ssize_t(injected.size()));
  std::string reply;
  char buffer[4096];
  pollfd p = {client.fd(), POLLIN, 0};
  while (reply.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 5000) > 0) {
    const ssize_t n = recv(client.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, size_t(n));
  }
  EXPECT_EQ(reply.rfind("RTSP/1.0 400 Bad Request\r\n", 0), 0u) << reply;
  EXPECT_EQ(reply.find("Injected"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("FAKE"), std::string::npos) << reply;
}

// Seats held through the sub-stream, never played, keep viewers of both
// streams out only until the SETUP deadline, and a viewer of the sub-stream
// watches through it.
TEST(AttackOnTheSubStream, SeatsHeldThereAreGivenBackToBothStreams) {
  NATIVE_ONLY();
  host_process host({"640x480", "320x240", std::to_string(host_fps)}, {"VLRTSP_SUBSTREAM=160x120"});
  ASSERT_TRUE(host.describing()) << host.err();
  const std::string sub_url = std::string(stream_url) + "sub";
  auto viewer = std::async(std::launch::async, [&] {
    return run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", sub_url, "-t", "40", "-f", "framecrc", "-"},
        100);
  });
  std::this_thread::sleep_for(seconds(2));
  std::vector<std::unique_ptr<attacker_connection>> seats;
  for (int i = 0; i < 20; ++i) {
    seats.emplace_back(new attacker_connection);
    seats.back()->send_text("DESCRIBE " + sub_url +
                            " RTSP/1.0\r\nCSeq: 1\r\n\r\n"
                            "SETUP " +
                            sub_url +
                            "/streamid=1 RTSP/1.0\r\nCSeq: 2\r\n"
                            "Transport: RTP/AVP;unicast;client_port=" +
                            std::to_string(30000 + 2 * i) + "-" + std::to_string(30001 + 2 * i) +
                            "\r\n\r\n");
  }
  std::this_thread::sleep_for(seconds(1));
  for (const std::string& url : {std::string(stream_url), sub_url}) {
    rtsp_client locked_out;
    locked_out.use_url(url);
    EXPECT_EQ(locked_out.request("DESCRIBE").status, 453) << url;
  }
  EXPECT_TRUE(eventually(
      [&] {
        rtsp_client newcomer;
        rtp_receiver port;
        return newcomer.request("DESCRIBE").status == 200 &&
               newcomer.setup(port.port()).status == 200;
      },
      seconds(45)));
  const child_result watched = viewer.get();
  std::printf("sub-stream viewer: %d pictures in 40 s\n", pictures_of(watched));
  EXPECT_GE(pictures_of(watched), 40 * host_fps * 9 / 10) << watched.err;
  EXPECT_TRUE(host.quit());
  EXPECT_TRUE(host.exited_cleanly()) << host.err();
}

}  // namespace
