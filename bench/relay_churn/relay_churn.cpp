// SPDX-License-Identifier: LGPL-2.1-or-later
// The relay under browser churn: a camera host and the relay in a private
// network namespace (loopback only), several headless Chromium pages that
// each open a WHEP session, play it a few seconds, DELETE it and open the
// next. Every so many sessions the relay's resident memory, descriptors and
// threads are sampled; at the end the curve and the least-squares slope after
// the first sessions are printed. It measures only; it needs root (unshare).
//
// Usage: relay_churn [--minutes 60] [--pages 4] [--hold 3] [--every 50]
//                    [--settle 1000] [--size 320x240] [--wrap "heaptrack -o F"]
//                    [--relay PROGRAM] [--relay-log FILE]
#include <dirent.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/relay_support.h"

namespace {

using namespace e2e;
using clock_type = std::chrono::steady_clock;

struct settings {
  double minutes = 60;
  int pages = 4;
  double hold_s = 3;
  long every = 50;
  long settle = 1000;
  std::string size = "320x240";
  std::string wrap;
  std::string relay_log = "relay_churn.relay.log";
  std::string relay = RELAY_PROGRAM;
};

struct sample {
  long sessions = 0;
  double at_s = 0;
  long rss_kb = 0;
  int descriptors = 0, threads = 0;
};

// The loop each page runs by itself until told to stop: open, play, DELETE.
std::string churn_script(double hold_s, double minutes) {
  return R"js((() => {
  const c = window.churn = {count: 0, played: 0, failures: 0, last: '', stop: false, done: false};
  const base = location.origin + '/camera/';
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const end = performance.now() + )js" +
         std::to_string(minutes * 60000.0) + R"js(;
  const gathered = (p) => new Promise((done) => {
    if (p.iceGatheringState === 'complete') return done();
    p.addEventListener('icegatheringstatechange',
                       () => p.iceGatheringState === 'complete' && done());
    setTimeout(done, 1000);
  });
  async function once() {
    const pc = new RTCPeerConnection();
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    document.body.appendChild(video);
    let session = null;
    try {
      pc.addTransceiver('video', {direction: 'recvonly'});
      pc.ontrack = (e) => { video.srcObject = new MediaStream([e.track]); };
      await pc.setLocalDescription(await pc.createOffer());
      await gathered(pc);
      const r = await fetch(base + 'whep', {method: 'POST',
        headers: {'Content-Type': 'application/sdp'}, body: pc.localDescription.sdp});
      const body = await r.text();
      if (r.status !== 201) throw new Error(r.status + ' ' + body);
      session = new URL(r.headers.get('Location'), base).href;
      await pc.setRemoteDescription({type: 'answer', sdp: body});
      const t0 = performance.now();
      while (!video.videoWidth && performance.now() - t0 < 5000) await sleep(50);
      if (video.videoWidth) c.played++;
      await sleep()js" +
         std::to_string(int(hold_s * 1000)) + R"js();
    } finally {
      pc.close();
      video.srcObject = null;
      video.remove();
      if (session) await fetch(session, {method: 'DELETE'}).catch(() => {});
      c.count++;
    }
  }
  (async () => {
    while (!c.stop && performance.now() < end) {
      try { await once(); } catch (e) { c.failures++; c.last = String(e.message); await sleep(1000); }
    }
    c.done = true;
  })();
  return 'started';
})())js";
}

long status_field(pid_t pid, const char* name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const size_t length = std::strlen(name);
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, length, name) == 0) return std::atol(line.c_str() + length);
  return -1;
}

std::string link_target(const std::string& link) {
  char target[4096];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, size_t(n)) : "";
}

// The process running that program in this network namespace (a wrapper
// such as heaptrack starts it as a child of its own; other runs have their
// own namespaces); -1 when none is.
pid_t find_program(const std::string& program) {
  pid_t found = -1;
  const std::string network = link_target("/proc/self/ns/net");
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      const std::string proc = "/proc/" + std::to_string(pid);
      if (link_target(proc + "/exe") == program && link_target(proc + "/ns/net") == network)
        found = pid;
    }
    closedir(dir);
  }
  return found;
}

