// A station out of descriptors: under a limit of 40 open files, 400
// connection attempts on its service port. accept fails with EMFILE while
// the connections stay queued; the listeners must rest rather than make the
// run loop spin, and the station must serve again once the connections are
// gone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/player_harness.h"
#include "support/child_process.h"

using namespace player_harness;

namespace {

using Child = test_support::ChildProcess;
using test_support::free_tcp_port;
using test_support::process_cpu_seconds;

std::string bin(const std::string& name) { return std::string(VESKO_BIN_DIR) + "/" + name; }

int connect_nonblocking(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// The play port answers an HTTP request with an HTTP status line.
bool play_port_answers(uint16_t port) {
  std::string head = run_capture("curl -s -i --max-time 2 -o - http://127.0.0.1:" + std::to_string(port) +
                                 "/123/index.m3u8 | head -c 9");
  return head.rfind("HTTP/1.", 0) == 0;
}

TEST(DescriptorExhaustion, StationRestsItsListenersAndServesAgain) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is missing";
  const std::string src = source_ts(60);
  ASSERT_FALSE(src.empty()) << "ffmpeg could not make the source";
  const uint16_t bport = free_tcp_port();
  Child broker({bin("fake-broker"), "--port=" + std::to_string(bport)});
  ASSERT_TRUE(broker.wait_for("PORT", 5000));
  const uint16_t play = free_tcp_port();
  const uint16_t service = free_tcp_port();
  Child station({"/usr/bin/prlimit", "--nofile=40:40", bin("vesko-station"), "-i", "123", "-b", "127.0.0.1",
                 "127.0.0.1", std::to_string(bport), std::to_string(service), "emfile", src,
                 std::to_string(play)});
  ASSERT_TRUE(station.wait_for("[Stats]: ", 20000)) << station.output();
  ASSERT_TRUE(play_port_answers(play)) << station.output();

  const double idle0 = process_cpu_seconds(station.pid());
  sleep(2);
  const double idle = process_cpu_seconds(station.pid()) - idle0;

  std::vector<int> flood;
  for (int i = 0; i < 400; i++) flood.push_back(connect_nonblocking(service));
  sleep(1);
  const double cpu0 = process_cpu_seconds(station.pid());
  sleep(10);
  const double busy = process_cpu_seconds(station.pid()) - cpu0;
  std::printf("station CPU: idle %.2f s per 2 s, with 400 connections at a limit of 40: %.2f s per 10 s\n",
              idle, busy);
  // A spinning loop takes a whole core (10 s and more); a resting one costs
  // about what the idle loop costs, which on a loaded machine or in a
  // sanitized build is itself above a second per 10 s.
  const double idle_per_10s = idle * 5;
  EXPECT_LT(busy, 1.0 + 2.0 * idle_per_10s);
  EXPECT_LT(busy, 5.0);

  for (int fd : flood) close(fd);
  bool serves = false;
  for (int i = 0; i < 20 && !serves; i++) {
    serves = play_port_answers(play);
    if (!serves) usleep(250000);
  }
  EXPECT_TRUE(serves);
  station.write_stdin("quit\n");
  EXPECT_TRUE(station.wait_for("[Stop]: ", 15000)) << station.output();
}

}  // namespace
