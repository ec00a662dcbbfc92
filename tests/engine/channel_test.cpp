// Channel context and local peer: the records' wire layout, identity texts,
// derived timings, set-up; the offline network environment and its switches.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "base/clock.h"
#include "base/settings.h"
#include "engine/window/block_ring.h"
#include "engine/window/channel.h"
#include "engine/services/netenv.h"
#include "engine/services/service_request.h"
#include "transport/rudp_socket.h"

namespace {
// The curl share is cleaned up before the struct that holds its handle is deleted. libcurl refuses
// to clean up a share that an easy handle still uses, so no such handle may be attached at this
// point.
void release_share(PLOCAL* local) {
  if (!local->dns_share) return;
  if (local->dns_share->share) curl_share_cleanup(local->dns_share->share);
  delete local->dns_share;
  local->dns_share = nullptr;
}
}  // namespace

TEST(Channel, PeerInfoIsTheTwentyEightByteWireLayout) {
  // A hello's bytes 8..35 taken as they stand.
  const uint8_t wire[28] = {1, 2, 3, 4, 5, 6, 7, 8,   // peer id
                            10, 0, 0, 1, 0x1F, 0x90,  // 10.0.0.1:8080
                            192, 168, 1, 2, 0x22, 0xB8,  // 192.168.1.2:8888
                            0x00, 0x51,              // link type 0x51, big-endian
                            0, 0, 0, 0, 0, 0};
  PPEERINFO p;
  // Copies sizeof p bytes out of a 28-byte array, so the struct has to stay packed at exactly 28
  // bytes; a larger one would read past the end of wire.
  memcpy(&p, wire, sizeof p);
  // Packed fields are read by value (a reference would be misaligned).
  const uint32_t ext_ip = p.external_ip, int_ip = p.internal_ip;
  const uint16_t ext_port = ntohs(p.external_port), int_port = ntohs(p.internal_port);
  // Addresses stay in network byte order and compare directly with inet_addr. The ports need
  // ntohs: 0x1F90 is 8080 and 0x22B8 is 8888.
  EXPECT_EQ(ext_ip, inet_addr("10.0.0.1"));
  EXPECT_EQ(ext_port, 8080);
  EXPECT_EQ(int_ip, inet_addr("192.168.1.2"));
  EXPECT_EQ(int_port, 8888);
  EXPECT_EQ(peerinfo_link_type(p), 0x51);
  // Two different bytes show the order: 0x02 must land at offset 20 and 0x04 at 21. The link type
  // follows 8 bytes of peer id and two address and port pairs of 6 bytes each.
  peerinfo_set_link_type(p, 0x0204);
  uint8_t back[28];
  memcpy(back, &p, sizeof back);
  EXPECT_EQ(back[20], 0x02);
  EXPECT_EQ(back[21], 0x04);
}

TEST(Channel, PeerTypeAndRoleTexts) {
  // The highest set flag decides: 0x80 wins over the rest (0xE0 is type 1), then 0x40 over 0x20
  // (0x60 is type 5). The low five bits don't count, so 0x1F is a plain peer like 0x00.
  struct Case {
    uint8_t flags;
    uint32_t type;
    const char* text;
  } cases[] = {{0x80, 1, "originator"}, {0xE0, 1, "originator"}, {0x60, 5, "qvcache"},
               {0x40, 5, "qvcache"},    {0x20, 6, "cache"},      {0x00, 2, "peer"},
               {0x1F, 2, "peer"}};
  for (const auto& c : cases) {
    EXPECT_EQ(peer_type_from_flags(c.flags), c.type) << int(c.flags);
    EXPECT_STREQ(peer_role_text(c.type), c.text);
  }
  EXPECT_STREQ(peer_role_text(0), "unknown");
  EXPECT_STREQ(peer_role_text(3), "unknown");
}

