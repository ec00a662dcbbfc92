// Reliable UDP behind a slow uplink: a sender in a network namespace whose
// veth egress is capped with tbf (a queue long enough never to drop), so
// that datagrams wait in the kernel and fill the socket's send buffer, as at
// a station with a small uplink feeding many viewers. A datagram the socket
// refuses must stay queued: nothing is lost or reordered on this path, so
// data a receiver holds past a gap was lost by the sender itself, and each
// such loss holds up everything behind it on its connection until the
// resend. Needs root (network namespaces).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/capped_uplink.h"
#include "tests/transport/rudp_test_util.h"
#include "transport/send_pacer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The namespace's count of datagrams its UDP sockets had no room to
// receive (RcvbufErrors of /proc/net/snmp), -1 when unreadable.
long udp_receive_buffer_errors(NetnsLab& lab, const std::string& ns) {
  const std::string snmp = NetnsLab::output_in(ns, "cat /proc/net/snmp");
  const size_t names = snmp.find("Udp: ");
  const size_t values = names == std::string::npos ? names : snmp.find("Udp: ", names + 1);
  if (values == std::string::npos) return -1;
  auto field = [&](size_t from, int i) {
    size_t at = from + 5;
    for (int k = 0; k < i; k++) at = snmp.find(' ', at) + 1;
    return snmp.substr(at, snmp.find_first_of(" \n", at) - at);
  };
  for (int i = 0; i < 16; i++)
    if (field(names, i) == "RcvbufErrors") return std::strtol(field(values, i).c_str(), nullptr, 10);
  return -1;
}

