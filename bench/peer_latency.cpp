// How soon a running station answers a peer, on 127.0.0.1: a scripted peer
// (tests/support/scripted_peer.h) asks for one held block at a time and
// times the first piece of each, 200 requests per transport (TCP, reliable
// UDP, KCP; and TCP once more with Nagle's rule left on the peer's side, as
// the engine's own TCP sockets have it); then over reliable UDP, through a
// relay that drops the first copy of the station's first data command after
// each request, the time until that command goes again, over 200 drops.
// Prints p50, p99 and the worst against the goals: the first piece within
// 2 ms at p99 and never over 20 ms; a resend within its time-out + 2 ms at
// p99 (on loopback the time-out is about its 2-ms floor).
//
// VESKO_BENCH_BIN=<dir> also runs that build's station, first, so that two
// builds are set side by side in one run (the load is printed with each).
// Google Benchmark's flags are ignored.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/player_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/scripted_peer.h"

namespace {

namespace sp = scripted_peer;
using Proc = test_support::ChildProcess;
constexpr uint32_t kChannel = 123;

double loadavg() {
  std::ifstream f("/proc/loadavg");
  double v = 0;
  f >> v;
  return v;
}

void print_row(const char* what, const std::vector<double>& v, double goal_p99, double goal_most) {
  const double p99 = sp::percentile(v, 99), most = sp::percentile(v, 100);
  const bool met = !v.empty() && p99 <= goal_p99 && (goal_most <= 0 || most <= goal_most);
  char goal[64];
  if (goal_most > 0)
    snprintf(goal, sizeof goal, "p99 <= %.0f ms, worst <= %.0f ms", goal_p99, goal_most);
  else
    snprintf(goal, sizeof goal, "p99 <= %.0f ms", goal_p99);
  printf("    %-36s n %3zu  p50 %6.3f ms  p99 %6.3f ms  worst %6.3f ms  (goal %s: %s)\n", what, v.size(),
         sp::percentile(v, 50), p99, most, goal, met ? "met" : "NOT MET");
}

// One build's station: every figure, or false when it could not run.
bool run_build(const std::string& dir, const std::string& source) {
  printf("peer_latency: station from %s (load %.1f)\n", dir.c_str(), loadavg());
  const uint16_t bport = test_support::free_tcp_port();
  Proc broker({std::string(VESKO_BIN_DIR) + "/fake-broker", "--port=" + std::to_string(bport)});
  if (!broker.wait_for("PORT", 5000)) {
    printf("  the fake broker did not start\n");
    return false;
  }
  const uint16_t port = test_support::free_tcp_port();
  Proc station({dir + "/vesko-station", "-i", std::to_string(kChannel), "-b", "127.0.0.1", "127.0.0.1",
                std::to_string(bport), std::to_string(port), "latency", source,
                std::to_string(test_support::free_tcp_port())});
  if (!station.wait_for("[Stats]", 15000)) {
    printf("  the station did not start: %s\n", station.output().c_str());
    return false;
  }
  const auto until = sp::Clock::now() + std::chrono::seconds(60);
  bool ready = false;
  while (!ready && sp::Clock::now() < until) {
    sp::Link probe(sp::Transport::Tcp, port);
    sp::Bytes map;
    ready = probe.ok() && probe.join(kChannel, 0x31, &map) && sp::held_blocks(map).size() >= 30;
    if (!ready) std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  if (!ready) {
    printf("  the station held fewer than 30 blocks after a minute\n");
    return false;
  }
  sp::BlockPool pool;
  bool measured = true;  // false once a measurement could not be made
  struct Row {
    const char* name;
    sp::Transport t;
    bool nagle;
  };
  for (const Row& r : {Row{"first piece, tcp", sp::Transport::Tcp, false},
                       Row{"first piece, tcp (peer with Nagle)", sp::Transport::Tcp, true},
                       Row{"first piece, rudp", sp::Transport::Rudp, false},
                       Row{"first piece, kcp", sp::Transport::Kcp, false}}) {
    const sp::Figures f = sp::measure(r.t, port, kChannel, 200, 20, &pool, false, r.nagle);
    if (!f.failure.empty()) {
      printf("    %s: %s\n", r.name, f.failure.c_str());
      measured = false;
    }
    print_row(r.name, f.first_piece_ms, 2, 20);
  }
  const sp::Figures d = sp::measure(sp::Transport::Rudp, port, kChannel, 200, 20, &pool, true);
  if (!d.failure.empty()) {
    printf("    resend: %s\n", d.failure.c_str());
    measured = false;
  }
  print_row("rudp resend of a dropped first copy", d.resend_ms, 4, 0);
  printf("  load %.1f at the end\n", loadavg());
  station.signal(SIGTERM);
  station.wait_exit(10000);
  return measured;
}

}  // namespace

int main() {
  const std::string source = player_harness::source_ts(240);
  if (source.empty()) {
    printf("peer_latency: ffmpeg could not make the source; skipped\n");
    return 0;
  }
  // The loops are timed as they run, without the checking mode's 1-ms wake.
  unsetenv("VESKO_LOOP_CHECK");
  std::vector<std::string> dirs;
  if (const char* other = getenv("VESKO_BENCH_BIN"); other != nullptr && other[0] != '\0') dirs.push_back(other);
  dirs.push_back(VESKO_BIN_DIR);
  bool ok = true;
  for (const std::string& d : dirs) ok = run_build(d, source) && ok;
  return ok ? 0 : 1;
}