TEST(Channel, IdentityTextsFollowTheLocalFlags) {
  struct Case {
    uint32_t flags;
    const char* app;
  } cases[] = {{kLocalOrigin, "linux:originator"},
               {0, "linux:peer"},
               {kLocalQvCache, "linux:qvcache"},
               {kLocalCacheKind, "linux:cache"}};
  for (const auto& c : cases) {
    auto local = std::make_unique<PLOCAL>();
    local->flags = c.flags;
    auto ch = std::make_unique<PCHANNEL>();
    ch->local = local.get();
    // With no text buffer, just the channel's own fields are filled. The next test does the
    // reverse, with a buffer and no channel.
    peer_identity_fill(ch.get(), nullptr, 0);
    EXPECT_STREQ(ch->app_name, c.app);
    EXPECT_STREQ(ch->app_name_1, c.app);
    EXPECT_STREQ(ch->app_name_2, c.app);
    EXPECT_STREQ(ch->version_text, "1.0");
    EXPECT_STREQ(ch->hash_text, "linux:hash");
    EXPECT_STREQ(ch->device_brand, "linux");
    EXPECT_STREQ(ch->device_model, "linux");
    EXPECT_STREQ(ch->device_id, "linux_id");
    EXPECT_STREQ(ch->device_os_version, "linux_os_version");
  }
}

TEST(Channel, IdentityTailAppendsWithinItsBuffer) {
  const std::string tail = "|d[linux_id]|a[linux:peer]";
  char text[64] = "req";
  peer_identity_fill(nullptr, text, sizeof text);
  EXPECT_EQ(std::string(text), "req" + tail);

  // A buffer that is already full: nothing is appended, the text stays terminated.
  char full[8];
  memcpy(full, "1234567", 8);
  peer_identity_fill(nullptr, full, sizeof full);
  EXPECT_STREQ(full, "1234567");
  // With no terminator inside the 4 bytes, the function must keep to the given size when it looks
  // for the end of the text. It overwrites the last byte with the terminator.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  peer_identity_fill(nullptr, unterminated, sizeof unterminated);
  EXPECT_EQ(unterminated[3], '\0');

  // Room for part of the tail: cut to fit.
  char small[10] = "ab";
  peer_identity_fill(nullptr, small, sizeof small);
  EXPECT_EQ(std::string(small), "ab" + tail.substr(0, 7));
}

TEST(Channel, BlockTimeDerivesTheTimings) {
  // The step is twice the block time and the tick three tenths of it, rounded down: 498 gives 996
  // and 149. The slow spacing fits 512 / block time with a minimum of 1, hence the pair 256 and
  // 257, which give 2 and 1. The fast spacing is the same with a minimum of 2.
  struct Case {
    uint32_t bt, step, fast, slow, tick;
  } cases[] = {{498, 996, 2, 1, 149}, {100, 200, 5, 5, 30},  {257, 514, 2, 1, 77},
               {256, 512, 2, 2, 76},  {513, 1026, 2, 1, 153}, {1000, 2000, 2, 1, 300},
               {20, 40, 25, 25, 6}};
  for (const auto& c : cases) {
    auto ch = std::make_unique<PCHANNEL>();
    ch->stream.block_time = c.bt;
    sched_set_block_time(ch.get());
    EXPECT_EQ(ch->window_step_ms, c.step) << c.bt;
    EXPECT_EQ(ch->map_spacing_fast, c.fast) << c.bt;
    EXPECT_EQ(ch->map_spacing_slow, c.slow) << c.bt;
    EXPECT_EQ(ch->sched_tick_ms, c.tick) << c.bt;
  }
  auto ch = std::make_unique<PCHANNEL>();
  // An arbitrary value, set beforehand to show that a block time of 0 leaves the timings alone.
  ch->window_step_ms = 7;
  sched_set_block_time(ch.get());  // block time 0: unchanged
  EXPECT_EQ(ch->window_step_ms, 7u);
}

