// Time synchronisation: the daytime parser, the offset arithmetic, peer time,
// the start-up measurement against fake time servers on 127.0.0.1..4, and the
// re-sync link.
#include "engine/services/tsync.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/clock.h"
#include "engine/window/channel.h"
#include "engine/peer/link.h"
#include "engine/services/netenv.h"
#include "support/fake_service_process.h"
#include "transport/rudp_socket.h"

namespace {

// Gives the address in network byte order, as inet_pton writes it; text that doesn't parse leaves
// 0.
uint32_t ip_of(const char* text) {
  uint32_t ip = 0;
  inet_pton(AF_INET, text, &ip);
  return ip;
}

// One line of daytime text and what the parser makes of it. The seconds and advance fields of a
// row with a negative result are fillers that the loop doesn't compare.
struct DaytimeCase {
  const char* text;
  int result;
  uint32_t seconds;
  uint32_t advance;
};

// The first field is a Modified Julian Day, and 40587 is 1 January 1970. So 60000 gives 19413
// days, times 86400 is 1677283200, and 12:00:00 adds 43200 to make 1677326400. The 50.0 field
// comes back as an advance of 50 ms.
TEST(TsyncParse, DaytimeTable) {
  const DaytimeCase cases[] = {
      {"60000 23-02-25 12:00:00 00 0 0 50.0 UTC(NIST) *", 0, 1677326400u, 50},
      {"\n60000 23-02-25 12:00:00 00 0 0 50.0 UTC(NIST) * \n", 0, 1677326400u, 50},
      {"40587 70-01-01 00:00:01 00 0 0 0.0 UTC(NIST) *", 0, 1u, 0},
      {"60000 23-02-25 12:00:00 00 0 05", -1, 0, 0},                 // 31 characters
      {"60000 23-02-25 12:00:00 and then some words", -2, 0, 0},     // fields missing
      {"90001 23-02-25 12:00:00 00 0 0 50.0 UTC(NIST) *", -3, 0, 0},  // day number too large
      {"60000 00-00-25 12:00:00 00 0 0 50.0 UTC(NIST) *", -4, 0, 0},  // year and month 0
      {"Wed Dec 16 08:00:00 2026 a ctime line only", -2, 0, 0},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    text.push_back('\0');  // room for the terminator at length
    uint32_t s = 0, a = 0;
    // Taken from the literal, so the byte appended above is not counted as part of the answer.
    const int n = static_cast<int>(strlen(c.text));
    EXPECT_EQ(tsync_parse_daytime(text.data(), n, &s, &a), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(s, c.seconds) << c.text;
      EXPECT_EQ(a, c.advance) << c.text;
    }
  }
}

TEST(TsyncParse, OffsetWrapsIn32Bits) {
  // The product wraps to 2289154560; less 50 and 1000 it is 2289153510, which reads as -2005813786
  // when signed. Only differences modulo 2^32 matter, so the wrap loses nothing.
  EXPECT_EQ(tsync_offset_of(1677326400u, 50, 1000), static_cast<int32_t>(1677326400u * 1000u - 50u - 1000u));
  EXPECT_EQ(tsync_offset_of(0, 0, 1), -1);
}

// fixed_wall takes no arguments, so a test hands it the wall time through this global.
uint64_t g_wall = 0;
uint64_t fixed_wall() { return g_wall; }
uint64_t fixed_mono() { return 5000; }

TEST(TsyncPeer, ApplyPeerTimeSetsOffsetAndClearsUnsynced) {
  g_wall = 1700000000000ull;
  clock_set_sources(fixed_wall, fixed_mono);
  clock_init();
  // Raised first, so that finding it at 0 below shows the call cleared it.
  clock_set_unsynced(1);
  auto local = std::make_unique<PLOCAL>();
  auto ch = std::make_unique<PCHANNEL>();
  ch->local = local.get();
  // Stream time is the low 32 bits of the wall clock in milliseconds, here 3487918080. The peer's
  // time lies 123456 ms ahead, and applying it adds a further 400 ms.
  const uint32_t wall32 = static_cast<uint32_t>(g_wall);
  const uint32_t stream_time = wall32 + 123456u;
  EXPECT_EQ(tsync_apply_peer_time(stream_time, ch.get()), 0);
  EXPECT_EQ(local->tsync_offset, 123456 + 400);
  EXPECT_EQ(clock_applied_offset(), 123456 + 400);
  EXPECT_EQ(clock_is_unsynced(), 0);
  EXPECT_EQ(clock_now(), stream_time + 400u);
  // The fixed functions must not stay in place, or tests run later in this process would read a
  // clock that stands still.
  clock_set_sources(nullptr, nullptr);
}

// Four fake time servers on 127.0.0.1 .. 127.0.0.4, one port.
class TimeServers {
 public:
  // Takes at most four offsets, one for each slot of the address list. The first server starts
  // without a port argument and its port is then given to the others, because the engine is told a
  // single port for all of them.
  TimeServers(const std::vector<long>& offsets, const std::string& extra = "") {
    for (size_t i = 0; i < offsets.size(); ++i) {
      std::vector<std::string> args = {"--host=127.0.0." + std::to_string(i + 1),
                                       "--offset-ms=" + std::to_string(offsets[i]), "--strict=1"};
      if (i > 0) args.push_back("--port=" + std::to_string(port_));
      if (!extra.empty()) args.push_back(extra);
      servers_.push_back(std::make_unique<FakeService>("timeserver", args));
      if (i == 0) port_ = servers_[0]->port();
    }
    // Slots beyond the given offsets stay 0, as in the test that starts just two servers.
    uint32_t list[4] = {};
    for (size_t i = 0; i < offsets.size(); ++i) list[i] = ip_of(("127.0.0." + std::to_string(i + 1)).c_str());
    netenv_set_time_servers(list);
    tsync_set_port(static_cast<uint16_t>(port_));
  }
  // The body runs before the members are destroyed, so the engine's list and port are put back
  // before the servers go.
  ~TimeServers() {
    const uint32_t none[4] = {};
    netenv_set_time_servers(none);
    tsync_set_port(kTsyncDefaultPort);
  }
  // With no server at all this is false, so a test can't go on against an empty set.
  bool ok() const {
    for (auto& s : servers_)
      if (!s->ok()) return false;
    return !servers_.empty();
  }

