// SPDX-License-Identifier: LGPL-2.1-or-later
// A small internet inside the test's own network namespace: named
// namespaces (ip netns) joined by veth pairs, routers that forward and
// masquerade (nftables), and programs started inside them. Everything goes
// when the test ends; nothing reaches beyond the machine.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

// Runs a shell line; true when it succeeded.
inline bool sh(const std::string& line) { return std::system(line.c_str()) == 0; }

// A named namespace, its name unique to this test process.
class netns {
 public:
  explicit netns(const std::string& role) : name_(role + "-" + std::to_string(getpid())) {
    ok_ = sh("ip netns add " + name_) && run("ip link set lo up") &&
          run("sysctl -qw net.ipv4.ip_forward=1");
  }
  ~netns() { sh("ip netns del " + name_ + " 2>/dev/null"); }
  netns(const netns&) = delete;
  netns& operator=(const netns&) = delete;
  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  // A shell line inside it.
  bool run(const std::string& line) const {
    return sh("ip netns exec " + name_ + " sh -c '" + line + "'");
  }
  // A command's words, to run inside it.
  std::vector<std::string> in(std::vector<std::string> command) const {
    command.insert(command.begin(), {"ip", "netns", "exec", name_});
    return command;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// A veth pair from a (nullptr: the test's own namespace) to b, each end
// with its address (CIDR); the ends are named name and name + "p".
inline bool wire(const netns* a, const std::string& a_address, const netns& b,
                 const std::string& b_address, const std::string& name) {
  const std::string peer = name + "p";
  const std::string in_a = a ? "ip netns exec " + a->name() + " " : "";
  return sh(in_a + "ip link add " + name + " type veth peer name " + peer + " netns " + b.name()) &&
         sh(in_a + "ip addr add " + a_address + " dev " + name) &&
         sh(in_a + "ip link set " + name + " up") &&
         b.run("ip addr add " + b_address + " dev " + peer + " && ip link set " + peer + " up");
}

// A router's masquerade of what leaves by wan, as a home or carrier router
// does; nothing comes in by wan that it did not send out, but TCP to
// forward_port, forwarded to forward_to (an owner's port forward for the
// page). drop_udp: a network that lets no UDP through, either way.
inline bool masquerade(const netns& router, const std::string& wan,
                       const std::string& forward_to = "", const std::string& forward_port = "",
                       bool drop_udp = false) {
  std::string rules =
      "table ip nat {\n chain post {\n  type nat hook postrouting priority 100;\n"
      "  oifname \"" +
      wan + "\" masquerade\n }\n";
  if (!forward_to.empty())
    rules += " chain pre {\n  type nat hook prerouting priority -100;\n  iifname \"" + wan +
             "\" tcp dport " + forward_port + " dnat to " + forward_to + "\n }\n";
  rules +=
      "}\ntable ip filter {\n chain forward {\n"
      "  type filter hook forward priority 0; policy drop;\n";
  if (drop_udp) rules += "  meta l4proto udp drop\n";
  rules += "  ct state established,related accept\n  ct status dnat accept\n  iifname != \"" + wan +
           "\" accept\n }\n}\n";
  const std::string file = "/tmp/e2e-nft-" + router.name();
  std::ofstream(file) << rules;
  const bool ok = sh("ip netns exec " + router.name() + " nft -f " + file);
  unlink(file.c_str());
  return ok;
}

// The internet's default route: what is sent to an address nobody here
// routes (a home's private one) leaves and is lost without an error, as out
// there. Without it a server's send to a private candidate failed at once,
// and coturn closed the allocation of a client on TCP for it.
inline bool rest_of_the_internet(const netns& internet) {
  return internet.run(
      "ip link add void0 type veth peer name void1 && ip addr add 192.0.2.2/30 dev void0 && "
      "ip link set void0 up && ip link set void1 up && "
      "ip neigh replace 192.0.2.1 lladdr 02:00:00:00:00:01 dev void0 nud permanent && "
      "ip route add default via 192.0.2.1");
}

// Runs make (which starts a process) with this thread inside ns, so that
// the process lives there; the thread comes back to its own namespace.
template <typename Make>
auto started_inside(const netns& ns, Make make) -> decltype(make()) {
  const int own = open("/proc/thread-self/ns/net", O_RDONLY);
  const int there = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY);
  if (there >= 0) setns(there, CLONE_NEWNET);
  auto made = make();
  if (own >= 0) setns(own, CLONE_NEWNET);
  if (own >= 0) close(own);
  if (there >= 0) close(there);
  return made;
}

// A program started in the background, its output in a file; ended (TERM)
// by stop or at the end of the test.
class background {
 public:
  explicit background(std::vector<std::string> command) {
    char pattern[] = "/tmp/e2e-bg-XXXXXX";
    const int fd = mkstemp(pattern);
    log_ = pattern;
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fd);
  }
  ~background() {
    stop();
    unlink(log_.c_str());
  }
  background(const background&) = delete;
  background& operator=(const background&) = delete;
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);  // a stopped one, too, ends
    waitpid(pid_, &status_, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }
  // Its exit status once it ended by itself (-1 while it runs).
  int exit_code() {
    if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
    return pid_ < 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  std::string log_;
};

}  // namespace e2e
