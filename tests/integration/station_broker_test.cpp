// vesko-station against fake-broker on 127.0.0.1, started without -i: it
// registers (new_channel on its first turn), prints "[Start]: <internal
// port> <address the broker gave>", reports with peer_status 19 to 21 s
// later, and on "quit" sends del_channel; every body passes the broker's
// conformance check.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/player_harness.h"
#include "support/child_process.h"
#include "support/fake_broker_process.h"

namespace {

// vesko-station with its standard input on a pipe and its standard output
// collected (standard error stays the test's).
struct StationProcess : test_support::ChildProcess {
  explicit StationProcess(const std::vector<std::string>& argv) : ChildProcess(argv, false) {}
};
using test_support::free_tcp_port;
inline uint16_t free_port() { return free_tcp_port(); }

using Clock = std::chrono::steady_clock;

// The text of member `key` in a compact JSON body ("" when absent).
std::string member(const std::string& body, const std::string& key) {
  std::string k = "\"" + key + "\":\"";
  size_t p = body.find(k);
  if (p == std::string::npos) return "";
  p += k.size();
  return body.substr(p, body.find('"', p) - p);
}

TEST(StationBroker, RegistersStartsReportsAndDeregisters) {
  const std::string station_bin = std::string(VESKO_BIN_DIR) + "/vesko-station";
  ASSERT_EQ(access(station_bin.c_str(), X_OK), 0) << "vesko-station is not built";
  const std::string src = player_harness::source_ts(60);
  ASSERT_FALSE(src.empty()) << "ffmpeg could not make the source";
  FakeBroker fb({"--conformance=1"});
  ASSERT_TRUE(fb.ok());
  const uint16_t service = static_cast<uint16_t>(30000 + getpid() % 20000);
  const uint16_t play = free_port();
  StationProcess st({station_bin, "-b", "127.0.0.1", "127.0.0.1",
                     std::to_string(fb.port()), std::to_string(service), "broker test", src,
                     std::to_string(play)});
  ASSERT_TRUE(st.started());

  // "[Start]" after the registration's answer.
  Clock::time_point started;
  std::string start_line;
  for (int i = 0; i < 300; ++i) {
    std::string out = st.output();
    size_t p = out.find("[Start]: ");
    if (p != std::string::npos && out.find('\n', p) != std::string::npos) {
      started = Clock::now();
      start_line = out.substr(p, out.find('\n', p) - p);
      break;
    }
    usleep(50000);
  }
  ASSERT_FALSE(start_line.empty()) << st.output().substr(0, 4000);
  auto reg = fb.bodies("new_channel");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(member(reg[0], "quick_channel"), "1");
  EXPECT_EQ(member(reg[0], "channel_id"), "0");
  EXPECT_EQ(member(reg[0], "channel_name"), "broker test");
  const std::string internal_port = member(reg[0], "internal_port");
  // The broker issued channel id 1 and its address names it.
  EXPECT_EQ(start_line, "[Start]: " + internal_port + " " + fb.url() + "/1");

  // The first peer_status about 20 s after the loop began.
  std::vector<std::string> status;
  while (Clock::now() - started < std::chrono::seconds(23)) {
    status = fb.bodies("peer_status");
    if (!status.empty()) break;
    usleep(100000);
  }
  double after = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_EQ(status.size(), 1u) << "no peer_status within 23 s";
  EXPECT_GE(after, 18.0);
  EXPECT_LE(after, 22.5);
  EXPECT_EQ(member(status[0], "channel_id"), "1");
  EXPECT_EQ(member(status[0], "role"), "originator");
  EXPECT_EQ(member(status[0], "get_peers"), "1");  // the first turn already asks for peers

  // "quit" ends the loop; del_channel goes out before the process ends.
  st.write_stdin("quit\n");
  EXPECT_EQ(st.wait_exit(20000), 0) << st.output().substr(0, 4000);
  auto del = fb.bodies("del_channel");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(member(del[0], "channel_id"), "1");
  EXPECT_NE(st.output().find("[Stop]: "), std::string::npos);

  std::string report;
  EXPECT_EQ(fb.failures(&report), 0) << report;
  EXPECT_EQ(fb.stop(), 0);
}

}  // namespace
