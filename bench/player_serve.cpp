// CPU time per delivered megabit of the play port serving 1 and 50 plain
// MPEG-TS players of a 4 Mbit/s channel, as a ratio to nginx serving the
// same kind of stream's HLS segments as static files to as many readers,
// each reader paced at the stream's rate, measured in the same run.
//
// The play port is a real `vesko` client's, in the programs' own loop: a
// station (over TCP links, -T) plays an ffmpeg-made 4 Mbit/s stream
// (constant-rate video), one client carries the channel, and the
// players read its /mpegts_live. The measurements begin once the client's
// window is full (its "[Stats]" buffer figure steady), so that they see the
// client carrying the channel at the stream's rate, not catching up. The client's CPU (every thread, from
// /proc/<pid>/schedstat) with no player, which is the cost of carrying the
// channel and of its loop's idle floor, is printed beside it, and each ratio
// is given both whole and without that floor. nginx runs as one process
// without a master, its CPU read the same way.
//
// VESKO_BENCH_BIN=<dir> takes the station and client from another build;
// VESKO_BENCH_SECONDS=N sets each measurement's length (default 20).
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/player_harness.h"
#include "tests/support/child_process.h"

using namespace player_harness;

namespace {

constexpr double kRateBps = 4e6;
int kSeconds = 20;

// The programs measured: this build's, or those in VESKO_BENCH_BIN.
std::string bin(const std::string& name) {
  const char* other = getenv("VESKO_BENCH_BIN");
  return std::string(other != nullptr && other[0] != '\0' ? other : VESKO_BIN_DIR) + "/" + name;
}

// A 4 Mbit/s MPEG-TS file, made once: constant-rate video (x264's filler
// data, which the station's remux keeps, unlike null packets) and audio.
std::string channel_source() {
  const std::string path = data_dir() + "/player_serve_src_4m_cbr.ts";
  struct stat st{};
  if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 300 -pix_fmt yuv420p -c:v libx264 -preset ultrafast "
      "-g 50 -b:v 3800k -minrate 3800k -maxrate 3800k -bufsize 1900k -x264-params nal-hrd=cbr -c:a aac -b:a 96k "
      "-muxrate 4000000 -f mpegts " + tmp;
  if (std::system(cmd.c_str()) != 0) return "";
  rename(tmp.c_str(), path.c_str());
  return path;
}

// Seconds the process has run on a CPU, from the scheduler's own count.
double schedstat_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  f >> ns;
  return static_cast<double>(ns) / 1e9;
}

// Times the process was put on a CPU (its wake-ups), every thread.
unsigned long long schedstat_runs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0, wait = 0, runs = 0;
  f >> ns >> wait >> runs;
  return runs;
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
  const char get[] = "GET /mpegts_live HTTP/1.1\r\nHost: x\r\n\r\n";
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
  double wakeups = 0;  // per second
  double per_megabit() const { return megabits > 0 ? cpu / megabits : 0; }
};

// A station and one client carrying its channel, kept for every count of
// players.
class Channel {
 public:
  bool start(const std::string& source) {
    broker_ = std::make_unique<test_support::ChildProcess>(
        std::vector<std::string>{std::string(VESKO_BIN_DIR) + "/fake-broker",
                                 "--port=" + std::to_string(bport_), "--internal-from-source=2"});
    if (!broker_->wait_for("PORT", 5000)) return fail("the fake broker did not start");
    const int sport = 30000 + static_cast<int>(getpid() % 10000);
    station_ = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{
        bin("vesko-station"), "-T", "-i", "1000", "-b", "127.0.0.1", "127.0.0.1", std::to_string(bport_),
        std::to_string(sport), "bench", source, std::to_string(test_support::free_tcp_port())});
    if (!station_->wait_for("[Stats]", 15000)) return fail("the station did not start: " + station_->output());
    const std::string address = "http://127.0.0.1:" + std::to_string(bport_) + "/1000";
    client_ = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{
        bin("vesko"), "-T", address, std::to_string(sport + 100), std::to_string(play_)});
    if (!client_->wait_for("[Prepared]", 120000)) return fail("the client did not get ready: " + client_->output());
    // Until a player gets the stream.
    bool played = false;
    for (int i = 0; i < 30 && !played; i++) {
      const double t = now_s();
      played = read_stream(play_, t, t + 2) > 100000;
    }
    if (!played) return fail("no player got the stream: " + client_->output());
    // Until the client's window is full: while it fills, the client fetches
    // the blocks behind the head faster than the stream's rate, which is not
    // the cost of carrying the channel.
    const double full_by = now_s() + 120;
    const double filling = now_s();
    while (now_s() < full_by && !window_full()) usleep(500000);
    if (!window_full()) {
      printf("player_serve: the client's window did not fill in 120 s\n");
    } else {
      printf("player_serve: the client's window is full (buffer %d), %.0f s after the first player\n", last_fill(),
             now_s() - filling);
      // (The buffer figure stops at 100; the last few of a longer window.)
      sleep(5);
    }
    return true;
  }
  // The buffer figure of the client's last "[Stats]" lines has not grown over
  // the last five.
  std::vector<int> fills() {
    const std::string out = client_->output();
    std::vector<int> fills;
    for (size_t at = out.find("[Stats]: "); at != std::string::npos; at = out.find("[Stats]: ", at + 1))
      fills.push_back(atoi(out.c_str() + at + 9));
    return fills;
  }
  int last_fill() {
    const std::vector<int> f = fills();
    return f.empty() ? 0 : f.back();
  }
  bool window_full() {
    const std::vector<int> fills = this->fills();
    if (fills.size() < 6) return false;
    const int last = fills.back();
    for (size_t k = fills.size() - 6; k + 1 < fills.size(); k++)
      if (fills[k] < last - 1 || fills[k] > last + 1) return false;
    return last > 0;
  }
  void stop() {
    if (client_) client_->stop();
    if (station_) {
      station_->write_stdin("quit\n");
      station_->stop(15000);
    }
    if (broker_) broker_->stop();
  }
  bool fail(const std::string& why) {
    printf("player_serve: %s\n", why.c_str());
    stop();
    return false;
  }
  uint16_t play_port() const { return play_; }
  pid_t client_pid() const { return client_->pid(); }

 private:
  uint16_t bport_ = test_support::free_tcp_port(), play_ = test_support::free_tcp_port();
  std::unique_ptr<test_support::ChildProcess> broker_, station_, client_;
};

