// Broker client and broker messages against fake-broker on 127.0.0.1: every
// body passes the broker's member-by-member conformance check, replies are
// opened (sealed with the tail mask or zero-padded, plain or deflated) and
// applied, and every failure row gives its stop state.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <atomic>
#include <thread>
#include <ctime>

#include "base/clock.h"
#include "base/settings.h"
#include "engine/window/block_ring.h"
#include "engine/services/broker.h"
#include "engine/services/broker_msg.h"
#include "engine/peer/candidates.h"
#include "engine/window/channel.h"
#include "engine/services/cdn_fetch.h"
#include "support/fake_broker_process.h"

namespace {

// The session key of an unauthenticated peer, computed with OpenSSL.
void derive_key(const uint8_t id[8], uint8_t key[8]) {
  // The key is the first 8 bytes of an MD5 over 16 bytes: the peer id followed by the settings
  // constant. Both sides must build the same buffer, or sealed bodies cannot be opened.
  uint8_t buf[16], dig[16];
  memcpy(buf, id, 8);
  // The top bit of the third byte is cleared in the copy only, so the caller's id stays as it was.
  // The ids used here have 0x34 or 0x03 there, which the mask leaves unchanged.
  buf[2] &= 0x7F;
  memcpy(buf + 8, SETTINGS_SESSION_KEY_CONSTANT.data(), 8);
  unsigned n = 16;
  EVP_Digest(buf, 16, dig, &n, EVP_md5(), nullptr);
  memcpy(key, dig, 8);
}

// A port on 127.0.0.1 on which nothing listens.
int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // The address is zeroed, so bind asks for port 0 and the kernel picks a free one; getsockname
  // then reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket never listens and is closed before the port is returned, so a connection to it is
  // refused at once instead of waiting for a time-out.
  close(s);
  return ntohs(a.sin_port);
}

// Fixture for tests that talk to a fake broker. A test starts the broker, calls setup with its
// port to fill one peer and one channel, then drives requests through run. All requests share the
// one req, so each must have ended before the next is sent.
class BrokerClient : public ::testing::Test {
 protected:
  // Held by pointer so that a test can set a whole peer aside and bring it back. The channel keeps
  // a raw pointer to its PLOCAL, so the two must be moved or swapped together.
  std::unique_ptr<PLOCAL> local = std::make_unique<PLOCAL>();
  std::unique_ptr<PCHANNEL> ch = std::make_unique<PCHANNEL>();
  PREQUEST req;

  // The clock has to be ready before setup, which reads clock_now. setup itself is not called here
  // because it needs the broker's port.
  void SetUp() override { clock_init(); }

  // Fills the peer and the channel as a station or a plain client. id_seed becomes the last byte
  // of the peer id, which is how tests tell peers of one channel apart. It can be called again
  // after both structs were reset.
  void setup(int port, bool station, uint8_t id_seed = 1) {
    uint8_t id[8] = {0x10, 0x22, 0x34, 0x46, 0x58, 0x6a, 0x7c, id_seed};
    memcpy(local->peer_id, id, 8);
    // The key follows from the id, so it has to be derived again whenever the id changes.
    derive_key(id, local->session_key);
    local->user_id[7] = 0x8f;
    local->user_id[6] = 0x02;
    local->public_ip = inet_addr("240.240.240.240");
    local->local_ip = inet_addr("127.0.0.1");
    local->nat_type = 81;
    // The origin flag on the peer and the role on the channel are set from the same argument and
    // must agree.
    local->flags = station ? uint32_t(kLocalOrigin) : 0u;
    ch->local = local.get();
    ch->role = station ? kRoleOrigin : kRoleClient;
    strcpy(ch->broker_host, "127.0.0.1");
    // Ports are stored in network byte order; the log line that new_channel prints shows 4321
    // again in host order.
    ch->broker_port = htons(static_cast<uint16_t>(port));
    ch->internal_port = htons(4321);
    ch->public_port = htons(4321);
    ch->candidate_limit = 150;
    ch->candidate_lifetime_ms = 60000;
    ch->status_interval_ms = 20000;
    ch->now = clock_now();
    // The channel only points at the name and TearDown does not free it. Being static, the array
    // outlives every channel, also one that was moved out of the fixture.
    static char name[] = "demo channel";
    ch->channel_name = name;
    ch->stream.stream_info_type = kStreamTs;
    ch->stream.bps = 1500000;
    ch->stream.block_size = 93000;
    ch->stream.block_time = 498;
    ch->stream.buffer_ratio = 100;
    ch->stream.buffer_size = 112;
    peer_identity_fill(ch.get(), nullptr, 0);
  }

  // Cleans up whatever the replies created in the channel that ch holds at the end. A channel that
  // a test moved elsewhere is not covered, so that test must free its candidates itself.
  void TearDown() override {
    broker_request_release(ch.get(), &req);
    broker_request_strings_free(&req);
    chan_free_candidates(&ch->candidates);
    // The ring and the CDN fetcher exist only if a reply set them up, hence the two checks.
    if (ch->ring_length) blk_ring_free(ch.get());
    free(ch->stream.header);
    ch->stream.header = nullptr;
    if (ch->cdn) cdn_fetcher_destroy(ch.get());
  }

