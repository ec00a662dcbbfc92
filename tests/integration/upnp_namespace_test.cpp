// The UPnP mapping against a real gateway: miniupnpd (nftables) in a router
// namespace this test makes, between a lan namespace (the program side, on a
// thread that enters it) and a wan namespace. The WAN side uses 11.0.0.0/24,
// which miniupnpd accepts as a public block; the namespaces have no route
// out, so nothing leaves them. Needs root and miniupnpd; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/channel.h"
#include "engine/netenv.h"
#include "engine/upnp.h"

namespace {

std::string g_failed;

bool sh(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) == 0) return true;
  g_failed = cmd;
  return false;
}

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

uint32_t ip_of(const char* text) {
  uint32_t ip = 0;
  inet_pton(AF_INET, text, &ip);
  return ip;
}

class GatewayLab {
 public:
  GatewayLab() {
    const std::string id = std::to_string(getpid());
    lan_ = "vsu-lan-" + id;
    rtr_ = "vsu-rtr-" + id;
    wan_ = "vsu-wan-" + id;
    const std::string L = "ip netns exec " + lan_ + " ", R = "ip netns exec " + rtr_ + " ",
                      W = "ip netns exec " + wan_ + " ";
    ok_ = sh("ip netns add " + lan_) && sh("ip netns add " + rtr_) && sh("ip netns add " + wan_) &&
          sh("ip link add vl0 netns " + lan_ + " type veth peer name vr0 netns " + rtr_) &&
          sh("ip link add vr1 netns " + rtr_ + " type veth peer name vw0 netns " + wan_) &&
          sh(L + "ip addr add 10.77.1.2/24 dev vl0") && sh(L + "ip link set vl0 up") && sh(L + "ip link set lo up") &&
          sh(L + "ip route add default via 10.77.1.1 dev vl0 onlink") &&
          sh(R + "ip addr add 10.77.1.1/24 dev vr0") && sh(R + "ip addr add 11.0.0.1/24 dev vr1") &&
          sh(R + "ip link set vr0 up") && sh(R + "ip link set vr1 up") && sh(R + "ip link set lo up") &&
          sh(R + "sysctl -w net.ipv4.ip_forward=1") && sh(W + "ip addr add 11.0.0.2/24 dev vw0") &&
          sh(W + "ip link set vw0 up") &&
          sh(R + "nft add table inet filter") &&
          sh(R + "nft add chain inet filter miniupnpd") &&
          sh(R + "nft add chain inet filter forward '{ type filter hook forward priority 0; }'") &&
          sh(R + "nft add rule inet filter forward jump miniupnpd") &&
          sh(R + "nft add table inet nat") &&
          sh(R + "nft add chain inet nat prerouting_miniupnpd") &&
          sh(R + "nft add chain inet nat postrouting_miniupnpd") &&
          sh(R + "nft add chain inet nat prerouting '{ type nat hook prerouting priority -100; }'") &&
          sh(R + "nft add chain inet nat postrouting '{ type nat hook postrouting priority 100; }'") &&
          sh(R + "nft add rule inet nat prerouting jump prerouting_miniupnpd") &&
          sh(R + "nft add rule inet nat postrouting jump postrouting_miniupnpd") &&
          sh(R + "nft add rule inet nat postrouting oifname vr1 masquerade");
    if (!ok_) return;
    char tmpl[] = "/tmp/vesko-upnp-XXXXXX";
    if (!mkdtemp(tmpl)) {
      ok_ = false;
      return;
    }
    dir_ = tmpl;
    std::ofstream conf(dir_ + "/miniupnpd.conf");
    conf << "ext_ifname=vr1\nlistening_ip=vr0\nhttp_port=0\nenable_natpmp=no\nenable_upnp=yes\n"
            "upnp_table_name=filter\nupnp_nat_table_name=nat\nsecure_mode=yes\nsystem_uptime=yes\n"
            "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
            "allow 1024-65535 10.77.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    conf.close();
    pid_ = fork();
    if (pid_ == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      const std::string conf_path = dir_ + "/miniupnpd.conf";
      execlp("ip", "ip", "netns", "exec", rtr_.c_str(), "/usr/sbin/miniupnpd", "-d", "-f", conf_path.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    usleep(500 * 1000);  // miniupnpd opens its SSDP and HTTP sockets
  }
  ~GatewayLab() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    sh("ip netns del " + lan_);
    sh("ip netns del " + rtr_);
    sh("ip netns del " + wan_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_ && pid_ > 0; }
  std::string nat_rules() const {
    return capture("ip netns exec " + rtr_ + " nft list chain inet nat prerouting_miniupnpd");
  }
  template <typename Fn>
  bool in_lan(Fn fn) const {
    bool entered = false;
    std::thread t([&] {
      const int fd = open(("/run/netns/" + lan_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
      close(fd);
      entered = true;
      fn();
    });
    t.join();
    return entered;
  }

 private:
  std::string lan_, rtr_, wan_, dir_;
  bool ok_ = false;
  pid_t pid_ = -1;
};

TEST(UpnpNamespace, MappingIsAddedAndRemovedOnARealGateway) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  struct stat st{};
  if (stat("/usr/sbin/miniupnpd", &st) != 0) GTEST_SKIP() << "miniupnpd is not installed";
  GatewayLab lab;
  if (!lab.ok()) GTEST_SKIP() << "cannot set up the gateway lab: " << g_failed;
  netenv_reset();
  int wrong = 0, added = 0;
  ASSERT_TRUE(lab.in_lan([&] {
    // A gateway whose external address is not our public one is not the
    // outermost NAT: no mapping.
    wrong = upnp_add_mapping(ip_of("11.0.0.77"), ip_of("10.77.1.2"), 40001, 36001);
    added = upnp_add_mapping(ip_of("11.0.0.1"), ip_of("10.77.1.2"), 40000, 36000);
  }));
  EXPECT_EQ(wrong, -4);
  ASSERT_EQ(added, 0);
  EXPECT_EQ(upnp_mapped.load(), 1);
  std::string rules = lab.nat_rules();
  EXPECT_NE(rules.find("40000"), std::string::npos) << rules;
  EXPECT_NE(rules.find("36000"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("40001"), std::string::npos) << rules;
  PLOCAL local;
  ASSERT_TRUE(lab.in_lan([&] { upnp_remove_mapping(&local); }));
  rules = lab.nat_rules();
  EXPECT_EQ(rules.find("40000"), std::string::npos) << rules;
  // After the removal at shutdown nothing is added any more.
  int late = 0;
  ASSERT_TRUE(lab.in_lan([&] { late = upnp_add_mapping(ip_of("11.0.0.1"), ip_of("10.77.1.2"), 40000, 36000); }));
  EXPECT_EQ(late, -5);
  EXPECT_EQ(lab.nat_rules().find("40000"), std::string::npos);
  netenv_reset();
}

}  // namespace