Result measure_client(Channel& ch, int players) {
  const double start = now_s() + 2, end = start + kSeconds;
  std::vector<std::thread> readers;
  std::vector<uint64_t> got(static_cast<size_t>(players));
  for (int i = 0; i < players; i++)
    readers.emplace_back([&, i] { got[static_cast<size_t>(i)] = read_stream(ch.play_port(), start, end); });
  while (now_s() < start) usleep(1000);
  const double cpu0 = schedstat_seconds(ch.client_pid());
  const unsigned long long runs0 = schedstat_runs(ch.client_pid());
  while (now_s() < end) usleep(10000);
  const double cpu1 = schedstat_seconds(ch.client_pid());
  const unsigned long long runs1 = schedstat_runs(ch.client_pid());
  for (auto& t : readers) t.join();
  Result r;
  r.cpu = cpu1 - cpu0;
  r.wakeups = static_cast<double>(runs1 - runs0) / kSeconds;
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
  if (const char* len = getenv("VESKO_BENCH_SECONDS"); len != nullptr && atoi(len) > 0) kSeconds = atoi(len);
  std::string path = source_ts(60);
  const std::string source = channel_source();
  if (path.empty() || source.empty()) {
    printf("player_serve: ffmpeg could not make the test streams\n");
    return 1;
  }
  std::string ts = read_file(path);
  auto blocks = padded_blocks(cut_blocks(ts));
  bool have_nginx = system("command -v nginx >/dev/null 2>&1") == 0;
  {
    std::ifstream la("/proc/loadavg");
    std::string l;
    std::getline(la, l);
    printf("player_serve: programs from %s, %d s a measurement; load average at start: %s\n",
           bin("").c_str(), kSeconds, l.c_str());
  }
  Channel ch;
  if (!ch.start(source)) return 1;
  Result idle = measure_client(ch, 0);
  printf("player_serve/0 players: client %.3f s CPU in %d s, %.0f wake-ups/s (carrying the channel, the loop's"
         " idle floor)\n",
         idle.cpu, kSeconds, idle.wakeups);
  for (int players : {1, 50}) {
    Result s = measure_client(ch, players);
    const double above = s.megabits > 0 ? (s.cpu - idle.cpu) / s.megabits : 0;
    printf("player_serve/%d players: client %.3f s CPU for %.1f Mbit = %.2f ms per Mbit"
           " (%.2f without the floor), %.0f wake-ups/s\n",
           players, s.cpu, s.megabits, s.per_megabit() * 1000, above * 1000, s.wakeups);
    if (!have_nginx) {
      printf("player_serve/%d players: nginx not installed, no reference\n", players);
      continue;
    }
    Result n = measure_nginx(blocks, players);
    printf("player_serve/%d players: nginx  %.3f s CPU for %.1f Mbit = %.2f ms per Mbit\n", players, n.cpu,
           n.megabits, n.per_megabit() * 1000);
    if (n.per_megabit() > 0)
      printf("player_serve/%d players: ratio to nginx: whole client %.2f (target <= %s), the play port's own"
             " (without the floor) %.2f\n",
             players, s.per_megabit() / n.per_megabit(), players == 1 ? "3" : "2", above / n.per_megabit());
  }
  ch.stop();
  return 0;
}