  // Sends one request and polls it to its end; the last poll result.
  int run(int32_t kind, uint32_t timeout_ms = 8000) {
    req.kind = kind;
    req.timeout_ms = timeout_ms;
    // A refused send is recorded as a failure but does not leave run; with no request open the
    // loop is skipped and 0 is returned.
    EXPECT_EQ(broker_send(ch.get(), &req), 0);
    int r = 0;
    // req.easy turning null is the sign that the request has ended. The bound of 20000 rounds of
    // at least 1 ms gives 20 s or more, well past the default 8 s time-out, so a request that
    // never ends fails the test instead of hanging it.
    for (int i = 0; i < 20000 && req.easy; ++i) {
      r = broker_poll(ch.get(), &req);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(req.easy, nullptr);
    return r;
  }
};

// ------------------------------------------------------------ conformance --

TEST_F(BrokerClient, EveryBodyPassesTheBrokersConformanceCheck) {
  FakeBroker fb({"--conformance=1"});
  ASSERT_TRUE(fb.ok());

  // Station: new_channel (quick channel), peer_status, del_channel.
  setup(fb.port(), true);
  // The tag has to come back in the new_channel body as "acode:ab12" with quick_channel set to
  // "1", which is checked at the end.
  strcpy(ch->access_tag, "ab12");
  ::testing::internal::CaptureStdout();
  run(BROKER_NEW_CHANNEL);
  std::string out = ::testing::internal::GetCapturedStdout();
  // Must hold before going on: the client below joins this id, and the expected log line and the
  // del_peer check are built from it.
  ASSERT_NE(ch->channel_id, 0u);
  EXPECT_EQ(out, "[Start]: 4321 http://127.0.0.1:" + std::to_string(fb.port()) + "/" +
                     std::to_string(ch->channel_id) + "\n");
  strcpy(ch->bufmap_text, "ffff00ff");
  ch->source_health = 97;
  run(BROKER_PEER_STATUS);
  uint32_t station_channel = ch->channel_id;

  // A client of that channel: new_peer, peer_status, del_peer, cache report.
  auto station_local = std::move(local);
  auto station_ch = std::move(ch);
  local = std::make_unique<PLOCAL>();
  ch = std::make_unique<PCHANNEL>();
  // Seed 2 gives the client another peer id than the station's 1, and so another session key.
  setup(fb.port(), false, 2);
  ch->channel_id = station_channel;
  strcpy(ch->access_code, "xyz");
  ch->time_hls_prepared = 1234;
  // 2^40 does not fit in 32 bits, so the status body has to carry this counter at its full width
  // to pass the value check.
  ch->received_total = 1ull << 40;
  run(BROKER_NEW_PEER);
  EXPECT_FALSE(ch->stopped);
  EXPECT_EQ(ch->broker_apply_result, 1);  // the station
  run(BROKER_PEER_STATUS);
  run(BROKER_DEL_PEER);
  // The cache broker takes host and port in one string, unlike broker_host, whose port is a
  // separate field.
  strcpy(ch->cache_broker_host, ("127.0.0.1:" + std::to_string(fb.port())).c_str());
  strcpy(ch->cache_broker_path, "/cache/report");
  ch->fill = 112;
  run(BROKER_CACHE_REPORT);

  // The next channel on the same broker carries the previous one's del_peer.
  channel_snapshot(&local->previous_channel, ch.get());
  local->previous_channel_pending = 1;
  run(BROKER_NEW_PEER);
  EXPECT_EQ(local->previous_channel_pending, 0u);

  // Both pointers are swapped so that ch->local still matches. From here the fixture holds the
  // station, and station_ch holds the client.
  std::swap(local, station_local);
  std::swap(ch, station_ch);
  run(BROKER_DEL_CHANNEL);

  std::string report;
  EXPECT_EQ(fb.failures(&report), 0) << report;
  // Eight bodies in all: new_channel, two peer_status, two new_peer, del_peer, the cache report
  // and del_channel. The count shows that none was skipped, which zero failures alone would not.
  EXPECT_NE(report.find("checked 8 "), std::string::npos) << report;
  auto peers = fb.bodies("new_peer");
  // Bodies come back in the order they were sent: the first new_peer had nothing pending, the
  // second was sent after the snapshot.
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].find("\"del_peer\""), std::string::npos);
  EXPECT_NE(peers[1].find("\"del_peer\":{\"channel_id\":\"" + std::to_string(station_channel) + "\""),
            std::string::npos);
  auto status = fb.bodies("peer_status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_NE(status[0].find("\"buffer_map\":\"ffff00ff\""), std::string::npos);  // station only
  EXPECT_EQ(status[1].find("\"buffer_map\""), std::string::npos);
  auto ch_bodies = fb.bodies("new_channel");
  ASSERT_EQ(ch_bodies.size(), 1u);
  EXPECT_NE(ch_bodies[0].find("\"channel_access\":\"acode:ab12\",\"quick_channel\":\"1\""), std::string::npos);
  // stop gives 0 after a run without conformance failures; FakeBrokerConformance shows the other
  // outcome, 3.
  EXPECT_EQ(fb.stop(), 0);
  // TearDown frees only the candidates of ch, which is the station again since the swap.
  chan_free_candidates(&station_ch->candidates);  // the client's
}

// get_peers is a one-shot request flag: the first report carries "1" and clears it, so the second
// carries "0" without anyone resetting it.
TEST_F(BrokerClient, GetPeersIsSentOnceAfterItWasRaised) {
  FakeBroker fb({"--conformance=1"});
  ASSERT_TRUE(fb.ok());
  setup(fb.port(), false);
  ch->get_peers = 1;
  run(BROKER_PEER_STATUS);
  EXPECT_EQ(ch->get_peers, 0u);
  run(BROKER_PEER_STATUS);
  auto b = fb.bodies("peer_status");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_NE(b[0].find("\"get_peers\":\"1\""), std::string::npos);
  EXPECT_NE(b[1].find("\"get_peers\":\"0\""), std::string::npos);
  EXPECT_EQ(fb.failures(), 0);
}

// --------------------------------------------------------- failure table --

struct ReplyCase {
  // Shown through SCOPED_TRACE, so a failed check names its row.
  const char* name;
  // Several switches are separated by single spaces, so a switch value cannot contain one.
  const char* switches;  // fake-broker switches for this case
  int32_t kind;
  int stopped, quit;
  int32_t stop_code, stop_detail;  // expected; stop_detail -1: not checked
  int32_t apply_result;            // expected broker_apply_result (77: untouched)
};

