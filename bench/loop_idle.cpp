// What the programs' loops cost when they have little to do, beside a plain
// ffmpeg relay of the same stream, measured in one run on 127.0.0.1:
//   - a station on a generated ~1.7 Mbit/s source with no peer or player:
//     its run thread's CPU seconds per second and wake-ups per second (its
//     source thread printed apart), beside a client in "init" mode with no
//     channel;
//   - then, over TCP links (station -T) and over reliable UDP: a relaying
//     client with one player on its play port and a second client, and
//     `ffmpeg -re -i SRC -c copy -f mpegts -listen 1 http://...` serving the
//     same file to one reader, the same half minute: each program's CPU and
//     wake-ups, and the relaying client's CPU as a ratio to ffmpeg's.
// CPU comes from /proc/<pid>/task/*/stat (utime + stime), wake-ups from
// /proc/<pid>/task/*/schedstat (context switches). Google Benchmark's flags
// are ignored. VESKO_BENCH_SECONDS sets the length of each measurement
// (default 20); VESKO_BENCH_BIN names another build's program folder.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ts_source.h"
#include "tests/engine/player_harness.h"
#include "tests/support/child_process.h"

namespace {

using Proc = test_support::ChildProcess;
using test_support::free_tcp_port;

// The programs measured: this build's, or those in VESKO_BENCH_BIN (another
// build, run in turn with this one for a before-and-after figure).
std::string bin(const std::string& name) {
  const char* other = getenv("VESKO_BENCH_BIN");
  return std::string(other != nullptr && other[0] != '\0' ? other : VESKO_BIN_DIR) + "/" + name;
}

struct ThreadStat {
  uint64_t ticks = 0;
  uint64_t switches = 0;
};

// Per thread of pid: CPU ticks and context switches.
std::map<int, ThreadStat> sample(pid_t pid) {
  std::map<int, ThreadStat> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
  std::unique_ptr<FILE, int (*)(FILE*)> ls(popen(("ls " + dir + " 2>/dev/null").c_str(), "r"), pclose);
  if (!ls) return out;
  int tid = 0;
  while (fscanf(ls.get(), "%d", &tid) == 1) {
    ThreadStat s;
    std::ifstream sched(dir + std::to_string(tid) + "/schedstat");
    uint64_t run = 0, wait = 0;
    sched >> run >> wait >> s.switches;
    std::ifstream stat(dir + std::to_string(tid) + "/stat");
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
    s.ticks = ut + st;
    out[tid] = s;
  }
  return out;
}

struct Watched {
  std::string name;
  pid_t pid;
  std::map<int, ThreadStat> before;
};

struct Cost {
  double cpu = 0, wakes = 0;            // whole process
  double main_cpu = 0, main_wakes = 0;  // its main thread
};

Cost cost_of(const Watched& w, double secs, bool print) {
  const auto after = sample(w.pid);
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  Cost c;
  for (const auto& [tid, a] : after) {
    auto it = w.before.find(tid);
    const ThreadStat b = it != w.before.end() ? it->second : ThreadStat{};
    const double cpu = static_cast<double>(a.ticks - b.ticks) / hz / secs;
    const double wakes = static_cast<double>(a.switches - b.switches) / secs;
    c.cpu += cpu;
    c.wakes += wakes;
    if (tid == w.pid) {
      c.main_cpu = cpu;
      c.main_wakes = wakes;
    }
    if (print && (cpu > 0.0005 || wakes > 0.5))
      printf("    %-28s thread %-7d %s %.4f CPU-s/s %7.1f wake-ups/s\n", w.name.c_str(), tid,
             tid == w.pid ? "(main)" : "      ", cpu, wakes);
  }
  printf("  %-30s total %.4f CPU-s/s %7.1f wake-ups/s\n", w.name.c_str(), c.cpu, c.wakes);
  return c;
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

std::string prepared_address(Proc& p) {
  const std::string out = p.output();
  const size_t at = out.find("[Prepared]: ");
  if (at == std::string::npos) return "";
  const size_t end = out.find('\n', at);
  return out.substr(at + 12, end - at - 12);
}


}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const char* len = getenv("VESKO_BENCH_SECONDS");
  const double secs = len != nullptr && atof(len) > 0 ? atof(len) : 20.0;
  const std::string source = bench_source::relay_source();
  if (source.empty()) {
    fprintf(stderr, "loop_idle: ffmpeg could not make the source\n");
    return 1;
  }
  printf("loop idle: each measurement %.0f s; load average at start: ", secs);
  {
    std::ifstream la("/proc/loadavg");
    std::string l;
    std::getline(la, l);
    printf("%s\n", l.c_str());
  }
  int failures = 0;
  for (const char* mode : {"-T", ""}) {
    const bool tcp = mode[0] != '\0';
    printf("%s\n", tcp ? "over TCP links (station -T)" : "over reliable UDP");
    const uint16_t bport = free_tcp_port();
    Proc broker({bin("fake-broker"), "--port=" + std::to_string(bport), "--internal-from-source=2"});
    if (!broker.wait_for("PORT", 5000)) {
      fprintf(stderr, "loop_idle: the fake broker did not start\n");
      return 1;
    }
    const int sport = 30000 + static_cast<int>(getpid() % 10000) + (tcp ? 0 : 1000);
    const uint16_t splay = free_tcp_port();
    std::vector<std::string> st = {bin("vesko-station")};
    if (tcp) st.push_back("-T");
    for (const std::string& a : {std::string("-i"), std::string("1000"), std::string("-b"), std::string("127.0.0.1"),
                                 std::string("127.0.0.1"), std::to_string(bport), std::to_string(sport),
                                 std::string("bench"), source, std::to_string(splay)})
      st.push_back(a);
    Proc station(st);
    if (!station.wait_for("[Stats]", 15000)) {
      fprintf(stderr, "loop_idle: the station did not start\n%s\n", station.output().c_str());
      return 1;
    }
    const uint16_t iport = free_tcp_port();
    Proc idle_client({bin("vesko"), "init", std::to_string(iport), std::to_string(free_tcp_port())});
    sleep_s(3);
    // 1. Nothing to carry.
    Watched ws{"station (no peer, no player)", station.pid(), sample(station.pid())};
    Watched wi{"client in init mode", idle_client.pid(), sample(idle_client.pid())};
    sleep_s(secs);
    const Cost cs = cost_of(ws, secs, true);
    const Cost ci = cost_of(wi, secs, true);
    const double run_cpu = cs.cpu - cs.main_cpu, run_wakes = cs.wakes - cs.main_wakes;
    printf("  station run thread(s): %.4f CPU-s/s (target <= 0.005), %.1f wake-ups/s (target <= 30)\n", run_cpu,
           run_wakes);
    printf("  init client: %.4f CPU-s/s (target <= 0.002), %.1f wake-ups/s (target <= 10)\n", ci.cpu, ci.wakes);
    idle_client.stop();

    // 2. A relaying client with one player, a second client, and ffmpeg.
    const std::string address = "http://127.0.0.1:" + std::to_string(bport) + "/1000";
    const uint16_t aplay = free_tcp_port(), bplay = free_tcp_port();
    Proc a({bin("vesko"), address, std::to_string(sport + 100), std::to_string(aplay)});
    Proc b({bin("vesko"), address, std::to_string(sport + 200), std::to_string(bplay)});
    bool ready = false;
    for (int i = 0; i < 1200 && !ready; i++) {
      ready = !prepared_address(a).empty();
      if (!ready) sleep_s(0.1);
    }
    if (!ready) {
      fprintf(stderr, "loop_idle: the relaying client did not get ready\n%s\n", a.output().c_str());
      failures++;
      continue;
    }
    const std::string play_url = prepared_address(a);
    Proc player({"/usr/bin/curl", "-s", "-o", "/dev/null", play_url});
    const uint16_t fport = free_tcp_port();
    const std::string furl = "http://127.0.0.1:" + std::to_string(fport);
    Proc ffmpeg({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", source, "-c",
                 "copy", "-f", "mpegts", "-listen", "1", furl});
    sleep_s(1);
    Proc reader({"/usr/bin/curl", "-s", "--retry", "20", "--retry-connrefused", "--retry-delay", "0", "-o",
                 "/dev/null", furl});
    sleep_s(5);
    Watched wa{"relaying client with player", a.pid(), sample(a.pid())};
    Watched wb{"second client", b.pid(), sample(b.pid())};
    Watched wst{"station", station.pid(), sample(station.pid())};
    Watched wf{"ffmpeg -c copy relay", ffmpeg.pid(), sample(ffmpeg.pid())};
    sleep_s(secs);
    const Cost ca = cost_of(wa, secs, true);
    cost_of(wb, secs, false);
    cost_of(wst, secs, false);
    const Cost cf = cost_of(wf, secs, true);
    if (cf.cpu > 0) {
      printf("  relaying client / ffmpeg relay CPU: %.2fx (target <= 1.0x)\n", ca.cpu / cf.cpu);
    } else {
      fprintf(stderr, "loop_idle: the ffmpeg relay, the reference, took no CPU: it did not run\n");
      failures++;
    }
    reader.stop();
    ffmpeg.stop();
    player.stop();
    a.stop();
    b.stop();
    station.write_stdin("quit\n");
    station.stop(15000);
  }
  return failures == 0 ? 0 : 1;
}
