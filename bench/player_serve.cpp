// CPU time per delivered megabit of the play port serving 1 and 50 plain
// MPEG-TS players of a 4 Mbit/s channel, as a ratio to nginx serving the
// same kind of stream's HLS segments as static files to as many readers,
// each reader paced at the stream's rate, measured in the same run.
//
// The play port is measured in the programs' own loop, twice:
//  - a real `vesko` client carrying a station's channel over TCP links (-T):
//    the whole client (what a viewer's machine pays), and the play port's own
//    cost (the client with a player less the same client without one);
//  - a second station with no peer, whose channel its own cutter fills in
//    the process (no network reception): its run thread (the loop that cuts,
//    keeps the window and serves the players) and its play port's own cost
//    the same way. The whole station process, whose reader thread remuxes the
//    source file, is printed beside it.
// Beside them a bare relay, a thread of this program that receives the
// stream's blocks over TCP and sends each to a player with one send, gives
// the kernel's share of the work: what any program carrying the channel
// over TCP pays, against nginx's sendfile; the CPU time of its sends alone
// is what a player adds to it.
// The measurements begin once the client's window is full (its "[Stats]"
// buffer figure steady) and the second station has announced its playlist.
//
// The one-player figures are a few milliseconds of CPU a second and move
// with the machine's load, so the states are measured in turn: spans without
// a player and with one alternate, nginx's reader runs through all of them,
// and each round (a span with a player and the spans without one on either
// side) gives a ratio; the median and the spread of the rounds are printed.
// CPU is the scheduler's own count in nanoseconds, summed over every thread
// (/proc/<pid>/task/<tid>/schedstat), and so are the wake-ups.
//
// VESKO_BENCH_BIN=<dir> takes the stations and the client from another
// build; VESKO_BENCH_SECONDS=N sets each span (default 10);
// VESKO_BENCH_ROUNDS=N the rounds with one player (default 7; those with 50
// players are three).
#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ts_source.h"
#include "tests/engine/player_harness.h"
#include "tests/support/child_process.h"

using namespace player_harness;