// An HTTP error on new_peer gives -113 with 100000 plus the status as detail, so 404 becomes
// 100404; a reply of 9 or 0 bytes gives 110002. peer_status rides out both, and new_channel
// answers a 500 with quit instead of stopped. A result code from the broker becomes the stop code
// itself, but its effect depends on the request: -500 stops new_peer and not new_channel, and -111
// redirects new_peer only, turning into -104 when no URL comes with it. The sealing rows must each
// yield one peer, the station.
const ReplyCase kReplyCases[] = {
        {"new_channel_500", "status=new_channel:500", BROKER_NEW_CHANNEL, 0, 1, -113, 0, 77},
        {"new_peer_404", "status=new_peer:404", BROKER_NEW_PEER, 1, 0, -113, 100404, 77},
        {"peer_status_503", "status=peer_status:503", BROKER_PEER_STATUS, 0, 0, 0, 0, 77},
        {"new_peer_9_bytes", "short=new_peer:9", BROKER_NEW_PEER, 1, 0, -113, 110002, 77},
        {"new_peer_empty", "short=new_peer:0", BROKER_NEW_PEER, 1, 0, -113, 110002, 77},
        {"peer_status_empty", "short=peer_status:0", BROKER_PEER_STATUS, 0, 0, 0, 0, 77},
        {"new_peer_104", "result=new_peer:-104", BROKER_NEW_PEER, 1, 0, -104, -1, 77},
        {"new_channel_105", "result=new_channel:-105", BROKER_NEW_CHANNEL, 1, 0, -105, -1, 77},
        {"peer_status_212", "result=peer_status:-212", BROKER_PEER_STATUS, 1, 0, -212, -1, 77},
        {"new_peer_500", "result=new_peer:-500", BROKER_NEW_PEER, 1, 0, -500, -1, 77},
        {"new_channel_500_code_no_effect", "result=new_channel:-500", BROKER_NEW_CHANNEL, 0, 0, 0, 0, 77},
        {"peer_status_112_plain_peer_applies", "result=peer_status:-112", BROKER_PEER_STATUS, 0, 0, 0, 0, 0},
        {"new_peer_redirect", "result=new_peer:-111 redirect=http://127.0.0.1:3912/77",
                  BROKER_NEW_PEER, 1, 0, -111, -1, 77},
        {"new_peer_redirect_without_url", "result=new_peer:-111 redirect=-", BROKER_NEW_PEER, 1, 0,
                  -104, -1, 77},
        {"peer_status_111_is_no_redirect", "result=peer_status:-111", BROKER_PEER_STATUS, 0, 0, 0, 0, 0},
        {"plain_tail_mask", "seal=tail", BROKER_NEW_PEER, 0, 0, 0, 0, 1},
        {"plain_zero_padded", "seal=pad", BROKER_NEW_PEER, 0, 0, 0, 0, 1},
        {"deflated_tail_mask", "deflate=1 seal=tail", BROKER_NEW_PEER, 0, 0, 0, 0, 1},
        {"deflated_zero_padded", "deflate=1 seal=pad", BROKER_NEW_PEER, 0, 0, 0, 0, 1},
        {"not_json", "garbage=new_peer:1", BROKER_NEW_PEER, 0, 0, 0, 0, 77},
        {"json_then_text", "trailer=new_peer:x", BROKER_NEW_PEER, 0, 0, 0, 0, 77},
        // Last: the broker deletes the channel.
        {"del_channel_500_read_on", "status=del_channel:500", BROKER_DEL_CHANNEL, 0, 0, 0, 0, 77}
};

// One broker for the whole table: its switches are reset for every case.
TEST_F(BrokerClient, RepliesGiveTheirStopState) {
  FakeBroker fb;
  ASSERT_TRUE(fb.ok());
  // A registered channel with a station, so that new_peer gets one peer.
  setup(fb.port(), true, 9);
  ::testing::internal::CaptureStdout();
  run(BROKER_NEW_CHANNEL);
  ::testing::internal::GetCapturedStdout();
  // Kept outside the channel, because every row resets *ch and the later requests still need the
  // registered id.
  const uint32_t id = ch->channel_id;
  ASSERT_NE(id, 0u);
  for (const ReplyCase& c : kReplyCases) {
    SCOPED_TRACE(c.name);
    // Registering and deregistering are done as the station, the other requests as a plain client.
    const bool station = c.kind == BROKER_NEW_CHANNEL || c.kind == BROKER_DEL_CHANNEL;
    // The list has to be freed before the channel is overwritten, since the assignment would drop
    // the only pointer to its nodes.
    chan_free_candidates(&ch->candidates);
    *ch = PCHANNEL();
    *local = PLOCAL();
    // Seed 1 differs from the registered station's 9, so a client row gets the station as a peer
    // and not itself.
    setup(fb.port(), station, 1);
    // Id 0 asks for a new channel; the other kinds refer to the one registered above.
    ch->channel_id = c.kind == BROKER_NEW_CHANNEL ? 0 : id;
    // reset comes first so that the switches of the previous row are gone before this row's are
    // set.
    std::string sw = std::string("reset=1 ") + c.switches;
    // The control call takes one switch per line. "reset=1 deflate=1 seal=tail" becomes three
    // lines; each pass removes one space, so the loop ends.
    for (size_t p; (p = sw.find(' ')) != std::string::npos;) sw[p] = '\n';
    ASSERT_TRUE(fb.control(sw)) << sw;
    // 77 is a value that no row expects from applying a reply, so finding it afterwards shows that
    // no reply was applied. A row expecting 0 or 1 shows that one was.
    ch->broker_apply_result = 77;
    ::testing::internal::CaptureStdout();
    run(c.kind);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(int(ch->stopped), c.stopped);
    EXPECT_EQ(int(ch->quit), c.quit);
    EXPECT_EQ(ch->stop_code, c.stop_code);
    if (c.stop_detail != -1) {
      EXPECT_EQ(ch->stop_detail, c.stop_detail);
    }
    EXPECT_EQ(ch->broker_apply_result, c.apply_result);
  }
}

