// Relayed reliable-UDP set-up through two real NATs. Five network namespaces
// this test makes: "wan" with the referrer (the relay), and two private
// networks each behind its own masquerading router:
//
//   lan1 (target)     -- rtr1 (nft masquerade) --+
//                                                 +-- wan (referrer)
//   lan2 (originator) -- rtr2 (nft masquerade) --+
//
// The routers drop datagrams from the wan that belong to no mapping before
// connection tracking keeps them, as NAT gateways do; one disabled test shows
// what routers that take such datagrams themselves do to the set-up. Each
// host runs on its own thread that entered its namespace and services the
// host. Needs root, ip and nft (and conntrack for the rebinding test);
// skipped otherwise. Nothing leaves the namespaces: wan has no route out.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/netns_lab.h"
#include "transport/rudp.h"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in addr_of(const char* ip, uint16_t port_net) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = port_net;
  return a;
}

sockaddr_in addr_of(uint32_t ip_net, uint16_t port_net) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip_net;
  a.sin_port = port_net;
  return a;
}

std::string text_of(uint32_t ip_net, uint16_t port_net) {
  char b[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &ip_net, b, sizeof b);
  return std::string(b) + ":" + std::to_string(ntohs(port_net));
}

// One host on a thread inside a namespace. The thread services the host and
// collects what it reports; the test looks at the host only through with(),
// under the same lock.
class HostThread {
 public:
  HostThread(const std::string& ns, const char* bind_ip) {
    thread_ = std::thread([this, ns, bind_ip] { run(ns, bind_ip); });
    std::unique_lock<std::mutex> l(mu_);
    ready_cv_.wait(l, [&] { return ready_; });
  }
  ~HostThread() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return host_ != nullptr; }
  uint16_t port() const { return host_->bound_port; }

  template <typename Fn>
  auto with(Fn fn) {
    std::lock_guard<std::mutex> l(mu_);
    return fn(host_);
  }
  // What arrived on channel 1 from the peer, in order.
  std::vector<std::string> received(RUDP_PEER* p) {
    return with([&](RUDP_HOST*) { return inbox_[p]; });
  }
  int errors() { return with([&](RUDP_HOST*) { return errors_; }); }

 private:
  void run(const std::string& ns, const char* bind_ip) {
    RUDP_HOST* h = nullptr;
    if (NetnsLab::enter(ns)) {
      const sockaddr_in a = addr_of(bind_ip, 0);
      h = rudp_host_create(&a, nullptr, 8);
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      host_ = h;
      ready_ = true;
    }
    ready_cv_.notify_all();
    if (!h) return;
    while (!stop_) {
      {
        std::lock_guard<std::mutex> l(mu_);
        for (int i = 0; i < 64; i++) {
          RUDP_EVENT e;
          const int r = rudp_host_service(h, &e, 0);
          if (r < 0) errors_++;
          if (r <= 0) break;
        }
        // The host reports no receive events: data waits in the channels.
        for (auto& p : h->peers) {
          if (p.state != RUDP_STATE_CONNECTED) continue;
          for (size_t c = 0; c < p.channels.size(); c++)
            while (RUDP_PACKET* pk = rudp_peer_receive(&p, static_cast<uint8_t>(c))) {
              if (c == 1) inbox_[&p].emplace_back(reinterpret_cast<char*>(pk->data), pk->length);
              rudp_packet_destroy(pk);
            }
        }
      }
      int cond = RUDP_WAIT_READ;
      rudp_socket_wait(h->socket, &cond, 2);
    }
    std::lock_guard<std::mutex> l(mu_);
    rudp_host_destroy(h);
    host_ = nullptr;
  }

  std::mutex mu_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  RUDP_HOST* host_ = nullptr;
  int errors_ = 0;
  std::map<RUDP_PEER*, std::vector<std::string>> inbox_;
  std::thread thread_;
};

