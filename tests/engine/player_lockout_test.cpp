// Connections that hold the play port without taking what it sends: status
// and console connections that stay open, players that stop reading.  None
// of them may lock other players out, and a player that only pauses must
// get the stream again.
#include <gtest/gtest.h>
#include <fcntl.h>

#include "engine/play/stream_out.h"
#include "player_harness.h"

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

// Players that never read are closed once their sockets have taken nothing
// for a minute.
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
