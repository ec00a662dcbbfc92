// Network environment: the host table, the host check, the switches, the
// offline defaults, and whole discoveries against fake access and time
// servers on 127.0.0.1 (the one-host form: suffix "localhost").
#include "engine/services/netenv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/clock.h"
#include "engine/window/channel.h"
#include "engine/services/tsync.h"
#include "engine/services/upnp.h"
#include "support/fake_service_process.h"

namespace {

// The result is in network byte order, as inet_pton writes it, so it compares directly with the ip
// fields and needs no byte swap.
uint32_t ip_of(const char* text) {
  uint32_t ip = 0;
  inet_pton(AF_INET, text, &ip);
  return ip;
}

// The host table, ports, clock and probe result are process-wide, so each test starts from a reset
// and leaves the defaults behind for the next one.
class NetenvTest : public ::testing::Test {
 protected:
  void SetUp() override { netenv_reset(); }
  void TearDown() override {
    // The UDP probe can still be running after netenv_start has returned. Waiting before the reset
    // keeps it from working on state that is being cleared, or on the ports of a later test.
    netenv_wait_probe(15000);
    netenv_reset();
    netenv_set_ports(PNETENV_PORTS{});
    tsync_set_port(kTsyncDefaultPort);
    clock_reset(0);
    clock_set_unsynced(0);
  }
};

// A suffix with a leading dot gets a service label in front, while one without a dot is itself the
// host name of every service. Too short, too long or null falls back to the built-in domain.
TEST_F(NetenvTest, DomainNames) {
  struct Case {
    const char* suffix;
    const char* tm1;
    const char* as4;
  } cases[] = {
      {".example.org", "tm1.example.org", "as4.example.org"},
      {"example", "example", "example"},
      {".abc", "tm1.vesko.invalid", "as4.vesko.invalid"},  // 4 characters: the default
      {nullptr, "tm1.vesko.invalid", "as4.vesko.invalid"},
  };
  for (const auto& c : cases) {
    // The domain can be set once per process, so without this reset every case after the first
    // would still see the first suffix.
    netenv_reset();
    netenv_set_domain(c.suffix);
    EXPECT_STREQ(netenv_service_hosts()[0].name, c.tm1);
    EXPECT_STREQ(netenv_service_hosts()[7].name, c.as4);
  }
  netenv_reset();
  // One dot and 60 letters make 61 characters, which is refused. The refusal still uses up the one
  // setting, so the valid suffix that follows is ignored as well.
  const std::string long61 = "." + std::string(60, 'a');
  netenv_set_domain(long61.c_str());
  EXPECT_STREQ(netenv_get_domain(), ".vesko.invalid");
  netenv_set_domain(".other.org");  // once per process
  EXPECT_STREQ(netenv_get_domain(), ".vesko.invalid");
}

TEST_F(NetenvTest, CheckHosts) {
  netenv_set_domain(".example.org");
  PSVCHOST* h = netenv_service_hosts_mut();
  // No address has been filled in yet, which is a different failure from eight equal ones.
  EXPECT_EQ(netenv_check_hosts(), -1);
  for (int i = 0; i < 8; ++i) h[i].ip = ip_of("10.0.0.1");
  EXPECT_EQ(netenv_check_hosts(), -2);  // every name alike: a wildcard resolver
  // A single differing address is enough to rule out the wildcard.
  h[4].ip = ip_of("10.0.0.2");
  EXPECT_EQ(netenv_check_hosts(), 0);
  EXPECT_EQ(netenv_time_servers()[3], ip_of("10.0.0.1"));
  // One host for every service is no wildcard.
  netenv_reset();
  // Without a dot all eight entries carry the same name, so equal addresses are expected and the
  // wildcard test must not fire.
  netenv_set_domain("localhost");
  for (int i = 0; i < 8; ++i) netenv_service_hosts_mut()[i].ip = ip_of("127.0.0.1");
  EXPECT_EQ(netenv_check_hosts(), 0);
}

// In these cases the T switch leaves a low digit of 2 and the S switch one of 4 or 6. A high digit
// of 1 is kept, so 0x13 becomes 0x12 or 0x16, while 0x60 moves to 0x52.
TEST_F(NetenvTest, TransportSwitches) {
  struct Case {
    uint32_t in;
    bool s, t;
    uint32_t out;
  } cases[] = {{0x60, false, true, 0x52}, {0x13, false, true, 0x12}, {0x51, true, false, 0x54},
               {0x13, true, false, 0x16}, {0x50, false, true, 0x52}, {0x51, false, false, 0x51}};
  for (const auto& c : cases) {
    PLOCAL local;
    local.nat_type = c.in;
    if (c.s) netenv_set_s_mode(&local);
    if (c.t) netenv_set_t_mode(&local);
    EXPECT_EQ(local.nat_type, c.out) << std::hex << c.in;
    EXPECT_EQ((local.flags & kLocalSMode) != 0, c.s);
    EXPECT_EQ((local.flags & kLocalTMode) != 0, c.t);
  }
  PLOCAL l;
  for (uint32_t t : {0x50u, 0x51u, 0x13u, 0x12u}) {
    l.nat_type = t;
    EXPECT_EQ(netenv_udp_usable(&l), 1);
  }
  // 0x52 sits among the unusable codes on purpose: a 0x60 host that the T switch moved to 0x52
  // counts as usable, though 0x60 itself does not.
  for (uint32_t t : {0x60u, 0x52u, 0x00u}) {
    l.nat_type = t;
    EXPECT_EQ(netenv_udp_usable(&l), t == 0x52u ? 1 : 0);
  }
}

TEST_F(NetenvTest, OfflineDefaultsWithTheBuiltInDomain) {
  netenv_set_domain(nullptr);
  auto local = std::make_unique<PLOCAL>();
  snprintf(local->bind_address, sizeof local->bind_address, "127.0.0.1");
  // An origin with an unsuitable network fails with -102 in the discovery cases; here the default
  // 0x51 lets it start.
  local->flags = kLocalOrigin;
  const uint64_t begin = clock_mono_ms();
  EXPECT_EQ(netenv_start(local.get()), 0);
  // One unanswered UDP attempt alone would take 2 s, so staying below that shows no silent server
  // was waited for.
  EXPECT_LT(clock_mono_ms() - begin, 2000u);  // nothing was asked
  EXPECT_EQ(local->nat_type, 0x51u);
  EXPECT_EQ(local->public_ip, kPublicIpUnknown);
  EXPECT_GE(local->local_port, 34299);
  EXPECT_LE(local->local_port, 42298);
  EXPECT_EQ(local->public_port, static_cast<uint32_t>(local->local_port));
  EXPECT_EQ(local->local_ip, ip_of("127.0.0.1"));
  EXPECT_EQ(clock_applied_offset(), 0);
}

// Starts the fake servers and points the engine at their ports, so it must exist before
// netenv_start and outlive the probe. The indexes 0 to 3 follow the order in which the access
// server gives its ports.
struct Lab {
  std::unique_ptr<FakeService> access, time;
  explicit Lab(std::vector<std::string> access_args, bool with_time = true) {
    access = std::make_unique<FakeService>("access", access_args);
    PNETENV_PORTS p;
    p.nat_udp_a = static_cast<uint16_t>(access->port(0));
    p.nat_udp_b = static_cast<uint16_t>(access->port(1));
    p.nat_tcp = static_cast<uint16_t>(access->port(2));
    p.probe_udp = static_cast<uint16_t>(access->port(3));
    netenv_set_ports(p);
    if (with_time) {
      time = std::make_unique<FakeService>("timeserver", std::vector<std::string>{"--offset-ms=200000", "--strict=1"});
      tsync_set_port(static_cast<uint16_t>(time->port()));
    }
  }
  // Without a time server the pointer is null, and only the access server counts.
  bool ok() const { return access->ok() && (!time || time->ok()); }
};

struct DiscoveryCase {
  const char* name;
  std::vector<std::string> access_args;
  uint32_t flags;
  // What netenv_start returns; the time offset and is_public are checked only when this is 0.
  int result;
  uint32_t nat_type;
  int public_port;     // -1: the local port
  // Null leaves the address unchecked, for cases where no server reported one.
  const char* public_ip;
  int reachable;
};

// Runs each case as a fresh start: reset, servers, domain, netenv_start, then the probe's verdict.
// A failed ASSERT leaves this function, so the remaining cases are skipped.
void run_discovery(const std::vector<DiscoveryCase>& cases) {
  for (const auto& c : cases) {
    netenv_reset();
    Lab lab(c.access_args);
    ASSERT_TRUE(lab.ok()) << c.name;
    netenv_set_domain("localhost");
    auto local = std::make_unique<PLOCAL>();
    snprintf(local->bind_address, sizeof local->bind_address, "127.0.0.1");
    local->flags = c.flags;
    clock_set_unsynced(0);
    EXPECT_EQ(netenv_start(local.get()), c.result) << c.name;
    EXPECT_EQ(local->nat_type, c.nat_type) << c.name;
    if (c.public_ip) { EXPECT_EQ(local->public_ip, ip_of(c.public_ip)) << c.name; }
    const uint32_t want_port = c.public_port < 0 ? static_cast<uint32_t>(local->local_port)
                                                 : static_cast<uint32_t>(c.public_port);
    EXPECT_EQ(local->public_port, want_port) << c.name;
    if (c.result == 0) {
      // The time server runs 200 s ahead (whole seconds).
      EXPECT_NEAR(local->tsync_offset, 200000, 1500) << c.name;
      EXPECT_EQ(local->is_public, local->public_ip == local->local_ip ? 1u : 0u) << c.name;
    }
    // The verdict may be read only once the probe has finished, and lab must stay alive until
    // then.
    EXPECT_EQ(netenv_wait_probe(15000), 1) << c.name;
    EXPECT_EQ(udp_reachable.load(), c.reachable) << c.name;
    EXPECT_EQ(upnp_mapped.load(), 0) << c.name;  // no gateway maps to a loopback address
  }
}

// The code follows from comparing the two servers' reports. The host's own address gives 0x13; a
// foreign address with port 40000 twice gives 0x51 and keeps that port; 40000 and 40001 give 0x50,
// and the local port stands.
TEST_F(NetenvTest, DiscoveryWhenTheUdpTestAnswers) {
  run_discovery({
      {"public", {}, 0, 0, 0x13, -1, "127.0.0.1", 1},
      {"same port", {"--report-ip=127.0.0.9", "--report-port-a=40000", "--report-port-b=40000"}, 0, 0, 0x51, 40000,
       "127.0.0.9", 1},
      {"other ports", {"--report-ip=127.0.0.9", "--report-port-a=40000", "--report-port-b=40001"}, 0, 0, 0x50, -1,
       "127.0.0.9", 1},
      {"origin unreachable", {"--report-ip=127.0.0.9", "--report-port-a=40000", "--report-port-b=40001"},
       kLocalOrigin, -102, 0x50, -1, "127.0.0.9", 1},
      {"probe: second from another port", {"--report-ip=127.0.0.9", "--report-port-a=40000",
                                           "--report-port-b=40000", "--second-from=other"}, 0, 0, 0x51, 40000,
       "127.0.0.9", 1},
  });
}

// The silent UDP servers cost two attempts of 2 s each; the probe that gets
// only the acknowledgement waits 3 s per server.
TEST_F(NetenvTest, DiscoveryWhenTheUdpTestIsSilent) {
  // One answer cannot show whether the port stays the same, so it yields 0x50 with the port that
  // server saw, 40001. With both silent the TCP test decides: 0x12 for the host's own address,
  // 0x60 for a foreign one.
  run_discovery({
      {"one server answers", {"--report-ip=127.0.0.9", "--report-port-b=40001", "--silent-a=1"}, 0, 0, 0x50,
       40001, "127.0.0.9", 1},
      {"tcp only", {"--silent-a=1", "--silent-b=1"}, 0, 0, 0x12, -1, "127.0.0.1", 1},
      {"tcp only behind nat", {"--silent-a=1", "--silent-b=1", "--report-ip=127.0.0.9"}, 0, 0, 0x60, -1,
       "127.0.0.9", 1},
  });
}

// The start succeeds even with code 0x00. Code and probe verdict are independent: a silent UDP
// test can go with reachable 1, and 0x51 with reachable 0 when only the acknowledgement comes.
TEST_F(NetenvTest, DiscoveryWhenNothingOrOnlyAnAcknowledgementAnswers) {
  run_discovery({
      {"nothing answers", {"--silent-a=1", "--silent-b=1", "--tcp-mode=close"}, 0, 0, 0x00, -1, nullptr, 1},
      {"short tcp answer", {"--silent-a=1", "--silent-b=1", "--tcp-mode=short"}, 0, 0, 0x00, -1, nullptr, 1},
      {"probe: ack only", {"--report-ip=127.0.0.9", "--report-port-a=40000", "--report-port-b=40000",
                           "--probe-mode=ack"}, 0, 0, 0x51, 40000, "127.0.0.9", 0},
  });
}

TEST_F(NetenvTest, UdpTestRecordsTheServersAndTheDetectedCode) {
  Lab lab({"--report-ip=127.0.0.9", "--report-port-a=40000", "--report-port-b=40000"}, false);
  ASSERT_TRUE(lab.ok());
  netenv_set_domain("localhost");
  // netenv_start is bypassed here, so the names must be resolved and checked by hand before the
  // UDP test can find its servers.
  netenv_resolve_all();
  ASSERT_EQ(netenv_check_hosts(), 0);
  auto local = std::make_unique<PLOCAL>();
  snprintf(local->bind_address, sizeof local->bind_address, "127.0.0.1");
  local->local_port = 0;
  EXPECT_EQ(netenv_detect_nat_udp(local.get()), 0);
  EXPECT_EQ(local->nat_detected, 0x51u);
  EXPECT_GE(local->local_port, 34299);  // no port given: a random one
  EXPECT_EQ(netenv_nat_test_servers()[0], ip_of("127.0.0.1"));
  EXPECT_EQ(netenv_nat_test_servers()[1], ip_of("127.0.0.1"));
}

TEST_F(NetenvTest, UpnpRemovalWithoutMappingSendsNothing) {
  PLOCAL local;
  // Having nothing to remove is a success, but the call still blocks later mappings until
  // upnp_reset.
  EXPECT_EQ(upnp_remove_mapping(&local), 0);
  // After the removal at shutdown no mapping is added any more.
  EXPECT_EQ(upnp_add_mapping(ip_of("11.0.0.1"), ip_of("10.0.0.2"), 40000, 36000), -5);
  upnp_reset();
  upnp_set_enabled(0);
  EXPECT_EQ(upnp_add_mapping(ip_of("11.0.0.1"), ip_of("10.0.0.2"), 40000, 36000), -2);
  // The switch is process-wide and TearDown has no call of its own for it, so it is turned on
  // again here.
  upnp_set_enabled(1);
}

TEST_F(NetenvTest, AProbeVerdictOfAnEarlierStartIsDropped) {
  // The probe's servers answer with the acknowledgement only: UDP filtered.
  Lab lab({"--probe-mode=ack"}, false);
  ASSERT_TRUE(lab.ok());
  const uint32_t servers[2] = {ip_of("127.0.0.1"), ip_of("127.0.0.1")};
  netenv_reset();
  // Each start has its own run number. The probe carries the one it began under, and its verdict
  // is stored only if that is still current.
  const uint32_t earlier = upnp_run();
  netenv_reset();  // a restart in "init" mode
  // The call returns 0 with the old number as with the current one; only udp_reachable tells a
  // dropped verdict from a stored one.
  EXPECT_EQ(netenv_probe_udp_in_run(servers, earlier), 0);
  EXPECT_EQ(udp_reachable.load(), 1);
  EXPECT_EQ(netenv_probe_udp_in_run(servers, upnp_run()), 0);
  EXPECT_EQ(udp_reachable.load(), 0);
  // A reset goes back to assuming UDP is reachable until a probe says otherwise.
  netenv_reset();
  EXPECT_EQ(udp_reachable.load(), 1);
}

}  // namespace
