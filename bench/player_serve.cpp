// CPU time per delivered megabit of the play port serving 1 and 50 plain
// MPEG-TS players of a 4 Mbit/s channel, as a ratio to nginx serving the
// same stream's HLS segments as static files to as many readers, each
// reader paced at the stream's rate, measured in the same run over 30 s.
// The play port's CPU with no player (the loop's idle floor) is printed
// beside it.
//
// The channel is the ring harness of the tests, fed with blocks cut from an
// ffmpeg-made stream and padded with null packets to 4 Mbit/s.  The play
// port's CPU is its engine thread's; nginx runs as one process without a
// master, and its CPU is read in nanoseconds from /proc/<pid>/schedstat.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/player_harness.h"
#include "tests/support/child_process.h"

using namespace player_harness;

namespace {

constexpr double kRateBps = 4e6;
constexpr int kSeconds = 30;

// Seconds the process has run on a CPU, from the scheduler's own count.
double schedstat_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  f >> ns;
  return static_cast<double>(ns) / 1e9;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<SourceBlock> padded_blocks(const std::vector<SourceBlock>& in) {
  const size_t want = static_cast<size_t>(kRateBps / 8 * 0.498) / 188 * 188;
  std::string null_packet(188, '\xff');
  null_packet[0] = 0x47;
  null_packet[1] = 0x1f;
  null_packet[2] = static_cast<char>(0xff);
  null_packet[3] = 0x10;
  std::vector<SourceBlock> out = in;
  for (auto& b : out)
    while (b.payload.size() < want) b.payload += null_packet;
  return out;
}

// Reads a plain stream for the window; returns the bytes read in it.
uint64_t read_stream(uint16_t port, double start, double end) {
  int fd = connect_local(port);
  if (fd < 0) return 0;
  const char get[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, get, sizeof get - 1, MSG_NOSIGNAL);
  uint64_t bytes = 0;
  std::vector<char> buf(1 << 16);
  while (now_s() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (now_s() >= start) bytes += static_cast<uint64_t>(n);
  }
  close(fd);
  return bytes;
}

// Fetches the segments in turn over one keep-alive connection, paced at the
// stream's rate; returns the bytes read in the window.
uint64_t read_segments(uint16_t port, const std::vector<std::string>& names, double start, double end) {
  int fd = connect_local(port);
  if (fd < 0) return 0;
  uint64_t bytes = 0, total = 0;
  std::vector<char> buf(1 << 16);
  const double t0 = now_s();
  for (size_t k = 0; now_s() < end; k++) {
    std::string req = "GET /" + names[k % names.size()] + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) break;
    std::string head;
    long length = -1;
    while (length < 0) {
      ssize_t n = recv(fd, buf.data(), 1, 0);
      if (n <= 0) goto done;
      head.push_back(buf[0]);
      if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
        size_t at = head.find("Content-Length: ");
        length = at == std::string::npos ? 0 : atol(head.c_str() + at + 16);
      }
    }
    while (length > 0) {
      ssize_t n = recv(fd, buf.data(), std::min<long>(length, static_cast<long>(buf.size())), 0);
      if (n <= 0) goto done;
      length -= n;
      total += static_cast<uint64_t>(n);
      if (now_s() >= start) bytes += static_cast<uint64_t>(n);
    }
    // Pace at the stream's rate.
    double due = t0 + static_cast<double>(total) * 8 / kRateBps;
    while (now_s() < due && now_s() < end) usleep(2000);
  }
done:
  close(fd);
  return bytes;
}

struct Result {
  double cpu = 0;
  double megabits = 0;
  double per_megabit() const { return megabits > 0 ? cpu / megabits : 0; }
};

Result measure_station(const std::vector<SourceBlock>& blocks, const std::string& ts, int players) {
  Harness::Options o;
  Harness h(blocks, ts, o);
  h.start();
  const double start = now_s() + 2, end = start + kSeconds;
  std::vector<std::thread> readers;
  std::vector<uint64_t> got(static_cast<size_t>(players));
  for (int i = 0; i < players; i++)
    readers.emplace_back([&, i] { got[static_cast<size_t>(i)] = read_stream(h.port(), start, end); });
  while (now_s() < start) usleep(1000);
  double cpu0 = h.engine_cpu_seconds();
  while (now_s() < end) usleep(10000);
  double cpu1 = h.engine_cpu_seconds();
  for (auto& t : readers) t.join();
  h.stop();
  Result r;
  r.cpu = cpu1 - cpu0;
  for (uint64_t b : got) r.megabits += static_cast<double>(b) * 8 / 1e6;
  return r;
}

