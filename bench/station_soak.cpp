// Soak benchmark of the station's native file source on 127.0.0.1: the fake
// broker and two stations, one repeating an ASF file (-l) and one playing a
// `zql` playlist of three ASF files round after round, each with a plain
// HTTP player that connects again at once whenever the station ends its
// connection (at a header switch). At the end it prints, per station:
//   - the files opened and played to their end (plays of the repeated
//     file, playlist entries), and the rounds of the playlist completed;
//   - the switches its player passed: connections the station ended, each
//     followed by a connection that got the ASF header again and played;
//     from the ASF packets' send times, the connections that began at a
//     file's start and the file starts a connection crossed without ending;
//   - the player's times from each connection to its first byte and to its
//     first 64 kB, and its longest gap (within a connection, and from the
//     end of one connection to the first byte of the next);
//   - the station's input queue peak, in bytes and ASF data packets, from
//     its own cut lines ("zqso_block_segment enter buflen=..."); this reader
//     keeps no segment entries;
//   - its resident memory 10 s after its start, after the first quarter of the run
//     and at the end, and the growth over the last three quarters (a leak
//     shows as growth there);
//   - any stop it made by itself, and its stop code and exit status when
//     told to quit at the end.
// The default form (what tools/run-bench runs) runs 75 s on short files (a
// 12-s ASF, three 8-s entries); --full runs an hour on longer files (60 s,
// three of 40 s) and --minutes=N runs N minutes on those. The long forms
// are run by hand, not in CI. The exit status is 1 when a station stopped
// by itself, ended with a non-zero status or played no file to its end.
// Google Benchmark's flags are ignored.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "station/station_run.h"
#include "tests/engine/player_harness.h"
#include "tests/support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using Proc = test_support::ChildProcess;
using test_support::free_tcp_port;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The largest number behind each occurrence of `tag` in text.
long max_after(const std::string& text, const std::string& tag) {
  long most = 0;
  for (size_t p = text.find(tag); p != std::string::npos; p = text.find(tag, p + 1))
    most = std::max(most, strtol(text.c_str() + p + tag.size(), nullptr, 10));
  return most;
}

// One connection of a player: when it was made, the delays to its first
// byte and to its first 64 kB (-1: never), its bytes, its longest gap
// between two receives once it played (had 64 kB), and whether the station
// ended it; from the ASF data packets, the send time of the first and the
// file starts it crossed (the send time falling back to a file's start).
struct Connection {
  double start = 0, first_byte = -1, first_64k = -1, end = 0, last_byte = -1;
  size_t bytes = 0;
  double longest_gap = 0;
  bool asf_head = false, ended_by_station = false;
  int64_t first_send_ms = -1;
  size_t crossed = 0;
};

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Reads a plain ASF stream as it arrives: the header object, the data
// object's head, then data packets of the header's packet size, each with
// its send time.
class AsfWatch {
 public:
  explicit AsfWatch(Connection* c) : c_(c) {}
  void feed(const uint8_t* p, size_t n) {
    buf_.insert(buf_.end(), p, p + n);
    if (packet_ == 0 && !read_header()) return;
    size_t at = 0;
    for (; at + packet_ <= buf_.size(); at += packet_) packet(buf_.data() + at);
    buf_.erase(buf_.begin(), buf_.begin() + long(at));
  }

 private:
  // The HTTP head, the header object (its size at bytes 16..23) and the
  // data object's 50-byte head; the packet size from the file properties.
  bool read_header() {
    static const uint8_t kFileProps[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                           0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    const std::string_view text(reinterpret_cast<const char*>(buf_.data()), buf_.size());
    const size_t head = text.find("\r\n\r\n");
    if (head == std::string_view::npos || buf_.size() < head + 4 + 24) return false;
    const uint8_t* h = buf_.data() + head + 4;
    const uint64_t size = le32(h + 16) | uint64_t(le32(h + 20)) << 32;
    if (size > 1 << 20 || buf_.size() < head + 4 + size + 50) return false;
    for (size_t i = 0; i + 16 + 96 <= size; ++i)
      if (std::memcmp(h + i, kFileProps, 16) == 0) packet_ = le32(h + i + 92);
    if (packet_ < 16 || packet_ > 65536) {
      packet_ = 0;
      buf_.clear();  // no ASF stream to read
      return false;
    }
    buf_.erase(buf_.begin(), buf_.begin() + long(head + 4 + size + 50));
    return true;
  }
  // A data packet: error correction data, the length types, the property
  // flags, then packet length, sequence and padding length of those sizes
  // and the send time.
  void packet(const uint8_t* p) {
    static const size_t kSizes[4] = {0, 1, 2, 4};
    size_t i = (p[0] & 0x80) ? 1 + (p[0] & 0x0F) : 0;
    const uint8_t types = p[i];
    i += 2 + kSizes[(types >> 5) & 3] + kSizes[(types >> 1) & 3] + kSizes[(types >> 3) & 3];
    if (i + 4 > packet_) return;
    const int64_t send = le32(p + i);
    if (c_->first_send_ms < 0) c_->first_send_ms = send;
    if (last_send_ >= 0 && send + 2000 < last_send_) c_->crossed++;
    last_send_ = send;
  }
  Connection* c_;
  std::vector<uint8_t> buf_;
  size_t packet_ = 0;
  int64_t last_send_ = -1;
};

// A plain HTTP player that connects again at once after each end.
struct Player {
  uint16_t port = 0;
  Clock::time_point t0;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Connection> connections;
  std::thread thread;