// The broker's registry: a client learns the station and the other clients
// (newest first), or exactly the peers chosen for it; once the station
// deregisters, a client's next peer_status stops it with -104.
TEST_F(BrokerClient, RegistryTellsPeersAndEndsAChannelThatWasDeleted) {
  FakeBroker fb;
  ASSERT_TRUE(fb.ok());
  // The station's seed 9 makes it easy to spot in the id lists below.
  setup(fb.port(), true, 9);
  ::testing::internal::CaptureStdout();
  run(BROKER_NEW_CHANNEL);
  ::testing::internal::GetCapturedStdout();
  const uint32_t id = ch->channel_id;
  // Turns the fixture into a new client of the same channel and registers it. Earlier clients send
  // no del_peer, so the broker still counts them as present when the next one joins.
  auto join = [&](uint8_t seed) {
    chan_free_candidates(&ch->candidates);
    *ch = PCHANNEL();
    *local = PLOCAL();
    setup(fb.port(), false, seed);
    ch->channel_id = id;
    run(BROKER_NEW_PEER);
  };
  // Lists the last id byte of each candidate in list order, each followed by a space. That byte is
  // the seed, so "9 2 1 " means the station, then client 2, then client 1.
  auto candidate_ids = [&] {
    std::string ids;
    for (PLISTNODE* n = ch->candidates.first; n; n = n->next)
      ids += std::to_string(static_cast<PCANDIDATE*>(n->data)->peer.peer_id[7]) + " ";
    return ids;
  };
  join(1);
  EXPECT_EQ(candidate_ids(), "9 ");
  join(2);
  EXPECT_EQ(candidate_ids(), "9 1 ");
  join(3);
  EXPECT_EQ(candidate_ids(), "9 2 1 ");
  // The ids are those that setup builds with seeds 4 and 1: peer 4 is to be told of peer 1 alone,
  // so even the station is missing from its list.
  ASSERT_TRUE(fb.control("tell=10223446586a7c04:10223446586a7c01"));
  join(4);
  EXPECT_EQ(candidate_ids(), "1 ");
  // Two switches in one call: only the station is told, and it comes with a relay address that
  // must end up as the candidate's referrer.
  ASSERT_TRUE(fb.control("peers=station\nrelay=127.0.0.7:7000"));
  join(5);
  EXPECT_EQ(candidate_ids(), "9 ");
  auto* c = static_cast<PCANDIDATE*>(ch->candidates.first->data);
  EXPECT_EQ(c->referrer_ip, inet_addr("127.0.0.7"));
  EXPECT_EQ(ntohs(c->referrer_port), 7000);

  // The channel is deregistered (the broker takes del_channel for the
  // channel id); the client's next report ends its channel.
  run(BROKER_DEL_CHANNEL);
  // The answer to del_channel does not stop the sender; only the later report finds out that the
  // channel is gone.
  EXPECT_FALSE(ch->stopped);
  run(BROKER_PEER_STATUS);
  EXPECT_TRUE(ch->stopped);
  EXPECT_EQ(ch->stop_code, -104);
}

// The table checks the stop code of a redirect; this checks that the URL can still be read from
// the channel after the request has ended.
TEST_F(BrokerClient, RedirectAddressIsCopied) {
  FakeBroker fb({"--result=new_peer:-111", "--redirect=http://127.0.0.1:3912/77"});
  ASSERT_TRUE(fb.ok());
  setup(fb.port(), false);
  run(BROKER_NEW_PEER);
  EXPECT_STREQ(ch->redirect_url, "http://127.0.0.1:3912/77");
}

TEST_F(BrokerClient, SecondRegistrationAnswerChangesNothing) {
  FakeBroker fb;
  ASSERT_TRUE(fb.ok());
  setup(fb.port(), true);
  ::testing::internal::CaptureStdout();
  run(BROKER_NEW_CHANNEL);
  uint32_t id = ch->channel_id;
  std::string first = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(id, 0u);
  EXPECT_FALSE(first.empty());
  // The broker keeps an explicit id; the client keeps its own and logs nothing.
  ::testing::internal::CaptureStdout();
  // The channel already has its id now, so this answer must neither replace it nor print the start
  // line again.
  run(BROKER_NEW_CHANNEL);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(ch->channel_id, id);
}

TEST_F(BrokerClient, TransferFailureStopsAllButPeerStatus) {
  setup(closed_port(), false);
  run(BROKER_PEER_STATUS);
  EXPECT_FALSE(ch->stopped);
  // The curl code is recorded even though peer_status goes on, so stop_detail can be non-zero on a
  // running channel. It means something only together with stopped.
  EXPECT_EQ(ch->stop_detail, CURLE_COULDNT_CONNECT);
  run(BROKER_NEW_PEER);
  EXPECT_TRUE(ch->stopped);
  EXPECT_EQ(ch->stop_code, -113);
  EXPECT_EQ(ch->stop_detail, CURLE_COULDNT_CONNECT);
}

TEST_F(BrokerClient, TimeOutEndsTheRequestWithoutBlockingAndIsNotMistakenForAnOldFailure) {
  // The broker answers after 4 s and the requests give up after 300 ms, so the time-out always
  // comes first.
  FakeBroker fb({"--delay=new_peer:4000", "--delay=peer_status:4000"});
  ASSERT_TRUE(fb.ok());
  setup(fb.port(), false);
  ch->stop_detail = CURLE_COULDNT_CONNECT;  // left behind by an earlier peer_status
  EXPECT_EQ(run(BROKER_PEER_STATUS, 300), -1);
  EXPECT_FALSE(ch->stopped);
  EXPECT_EQ(run(BROKER_NEW_PEER, 300), -1);
  EXPECT_TRUE(ch->stopped);
  EXPECT_EQ(ch->stop_code, -113);
  // 110000 marks a time-out. The old connect error still in stop_detail must be overwritten, not
  // reported as the reason.
  EXPECT_EQ(ch->stop_detail, 110000);
}