TEST(RudpUplink, ARefusedDatagramStaysQueuedInsteadOfBeingLost) {
  if (const std::string why = capped_uplink_missing(); !why.empty()) GTEST_SKIP() << why;
  NetnsLab lab("vrudpup");
  const CappedUplink up = capped_uplink(lab, 'u', "10.88.0");
  const std::string a = up.sender, b = up.receiver;
  ASSERT_TRUE(lab.ok()) << lab.failed();

  constexpr int kPeers = 6;
  RUDP_HOST *sender = nullptr, *receiver = nullptr;
  NetnsLab::run_in(a, [&] {
    const sockaddr_in at = lab_address("10.88.0.1", 0);
    sender = rudp_host_create(&at, nullptr, kPeers);
  });
  NetnsLab::run_in(b, [&] {
    const sockaddr_in at = lab_address("10.88.0.2", 0);
    receiver = rudp_host_create(&at, nullptr, kPeers);
  });
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(receiver, nullptr);

  // Several connections through one uplink, as a station feeds its viewers:
  // together they have more in flight than the socket's send buffer holds.
  const sockaddr_in to = rudptest::host_address(receiver);
  RUDP_PEER* out[kPeers] = {};
  RUDP_PEER* in[kPeers] = {};
  for (auto& o : out) ASSERT_NE(o = rudp_host_connect(sender, &to, 2), nullptr);
  RUDP_EVENT ev;
  int accepted = 0;
  // Up to 10 s.  Both tests here once failed to get their six connections
  // even in 10 s, when two of them drew the same connection tag: the
  // receiver took the later connect for a doubled one (the connector now
  // draws a tag none of its connections to that address holds).
  for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until && accepted < kPeers;) {
    rudp_host_service(sender, &ev, 0);
    rudp_host_service(receiver, &ev, 1);
    while (accepted < kPeers && (in[accepted] = rudp_host_accept(receiver)) != nullptr) accepted++;
  }
  ASSERT_EQ(accepted, kPeers);

  // Each message carries its connection's running number; in[] is in accept
  // order, so the receiving side finds its connection by the first message.
  constexpr uint32_t kMessages = 1000, kSize = 1200;
  uint32_t queued[kPeers] = {}, got[kPeers] = {};
  bool in_order = true;
  const auto t0 = Clock::now();
  auto last_progress = t0;
  double worst_stall = 0;
  uint32_t total = 0;
  // On this path nothing is lost and nothing overtakes: data the receiver
  // holds past a gap is data the sender lost itself.
  uint32_t most_held = 0;
  long passes = 0, passes_holding = 0;
  while (total < kPeers * kMessages && std::chrono::duration<double>(Clock::now() - last_progress).count() < 10) {
    for (int c = 0; c < kPeers; c++)
      while (queued[c] < kMessages && rudp_peer_can_queue(out[c])) {
        std::vector<uint8_t> m(kSize, 0x5a);
        memcpy(m.data(), &queued[c], sizeof queued[c]);
        ASSERT_EQ(rudp_peer_send(out[c], 1, rudp_packet_create(m.data(), kSize, RUDP_PACKET_RELIABLE)), 0);
        queued[c]++;
      }
    rudp_host_service(sender, &ev, 0);
    rudp_host_service(receiver, &ev, 1);
    for (int c = 0; c < kPeers; c++)
      while (RUDP_PACKET* p = rudp_peer_receive(in[c], 1)) {
        uint32_t n = 0;
        memcpy(&n, p->data, sizeof n);
        in_order = in_order && n == got[c] && p->length == kSize;
        got[c]++;
        total++;
        rudp_packet_destroy(p);
        const auto now = Clock::now();
        worst_stall = std::max(worst_stall, std::chrono::duration<double>(now - last_progress).count());
        last_progress = now;
      }
    // What is still held once everything deliverable was read.
    passes++;
    bool holding = false;
    for (auto* i : in) {
      most_held = std::max(most_held, i->held_bytes);
      holding = holding || i->held_bytes > 0;
    }
    passes_holding += holding;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  printf("%u of %u messages over %d connections in %.2f s (%.0f kB/s through an 8 Mbit/s uplink), "
         "longest stall %.3f s; data held past a gap in %ld of %ld passes, at most %u bytes; "
         "%llu datagrams refused by the sender's socket, %ld dropped by the receiver's\n",
         total, kPeers * kMessages, kPeers, seconds, total * kSize / seconds / 1000, worst_stall, passes_holding, passes,
         most_held, static_cast<unsigned long long>(sender->refused_sends), udp_receive_buffer_errors(lab, b));
  EXPECT_EQ(total, kPeers * kMessages);
  EXPECT_TRUE(in_order);
  for (auto* o : out) EXPECT_EQ(o->state, RUDP_STATE_CONNECTED);
  // A refused datagram starts the host asking the socket for room, and
  // costs one gap. Datagrams lost whenever the socket was full had the
  // receivers holding data past a gap in 96% of the passes, up to the whole
  // span a sender may have in flight (96,000 bytes). While the host asked
  // only for a second after each refusal, it lost one datagram a second (7
  // in a run) and the receivers held data in 1-18% of the passes (a loss is
  // found a round trip through the cap's queue later); asking until a
  // second passes without the socket full, one refusal and none held.
  EXPECT_LE(sender->refused_sends, 2u);
  EXPECT_LE(passes_holding, passes / 50);
  rudp_host_destroy(sender);
  rudp_host_destroy(receiver);
}

