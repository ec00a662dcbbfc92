// The pieces of the client's channel loop and its peer upkeep: the bounded
// peer-port binding, the readiness wait on high descriptors, the cache
// server candidate, the pruning decisions, the teardown's previous-channel
// record and its bounded report at quit, and the start-up failures.
#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/list.h"
#include "client/engine_core.h"
#include "client/peer_upkeep.h"
#include "client/session.h"
#include "client/vesko_impl.h"
#include "engine/peer/candidates.h"
#include "engine/window/channel.h"
#include "engine/peer/link.h"
#include "support/fake_broker_process.h"
#include "support/loopback_listener.h"
#include "transport/kcp_host.h"
#include "transport/rudp_socket.h"
#include "transport/socket.h"

namespace {

struct Engine {
  CVeskoImpl impl;
  CVeskoEngine* engine = new CVeskoEngine();
  Engine() {
    client_engine_create(engine, 2);
    engine->owner = &impl;
    uint8_t u[8] = {}, id[8] = {}, k[8] = {};
    client_engine_start(engine, "0.0.0.0", u, id, k, 0);
    client_engine_bind(engine, "0.0.0.0", 0, 8902, 0, 0);
  }
  ~Engine() { client_engine_destroy(engine); }
  PCHANNEL* ch() { return &engine->local->channel; }
};

void release_hosts(PCHANNEL* ch) {
  client_channel_release_hosts(ch);
  if (ch->kcp_host != nullptr) {
    ch->kcp_host->close();
    delete ch->kcp_host;
    ch->kcp_host = nullptr;
  }
}

// A TCP listener on 127.0.0.1 that keeps a port busy.
struct BusyPort {
  int fd = -1;
  uint16_t port = 0;
  BusyPort() {
    fd = test_support::listen_loopback(1, &port);
  }
  ~BusyPort() { close(fd); }
};

TEST(SessionPorts, BusyPortMovesHigherAndAnUnbindableAddressEndsWith101) {
  Engine e;
  // The given port is taken on 127.0.0.1: the next try is a higher port.
  BusyPort busy;
  PLINK* tcp = nullptr;
  int p = client_session_bind_peer_ports(e.ch(), "127.0.0.1", busy.port, &tcp);
  ASSERT_GT(p, 0);
  EXPECT_NE(p, busy.port);
  EXPECT_GE(p, kSessionPortLow);
  EXPECT_LE(p, kSessionPortHigh);
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(ntohs(e.ch()->internal_port), p);
  link_free(tcp);
  release_hosts(e.ch());

  // A port outside the range is not tried as it stands.
  p = client_session_bind_peer_ports(e.ch(), "127.0.0.1", 65500, &tcp);
  ASSERT_GT(p, 0);
  EXPECT_LE(p, kSessionPortHigh);
  link_free(tcp);
  release_hosts(e.ch());

  // An address of no interface here never binds: the tries end with -101
  // and leave nothing open.
  tcp = reinterpret_cast<PLINK*>(1);
  EXPECT_EQ(client_session_bind_peer_ports(e.ch(), "192.0.2.77", 40000, &tcp), -101);
  EXPECT_EQ(tcp, nullptr);
  EXPECT_EQ(e.ch()->internal_port, 0);
  EXPECT_EQ(e.ch()->rudp_host, nullptr);
  EXPECT_EQ(e.ch()->kcp_host, nullptr);
}

TEST(SessionSelect, WaitsOnDescriptorsAbove1023) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 1200) {
    rl.rlim_cur = rl.rlim_max < 1200 ? rl.rlim_max : 1200;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int high = fcntl(sv[0], F_DUPFD, 1100);
  if (high < 0) GTEST_SKIP() << "cannot hold a descriptor above 1100";
  close(sv[0]);
  PLIST links{};
  list_init(&links);
  PLINK link;
  link.socket = new PSOCKET();
  link.socket->fd = high;
  list_push(&links, &link, 0, LIST_BACK);
  PREADSET set;
  EXPECT_EQ(client_session_select(&links, nullptr, nullptr, nullptr, &set, 0), 0);
  EXPECT_FALSE(set.readable(high));
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_EQ(client_session_select(&links, nullptr, nullptr, nullptr, &set, 100), 1);
  EXPECT_TRUE(set.readable(high));
  list_clear(&links);
  link.socket->close();
  delete link.socket;
  link.socket = nullptr;
  close(sv[1]);
}

