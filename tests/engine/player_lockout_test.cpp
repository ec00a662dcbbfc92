// Connections that hold the play port without taking what it sends: status
// and console connections that stay open, players that stop reading.  None
// of them may lock other players out, and a player that only pauses must
// get the stream again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/tcp.h>

#include <algorithm>

#include "engine/play/stream_out.h"
#include "player_harness.h"
#include "support/netns_lab.h"

using namespace player_harness;

namespace {

const std::string& source_bytes() {
  static auto* s = new std::string(read_file(source_ts(60)));
  return *s;
}

const std::vector<SourceBlock>& blocks() {
  static auto* b = new std::vector<SourceBlock>(cut_blocks(source_bytes()));
  return *b;
}

std::unique_ptr<Harness> make(Harness::Options o = {}) {
  o.loop = true;
  auto h = std::make_unique<Harness>(blocks(), source_bytes(), o);
  EXPECT_TRUE(h->start());
  return h;
}

// A connection with a small receive buffer (set before connecting, so that
// the window it offers stays small) that sends `bytes`.
int open_with(uint16_t port, const std::string& bytes, int rcvbuf = 0) {
  const int fd = connect_local(port, rcvbuf);
  if (fd >= 0 && !bytes.empty()) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

const char kGet[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const char kGetLive[] = "GET /mpegts_live HTTP/1.1\r\nHost: x\r\n\r\n";

// A player that reads its stream all the time on a thread of its own,
// keeping the longest gap between two reads.
class ReadingPlayer {
 public:
  explicit ReadingPlayer(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~ReadingPlayer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint64_t bytes() const { return bytes_; }
  uint64_t longest_gap_ms() const { return gap_; }
  bool closed() const { return closed_; }

 private:
  void run() {
    uint64_t last = clock_mono_ms();
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      const uint64_t now = clock_mono_ms();
      gap_ = std::max<uint64_t>(gap_, now - last);
      last = now;
      bytes_ += static_cast<uint64_t>(n);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false}, closed_{false};
  std::atomic<uint64_t> bytes_{0}, gap_{0};
  std::thread thread_;
};

// Runs ffprobe on the url until it names the video stream or `ms` pass;
// the milliseconds it took, or -1.
long probe_until(const std::string& url, uint64_t from, int ms) {
  const std::string cmd = "timeout 8 ffprobe -v error -rw_timeout 5000000 -analyzeduration 1000000 "
                          "-show_entries stream=codec_type -of csv=p=0 " + url + " 2>/dev/null";
  while (clock_mono_ms() - from < static_cast<uint64_t>(ms)) {
    if (run_capture(cmd).find("video") != std::string::npos)
      return static_cast<long>(clock_mono_ms() - from);
    usleep(200000);
  }
  return -1;
}

// Source block index of each chunk payload, -1 for one that is no block.
std::vector<long> block_indexes(const Chunks& c) {
  std::vector<long> out;
  for (const auto& p : c.payloads) {
    long at = -1;
    for (size_t i = 0; i < blocks().size() && at < 0; i++)
      if (blocks()[i].payload == p) at = static_cast<long>(i);
    out.push_back(at);
  }
  return out;
}

// 64 connections that opened a status query or the console and then hold
// still: a player's playlist request and a plain stream are still answered
// at once.
TEST(PlayerLockout, HeldStatusAndConsoleConnectionsLeavePlayersRoom) {
  for (bool console : {false, true}) {
    SCOPED_TRACE(console ? "console" : "status");
    auto h = make();
    const std::string opening = console ? console_opening(h->port()) : "state\n";
    std::vector<int> held;
    for (int i = 0; i < 64; i++) held.push_back(open_with(h->port(), opening));
    for (int i = 0; i < 300 && h->player_count() < 16; i++) usleep(10000);
    usleep(300000);
    // At most 16 of the held ones are served; the rest were refused.
    EXPECT_LE(h->player_count(), 16);
    const uint64_t t0 = clock_mono_ms();
    std::string code = run_capture("curl -s -o /dev/null -w '%{http_code}' --max-time 2 " +
                                   h->url("/123/index.m3u8"));
    EXPECT_EQ(code, "200");
    EXPECT_LT(clock_mono_ms() - t0, 2000u);
    int fd = open_with(h->port(), kGet);
    std::string got = read_for(fd, 2000, nullptr, 4096);
    close(fd);
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got.substr(0, 40);
    for (int f : held) close(f);
  }
}

// A full set of status connections: a new one is refused while all are
// younger than 30 s idle; after that the longest idle one makes room, and a
// console in use keeps its place.
TEST(PlayerLockout, IdleStatusConnectionsMakeRoomAfter30s) {
  auto h = make();
  int active = open_with(h->port(), console_opening(h->port()));
  std::vector<int> idle;
  for (int i = 0; i < 15; i++) idle.push_back(open_with(h->port(), "state\n"));
  for (int i = 0; i < 300 && h->player_count() < 16; i++) usleep(10000);
  ASSERT_EQ(h->player_count(), 16);
  bool closed = false;
  int late = open_with(h->port(), "state\nS");
  EXPECT_EQ(read_for(late, 1000, &closed), "");
  EXPECT_TRUE(closed) << "a 17th status connection is refused";
  close(late);
  // The console is used every few seconds; the others stay idle.
  for (int s = 0; s < 31; s += 3) {
    send(active, "h", 1, MSG_NOSIGNAL);
    EXPECT_EQ(read_for(active, 500, nullptr, 2), "\n\n");
    sleep(3);
  }
  // A script polling the fill now gets its answer each time.
  for (int i = 0; i < 12; i++) {
    int poll_fd = open_with(h->port(), "state\nS");
    std::string fill = read_for(poll_fd, 1000, nullptr, 3);
    EXPECT_FALSE(fill.empty()) << "poll " << i;
    EXPECT_EQ(fill.find_first_not_of("0123456789"), std::string::npos) << fill;
    close(poll_fd);
  }
  send(active, "h", 1, MSG_NOSIGNAL);
  EXPECT_EQ(read_for(active, 500, nullptr, 2), "\n\n") << "the console in use was closed";
  close(active);
  for (int f : idle) close(f);
}

// Which connection gives up its slot: the one longest without progress,
// once that is 10 s for a player and 1 s for a connection without a
// request; never a console or status connection; of the given address
// only, when one is given.
TEST(PlayerLockout, TheSlotGoesToTheConnectionLongestWithoutProgress) {
  enum Kind { kStream, kNoRequest, kConsole };
  struct Conn {
    Kind kind;
    uint32_t idle_ms;
    uint32_t address;
  };
  struct Case {
    const char* what;
    std::vector<Conn> conns;
    uint32_t only_address;  // 0: any
    int expected;           // index in conns, -1 none
  };
  const uint32_t a = htonl(0x0A4D0002), b = htonl(0x0A4D0003);
  const Case cases[] = {
      {"a player 9.999 s without progress keeps its slot", {{kStream, 9999, a}}, 0, -1},
      {"a player 10 s without progress gives it up", {{kStream, 10000, a}}, 0, 0},
      {"the longest without progress goes", {{kStream, 12000, a}, {kStream, 30000, a}, {kStream, 20000, a}}, 0, 1},
      {"no request for 0.999 s", {{kNoRequest, 999, a}}, 0, -1},
      {"no request for 1 s", {{kNoRequest, 1000, a}}, 0, 0},
      {"a stalled player before a younger silent one", {{kNoRequest, 2000, a}, {kStream, 11000, a}}, 0, 1},
      {"a silent one before a player still within 10 s", {{kStream, 9000, a}, {kNoRequest, 1500, a}}, 0, 1},
      {"never a console", {{kConsole, 600000, a}, {kStream, 10500, a}}, 0, 1},
      {"only a console", {{kConsole, 600000, a}}, 0, -1},
      {"only the address asked for", {{kStream, 20000, a}, {kStream, 15000, b}}, b, 1},
      {"nothing of that address may go", {{kStream, 20000, a}, {kStream, 5000, b}}, b, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PCHANNEL ch;
    list_init(&ch.players);
    const uint32_t now = player_mono_ms();
    std::vector<PPLAYER*> made;
    for (const Conn& k : c.conns) {
      PPLAYER* p = new PPLAYER();
      p->descriptor = -1;
      p->player_address = k.address;
      p->handler = k.kind == kStream ? player_step_stream : k.kind == kNoRequest ? player_sniff : console_step;
      p->accept_time = now - k.idle_ms;
      p->last_active = now - k.idle_ms;
      made.push_back(p);
      list_push(&ch.players, p, sizeof(PPLAYER), LIST_BACK);
    }
    PPLAYER* got = player_pick_evictee(&ch, now, c.only_address != 0 ? &c.only_address : nullptr);
    EXPECT_EQ(got, c.expected < 0 ? nullptr : made[static_cast<size_t>(c.expected)]);
    list_clear(&ch.players);
    for (PPLAYER* p : made) delete p;
  }
}

// The other 63 player slots taken by connections that hold still: players
// that asked for the stream and never read, or connections that never sent
// a request.  A new player gets the slot of one of them within the deadline
// (ten seconds without progress for a player, one second without a request
// for a silent one), and the player connected before plays on.
TEST(PlayerLockout, PlayersThatHoldStillGiveUpTheirSlots) {
  struct Case {
    const char* what;
    const char* opening;
    int deadline_ms;
  };
  const Case cases[] = {
      {"stalled GET /mpegts_live", kGetLive, 12000},
      {"no request", "", 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = make();
    ReadingPlayer playing(open_with(h->port(), kGetLive));
    for (int i = 0; i < 300 && playing.bytes() == 0; i++) usleep(10000);
    ASSERT_GT(playing.bytes(), 0u);
    // One at a time, each once the one before was taken: a burst would
    // overflow the listen queue and wait for the SYN to be sent again.
    std::vector<int> held;
    for (int i = 0; i < kPlayerMaxConnections - 1; i++) {
      held.push_back(open_with(h->port(), c.opening, 4096));
      for (int k = 0; k < 100 && h->player_count() < i + 2; k++) usleep(1000);
    }
    ASSERT_EQ(h->player_count(), kPlayerMaxConnections) << "the held connections were not all taken";
    const uint64_t t0 = clock_mono_ms();
    const long took = probe_until(h->url("/mpegts_live"), t0, c.deadline_ms + 3000);
    printf("%s: ffprobe read the stream after %.1f s\n", c.what, static_cast<double>(took) / 1000);
    EXPECT_GE(took, 0) << "ffprobe was locked out";
    EXPECT_LE(took, c.deadline_ms);
    const uint64_t before = playing.bytes();
    usleep(1500000);
    EXPECT_FALSE(playing.closed()) << "the player connected before was closed";
    EXPECT_GT(playing.bytes(), before) << "the player connected before stopped getting the stream";
    EXPECT_LT(playing.longest_gap_ms(), 3000u);
    for (int f : held) close(f);
  }
}

// On a play port open beyond loopback one address holds at most 8 player
// slots: 64 players from one address leave a second address room.  The
// addresses are those of a network namespace made for the test.
TEST(PlayerLockout, OneAddressCannotFillThePort) {
  const std::string why = NetnsLab::missing();
  if (!why.empty()) GTEST_SKIP() << why;
  NetnsLab lab("vpl");
  const std::string ns = lab.add("play");
  for (const char* a : {"10.77.0.1/32", "10.77.0.2/32", "10.77.0.3/32"}) lab.in(ns, std::string("ip addr add ") + a + " dev lo");
  ASSERT_TRUE(lab.ok()) << lab.failed();
  Harness::Options o;
  o.loop = true;
  o.address = "0.0.0.0";
  auto h = std::make_unique<Harness>(blocks(), source_bytes(), o);
  bool started = false;
  ASSERT_TRUE(NetnsLab::run_in(ns, [&] { started = h->start(); }));
  ASSERT_TRUE(started);
  // A connection from `from` to the port at 10.77.0.1, made in the namespace.
  auto connect_from = [&](const char* from) {
    int fd = -1;
    NetnsLab::run_in(ns, [&] {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int rcvbuf = 4096;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      inet_pton(AF_INET, from, &sa.sin_addr);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(h->port());
      inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
          connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        fd = -1;
      }
    });
    if (fd >= 0) send(fd, kGetLive, sizeof kGetLive - 1, MSG_NOSIGNAL);
    return fd;
  };
  std::vector<int> crowd;
  for (int i = 0; i < 64; i++) {
    crowd.push_back(connect_from("10.77.0.2"));
    ASSERT_GE(crowd.back(), 0);
  }
  usleep(500000);
  EXPECT_EQ(h->player_count(), kPlayerMaxPerAddress) << "one address holds more than its share";
  int second = connect_from("10.77.0.3");
  ASSERT_GE(second, 0);
  bool closed = false;
  std::string got = read_for(second, 3000, &closed, 1 << 16);
  EXPECT_FALSE(closed) << "the second address was refused";
  ASSERT_GE(got.size(), 140u);
  EXPECT_EQ(got.substr(0, 140), std::string(kTsHead));
  close(second);
  for (int f : crowd) close(f);
  h.reset();
}

// Players that never read are closed once their sockets have taken nothing
// for a minute, by a reset: their side of the connection ends at once (a
// graceful close would leave it open, the FIN queued behind the bytes the
// zero window holds back).
TEST(PlayerLockout, PlayersThatNeverReadAreClosed) {
  auto h = make();
  std::vector<int> fds;
  for (int i = 0; i < 24; i++) fds.push_back(open_with(h->port(), kGet, 4096));
  for (int i = 0; i < 300 && h->player_count() < 24; i++) usleep(10000);
  ASSERT_EQ(h->player_count(), 24);
  const uint64_t t0 = clock_mono_ms();
  while (h->player_count() > 0 && clock_mono_ms() - t0 < 90000) usleep(200000);
  EXPECT_EQ(h->player_count(), 0) << "stalled players still held after 90 s";
  printf("stalled players closed after %.1f s\n", static_cast<double>(clock_mono_ms() - t0) / 1000);
  const auto state = [](int fd) {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 ? int(ti.tcpi_state) : -1;
  };
  const uint64_t t1 = clock_mono_ms();
  int open = 0;
  do {
    open = 0;
    for (int f : fds) open += state(f) != TCP_CLOSE;
    if (open > 0) usleep(100000);
  } while (open > 0 && clock_mono_ms() - t1 < 3000);
  EXPECT_EQ(open, 0) << "connections still open on the player's side, e.g. in state " << state(fds[0]);
  // What a reset player reads: the bytes it had, then ECONNRESET.
  char buf[65536];
  ssize_t n;
  while ((n = recv(fds[0], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);
  for (int f : fds) close(f);
}

// A player that pauses for 30 s and then reads on gets a well-formed stream
// of whole source blocks with exactly one jump.
TEST(PlayerLockout, PlayerThatPausesGetsTheStreamAgainWithOneJump) {
  Harness::Options o;
  o.block_time = 100;  // the window passes the paused player in about 11 s
  auto h = make(o);
  int fd = open_with(h->port(), kGet, 16384);
  std::string got = read_for(fd, 3000);
  sleep(30);
  got += read_for(fd, 6000);
  close(fd);
  ASSERT_GT(got.size(), 140u);
  ASSERT_EQ(got.substr(0, 140), std::string(kTsHead));
  Chunks c = parse_chunks(got.substr(140));
  ASSERT_TRUE(c.error.empty()) << c.error;
  ASSERT_FALSE(c.zero_chunk);
  std::vector<long> idx = block_indexes(c);
  ASSERT_GT(idx.size(), 40u);
  int jumps = 0;
  for (size_t k = 0; k < idx.size(); k++) {
    ASSERT_GE(idx[k], 0) << "chunk " << k << " is no source block";
    if (k > 0 && idx[k] != (idx[k - 1] + 1) % static_cast<long>(blocks().size())) {
      jumps++;
      EXPECT_TRUE(blocks()[idx[k]].segment_start) << "the jump lands on a segment start";
    }
  }
  EXPECT_EQ(jumps, 1);
}

}  // namespace
