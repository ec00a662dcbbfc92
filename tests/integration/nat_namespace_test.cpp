// The NAT tests behind a real NAT: three network namespaces this test makes
// (lan with the program, rtr with nftables masquerading, wan with
// fake-access), joined by veth pairs. The program side runs on a thread that
// enters the lan namespace. Needs root; skipped otherwise. Nothing leaves
// the namespaces: wan has no route out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "engine/window/channel.h"
#include "engine/services/netenv.h"
#include "support/fake_service_process.h"
#include "support/netns_lab.h"

namespace {

uint32_t ip_of(const char* text) {
  uint32_t ip = 0;
  inet_pton(AF_INET, text, &ip);
  return ip;
}

// lan (10.77.1.2) -- rtr (10.77.1.1 | 10.77.2.1, the NAT) -- wan (10.77.2.2).
class NatLab {
 public:
  explicit NatLab(const std::string& nat_rules) : lab_("vsk") {
    lan_ = lab_.add("lan");
    rtr_ = lab_.add("rtr");
    wan_ = lab_.add("wan");
    lab_.veth(lan_, "vl0", "10.77.1.2/24", rtr_, "vr0", "10.77.1.1/24");
    lab_.veth(rtr_, "vr1", "10.77.2.1/24", wan_, "vw0", "10.77.2.2/24");
    lab_.in(lan_, "ip route add default via 10.77.1.1 dev vl0 onlink");
    lab_.in(rtr_, "sysctl -w net.ipv4.ip_forward=1");
    lab_.in(rtr_, "nft add table ip nat");
    lab_.in(rtr_, "nft add chain ip nat post '{ type nat hook postrouting priority 100; }'");
    lab_.in(rtr_, "nft add rule ip nat post oifname vr1 " + nat_rules);
    lab_.in(rtr_, "nft add table ip filter");
    lab_.in(rtr_, "nft add chain ip filter labfwd '{ type filter hook forward priority 0; }'");
  }
  bool ok() const { return lab_.ok(); }
  const std::string& failed() const { return lab_.failed(); }
  bool router(const std::string& nft) { return lab_.in(rtr_, "nft " + nft); }
  std::vector<std::string> in_wan() const { return {"ip", "netns", "exec", wan_}; }
  // Runs fn on a thread inside the lan namespace.
  template <typename Fn>
  bool in_lan(Fn fn) const {
    return NetnsLab::run_in(lan_, fn);
  }

 private:
  NetnsLab lab_;
  std::string lan_, rtr_, wan_;
};

struct NatCase {
  const char* name;
  const char* nat_rule;
  const char* forward_rule;  // extra rule in rtr's forward chain, or null
  const char* second_from;
  uint32_t nat_type;
  bool port_kept;  // the public port is the local port
  int reachable;
};

TEST(NatNamespace, TypesBehindARealNat) {
  if (const std::string why = NetnsLab::missing(); !why.empty()) GTEST_SKIP() << why;
  const NatCase cases[] = {
      // A masquerade keeps the source port towards both servers, and filters
      // datagrams from any other port (the second probe value is dropped).
      {"masquerade", "masquerade", nullptr, "other", 0x51, true, 0},
      {"masquerade, second value from the probe socket", "masquerade", nullptr, "same", 0x51, true, 1},
      // Fully random ports: each server sees another one.
      {"symmetric", "masquerade fully-random", nullptr, "same", 0x50, true, 1},
      // Reliable UDP blocked: only the TCP test answers.
      {"udp blocked", "masquerade", "meta l4proto udp drop", "same", 0x60, true, 1},
  };
  for (const auto& c : cases) {
    NatLab lab(c.nat_rule);
    if (!lab.ok()) GTEST_SKIP() << "cannot set up the namespaces: " << lab.failed();
    if (c.forward_rule) { ASSERT_TRUE(lab.router(std::string("add rule ip filter labfwd ") + c.forward_rule)); }
    FakeService access("access", {"--host=10.77.2.2", std::string("--second-from=") + c.second_from},
                       lab.in_wan());
    ASSERT_TRUE(access.ok()) << c.name;
    netenv_reset();
    netenv_set_domain(".lab.test");
    PSVCHOST* h = netenv_service_hosts_mut();
    for (int i = 4; i < 8; ++i) h[i].ip = ip_of("10.77.2.2");
    PNETENV_PORTS p;
    p.nat_udp_a = static_cast<uint16_t>(access.port(0));
    p.nat_udp_b = static_cast<uint16_t>(access.port(1));
    p.nat_tcp = static_cast<uint16_t>(access.port(2));
    p.probe_udp = static_cast<uint16_t>(access.port(3));
    netenv_set_ports(p);
    auto local = std::make_unique<PLOCAL>();
    local->local_port = 35000;
    int found = -9;
    ASSERT_TRUE(lab.in_lan([&] {
      found = netenv_detect_nat_udp(local.get());
      if (found != 0) found = netenv_detect_nat_tcp(local.get());
      if (found == 0 && (local->nat_type & 0xF0) == 0x50) netenv_probe_udp();
    })) << c.name;
    EXPECT_EQ(found, 0) << c.name;
    EXPECT_EQ(local->nat_type, c.nat_type) << c.name;
    EXPECT_EQ(local->local_ip, ip_of("10.77.1.2")) << c.name;
    EXPECT_EQ(local->public_ip, ip_of("10.77.2.1")) << c.name;
    if (c.port_kept) { EXPECT_EQ(local->public_port, static_cast<uint32_t>(local->local_port)) << c.name; }
    EXPECT_EQ(udp_reachable.load(), c.reachable) << c.name;
  }
  netenv_reset();
  netenv_set_ports(PNETENV_PORTS{});
}

}  // namespace