TEST(PeerUpkeep, CacheServerTexts) {
  struct Case {
    const char* text;
    bool usable;
  } cases[] = {
      {"10.0.0.5:3903:17", true}, {"10.0.0.5:3903", false},  {"cache.invalid:3903:2", false},
      {"10.0.0.5:x:2", false},    {"10.0.0.5:3903:2:9", false}, {"", false},
      {"10.0.0.5:70000:2", false},
  };
  for (const auto& c : cases) {
    PPEERINFO info{};
    EXPECT_EQ(client_cache_peer_info(c.text, &info), c.usable) << c.text;
  }
  PPEERINFO info{};
  ASSERT_TRUE(client_cache_peer_info("10.0.0.5:3903:17", &info));
  const uint8_t id[8] = {0x7F, 0x7F, 0x7F, 0x7F, 0x0A, 0x00, 0x00, 0x05};
  EXPECT_EQ(memcmp(info.peer_id, id, 8), 0);
  uint32_t ext = info.external_ip, in = info.internal_ip;
  EXPECT_EQ(ext, inet_addr("10.0.0.5"));
  EXPECT_EQ(in, inet_addr("10.0.0.5"));
  EXPECT_EQ(ntohs(info.external_port), 3903);
  EXPECT_EQ(ntohs(info.internal_port), 3903);
  EXPECT_EQ(peerinfo_link_type(info), 17);

  Engine e;
  client_session_add_cache_peer_text(e.ch(), "10.0.0.5:3903:17");
  EXPECT_EQ(list_count(&e.ch()->candidates), 1);
  EXPECT_NE(e.engine->local->flags & kLocalUsesCache, 0u);
  ASSERT_NE(e.ch()->cache_server_text, nullptr);
  EXPECT_STREQ(e.ch()->cache_server_text, "10.0.0.5:3903:17");
  client_session_add_cache_peer_text(e.ch(), "10.0.0.5:3903");
  EXPECT_EQ(e.engine->local->flags & kLocalUsesCache, 0u);
  EXPECT_EQ(e.ch()->cache_server_text, nullptr);
  chan_free_candidates(&e.ch()->candidates);

  // A fixed server given as host:port gets the cache list's default link
  // type; the completed text is the one reported.
  const struct {
    const char* given;
    const char* completed;
  } completions[] = {{"10.0.0.5:3903", "10.0.0.5:3903:17"},
                     {"10.0.0.5:3903:2", "10.0.0.5:3903:2"},
                     {"", ""},
                     {"10.0.0.5", "10.0.0.5"},
                     {"a:b:c:d", "a:b:c:d"}};
  for (const auto& c : completions) EXPECT_EQ(client_complete_cache_server(c.given), c.completed) << c.given;
  client_session_add_cache_peer_text(e.ch(), client_complete_cache_server("10.0.0.5:3903").c_str());
  EXPECT_EQ(list_count(&e.ch()->candidates), 1);
  EXPECT_STREQ(e.ch()->cache_server_text, "10.0.0.5:3903:17");
  chan_free_candidates(&e.ch()->candidates);
  client_session_add_cache_peer_text(e.ch(), "");
}

// Links made by hand for the pruning decisions.
PLINK* add_link(PCHANNEL* ch, uint8_t id, uint32_t created, bool tcp = false) {
  PLINK* l = new PLINK();
  if (tcp) l->socket = new PSOCKET();
  l->peer.peer_id[7] = id;
  l->created = created;
  l->active = 1;
  l->peer_version = 655;
  l->peer_role = 2;
  l->send_rate = 100000;  // fast unless a case says otherwise
  link_attach(ch, l);
  return l;
}

bool has_link(PCHANNEL* ch, PLINK* l) {
  bool found = false;
  chan_for_each_link(ch, [&](PLINK* x) {
    found = found || x == l;
    return true;
  });
  return found;
}

