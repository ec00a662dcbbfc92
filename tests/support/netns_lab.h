// A small network lab for tests that need real routing and NAT: network
// namespaces joined by veth pairs, set up with `ip` and `nft`, and threads
// that enter a namespace. Every namespace gets a name unique to this process
// (prefix, role, pid and a counter), so that labs of tests running side by side
// never clash, and the destructor deletes every namespace it made, whatever
// happened in between. Nothing here routes out of the namespaces: a lab has
// only the routes its test adds.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

class NetnsLab {
 public:
  // Root and both tools are needed; the reason when they are missing, else "".
  static std::string missing() {
    if (geteuid() != 0) return "needs root to make network namespaces";
    if (std::system("command -v ip >/dev/null 2>&1") != 0) return "the ip tool (iproute2) is not installed";
    if (std::system("command -v nft >/dev/null 2>&1") != 0) return "the nft tool (nftables) is not installed";
    return "";
  }

  explicit NetnsLab(std::string prefix) : prefix_(std::move(prefix)) {
    static std::atomic<int> serial{0};
    id_ = std::to_string(getpid()) + "-" + std::to_string(serial++);
  }
  ~NetnsLab() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) quiet("ip netns del " + *it);
  }
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // False once any set-up step failed; failed() names the first one.
  bool ok() const { return failed_.empty(); }
  const std::string& failed() const { return failed_; }

  // Makes a namespace for a role ("wan", "rtr1", ...) with loopback up and
  // returns its name.
  std::string add(const std::string& role) {
    const std::string ns = prefix_ + "-" + role + "-" + id_;
    if (sh("ip netns add " + ns)) made_.push_back(ns);
    in(ns, "ip link set lo up");
    return ns;
  }

  // Joins two namespaces with a veth pair; each end gets its address (CIDR
  // form, "10.1.2.3/24") and is brought up.
  void veth(const std::string& ns_a, const std::string& if_a, const std::string& addr_a, const std::string& ns_b,
            const std::string& if_b, const std::string& addr_b) {
    sh("ip link add " + if_a + " netns " + ns_a + " type veth peer name " + if_b + " netns " + ns_b);
    in(ns_a, "ip addr add " + addr_a + " dev " + if_a);
    in(ns_b, "ip addr add " + addr_b + " dev " + if_b);
    in(ns_a, "ip link set " + if_a + " up");
    in(ns_b, "ip link set " + if_b + " up");
  }

  // Runs a command inside a namespace (set-up step: a failure is recorded).
  bool in(const std::string& ns, const std::string& cmd) { return sh("ip netns exec " + ns + " " + cmd); }

  // Runs a command inside a namespace; its result is the caller's business.
  static bool try_in(const std::string& ns, const std::string& cmd) {
    return quiet("ip netns exec " + ns + " " + cmd);
  }

  // The standard output of a command run inside a namespace (its standard
  // error dropped), for checks and failure messages.
  static std::string output_in(const std::string& ns, const std::string& cmd) {
    std::string out;
    FILE* p = popen(("ip netns exec " + ns + " " + cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }

  // Moves the calling thread into the namespace.
  static bool enter(const std::string& ns) {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
  }

  // Runs fn on a thread inside the namespace and waits for it; false (fn
  // not run) when the thread cannot enter.
  template <typename Fn>
  static bool run_in(const std::string& ns, Fn fn) {
    bool entered = false;
    std::thread t([&] {
      entered = enter(ns);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  static bool quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  bool sh(const std::string& cmd) {
    if (!ok()) return false;  // later steps depend on earlier ones
    if (quiet(cmd)) return true;
    failed_ = cmd;
    return false;
  }

  std::string prefix_, id_, failed_;
  std::vector<std::string> made_;
};