namespace {

constexpr double kRateBps = 4e6;
int kSeconds = 10;
int kRounds = 7;
int kFiftyRounds = 3;

// The programs measured: this build's, or those in VESKO_BENCH_BIN.
std::string bin(const std::string& name) {
  const char* other = getenv("VESKO_BENCH_BIN");
  return std::string(other != nullptr && other[0] != '\0' ? other : VESKO_BIN_DIR) + "/" + name;
}

std::string load_average() {
  std::ifstream la("/proc/loadavg");
  std::string l;
  std::getline(la, l);
  return l;
}

// A 4 Mbit/s MPEG-TS file, made once: constant-rate video (x264's filler
// data, which the station's remux keeps, unlike null packets) and audio.
std::string channel_source() {
  return bench_source::cached_ts(
      "player_serve_src_4m_cbr.ts",
      "-f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 300 "
      "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 50 -b:v 3800k -minrate 3800k -maxrate 3800k "
      "-bufsize 1900k -x264-params nal-hrd=cbr -c:a aac -b:a 96k -muxrate 4000000");
}

// One thread's run time (ns) and the times it was put on a CPU.
struct TaskCpu {
  uint64_t ns = 0;
  uint64_t runs = 0;
};

// Every thread of pid, from the scheduler's own counts.
std::map<int, TaskCpu> task_cpu(pid_t pid) {
  std::map<int, TaskCpu> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const int tid = atoi(e->d_name);
    if (tid <= 0) continue;
    std::ifstream f(dir + e->d_name + "/schedstat");
    TaskCpu t;
    uint64_t wait = 0;
    if (f >> t.ns >> wait >> t.runs) out[tid] = t;
  }
  closedir(d);
  return out;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_until(double t) {
  while (now_s() < t) usleep(static_cast<useconds_t>(std::min(0.05, t - now_s()) * 1e6) + 1);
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

// Reads a plain stream until `end`; returns the bytes read from `start` on.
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
// stream's rate, until `stop`; counts the bytes into `bytes`.
void read_segments(uint16_t port, const std::vector<std::string>& names, std::atomic<uint64_t>* bytes,
                   const std::atomic<bool>* stop) {
  int fd = connect_local(port);
  if (fd < 0) return;
  uint64_t total = 0;
  std::vector<char> buf(1 << 16);
  const double t0 = now_s();
  for (size_t k = 0; !*stop; k++) {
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
      *bytes += static_cast<uint64_t>(n);
    }
    // Pace at the stream's rate.
    const double due = t0 + static_cast<double>(total) * 8 / kRateBps;
    while (now_s() < due && !*stop) usleep(2000);
  }
done:
  close(fd);
}

// The buffer figures of a program's "[Stats]" lines.
std::vector<int> stats_fills(const std::string& out) {
  std::vector<int> fills;
  for (size_t at = out.find("[Stats]: "); at != std::string::npos; at = out.find("[Stats]: ", at + 1))
    fills.push_back(atoi(out.c_str() + at + 9));
  return fills;
}

// A station and one client carrying its channel, and a second station with
// no peer, kept for every count of players.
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
    // The second station: a channel of its own that no client joins.
    lone_ = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{
        bin("vesko-station"), "-T", "-i", "1001", "-b", "127.0.0.1", "127.0.0.1", std::to_string(bport_),
        std::to_string(sport + 300), "bench", source, std::to_string(lone_play_)});
    if (!lone_->wait_for("[Stats]", 15000)) return fail("the second station did not start: " + lone_->output());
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
      const std::vector<int> f = stats_fills(client_->output());
      printf("player_serve: the client's window is full (buffer %d), %.0f s after the first player\n",
             f.empty() ? 0 : f.back(), now_s() - filling);
    }
    // The second station serves a player once its window is nearly full.
    if (!lone_->wait_for("[Prepared]", 120000)) return fail("the second station did not fill its window");
    // (The buffer figure stops at 100; the last few of a longer window.)
    sleep(5);
    return true;
  }
  // The buffer figure of the client's last "[Stats]" lines has not grown over
  // the last five.
  bool window_full() {
    const std::vector<int> fills = stats_fills(client_->output());
    if (fills.size() < 6) return false;
    const int last = fills.back();
    for (size_t k = fills.size() - 6; k + 1 < fills.size(); k++)
      if (fills[k] < last - 1 || fills[k] > last + 1) return false;
    return last > 0;
  }
  void stop() {
    if (client_) client_->stop();
    for (auto* s : {&station_, &lone_})
      if (*s) {
        (*s)->write_stdin("quit\n");
        (*s)->stop(15000);
      }
    if (broker_) broker_->stop();
  }
  bool fail(const std::string& why) {
    printf("player_serve: %s\n", why.c_str());
    stop();
    return false;
  }
  uint16_t play_port() const { return play_; }
  uint16_t lone_play_port() const { return lone_play_; }
  pid_t client_pid() const { return client_->pid(); }
  pid_t lone_pid() const { return lone_->pid(); }

 private:
  uint16_t bport_ = test_support::free_tcp_port(), play_ = test_support::free_tcp_port(),
           lone_play_ = test_support::free_tcp_port();
  std::unique_ptr<test_support::ChildProcess> broker_, station_, lone_, client_;
};