void free_links(PCHANNEL* ch) {
  for (;;) {
    int32_t size = 0;
    auto* l = static_cast<PLINK*>(list_pop(&ch->links, &size, LIST_FRONT));
    if (l == nullptr) break;
    link_free(l);
  }
  for (;;) {
    int32_t size = 0;
    void* d = list_pop(&ch->dropped_peers, &size, LIST_FRONT);
    if (d == nullptr) break;
    free(d);
  }
}

TEST(PeerUpkeep, PruneDropsTheTcpTwinTheSilentPeerAndNeverTheOriginForWeakness) {
  Engine e;
  PCHANNEL* ch = e.ch();
  ch->now = 1000000;
  ch->fill = 90;  // above jump_fill: minimum age prune_interval_ms (12 s)
  ch->stream.bps = 800000;
  const uint32_t old = ch->now - 20000;

  // 24 links (target 28 - 4), two to one peer, the later one over TCP.
  std::vector<PLINK*> ls;
  for (int i = 0; i < 23; i++) ls.push_back(add_link(ch, static_cast<uint8_t>(i + 1), old));
  PLINK* twin = add_link(ch, 5, old, true);
  EXPECT_EQ(client_session_prune_duplicate_peers(ch), 1);
  EXPECT_FALSE(has_link(ch, twin));
  EXPECT_TRUE(has_link(ch, ls[4]));
  EXPECT_EQ(list_count(&ch->dropped_peers), 0);

  // A peer that never sent its version goes once it is old enough, however
  // few links there are; a young one stays.
  free_links(ch);
  PLINK* silent_young = add_link(ch, 1, ch->now - 1000);
  silent_young->peer_version = 0;
  PLINK* silent = add_link(ch, 2, old);
  silent->peer_version = 0;
  add_link(ch, 3, old);
  EXPECT_EQ(client_session_prune_duplicate_peers(ch), 1);
  EXPECT_FALSE(has_link(ch, silent));
  EXPECT_TRUE(has_link(ch, silent_young));
  const uint8_t silent_id[8] = {0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(chan_is_dropped_peer(ch, silent_id), 1);
  EXPECT_EQ(list_count(&ch->dropped_peers), 1);

  // 48 counted links, the weakest is idle: it goes, unless it is the origin.
  free_links(ch);
  PLINK* origin = nullptr;
  for (int i = 0; i < 49; i++) {
    PLINK* l = add_link(ch, static_cast<uint8_t>(i + 10), old);
    if (i == 0) {
      l->send_rate = 0;
      l->peer_role = kRoleOrigin;
      origin = l;
    }
  }
  PLINK* weak = add_link(ch, 200, old);
  weak->send_rate = 0;
  EXPECT_EQ(client_session_prune_duplicate_peers(ch), 1);
  EXPECT_TRUE(has_link(ch, origin));
  EXPECT_FALSE(has_link(ch, weak));

  // Fewer links: a fast weakest link is kept.
  free_links(ch);
  for (int i = 0; i < 27; i++) add_link(ch, static_cast<uint8_t>(i + 1), old);
  EXPECT_EQ(client_session_prune_duplicate_peers(ch), 0);
  EXPECT_EQ(list_count(&ch->links), 27);
  free_links(ch);
}

TEST(PeerUpkeep, ManagerSkipsUnusableCandidatesAndSaysWhenNoneIsLeft) {
  Engine e;
  PCHANNEL* ch = e.ch();
  ch->now = clock_now();
  ch->last_peer_request = ch->now;
  // No transport bit and no referrer; a type of high nibble 6; ourselves.
  PPEERINFO none{};
  none.peer_id[0] = 1;
  PPEERINFO nibble6{};
  nibble6.peer_id[0] = 2;
  peerinfo_set_link_type(nibble6, 0x62);
  PPEERINFO self{};
  memcpy(self.peer_id, e.engine->local->peer_id, 8);
  peerinfo_set_link_type(self, 0x02);
  for (const PPEERINFO* p : {&none, &nibble6, &self}) chan_append_candidate(ch, p, 0, 0);
  EXPECT_EQ(client_session_manage_outbound_peers(ch), -20);
  EXPECT_EQ(list_count(&ch->links), 0);
  EXPECT_EQ(list_count(&ch->candidates), 0);
}

TEST(PeerUpkeep, ACacheKindRedialsALostOriginOnlyAfterTheDroppedHold) {
  // The origin's port is closed (every dial fails), or it accepts and closes
  // at once (the accepts count the dials).
  for (const bool accepting : {false, true}) {
    SCOPED_TRACE(accepting ? "accepts and closes" : "closed port");
    Engine e;
    PCHANNEL* ch = e.ch();
    e.engine->local->flags |= kLocalCacheKind;
    BusyPort server;
    if (!accepting) close(server.fd);
    fcntl(server.fd, F_SETFL, O_NONBLOCK);
    PPEERINFO origin{};
    origin.peer_id[0] = 0x4F;
    origin.external_ip = origin.internal_ip = htonl(INADDR_LOOPBACK);
    origin.external_port = origin.internal_port = htons(server.port);
    peerinfo_set_link_type(origin, kLinkTypeTcpOnly);
    ch->origin_entry = origin;

    // Turns as the channel loop makes them, for one second.
    int accepts = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
      ch->now = clock_now();
      client_session_manage_outbound_peers(ch);
      for (PLISTNODE* n = ch->links.first; n != nullptr;) {
        PLISTNODE* next = n->next;
        auto* l = static_cast<PLINK*>(n->data);
        const int r = l->handler(l, ch, nullptr);
        if (r < 0) client_session_drop_failed_link(ch, l, r);
        n = next;
      }
      for (int fd; accepting && (fd = accept(server.fd, nullptr, nullptr)) >= 0; accepts++) close(fd);
      usleep(1000);
    }
    if (accepting) {
      EXPECT_EQ(accepts, 1);
    }
    EXPECT_EQ(list_count(&ch->links), 0);
    EXPECT_EQ(chan_is_dropped_peer(ch, origin.peer_id), 1);
    EXPECT_EQ(list_count(&ch->priority_candidates), 0);
    // Once the hold is over the origin is queued and dialled again.
    ch->now = clock_now() + ch->dropped_hold_ms + 1;
    ch->last_peer_request = ch->now;
    client_session_manage_outbound_peers(ch);
    EXPECT_EQ(list_count(&ch->links) + chan_is_dropped_peer(ch, origin.peer_id), 1);
    free_links(ch);
    if (!accepting) server.fd = -1;
  }
}

