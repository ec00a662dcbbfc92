// Clients that join a running channel just after the engine clock wraps.
//
// The engine clock is the wall clock's milliseconds in 32 bits (plus the
// network offset), so a running channel crosses 2^32 every 49.7 days. Here
// the fake broker, the station and the clients all run under libfaketime
// with one offset, chosen so that the wrap comes a few seconds after the
// station's "[Prepared]"; five clients then join one after the other, 10 to
// 34 s after the wrap, while the station's window still holds blocks cut
// before it. Each client's "[Prepared]" comes within 3 s of its start, and
// a player opened at that moment reads the stream without a gap. The same
// run without libfaketime (the wrap replaced by a point in the run at the
// same place) is its control and meets the same bounds. Over TCP and over
// reliable UDP; the four runs (some 100 s each, mostly waiting for the
// station's window) go side by side.
//
// Just past the wrap a client's window, taken from its engine time, began
// in a numbering one wrap (2^32 ms / block time) behind the station's,
// which had counted on; its first buffer map went out with it before the
// station's could re-anchor it, the station found no overlap and dropped
// the link, and the client held the station as a dropped peer until the
// station dialled it. Before the mend the first client prepared after 6.1
// to 19.6 s in 14 of 14 runs (both transports, load 3 to 20 on 8 cores)
// and the second after 6.1 to 13.6 s in 10 of 12; since, in 13 runs,
// every client within 0.2 s, as in the control, with gaps of at most 1.0 s.
//
// libfaketime: LD_PRELOAD of libfaketimeMT.so.1, FAKETIME="+<seconds>",
// FAKETIME_DONT_FAKE_MONOTONIC=1 (the engine clock tells a step of the
// wall clock from a pause with CLOCK_MONOTONIC, which must stay true).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/player_harness.h"
#include "support/child_process.h"
#include "support/fake_broker_process.h"

using namespace player_harness;

namespace {

using Proc = test_support::ChildProcess;
using Clock = std::chrono::steady_clock;
using test_support::free_tcp_port;

std::string bin(const std::string& name) { return std::string(VESKO_BIN_DIR) + "/" + name; }

// The optimised build's programs when VESKO_SWARM_BIN names them (CI, whose
// tests run under the sanitizers), else this build's.
std::string timed_bin(const std::string& name) {
  const char* other = getenv("VESKO_SWARM_BIN");
  if (other == nullptr || *other == '\0') return bin(name);
  const std::string dirs = other;
  return dirs.substr(0, dirs.find(':')) + "/" + name;
}

// libfaketime's multithreaded library, or "" when it is not installed.
std::string faketime_library() {
  std::vector<std::string> dirs;
  const std::string arch = run_capture("uname -m 2>/dev/null");
  if (!arch.empty()) dirs.push_back("/usr/lib/" + arch.substr(0, arch.find('\n')) + "-linux-gnu/faketime");
  dirs.insert(dirs.end(), {"/usr/lib/faketime", "/usr/local/lib/faketime", "/usr/lib64/faketime"});
  for (const auto& d : dirs) {
    const std::string path = d + "/libfaketimeMT.so.1";
    if (access(path.c_str(), R_OK) == 0) return path;
  }
  return "";
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What a player of /mpegts_live saw from its opening: the time to its first
// body byte, the longest time without one after that, the seconds played.
struct PlayRecord {
  double first_byte = -1;
  double longest_gap = 0;
  double played = 0;
  int cc_breaks = 0;
};

PlayRecord play_for(uint16_t port, double seconds) {
  PlayRecord rec;
  const auto opened = Clock::now();
  const int fd = connect_local(port);
  if (fd < 0) return rec;
  const std::string req = "GET /mpegts_live HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return rec;
  }
  std::array<int, 0x2000> last_cc;
  last_cc.fill(-1);
  std::string pending;
  bool in_body = false;
  Clock::time_point first{}, last{};
  bool any = false;
  for (;;) {
    const auto now = Clock::now();
    if (any) {
      rec.longest_gap = std::max(rec.longest_gap, std::chrono::duration<double>(now - last).count());
      rec.played = std::chrono::duration<double>(now - first).count();
      if (rec.played >= seconds) break;
    } else if (now - opened > std::chrono::seconds(30)) {
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    if (!in_body) {
      const size_t end = pending.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      pending.erase(0, end + 4);
      in_body = true;
    }
    if (pending.empty()) continue;
    if (!any) {
      any = true;
      first = Clock::now();
      rec.first_byte = std::chrono::duration<double>(first - opened).count();
    }
    last = Clock::now();
    size_t at = 0;
    for (; pending.size() - at >= 188; at += 188) {
      const auto* pk = reinterpret_cast<const uint8_t*>(pending.data() + at);
      if (pk[0] != 0x47) {
        rec.cc_breaks++;
        continue;
      }
      const unsigned pid = ((pk[1] & 0x1Fu) << 8) | pk[2];
      const unsigned afc = (pk[3] >> 4) & 3, cc = pk[3] & 15;
      if (pid < 0x100 || !(afc & 1)) continue;
      const bool discontinuity = (afc & 2) && pk[4] > 0 && (pk[5] & 0x80);
      const int before = last_cc[pid];
      if (!discontinuity && before >= 0 && cc != static_cast<unsigned>(before) &&
          cc != ((static_cast<unsigned>(before) + 1) & 15))
        rec.cc_breaks++;
      last_cc[pid] = static_cast<int>(cc);
    }
    pending.erase(0, at);
  }
  close(fd);
  return rec;
}

// Sets the environment that every program started after it inherits, and
// takes it back at the end of the scope.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    const char* before = getenv(name);
    saved_.push_back({name, before ? before : "", before != nullptr});
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) setenv(it->name.c_str(), it->value.c_str(), 1);
      else unsetenv(it->name.c_str());
    }
  }

 private:
  struct Saved {
    std::string name, value;
    bool had;
  };
  std::vector<Saved> saved_;
};