// Time-outs count on the monotonic clock from the send: a step of the wall
// clock does not end a waiting request, monotonic time past the limit does.
std::atomic<int64_t> g_wall_shift{0}, g_mono_shift{0};
// Wall clock in milliseconds plus the shift; with a shift of 0 it is the true time. The shift is a
// global because the clock takes plain functions, which cannot carry state.
uint64_t shifted_wall() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000 + uint64_t(g_wall_shift.load());
}
// The same for the monotonic clock, with its own shift so that a test can move one clock and leave
// the other.
uint64_t shifted_mono() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000 + uint64_t(g_mono_shift.load());
}

TEST_F(BrokerClient, TimeOutFollowsTheMonotonicClockNotTheWallClock) {
  FakeBroker fb({"--delay=peer_status:300", "--deleted-status=0"});
  ASSERT_TRUE(fb.ok());
  // Installed before setup and the send, so that the start of the request and the later polls are
  // read from the same source.
  clock_set_sources(shifted_wall, shifted_mono);
  setup(fb.port(), false);
  req.kind = BROKER_PEER_STATUS;
  ch->broker_apply_result = 77;
  req.timeout_ms = 5000;
  // Sent by hand instead of through run, because the clock has to step between the send and the
  // first poll.
  ASSERT_EQ(broker_send(ch.get(), &req), 0);
  // 3600000 ms is far beyond the 5000 ms limit, so a time-out counted on the wall clock would end
  // the request at the first poll. The 300 ms delay keeps it waiting while the step happens.
  g_wall_shift = 3600000;  // the system clock steps an hour ahead
  int r = 0;
  while (req.easy) {
    r = broker_poll(ch.get(), &req);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(ch->broker_apply_result, 0);  // answered and applied

  // The same req is sent again with its kind and time-out kept; this is accepted because the
  // finished request left easy null.
  ASSERT_EQ(broker_send(ch.get(), &req), 0);
  g_mono_shift = 6000;  // monotonic time passes the limit
  // 6000 ms is past the limit of 5000, so the very first poll has to give up, although the
  // broker's answer is only 300 ms away.
  EXPECT_EQ(broker_poll(ch.get(), &req), -1);
  EXPECT_EQ(req.easy, nullptr);
  EXPECT_FALSE(ch->stopped);  // a peer_status time-out stops nothing
  // The clock sources are shared by the whole process, so they are put back for the tests that
  // follow.
  clock_set_sources(nullptr, nullptr);
  g_wall_shift = 0;
  g_mono_shift = 0;
}

TEST_F(BrokerClient, RequestInFlightIsNotSentTwice) {
  // The delay keeps the first request open while the second send is tried.
  FakeBroker fb({"--delay=peer_status:300"});
  ASSERT_TRUE(fb.ok());
  setup(fb.port(), false);
  req.kind = BROKER_PEER_STATUS;
  req.timeout_ms = 5000;
  ASSERT_EQ(broker_send(ch.get(), &req), 0);
  // A copy, since the refused send must return before it rebuilds the body that belongs to the
  // request in flight.
  std::string body = req.body;
  EXPECT_EQ(broker_send(ch.get(), &req), -1);
  EXPECT_EQ(req.body, body);
  while (req.easy) {
    broker_poll(ch.get(), &req);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Counted at the broker, which shows that the refused send put nothing on the wire.
  EXPECT_EQ(fb.bodies("peer_status").size(), 1u);
}

TEST_F(BrokerClient, HostOverrideKeepsTheNameInTheUrlAndHostHeader) {
  FakeBroker fb({"--conformance=1"});
  ASSERT_TRUE(fb.ok());
  setup(fb.port(), false);
  // Names under .invalid are reserved and never resolve, so the request can reach the broker only
  // through the override.
  strcpy(ch->broker_host, "broker.example.invalid");
  service_set_host_override("broker.example.invalid", "127.0.0.1");
  run(BROKER_PEER_STATUS);
  // Overrides are global to the process and would otherwise carry over into later tests.
  service_clear_host_overrides();
  // With 2 as second argument the broker hands back the Host header of each request instead of its
  // body.
  auto hosts = fb.bodies("peer_status", 2);
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0], "broker.example.invalid:" + std::to_string(fb.port()));
  EXPECT_EQ(fb.failures(), 0);
}

TEST_F(BrokerClient, InvalidDomainIsNeverResolved) {
  // No broker is started: the request has to fail at the name, before any connection is tried.
  setup(3912, false);
  strcpy(ch->broker_host, "broker.vesko.invalid");
  run(BROKER_NEW_PEER);
  EXPECT_TRUE(ch->stopped);
  EXPECT_EQ(ch->stop_code, -113);
  EXPECT_EQ(ch->stop_detail, CURLE_COULDNT_RESOLVE_HOST);
}

TEST_F(BrokerClient, PeerStatusTickSendsOnlyWhenDueAndIdle) {
  FakeBroker fb;
  ASSERT_TRUE(fb.ok());
  setup(fb.port(), true);
  // A report made just now is not due, so the tick must leave the request untouched.
  ch->last_status_report = clock_now();
  broker_peer_status_tick(ch.get(), &req, 1000);
  EXPECT_EQ(req.easy, nullptr);
  // 21001 ms is past both the 20000 ms interval and that interval plus the 1000 passed to the
  // tick.
  ch->last_status_report = clock_now() - 21001;
  broker_peer_status_tick(ch.get(), &req, 1000);
  ASSERT_NE(req.easy, nullptr);
  EXPECT_EQ(req.kind, BROKER_PEER_STATUS);
  EXPECT_EQ(req.timeout_ms, 10000u);
  // An overdue time is stored and compared afterwards. If the tick had stamped a new report time
  // while the request was open, a report would be counted that was never sent.
  const uint32_t due = clock_now() - 30000;
  ch->last_status_report = due;
  broker_peer_status_tick(ch.get(), &req, 1000);  // still in flight: not sent
  EXPECT_EQ(ch->last_status_report, due);
  while (req.easy) {
    broker_poll(ch.get(), &req);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fb.bodies("peer_status").size(), 1u);
}

// ------------------------------------------------------------ pure parts --