TEST(SessionTeardown, PreviousChannelIsAValueRecordAndQuitReportIsBounded) {
  FakeBroker broker({"--delay=del_peer:20000"});
  ASSERT_TRUE(broker.ok());
  Engine e;
  PCHANNEL* ch = e.ch();
  PLOCAL* local = e.engine->local;
  snprintf(ch->broker_host, sizeof ch->broker_host, "127.0.0.1");
  ch->broker_port = htons(static_cast<uint16_t>(broker.port()));
  ch->channel_id = 1234;
  ch->senders = new std::map<uint32_t, std::string>();
  ch->segment_starts = new std::map<uint32_t, int32_t>();
  add_link(ch, 1, 1);
  ch->stream.header = static_cast<uint8_t*>(malloc(28));
  ch->stream.header_length = 28;
  ch->cache_server_text = strdup("10.0.0.5:3903:17");
  ch->stop_code = 0;
  const auto t0 = std::chrono::steady_clock::now();
  client_session_teardown(ch, 1);
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The broker answers after 20 s; the report at quit gives up long before.
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(local->previous_channel_pending, 0u);
  const PCHANNEL& prev = local->previous_channel;
  EXPECT_EQ(prev.channel_id, 1234u);
  EXPECT_STREQ(prev.broker_host, "127.0.0.1");
  EXPECT_EQ(prev.links.first, nullptr);
  EXPECT_EQ(prev.stream.header, nullptr);
  EXPECT_EQ(prev.senders, nullptr);
  EXPECT_EQ(prev.cache_server_text, nullptr);
  EXPECT_EQ(prev.rudp_host, nullptr);
  EXPECT_EQ(ch->links.first, nullptr);
  EXPECT_EQ(ch->senders, nullptr);
  EXPECT_EQ(ch->rudp_host, nullptr);
  EXPECT_EQ(ch->quit, 1);
  EXPECT_EQ(broker.bodies("del_peer").size(), 1u);
}

