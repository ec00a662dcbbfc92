// What links and players ask of the loop's wait: the events their
// descriptors join the wait set for, and when they are next due. A
// descriptor asked for writability while nothing waits, or for readability
// while its owner does not read, would make a level-triggered wait return
// at once for ever (a peer or player that stops reading, a half-closed
// player); a timer reported late would let its work wait.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/clock.h"
#include "base/list.h"
#include "engine/loop/due.h"
#include "engine/loop/read_set.h"
#include "engine/peer/link.h"
#include "engine/peer/link_dispatch.h"
#include "engine/play/player.h"
#include "engine/play/stream_out.h"
#include "engine/window/channel.h"
#include "transport/socket.h"

namespace {

short events_of(const PREADSET& set, int fd) {
  const pollfd* p = set.find(fd);
  return p != nullptr ? p->events : 0;
}

// One end of a connected pair of stream sockets, closed with the test.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

// A datagram link's socket whose host state the test sets.
class DatagramSocket : public PSOCKET {
 public:
  int readable = 0, writable = 1, room = 1300;
  int protocol() override { return PSOCK_PROTO_RUDP; }
  int max_message() override { return 1300; }
  int send_room() override { return room; }
  int can_read() override { return readable; }
  int can_write() override { return writable; }
  int close() override { return 0; }
  int descriptor() override { return -1; }
};

struct LinkCase {
  const char* name;
  uint32_t kind, state;
  bool message_waits;
  bool want_write;
};

class TcpLinkInterest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(TcpLinkInterest, AsksForWritabilityOnlyWhileBytesWaitOrItConnects) {
  const LinkCase& c = GetParam();
  Pair pair;
  PCHANNEL channel;
  channel.now = 100000;
  channel.status_query_ms = 500;
  channel.peer_list_ms = 30000;
  PLINK link;
  link.socket = new PSOCKET();
  link.socket->fd = pair.fd[0];
  link.kind = c.kind;
  link.state = c.state;
  link.handler = link_step_accepted;
  link.last_status_query = channel.now - 100;
  link.last_peer_list = channel.now;
  if (c.message_waits) link.send_queue.push_back(std::vector<uint8_t>{0, 4, 1, 20});
  PREADSET set;
  set.add(pair.fd[0]);  // as the loop gathers every TCP link
  PDUE due;
  link_report_due(&link, &channel, &due, &set);
  EXPECT_EQ(events_of(set, pair.fd[0]), c.want_write ? (POLLIN | POLLOUT) : POLLIN);
  EXPECT_EQ(set.fds.size(), 1u) << "one entry per descriptor";
  EXPECT_FALSE(due.zero);
  if (link_is_joined(c.state)) {
    // The status query is tested `now - last > 500`: due at last + 501.
    ASSERT_TRUE(due.engine_set);
    EXPECT_EQ(due.engine_at, channel.now + 401);
  }
  link.socket->fd = -1;
  delete link.socket;
  link.socket = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    States, TcpLinkInterest,
    ::testing::Values(LinkCase{"joined_nothing_waits", kLinkAccepted, kLinkStateJoined, false, false},
                      LinkCase{"joined_a_message_waits", kLinkAccepted, kLinkStateJoined, true, true},
                      LinkCase{"connect_under_way", kLinkOutgoing, kLinkStateNew, false, true},
                      LinkCase{"accepted_waiting_for_hello", kLinkAccepted, kLinkStateNew, false, false}),
    [](const ::testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

TEST(DatagramLinkInterest, DueAtOnceWithInputAndNotWhileItsHostHasNoRoom) {
  PCHANNEL channel;
  channel.now = 5000;
  PLINK link;
  auto* s = new DatagramSocket();
  link.socket = s;
  link.kind = kLinkAccepted;
  link.state = kLinkStateNew;
  link.handler = link_step_accepted;
  PREADSET set;
  struct Row {
    int readable, writable;
    bool message_waits;
    bool zero, soon;
    bool block_waits = false;
    int room = 1300;
  };
  const Row rows[] = {
      {1, 1, false, true, false},  // its host took input in: the handler reads it at once
      {0, 0, true, false, false},  // bytes wait, no room: the host's acknowledgements wake it
      {0, 1, true, false, true},   // bytes wait and there is room: within 1 ms
      {0, 1, false, false, false}, // nothing: asleep
      // A block waits: within 1 ms while a piece fits, else the
      // acknowledgements that make room wake it (a wake every 1 ms until
      // they came spun the loop of every peer serving a burst).
      {0, 1, false, false, true, true, 1300},
      {0, 1, false, false, false, true, 400},
  };
  for (const Row& r : rows) {
    s->readable = r.readable;
    s->writable = r.writable;
    s->room = r.room;
    link.send_queue.clear();
    link.request_queue.clear();
    if (r.message_waits) link.send_queue.push_back(std::vector<uint8_t>{0, 4, 1, 20});
    if (r.block_waits) link.request_queue.push_back(PBLKREQ{});
    PDUE due;
    link_report_due(&link, &channel, &due, &set);
    EXPECT_EQ(due.zero, r.zero) << r.readable << r.writable << r.message_waits;
    EXPECT_EQ(due.mono_set, r.soon) << r.readable << r.writable << r.message_waits;
  }
  EXPECT_TRUE(set.fds.empty());
  delete link.socket;
  link.socket = nullptr;
}

// A turn skips a joined datagram link only while its handler and send pump
// would do nothing: no input in its transport (or the peer gone), nothing
// in its queues, no buffer map, status query or peer list due. Any of them
// makes it run; so does TCP, a link not yet joined and an unknown stream.
TEST(DatagramLinkTurn, SkippedOnlyWhileNothingWaitsOrIsDue) {
  uint8_t header[4] = {0, 0, 0, 0xBC};
  struct Row {
    const char* name;
    int readable;
    bool queued, peer_list_due, map_due, serve, status_due, tcp, unjoined, no_stream;
    bool idle;
  };
  const Row rows[] = {
      {"nothing", 0, false, false, false, false, false, false, false, false, true},
      {"input waits", 1, false, false, false, false, false, false, false, false, false},
      {"peer gone", -1, false, false, false, false, false, false, false, false, false},
      {"a message queued", 0, true, false, false, false, false, false, false, false, false},
      {"peer list due", 0, false, true, false, false, false, false, false, false, false},
      {"buffer map due", 0, false, false, true, false, false, false, false, false, false},
      {"serving, nothing", 0, false, false, false, true, false, false, false, false, true},
      {"serving, status query due", 0, false, false, false, true, true, false, false, false, false},
      {"TCP", 0, false, false, false, false, false, true, false, false, false},
      {"not joined", 0, false, false, false, false, false, false, true, false, false},
      {"stream unknown", 0, false, false, false, false, false, false, false, true, false},
  };
  for (const Row& r : rows) {
    PCHANNEL channel;
    channel.now = 50000;
    channel.ring_length = 112;
    channel.window_start = 1000;
    channel.map_spacing_fast = 2;
    channel.map_spacing_slow = 1;
    channel.first_map_delay = 10;
    channel.peer_list_ms = 30000;
    channel.status_query_ms = 5000;
    channel.stream.header = r.no_stream ? nullptr : header;
    PLINK link;
    auto* s = new DatagramSocket();
    s->readable = r.readable;
    link.socket = s;
    link.kind = kLinkAccepted;
    link.state = r.unjoined ? kLinkStateNew : kLinkStateJoined;
    link.handler = r.serve ? link_step_accepted : peer_handshake_accepting;
    link.peer_map.assign(112, 0);
    link.map_window = 1000;
    link.map_new_blocks = r.map_due ? 2 : 0;  // a quiet link: two new blocks it lacks
    link.last_peer_list = r.peer_list_due ? 10000 : 49000;
    link.last_status_query = r.status_due ? 40000 : 49000;
    if (r.queued) link.send_queue.push_back(std::vector<uint8_t>{0, 4, 1, 20});
    bool idle;
    if (r.tcp) {
      auto* t = new PSOCKET();
      link.socket = t;
      idle = link_turn_idle(&link, &channel);
      delete t;
    } else {
      idle = link_turn_idle(&link, &channel);
    }
    EXPECT_EQ(idle, r.idle) << r.name;
    delete s;
    link.socket = nullptr;
    channel.stream.header = nullptr;
  }
}

struct PlayerCase {
  const char* name;
  PPLAYER_HANDLER handler;
  uint8_t want_read, want_write, progressed;
  short events;
  bool zero;
};

class PlayerInterest : public ::testing::TestWithParam<PlayerCase> {};

TEST_P(PlayerInterest, JoinsTheWaitForWhatItsHandlerWaitsOn) {
  const PlayerCase& c = GetParam();
  Pair pair;
  PCHANNEL channel;
  auto* p = new PPLAYER();
  p->descriptor = pair.fd[0];
  p->handler = c.handler;
  p->want_read = c.want_read;
  p->want_write = c.want_write;
  p->progressed = c.progressed;
  p->request_time = static_cast<uint32_t>(clock_wall_ms());
  p->accept_time = p->last_active = p->progress_check = player_mono_ms();
  ASSERT_EQ(list_push(&channel.players, p, sizeof(PPLAYER), LIST_BACK), 0);
  PREADSET set;
  PDUE due;
  player_report_due(&channel, &due, &set);
  EXPECT_EQ(events_of(set, pair.fd[0]), c.events);
  EXPECT_EQ(due.zero, c.zero);
  if (!c.zero && due.mono_set) {
    // Nothing of its own wakes the loop within the next second: its look at
    // the player's progress rides on the loop's other turns.
    const int32_t left = static_cast<int32_t>(due.mono_at - player_mono_ms());
    EXPECT_GE(left, static_cast<int32_t>(kDueLongestWaitMs) - 1);
  }
  int32_t size = 0;
  delete static_cast<PPLAYER*>(list_pop(&channel.players, &size, LIST_FRONT));
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, PlayerInterest,
    ::testing::Values(
        // A segment being served with room: a half-closed player's end of
        // input must not keep the wait awake.
        PlayerCase{"segment_served", player_step_hls, 0, 0, 0, 0, false},
        PlayerCase{"segment_waiting_for_room", player_step_hls, 0, 1, 0, POLLOUT, false},
        PlayerCase{"stream_caught_up", player_step_stream, 1, 0, 0, POLLIN, false},
        PlayerCase{"stream_waiting_for_room", player_step_stream, 1, 1, 0, POLLIN | POLLOUT, false},
        PlayerCase{"stream_moved_on", player_step_stream, 1, 0, 1, POLLIN, true}),
    [](const ::testing::TestParamInfo<PlayerCase>& i) { return std::string(i.param.name); });

// A stream player that is writing: its look at its progress asks for no
// wake (a client carrying a channel turned four times a second more for a
// player that took every block), and the writer's stall close is dated from
// the last progress a look saw; where the writer stops before its stall test
// (no ring yet) nothing is dated, so nothing can keep the wait at zero.
TEST(PlayerStall, TheCloseIsDatedAndTheLookWakesNoLoop) {
  Pair pair;
  PCHANNEL channel;
  uint8_t status[4] = {};
  struct Row {
    const char* name;
    uint32_t since_progress;  // ms since the last progress a look saw
    uint32_t since_look;      // ms since the last look
    bool ring;
    bool zero;
    int32_t due_in;  // -1: none within the longest wait
  };
  const Row rows[] = {
      {"caught up, a look due now", 100, 300, true, false, -1},
      {"caught up, looked just now", 0, 0, true, false, -1},
      {"idle 59.5 s", 59500, 100, true, false, 500},
      {"idle 60 s", 60000, 100, true, true, 0},
      {"idle 60 s, no ring yet", 60000, 100, false, false, -1},
  };
  for (const Row& r : rows) {
    channel.ring_length = r.ring ? 4 : 0;
    channel.status = r.ring ? status : nullptr;
    auto* p = new PPLAYER();
    p->descriptor = pair.fd[0];
    p->handler = player_step_stream;
    p->state = 9;
    p->locked = 1;
    p->want_read = 1;
    const uint32_t now = player_mono_ms();
    p->accept_time = now - 100000;
    p->last_active = now - r.since_progress;
    p->progress_check = now - r.since_look;
    ASSERT_EQ(list_push(&channel.players, p, sizeof(PPLAYER), LIST_BACK), 0);
    PREADSET set;
    PDUE due;
    player_report_due(&channel, &due, &set);
    EXPECT_EQ(due.zero, r.zero) << r.name;
    if (r.due_in < 0) {
      if (due.mono_set) {
        EXPECT_GE(static_cast<int32_t>(due.mono_at - now), static_cast<int32_t>(kDueLongestWaitMs) - 1) << r.name;
      }
    } else if (!r.zero) {
      ASSERT_TRUE(due.mono_set) << r.name;
      EXPECT_NEAR(static_cast<int32_t>(due.mono_at - now), r.due_in, 2) << r.name;
    }
    int32_t size = 0;
    delete static_cast<PPLAYER*>(list_pop(&channel.players, &size, LIST_FRONT));
  }
  channel.status = nullptr;
  channel.ring_length = 0;
}

// A stream writer that moved on last turn goes again at once only while it
// may send more now (it completes one block a call): one that has sent every
// block it may, or that waits for room, waits for the window, a block or its
// descriptor instead of turning the loop once more for nothing.
TEST(PlayerMovedOn, DueAtOnceOnlyWhileTheWriterHasMoreToSend) {
  Pair pair;
  PCHANNEL channel;
  std::vector<uint8_t> status(112, 0);
  channel.ring_length = 112;
  channel.status = status.data();
  channel.window_start = 5000;
  uint8_t header[4] = {};
  struct Row {
    const char* name;
    uint32_t next_offset;  // the next block's window offset
    bool next_held;
    int open_length;
    bool want_write;
    bool switch_at_next;  // a stream header switch begins at the next block
    bool zero;
  };
  const Row rows[] = {
      {"at the read-ahead limit", kPlayerReadAhead, true, -1, false, false, false},
      {"next block not held yet", 30, false, -1, false, false, false},
      {"next block held: it goes on at once", 30, true, -1, false, false, true},
      {"half a block sent, waiting for room", 30, true, 1000, true, false, false},
      {"half a block sent, room left", 30, true, 1000, false, false, true},
      {"a header switch at the next block", kPlayerReadAhead, true, -1, false, true, true},
  };
  for (const Row& r : rows) {
    std::fill(status.begin(), status.end(), 0);
    const uint32_t next = channel.window_start + r.next_offset;
    if (r.next_held) status[r.next_offset % 112] = 0x80;
    channel.pending_stream.header = r.switch_at_next ? header : nullptr;
    channel.pending_stream.block_start = next;
    auto* p = new PPLAYER();
    p->descriptor = pair.fd[0];
    p->handler = player_step_stream;
    p->state = 9;
    p->locked = 1;
    p->next_block = next;
    p->sent = 0;
    p->open_length = r.open_length;
    p->want_read = 1;
    p->want_write = r.want_write ? 1 : 0;
    p->progressed = 1;
    p->accept_time = p->last_active = p->progress_check = player_mono_ms();
    ASSERT_EQ(list_push(&channel.players, p, sizeof(PPLAYER), LIST_BACK), 0);
    PREADSET set;
    PDUE due;
    player_report_due(&channel, &due, &set);
    EXPECT_EQ(due.zero, r.zero) << r.name;
    // Going on at once, its writability is asked in that zero-time wait, whose
    // answer serves the writer's own test; otherwise only while it waits for
    // room.
    EXPECT_EQ(events_of(set, pair.fd[0]), POLLIN | (r.zero || r.want_write ? POLLOUT : 0)) << r.name;
    int32_t size = 0;
    delete static_cast<PPLAYER*>(list_pop(&channel.players, &size, LIST_FRONT));
  }
  channel.pending_stream.header = nullptr;
  channel.status = nullptr;
  channel.ring_length = 0;
}

// Players that came at different moments look at their progress at the same
// turns, one look each per 250 ms.
TEST(PlayerProgressLooks, SharedByEveryPlayerOncePerSpan) {
  constexpr int kPlayers = 20;
  std::vector<Pair> pairs(kPlayers);
  std::vector<PPLAYER> players(kPlayers);
  const uint32_t t0 = 1000000;
  for (int i = 0; i < kPlayers; i++) {
    players[i].descriptor = pairs[i].fd[0];
    player_note_progress(&players[i], t0 + 13 * static_cast<uint32_t>(i));  // its first turn
  }
  // A turn every millisecond for two seconds: the moments any look was taken.
  std::vector<uint32_t> moments;
  std::vector<std::vector<uint32_t>> looks(kPlayers);
  for (uint32_t now = t0 + 300; now < t0 + 2300; now++) {
    bool any = false;
    for (int i = 0; i < kPlayers; i++) {
      const uint32_t was = players[i].progress_check;
      player_note_progress(&players[i], now);
      if (players[i].progress_check != was) {
        looks[i].push_back(now);
        any = true;
      }
    }
    if (any) moments.push_back(now);
  }
  EXPECT_LE(moments.size(), 9u) << "looks at " << moments.size() << " moments in 2 s";
  for (int i = 0; i < kPlayers; i++) {
    ASSERT_GE(looks[i].size(), 7u) << "player " << i;
    for (size_t k = 2; k < looks[i].size(); k++)  // (the first came late: turns began at 300 ms)
      EXPECT_EQ(looks[i][k] - looks[i][k - 1], kPlayerProgressCheckMs) << "player " << i;
  }
}

// A connected pair of TCP sockets on loopback: [0] the play port's end.
struct TcpPair {
  int fd[2] = {-1, -1};
  TcpPair() {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(l, 1), 0);
    EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    fd[1] = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd[1], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fd[0] = accept(l, nullptr, nullptr);
    close(l);
  }
  ~TcpPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

int g_send_bytes = 0;
// A handler that sends g_send_bytes bytes to its socket, if any.
int send_some(PPLAYER* p, PCHANNEL*, const PREADSET*) {
  static const std::vector<char> bytes(1 << 20, 'x');
  if (g_send_bytes > 0) sock_send_nb(p->descriptor, bytes.data(), static_cast<size_t>(g_send_bytes));
  return 0;
}

// A player whose last look found nothing waiting in its socket, and that has
// been sent nothing since, has nothing waiting: its socket is not asked
// again (a client serving one player read it four times a second for a
// player that took every block at once, twice a second). Bytes sent, or
// bytes found waiting, bring the looks back in every span, so that a player
// that stops reading is still closed after its stall time.
TEST(PlayerProgressLooks, NotTakenWhileNothingWasSentSinceOneFoundNothingWaiting) {
  TcpPair pair;
  ASSERT_GE(pair.fd[0], 0);
  PCHANNEL channel;
  auto* p = new PPLAYER();
  p->descriptor = pair.fd[0];
  p->handler = send_some;
  ASSERT_EQ(list_push(&channel.players, p, sizeof(PPLAYER), LIST_BACK), 0);
  // The reader drains what came; the sender waits for its acknowledgement.
  auto settle = [&] {
    char buf[1 << 16];
    for (int i = 0; i < 200; i++) {
      while (recv(pair.fd[1], buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      tcp_info ti{};
      socklen_t len = sizeof ti;
      if (getsockopt(pair.fd[0], IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 && ti.tcpi_unacked == 0 &&
          ti.tcpi_notsent_bytes == 0)
        return;
      usleep(1000);
    }
    ADD_FAILURE() << "the bytes sent were not acknowledged";
  };
  // The loop's turns take their looks on the monotonic clock (so does
  // player_run_all): a look here is taken just past each span's start.
  uint32_t now = player_mono_ms();
  const auto span = [&] {
    const uint32_t next = now - now % kPlayerProgressCheckMs + kPlayerProgressCheckMs + 5;
    while (static_cast<int32_t>(player_mono_ms() - next) < 0) usleep(1000);
    now = player_mono_ms();
  };
  player_note_progress(p, now);
  EXPECT_EQ(p->looks, 1u);
  // Nothing sent: no look, and the player counts as active at each span.
  for (int i = 0; i < 4; i++) {
    span();
    player_note_progress(p, now);
    EXPECT_EQ(p->last_active, now);
  }
  EXPECT_EQ(p->looks, 1u) << "looks in 1 s with nothing sent";
  // A handler call that sent: the next span looks once, then none again.
  g_send_bytes = 1000;
  player_run_all(&channel, nullptr);
  g_send_bytes = 0;
  settle();
  const uint32_t sent_looks = p->looks;
  span();
  player_note_progress(p, now);
  EXPECT_EQ(p->looks, sent_looks + 1);
  EXPECT_EQ(p->last_active, now);
  for (int i = 0; i < 2; i++) {
    span();
    player_note_progress(p, now);
  }
  EXPECT_EQ(p->looks, sent_looks + 1);
  // A reader that stops: what the sends leave waiting is looked at in every
  // span, and the player's last activity stays where the acknowledgements
  // stopped.
  const int small = 4096;
  setsockopt(pair.fd[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  g_send_bytes = 1 << 20;
  for (int i = 0; i < 20; i++) player_run_all(&channel, nullptr);
  g_send_bytes = 0;
  usleep(20000);
  span();
  player_note_progress(p, now);
  const uint32_t looks = p->looks, stuck = p->last_active;
  for (int i = 0; i < 4; i++) {
    span();
    player_note_progress(p, now);
  }
  EXPECT_EQ(p->looks, looks + 4) << "a look in every span while bytes wait";
  EXPECT_EQ(p->last_active, stuck);
  int32_t size = 0;
  delete static_cast<PPLAYER*>(list_pop(&channel.players, &size, LIST_FRONT));
}

}  // namespace