constexpr int kClients = 5;
constexpr double kFirstJoinS = 10;   // the first client starts this long after the wrap
constexpr double kJoinSpacingS = 6;  // and the next ones this far apart (the last at 34 s)
constexpr double kPreparedBoundS = 3;
constexpr double kGapBoundS = 1.5;
constexpr double kFirstByteBoundS = 4;
constexpr double kPlayS = 8;
// The station prints "[Prepared]" some 46 s after its start (91 blocks of
// 498 ms); the wrap comes this long after the station's start.
constexpr double kWrapLeadS = 56;

struct ClientRecord {
  double prepared = -1;  // s from the client's start to its "[Prepared]"
  double join_after_wrap = 0;
  PlayRecord play;
};

void wrap_channel(bool tcp, bool faked) {
  if (system("command -v ffmpeg >/dev/null") != 0) GTEST_SKIP() << "ffmpeg not installed";
  const std::string lib = faketime_library();
  if (faked && lib.empty()) {
    const char* ci = getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "libfaketime is not installed (tools/bootstrap installs it)";
    GTEST_SKIP() << "libfaketime is not installed (the faketime package): the run across the clock's wrap needs it";
  }
  srand(static_cast<unsigned>(getpid()));
  const std::string src = source_ts(240);
  ASSERT_FALSE(src.empty()) << "ffmpeg could not make the source";

  // The wrap at kWrapLeadS from now: the engine clock is the low 32 bits of
  // the wall clock's milliseconds (the station's offset is 1 ms without a
  // time service), so the faked wall clock must then stand on a multiple of
  // 2^32 ms.
  ScopedEnv env;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const uint64_t real_ms = static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
  const auto t0 = Clock::now();
  const uint64_t aim = real_ms + static_cast<uint64_t>(kWrapLeadS * 1000);
  const uint64_t next_wrap = (aim / (uint64_t(1) << 32) + 1) * (uint64_t(1) << 32);
  const uint64_t shift_s = (next_wrap - aim) / 1000;
  // Where the wrap falls on this process's monotonic clock.
  const double wrap_at = kWrapLeadS + static_cast<double>((next_wrap - aim) % 1000) / 1000.0;
  if (faked) {
    env.set("LD_PRELOAD", lib);
    env.set("FAKETIME", "+" + std::to_string(shift_s));
    env.set("FAKETIME_DONT_FAKE_MONOTONIC", "1");
    // The sanitizer runtime wants to come first among the libraries.
    const char* asan = getenv("ASAN_OPTIONS");
    env.set("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0");
  }
  const std::vector<std::string> transport = tcp ? std::vector<std::string>{"-T"} : std::vector<std::string>{};

  FakeBroker broker({"--conformance=1", "--internal-from-source=2"});
  ASSERT_TRUE(broker.ok());
  const std::string service = std::to_string(30000 + rand() % 15000);
  std::vector<std::string> station_argv{timed_bin("vesko-station")};
  station_argv.insert(station_argv.end(), transport.begin(), transport.end());
  station_argv.insert(station_argv.end(), {"-i", "4242", "-b", "127.0.0.1", "127.0.0.1", std::to_string(broker.port()),
                                           service, "wrap", src, std::to_string(free_tcp_port())});
  Proc station(station_argv);
  ASSERT_TRUE(station.started());
  ASSERT_TRUE(station.wait_for("[Prepared]", 80000)) << station.output().substr(0, 3000);
  const double station_prepared = seconds_since(t0);
  ASSERT_LT(station_prepared, wrap_at + kFirstJoinS - 1)
      << "the station prepared " << station_prepared - wrap_at << " s after the wrap: the machine is too slow";
  if (faked) {
    const std::string date = run_capture("date -u '+%Y-%m-%d %H:%M:%S' 2>/dev/null");
    std::printf("[ clock wrap ] programs run at %s UTC (+%llu s); the wrap %.1f s after the station's \"[Prepared]\"\n",
                date.substr(0, date.find('\n')).c_str(), static_cast<unsigned long long>(shift_s),
                wrap_at - station_prepared);
  }

  // Each client starts on its own schedule, whatever the others do.
  const std::string address = broker.url() + "/4242";
  std::vector<std::unique_ptr<Proc>> clients(kClients);
  std::vector<ClientRecord> records(kClients);
  std::vector<std::thread> runs;
  for (int i = 0; i < kClients; i++) {
    const std::string service = std::to_string(45000 + 1000 * i + rand() % 1000);
    runs.emplace_back([&, i, service] {
      const double wait = wrap_at + kFirstJoinS + kJoinSpacingS * i - seconds_since(t0);
      if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
      const uint16_t play = free_tcp_port();
      std::vector<std::string> argv{timed_bin("vesko")};
      argv.insert(argv.end(), transport.begin(), transport.end());
      argv.insert(argv.end(), {address, service, std::to_string(play)});
      const auto started = Clock::now();
      records[i].join_after_wrap = seconds_since(t0) - wrap_at;
      clients[i] = std::make_unique<Proc>(argv);
      Proc& c = *clients[i];
      while (c.output().find("[Prepared]") == std::string::npos && seconds_since(started) < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (c.output().find("[Prepared]") == std::string::npos) return;
      records[i].prepared = seconds_since(started);
      records[i].play = play_for(play, kPlayS);
    });
  }
  for (auto& t : runs) t.join();

  const char* name = faked ? "across the wrap" : "control";
  for (int i = 0; i < kClients; i++) {
    const ClientRecord& r = records[i];
    std::printf("[ clock wrap ] %s %s client %d at %+.1f s: \"[Prepared]\" after %.2f s, first byte %.2f s later, "
                "longest gap %.2f s, %.1f s played, %d continuity breaks\n",
                tcp ? "tcp" : "rudp", name, i, r.join_after_wrap, r.prepared, r.play.first_byte, r.play.longest_gap,
                r.play.played, r.play.cc_breaks);
    ASSERT_NE(clients[i], nullptr);
    const std::string out = clients[i]->output();
    const std::string tail = out.substr(out.size() > 2500 ? out.size() - 2500 : 0);
    EXPECT_GE(r.prepared, 0) << "client " << i << " never prepared:\n" << tail;
    EXPECT_LE(r.prepared, kPreparedBoundS) << "client " << i << ":\n" << tail;
    EXPECT_GE(r.play.first_byte, 0) << "client " << i << "'s player got nothing";
    EXPECT_LE(r.play.first_byte, kFirstByteBoundS) << "client " << i;
    EXPECT_GE(r.play.played, kPlayS) << "client " << i << ":\n" << tail;
    EXPECT_LE(r.play.longest_gap, kGapBoundS) << "client " << i;
    EXPECT_EQ(r.play.cc_breaks, 0) << "client " << i;
  }
  EXPECT_EQ(broker.failures(), 0);
}

}  // namespace

struct WrapCase {
  bool tcp;
  bool faked;
};

void PrintTo(const WrapCase& c, std::ostream* os) {
  *os << (c.tcp ? "TCP" : "reliable UDP") << (c.faked ? ", across the wrap" : ", control");
}

class ClockWrapJoin : public ::testing::TestWithParam<WrapCase> {};

TEST_P(ClockWrapJoin, ClientsJoiningAfterTheWrapPrepareWithin3sAndPlayWithoutGaps) {
  wrap_channel(GetParam().tcp, GetParam().faked);
}

INSTANTIATE_TEST_SUITE_P(Channel, ClockWrapJoin,
                         ::testing::Values(WrapCase{true, true}, WrapCase{false, true}, WrapCase{true, false},
                                           WrapCase{false, false}),
                         [](const ::testing::TestParamInfo<WrapCase>& info) {
                           return std::string(info.param.tcp ? "Tcp" : "ReliableUdp") +
                                  (info.param.faked ? "AcrossTheWrap" : "Control");
                         });