TEST(SessionRun, RefusedEngineAndBusyPlayPortsEndAtStartUp) {
  FakeBroker broker;
  ASSERT_TRUE(broker.ok());
  {
    Engine e;
    e.impl.enabled = 0;
    EXPECT_EQ(client_session_run(e.ch(), "127.0.0.1", broker.port(), 1, "0.0.0.0", 0, 0, 8902, e.engine), -120);
  }
  {
    // Four busy play ports in a row: -101 and no new_peer.
    BusyPort b0;
    std::vector<int> fds;
    int base = b0.port;
    bool consecutive = true;
    for (int i = 1; i < 4 && consecutive; i++) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(base + i));
      consecutive = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
      fds.push_back(fd);
    }
    if (consecutive) {
      Engine e;
      EXPECT_EQ(client_session_run(e.ch(), "127.0.0.1", broker.port(), 1, "0.0.0.0", 0, 0, base, e.engine), -101);
      EXPECT_EQ(e.ch()->stop_code, -101);
      EXPECT_EQ(e.ch()->rudp_host, nullptr);
      EXPECT_EQ(broker.bodies("new_peer").size(), 0u);

      // A busy peer port moves the bind; a public port that only repeated
      // it is announced as the port actually bound.
      BusyPort peer;
      Engine moved;
      EXPECT_EQ(client_session_run(moved.ch(), "127.0.0.1", broker.port(), 1, "0.0.0.0", peer.port, peer.port,
                                   base, moved.engine),
                -101);
      EXPECT_NE(ntohs(moved.ch()->internal_port), peer.port);
      EXPECT_EQ(moved.ch()->public_port, moved.ch()->internal_port);
    }
    for (int fd : fds) close(fd);
  }
}

}  // namespace