// Least squares slope of RSS (kB) over sessions, for samples in [from, to].
double slope_kb_per_session(const std::vector<sample>& samples, long from, long to) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const sample& s : samples) {
    if (s.sessions < from || s.sessions > to) continue;
    const double x = double(s.sessions), y = double(s.rss_kb);
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return n < 3 || d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

bool parse(int argc, char** argv, settings& s) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--minutes")
      s.minutes = std::atof(value.c_str());
    else if (name == "--pages")
      s.pages = std::atoi(value.c_str());
    else if (name == "--hold")
      s.hold_s = std::atof(value.c_str());
    else if (name == "--every")
      s.every = std::atol(value.c_str());
    else if (name == "--settle")
      s.settle = std::atol(value.c_str());
    else if (name == "--size")
      s.size = value;
    else if (name == "--wrap")
      s.wrap = value;
    else if (name == "--relay")
      s.relay = value;
    else if (name == "--relay-log")
      s.relay_log = value;
    else
      return false;
  }
  return argc % 2 == 1 && s.minutes > 0 && s.pages > 0 && s.every > 0;
}

// Chromium as the e2e helpers start it (by name, from PATH), with the timers
// of pages it deems hidden left alone: throttled, a page's 3 s of playing
// became a minute after a few minutes.
void unthrottled_chromium(const std::string& folder) {
  const std::string script = folder + "/chromium";
  std::ofstream(script) << "#!/bin/sh\nexec /usr/bin/chromium \"$@\" "
                           "--disable-background-timer-throttling --disable-renderer-backgrounding "
                           "--disable-backgrounding-occluded-windows "
                           "--disable-features=IntensiveWakeUpThrottling,"
                           "WebRtcHideLocalIpsWithMdns\n";
  chmod(script.c_str(), 0755);
  const char* path = std::getenv("PATH");
  setenv("PATH", (folder + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  settings config;
  if (!parse(argc, argv, config)) {
    std::fprintf(stderr,
                 "usage: relay_churn [--minutes 60] [--pages 4] [--hold 3] [--every 50] "
                 "[--settle 1000] [--size 320x240] [--wrap COMMAND] [--relay PROGRAM] "
                 "[--relay-log FILE]\n");
    return 2;
  }
  if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "relay_churn: a private network namespace needs root\n");
    return 77;
  }
  host_process camera({config.size, config.size, "25"});
  if (!camera.describing()) {
    std::fprintf(stderr, "relay_churn: the camera host does not answer: %s\n",
                 camera.err().c_str());
    return 1;
  }
  // The relay, through the wrapper if any, its output to the log.
  std::vector<std::string> words;
  std::istringstream wrap(config.wrap);
  for (std::string w; wrap >> w;) words.push_back(w);
  words.push_back(config.relay);
  words.push_back("--ice-loopback");
  words.push_back("--max-webrtc");
  words.push_back("64");
  std::vector<char*> relay_argv;
  for (std::string& w : words) relay_argv.push_back(const_cast<char*>(w.c_str()));
  relay_argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, config.relay_log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t launched = -1;
  if (posix_spawnp(&launched, relay_argv[0], &actions, nullptr, relay_argv.data(), environ) != 0) {
    std::fprintf(stderr, "relay_churn: cannot start %s\n", relay_argv[0]);
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);
  const bool relay_up =
      eventually([] { return http_request(8889, "GET", "/camera/").status == 200; }, seconds(60));
  // Under valgrind the relay keeps the launched process, not the program.
  const pid_t found = find_program(config.relay), relay = found > 0 ? found : launched;
  int code = 0;
  std::vector<sample> samples;
  char folder[] = "/tmp/relay-churn-XXXXXX";
  std::vector<std::unique_ptr<chromium_page>> pages;
  if (!relay_up || relay <= 0) {
    std::fprintf(stderr, "relay_churn: the relay does not answer (see %s)\n",
                 config.relay_log.c_str());
    code = 1;
  } else {
    if (mkdtemp(folder)) unthrottled_chromium(folder);
    // Each page a browser of its own, in the foreground: no timer throttling.
    for (int i = 0; i < config.pages; ++i) {
      pages.emplace_back(new chromium_page("http://127.0.0.1:8889/churn"));
      if (!pages.back()->attached()) {
        std::fprintf(stderr, "relay_churn: chromium did not start: %s\n",
                     pages.back()->last_words().c_str());
        code = 1;
        break;
      }
    }
  }
  if (code == 0) {
    std::this_thread::sleep_for(seconds(2));
    const auto take = [&](long sessions, double at_s) {
      sample s;
      s.sessions = sessions;
      s.at_s = at_s;
      s.rss_kb = status_field(relay, "VmRSS:");
      s.threads = int(status_field(relay, "Threads:"));
      s.descriptors = open_descriptors(relay);
      samples.push_back(s);
      std::printf("%7ld sessions %7.0f s  RSS %7.1f MB  descriptors %4d  threads %3d\n", s.sessions,
                  s.at_s, double(s.rss_kb) / 1024.0, s.descriptors, s.threads);
      std::fflush(stdout);
    };
    const auto start = clock_type::now();
    const auto elapsed = [&] {
      return std::chrono::duration<double>(clock_type::now() - start).count();
    };
    take(0, 0);
    for (auto& page : pages) page->evaluate(churn_script(config.hold_s, config.minutes));
    long next = config.every, total = 0, played = 0, failures = 0;
    std::string last_failure;
    // Bounded: each page stops by itself after the duration, and this a
    // minute later whatever the pages say.
    while (elapsed() < config.minutes * 60 + 60) {
      std::this_thread::sleep_for(seconds(1));
      total = played = failures = 0;
      int done = 0;
      for (auto& page : pages) {
        const std::string state = page->evaluate(
            "(() => { const c = window.churn; return c ? c.count + ' ' + c.played + ' ' + "
            "c.failures + ' ' + (c.done ? 1 : 0) + ' ' + c.last : '0 0 0 1 gone'; })()");
        long count = 0, ok = 0, bad = 0;
        int finished = 0;
        char why[200] = "";
        std::sscanf(state.c_str(), "%ld %ld %ld %d %199[^\n]", &count, &ok, &bad, &finished, why);
        total += count;
        played += ok;
        failures += bad;
        done += finished;
        if (why[0]) last_failure = why;
      }
      // Our own child lingers as a zombie, which kill(0) still finds.
      const auto alive = [&] {
        return relay == launched ? waitpid(launched, nullptr, WNOHANG) == 0 : kill(relay, 0) == 0;
      };
      if (!eventually(alive, seconds(1))) {
        std::fprintf(stderr, "relay_churn: the relay died\n");
        code = 1;
        break;
      }
      if (total >= next) {
        take(total, elapsed());
        next = (total / config.every + 1) * config.every;
      }
      if (done == config.pages) break;
    }
    if (samples.back().sessions != total) take(total, elapsed());
    pages.clear();
    // The last sessions freed, and their memory trimmed: apart from the
    // curve, whose samples all had the pages' sessions open.
    std::this_thread::sleep_for(seconds(5));
    take(total, elapsed());
    const sample idle = samples.back();
    samples.pop_back();
    std::printf("%ld sessions in %.0f s by %d pages: %ld played, %ld failed%s%s\n", total,
                elapsed(), config.pages, played, failures,
                last_failure.empty() ? "" : "; last: ", last_failure.c_str());
    // The curve every ~250 sessions, and the slopes.
    std::printf("\nsessions  RSS MB  descriptors  threads\n");
    long shown = -1;
    for (const sample& s : samples)
      if (shown < 0 || s.sessions >= shown + 250 || &s == &samples.back()) {
        std::printf("%8ld  %6.1f  %11d  %7d\n", s.sessions, double(s.rss_kb) / 1024.0,
                    s.descriptors, s.threads);
        shown = s.sessions;
      }
    std::printf(
        "with no session open at the end: RSS %.1f MB, descriptors %d, threads %d "
        "(at the start %.1f MB, %d, %d)\n",
        double(idle.rss_kb) / 1024.0, idle.descriptors, idle.threads,
        double(samples.front().rss_kb) / 1024.0, samples.front().descriptors,
        samples.front().threads);
    const double after = slope_kb_per_session(samples, config.settle, total);
    const double second_half = slope_kb_per_session(samples, total / 2, total);
    std::printf(
        "\nslope after the first %ld sessions: %.1f kB per 1000 sessions (%.2f MB per 10,000)\n"
        "slope over the second half: %.1f kB per 1000 sessions (%.2f MB per 10,000)\n",
        config.settle, after * 1000, after * 10000 / 1024, second_half * 1000,
        second_half * 10000 / 1024);
  }
  pages.clear();
  if (std::strchr(folder, 'X') == nullptr)
    (void)!std::system(("rm -rf " + std::string(folder)).c_str());
  // The relay itself first: a wrapper need not pass the signal on.
  if (relay > 0) kill(relay, SIGTERM);
  kill(launched, SIGTERM);
  waitpid(launched, nullptr, 0);
  return code;
}