 private:
  int port_ = 0;
  std::vector<std::unique_ptr<FakeService>> servers_;
};

// A negative expect_ms means that either server value, 0 or 10000, is accepted.
struct SyncCase {
  const char* name;
  uint32_t nat_type;
  std::vector<long> offsets;
  long expect_ms;
  int unsynced;
};

TEST(TsyncSync, AgainstFakeServers) {
  const SyncCase cases[] = {
      {"udp agree", 0x51, {0, 0, 0, 0}, 0, 0},
      {"udp agree ahead", 0x13, {600000, 600000, 600000, 600000}, 600000, 0},
      // Alternate servers 10 s apart: consecutive rotations never agree; the
      // last first value stands and the clock stays unsynchronised.
      {"udp disagree", 0x50, {0, 10000, 0, 10000}, -1, 1},
      // Over TCP only the two values are averaged whatever their distance.
      {"tcp midpoint", 0x60, {0, 10000, 0, 10000}, 5000, 0},
  };
  for (const auto& c : cases) {
    TimeServers servers(c.offsets);
    ASSERT_TRUE(servers.ok()) << c.name;
    // Lowered before each case, so a 1 afterwards was raised by this sync.
    clock_set_unsynced(0);
    auto local = std::make_unique<PLOCAL>();
    local->nat_type = c.nat_type;
    EXPECT_EQ(tsync_sync(local.get()), 0);
    EXPECT_EQ(clock_is_unsynced(), c.unsynced) << c.name;
    EXPECT_EQ(clock_applied_offset(), local->tsync_offset) << c.name;
    if (c.expect_ms >= 0) {
      // Daytime has whole seconds.
      EXPECT_NEAR(local->tsync_offset, c.expect_ms, 1500) << c.name;
    } else {
      // Which of the two values stands depends on where the last rotation began, so both are
      // allowed.
      EXPECT_TRUE(std::abs(local->tsync_offset) < 1500 || std::abs(local->tsync_offset - 10000) < 1500)
          << c.name << " " << local->tsync_offset;
    }
  }
  // The clock is shared by the whole process; the last case would otherwise leave its offset to
  // later tests.
  clock_reset(0);
  clock_set_unsynced(0);
}

TEST(TsyncSync, NoServerGivesOffsetOneAndUnsynced) {
  const uint32_t none[4] = {};
  netenv_set_time_servers(none);
  // One type for each transport, so both ways of measuring meet the empty list.
  for (uint32_t nat : {0x51u, 0x60u}) {
    clock_set_unsynced(0);
    auto local = std::make_unique<PLOCAL>();
    local->nat_type = nat;
    EXPECT_EQ(tsync_sync(local.get()), 0);
    EXPECT_EQ(local->tsync_offset, 1);
    // The raised flag tells this 1 from a measured offset of one millisecond.
    EXPECT_EQ(clock_is_unsynced(), 1);
  }
  clock_reset(0);
  clock_set_unsynced(0);
}

// Each kind of bad answer must end just as having no server does: offset 1 and the flag raised.
TEST(TsyncSync, GarbageAnswersAreIgnored) {
  for (const char* mode : {"--mode=garbage", "--mode=short", "--mode=mjd90001", "--mode=zero"}) {
    TimeServers servers({0, 0}, mode);
    ASSERT_TRUE(servers.ok());
    clock_set_unsynced(0);
    auto local = std::make_unique<PLOCAL>();
    local->nat_type = 0x51;
    EXPECT_EQ(tsync_sync(local.get()), 0);
    EXPECT_EQ(local->tsync_offset, 1) << mode;
    EXPECT_EQ(clock_is_unsynced(), 1) << mode;
  }
  clock_reset(0);
  clock_set_unsynced(0);
}

TEST(TsyncSession, ResyncLinkTakesTheServersOffset) {
  TimeServers servers({300000, 300000, 300000, 300000});
  ASSERT_TRUE(servers.ok());
  auto local = std::make_unique<PLOCAL>();
  local->nat_type = 0x51;
  tsync_build_request(local.get());
  clock_reset(0);
  // Both the UDP and the TCP form are drawn at random: run several links.
  for (int round = 0; round < 6; ++round) {
    auto ch = std::make_unique<PCHANNEL>();
    ch->local = local.get();
    ch->rudp_host = new PHOST();
    ch->now = clock_now();
    PLINK* link = nullptr;
    ASSERT_EQ(tsync_open_session(ch.get(), &link), 0);
    ASSERT_NE(link, nullptr);
    int r = 0;
    // Up to 3000 steps with a 1 ms sleep after each, so at least three seconds of real time for an
    // answer; the first nonzero result ends the loop.
    for (int i = 0; i < 3000 && (r = link->handler(link, ch.get(), nullptr)) == 0; ++i) {
      usleep(1000);
      ch->now = link->created + 10;  // stays young: the answer decides
    }
    // A link that times out returns -13 too, so the offsets below are what show that an answer was
    // taken.
    EXPECT_EQ(r, -13);
    EXPECT_NEAR(local->tsync_offset, 300000, 1500) << "round " << round;
    EXPECT_NEAR(clock_target_offset(), 300000, 1500);
    // The link goes before the host it was opened on, and the test deletes that host itself.
    link_free(link);
    delete ch->rudp_host;
  }
  clock_reset(0);
  clock_set_jumped(0);
}

TEST(TsyncSession, SilentServerEndsAfterFiveSecondsWithJumpedRaised) {
  TimeServers servers({0, 0, 0, 0}, "--mode=silent");
  ASSERT_TRUE(servers.ok());
  auto local = std::make_unique<PLOCAL>();
  tsync_build_request(local.get());
  for (int round = 0; round < 3; ++round) {
    auto ch = std::make_unique<PCHANNEL>();
    ch->local = local.get();
    ch->rudp_host = new PHOST();
    ch->now = 1000;
    PLINK* link = nullptr;
    ASSERT_EQ(tsync_open_session(ch.get(), &link), 0);
    // Takes any flag left from earlier, so the 1 read at the end was raised by this link.
    clock_take_jumped();
    // Engine time moves on by the link's age: 5,000 ms still waits, 5,001 ends.
    int r = 0;
    // Runs the link until it leaves state 0, for at most 200 steps of 2 ms. Engine time stands at
    // 1000 meanwhile, so these steps don't age it.
    for (int i = 0; i < 200 && link->state == 0; ++i) {
      r = link->handler(link, ch.get(), nullptr);
      usleep(2000);
    }
    ASSERT_EQ(r, 0);
    ch->now = link->created + 5000;
    // Protocol 6 is TCP.
    if (link->socket->protocol() == 6 && link->socket->can_read() != 0) {
      // The TCP server closes without an answer after a while; either way the
      // link ends with the flag raised.
    } else {
      EXPECT_EQ(link->handler(link, ch.get(), nullptr), 0);
    }
    ch->now = link->created + 5001;
    EXPECT_EQ(link->handler(link, ch.get(), nullptr), -13);
    EXPECT_EQ(clock_take_jumped(), 1);
    link_free(link);
    delete ch->rudp_host;
  }
}

TEST(TsyncSession, NoServerAddressGivesMinus120) {
  const uint32_t none[4] = {};
  netenv_set_time_servers(none);
  auto ch = std::make_unique<PCHANNEL>();
  PLINK* link = nullptr;
  // Fails before a link is made: the pointer stays null and there is nothing to free.
  EXPECT_EQ(tsync_open_session(ch.get(), &link), -120);
  EXPECT_EQ(link, nullptr);
}

}  // namespace