// The same uplink with the sending limit a channel context gives its
// hosts: six connections keep it busy for 8 s, and the cap's queue, sampled
// every 100 ms and turned into delay at its 1,000,000 bytes/s, stays at most
// 50 ms at the 95th percentile while what arrives reaches 90 % of the cap
// (1,262 bytes cross the cap for each 1,200 of payload, so 0.95 is the
// most; 0.93-0.94 measured with the queue at 33-35 ms, also under the
// sanitizers at a load of 18 on 8 cores, where a limit that probed from a
// windowed maximum reached 0.74-0.94).  Without the limit the windows of the
// six keep about 1 MB queued there (1 s of delay).
TEST(RudpUplink, TheSharedLimitKeepsTheCapsQueueShort) {
  if (const std::string why = capped_uplink_missing(); !why.empty()) GTEST_SKIP() << why;
  NetnsLab lab("vrudppc");
  const CappedUplink up = capped_uplink(lab, 'p', "10.88.1");
  ASSERT_TRUE(lab.ok()) << lab.failed();
  constexpr int kPeers = 6;
  constexpr double kCapBytes = 1000000;
  SendPacer pacer;
  RUDP_HOST *sender = nullptr, *receiver = nullptr;
  NetnsLab::run_in(up.sender, [&] {
    const sockaddr_in at = lab_address("10.88.1.1", 0);
    sender = rudp_host_create(&at, nullptr, kPeers);
  });
  NetnsLab::run_in(up.receiver, [&] {
    const sockaddr_in at = lab_address("10.88.1.2", 0);
    receiver = rudp_host_create(&at, nullptr, kPeers);
  });
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(receiver, nullptr);
  sender->pacer = &pacer;
  const sockaddr_in to = rudptest::host_address(receiver);
  RUDP_PEER* out[kPeers] = {};
  RUDP_PEER* in[kPeers] = {};
  for (auto& o : out) ASSERT_NE(o = rudp_host_connect(sender, &to, 2), nullptr);
  RUDP_EVENT ev;
  int accepted = 0;
  // Up to 10 s.  Both tests here once failed to get their six connections
  // even in 10 s, when two of them drew the same connection tag: the
  // receiver took the later connect for a doubled one (the connector now
  // draws a tag none of its connections to that address holds).
  for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until && accepted < kPeers;) {
    rudp_host_service(sender, &ev, 0);
    rudp_host_service(receiver, &ev, 1);
    while (accepted < kPeers && (in[accepted] = rudp_host_accept(receiver)) != nullptr) accepted++;
  }
  ASSERT_EQ(accepted, kPeers);

  std::atomic<bool> sampling{false}, stop{false};
  std::vector<long> backlog;
  std::thread sampler([&] {
    while (!stop) {
      if (sampling) backlog.push_back(tbf_backlog_bytes(up));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  constexpr uint32_t kSize = 1200;
  const std::vector<uint8_t> m(kSize, 0x5a);
  uint64_t bytes_measured = 0;
  const auto t0 = Clock::now();
  const auto warm = std::chrono::seconds(2), end = std::chrono::seconds(10);
  while (Clock::now() - t0 < end) {
    if (!sampling && Clock::now() - t0 >= warm) sampling = true;
    for (auto* o : out)
      while (rudp_peer_can_queue(o))
        ASSERT_EQ(rudp_peer_send(o, 1, rudp_packet_create(m.data(), kSize, RUDP_PACKET_RELIABLE)), 0);
    rudp_host_service(sender, &ev, 0);
    rudp_host_service(receiver, &ev, 1);
    for (auto* i : in)
      while (RUDP_PACKET* p = rudp_peer_receive(i, 1)) {
        if (sampling) bytes_measured += p->length;
        rudp_packet_destroy(p);
      }
  }
  stop = true;
  sampler.join();
  const double rate = static_cast<double>(bytes_measured) / std::chrono::duration<double>(end - warm).count();
  std::vector<long> b = backlog;
  b.erase(std::remove(b.begin(), b.end(), -1L), b.end());
  ASSERT_FALSE(b.empty()) << "tc showed no backlog";
  std::sort(b.begin(), b.end());
  const double p95_ms = static_cast<double>(b[b.size() * 95 / 100]) / kCapBytes * 1000;
  printf("paced: %.0f bytes/s of payload (%.2f of the cap), cap's queue as delay p95 %.1f ms (%zu samples), "
         "pacer rate %.0f\n",
         rate, rate / kCapBytes, p95_ms, b.size(), pacer.rate());
  EXPECT_GE(rate, 0.9 * kCapBytes);
  EXPECT_LE(p95_ms, 50.0);
  for (auto* o : out) EXPECT_EQ(o->state, RUDP_STATE_CONNECTED);
  rudp_host_destroy(sender);
  rudp_host_destroy(receiver);
}

}  // namespace
