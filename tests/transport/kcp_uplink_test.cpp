// KCP behind a slow uplink: a sender in a network namespace whose veth
// egress is capped with tbf (a queue long enough never to drop), so that
// datagrams wait in the kernel and fill the socket's send buffer, as at a
// station with a small uplink feeding many viewers.  Nothing is lost or
// reordered on this path: data a receiver holds past a gap was lost by the
// sender itself, when its socket refused a datagram, and each such loss
// holds up everything behind it on its conversation until the resend.
// Needs root (network namespaces).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/capped_uplink.h"
#include "transport/kcp_host.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(KcpUplink, ARefusedDatagramIsSentLaterInsteadOfBeingLost) {
  if (const std::string why = capped_uplink_missing(); !why.empty()) GTEST_SKIP() << why;
  NetnsLab lab("vkcpup");
  const CappedUplink up = capped_uplink(lab, 'k', "10.89.0");
  const std::string a = up.sender, b = up.receiver;
  ASSERT_TRUE(lab.ok()) << lab.failed();

  KCPHost sender, receiver;
  int opened_a = -1, opened_b = -1;
  NetnsLab::run_in(a, [&] {
    const sockaddr_in at = lab_address("10.89.0.1", 0);
    opened_a = sender.open(reinterpret_cast<const sockaddr*>(&at), sizeof at, 0);
  });
  NetnsLab::run_in(b, [&] {
    const sockaddr_in at = lab_address("10.89.0.2", 0);
    opened_b = receiver.open(reinterpret_cast<const sockaddr*>(&at), sizeof at, 0);
  });
  ASSERT_EQ(opened_a, 0);
  ASSERT_EQ(opened_b, 0);

  // Several conversations through one uplink: together they have far more
  // in flight than the socket's send buffer holds.
  constexpr int kConversations = 6;
  PSOCKET_KCP listener;
  listener.open(&receiver, AF_INET, SOCK_DGRAM, KCP_LISTENER_CONV);
  const sockaddr_in to = lab_address("10.89.0.2", receiver.local_port());
  std::vector<std::unique_ptr<PSOCKET_KCP>> out;
  for (int i = 0; i < kConversations; i++) {
    out.push_back(std::make_unique<PSOCKET_KCP>());
    out.back()->open(&sender, AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(out.back()->connect(reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  }
  std::vector<std::unique_ptr<PSOCKET>> in;
  const auto connect_by = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < connect_by) {
    sender.pump();
    receiver.pump();
    while (PSOCKET* s = listener.accept(nullptr, nullptr)) in.emplace_back(s);
    bool all = static_cast<int>(in.size()) == kConversations;
    for (auto& o : out) all = all && o->poll_connected() == 1;
    if (all) break;
  }
  ASSERT_EQ(static_cast<int>(in.size()), kConversations);

  // Each message carries its conversation's index and running number.
  constexpr uint32_t kMessages = 1000, kSize = 1200;
  uint32_t queued[kConversations] = {}, got[kConversations] = {};
  std::vector<int> index_of(kConversations, -1);  // in[] position -> conversation
  bool in_order = true;
  uint32_t total = 0;
  const auto t0 = Clock::now();
  auto last_progress = t0;
  long passes = 0, passes_holding = 0;
  uint32_t most_held = 0;
  while (total < kConversations * kMessages &&
         std::chrono::duration<double>(Clock::now() - last_progress).count() < 10) {
    // The conversations write in turns, from a different one each pass:
    // while the host's socket refuses datagrams none takes new data, and
    // from the same first one each time the last ones waited until the
    // first had written all, some past the 10 s silence that closes a
    // conversation.
    for (int k = 0; k < kConversations; k++) {
      const int c = static_cast<int>((k + passes) % kConversations);
      while (queued[c] < kMessages && out[c]->can_write() == 1) {
        std::vector<uint8_t> m(kSize, 0x5a);
        m[0] = static_cast<uint8_t>(kSize >> 8);
        m[1] = static_cast<uint8_t>(kSize);
        m[2] = static_cast<uint8_t>(c);
        std::memcpy(m.data() + 4, &queued[c], sizeof queued[c]);
        if (out[c]->send_msg(m.data(), kSize, 0) != static_cast<int>(kSize)) break;
        queued[c]++;
      }
    }
    sender.pump();
    receiver.pump();
    for (size_t i = 0; i < in.size(); i++) {
      uint8_t* msg = nullptr;
      for (int r; (r = in[i]->recv_msg(&msg)) > 0;) {
        const int c = msg[2];
        if (index_of[i] < 0) index_of[i] = c;
        uint32_t n = 0;
        std::memcpy(&n, msg + 4, sizeof n);
        in_order = in_order && c == index_of[i] && c < kConversations && n == got[c] && r == static_cast<int>(kSize);
        if (c < kConversations) got[c]++;
        total++;
        std::free(msg);
        last_progress = Clock::now();
      }
    }
    passes++;
    bool holding = false;
    for (auto& s : in) {
      const uint32_t held = static_cast<PSOCKET_KCP*>(s.get())->engine->rcv_buf.count;
      most_held = std::max(most_held, held);
      holding = holding || held > 0;
    }
    passes_holding += holding;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  uint64_t timed_out = 0, fast = 0;
  for (auto& o : out) {
    timed_out += o->engine->lost_count;
    fast += o->engine->fast_count;
  }
  printf("resends: %llu after a time-out, %llu fast\n", static_cast<unsigned long long>(timed_out),
         static_cast<unsigned long long>(fast));
  printf("%u of %u messages over %d conversations in %.2f s (%.0f kB/s through an 8 Mbit/s uplink); "
         "segments held past a gap in %ld of %ld passes, at most %u; %llu datagrams refused by the socket\n",
         total, kConversations * kMessages, kConversations, seconds, total * kSize / seconds / 1000, passes_holding,
         passes, most_held, static_cast<unsigned long long>(sender.refused_sends));
  EXPECT_EQ(total, kConversations * kMessages);
  EXPECT_TRUE(in_order);
  for (auto& o : out) EXPECT_EQ(o->poll_connected(), 1);
  // The socket did refuse datagrams: the path tests what it means to.
  EXPECT_GT(sender.refused_sends, 0u);
  EXPECT_EQ(sender.lost_sends, 0u);
  EXPECT_LE(passes_holding, passes / 10);
  for (auto& s : in) s->close();
  for (auto& o : out) o->close();
}

}  // namespace