TEST(BrokerMessages, BodiesArePaddedToWholeBlocksAndSealedWithDes) {
  uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  // The lengths cover the edges: 61 is padded to 64, 64 stays 64 without an extra block, 1 becomes
  // 8, and an empty text gives an empty body.
  for (size_t len : {61u, 64u, 1u, 0u}) {
    std::string text(len, 'a');
    std::string body = broker_seal_body(text, key);
    EXPECT_EQ(body.size(), (len + 7) / 8 * 8) << len;
    // Open with OpenSSL: DES-EDE3 with the key three times is single DES.
    uint8_t k3[24];
    for (int i = 0; i < 3; ++i) memcpy(k3 + 8 * i, key, 8);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(c, EVP_des_ede3_ecb(), nullptr, k3, nullptr);
    // Padding is switched off because the bodies end in zeros, not PKCS padding; otherwise the
    // final call would reject them.
    EVP_CIPHER_CTX_set_padding(c, 0);
    // One spare block, as EVP may write up to a block more than its input.
    std::string plain(body.size() + 8, '\0');
    int n = 0, m = 0;
    EVP_DecryptUpdate(c, reinterpret_cast<uint8_t*>(plain.data()), &n,
                      reinterpret_cast<const uint8_t*>(body.data()), static_cast<int>(body.size()));
    EVP_DecryptFinal_ex(c, reinterpret_cast<uint8_t*>(plain.data()) + n, &m);
    EVP_CIPHER_CTX_free(c);
    plain.resize(static_cast<size_t>(n + m));
    // For 61 characters the opened text must end in three zero bytes.
    std::string want = text + std::string(body.size() - len, '\0');
    EXPECT_EQ(plain, want) << len;
  }
}

