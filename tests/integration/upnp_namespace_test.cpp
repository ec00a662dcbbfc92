// The UPnP mapping against a real gateway: miniupnpd (nftables) in a router
// namespace this test makes, between a lan namespace (the program side, on a
// thread that enters it) and a wan namespace. The WAN side uses 11.0.0.0/24,
// which miniupnpd accepts as a public block; the namespaces have no route
// out, so nothing leaves them. Needs root and miniupnpd; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/window/channel.h"
#include "engine/services/netenv.h"
#include "engine/services/upnp.h"
#include "support/netns_lab.h"

namespace {

uint32_t ip_of(const char* text) {
  uint32_t ip = 0;
  inet_pton(AF_INET, text, &ip);
  return ip;
}

class GatewayLab {
 public:
  GatewayLab() : lab_("vsu") {
    lan_ = lab_.add("lan");
    rtr_ = lab_.add("rtr");
    wan_ = lab_.add("wan");
    lab_.veth(lan_, "vl0", "10.77.1.2/24", rtr_, "vr0", "10.77.1.1/24");
    lab_.veth(rtr_, "vr1", "11.0.0.1/24", wan_, "vw0", "11.0.0.2/24");
    lab_.in(lan_, "ip route add default via 10.77.1.1 dev vl0 onlink");
    lab_.in(rtr_, "sysctl -w net.ipv4.ip_forward=1");
    for (const char* nft : {
             "add table inet filter",
             "add chain inet filter miniupnpd",
             "add chain inet filter forward '{ type filter hook forward priority 0; }'",
             "add rule inet filter forward jump miniupnpd",
             "add table inet nat",
             "add chain inet nat prerouting_miniupnpd",
             "add chain inet nat postrouting_miniupnpd",
             "add chain inet nat prerouting '{ type nat hook prerouting priority -100; }'",
             "add chain inet nat postrouting '{ type nat hook postrouting priority 100; }'",
             "add rule inet nat prerouting jump prerouting_miniupnpd",
             "add rule inet nat postrouting jump postrouting_miniupnpd",
             "add rule inet nat postrouting oifname vr1 masquerade",
         })
      lab_.in(rtr_, std::string("nft ") + nft);
    ok_ = lab_.ok();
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
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_ && pid_ > 0; }
  const std::string& failed() const { return lab_.failed(); }
  std::string nat_rules() const {
    return NetnsLab::output_in(rtr_, "nft list chain inet nat prerouting_miniupnpd");
  }
  template <typename Fn>
  bool in_lan(Fn fn) const {
    return NetnsLab::run_in(lan_, fn);
  }

 private:
  NetnsLab lab_;  // deleted last: miniupnpd stops first
  std::string lan_, rtr_, wan_, dir_;
  bool ok_ = false;
  pid_t pid_ = -1;
};

TEST(UpnpNamespace, MappingIsAddedAndRemovedOnARealGateway) {
  if (const std::string why = NetnsLab::missing(); !why.empty()) GTEST_SKIP() << why;
  struct stat st{};
  if (stat("/usr/sbin/miniupnpd", &st) != 0) GTEST_SKIP() << "miniupnpd is not installed";
  GatewayLab lab;
  if (!lab.ok()) GTEST_SKIP() << "cannot set up the gateway lab: " << lab.failed();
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

  // A restart ("init" mode) begins a new run: the previous run's probe,
  // still going, cannot add a mapping with its old ports any more, and a
  // mapping a run left behind goes when the next one starts.
  const uint32_t old_run = upnp_run();
  upnp_reset();
  int stale = 0, fresh = 0;
  ASSERT_TRUE(lab.in_lan([&] {
    stale = upnp_add_mapping_in_run(old_run, ip_of("11.0.0.1"), ip_of("10.77.1.2"), 40000, 36000);
    fresh = upnp_add_mapping(ip_of("11.0.0.1"), ip_of("10.77.1.2"), 40002, 36002);
  }));
  EXPECT_EQ(stale, -5);
  EXPECT_EQ(fresh, 0);
  rules = lab.nat_rules();
  EXPECT_EQ(rules.find("40000"), std::string::npos) << rules;
  EXPECT_NE(rules.find("40002"), std::string::npos) << rules;
  ASSERT_TRUE(lab.in_lan([&] { upnp_reset(); }));
  EXPECT_EQ(lab.nat_rules().find("40002"), std::string::npos);
  EXPECT_EQ(upnp_mapped.load(), 0);
  netenv_reset();
}

}  // namespace
