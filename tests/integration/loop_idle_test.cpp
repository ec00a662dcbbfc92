// A station with its source running and no peer or player: its run loop
// sleeps between its timed steps, and still keeps every period. Its status
// lines come once a second, it wakes a few times a second (not a thousand),
// and a stop signal ends it at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/player_harness.h"
#include "support/check_mode_off.h"
#include "support/child_process.h"

namespace {

using Child = test_support::ChildProcess;
using Clock = std::chrono::steady_clock;

std::string bin(const std::string& name) { return std::string(VESKO_BIN_DIR) + "/" + name; }

size_t count_of(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) n++;
  return n;
}

// Context switches (schedstat's third field) and CPU ticks (utime + stime)
// of every thread of pid but the main one (which reads the source).
struct ThreadCost {
  uint64_t switches = 0;
  uint64_t ticks = 0;
};
ThreadCost other_threads_cost(pid_t pid) {
  ThreadCost c;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
  std::unique_ptr<FILE, int (*)(FILE*)> ls(popen(("ls " + dir).c_str(), "r"), pclose);
  if (!ls) return c;
  char name[64];
  while (fscanf(ls.get(), "%63s", name) == 1) {
    if (std::to_string(pid) == name) continue;
    std::ifstream sched(dir + name + "/schedstat");
    uint64_t run = 0, wait = 0, switches = 0;
    if (sched >> run >> wait >> switches) c.switches += switches;
    std::ifstream stat(dir + name + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(all.substr(close + 2));
    std::string f;
    uint64_t ut = 0, st = 0;
    for (int i = 3; i <= 15 && fields >> f; i++) {
      if (i == 14) ut = std::stoull(f);
      if (i == 15) st = std::stoull(f);
    }
    c.ticks += ut + st;
  }
  return c;
}

struct IdleCase {
  const char* name;
  bool stdin_closed;  // standard input at its end, or a pipe kept open
};

class StationIdle : public ::testing::TestWithParam<IdleCase> {};

// The checking mode wakes the loop every 1 ms: these tests measure the
// loop as it runs, so their programs run without it.
using test_support::CheckModeOff;

TEST_P(StationIdle, KeepsItsPeriodsAndSleepsBetweenThem) {
  CheckModeOff plain;
  const std::string source = player_harness::source_ts(240);
  ASSERT_FALSE(source.empty()) << "ffmpeg could not make the source";
  const uint16_t bport = test_support::free_tcp_port();
  Child broker({bin("fake-broker"), "--port=" + std::to_string(bport)});
  ASSERT_TRUE(broker.wait_for("PORT", 5000));
  const uint16_t play = test_support::free_tcp_port();
  const int service = 30000 + static_cast<int>(getpid() % 20000);
  Child station({bin("vesko-station"), "-i", "123", "-b", "127.0.0.1", "127.0.0.1", std::to_string(bport),
                 std::to_string(service), "idle", source, std::to_string(play)});
  ASSERT_TRUE(station.started());
  if (GetParam().stdin_closed) station.close_stdin();
  ASSERT_TRUE(station.wait_for("[Stats]", 10000)) << station.output();

  // 20 s of status lines, each time stamped as it arrives, on the wall
  // clock that the lines follow (a machine's time service may set or slew
  // it against the monotonic clock: one run saw the lines 994 ms apart by
  // the monotonic clock, all on the wall clock's seconds).
  std::vector<std::chrono::system_clock::time_point> at;
  size_t seen = count_of(station.output(), "[Stats]");
  const ThreadCost first = other_threads_cost(station.pid());
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(20)) {
    const size_t n = count_of(station.output(), "[Stats]");
    for (; seen < n; seen++) at.push_back(std::chrono::system_clock::now());
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const ThreadCost last = other_threads_cost(station.pid());
  const double wakes = static_cast<double>(last.switches - first.switches) / 20.0;
  const double cpu = static_cast<double>(last.ticks - first.ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / 20.0;
  printf("[ %s ] run thread: %.1f wake-ups/s, %.4f CPU-s/s, %zu status lines\n", GetParam().name, wakes, cpu,
         at.size());
  EXPECT_GE(at.size(), 19u);
  EXPECT_LE(at.size(), 21u);
  // Each line comes 1,000 to 1,010 ms after the one before. A line is seen
  // here a little after it is written (this reader's own delays on a busy
  // machine), so each is held against the schedule from the first, not
  // against its neighbour: line i lies between i x 1,000 and i x 1,010 ms
  // after the first, within 20 ms for the reading.
  for (size_t i = 1; i < at.size(); i++) {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(at[i] - at[0]).count();
    const int64_t k = static_cast<int64_t>(i);
    EXPECT_GE(since, k * 1000000 - 20000) << "line " << i;
    EXPECT_LE(since, k * 1010000 + 20000) << "line " << i;
  }
  // A loop that turns every 1 ms wakes some 900 times a second.
  EXPECT_LE(wakes, 30.0);

  // A stop signal wakes the loop at once.
  const auto sent = Clock::now();
  station.signal(SIGTERM);
  while (station.output().find("[Stop]") == std::string::npos && Clock::now() - sent < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
  printf("[ %s ] [Stop] %.2f ms after SIGTERM\n", GetParam().name, static_cast<double>(took) / 1000.0);
  EXPECT_LE(took, 20000);
  EXPECT_EQ(station.wait_exit(15000), 0) << station.output();
}

INSTANTIATE_TEST_SUITE_P(Inputs, StationIdle,
                         ::testing::Values(IdleCase{"stdin-open", false}, IdleCase{"stdin-at-end", true}),
                         [](const ::testing::TestParamInfo<IdleCase>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace

namespace {

// A client in "init" mode with no channel: its engine thread sleeps in one
// wait on its command sources (the commands themselves are held by the
// client's program tests) and a stop signal ends it.
class ClientInitIdle : public ::testing::TestWithParam<IdleCase> {};

TEST_P(ClientInitIdle, SleepsUntilACommandComes) {
  CheckModeOff plain;
  const uint16_t serv = test_support::free_tcp_port();
  const uint16_t play = test_support::free_tcp_port();
  Child client({bin("vesko"), "init", std::to_string(serv), std::to_string(play)});
  ASSERT_TRUE(client.started());
  if (GetParam().stdin_closed) client.close_stdin();
  ASSERT_TRUE(client.wait_for("[Inited]", 10000)) << client.output();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Every thread here: the engine thread is the main one.
  auto switches = [&]() {
    std::ifstream f("/proc/" + std::to_string(client.pid()) + "/schedstat");
    uint64_t run = 0, wait = 0, n = 0;
    f >> run >> wait >> n;
    return n;
  };
  const uint64_t first = switches();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double wakes = static_cast<double>(switches() - first) / 10.0;
  printf("[ %s ] init client: %.1f wake-ups/s\n", GetParam().name, wakes);
  // The 50 ms command steps woke it 20 times a second.
  EXPECT_LE(wakes, 10.0);
  const auto sent = Clock::now();
  client.signal(SIGTERM);
  EXPECT_NE(client.wait_exit(5000), -1000);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  printf("[ %s ] exit %lld ms after SIGTERM\n", GetParam().name, static_cast<long long>(took));
}

INSTANTIATE_TEST_SUITE_P(Inputs, ClientInitIdle,
                         ::testing::Values(IdleCase{"stdin-open", false}, IdleCase{"stdin-at-end", true}),
                         [](const ::testing::TestParamInfo<IdleCase>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace

namespace {

// A client carrying a channel: its loop sleeps while nothing is due, with
// standard input at its end, and neither a player nor a peer that stops
// reading (nor a player that half-closes its side) makes it spin.
uint64_t process_switches(pid_t pid) {
  uint64_t total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
  std::unique_ptr<FILE, int (*)(FILE*)> ls(popen(("ls " + dir).c_str(), "r"), pclose);
  if (!ls) return 0;
  char name[64];
  while (fscanf(ls.get(), "%63s", name) == 1) {
    std::ifstream sched(dir + name + "/schedstat");
    uint64_t run = 0, wait = 0, switches = 0;
    if (sched >> run >> wait >> switches) total += switches;
  }
  return total;
}

double wakes_over(pid_t pid, int seconds) {
  const uint64_t first = process_switches(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return static_cast<double>(process_switches(pid) - first) / seconds;
}

// A connection to 127.0.0.1:port with a small receive buffer (so that a
// reader that stops fills it soon), with `request` sent; -1 on failure.
int open_player(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// The whole answer of a short HTTP request to 127.0.0.1:port.
std::string http_get(uint16_t port, const std::string& path) {
  const int fd = open_player(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (fd < 0) return "";
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fd);
  return all;
}

TEST(ClientChannelIdle, SleepsWithStalledPlayersAndPeers) {
  CheckModeOff plain;
  const std::string source = player_harness::source_ts(240);
  ASSERT_FALSE(source.empty()) << "ffmpeg could not make the source";
  const uint16_t bport = test_support::free_tcp_port();
  Child broker({bin("fake-broker"), "--port=" + std::to_string(bport), "--internal-from-source=2"});
  ASSERT_TRUE(broker.wait_for("PORT", 5000));
  const int sport = 30000 + static_cast<int>(getpid() % 10000) + 5000;
  const uint16_t splay = test_support::free_tcp_port();
  Child station({bin("vesko-station"), "-T", "-i", "1000", "-b", "127.0.0.1", "127.0.0.1", std::to_string(bport),
                 std::to_string(sport), "idle", source, std::to_string(splay)});
  ASSERT_TRUE(station.wait_for("[Stats]", 15000)) << station.output();
  const std::string address = "http://127.0.0.1:" + std::to_string(bport) + "/1000";
  const uint16_t aplay = test_support::free_tcp_port(), bplay = test_support::free_tcp_port();
  Child a({bin("vesko"), address, std::to_string(sport + 100), std::to_string(aplay)});
  Child b({bin("vesko"), address, std::to_string(sport + 200), std::to_string(bplay)});
  ASSERT_TRUE(a.started() && b.started());
  a.close_stdin();
  ASSERT_TRUE(a.wait_for("[Prepared]: http://127.0.0.1", 60000)) << a.output();
  ASSERT_TRUE(b.wait_for("[Prepared]: http://127.0.0.1", 60000)) << b.output();
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // The bound: a loop that turns every 1 ms wakes some 900 times a second;
  // one that wakes for its blocks, maps and timers a small part of that.
  constexpr double kMostWakes = 300.0;
  struct Phase {
    const char* name;
    double wakes;
  };
  std::vector<Phase> phases;
  phases.push_back({"carrying the channel, standard input at its end", wakes_over(a.pid(), 6)});

  // A player that takes its stream's head and then stops reading.
  const int stalled = open_player(aplay, "GET /mpegts_live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_GE(stalled, 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  phases.push_back({"a player that stopped reading", wakes_over(a.pid(), 6)});
  close(stalled);

  // A segment player that half-closes its side after the request and does
  // not read: its descriptor stays readable (the end of its input) while
  // the answer waits for room.
  const std::string list = http_get(aplay, "/1000/index.m3u8");
  const size_t seg = list.find("hls-seg-");
  ASSERT_NE(seg, std::string::npos) << list;
  const std::string name = list.substr(seg, list.find('\n', seg) - seg);
  const int half = open_player(aplay, "GET /1000/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_GE(half, 0);
  shutdown(half, SHUT_WR);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  phases.push_back({"a half-closed player that does not read", wakes_over(a.pid(), 6)});
  close(half);

  // A peer that stops reading: the second client, stopped.
  kill(b.pid(), SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  phases.push_back({"a peer that stopped reading", wakes_over(a.pid(), 6)});
  kill(b.pid(), SIGCONT);

  for (const Phase& p : phases) {
    printf("[ client ] %s: %.1f wake-ups/s\n", p.name, p.wakes);
    EXPECT_LE(p.wakes, kMostWakes) << p.name;
  }
  // Still carrying it.
  EXPECT_TRUE(a.wait_for("[Stats]", 5000));
  a.signal(SIGTERM);
  b.signal(SIGTERM);
  EXPECT_NE(a.wait_exit(15000), -1000);
  EXPECT_NE(b.wait_exit(15000), -1000);
  station.write_stdin("quit\n");
  EXPECT_NE(station.wait_exit(15000), -1000);
}

}  // namespace

namespace {

// Voluntary context switches (the times a thread slept) of every thread of
// pid but the main one, which in a station reads the source.
uint64_t run_threads_sleeps(pid_t pid) {
  uint64_t total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
  std::unique_ptr<FILE, int (*)(FILE*)> ls(popen(("ls " + dir).c_str(), "r"), pclose);
  if (!ls) return 0;
  char name[64];
  while (fscanf(ls.get(), "%63s", name) == 1) {
    if (std::to_string(pid) == name) continue;
    std::ifstream status(dir + name + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
  }
  return total;
}

// Reads the plain stream of the play port at `port` until `stop`; the bytes
// it got.
uint64_t read_live(uint16_t port, const std::atomic<bool>& stop) {
  const int fd = player_harness::connect_local(port);
  if (fd < 0) return 0;
  const char get[] = "GET /mpegts_live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  send(fd, get, sizeof get - 1, MSG_NOSIGNAL);
  uint64_t bytes = 0;
  char buf[65536];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    bytes += static_cast<uint64_t>(n);
  }
  close(fd);
  return bytes;
}

// A station with no peer serving one player that takes its stream: the
// player's blocks go out in the turns of the window steps that bring them,
// and nothing of the player's own wakes the run loop (its look at the
// player's progress woke it four times a second).
TEST(StationPlayerIdle, APlayerThatTakesTheStreamAddsNoWakeUpsOfItsOwn) {
  CheckModeOff plain;
  const std::string source = player_harness::source_ts(240);
  ASSERT_FALSE(source.empty()) << "ffmpeg could not make the source";
  const uint16_t bport = test_support::free_tcp_port();
  Child broker({bin("fake-broker"), "--port=" + std::to_string(bport)});
  ASSERT_TRUE(broker.wait_for("PORT", 5000));
  const uint16_t play = test_support::free_tcp_port();
  const int service = 30000 + static_cast<int>(getpid() % 20000) + 7;
  Child station({bin("vesko-station"), "-i", "124", "-b", "127.0.0.1", "127.0.0.1", std::to_string(bport),
                 std::to_string(service), "idle", source, std::to_string(play)});
  ASSERT_TRUE(station.wait_for("[Stats]", 10000)) << station.output();
  // Until a player gets the stream (the window holds a segment to start at).
  bool served = false;
  for (int i = 0; i < 120 && !served; i++) {
    std::atomic<bool> stop{false};
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      stop = true;
    });
    served = read_live(play, stop) > 50000;
    t.join();
  }
  ASSERT_TRUE(served) << "no player got the stream";
  // Spans without a player and with one, in turn.
  constexpr int kSpan = 6;
  std::vector<double> without, with;
  for (int i = 0; i < 3; i++) {
    const bool player = i % 2 == 1;
    std::atomic<bool> stop{false};
    uint64_t got = 0;
    std::thread reader;
    if (player) reader = std::thread([&] { got = read_live(play, stop); });
    // (A new player gets its first blocks at once.)
    std::this_thread::sleep_for(std::chrono::seconds(player ? 2 : 1));
    const uint64_t first = run_threads_sleeps(station.pid());
    std::this_thread::sleep_for(std::chrono::seconds(kSpan));
    const double sleeps = static_cast<double>(run_threads_sleeps(station.pid()) - first) / kSpan;
    stop = true;
    if (player) {
      reader.join();
      EXPECT_GT(got, 200000u) << "the player did not get the stream";
    }
    (player ? with : without).push_back(sleeps);
    printf("[ station ] %s: run thread %.1f wake-ups/s\n", player ? "one player taking the stream" : "no player",
           sleeps);
  }
  EXPECT_LE(with[0], (without[0] + without[1]) / 2 + 1.5) << "the player woke the loop on its own";
  station.write_stdin("quit\n");
  EXPECT_NE(station.wait_exit(15000), -1000);
}

}  // namespace