namespace {

// Runs the client program on one address (under a time limit); its output
// and, on the last line, "rc=<exit status>".
std::string run_vesko(const std::string& address) {
  const std::string cmd = "timeout 60 " + std::string(VESKO_BIN_DIR) + "/vesko -x localhost " + address +
                          " 0 " + std::to_string(20000 + rand() % 20000) + " 2>&1; echo rc=$?";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(SessionRedirect, RefusedTargetsAndEndlessChainsEndWith110) {
  // A redirect to an address a start command would not take.
  {
    FakeBroker broker({"--result=new_peer:-111", "--redirect=ftp://127.0.0.1/1"});
    ASSERT_TRUE(broker.ok());
    std::string out = run_vesko("vskp://127.0.0.1:" + std::to_string(broker.port()) + "/1");
    EXPECT_NE(out.find("[Stop]: -110\n"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=110\n"), std::string::npos) << out;
    EXPECT_EQ(broker.bodies("new_peer").size(), 1u);
  }
  // A broker that redirects to itself for ever: a few hops, then -110.
  {
    FakeBroker broker({"--result=new_peer:-111"});
    ASSERT_TRUE(broker.ok());
    const std::string self = "vskp://127.0.0.1:" + std::to_string(broker.port()) + "/1";
    ASSERT_TRUE(broker.control("redirect=" + self));
    std::string out = run_vesko(self);
    EXPECT_NE(out.find("[Stop]: -110\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[Stop]: -111"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=110\n"), std::string::npos) << out;
    const size_t hops = broker.bodies("new_peer").size();
    EXPECT_GE(hops, 2u);
    EXPECT_LE(hops, 10u);
  }
}

}  // namespace

namespace {

// A reliable-UDP socket that always has more to read: a peer that floods.
class FloodSocket : public PSOCKET {
 public:
  int protocol() override { return PSOCK_PROTO_RUDP; }
  int can_read() override { return 1; }
  int close() override { return 0; }
};

int g_handler_calls = 0;
int counting_handler(PLINK*, PCHANNEL*, const void*) {
  g_handler_calls++;
  return 0;
}
int stop_after_three(PLINK*, PCHANNEL*, const void*) { return ++g_handler_calls == 3 ? 1 : 0; }

TEST(SessionLinks, AFloodingLinkIsServedABoundedNumberOfTimesPerTurn) {
  PCHANNEL channel;
  PLINK link;
  link.socket = new FloodSocket();
  PREADSET set;
  link.handler = counting_handler;
  g_handler_calls = 0;
  EXPECT_EQ(client_session_run_link(&link, &channel, set), 0);
  EXPECT_EQ(g_handler_calls, 1 + kSessionLinkReruns);
  // A positive result ends the repeats.
  link.handler = stop_after_three;
  g_handler_calls = 0;
  EXPECT_EQ(client_session_run_link(&link, &channel, set), 1);
  EXPECT_EQ(g_handler_calls, 3);
  // A TCP link that the wait did not mark readable runs once.
  delete link.socket;
  link.socket = new PSOCKET();
  link.socket->fd = -1;
  link.handler = counting_handler;
  g_handler_calls = 0;
  client_session_run_link(&link, &channel, set);
  EXPECT_EQ(g_handler_calls, 1);
  delete link.socket;
  link.socket = nullptr;
}

}  // namespace

namespace {

// A dropped peer's expiry is the upkeep's work only once its gate opens
// (links wanted, or its request timer): with the gate shut it is no due
// time (the loop's wait, cut to an expiry that nothing acted on, returned
// at once until the gate opened), with links wanted it is.
TEST(SessionDue, ADroppedPeersExpiryIsDueOnlyWhileTheUpkeepsGateIsOpen) {
  for (const bool wanted : {false, true}) {
    PCHANNEL ch{};
    ch.now = 100000;
    ch.target_peers = 2;
    ch.fill = 50;
    ch.fill_high = 40;
    ch.peer_request_fast_ms = 30000;
    ch.peer_request_slow_ms = 30000;
    ch.last_peer_request = ch.now;
    ch.dropped_hold_ms = 10000;
    ch.status_interval_ms = 20000;
    ch.last_status_report = ch.now;
    ch.drift_check_interval_ms = 30000;
    ch.last_drift_check = ch.now;
    ch.window_started = 1;  // no stream yet: no window step, no scheduler tick
    int dummy[3];
    for (int i = 0; i < (wanted ? 1 : 3); i++) list_push(&ch.links, &dummy[i], 0, LIST_BACK);
    const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ch.now -= 20000;  // dropped 20 s ago: its hold of 10 s is over
    chan_add_dropped_peer(&ch, id);
    ch.now += 20000;
    PDUE due;
    client_session_report_due(&ch, &due, 0, false);
    // The due times themselves, not wait_ms: under ctest the checking mode
    // (VESKO_LOOP_CHECK) caps every wait at 1 ms.
    int64_t wait = due.zero ? 0 : kDueLongestWaitMs;
    if (due.engine_set) wait = std::min<int64_t>(wait, static_cast<int32_t>(due.engine_at - ch.now));
    if (due.mono_set)
      wait = std::min<int64_t>(wait, static_cast<int32_t>(due.mono_at - static_cast<uint32_t>(clock_mono_ms())));
    wait = std::max<int64_t>(wait, 0);
    if (wanted)
      EXPECT_EQ(wait, 0) << "links wanted: the upkeep lets it go in this turn";
    else
      EXPECT_GT(wait, 100) << "gate shut: not due (was at once, the first due: " << due.first << ")";
    while (ch.links.first != nullptr) list_remove(&ch.links, ch.links.first);
    chan_expire_dropped_peers(&ch);
    while (ch.dropped_peers.first != nullptr) {
      std::free(ch.dropped_peers.first->data);
      list_remove(&ch.dropped_peers, ch.dropped_peers.first);
    }
  }
}

}  // namespace