TEST(Channel, LocalInitMakesTheSharedDnsCache) {
  auto local = std::make_unique<PLOCAL>();
  // Dirty values, so the checks below prove that the init clears the record.
  local->nat_type = 5;
  local->peer_id[3] = 9;
  plocal_init(local.get());
  EXPECT_EQ(local->nat_type, 0u);
  EXPECT_EQ(local->peer_id[3], 0);
  ASSERT_NE(local->dns_share, nullptr);
  EXPECT_NE(local->dns_share->share, nullptr);
  EXPECT_EQ(local->dns_share->easy, nullptr);
  EXPECT_TRUE(local->dns_share->url.empty());
  release_share(local.get());
}

TEST(Channel, CommonDefaultsAndSnapshot) {
  auto local = std::make_unique<PLOCAL>();
  auto ch = std::make_unique<PCHANNEL>();
  // Stale on purpose: the init has to reset it to 0.
  ch->fill = 3;
  ASSERT_EQ(channel_init_common(ch.get(), local.get(), kRoleClient), 0);
  EXPECT_EQ(ch->local, local.get());
  EXPECT_EQ(ch->role, kRoleClient);
  EXPECT_EQ(ch->fill, 0u);
  EXPECT_EQ(ch->media_sequence, -1);
  EXPECT_EQ(ch->links.count, 0);
  EXPECT_EQ(ch->stream_ptr, &ch->stream);

  ch->blocks_done = 42;
  ch->stream.buffer_size = 112;
  ch->stream.block_time = 498;
  ch->stream.header = static_cast<uint8_t*>(malloc(28));
  char name[] = "chan";
  ch->channel_name = name;
  ASSERT_EQ(blk_ring_init(ch.get()), 0);
  auto copy = std::make_unique<PCHANNEL>();
  // The snapshot copies plain values but not ownership: the ring arrays, header, name and host are
  // null in the copy, so dropping it can't free what the live channel still uses. stream_ptr is
  // turned to the copy's own stream, as a plain copy would leave it pointing into the original.
  channel_snapshot(copy.get(), ch.get());
  EXPECT_EQ(copy->blocks_done, 42);
  EXPECT_EQ(copy->local, local.get());
  EXPECT_EQ(copy->status, nullptr);
  EXPECT_EQ(copy->blocks, nullptr);
  EXPECT_EQ(copy->ring_length, 0u);
  EXPECT_EQ(copy->stream.header, nullptr);
  EXPECT_EQ(copy->channel_name, nullptr);
  EXPECT_EQ(copy->rudp_host, nullptr);
  EXPECT_EQ(copy->stream_ptr, &copy->stream);
  blk_ring_free(ch.get());
  // The test allocated the header, so it frees it. The channel name is a local array and must not
  // be freed.
  free(ch->stream.header);
  delete ch->rudp_host;
  ch->rudp_host = nullptr;
}

// --- Network environment (offline)

TEST(NetEnv, OfflineDefaults) {
  auto local = std::make_unique<PLOCAL>();
  snprintf(local->bind_address, sizeof local->bind_address, "127.0.0.1");
  // A preset port outside the expected range, so the checks show that the start picks its own
  // among the 8000 ports from 34299 to 42298. The public port then equals the local one.
  local->local_port = 8907;
  EXPECT_EQ(netenv_start(local.get()), 0);
  EXPECT_EQ(local->nat_type, 0x51u);
  EXPECT_EQ(local->public_ip, kPublicIpUnknown);
  EXPECT_GE(local->local_port, 34299);
  EXPECT_LE(local->local_port, 42298);
  EXPECT_EQ(local->public_port, static_cast<uint32_t>(local->local_port));
  EXPECT_EQ(local->local_ip, inet_addr("127.0.0.1"));
  EXPECT_EQ(clock_applied_offset(), 0);
}