// nginx as one process without a master, serving the segments of `blocks`.
class Nginx {
 public:
  bool start(const std::vector<SourceBlock>& blocks) {
    dir_ = data_dir() + "/nginx_bench_" + std::to_string(getpid());
    mkdir(dir_.c_str(), 0755);
    mkdir((dir_ + "/www").c_str(), 0755);
    mkdir((dir_ + "/logs").c_str(), 0755);
    std::string seg;
    for (size_t i = 0; i < blocks.size(); i++) {
      if (blocks[i].segment_start && !seg.empty()) {
        std::string name = "hls-seg-" + std::to_string(names_.size()) + ".ts";
        FILE* f = fopen((dir_ + "/www/" + name).c_str(), "wb");
        fwrite(seg.data(), 1, seg.size(), f);
        fclose(f);
        names_.push_back(name);
        seg.clear();
      }
      seg += blocks[i].payload;
    }
    port_ = test_support::free_tcp_port();
    const std::string conf = dir_ + "/nginx.conf";
    FILE* f = fopen(conf.c_str(), "w");
    const char* d = dir_.c_str();
    fprintf(f,
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
            "error_log %s/logs/error.log;\nevents { worker_connections 1024; }\n"
            "http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;\n"
            "  client_body_temp_path %s/logs; proxy_temp_path %s/logs; fastcgi_temp_path %s/logs;\n"
            "  uwsgi_temp_path %s/logs; scgi_temp_path %s/logs;\n"
            "  server { listen 127.0.0.1:%u; root %s/www; } }\n",
            d, d, d, d, d, d, d, port_, d);
    fclose(f);
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; i++) {
      int fd = connect_local(port_);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      usleep(20000);
    }
    return false;
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) run_capture("rm -rf " + dir_);
  }
  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::string dir_;
  std::vector<std::string> names_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The least a program carrying the channel over TCP and serving one player
