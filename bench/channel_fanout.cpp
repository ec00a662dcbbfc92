// Whole-process benchmark of one channel on 127.0.0.1 over TCP: the fake
// broker, one station on a generated H.264 + AAC source and N clients,
// started together. For each N it prints, over the measured seconds:
//   - per client: its download and upload as multiples of the stream's
//     rate, its CPU time per second of stream, the time from its start to
//     the first byte on its play port, the gaps its player saw (transport
//     stream continuity breaks, stalls over 3 s, lost connections), and the
//     bytes it received from each link (the station's and each peer's),
//     read from the kernel's counters of its TCP connections twice a
//     second (a link's last half second before it closes is not seen);
//   - the most links the station held at once, against its max_links of
//     15. The joining link is counted: a station that holds 15 links turns
//     the next plain peer away with -44 and a peer list, so 15 is the most
//     it holds. Clients that never held a link to the station were turned
//     away and played through their peers;
//   - the station's upload as a multiple of the stream's rate, against the
//     clients' combined download.
// The small form (the default, what tools/run-bench runs) runs N = 16 for
// a short measure; --full runs N = 1, 4, 8 and 16 one after the other on
// the same station, each measured longer. The exit status is 1 when the
// station held more than max_links links. Google Benchmark's flags are
// ignored.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/engine/player_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/swarm_lab.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The broker, the station and the clients: output gathered (standard error
// with it), stopped by SIGTERM and, after 5 s, SIGKILL.
using Proc = test_support::ChildProcess;
using test_support::free_tcp_port;
using test_support::process_cpu_seconds;

// The mean of one field (1-based, after the tag) of the "[Stats]" lines
// printed after `skip` bytes of output.
double stats_mean(const std::string& out, size_t skip, int field) {
  double sum = 0;
  int n = 0;
  std::istringstream in(out.size() > skip ? out.substr(skip) : std::string());
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("[Stats]: ", 0) != 0) continue;
    std::istringstream w(line.substr(9));
    std::string v;
    for (int i = 1; i <= field && w >> v; i++)
      if (i == field) {
        sum += atof(v.c_str());
        n++;
      }
  }
  return n ? sum / n : 0;
}

// The established TCP connections on 127.0.0.1 as the kernel counts them
// (ss -tinp): local and remote port, the owning process and the payload
// bytes received so far.
struct TcpConn {
  uint16_t local = 0, remote = 0;
  pid_t pid = 0;
  uint64_t received = 0;
};

std::vector<TcpConn> tcp_connections() {
  std::vector<TcpConn> out;
  FILE* f = popen("ss -tinpH state established src 127.0.0.1 2>/dev/null", "r");
  if (f == nullptr) return out;
  char line[4096];
  while (fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    if (l.find("users:((") != std::string::npos) {
      std::istringstream w(l);
      std::string rq, sq, local, remote;
      w >> rq >> sq >> local >> remote;
      TcpConn c;
      c.local = static_cast<uint16_t>(atoi(local.substr(local.rfind(':') + 1).c_str()));
      c.remote = static_cast<uint16_t>(atoi(remote.substr(remote.rfind(':') + 1).c_str()));
      size_t p = l.find("pid=");
      c.pid = p != std::string::npos ? atoi(l.c_str() + p + 4) : 0;
      out.push_back(c);
    } else if (!out.empty()) {
      size_t p = l.find("bytes_received:");
      if (p != std::string::npos) out.back().received = strtoull(l.c_str() + p + 15, nullptr, 10);
    }
  }
  pclose(f);
  return out;
}

// What one client's player sees on /mpegts_live: the time of its first
// body byte, the bytes, continuity breaks of the elementary streams, stalls
// (no byte for over 3 s once playing) and connections lost once playing.
struct PlayWatch {
  std::atomic<bool> stop{false};
  std::atomic<double> first_byte{-1};
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> cc_breaks{0}, stalls{0}, lost{0};
  std::thread thread;
};