// Pins each key to its index, since callers ask for the names by number.
TEST(BrokerMessages, KeyNamesDecodeToTheServedNames) {
  const char* want[8] = {"app_name", "app_name_1", "app_name_2", "app_version",
                         "app_hash", "api_level", "device_brand", "device_model"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(broker_identity_key(i), want[i]);
  EXPECT_EQ(broker_report_key(), "broker_address");
  EXPECT_EQ(broker_report_prefix(), "http://");
}

TEST(BrokerClientParts, DeflateMarkIsFoundWhateverTheCase) {
  // Name and value match in any case and the space after the colon is optional, but the name must
  // begin the line, so "X-Content-Encoding" does not count.
  struct {
    const char* line;
    bool mark;
  } cases[] = {{"Content-Encoding: deflate\r\n", true},
               {"content-encoding: deflate\r\n", true},  // HTTP/2 lower-cases names
               {"CONTENT-ENCODING:DEFLATE\r\n", true},
               {"Content-Encoding: gzip\r\n", false},
               {"X-Content-Encoding: deflate\r\n", false},
               {"Content-Type: deflate\r\n", false}};
  for (const auto& c : cases) {
    // The list starts with one entry, so a mark that the callback appends shows up as list->next.
    // It is stored in one fixed spelling, however the server wrote it.
    curl_slist* list = curl_slist_append(nullptr, "Accept-Encoding: deflate");
    std::string line = c.line;
    // The full length must be returned for unmatched lines too, because libcurl takes any other
    // count as an error and ends the transfer.
    EXPECT_EQ(broker_header_cb(line.data(), 1, line.size(), &list), line.size());
    bool has = list->next && strcmp(list->next->data, "Content-Encoding: deflate") == 0;
    EXPECT_EQ(has, c.mark) << c.line;
    curl_slist_free_all(list);
  }
}

TEST(BrokerClientParts, ResponseIsCapped) {
  std::string r;
  std::string chunk(64 * 1024, 'x');
  size_t total = 0;
  // 40 chunks of 64 KiB offer 2.5 MiB, more than the limit admits.
  for (int i = 0; i < 40; ++i) {
    size_t n = broker_write_cb(chunk.data(), 1, chunk.size(), &r);
    // A return of 0 for a non-empty chunk is what makes libcurl abort the transfer, so an endless
    // reply cannot fill the memory.
    if (n == 0) break;
    total += n;
  }
  EXPECT_EQ(total, broker_response_limit);
  EXPECT_EQ(r.size(), broker_response_limit);
}

TEST(BrokerClientParts, HostOverrideRewritesOnlyTheHost) {
  service_set_host_override("a", "127.0.0.9");
  std::string url, header;
  // The port stays in the URL and goes into the Host header along with the original name, so the
  // server still sees the name that was asked for.
  ASSERT_TRUE(broker_host_override("http://a:3912/v1/new_channel", &url, &header));
  EXPECT_EQ(url, "http://127.0.0.9:3912/v1/new_channel");
  EXPECT_EQ(header, "Host: a:3912");
  // The path also contains "a" and must stay as it is; without a port in the URL the header has
  // none either.
  ASSERT_TRUE(broker_host_override("http://a/path/a", &url, &header));
  EXPECT_EQ(url, "http://127.0.0.9/path/a");
  EXPECT_EQ(header, "Host: a");
  EXPECT_FALSE(broker_host_override("http://b:3912/v1/x", &url, &header));
  service_clear_host_overrides();
  EXPECT_FALSE(broker_host_override("http://a:3912/v1/x", &url, &header));
}

TEST(BrokerClientParts, DohUrlTakesOnlyHttps) {
  service_set_doh_url("https://doh.example.invalid/dns-query");
  EXPECT_EQ(doh_url, "https://doh.example.invalid/dns-query");
  // A refused URL clears the earlier one instead of leaving it in force.
  service_set_doh_url("http://doh.example.invalid/dns-query");
  EXPECT_EQ(doh_url, "");
}

// ------------------------------------------------------- reply application --

class BrokerApply : public ::testing::Test {
 protected:
  // Fixture that hands reply texts straight to broker_apply_response, without a broker or a
  // network. The channel points at local, which is declared first and so destroyed last.
  PLOCAL local;
  PCHANNEL ch;
  void SetUp() override {
    clock_init();
    ch.local = &local;
    ch.candidate_limit = 150;
    ch.candidate_lifetime_ms = 60000;
    ch.now = clock_now();
  }
  void TearDown() override {
    chan_free_candidates(&ch.candidates);
    if (ch.ring_length) blk_ring_free(&ch);
    free(ch.stream.header);
    if (ch.cdn) cdn_fetcher_destroy(&ch);
  }
  // Builds one peer entry with all required members. The id is i + 1 in 16 hex digits, so peer(0)
  // ends in byte 1 and no id is zero; the internal port is 6000 + i.
  static std::string peer(int i, const char* ip = "10.0.0.1") {
    char id[17];
    snprintf(id, sizeof id, "%016x", i + 1);
    return std::string("{\"peer_id\":\"") + id + "\",\"external_ip\":\"" + ip +
           "\",\"external_port\":\"5000\",\"internal_ip\":\"127.0.0.1\",\"internal_port\":\"" +
           std::to_string(6000 + i) + "\",\"link_type\":\"81\"}";
  }
};

TEST_F(BrokerApply, PeersBecomeCandidatesAtTheBackUpToTwiceTheLimit) {
  std::string r = "{\"result_code\":\"0\",\"users\":7,\"qc\":3,\"peers\":[";
  for (int i = 0; i < 400; ++i) r += (i ? "," : "") + peer(i);
  r += "]}";
  // The result counts the entries in the reply, not the candidates kept: all 400 are counted,
  // while the list stops at 2 * 150 = 300.
  EXPECT_EQ(broker_apply_response(&ch, r), 400);
  EXPECT_EQ(list_count(&ch.candidates), 300);
  EXPECT_EQ(ch.users, 7);
  EXPECT_EQ(ch.qc, 3);
  // The first entry is still at the front, so entries are added at the back and the surplus is
  // dropped from the end of the reply.
  auto* first = static_cast<PCANDIDATE*>(ch.candidates.first->data);
  EXPECT_EQ(first->peer.peer_id[7], 1);
  EXPECT_EQ(ntohs(first->peer.internal_port), 6000);
  // Copied to locals because EXPECT_EQ binds references, which packed fields do not allow.
  const uint32_t ext = first->peer.external_ip, relay = first->peer.relay_ip;  // packed record
  EXPECT_EQ(ext, inet_addr("10.0.0.1"));
  EXPECT_EQ(peerinfo_link_type(first->peer), 81);
  EXPECT_EQ(relay, 0u);
}

TEST_F(BrokerApply, KnownCandidatesAreRefreshedAndBadEntriesSkipped) {
  std::string bad_id = "{\"peer_id\":\"123\",\"external_ip\":\"1.2.3.4\",\"external_port\":\"1\","
                       "\"internal_ip\":\"1.2.3.4\",\"internal_port\":\"1\",\"link_type\":\"1\"}";
  std::string missing = "{\"peer_id\":\"0000000000000009\",\"external_ip\":\"1.2.3.4\"}";
  std::string r = "{\"peers\":[" + peer(0) + "," + peer(0) + "," + bad_id + "," + missing + "," +
                  peer(1, "not.an.ip") + ",7," + peer(2) + "]}";
  // Seven entries are counted, but only peer(0) and peer(2) remain: the second peer(0) refreshes
  // the first, and the short id, the missing members, the unreadable address and the bare 7 are
  // skipped without spoiling the rest.
  EXPECT_EQ(broker_apply_response(&ch, r), 7);
  EXPECT_EQ(list_count(&ch.candidates), 2);
  // Cuts off the closing brace of the entry so that the two relay members can be added before it
  // is closed again.
  std::string relay = "{\"peers\":[" + peer(5).substr(0, peer(5).size() - 1) +
                      ",\"sn_ip\":\"127.0.0.2\",\"sn_port\":\"7000\"}]}";
  EXPECT_EQ(broker_apply_response(&ch, relay), 1);
  auto* last = static_cast<PCANDIDATE*>(ch.candidates.last->data);
  EXPECT_EQ(last->referrer_ip, inet_addr("127.0.0.2"));
  EXPECT_EQ(ntohs(last->referrer_port), 7000);
}

TEST_F(BrokerApply, NotAnObjectOrNoPeersGivesMinusOne) {
  EXPECT_EQ(broker_apply_response(&ch, "[]"), -1);
  EXPECT_EQ(broker_apply_response(&ch, "{\"users\":5}"), -1);
  EXPECT_EQ(ch.users, 5);  // members before "peers" are applied
  // An empty list is a valid answer and gives 0, which callers can tell from the -1 for a reply
  // without peers.
  EXPECT_EQ(broker_apply_response(&ch, "{\"peers\":[]}"), 0);
  // The length is given because the text holds 12 characters and 3 zero bytes. Zeros after the
  // object are the padding of a sealed reply and are accepted; other text, as in the next check,
  // is not.
  EXPECT_EQ(broker_apply_response(&ch, std::string("{\"peers\":[]}\0\0\0", 15)), 0);
  EXPECT_EQ(broker_apply_response(&ch, "{\"peers\":[]} x"), -1);
  EXPECT_EQ(broker_apply_response(&ch, "{\"users\":\"5\",\"peers\":{}}"), -1);
}

TEST_F(BrokerApply, DeeplyNestedReplyIsRefusedWithoutExhaustingTheStack) {
  // The outermost bracket is the peers array itself, and all the levels inside it form its single
  // entry. A parser that recursed once per level would need over half a million stack frames.
  std::string deep = "{\"peers\":" + std::string(1 << 19, '[') + std::string(1 << 19, ']') + "}";
  EXPECT_EQ(broker_apply_response(&ch, deep), 1);  // one entry, not a peer: skipped
  EXPECT_EQ(list_count(&ch.candidates), 0);
  // Here the object never closes, so the reply must be refused as a whole.
  std::string unclosed = "{\"users\":1,\"x\":" + std::string(1 << 20, '{');
  EXPECT_EQ(broker_apply_response(&ch, unclosed), -1);
}

TEST_F(BrokerApply, CdnFeedThresholdIsRaisedTo1000) {
  EXPECT_EQ(broker_apply_response(&ch, "{\"cdn_feed\":{\"url\":\"http://127.0.0.1/x\",\"threshold\":\"500\","
                                       "\"deadline\":\"60\",\"cdn_first\":\"1\"},\"peers\":[]}"),
            0);
  ASSERT_NE(ch.cdn, nullptr);
  EXPECT_EQ(ch.cdn->threshold, 1000u);
  EXPECT_EQ(ch.cdn->deadline, 60u);
  EXPECT_EQ(ch.cdn_first, 1);
  // The 1000 is a floor, so 1500 is kept. This reply has no peers, yet its feed is applied to the
  // existing fetcher.
  broker_apply_response(&ch, "{\"cdn_feed\":{\"url\":\"u\",\"threshold\":\"1500\",\"deadline\":\"0\"}}");
  EXPECT_EQ(ch.cdn->threshold, 1500u);
  EXPECT_EQ(ch.cdn->url_template, "u");
  // The deadline is missing, so the new URL must not be taken over on its own.
  broker_apply_response(&ch, "{\"cdn_feed\":{\"url\":\"v\",\"threshold\":\"1500\"}}");
  EXPECT_EQ(ch.cdn->url_template, "u");  // incomplete: nothing changes
}

TEST_F(BrokerApply, StreamInfoStartsACdnStreamOnlyWhileTheStreamIsUnknown) {
  // A fixed time makes the start block exact: 1000000000 / 500 = 2000000.
  ch.now = 1000000000u;
  // No block time outside 20..10000 ms (a peer's stream info is refused
  // with one too): the stream stays unknown.
  for (const char* bt : {"0", "19", "10001", "4294967295", "x"}) {
    broker_apply_response(&ch, "{\"stream_info\":{\"block_time\":\"" + std::string(bt) + "\"}}");
    EXPECT_EQ(ch.stream.header, nullptr) << bt;
    EXPECT_EQ(ch.ring_length, 0u) << bt;
  }
  broker_apply_response(&ch, "{\"stream_info\":{\"block_time\":\"500\"}}");
  ASSERT_NE(ch.stream.header, nullptr);
  EXPECT_EQ(ch.stream.stream_info_type, kStreamTs);
  EXPECT_EQ(ch.stream.block_start, 2000000u);
  EXPECT_EQ(ch.window_step_ms, 1000u);
  EXPECT_EQ(ch.map_spacing_fast, 2u);
  EXPECT_EQ(ch.map_spacing_slow, 1u);
  EXPECT_EQ(ch.sched_tick_ms, 150u);
  EXPECT_EQ(ch.ring_length, 112u);
  const uint8_t want[4] = {0, 0, 0, 0xBC};
  EXPECT_EQ(memcmp(ch.stream.header, want, 4), 0);
  // The pointers are kept so that the checks below notice a header or ring that was allocated
  // anew, even with equal contents.
  uint8_t* header = ch.stream.header;
  PBLOCK* blocks = ch.blocks;
  // A live ring is never set up again.
  broker_apply_response(&ch, "{\"stream_info\":{\"block_time\":\"200\"}}");
  EXPECT_EQ(ch.stream.header, header);
  EXPECT_EQ(ch.blocks, blocks);
  // 200 is a valid block time, so it is ignored only because the stream is already known.
  EXPECT_EQ(ch.stream.block_time, 500u);
}

}  // namespace

