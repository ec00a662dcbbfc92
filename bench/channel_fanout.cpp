// Whole-process benchmark of one channel on 127.0.0.1 over TCP: the fake
// broker, one station on a generated H.264 + AAC source and N clients. For
// each N it prints, over the measured seconds:
//   - the station's upload as a multiple of the stream's bit rate, and the
//     clients' combined download as a multiple of the station's upload (the
//     share the peers carry among themselves);
//   - each client's CPU time per second of stream (a ratio: CPU s / wall s);
//   - each client's time from its start to the first byte on its play port.
// The small form (the default, what tools/run-bench runs) uses N = 4; with
// --full it runs N = 1, 4, 8 and 16 one after the other on the same station.
// Google Benchmark's flags are ignored.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

class Proc {
 public:
  explicit Proc(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    fd_ = out[0];
    started_ = Clock::now();
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd_, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> g(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Proc() { stop(); }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 100; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        usleep(50000);
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::string output() {
    std::lock_guard<std::mutex> g(mu_);
    return out_;
  }
  bool wait_for(const std::string& text, int ms) {
    for (int w = 0; w < ms; w += 100) {
      if (output().find(text) != std::string::npos) return true;
      usleep(100000);
    }
    return false;
  }
  // utime + stime in seconds.
  double cpu_seconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    size_t p = s.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream in(s.substr(p + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
      if (i == 14) ut = std::stoull(field);
      if (i == 15) st = std::stoull(field);
    }
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  Clock::time_point started() const { return started_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1, stdin_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
  Clock::time_point started_;
};

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t l = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l);
  close(fd);
  return ntohs(sa.sin_port);
}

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

// Seconds from the start until the play port gives its first byte (-1 none
// within the limit).
double first_byte(uint16_t port, Clock::time_point start, int limit_s) {
  const std::string req = "GET /mpegts_live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  while (seconds_since(start) < limit_s) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0) {
      // The head comes at once; the first body bytes once a block is held.
      std::string got;
      pollfd p{fd, POLLIN, 0};
      while (seconds_since(start) < limit_s && poll(&p, 1, 500) >= 0) {
        char buf[4096];
        ssize_t n = p.revents ? recv(fd, buf, sizeof buf, 0) : 0;
        if (p.revents && n <= 0) break;
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        size_t head = got.find("\r\n\r\n");
        if (head != std::string::npos && got.size() > head + 4 + 16) {
          close(fd);
          return seconds_since(start);
        }
      }
    }
    close(fd);
    usleep(200000);
  }
  return -1;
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
  const int length = full ? 600 : 240;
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

  const uint16_t bport = free_port();
  Proc broker({bin + "/fake-broker", "--port=" + std::to_string(bport), "--internal-from-source=2"});
  if (!broker.wait_for("PORT", 5000)) return 1;
  Proc station({bin + "/vesko-station", "-T", "-i", "555", "-b", "127.0.0.1", "127.0.0.1",
                std::to_string(bport), std::to_string(free_port()), "bench", src,
                std::to_string(free_port())});
  // Clients can play once the first segment start is 39 slots into the
  // station's window (some 35 s).
  usleep(34 * 1000000);
  const std::string address = "http://127.0.0.1:" + std::to_string(bport) + "/555";
  std::vector<int> sizes = full ? std::vector<int>{1, 4, 8, 16} : std::vector<int>{4};
  const int measure_s = full ? 20 : 10;
  printf("channel_fanout: stream %.0f bytes/s (%s form)\n", stream_bytes_per_s, full ? "full" : "small");
  for (int n : sizes) {
    std::vector<std::unique_ptr<Proc>> clients;
    std::vector<uint16_t> plays;
    for (int i = 0; i < n; i++) {
      plays.push_back(free_port());
      clients.push_back(std::make_unique<Proc>(std::vector<std::string>{
          bin + "/vesko", "-T", address, std::to_string(free_port()), std::to_string(plays.back())}));
    }
    std::vector<double> first(n, -1);
    {
      std::vector<std::thread> probes;
      for (int i = 0; i < n; i++)
        probes.emplace_back([&, i] { first[i] = first_byte(plays[i], clients[i]->started(), 30); });
      for (auto& t : probes) t.join();
    }
    // Measure from here.
    const size_t station_mark = station.output().size();
    std::vector<size_t> marks;
    std::vector<double> cpu0;
    for (auto& c : clients) {
      marks.push_back(c->output().size());
      cpu0.push_back(c->cpu_seconds());
    }
    const auto t0 = Clock::now();
    usleep(measure_s * 1000000);
    const double wall = seconds_since(t0);
    const double station_up = stats_mean(station.output(), station_mark, 4);
    double down = 0;
    printf("N=%d\n", n);
    for (int i = 0; i < n; i++) {
      const double d = stats_mean(clients[i]->output(), marks[i], 2);
      const double u = stats_mean(clients[i]->output(), marks[i], 3);
      down += d;
      printf("  client %2d: download %.2fx stream, upload %.2fx stream, CPU %.4f s per s, first byte %.2f s\n",
             i, d / stream_bytes_per_s, u / stream_bytes_per_s,
             (clients[i]->cpu_seconds() - cpu0[i]) / wall, first[i]);
    }
    printf("  station upload %.2fx stream; clients' download %.2fx the station's upload\n",
           station_up / stream_bytes_per_s, station_up > 0 ? down / station_up : 0.0);
    fflush(stdout);
    for (auto& c : clients) c->stop();
  }
  station.stop();
  broker.stop();
  std::string rm = std::string("rm -rf ") + dir;
  if (system(rm.c_str()) != 0) return 0;
  return 0;
}
