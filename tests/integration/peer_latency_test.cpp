// How soon a running station answers: a scripted peer on 127.0.0.1
// (tests/support/scripted_peer.h) asks for one held block at a time and
// times the first piece of each, over TCP, reliable UDP and KCP; and over
// reliable UDP, through a relay that drops the first copy of the station's
// first data command after each request, the time until that command goes
// again. A loop that sleeps past its links' work shows here as late pieces
// and late resends. The figures are printed; bench_peer_latency prints them
// for another build beside this one's.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/player_harness.h"
#include "support/check_mode_off.h"
#include "support/child_process.h"
#include "support/scripted_peer.h"

namespace {

using Child = test_support::ChildProcess;
namespace sp = scripted_peer;

std::string bin(const std::string& name) { return std::string(VESKO_BIN_DIR) + "/" + name; }

using test_support::CheckModeOff;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr uint32_t kChannel = 123;

class StationAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plain_ = new CheckModeOff();
    const std::string source = player_harness::source_ts(240);
    ASSERT_FALSE(source.empty()) << "ffmpeg could not make the source";
    const uint16_t bport = test_support::free_tcp_port();
    broker_ = new Child({bin("fake-broker"), "--port=" + std::to_string(bport)});
    ASSERT_TRUE(broker_->wait_for("PORT", 5000));
    port_ = test_support::free_tcp_port();
    station_ = new Child({bin("vesko-station"), "-i", std::to_string(kChannel), "-b", "127.0.0.1", "127.0.0.1",
                          std::to_string(bport), std::to_string(port_), "latency", source,
                          std::to_string(test_support::free_tcp_port())});
    ASSERT_TRUE(station_->wait_for("[Stats]", 15000)) << station_->output();
    // Enough held blocks for links to ask for 20 in turn.
    const auto until = sp::Clock::now() + std::chrono::seconds(60);
    while (sp::Clock::now() < until) {
      sp::Link probe(sp::Transport::Tcp, port_);
      sp::Bytes map;
      if (probe.ok() && probe.join(kChannel, 0x31, &map) && sp::held_blocks(map).size() >= 30) return;
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    FAIL() << "the station held fewer than 30 blocks after a minute: " << station_->output();
  }
  static void TearDownTestSuite() {
    if (station_ != nullptr) station_->signal(SIGTERM);
    delete station_;
    delete broker_;
    delete plain_;
    station_ = nullptr;
    broker_ = nullptr;
    plain_ = nullptr;
  }
  static sp::BlockPool pool_;
  static CheckModeOff* plain_;
  static Child* broker_;
  static Child* station_;
  static uint16_t port_;
};
sp::BlockPool StationAnswers::pool_;
CheckModeOff* StationAnswers::plain_ = nullptr;
Child* StationAnswers::broker_ = nullptr;
Child* StationAnswers::station_ = nullptr;
uint16_t StationAnswers::port_ = 0;

// The first piece of a held block comes soon, on each transport. The goal is
// 2 ms at p99 and never over 20 ms; measured on an 8-core machine over 200
// requests each: with a station loop that turns every 1 ms (load 4-7), p50
// 0.1 ms, p99 0.3-0.8 ms over TCP, 1.5-1.9 ms over reliable UDP and 1.5-2.2
// ms over KCP, worst 3.3 ms; with one that sleeps until its links are due
// (load 3-6) p99 0.4-0.5, 0.6-1.5 and 0.5-2.5 ms, and at load 14.5 once 6.0
// ms over TCP. The test holds p99 to 10 ms and the worst to 20 ms, which a
// loop that sleeps past its links' work fails (one that waits at least 12 ms
// per turn gave 12-15 ms at p99 over the datagram transports). Under the
// sanitizers, where both ends are slowed and ctest runs four such stations
// at once (load 8-9: p99 2-2.3 ms over TCP, 5-38 ms over reliable UDP, 10-22
// ms over KCP), it holds 30 and 100 ms, against a loop that sleeps until a
// far due time (a 200-ms back-off, a 1-s status step). bench_peer_latency
// prints the figures against the goal.
TEST_F(StationAnswers, FirstPieceOfAHeldBlockOnEachTransport) {
  ASSERT_NE(station_, nullptr);
  const double p99_bound = kSanitized ? 30.0 : 10.0, most_bound = kSanitized ? 100.0 : 20.0;
  for (sp::Transport t : {sp::Transport::Tcp, sp::Transport::Rudp, sp::Transport::Kcp}) {
    const sp::Figures f = sp::measure(t, port_, kChannel, 200, 20, &pool_);
    ASSERT_TRUE(f.failure.empty()) << sp::transport_name(t) << ": " << f.failure << "\n" << station_->output();
    const double p50 = sp::percentile(f.first_piece_ms, 50), p99 = sp::percentile(f.first_piece_ms, 99),
                 most = sp::percentile(f.first_piece_ms, 100);
    printf("[ %s ] first piece over %zu requests: p50 %.3f ms, p99 %.3f ms, max %.3f ms (%d refused)\n",
           sp::transport_name(t), f.first_piece_ms.size(), p50, p99, most, f.refused);
    EXPECT_LE(p99, p99_bound) << sp::transport_name(t);
    EXPECT_LE(most, most_bound) << sp::transport_name(t);
  }
}

// A reliable-UDP data command whose first copy is lost goes again soon, over
// 200 drops. The goal is its time-out + 2 ms at p99; on loopback the
// time-out is the floor of 2 ms (RUDP_MIN_RTO_US) or the round trip plus four
// times its variation, whichever is more, as the station measures them (its
// own loop's delays included), which this side cannot see. Measured (load
// 4-8): p50 1.7-2.5 ms, p99 2.8-4.2 ms, worst 4.7 ms; a station whose
// reliable-UDP host reports its own next time-out instead of the 1-ms turn
// gave p99 3.2-4.9 ms at load 7.5-15. The test holds p99 to 8 ms, a
// time-out of up to 6 ms + 2: a loop that waits at least 12 ms per turn gave
// 16 ms. Under the sanitizers the round trip the station measures varies
// more and its time-out with it (p99 4-9 ms alone, 20 ms beside three more
// stations under ctest at load 10): there it holds 40 ms, against a host
// left to its 200-ms back-off or its 15-s ping.
TEST_F(StationAnswers, AReliableUdpCommandWhoseFirstCopyIsLostGoesAgainOnTime) {
  ASSERT_NE(station_, nullptr);
  const sp::Figures f = sp::measure(sp::Transport::Rudp, port_, kChannel, 200, 20, &pool_, true);
  ASSERT_TRUE(f.failure.empty()) << f.failure << "\n" << station_->output();
  ASSERT_GE(f.resend_ms.size(), 200u);
  const double p50 = sp::percentile(f.resend_ms, 50), p99 = sp::percentile(f.resend_ms, 99),
               most = sp::percentile(f.resend_ms, 100);
  printf("[ rudp ] resend after %zu dropped first copies: p50 %.3f ms, p99 %.3f ms, max %.3f ms (%d pieces came "
         "with nothing new to drop)\n",
         f.resend_ms.size(), p50, p99, most, f.undropped);
  EXPECT_LE(p99, kSanitized ? 40.0 : 8.0);
}

}  // namespace