// Plays /mpegts_live over HTTP/1.0 (no chunked framing) until told to
// stop. Before the first byte a closed connection is retried (the client
// may not hold a block yet); once playing, every loss counts.
void watch_player(uint16_t port, Clock::time_point start, PlayWatch* w) {
  const std::string req = "GET /mpegts_live HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  auto last_byte = Clock::now();
  bool stalled = false;
  while (!w->stop) {
    int fd = player_harness::connect_local(port);
    if (fd >= 0 && send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      swarm_lab::ContinuityCheck check(&w->cc_breaks);
      std::string head;
      bool body = false;
      while (!w->stop) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 200);
        if (r < 0) break;
        if (w->first_byte >= 0 && !stalled && seconds_since(last_byte) > 3) {
          w->stalls++;
          stalled = true;
        }
        if (r == 0) continue;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        const char* data = buf;
        size_t len = static_cast<size_t>(n);
        if (!body) {
          head.append(buf, len);
          size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          body = true;
          data = head.data() + end + 4;
          len = head.size() - end - 4;
        }
        if (len == 0) continue;
        if (w->first_byte < 0) w->first_byte = seconds_since(start);
        w->bytes += len;
        last_byte = Clock::now();
        stalled = false;
        check.feed(data, len);
      }
    }
    if (fd >= 0) close(fd);
    if (w->stop) break;
    if (w->first_byte >= 0) w->lost++;
    usleep(200000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool full = false;
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--full") == 0) full = true;
  signal(SIGPIPE, SIG_IGN);
  const std::string bin = VESKO_BIN_DIR;
  char dir_tmpl[] = "/tmp/vesko-bench-XXXXXX";
  const char* dir = mkdtemp(dir_tmpl);
  if (dir == nullptr) return 1;
  const std::string src = std::string(dir) + "/src.ts";
  const int length = full ? 900 : 240;
  const std::string make =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(length) +
      " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 25 -b:v 600k -c:a aac -b:a 64k -f mpegts " + src;
  if (system(make.c_str()) != 0) {
    printf("channel_fanout: ffmpeg could not make the source; skipped\n");
    return 0;
  }
  std::ifstream sf(src, std::ios::binary | std::ios::ate);
  const double stream_bytes_per_s = static_cast<double>(sf.tellg()) / length;

  const uint16_t bport = free_tcp_port();
  Proc broker({bin + "/fake-broker", "--port=" + std::to_string(bport), "--internal-from-source=2"});
  if (!broker.wait_for("PORT", 5000)) return 1;
  const uint16_t station_service = free_tcp_port(), station_play = free_tcp_port();
  Proc station({bin + "/vesko-station", "-T", "-i", "555", "-b", "127.0.0.1", "127.0.0.1",
                std::to_string(bport), std::to_string(station_service), "bench", src,
                std::to_string(station_play)});
  // Clients can play once the first segment start is 39 slots into the
  // station's window (some 35 s).
  usleep(34 * 1000000);
  const std::string address = "http://127.0.0.1:" + std::to_string(bport) + "/555";
  const std::vector<int> sizes = full ? std::vector<int>{1, 4, 8, 16} : std::vector<int>{16};
  const int measure_s = full ? 30 : 12;
  const int max_links = 15;
  int station_links_most = 0;
  printf("channel_fanout: stream %.0f bytes/s (%s form)\n", stream_bytes_per_s, full ? "full" : "small");
  for (int n : sizes) {
    std::vector<std::unique_ptr<Proc>> clients;
    std::vector<uint16_t> plays, services;
    std::vector<Clock::time_point> started;
    for (int i = 0; i < n; i++) {
      plays.push_back(free_tcp_port());
      services.push_back(free_tcp_port());
      started.push_back(Clock::now());
      clients.push_back(std::make_unique<Proc>(std::vector<std::string>{
          bin + "/vesko", "-T", address, std::to_string(services.back()), std::to_string(plays.back())}));
    }
    std::vector<std::unique_ptr<PlayWatch>> watch;
    for (int i = 0; i < n; i++) {
      watch.push_back(std::make_unique<PlayWatch>());
      watch[i]->thread = std::thread(watch_player, plays[i], started[i], watch[i].get());
    }
    // Twice a second: the station's link count from its console, and the
    // bytes each client has received on each of its TCP links.
    std::map<pid_t, std::string> name_of{{station.pid(), "station"}};
    std::map<pid_t, int> index_of;
    for (int i = 0; i < n; i++) {
      std::string name = "c";
      name += std::to_string(i);
      name_of[clients[i]->pid()] = name;
      index_of[clients[i]->pid()] = i;
    }
    // (client, its port, the peer's port) -> {peer name, bytes received}
    std::map<std::tuple<int, uint16_t, uint16_t>, std::pair<std::string, uint64_t>> link_bytes;
    std::vector<bool> had_station(n, false);
    std::atomic<bool> sampling{true};
    std::atomic<int> links_most{0};
    std::thread sampler([&] {
      while (sampling) {
        const int held = static_cast<int>(swarm_lab::parse_peer_list(swarm_lab::console_page(station_play, 'p')).size());
        if (held > links_most) links_most = held;
        const auto conns = tcp_connections();
        std::map<uint16_t, pid_t> owner;
        for (const auto& c : conns) owner[c.local] = c.pid;
        for (const auto& c : conns) {
          auto me = index_of.find(c.pid);
          auto peer = owner.find(c.remote);
          if (me == index_of.end() || peer == owner.end()) continue;
          auto peer_name = name_of.find(peer->second);
          if (peer_name == name_of.end()) continue;  // the broker or a player
          auto& entry = link_bytes[{me->second, c.local, c.remote}];
          entry.first = peer_name->second;
          entry.second = std::max(entry.second, c.received);
          if (peer->second == station.pid()) had_station[me->second] = true;
        }
        usleep(500000);
      }
    });
    // Measure once every client plays (or after 40 s).
    for (int w = 0; w < 400; w++) {
      bool all = true;
      for (auto& pw : watch) all = all && pw->first_byte >= 0;
      if (all) break;
      usleep(100000);
    }
    const size_t station_mark = station.output().size();
    std::vector<size_t> marks;
    std::vector<double> cpu0;
    for (auto& c : clients) {
      marks.push_back(c->output().size());
      cpu0.push_back(process_cpu_seconds(c->pid()));
    }
    const auto t0 = Clock::now();
    usleep(measure_s * 1000000);
    const double wall = seconds_since(t0);
    sampling = false;
    sampler.join();
    for (auto& pw : watch) {
      pw->stop = true;
      pw->thread.join();
    }
    const double station_up = stats_mean(station.output(), station_mark, 4);
    double down = 0;
    int turned_away = 0, gapless = 0;
    printf("N=%d\n", n);
    for (int i = 0; i < n; i++) {
      const double d = stats_mean(clients[i]->output(), marks[i], 2);
      const double u = stats_mean(clients[i]->output(), marks[i], 3);
      down += d;
      const PlayWatch& w = *watch[i];
      const bool clean = w.first_byte >= 0 && w.cc_breaks == 0 && w.stalls == 0 && w.lost == 0;
      gapless += clean;
      turned_away += !had_station[i];
      printf("  client %2d: download %.2fx stream, upload %.2fx stream, CPU %.4f s per s, first byte %.2f s, "
             "%s (%d continuity breaks, %d stalls, %d lost)\n",
             i, d / stream_bytes_per_s, u / stream_bytes_per_s, (process_cpu_seconds(clients[i]->pid()) - cpu0[i]) / wall,
             w.first_byte.load(), clean ? "no gap" : "GAPS", w.cc_breaks.load(), w.stalls.load(), w.lost.load());
      std::map<std::string, uint64_t> from;
      for (const auto& [key, entry] : link_bytes)
        if (std::get<0>(key) == i) from[entry.first] += entry.second;
      printf("             received:");
      for (const auto& [name, bytes] : from) printf(" %s %.0f kB", name.c_str(), static_cast<double>(bytes) / 1000);
      printf("%s\n", had_station[i] ? "" : " (never linked to the station)");
    }
    printf("  station held at most %d links (max_links %d, the joining link counted): %s\n", links_most.load(),
           max_links, links_most <= max_links ? "ok" : "TOO MANY");
    printf("  %d of %d clients played without a gap; %d never linked to the station\n", gapless, n, turned_away);
    printf("  station upload %.2fx stream; clients' download %.2fx the station's upload\n",
           station_up / stream_bytes_per_s, station_up > 0 ? down / station_up : 0.0);
    fflush(stdout);
    station_links_most = std::max(station_links_most, links_most.load());
    for (auto& c : clients) c->stop();
  }
  station.stop();
  broker.stop();
  std::string rm = std::string("rm -rf ") + dir;
  if (system(rm.c_str()) != 0) return 0;
  return station_links_most <= max_links ? 0 : 1;
}