namespace {

// The checker itself: a body with a member out of place or a bad value fails.
TEST(FakeBrokerConformance, CatchesWrongBodies) {
  FakeBroker fb({"--conformance=1"});
  ASSERT_TRUE(fb.ok());
  uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8}, key[8];
  // The key belongs to this id, and the X-Message-Seed header below spells the same eight bytes in
  // hex; the two must stay in step for the broker to open the bodies.
  derive_key(id, key);
  // Left without its closing brace so that each body can add its own ending.
  const std::string head = "{\"protocol_version\":\"1\",\"channel_id\":\"5\",\"user_id\":\"000000000000028f\","
                           "\"peer_id\":\"0102030405060708\",\"peer_version\":\"655\"";
  const std::string bodies[] = {
      head + ",\"msg_rand\":\"12\"}",                         // right
      head + ",\"msg_rand\":\"x\"}",                          // not i32
      "{\"channel_id\":\"5\",\"protocol_version\":\"1\"}",    // order
      head + ", \"msg_rand\":\"12\"}",                        // not compact
      head + ",\"msg_rand\":\"12\",\"extra\":\"1\"}",         // member after the last
  };
  // The broker's failure count runs on over all bodies, so each wrong one is checked for raising
  // it above the previous count.
  int before = 0;
  for (size_t i = 0; i < std::size(bodies); ++i) {
    const std::string& text = bodies[i];
    // Sealed and posted by hand, since the client's own request code builds its bodies itself and
    // offers no way to send a malformed one.
    std::string sealed = broker_seal_body(text, key);
    CURL* c = curl_easy_init();
    std::string u = fb.url() + "/v1/del_channel";
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/vnd.brk");
    h = curl_slist_append(h, "X-Message-Seed: 0102030405060708");
    h = curl_slist_append(h, "Accept-Encoding: deflate");
    curl_easy_setopt(c, CURLOPT_URL, u.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, sealed.data());
    // The size is explicit because sealed bytes may contain zeros, at which libcurl would
    // otherwise end the body. libcurl does not copy the data, so sealed has to live until the
    // transfer is done.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(sealed.size()));
    // Swallows the reply, which libcurl would otherwise write to stdout. The plus turns the lambda
    // into the plain function pointer that a variadic call needs.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    curl_slist_free_all(h);
    std::string report;
    int f = fb.failures(&report);
    if (i == 0) {
      EXPECT_EQ(f, 0) << report;
    } else {
      EXPECT_GT(f, before) << text << "\n" << report;
    }
    before = f;
  }
  // 3 reports that there were conformance failures; it is not their number, as four bodies were
  // wrong.
  EXPECT_EQ(fb.stop(), 3);
}

}  // namespace