// can cost: a thread that receives the stream's blocks (255 KB every
// 498 ms, sent in runs of 64 KiB as a station sends them) in 32 KiB
// receives, copies each into its block, and sends each whole block to a
// player with one sendmsg, waking once a block. Its CPU is the kernel's
// share of the work: a TCP receive and a send copy per byte, where nginx
// sends its files with sendfile.
class BareRelay {
 public:
  bool start() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    const uint16_t port = ntohs(a.sin_port);
    source_ = std::thread([this, port] { feed(port); });
    in_ = accept(listener, nullptr, nullptr);
    reader_ = std::thread([this, port] { read_out(port); });
    out_ = accept(listener, nullptr, nullptr);
    close(listener);
    if (in_ < 0 || out_ < 0) return false;
    relay_ = std::thread([this] {
      tid_ = static_cast<pid_t>(gettid());
      relay();
    });
    while (tid_ == 0) usleep(1000);
    return true;
  }
  ~BareRelay() {
    stop_ = true;
    for (auto* t : {&source_, &relay_, &reader_})
      if (t->joinable()) t->join();
    for (int fd : {in_, out_})
      if (fd >= 0) close(fd);
  }
  pid_t tid() const { return tid_; }
  uint64_t delivered() const { return delivered_; }
  // CPU time of its sends alone: what the kernel's copy into a player's
  // socket costs, the least one player can add to a program.
  uint64_t send_ns() const { return send_ns_; }

 private:
  static constexpr size_t kBlock = 255000;
  void feed(uint16_t port) {
    const int fd = connect_local(port);
    std::vector<char> block(kBlock, 'G');
    const double t0 = now_s();
    for (int k = 1; !stop_ && fd >= 0; k++) {
      for (size_t off = 0; off < kBlock && !stop_;) {
        const ssize_t n = send(fd, block.data() + off, std::min<size_t>(65536, kBlock - off), MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      sleep_until(t0 + k * 0.498);
    }
    if (fd >= 0) close(fd);
  }
  void read_out(uint16_t port) {
    const int fd = connect_local(port);
    std::vector<char> buf(1 << 16);
    while (!stop_ && fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      delivered_ += static_cast<uint64_t>(n);
    }
    if (fd >= 0) close(fd);
  }
  void relay() {
    std::vector<char> ahead(32768), block(kBlock);
    size_t have = 0, sent = 0;
    bool full = false;
    while (!stop_) {
      pollfd p[2] = {{in_, POLLIN, 0}, {out_, static_cast<short>(full ? POLLOUT : 0), 0}};
      if (poll(p, 2, 100) <= 0) continue;
      for (;;) {
        const ssize_t n = recv(in_, ahead.data(), ahead.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        for (size_t at = 0; at < static_cast<size_t>(n);) {
          const size_t take = std::min(static_cast<size_t>(n) - at, kBlock - have);
          memcpy(block.data() + have, ahead.data() + at, take);
          have += take;
          at += take;
          if (have == kBlock) {
            full = true;
            have = 0;
          }
        }
        if (static_cast<size_t>(n) < ahead.size()) break;
      }
      while (full) {
        const uint64_t t0 = thread_cpu_ns();
        const ssize_t n = send(out_, block.data() + sent, kBlock - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        send_ns_ += thread_cpu_ns() - t0;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
        if (sent == kBlock) {
          full = false;
          sent = 0;
        }
      }
    }
  }
  int in_ = -1, out_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<pid_t> tid_{0};
  std::atomic<uint64_t> delivered_{0}, send_ns_{0};
  std::thread source_, relay_, reader_;
  static uint64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
  }
};

// One thread's run time in seconds, from the scheduler's count.
double thread_seconds(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  uint64_t ns = 0;
  f >> ns;
  return static_cast<double>(ns) / 1e9;
}

// What one process cost over a span: CPU seconds, wake-ups, and the same of
// one of its threads.
struct Cost {
  double cpu = 0, runs = 0;
  double thread_cpu = 0, thread_runs = 0;
};

// Before and after snapshots of a process; `thread` picks a thread: 0 none,
// otherwise the thread other than the main one that ran the most.
Cost cost_between(const std::map<int, TaskCpu>& a, const std::map<int, TaskCpu>& b, pid_t main, bool thread) {
  Cost c;
  uint64_t most = 0;
  for (const auto& [tid, after] : b) {
    auto it = a.find(tid);
    const TaskCpu before = it != a.end() ? it->second : TaskCpu{};
    const double ns = static_cast<double>(after.ns - before.ns);
    const double runs = static_cast<double>(after.runs - before.runs);
    c.cpu += ns / 1e9;
    c.runs += runs;
    if (thread && tid != main && after.ns >= most) {
      most = after.ns;
      c.thread_cpu = ns / 1e9;
      c.thread_runs = runs;
    }
  }
  return c;
}

// One span of the alternating measurement.
struct Span {
  bool player = false;
  double seconds = 0;
  Cost client, lone, nginx;
  double client_mbit = 0, lone_mbit = 0, nginx_mbit = 0;
  double bare = 0, bare_mbit = 0;  // the bare relay
  double bare_send = 0;             // its sends alone
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median (lowest-highest)" of a set of ratios.
std::string spread(const std::vector<double>& v) {
  if (v.empty()) return "-";
  char text[96];
  snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", median(v), *std::min_element(v.begin(), v.end()),
           *std::max_element(v.begin(), v.end()));
  return text;
}

// The spans with one player and without, in turn, with nginx's reader
// running through all of them.
std::vector<Span> alternate(Channel& ch, Nginx& nginx, BareRelay& bare) {
  std::atomic<uint64_t> nginx_bytes{0};
  std::atomic<bool> nginx_stop{false};
  std::thread nginx_reader(read_segments, nginx.port(), nginx.names(), &nginx_bytes, &nginx_stop);
  sleep(2);
  std::vector<Span> spans;
  for (int i = 0; i <= 2 * kRounds; i++) {
    Span s;
    s.player = i % 2 == 1;
    // A player begins 2 s before its span (it gets its first blocks at
    // once); a span without one begins 1 s after the last player left.
    const double start = now_s() + (s.player ? 2 : 1), end = start + kSeconds;
    uint64_t client_got = 0, lone_got = 0;
    std::vector<std::thread> readers;
    if (s.player) {
      readers.emplace_back([&] { client_got = read_stream(ch.play_port(), start, end); });
      readers.emplace_back([&] { lone_got = read_stream(ch.lone_play_port(), start, end); });
    }
    sleep_until(start);
    const double t0 = now_s();
    const auto c0 = task_cpu(ch.client_pid()), l0 = task_cpu(ch.lone_pid()), n0 = task_cpu(nginx.pid());
    const uint64_t nb0 = nginx_bytes.load(), bb0 = bare.delivered();
    const double bare0 = thread_seconds(bare.tid());
    const uint64_t send0 = bare.send_ns();
    sleep_until(end);
    const double t1 = now_s();
    const auto c1 = task_cpu(ch.client_pid()), l1 = task_cpu(ch.lone_pid()), n1 = task_cpu(nginx.pid());
    const uint64_t nb1 = nginx_bytes.load(), bb1 = bare.delivered();
    s.bare = thread_seconds(bare.tid()) - bare0;
    s.bare_send = static_cast<double>(bare.send_ns() - send0) / 1e9;
    s.bare_mbit = static_cast<double>(bb1 - bb0) * 8 / 1e6;
    for (auto& t : readers) t.join();
    s.seconds = t1 - t0;
    s.client = cost_between(c0, c1, ch.client_pid(), false);
    s.lone = cost_between(l0, l1, ch.lone_pid(), true);
    s.nginx = cost_between(n0, n1, nginx.pid(), false);
    s.client_mbit = static_cast<double>(client_got) * 8 / 1e6;
    s.lone_mbit = static_cast<double>(lone_got) * 8 / 1e6;
    s.nginx_mbit = static_cast<double>(nb1 - nb0) * 8 / 1e6;
    printf("player_serve/span %2d %-9s %4.1f s: client %.4f CPU-s %5.1f wake-ups/s | second station %.4f"
           " (run thread %.4f, %5.1f wake-ups/s) | nginx %.4f for %.1f Mbit, %4.1f wake-ups/s | bare relay %.4f |"
           " players %.1f / %.1f Mbit\n",
           i, s.player ? "1 player" : "no player", s.seconds, s.client.cpu, s.client.runs / s.seconds, s.lone.cpu,
           s.lone.thread_cpu, s.lone.thread_runs / s.seconds, s.nginx.cpu, s.nginx_mbit, s.nginx.runs / s.seconds, s.bare,
           s.client_mbit,
           s.lone_mbit);
    fflush(stdout);
    spans.push_back(s);
  }
  nginx_stop = true;
  nginx_reader.join();
  return spans;
}

// The rounds measured against nginx.
size_t report_one_player(const std::vector<Span>& spans) {
  std::vector<double> whole, own, lone_thread, lone_own, lone_whole, lone_whole_own, floor_cpu, floor_wakes;
  std::vector<double> nginx_rate, bare, bare_send;
  for (size_t i = 0; i < spans.size(); i++)
    if (!spans[i].player) {
      floor_cpu.push_back(spans[i].client.cpu / spans[i].seconds);
      floor_wakes.push_back(spans[i].client.runs / spans[i].seconds);
    }
  for (size_t i = 1; i + 1 < spans.size(); i += 2) {
    const Span &before = spans[i - 1], &one = spans[i], &after = spans[i + 1];
    // nginx over the round's three spans: CPU seconds per megabit.
    const double nginx_cpu = before.nginx.cpu + one.nginx.cpu + after.nginx.cpu;
    const double nginx_mbit = before.nginx_mbit + one.nginx_mbit + after.nginx_mbit;
    if (nginx_mbit <= 0 || nginx_cpu <= 0 || one.client_mbit <= 0 || one.lone_mbit <= 0) continue;
    const double ref = nginx_cpu / nginx_mbit;
    nginx_rate.push_back(ref);
    // Without a player: the mean of the spans on either side, per second.
    auto floor_of = [&](auto get) { return (get(before) / before.seconds + get(after) / after.seconds) / 2 * one.seconds; };
    const double client_floor = floor_of([](const Span& s) { return s.client.cpu; });
    const double lone_thread_floor = floor_of([](const Span& s) { return s.lone.thread_cpu; });
    const double lone_floor = floor_of([](const Span& s) { return s.lone.cpu; });
    whole.push_back(one.client.cpu / one.client_mbit / ref);
    own.push_back((one.client.cpu - client_floor) / one.client_mbit / ref);
    lone_thread.push_back(one.lone.thread_cpu / one.lone_mbit / ref);
    lone_own.push_back((one.lone.thread_cpu - lone_thread_floor) / one.lone_mbit / ref);
    lone_whole.push_back(one.lone.cpu / one.lone_mbit / ref);
    lone_whole_own.push_back((one.lone.cpu - lone_floor) / one.lone_mbit / ref);
    double bare_cpu = 0, bare_mbit = 0, send_cpu = 0;
    for (const Span* x : {&before, &one, &after}) {
      bare_cpu += x->bare;
      bare_mbit += x->bare_mbit;
      send_cpu += x->bare_send;
    }
    if (bare_mbit > 0) {
      bare.push_back(bare_cpu / bare_mbit / ref);
      bare_send.push_back(send_cpu / bare_mbit / ref);
    }
  }
  printf("player_serve/1 player: %zu rounds of %d s spans; load average now: %s\n", whole.size(), kSeconds,
         load_average().c_str());
  printf("player_serve/1 player: client without a player %.4f CPU-s/s (%.4f-%.4f), %.0f wake-ups/s; nginx %.3f ms"
         " per Mbit (%.3f-%.3f)\n",
         median(floor_cpu), floor_cpu.empty() ? 0 : *std::min_element(floor_cpu.begin(), floor_cpu.end()),
         floor_cpu.empty() ? 0 : *std::max_element(floor_cpu.begin(), floor_cpu.end()), median(floor_wakes),
         median(nginx_rate) * 1000,
         nginx_rate.empty() ? 0 : *std::min_element(nginx_rate.begin(), nginx_rate.end()) * 1000,
         nginx_rate.empty() ? 0 : *std::max_element(nginx_rate.begin(), nginx_rate.end()) * 1000);
  printf("player_serve/1 player: ratio to nginx, median (lowest-highest) of the rounds (target <= 3):\n");
  printf("player_serve/1 player:   whole client carrying the channel          %s\n", spread(whole).c_str());
  printf("player_serve/1 player:   the client's play port's own               %s\n", spread(own).c_str());
  printf("player_serve/1 player:   station run thread, channel cut in-process %s\n", spread(lone_thread).c_str());
  printf("player_serve/1 player:   the station's play port's own              %s\n", spread(lone_own).c_str());
  printf("player_serve/1 player:   whole station (its reader remuxes the file) %s, its play port's own %s\n",
         spread(lone_whole).c_str(), spread(lone_whole_own).c_str());
  printf("player_serve/1 player:   a bare relay: TCP in, one copy, TCP out    %s (the kernel's share)\n",
         spread(bare).c_str());
  printf("player_serve/1 player:   the bare relay's sends alone               %s (the kernel's share of a player)\n",
         spread(bare_send).c_str());
  return whole.size();
}

// 50 players of the client and 50 readers of nginx in turn, beginning and
// ending with nginx: the client's cost without a player is taken in the
// nginx spans on either side of each of its spans.
size_t fifty_players(Channel& ch, Nginx& nginx) {
  const int players = 50;
  struct Turn {
    bool client = false;
    double seconds = 0;
    Cost cpu, nginx_cpu;
    double mbit = 0;
  };
  std::vector<Turn> turns;
  for (int i = 0; i <= 2 * kFiftyRounds; i++) {
    Turn t;
    t.client = i % 2 == 1;
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::vector<uint64_t> got(players);
    const double start = now_s() + 2, end = start + kSeconds;
    for (int k = 0; k < players; k++) {
      if (t.client)
        readers.emplace_back([&, k] { got[static_cast<size_t>(k)] = read_stream(ch.play_port(), start, end); });
      else
        readers.emplace_back(read_segments, nginx.port(), nginx.names(), &bytes, &stop);
    }
    sleep_until(start);
    const double t0 = now_s();
    const auto c0 = task_cpu(ch.client_pid()), n0 = task_cpu(nginx.pid());
    const uint64_t b0 = bytes.load();
    sleep_until(end);
    const double t1 = now_s();
    const auto c1 = task_cpu(ch.client_pid()), n1 = task_cpu(nginx.pid());
    const uint64_t b1 = bytes.load();
    stop = true;
    for (auto& r : readers) r.join();
    t.seconds = t1 - t0;
    t.cpu = cost_between(c0, c1, ch.client_pid(), false);
    t.nginx_cpu = cost_between(n0, n1, nginx.pid(), false);
    if (t.client)
      for (uint64_t b : got) t.mbit += static_cast<double>(b) * 8 / 1e6;
    else
      t.mbit = static_cast<double>(b1 - b0) * 8 / 1e6;
    printf("player_serve/span %2d %-9s %4.1f s: client %.4f CPU-s %5.1f wake-ups/s | nginx %.4f | %.1f Mbit\n", i,
           t.client ? "50 players" : "50 nginx", t.seconds, t.cpu.cpu, t.cpu.runs / t.seconds, t.nginx_cpu.cpu,
           t.mbit);
    fflush(stdout);
    turns.push_back(t);
  }
  std::vector<double> whole, own;
  for (size_t i = 1; i + 1 < turns.size(); i += 2) {
    const Turn &before = turns[i - 1], &one = turns[i], &after = turns[i + 1];
    const double ref_mbit = before.mbit + after.mbit;
    if (one.mbit <= 0 || ref_mbit <= 0) continue;
    const double ref = (before.nginx_cpu.cpu + after.nginx_cpu.cpu) / ref_mbit;
    const double floor = (before.cpu.cpu / before.seconds + after.cpu.cpu / after.seconds) / 2 * one.seconds;
    whole.push_back(one.cpu.cpu / one.mbit / ref);
    own.push_back((one.cpu.cpu - floor) / one.mbit / ref);
  }
  printf("player_serve/%d players: ratio to nginx, median (lowest-highest) of %zu rounds (target <= 2): whole client"
         " %s, the play port's own %s\n",
         players, whole.size(), spread(whole).c_str(), spread(own).c_str());
  return whole.size();
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  if (const char* len = getenv("VESKO_BENCH_SECONDS"); len != nullptr && atoi(len) > 0) kSeconds = atoi(len);
  if (const char* r = getenv("VESKO_BENCH_ROUNDS"); r != nullptr && atoi(r) > 0) kRounds = atoi(r);
  std::string path = source_ts(60);
  const std::string source = channel_source();
  if (path.empty() || source.empty()) {
    printf("player_serve: ffmpeg could not make the test streams\n");
    return 1;
  }
  std::string ts = read_file(path);
  auto blocks = padded_blocks(cut_blocks(ts));
  if (system("command -v nginx >/dev/null 2>&1") != 0) {
    printf("player_serve: nginx not installed, no reference\n");
    return 1;
  }
  const double began = now_s();
  printf("player_serve: programs from %s, %d s spans, %d rounds; load average at start: %s\n", bin("").c_str(),
         kSeconds, kRounds, load_average().c_str());
  Channel ch;
  if (!ch.start(source)) return 1;
  Nginx nginx;
  if (!nginx.start(blocks)) {
    printf("player_serve: nginx did not start\n");
    ch.stop();
    return 1;
  }
  BareRelay bare;
  if (!bare.start()) {
    printf("player_serve: the bare relay did not start\n");
    ch.stop();
    return 1;
  }
  const std::vector<Span> spans = alternate(ch, nginx, bare);
  const size_t one = report_one_player(spans);
  const size_t fifty = fifty_players(ch, nginx);
  ch.stop();
  if (one == 0 || fifty == 0) {
    printf("player_serve: no round measured against nginx (1 player: %zu, 50 players: %zu)\n", one, fifty);
    return 1;
  }
  printf("player_serve: %.0f s in all; load average at the end: %s\n", now_s() - began, load_average().c_str());
  return 0;
}