bool wait_until(const std::function<bool()>& done, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

int used_slots(RUDP_HOST* h) {
  int n = 0;
  for (const auto& p : h->peers) n += p.state != RUDP_STATE_FREE;
  return n;
}

// The two NATs and the wan between them.
class TwoNatLab {
 public:
  static constexpr const char* kReferrerIp = "10.79.0.2";
  static constexpr const char* kTargetIp = "10.79.11.2";
  static constexpr const char* kOriginIp = "10.79.12.2";
  static constexpr const char* kNat1Ip = "10.79.1.1";  // the target's public address
  static constexpr const char* kNat2Ip = "10.79.2.1";  // the originator's public address

  explicit TwoNatLab(bool drop_unsolicited = true) : lab_("vsr") {
    wan = lab_.add("wan");
    rtr1 = lab_.add("rtr1");
    rtr2 = lab_.add("rtr2");
    lan1 = lab_.add("lan1");
    lan2 = lab_.add("lan2");
    lab_.in(wan, std::string("ip addr add ") + kReferrerIp + "/32 dev lo");
    lab_.in(wan, "sysctl -w net.ipv4.ip_forward=1");
    const std::pair<std::string, std::string> sides[] = {{rtr1, lan1}, {rtr2, lan2}};
    for (int i = 1; i <= 2; i++) {
      const std::string& rtr = sides[i - 1].first;
      const std::string& lan = sides[i - 1].second;
      const std::string n = std::to_string(i);
      lab_.veth(rtr, "w" + n, "10.79." + n + ".1/24", wan, "r" + n, "10.79." + n + ".2/24");
      lab_.veth(lan, "l" + n, "10.79.1" + n + ".2/24", rtr, "n" + n, "10.79.1" + n + ".1/24");
      lab_.in(lan, "ip route add default via 10.79.1" + n + ".1 dev l" + n);
      lab_.in(rtr, "ip route add default via 10.79." + n + ".2 dev w" + n);
      lab_.in(rtr, "sysctl -w net.ipv4.ip_forward=1");
      lab_.in(rtr, "nft add table ip nat");
      lab_.in(rtr, "nft add chain ip nat post '{ type nat hook postrouting priority 100; }'");
      lab_.in(rtr, "nft add rule ip nat post oifname w" + n + " masquerade");
      if (drop_unsolicited) {
        lab_.in(rtr, "nft add table ip filter");
        lab_.in(rtr, "nft add chain ip filter input '{ type filter hook input priority 0; }'");
        lab_.in(rtr, "nft add rule ip filter input iifname w" + n + " ct state new drop");
      }
    }
  }
  bool ok() const { return lab_.ok(); }
  const std::string& failed() const { return lab_.failed(); }
  bool in(const std::string& ns, const std::string& cmd) { return NetnsLab::try_in(ns, cmd); }
  // The routers' connection tracking tables, for failure messages.
  std::string mappings() {
    std::string out;
    for (const std::string* ns : {&rtr1, &rtr2})
      out += "\n" + *ns + ":\n" + NetnsLab::output_in(*ns, "cat /proc/net/nf_conntrack");
    return out;
  }

  std::string wan, rtr1, rtr2, lan1, lan2;

 private:
  NetnsLab lab_;
};

// Links a host to the referrer; returns both ends (null on failure).
std::pair<RUDP_PEER*, RUDP_PEER*> link_to_referrer(HostThread& host, HostThread& referrer) {
  const sockaddr_in r = addr_of(TwoNatLab::kReferrerIp, referrer.port());
  RUDP_PEER* mine = host.with([&](RUDP_HOST* h) { return rudp_host_connect(h, &r, 2); });
  RUDP_PEER* theirs = nullptr;
  if (!mine) return {nullptr, nullptr};
  const bool up = wait_until(
      [&] {
        if (!theirs) theirs = referrer.with([](RUDP_HOST* h) { return rudp_host_accept(h); });
        return theirs && host.with([&](RUDP_HOST*) { return mine->state == RUDP_STATE_CONNECTED; });
      },
      3000);
  if (!up) return {nullptr, nullptr};
  return {mine, theirs};
}

// Random messages of the given sizes.
std::vector<std::string> messages(std::mt19937& rng, std::initializer_list<size_t> sizes) {
  std::vector<std::string> out;
  for (size_t n : sizes) {
    std::string m(n, '\0');
    for (auto& c : m) c = static_cast<char>(rng());
    out.push_back(std::move(m));
  }
  return out;
}

// Sends each message reliably on channel 1, waiting for window room.
bool send_all(HostThread& host, RUDP_PEER* p, const std::vector<std::string>& msgs) {
  for (const auto& m : msgs) {
    const bool queued = wait_until(
        [&] {
          return host.with([&](RUDP_HOST*) {
            if (!rudp_peer_can_queue(p)) return false;
            RUDP_PACKET* pk = rudp_packet_create(m.data(), static_cast<uint32_t>(m.size()), RUDP_PACKET_RELIABLE);
            if (rudp_peer_send(p, 1, pk) == 0) return true;
            rudp_packet_destroy(pk);
            return false;
          });
        },
        3000);
    if (!queued) return false;
  }
  return true;
}

// Both ends send their messages at once; each must receive exactly what the
// other sent, in order and byte-identical, after what it had before.
::testing::AssertionResult exchange(HostThread& a, RUDP_PEER* pa, HostThread& b, RUDP_PEER* pb,
                                    std::initializer_list<size_t> sizes, uint32_t seed) {
  std::mt19937 rng(seed);
  const auto a_to_b = messages(rng, sizes), b_to_a = messages(rng, sizes);
  const size_t had_a = a.received(pa).size(), had_b = b.received(pb).size();
  if (!send_all(a, pa, a_to_b) || !send_all(b, pb, b_to_a)) return ::testing::AssertionFailure() << "send refused";
  const bool arrived = wait_until(
      [&] { return b.received(pb).size() >= had_b + a_to_b.size() && a.received(pa).size() >= had_a + b_to_a.size(); },
      5000);
  const auto got_b = b.received(pb), got_a = a.received(pa);
  if (!arrived)
    return ::testing::AssertionFailure() << "messages missing: " << got_b.size() - had_b << " of " << a_to_b.size()
                                         << " one way, " << got_a.size() - had_a << " of " << b_to_a.size()
                                         << " the other";
  if (std::vector<std::string>(got_b.begin() + static_cast<long>(had_b), got_b.end()) != a_to_b ||
      std::vector<std::string>(got_a.begin() + static_cast<long>(had_a), got_a.end()) != b_to_a)
    return ::testing::AssertionFailure() << "other bytes arrived than were sent";
  return ::testing::AssertionSuccess();
}

std::string slots_of(HostThread& host, const char* who) {
  return host.with([&](RUDP_HOST* h) {
    std::string s;
    for (const auto& p : h->peers)
      if (p.state != RUDP_STATE_FREE)
        s += std::string(", ") + who + " slot " + text_of(p.ip, p.port) + " state " + std::to_string(p.state);
    return s;
  });
}

// The three hosts, the target and the originator linked to the referrer, and
// what the referrer sees of them.
struct Hosts {
  explicit Hosts(TwoNatLab& lab, bool target_linked = true, bool origin_linked = true)
      : referrer(lab.wan, TwoNatLab::kReferrerIp),
        target(lab.lan1, TwoNatLab::kTargetIp),
        origin(lab.lan2, TwoNatLab::kOriginIp) {
    if (!referrer.ok() || !target.ok() || !origin.ok()) return;
    // The target links first, then the originator.
    if (target_linked && !(std::tie(t_to_r, r_to_t) = link_to_referrer(target, referrer), t_to_r)) return;
    if (origin_linked && !(std::tie(o_to_r, r_to_o) = link_to_referrer(origin, referrer), o_to_r)) return;
    ok = true;
  }
  sockaddr_in referrer_address() { return addr_of(TwoNatLab::kReferrerIp, referrer.port()); }

  HostThread referrer, target, origin;
  RUDP_PEER *t_to_r = nullptr, *r_to_t = nullptr, *o_to_r = nullptr, *r_to_o = nullptr;
  bool ok = false;
};

// Runs the relayed set-up: the originator connects to the target's public
// address as the referrer saw it, through the referrer. Returns both ends.
std::pair<RUDP_PEER*, RUDP_PEER*> relayed_connect(Hosts& h, const sockaddr_in& target_public, int ms) {
  const sockaddr_in relay = h.referrer_address();
  RUDP_PEER* o_to_t = h.origin.with([&](RUDP_HOST* host) {
    return rudp_host_connect_via(host, &target_public, 2, &relay);
  });
  RUDP_PEER* t_to_o = nullptr;
  if (!o_to_t) return {nullptr, nullptr};
  wait_until(
      [&] {
        if (!t_to_o) t_to_o = h.target.with([](RUDP_HOST* host) { return rudp_host_accept(host); });
        return t_to_o && h.origin.with([&](RUDP_HOST*) { return o_to_t->state == RUDP_STATE_CONNECTED; });
      },
      ms);
  return {o_to_t, t_to_o};
}

// Makes the routers forget their mappings (conntrack -F); rtr2 first
// switches its masquerade to another port range when asked, so that its next
// mappings get other public ports.
bool flush_mappings(TwoNatLab& lab, bool both_routers, bool rtr2_new_ports) {
  bool ok = true;
  if (rtr2_new_ports)
    ok = lab.in(lab.rtr2, "nft flush chain ip nat post") &&
         lab.in(lab.rtr2, "nft add rule ip nat post oifname w2 meta l4proto udp masquerade to :40000-40999");
  // Let the last acknowledgements pass first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (both_routers) ok = ok && lab.in(lab.rtr1, "conntrack -F");
  return ok && lab.in(lab.rtr2, "conntrack -F");
}

// The whole relayed set-up behind two NATs, then data both ways; with rebind,
// then the routers' mappings lost and renewed.
void relayed_connect_behind_two_nats(bool drop_unsolicited, bool rebind) {
  if (const std::string why = NetnsLab::missing(); !why.empty()) GTEST_SKIP() << why;
  if (rebind && std::system("command -v conntrack >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the conntrack tool is not installed";
  TwoNatLab lab(drop_unsolicited);
  if (!lab.ok()) GTEST_SKIP() << "cannot set up the namespaces: " << lab.failed();
  Hosts h(lab);
  ASSERT_TRUE(h.ok) << "a host cannot reach the referrer through its NAT" << lab.mappings();

  // The referrer sees both at their routers' public addresses, and each host
  // learnt its public address from the referrer's verify connect.
  sockaddr_in t_pub{}, o_pub{};
  h.referrer.with([&](RUDP_HOST*) {
    t_pub = addr_of(h.r_to_t->ip, h.r_to_t->port);
    o_pub = addr_of(h.r_to_o->ip, h.r_to_o->port);
    return 0;
  });
  EXPECT_EQ(text_of(t_pub.sin_addr.s_addr, 0), std::string(TwoNatLab::kNat1Ip) + ":0");
  EXPECT_EQ(text_of(o_pub.sin_addr.s_addr, 0), std::string(TwoNatLab::kNat2Ip) + ":0");
  EXPECT_EQ(h.target.with([](RUDP_HOST* host) { return text_of(host->public_ip, host->public_port); }),
            text_of(t_pub.sin_addr.s_addr, t_pub.sin_port));
  EXPECT_EQ(h.origin.with([](RUDP_HOST* host) { return text_of(host->public_ip, host->public_port); }),
            text_of(o_pub.sin_addr.s_addr, o_pub.sin_port));

  auto [o_to_t, t_to_o] = relayed_connect(h, t_pub, 8000);
  ASSERT_NE(o_to_t, nullptr);
  const bool up = t_to_o && h.origin.with([&](RUDP_HOST*) { return o_to_t->state == RUDP_STATE_CONNECTED; });
  ASSERT_TRUE(up) << "the relayed connection did not come up: originator's state "
                  << h.origin.with([&](RUDP_HOST*) { return o_to_t->state; }) << slots_of(h.target, "target")
                  << lab.mappings();
  // The target sees the originator at its public address; the referrer kept
  // nothing for the pair: its two links only.
  EXPECT_EQ(h.target.with([&](RUDP_HOST*) { return text_of(t_to_o->ip, t_to_o->port); }),
            text_of(o_pub.sin_addr.s_addr, o_pub.sin_port));
  EXPECT_EQ(h.referrer.with([](RUDP_HOST* host) { return used_slots(host); }), 2) << slots_of(h.referrer, "referrer");
  EXPECT_EQ(h.referrer.with([&](RUDP_HOST*) { return h.r_to_t->state + h.r_to_o->state; }), 2 * RUDP_STATE_CONNECTED);
  EXPECT_EQ(h.target.with([](RUDP_HOST* host) { return used_slots(host); }), 2);
  EXPECT_EQ(h.target.with([](RUDP_HOST* host) { return rudp_host_accept(host); }), nullptr);

  // Messages move both ways, byte-identical, from 1 byte to fragmented.
  EXPECT_TRUE(exchange(h.origin, o_to_t, h.target, t_to_o, {1, 2, 1299, 1300, 1301, 4000, 65535}, 1079));
  EXPECT_EQ(h.referrer.errors() + h.target.errors() + h.origin.errors(), 0);
  if (!rebind) return;

  // Both routers lose their mappings (the ports stay): whoever sends first
  // opens its own router again, and the other's retransmission gets through.
  ASSERT_TRUE(flush_mappings(lab, true, false)) << lab.mappings();
  EXPECT_TRUE(exchange(h.origin, o_to_t, h.target, t_to_o, {2, 1300, 4000}, 1080)) << lab.mappings();

  // The originator's router loses its mappings and comes back with other
  // ports: its link to the referrer follows the new port and keeps working.
  // (The pair cannot follow: the target's router only lets in datagrams from
  // the port it sent to, and the target sends to the old one.)
  ASSERT_TRUE(flush_mappings(lab, false, true)) << lab.mappings();
  EXPECT_TRUE(exchange(h.origin, h.o_to_r, h.referrer, h.r_to_o, {2, 1300, 4000}, 1081)) << lab.mappings();
  const uint16_t moved = h.referrer.with([&](RUDP_HOST*) { return ntohs(h.r_to_o->port); });
  EXPECT_TRUE(moved >= 40000 && moved <= 40999) << "the referrer still sends to port " << moved;
  EXPECT_EQ(h.referrer.errors() + h.target.errors() + h.origin.errors(), 0);
}

TEST(RudpNatRelay, OriginatorReachesTargetBehindNatThroughReferrer) { relayed_connect_behind_two_nats(true, false); }

// The same connection after the routers lost their mappings (conntrack -F),
// once keeping their ports and once with new ones on the originator's side.
TEST(RudpNatRelay, ConnectionsSurviveLostMappingsAndRebinding) { relayed_connect_behind_two_nats(true, true); }

// The same behind routers that take unsolicited datagrams to themselves
// (plain masquerade, no input filter). Disabled because it fails: the
// originator's direct connect reaches the target's router before the target
// has sent anything to the originator, so the router tracks it as a flow to
// itself; the target's verify connect then clashes with that tracked flow and
// is masqueraded from another port, which the originator's router drops. The
// originator's retransmitted connects keep the tracked flow alive, so it never
// recovers.
TEST(RudpNatRelay, DISABLED_OriginatorReachesTargetBehindRoutersThatAnswerStrangers) {
  relayed_connect_behind_two_nats(false, false);
}

// The referrer forwards a relay request only when both sides are its current
// links; otherwise nothing is set up anywhere: the target takes no slot, the
// referrer keeps only its links and the originator never connects.
void referrer_refuses(bool target_linked, bool origin_linked) {
  if (const std::string why = NetnsLab::missing(); !why.empty()) GTEST_SKIP() << why;
  TwoNatLab lab;
  if (!lab.ok()) GTEST_SKIP() << "cannot set up the namespaces: " << lab.failed();
  Hosts h(lab, target_linked, origin_linked);
  ASSERT_TRUE(h.ok) << lab.mappings();
  // The target's public address: its router keeps the port.
  const sockaddr_in t_pub = addr_of(TwoNatLab::kNat1Ip, h.target.port());
  auto [o_to_t, t_to_o] = relayed_connect(h, t_pub, 1500);
  ASSERT_NE(o_to_t, nullptr);
  EXPECT_EQ(t_to_o, nullptr);
  EXPECT_NE(h.origin.with([&](RUDP_HOST*) { return o_to_t->state; }), RUDP_STATE_CONNECTED);
  EXPECT_EQ(h.target.with([](RUDP_HOST* host) { return used_slots(host); }), target_linked ? 1 : 0)
      << slots_of(h.target, "target");
  EXPECT_EQ(h.referrer.with([](RUDP_HOST* host) { return used_slots(host); }), target_linked + origin_linked)
      << slots_of(h.referrer, "referrer");
  h.origin.with([&](RUDP_HOST*) {
    rudp_peer_disconnect(o_to_t);
    return 0;
  });
}

TEST(RudpNatRelay, ReferrerRefusesATargetThatIsNotItsLink) { referrer_refuses(false, true); }

// A sender that never linked to the referrer gets nothing through it.
TEST(RudpNatRelay, ReferrerRefusesAnOriginatorThatIsNotItsLink) { referrer_refuses(true, false); }

}  // namespace