  void run() {
    const std::string req = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    while (!stop) {
      const int fd = player_harness::connect_local(port);
      if (fd < 0 || send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
        if (fd >= 0) close(fd);
        usleep(200000);
        continue;
      }
      Connection c;
      c.start = seconds_since(t0);
      AsfWatch watch(&c);
      std::string head;
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          c.ended_by_station = true;
          break;
        }
        const double now = seconds_since(t0);
        if (c.first_byte < 0) c.first_byte = now - c.start;
        if (c.first_64k >= 0) c.longest_gap = std::max(c.longest_gap, now - c.last_byte);
        c.last_byte = now;
        if (head.size() < 25) head.append(buf, std::min<size_t>(size_t(n), 25 - head.size()));
        c.bytes += size_t(n);
        watch.feed(reinterpret_cast<const uint8_t*>(buf), size_t(n));
        if (c.first_64k < 0 && c.bytes >= 65536) c.first_64k = now - c.start;
      }
      close(fd);
      c.end = seconds_since(t0);
      c.asf_head = head.rfind(std::string("HTTP/1.0 200 OK\r\n\r\n\x30\x26\xB2\x75\x8E\x66", 25), 0) == 0;
      std::lock_guard<std::mutex> g(mu);
      connections.push_back(c);
    }
  }
};

// A station with its source, its player and its memory samples.
struct Soak {
  std::string name;
  std::string source;
  size_t files_per_round = 1;
  uint16_t play = free_tcp_port();
  std::unique_ptr<Proc> station;
  Player player;
  int rss_start = 0, rss_quarter = 0, rss_end = 0, rss_most = 0;
};

bool make_asf(const std::string& path, int seconds) {
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
      "-f lavfi -i sine=frequency=440 -pix_fmt yuv420p -t " + std::to_string(seconds) +
      " -c:v wmv2 -b:v 300k -c:a wmav2 -b:a 64k -f asf " + path;
  return system(cmd.c_str()) == 0;
}