Result measure_nginx(const std::vector<SourceBlock>& blocks, int readers_count) {
  Result r;
  std::string dir = data_dir() + "/nginx_bench_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/www").c_str(), 0755);
  mkdir((dir + "/logs").c_str(), 0755);
  std::vector<std::string> names;
  std::string seg;
  for (size_t i = 0; i < blocks.size(); i++) {
    if (blocks[i].segment_start && !seg.empty()) {
      std::string name = "hls-seg-" + std::to_string(names.size()) + ".ts";
      FILE* f = fopen((dir + "/www/" + name).c_str(), "wb");
      fwrite(seg.data(), 1, seg.size(), f);
      fclose(f);
      names.push_back(name);
      seg.clear();
    }
    seg += blocks[i].payload;
  }
  const uint16_t port = test_support::free_tcp_port();
  std::string conf = dir + "/nginx.conf";
  FILE* f = fopen(conf.c_str(), "w");
  fprintf(f,
          "daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
          "error_log %s/logs/error.log;\nevents { worker_connections 1024; }\n"
          "http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;\n"
          "  client_body_temp_path %s/logs; proxy_temp_path %s/logs; fastcgi_temp_path %s/logs;\n"
          "  uwsgi_temp_path %s/logs; scgi_temp_path %s/logs;\n"
          "  server { listen 127.0.0.1:%u; root %s/www; } }\n",
          dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(),
          port, dir.c_str());
  fclose(f);
  pid_t pid = fork();
  if (pid == 0) {
    execlp("nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 100; i++) {
    int fd = connect_local(port);
    if (fd >= 0) {
      close(fd);
      break;
    }
    usleep(20000);
  }
  const double start = now_s() + 2, end = start + kSeconds;
  std::vector<std::thread> readers;
  std::vector<uint64_t> got(static_cast<size_t>(readers_count));
  for (int i = 0; i < readers_count; i++)
    readers.emplace_back([&, i] { got[static_cast<size_t>(i)] = read_segments(port, names, start, end); });
  while (now_s() < start) usleep(1000);
  double cpu0 = schedstat_seconds(pid);
  while (now_s() < end) usleep(10000);
  double cpu1 = schedstat_seconds(pid);
  for (auto& t : readers) t.join();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  run_capture("rm -rf " + dir);
  r.cpu = cpu1 - cpu0;
  for (uint64_t b : got) r.megabits += static_cast<double>(b) * 8 / 1e6;
  return r;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  std::string path = source_ts(60);
  if (path.empty()) {
    printf("player_serve: ffmpeg could not make the test stream\n");
    return 1;
  }
  std::string ts = read_file(path);
  auto blocks = padded_blocks(cut_blocks(ts));
  bool have_nginx = system("command -v nginx >/dev/null 2>&1") == 0;
  Result idle = measure_station(blocks, ts, 0);
  printf("player_serve/0 players: play port %.3f s CPU in %d s (the loop's idle floor)\n", idle.cpu, kSeconds);
  for (int players : {1, 50}) {
    Result s = measure_station(blocks, ts, players);
    printf("player_serve/%d players: play port %.3f s CPU for %.1f Mbit = %.2f ms per Mbit"
           " (%.2f without the idle floor)\n",
           players, s.cpu, s.megabits, s.per_megabit() * 1000,
           s.megabits > 0 ? (s.cpu - idle.cpu) / s.megabits * 1000 : 0);
    if (!have_nginx) {
      printf("player_serve/%d players: nginx not installed, no reference\n", players);
      continue;
    }
    Result n = measure_nginx(blocks, players);
    printf("player_serve/%d players: nginx     %.3f s CPU for %.1f Mbit = %.2f ms per Mbit\n", players, n.cpu,
           n.megabits, n.per_megabit() * 1000);
    if (n.per_megabit() > 0)
      printf("player_serve/%d players: ratio play port / nginx = %.2f\n", players,
             s.per_megabit() / n.per_megabit());
  }
  return 0;
}