TEST(NetEnv, TransportSwitches) {
  // From 0x50 or 0x51 the t mode leads to 0x52 and the s mode to 0x54. From 0x13 they lead to 0x12
  // and 0x16, so the s mode's last digit depends on the group. 0x60 moves into the 0x5 group.
  struct Case {
    uint32_t nat;
    bool s, t;
    uint32_t want;
    uint32_t flags;
  } cases[] = {{0x51, false, true, 0x52, kLocalTMode}, {0x51, true, false, 0x54, kLocalSMode},
               {0x60, false, true, 0x52, kLocalTMode}, {0x13, false, true, 0x12, kLocalTMode},
               {0x13, true, false, 0x16, kLocalSMode}, {0x50, true, false, 0x54, kLocalSMode}};
  for (const auto& c : cases) {
    auto local = std::make_unique<PLOCAL>();
    local->nat_type = c.nat;
    if (c.s) netenv_set_s_mode(local.get());
    if (c.t) netenv_set_t_mode(local.get());
    EXPECT_EQ(local->nat_type, c.want) << std::hex << c.nat;
    EXPECT_EQ(local->flags, c.flags);
  }
  auto local = std::make_unique<PLOCAL>();
  // Values with the upper digit 1 or 5 count as usable for UDP; those with 6 or 0 do not, whatever
  // the lower digit is.
  for (uint32_t nat : {0x13u, 0x51u, 0x50u, 0x54u, 0x12u, 0x52u}) {
    local->nat_type = nat;
    EXPECT_EQ(netenv_udp_usable(local.get()), 1) << nat;
  }
  for (uint32_t nat : {0x60u, 0x62u, 0x00u, 0x02u}) {
    local->nat_type = nat;
    EXPECT_EQ(netenv_udp_usable(local.get()), 0) << nat;
  }
}

namespace {
// The domain is set once per process: each case runs in a child.
bool domain_names(const char* suffix, const char* tm1, const char* as4) {
  netenv_set_domain(suffix);
  // The first call settles the domain even when its suffix is refused or null: the cases that
  // expect the default names also pass through this second call.
  netenv_set_domain(".later.example");  // ignored
  const PSVCHOST* h = netenv_service_hosts();
  return strcmp(h[0].name, tm1) == 0 && strcmp(h[7].name, as4) == 0;
}
}  // namespace

TEST(NetEnvDeathTest, DomainSuffixRules) {
  const std::string def = SETTINGS_SERVICE_DOMAIN_DEFAULT;
  const std::string tm1 = "tm1" + def, as4 = "as4" + def;
  const std::string s61(61, 'a'), s60 = "." + std::string(59, 'b');
  // EXPECT_EXIT runs its statement in a child process, so the once-only domain is unset again for
  // each case. The exit code carries the result: 0 if both names match. Suffixes of 5 to 60
  // characters pass here, while 4 and 61 fall back to the default.
  EXPECT_EXIT(_exit(domain_names(".ab.c", "tm1.ab.c", "as4.ab.c") ? 0 : 1),
              testing::ExitedWithCode(0), "");
  EXPECT_EXIT(_exit(domain_names(".abc", tm1.c_str(), as4.c_str()) ? 0 : 1),
              testing::ExitedWithCode(0), "");
  EXPECT_EXIT(_exit(domain_names(s61.c_str(), tm1.c_str(), as4.c_str()) ? 0 : 1),
              testing::ExitedWithCode(0), "");
  EXPECT_EXIT(_exit(domain_names(s60.c_str(), ("tm1" + s60).c_str(), ("as4" + s60).c_str()) ? 0 : 1),
              testing::ExitedWithCode(0), "");
  // Without a leading dot the text isn't appended to a host prefix; it becomes the whole name of
  // both hosts.
  EXPECT_EXIT(_exit(domain_names("example", "example", "example") ? 0 : 1),
              testing::ExitedWithCode(0), "");
  EXPECT_EXIT(_exit(domain_names(nullptr, tm1.c_str(), as4.c_str()) ? 0 : 1),
              testing::ExitedWithCode(0), "");
}