// What the station printed while it ran (before it was told to quit).
void report(Soak& s, const std::string& out, double run_s) {
  const size_t opened = count_of(out, "PacketSize========"), finished = count_of(out, "Load_file: Total len");
  const long queue_peak = max_after(out, "zqso_block_segment enter buflen=");
  const long packet = max_after(out, "PacketSize========");
  std::vector<Connection> cs;
  {
    std::lock_guard<std::mutex> g(s.player.mu);
    cs = s.player.connections;
  }
  size_t switches = 0;
  double first_byte_most = 0, first_64k_most = 0, first_64k_sum = 0, gap_most = 0, switch_gap_most = 0;
  size_t played = 0, crossed = 0, at_start = 0;
  for (size_t i = 0; i < cs.size(); ++i) {
    const Connection& c = cs[i];
    crossed += c.crossed;
    if (c.first_send_ms >= 0 && c.first_send_ms < 1000) ++at_start;
    gap_most = std::max(gap_most, c.longest_gap);
    if (c.first_byte >= 0) first_byte_most = std::max(first_byte_most, c.first_byte);
    if (c.first_64k >= 0) {
      first_64k_most = std::max(first_64k_most, c.first_64k);
      first_64k_sum += c.first_64k;
      ++played;
    }
    if (i == 0 || !cs[i - 1].ended_by_station) continue;
    // A switch passed: the station ended the connection before, and this
    // one got the ASF header again and played.
    if (c.asf_head && c.first_64k >= 0) ++switches;
    if (cs[i - 1].last_byte >= 0 && c.first_byte >= 0)
      switch_gap_most = std::max(switch_gap_most, c.start + c.first_byte - cs[i - 1].last_byte);
  }
  printf("%s (%s): %.0f s\n", s.name.c_str(), s.source.c_str(), run_s);
  printf("  files opened %zu, played to their end %zu: %zu %s completed\n", opened, finished,
         finished / s.files_per_round, s.files_per_round > 1 ? "rounds" : "plays");
  printf("  player: %zu connections, %zu ended by the station, %zu switches passed (new header, played)\n",
         cs.size(), size_t(std::count_if(cs.begin(), cs.end(), [](const Connection& c) { return c.ended_by_station; })),
         switches);
  printf("  player: %zu connections began at a file's start; %zu file starts crossed with no end of the connection\n",
         at_start, crossed);
  printf("  player: connection to first byte at most %.3f s; to 64 kB mean %.3f s, at most %.3f s\n",
         first_byte_most, played ? first_64k_sum / double(played) : 0.0, first_64k_most);
  printf("  player: longest gap %.3f s within a connection, %.3f s across a switch\n", gap_most, switch_gap_most);
  printf("  station input queue peak %ld bytes (%ld packets of %ld bytes); no segment entries for this reader\n",
         queue_peak, packet > 0 ? (queue_peak + packet - 1) / packet : 0, packet);
  printf("  station RSS %d kB at 10 s, %d kB after a quarter, %d kB at the end (peak %d kB): %+d kB over the last "
         "three quarters\n",
         s.rss_start, s.rss_quarter, s.rss_end, s.rss_most, s.rss_end - s.rss_quarter);
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 0;  // 0: the default form
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--full") == 0) minutes = 60;
    if (strncmp(argv[i], "--minutes=", 10) == 0) minutes = std::max(1, atoi(argv[i] + 10));
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string bin = VESKO_BIN_DIR;
  char dir_tmpl[] = "/tmp/vesko-soak-XXXXXX";
  const char* dir = mkdtemp(dir_tmpl);
  if (dir == nullptr) return 1;
  const int asf_s = minutes ? 60 : 12, entry_s = minutes ? 40 : 8;
  const double run_s = minutes ? minutes * 60.0 : 75.0;
  const std::string asf = std::string(dir) + "/repeat.asf", list = std::string(dir) + "/list.zql";
  std::string lines = "# three entries\n";
  bool made = make_asf(asf, asf_s);
  for (const char* entry : {"one", "two", "three"}) {
    const std::string path = std::string(dir) + "/" + entry + ".asf";
    made = made && make_asf(path, entry_s);
    lines += std::string("\"") + entry + "\" " + path + "\n";
  }
  FILE* f = made ? fopen(list.c_str(), "w") : nullptr;
  if (f == nullptr) {
    printf("station_soak: ffmpeg could not make the files; skipped\n");
    return 0;
  }
  fputs(lines.c_str(), f);
  fclose(f);

  const uint16_t bport = free_tcp_port();
  Proc broker({bin + "/fake-broker", "--port=" + std::to_string(bport), "--internal-from-source=2"});
  if (!broker.wait_for("PORT", 5000)) return 1;
  Soak soaks[2];
  soaks[0].name = "repeat";
  soaks[0].source = asf;
  soaks[1].name = "playlist";
  soaks[1].source = list;
  soaks[1].files_per_round = 3;
  const auto t0 = Clock::now();
  int id = 701;
  for (Soak& s : soaks) {
    s.station = std::make_unique<Proc>(std::vector<std::string>{
        bin + "/vesko-station", "-T", "-e", "z288", "-l", "-i", std::to_string(id++), "-b", "127.0.0.1", "127.0.0.1",
        std::to_string(bport), std::to_string(free_tcp_port()), "soak", s.source, std::to_string(s.play)});
    s.player.port = s.play;
    s.player.t0 = t0;
    s.player.thread = std::thread([&s] { s.player.run(); });
  }
  printf("station_soak: %.0f s of a %d-s ASF file repeated and a playlist of three %d-s files\n", run_s, asf_s,
         entry_s);
  fflush(stdout);
  bool quarter_taken = false;
  while (seconds_since(t0) < run_s) {
    for (Soak& s : soaks) {
      const int kb = station_vmrss_kb_from(("/proc/" + std::to_string(s.station->pid()) + "/status").c_str());
      if (kb <= 0) continue;
      if (s.rss_start == 0 && seconds_since(t0) >= 10) s.rss_start = kb;  // running, its ring allocated
      if (!quarter_taken && seconds_since(t0) >= run_s / 4) s.rss_quarter = kb;
      s.rss_end = kb;
      s.rss_most = std::max(s.rss_most, kb);
    }
    if (seconds_since(t0) >= run_s / 4) quarter_taken = true;
    if (minutes && int(seconds_since(t0)) % 300 == 0) {
      printf("  %.0f min\n", seconds_since(t0) / 60);
      fflush(stdout);
    }
    sleep(1);
  }
  int status = 0;
  for (Soak& s : soaks) {
    s.player.stop = true;
    s.player.thread.join();
    const std::string ran = s.station->output();
    const size_t stops_before = count_of(ran, "[Stop]");
    s.station->write_stdin("quit\n");
    const int code = s.station->wait_exit(20000);
    if (code == -1000) s.station->stop();
    const std::string out = s.station->output();
    report(s, ran, run_s);
    const size_t at = out.rfind("[Stop]: ");
    printf("  stopped by itself %zu times; told to quit: \"[Stop]: %ld\", exit status %d\n", stops_before,
           at == std::string::npos ? -1L : strtol(out.c_str() + at + 8, nullptr, 10), code);
    if (stops_before > 0 || code != 0 || count_of(ran, "Load_file: Total len") < 1) status = 1;
  }
  fflush(stdout);
  broker.stop();
  const std::string rm = std::string("rm -rf ") + dir;
  if (system(rm.c_str()) != 0) return status;
  return status;
}
