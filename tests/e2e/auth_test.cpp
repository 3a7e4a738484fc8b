// SPDX-License-Identifier: LGPL-2.1-or-later
// A host whose owner asked for credentials (VLRTSP_CREDENTIALS_FILE, the file
// made with the README's own shell recipe), against the real players and a small
// client: the right password plays, no password and a wrong one get 401,
// OPTIONS stays open, stale nonces are renewed without the user, guesses from
// one address are paced while another address watches, and a file that
// cannot be used closes the door with one error line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/digest_client.h"
#include "e2e/e2e_support.h"

namespace {

using namespace e2e;

constexpr int host_fps = 25;
constexpr const char* guesser_address = "127.0.0.2";

// Sets environment variables for the host processes started while it lives.
class host_environment {
 public:
  host_environment(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& v : values) {
      names_.push_back(v.first);
      setenv(v.first.c_str(), v.second.c_str(), 1);
    }
  }
  ~host_environment() {
    for (const std::string& name : names_) unsetenv(name.c_str());
  }

 private:
  std::vector<std::string> names_;
};

std::string url_with(const digest_user& user, uint16_t port = 554) {
  return "rtsp://" + user.name + ":" + user.password + "@127.0.0.1:" + std::to_string(port) + "/";
}

int pictures_in(const child_result& framecrc) {
  return int(count_of(framecrc.out, "\n0,")) + (framecrc.out.rfind("0,", 0) == 0 ? 1 : 0);
}

child_result ffmpeg_decoding(const std::string& url, const std::vector<std::string>& limit,
                             int limit_seconds) {
  std::vector<std::string> command = {"ffmpeg",          "-nostdin", "-v", "error",
                                      "-rtsp_transport", "udp",      "-i", url};
  command.insert(command.end(), limit.begin(), limit.end());
  command.insert(command.end(), {"-f", "framecrc", "-"});
  return run_program(command, limit_seconds);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A TCP relay from 127.0.0.1:port to the server's port 554 that keeps a
// transcript of both directions (">>> " before what the client sent, "<<< "
// before what the server sent; RTP goes over UDP, so only RTSP passes). It
// may hold back the first request of one method for a while.
class rtsp_proxy {
 public:
  rtsp_proxy(uint16_t port, const std::string& held_method = "",
             milliseconds hold = milliseconds(0))
      : held_method_(held_method), hold_(hold) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0) {
      close(listener_);
      listener_ = -1;
      return;
    }
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~rtsp_proxy() {
    stop_ = true;
    if (accepting_.joinable()) accepting_.join();
    for (std::thread& t : relays_) t.join();
    if (listener_ >= 0) close(listener_);
  }

  bool listening() const { return listener_ >= 0; }
  std::string transcript() const {
    std::lock_guard<std::mutex> hold(lock_);
    return transcript_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p = {listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      relays_.emplace_back([this, client] { relay(client); });
    }
  }

  void relay(int client) {
    rtsp_client upstream;  // a connection to port 554
    const int server = upstream.fd();
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[65536];
    while (!stop_ && server >= 0) {
      if (poll(p, 2, 100) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = recv(p[side].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          close(client);
          return;
        }
        const std::string text(buffer, size_t(n));
        if (side == 0 && !held_ && !held_method_.empty() &&
            text.rfind(held_method_ + " ", 0) == 0) {
          held_ = true;
          std::this_thread::sleep_for(hold_);
        }
        {
          std::lock_guard<std::mutex> hold(lock_);
          transcript_ += (side == 0 ? ">>> " : "<<< ") + text;
        }
        send(p[1 - side].fd, buffer, size_t(n), MSG_NOSIGNAL);
      }
    }
    close(client);
  }

  const std::string held_method_;
  const milliseconds hold_;
  std::atomic<bool> held_{false};  // one request is held at most
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  std::vector<std::thread> relays_;  // accept_loop, then the destructor
  mutable std::mutex lock_;
  std::string transcript_;  // lock_
};

class Auth : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(credentials.make_with_readme_recipe(user)); }
  void TearDown() override {
    if (!host) return;
    EXPECT_TRUE(host->quit());
    EXPECT_TRUE(host->exited_cleanly()) << host->err();
  }

  // A host with the credentials file and the given nonce lifetime; true once
  // it answers an authenticated DESCRIBE.
  bool start(const std::string& nonce_seconds = "") {
    std::vector<std::pair<std::string, std::string>> values = {
        {"VLRTSP_CREDENTIALS_FILE", credentials.path}};
    if (!nonce_seconds.empty()) values.push_back({"VLRTSP_NONCE_SECONDS", nonce_seconds});
    host_environment environment(values);
    host.reset(new host_process({"640x480", "320x240", std::to_string(host_fps)}));
    return host->saw("started") && host->serving() &&
           eventually([this] { return digest_client(user).request("DESCRIBE").status == 200; });
  }

  digest_user user;
  credentials_dir credentials;
  std::unique_ptr<host_process> host;
};

TEST_F(Auth, ReadmeRecipeMakesAFileOnlyItsOwnerReads) {
  struct stat status {};
  ASSERT_EQ(stat(credentials.path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text_file(credentials.path),
            user.name + ":" + user.realm + ":" +
                md5_hex(user.name + ":" + user.realm + ":" + user.password) + "\n");
}

TEST_F(Auth, FfmpegWithTheRightPasswordPlaysSixtyPictures) {
  ASSERT_TRUE(start()) << host->err();
  const child_result player = ffmpeg_decoding(url_with(user), {"-frames:v", "60"}, 60);
  EXPECT_TRUE(player.exited_with(0)) << player.err;
  EXPECT_EQ(pictures_in(player), 60) << player.err;
  ASSERT_TRUE(host->quit());
  EXPECT_TRUE(host->exited_cleanly()) << host->err();
  EXPECT_EQ(host->err(), "");  // no report: the file was fine
  host.reset();
}

TEST_F(Auth, GstreamerRtspsrcWithUserIdAndUserPwPlays) {
  ASSERT_TRUE(start()) << host->err();
  const child_result player = run_until_interrupted(
      {"gst-launch-1.0", "-v", "rtspsrc", std::string("location=") + stream_url,
       "user-id=" + user.name, "user-pw=" + user.password, "protocols=udp", "!", "rtph264depay",
       "!", "avdec_h264", "!", "fakesink", "silent=false"},
      8);
  const size_t pictures = count_of(player.out, "last-message = chain");
  std::printf("rtspsrc: %zu pictures in 8 s\n", pictures);
  EXPECT_GE(pictures, 100u) << player.out.substr(0, 3000) << player.err;
  for (const char* trouble : {"ERROR", "Unauthorized"})
    EXPECT_EQ(player.out.find(trouble), std::string::npos) << trouble << "\n" << player.out;
}

TEST_F(Auth, OptionsWorksWithoutCredentials) {
  ASSERT_TRUE(start()) << host->err();
  rtsp_client client;
  const rtsp_response options = client.request("OPTIONS");
  EXPECT_EQ(options.status, 200);
  EXPECT_NE(options.header("public").find("DESCRIBE"), std::string::npos);
}

TEST_F(Auth, WithoutCredentialsDescribeGets401AndFfprobeFailsCleanly) {
  ASSERT_TRUE(start()) << host->err();
  rtsp_client client;
  const rtsp_response describe = client.request("DESCRIBE");
  EXPECT_EQ(describe.status, 401);
  EXPECT_EQ(describe.header("cseq"), "1");
  const std::string challenge = describe.header("www-authenticate");
  const std::string nonce = nonce_of(challenge);
  EXPECT_EQ(challenge, "Digest realm=\"camera\", nonce=\"" + nonce + "\", algorithm=MD5");
  EXPECT_EQ(nonce.size(), 56u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
  EXPECT_TRUE(describe.body.empty());
  // The connection stays open for the answer to the challenge.
  EXPECT_EQ(client.request("OPTIONS").status, 200);

  const auto started = std::chrono::steady_clock::now();
  const child_result probe = run_program(
      {"ffprobe", "-v", "error", "-rtsp_transport", "udp", "-show_streams", stream_url}, 30);
  std::printf("ffprobe without credentials ended after %.1f s: %s", seconds_since(started),
              probe.err.c_str());
  EXPECT_FALSE(probe.exited_with(0));
  EXPECT_LT(seconds_since(started), 10.0);
  EXPECT_NE(probe.err.find("401 Unauthorized"), std::string::npos) << probe.err;
  EXPECT_EQ(probe.out, "");
}

TEST_F(Auth, WrongPasswordGets401) {
  ASSERT_TRUE(start()) << host->err();
  digest_user wrong = user;
  wrong.password = "guess";
  digest_client client(wrong);
  const rtsp_response r = client.request("DESCRIBE");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("www-authenticate").find("stale"), std::string::npos);

  const child_result player = ffmpeg_decoding(url_with(wrong), {"-frames:v", "5"}, 30);
  EXPECT_FALSE(player.exited_with(0));
  EXPECT_NE(player.err.find("401 Unauthorized"), std::string::npos) << player.err;
  EXPECT_EQ(pictures_in(player), 0);
  // Another user name with the right password is refused as well.
  digest_user stranger = user;
  stranger.name = "visitor";
  EXPECT_EQ(digest_client(stranger).request("DESCRIBE").status, 401);
}

TEST_F(Auth, ReplayedAuthorizationWithAnExpiredNonceIsStale) {
  ASSERT_TRUE(start("3")) << host->err();
  digest_client first(user);
  ASSERT_EQ(first.request("DESCRIBE").status, 200);
  const std::string captured = first.credentials("DESCRIBE");
  // Within the nonce's lifetime a replay passes (Digest without a table of
  // nonces allows that, for the same method and URI and from the same
  // address); after it, the server asks for a new response.
  rtsp_client replay;
  EXPECT_EQ(replay.request("DESCRIBE", captured).status, 200);
  std::this_thread::sleep_for(seconds(4));
  const rtsp_response stale = replay.request("DESCRIBE", captured);
  EXPECT_EQ(stale.status, 401);
  const std::string challenge = stale.header("www-authenticate");
  EXPECT_NE(challenge.find(", stale=TRUE"), std::string::npos) << challenge;
  // The client that knows the password goes on with the new nonce.
  const std::string renewed = nonce_of(challenge);
  EXPECT_NE(renewed, first.nonce);
  first.nonce = renewed;
  EXPECT_EQ(first.rtsp.request("DESCRIBE", first.credentials("DESCRIBE")).status, 200);
}

// ffmpeg's SETUP comes after the nonce has expired (the relay holds it back):
// the server answers stale=TRUE and ffmpeg retries with the new nonce without
// asking anyone, and plays.
TEST_F(Auth, FfmpegRetriesAStaleSetupByItself) {
  ASSERT_TRUE(start("1")) << host->err();
  rtsp_proxy relay(8554, "SETUP", milliseconds(2500));
  ASSERT_TRUE(relay.listening());
  const child_result player = ffmpeg_decoding(url_with(user, 8554), {"-frames:v", "30"}, 60);
  EXPECT_TRUE(player.exited_with(0)) << player.err;
  EXPECT_EQ(pictures_in(player), 30) << player.err;
  const std::string log = relay.transcript();
  const size_t stale = log.find("stale=TRUE");
  ASSERT_NE(stale, std::string::npos) << log;
  const size_t retried = log.find(">>> SETUP ", stale);
  ASSERT_NE(retried, std::string::npos) << log;
  EXPECT_EQ(log.find("<<< RTSP/1.0 200 OK", retried), log.find("<<< ", retried)) << log;
}

// A viewer that watches past the nonce's lifetime: ffmpeg's keep-alive, sent
// every 45 s (half the session timeout), finds its nonce stale, and ffmpeg
// sends it again with the new one at once, still playing. (With the default
// lifetime of 60 s every other keep-alive goes so.)
TEST_F(Auth, FfmpegWatchingPastTheNonceLifetimeRenewsItByItself) {
  ASSERT_TRUE(start("5")) << host->err();
  rtsp_proxy relay(8555);
  ASSERT_TRUE(relay.listening());
  const int watched = 50;
  const child_result player =
      ffmpeg_decoding(url_with(user, 8555), {"-t", std::to_string(watched)}, watched + 40);
  std::printf("ffmpeg watched %d s: %d pictures\n", watched, pictures_in(player));
  EXPECT_TRUE(player.exited_with(0)) << player.err;
  EXPECT_GE(pictures_in(player), watched * host_fps * 9 / 10) << player.err;
  const std::string log = relay.transcript();
  const size_t stale = log.find("stale=TRUE");
  ASSERT_NE(stale, std::string::npos) << log;
  const size_t again = log.find(">>> GET_PARAMETER ", stale);
  ASSERT_NE(again, std::string::npos) << log;
  EXPECT_EQ(log.find("<<< RTSP/1.0 200 OK", again), log.find("<<< ", again)) << log;
}

// Twenty wrong guesses from one address, each sent when the last was
// answered: five at once, then one a second, and from the tenth on the
// connection closes after each (the guesser connects again). Meanwhile a
// viewer at another address keeps its pictures, and a wrong guess from there
// is answered at once.
TEST_F(Auth, TwentyWrongGuessesFromOneAddressArePacedWhileAnotherAddressPlays) {
  ASSERT_TRUE(start()) << host->err();
  const int watched = 24;
  auto viewer = std::async(std::launch::async, [&] {
    return ffmpeg_decoding(url_with(user), {"-t", std::to_string(watched)}, watched + 40);
  });
  std::this_thread::sleep_for(seconds(2));

  digest_user wrong = user;
  wrong.password = "guess";
  std::unique_ptr<digest_client> guesser(new digest_client(wrong, guesser_address));
  ASSERT_EQ(guesser->request("OPTIONS").status, 200);
  const std::string nonce = nonce_of(guesser->rtsp.request("DESCRIBE").header("www-authenticate"));
  ASSERT_FALSE(nonce.empty());
  std::vector<double> waits;
  std::vector<bool> closed;
  double neighbour_wait = -1;
  for (int guess = 1; guess <= 20; ++guess) {
    if (!guesser->rtsp.connected()) guesser.reset(new digest_client(wrong, guesser_address));
    guesser->nonce = nonce;
    const auto sent = std::chrono::steady_clock::now();
    const rtsp_response r = guesser->rtsp.request("DESCRIBE", guesser->credentials("DESCRIBE"));
    waits.push_back(seconds_since(sent));
    EXPECT_EQ(r.status, 401) << "guess " << guess;
    const bool gone = guesser->rtsp.closed_by_server(milliseconds(guess >= 10 ? 2000 : 50));
    closed.push_back(gone);
    if (gone) guesser.reset(new digest_client(wrong, guesser_address));
    if (guess == 15) {
      digest_client neighbour(wrong);
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_EQ(neighbour.request("DESCRIBE").status, 401);
      neighbour_wait = seconds_since(asked);
    }
  }
  std::printf("answers to the guesses (s):");
  for (double w : waits) std::printf(" %.2f", w);
  std::printf("\nclosed after guess:");
  for (size_t i = 0; i < closed.size(); ++i)
    if (closed[i]) std::printf(" %zu", i + 1);
  std::printf("\na wrong guess from 127.0.0.1 meanwhile: answered in %.3f s\n", neighbour_wait);
  for (int guess = 1; guess <= 20; ++guess) {
    const double w = waits[size_t(guess - 1)];
    if (guess <= 5) {
      EXPECT_LT(w, 0.3) << "guess " << guess;
    } else {
      EXPECT_GE(w, 0.9) << "guess " << guess;
      EXPECT_LT(w, 2.0) << "guess " << guess;
    }
    EXPECT_EQ(closed[size_t(guess - 1)], guess >= 10) << "guess " << guess;
  }
  EXPECT_GE(neighbour_wait, 0.0);
  EXPECT_LT(neighbour_wait, 0.5);

  const child_result watching = viewer.get();
  std::printf("viewer at 127.0.0.1: %d pictures in %d s\n", pictures_in(watching), watched);
  EXPECT_GE(pictures_in(watching), watched * host_fps * 9 / 10) << watching.err;
}

// ---- a file that cannot be used ---------------------------------------------

struct unusable_case {
  const char* name;
  mode_t mode;          // 0: no file at all
  const char* content;  // null: the README's recipe
  const char* report;   // in the one error line
};

void PrintTo(const unusable_case& c, std::ostream* out) { *out << c.name; }

class UnusableCredentials : public testing::TestWithParam<unusable_case> {};

TEST_P(UnusableCredentials, CloseTheDoorWithOneErrorLine) {
  const unusable_case& c = GetParam();
  digest_user user;
  credentials_dir credentials;
  if (c.mode != 0) {
    if (c.content)
      ASSERT_TRUE(credentials.write_file(c.content, c.mode));
    else
      ASSERT_TRUE(credentials.make_with_readme_recipe(user) &&
                  chmod(credentials.path.c_str(), c.mode) == 0);
  }
  std::unique_ptr<host_process> host;
  {
    host_environment environment({{"VLRTSP_CREDENTIALS_FILE", credentials.path}});
    host.reset(new host_process({"320x240", "320x240", std::to_string(host_fps)}));
  }
  ASSERT_TRUE(host->saw("started"));
  // Every request gets 401, OPTIONS and the right password too.
  ASSERT_TRUE(eventually([] { return rtsp_client().request("OPTIONS").status == 401; }));
  host->command("status");
  ASSERT_TRUE(host->saw("pushed "));
  std::this_thread::sleep_for(seconds(1));  // pictures are encoded
  EXPECT_EQ(digest_client(user).request("DESCRIBE").status, 401);
  const child_result player = ffmpeg_decoding(url_with(user), {"-frames:v", "5"}, 30);
  EXPECT_FALSE(player.exited_with(0));
  EXPECT_NE(player.err.find("401 Unauthorized"), std::string::npos) << player.err;

  ASSERT_TRUE(host->quit());
  EXPECT_TRUE(host->exited_cleanly()) << host->err();
  const std::string report = host->err();
  std::printf("%s", report.c_str());
  EXPECT_EQ(count_of(report, "\n"), 1u) << report;
  EXPECT_EQ(report.rfind("null: error: ", 0), 0u) << report;
  EXPECT_NE(report.find(credentials.path), std::string::npos) << report;
  EXPECT_NE(report.find(c.report), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableCredentials,
    testing::Values(unusable_case{"WorldReadable", 0644, nullptr, "mode 0644"},
                    unusable_case{"GroupReadable", 0640, nullptr, "mode 0640"},
                    unusable_case{"Missing", 0, nullptr, std::strerror(ENOENT)},
                    unusable_case{"NoValidLine", 0600, "viewer:camera:password\n",
                                  "no valid user:realm:HA1 line"}),
    [](const testing::TestParamInfo<unusable_case>& info) { return info.param.name; });

}  // namespace
