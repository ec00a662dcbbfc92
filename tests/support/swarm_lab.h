// A whole channel in network namespaces: the fake broker on a hub (a bridge
// every other namespace hangs off), the station in a namespace of its own
// whose uplink (its veth's egress) is capped with tbf at a multiple of the
// stream's rate, and N clients, each in its own namespace, joining a few
// seconds apart. Optional datagram loss on every client's ingress (an nft
// prerouting rule), optional churn (every 10 s one client that uploads is
// killed and restarted 2 s later, none in the last 20 s of the run).
//
// Every client's player (/mpegts_live on its own loopback) is watched from
// its own first byte to the end of the run, as a viewer sees it: the time
// from the client's start to that byte, gaps between bytes over 1.5 s and
// transport-stream continuity breaks (those of its first 10 s told apart
// from the later ones), and the video packets it got, hashed (framemd5)
// against the source's. The run ends a given time after the last client's
// first byte. Each client runs with VESKO_BLOCK_TRACE set (the engine's
// block trace): for the first 20 s of every client the report can give, per
// second, which blocks it asked of whom, which arrived from whom and how
// late, and where its player stood, so that a start-up pause shows its
// cause. Once a second each process's
// console tells its links (peer, transport, receive rate), and inside each
// client's namespace the kernel's TCP counters tell the bytes of its TCP
// links; at the end its stats page gives the scheduler's counters. The
// report says who fed whom, the station's upload as a multiple of the
// stream, and every process's CPU time per second, so that a run starved of
// CPU is told apart from a swarm that fails.
//
// VESKO_SWARM_LOGS=<dir> keeps every program's output in that directory, and
// each client's block trace (<client>.trace) and per-second start
// (<client>.start), and the station's trace of what its links sent when
// (station.trace);
// VESKO_SWARM_BIN=<dir> takes the station and client programs from another
// build (to measure two builds in the same lab); of a list of folders
// separated by ':' (which bench_channel_swarm runs in turn) the lab takes the
// first.
//
// Namespaces are named "vswarm-<role>-<pid>-<n>"; the lab deletes its own on
// every path, and a new lab first deletes (with the processes still in them)
// the ones whose creating process is gone.
#pragma once

#include <dirent.h>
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
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../engine/player_harness.h"
#include "child_process.h"
#include "netns_lab.h"

namespace swarm_lab {

using Clock = std::chrono::steady_clock;
inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Options {
  int clients = 16;
  double cap = 3.0;           // station uplink, multiple of the stream's rate; 0: no cap
  int loss_percent = 0;       // datagrams lost on every client's ingress
  bool tcp = false;           // every program with -T
  bool mixed = false;         // every second client (c1, c3, ...) with -T, the rest and the station without
  bool churn = false;         // every 10 s one uploading client killed, back 2 s later
  int join_gap_ms = 2000;     // between two clients' starts
  int measure_s = 120;        // the run goes on this long after the last client's first byte
  double gap_limit_s = 1.5;   // a pause between player bytes longer than this is a gap
  std::string source;         // MPEG-TS file the station plays (long enough for the run)
  std::vector<std::string> client_args;  // further options for every client
  bool verbose = true;        // print the report
  // The frame a viewer is in (see frame_options): the report names it.
  std::string frame;
  // Clients behind one address: every client in one namespace (as behind
  // one NAT), or (half_shared) the even ones there and the odd ones each in
  // a namespace of its own. The clients of the shared namespace take play
  // ports of their own.
  bool shared_address = false, half_shared = false;
  // A live feed instead of the file: an encoder pacing in real time (ffmpeg
  // -re) sends the station an MPEG-TS over UDP inside its namespace, H.264
  // with a keyframe every keyframe_s seconds, constant rate or (vbr) a
  // variable one; the feed is recorded as it goes, for the video check.
  bool live_feed = false;
  int keyframe_s = 1;
  bool vbr = false;
  // Players as viewers open them: at the client's "[Prepared]", reading
  // until the first byte, then closed and opened again; the watch counts
  // from the reopened player's first byte.
  bool reopen_player = false;
};

// Continuity of the elementary-stream packets (PIDs 0x100..0xFFF, where
// ffmpeg puts them; the tables are left out because the player's stream
// header repeats them once at the start): breaks counted into *breaks.
class ContinuityCheck {
 public:
  explicit ContinuityCheck(std::atomic<int>* breaks) : breaks_(breaks) { last_.fill(-1); }
  void feed(const char* data, size_t n) {
    buf_.append(data, n);
    size_t at = 0;
    while (buf_.size() - at >= 188 * 2) {
      const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + at);
      if (p[0] != 0x47 || p[188] != 0x47) {
        if (synced_) (*breaks_)++;
        synced_ = false;
        at++;
        continue;
      }
      synced_ = true;
      packet(p);
      at += 188;
    }
    buf_.erase(0, at);
  }

 private:
  void packet(const uint8_t* p) {
    const unsigned pid = ((p[1] & 0x1Fu) << 8) | p[2];
    if (pid < 0x100 || pid >= 0x1000) return;
    const unsigned afc = (p[3] >> 4) & 3, cc = p[3] & 15;
    if ((afc & 2) && p[4] > 0 && (p[5] & 0x80)) last_[pid] = -1;  // discontinuity indicator
    if (!(afc & 1)) return;  // no payload: the counter does not move
    if (last_[pid] >= 0 && cc != static_cast<unsigned>(last_[pid]) &&
        cc != ((static_cast<unsigned>(last_[pid]) + 1) & 15))
      (*breaks_)++;
    last_[pid] = static_cast<int>(cc);
  }
  std::atomic<int>* breaks_;
  std::string buf_;
  bool synced_ = false;
  std::array<int, 0x1000> last_{};
};

// One row of a console peer list: the peer's id, the transport letter
// (T, U, K) and the link's smoothed receive rate in bytes per second.
struct LinkRow {
  std::string peer_id;
  char transport = '?';
  uint32_t recv_rate = 0;
};

inline std::vector<LinkRow> parse_peer_list(const std::string& page) {
  std::vector<LinkRow> rows;
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 112 || line.find_first_not_of("0123456789abcdef") < 16) continue;
    LinkRow r;
    r.peer_id = line.substr(0, 16);
    r.transport = line[83];
    r.recv_rate = static_cast<uint32_t>(strtoul(line.substr(96, 7).c_str(), nullptr, 10));
    rows.push_back(r);
  }
  return rows;
}

// One console page from the play port (inside the caller's namespace): ""
// when nothing comes within a second.
inline std::string console_page(uint16_t port, char letter) {
  const std::string req = player_harness::console_opening(port) + letter;
  const int fd = player_harness::connect_local(port);
  if (fd < 0) return "";
  std::string got;
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    const auto t0 = Clock::now();
    while (seconds_since(t0) < 1.0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[16384];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (got == "\n" || (got.size() >= 2 && got.compare(got.size() - 2, 2, "\n\n") == 0)) break;
    }
  }
  close(fd);
  return got;
}

// The number after a tag ("QC:") of a stats page, -1 when missing.
inline long page_counter(const std::string& page, const std::string& tag) {
  const size_t p = page.find(tag);
  return p == std::string::npos ? -1 : strtol(page.c_str() + p + tag.size(), nullptr, 10);
}

// The process's own peer id: the first line of its stats page that starts
// with 16 hex digits.
inline std::string own_peer_id(const std::string& page) {
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line))
    if (line.size() > 16 && line.find_first_not_of("0123456789abcdef") == 16) return line.substr(0, 16);
  return "";
}

// What one program of the run did.
struct ProcResult {
  std::string name;
  double cpu_per_s = 0;  // over the measured span
};

struct ClientResult {
  ProcResult proc;
  double first_byte_s = -1;  // from the client's start
  double prepared_s = -1;    // its "[Prepared]", from its start
  double prepared_to_byte_s() const { return prepared_s >= 0 && first_byte_s >= 0 ? first_byte_s - prepared_s : -1; }
  uint64_t bytes = 0;           // from the first byte on
  uint64_t measured_bytes = 0;  // over the measured span
  // Counted from the client's own first byte (after a churn restart, from
  // the first byte of its new player).
  int gaps = 0;              // pauses over the gap limit
  int early_gaps = 0;        // of those, the ones that ended in its first 10 s
  int gaps_after_joins = 0;  // of those, the ones that ended after the last client's first byte
  double worst_gap_s = 0;
  std::vector<std::pair<double, double>> gap_times;  // each gap's start and end, s after the first byte
  int cc_breaks = 0;
  int early_cc_breaks = 0;   // in its first 10 s
  std::vector<std::string> trace_rows;  // per second of its first 20 s (from the block trace)
  bool early_clean() const { return first_byte_s >= 0 && early_gaps == 0 && early_cc_breaks == 0; }
  int lost = 0;              // player connections lost after the first byte (outside a churn restart)
  int runs = 0;              // contiguous runs checked; every one must match
  bool video_ok = false;     // every run of video packets one contiguous run of the source's
  size_t video_frames = 0;
  bool linked_to_station = false;
  bool tcp = false;          // ran with -T
  int killed = 0;            // churn restarts
  std::map<std::string, double> received_from;  // peer name -> bytes
  long requested = -1, timed_out = -1, duplicates = -1, refused = -1, done = -1;
  bool clean() const {
    return first_byte_s >= 0 && gaps == 0 && cc_breaks == 0 && lost == 0 && video_ok;
  }
};

struct Report {
  bool set_up = false;
  std::string failure;        // why the lab could not run
  double stream_bytes_per_s = 0;
  double cap = 0;
  double station_up_x = 0;    // station's veth egress over the measured span, x stream
  double station_stats_up_x = 0;  // the station's own upload rate, x stream
  double station_join_up_x = 0;   // station's veth egress from the first client's start to the end, x stream
  long cap_sent_packets = -1, cap_dropped_packets = -1;  // the uplink cap's queue over the whole run
  // The cap's queue sampled every 100 ms over the measured span: its
  // backlog as the time it takes to send at the cap's rate (p95), and per
  // 10 s window the bytes it sent as a share of the cap beside the share of
  // the window's samples at which some client had a request open at the
  // station (asked of it in a request map, the block not yet held; from
  // the clients' block traces, churned clients left out).
  long cap_window_sent_packets = -1, cap_window_dropped_packets = -1;  // over the measured span
  double backlog_p50_ms = -1, backlog_p95_ms = -1, backlog_max_ms = -1;
  double backlog_empty_pct = -1;  // of the samples, with nothing queued
  struct Window {
    double from_s = 0;        // after the measured span's start
    double sent_pct = 0;      // of the cap, on the wire (headers and all)
    double payload_pct = -1;  // of the cap, the station's own count of what it sent ("[Stats]" lines)
    double unserved_pct = 0;  // of its samples with a request open at the station
  };
  std::vector<Window> windows;
  ProcResult station;
  std::vector<ClientResult> clients;
  double total_s = 0;
  double measured_s = 0;
  double load_start = 0, load_end = 0;  // one-minute load average
  int cores = 0;
  int clean_count() const {
    int n = 0;
    for (const auto& c : clients) n += c.clean();
    return n;
  }
  bool all_clean() const { return set_up && clean_count() == static_cast<int>(clients.size()); }
  // A process that used most of a core, or a machine loaded beyond its
  // cores: the figures then say as much about the machine as the swarm.
  bool cpu_starved() const {
    bool busy = station.cpu_per_s > 0.85;
    for (const auto& c : clients) busy = busy || c.proc.cpu_per_s > 0.85;
    return busy || load_end > cores;
  }
};

inline double loadavg() {
  std::ifstream f("/proc/loadavg");
  double v = 0;
  f >> v;
  return v;
}

// The directory of the programs the lab runs.
inline std::string bin_dir() {
  const char* other = getenv("VESKO_SWARM_BIN");
  if (other == nullptr || *other == '\0') return VESKO_BIN_DIR;
  const std::string dirs = other;
  return dirs.substr(0, dirs.find(':'));
}

inline std::string tool_path(const std::string& name) {
  const std::string p = player_harness::run_capture("command -v " + name);
  return p.empty() ? name : p.substr(0, p.find('\n'));
}

// Deletes the namespaces of labs whose process is gone, with whatever still
// runs inside them.
inline void remove_leftovers() {
  std::istringstream in(player_harness::run_capture("ip netns list 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    const std::string ns = line.substr(0, line.find(' '));
    if (ns.rfind("vswarm-", 0) != 0) continue;
    const size_t b = ns.find('-', 7), e = ns.rfind('-');
    if (b == std::string::npos || e <= b) continue;
    const pid_t owner = atoi(ns.substr(b + 1, e - b - 1).c_str());
    if (owner > 0 && (kill(owner, 0) == 0 || errno != ESRCH)) continue;
    std::istringstream pids(player_harness::run_capture("ip netns pids " + ns + " 2>/dev/null"));
    for (pid_t p; pids >> p;) kill(p, SIGKILL);
    std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str());
  }
}

// The packet hash of every video packet of a transport stream file, from
// ffmpeg's framemd5 listing (its sixth field: a packet with side data has
// that data's hash last on its line).
inline std::vector<std::string> video_hashes(const std::string& ts) {
  std::vector<std::string> out;
  std::istringstream in(player_harness::run_capture("ffmpeg -nostdin -v error -i " + ts +
                                                    " -map 0:v -c copy -f framemd5 - 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string field;
    for (int i = 0; i < 6 && std::getline(f, field, ','); i++) {
    }
    field.erase(0, field.find_first_not_of(' '));
    if (field.size() == 32) out.push_back(field);
  }
  return out;
}

// The bytes a stream file carries per second: its size over its duration.
inline double stream_rate(const std::string& ts) {
  const std::string d = player_harness::run_capture(
      "ffprobe -v error -show_entries format=duration -of csv=p=0 " + ts);
  std::ifstream f(ts, std::ios::binary | std::ios::ate);
  const double seconds = atof(d.c_str());
  return seconds > 0 ? static_cast<double>(f.tellg()) / seconds : 0;
}

// An H.264 + AAC transport stream of about 1.5 Mbit/s (constant rate, the
// encoder pads with filler), made once per build directory.
inline std::string swarm_source(int seconds) {
  const std::string path = player_harness::data_dir() + "/swarm_src_" + std::to_string(seconds) + ".ts";
  if (access(path.c_str(), R_OK) == 0) return path;
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(seconds) +
      " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 25 -b:v 1300k -minrate 1300k -maxrate 1300k "
      "-bufsize 650k -x264-params nal-hrd=cbr -c:a aac -b:a 64k -f mpegts " + tmp;
  if (std::system(cmd.c_str()) != 0) return "";
  rename(tmp.c_str(), path.c_str());
  return path;
}

// The live feed's encoder (ffmpeg, its output left to the caller): H.264 of
// about 1.6 Mbit/s with a keyframe every keyframe_s seconds, constant rate
// (the encoder pads with filler) or variable (moving content, the rate
// bounded at twice the mean), and AAC; paced in real time with realtime.
inline std::string live_encoder_command(const Options& o, int seconds, bool realtime) {
  const int gop = 25 * std::max(1, o.keyframe_s);
  const std::string rate = o.vbr ? "-b:v 1550k -maxrate 3100k -bufsize 3100k"
                                 : "-b:v 1550k -minrate 1550k -maxrate 1550k -bufsize 775k -x264-params nal-hrd=cbr";
  return std::string("ffmpeg -nostdin -hide_banner -loglevel error -y ") + (realtime ? "-re " : "") +
         "-f lavfi -i " + (o.vbr ? "testsrc2" : "testsrc") + "=size=640x360:rate=25 " +
         "-f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(seconds) +
         " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g " + std::to_string(gop) + " -keyint_min " +
         std::to_string(gop) + " -sc_threshold 0 " + rate + " -c:a aac -b:a 64k";
}

// The named frames of the lab, as viewers and broadcasters run them:
//   1  the lab's own: one address per client, the station reading a file
//      with 1 s keyframes, a player that connects once;
//   2  16 clients behind one address (one namespace), the station fed live
//      over UDP by an encoder pacing in real time, 2 s keyframes, players
//      opened at "[Prepared]" that close after their first byte and reopen;
//   3  as 2 with 4 s keyframes and a variable-rate source;
//   4  as 2 with half the clients in namespaces of their own.
// (The lossy relayed path is the loss runs of the whole-channel test,
// tests/integration/client_relay_test.cpp.) Empty options for another name.
inline bool frame_options(int frame, Options* o) {
  o->frame = std::to_string(frame);
  o->shared_address = o->half_shared = o->live_feed = o->vbr = o->reopen_player = false;
  o->keyframe_s = 1;
  switch (frame) {
    case 1:
      return true;
    case 2:
    case 3:
    case 4:
      o->shared_address = frame != 4;
      o->half_shared = frame == 4;
      o->live_feed = o->reopen_player = true;
      o->keyframe_s = frame == 3 ? 4 : 2;
      o->vbr = frame == 3;
      return true;
    default:
      return false;
  }
}

class Swarm {
 public:
  explicit Swarm(Options o) : opt_(std::move(o)), lab_("vswarm") {}
  ~Swarm() {
    stop_all();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());  // also after a failed set-up
  }
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  Report run();

 private:
  struct Client {
    int index = 0;
    std::string ns, ip, name;
    int play_port = 0;
    std::unique_ptr<test_support::ChildProcess> proc;
    Clock::time_point started;
    std::string peer_id;
    // Player watch (its thread lives in the namespace).
    std::atomic<bool> exempt{false};  // killed, not yet playing again
    std::atomic<double> first_byte{-1};
    std::atomic<double> prepared{-1};
    std::atomic<uint64_t> bytes{0};
    uint64_t bytes_at_count = 0;  // bytes when the measured span began
    std::atomic<int> gaps{0}, early_gaps{0}, gaps_after_joins{0}, cc_breaks{0}, early_cc_breaks{0}, lost{0}, killed{0};
    std::atomic<double> worst_gap{0};
    std::vector<std::pair<double, double>> gap_times;  // under mu
    std::string trace;  // the block trace's file
    std::atomic<int> restart_serial{0};
    std::vector<std::string> parts;     // files of the player's runs
    std::mutex mu;                       // parts, received_from, linked
    std::map<std::string, double> received_dgram;  // peer id -> bytes (integrated rate)
    std::map<std::string, uint64_t> received_tcp;  // "local>remote" -> bytes
    std::map<std::string, std::string> tcp_peer;   // same key -> peer ip
    bool linked = false;
    std::string last_stats;
    std::thread watcher, sampler;
  };

  struct CapSample {
    uint64_t ms;  // CLOCK_MONOTONIC, as the block trace's
    long sent_bytes, sent_packets, dropped, backlog;
    size_t station_out;  // length of the station's output then
  };
  static uint64_t mono_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
  }
  void cap_figures(const std::vector<CapSample>& samples, const std::string& station_out, Report* r);
  bool set_up(Report* r);
  void start_client(Client& c);
  void watch(Client* c);
  void sample(Client* c);
  void churn_step(size_t* next);
  void stop_all();
  std::vector<std::string> in_ns(const std::string& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {ip_tool_, "netns", "exec", ns});
    return argv;
  }
  std::string name_of_peer(const std::string& id_or_ip);
  bool client_tcp(const Client& c) const { return opt_.tcp || (opt_.mixed && c.index % 2 == 1); }
  ClientResult result_of(Client& c, double span);

  Options opt_;
  NetnsLab lab_;
  std::string ip_tool_ = tool_path("ip");
  std::string hub_, station_ns_, station_if_, dir_;
  std::unique_ptr<test_support::ChildProcess> broker_, station_, feed_;
  std::string feed_file_;  // the live feed as recorded
  std::string station_peer_id_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::atomic<bool> stopping_{false};
  Clock::time_point count_from_;  // start of the measured span
  std::atomic<bool> all_joined_{false};  // every client has played (count_from_ set)
  std::mutex names_mu_;
  std::map<std::string, std::string> names_;  // peer id or address -> name
  static constexpr const char* kHubIp = "10.77.0.254";
  static constexpr const char* kStationIp = "10.77.0.1";
  // Offline, every peer announces one public address, so that peers tell
  // each other apart (and from themselves) by their service ports: the
  // station's, then one per client.
  static constexpr int kBrokerPort = 3912, kServicePort = 5000, kPlayPort = 8000;
};

inline std::string Swarm::name_of_peer(const std::string& key) {
  std::lock_guard<std::mutex> g(names_mu_);
  auto it = names_.find(key);
  return it == names_.end() ? "?" + key.substr(0, 6) : it->second;
}

inline bool Swarm::set_up(Report* r) {
  remove_leftovers();
  if (const std::string why = NetnsLab::missing(); !why.empty()) {
    r->failure = why;
    return false;
  }
  if (std::system("command -v tc >/dev/null 2>&1 && command -v ss >/dev/null 2>&1") != 0) {
    r->failure = "the tc and ss tools (iproute2) are not installed";
    return false;
  }
  char tmpl[] = "/tmp/vesko-swarm-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    r->failure = "no temporary directory";
    return false;
  }
  dir_ = tmpl;
  if (opt_.live_feed) {
    // The feed's rate, from a sample the same encoder makes at full speed.
    const std::string sample = dir_ + "/feed_sample.ts";
    if (std::system((live_encoder_command(opt_, 20, false) + " -f mpegts " + sample).c_str()) != 0) {
      r->failure = "ffmpeg could not encode the live feed";
      return false;
    }
    r->stream_bytes_per_s = stream_rate(sample);
  } else {
    r->stream_bytes_per_s = stream_rate(opt_.source);
  }
  if (r->stream_bytes_per_s <= 0) {
    r->failure = "cannot read the source's duration";
    return false;
  }
  const std::string tag = std::to_string(getpid() % 100000);
  hub_ = lab_.add("hub");
  lab_.in(hub_, "ip link add br0 type bridge");
  lab_.in(hub_, std::string("ip addr add ") + kHubIp + "/24 dev br0");
  lab_.in(hub_, "ip link set br0 up");
  // A veth from the namespace to the hub's bridge.
  auto attach = [&](const std::string& ns, const std::string& ifname, const std::string& ip) {
    lab_.in(hub_, "ip link add " + ifname + " netns " + ns + " type veth peer name h" + ifname);
    lab_.in(hub_, "ip link set h" + ifname + " master br0");
    lab_.in(hub_, "ip link set h" + ifname + " up");
    lab_.in(ns, "ip addr add " + ip + "/24 dev " + ifname);
    lab_.in(ns, "ip link set " + ifname + " up");
  };
  station_ns_ = lab_.add("station");
  station_if_ = "s" + tag;
  attach(station_ns_, station_if_, kStationIp);
  if (opt_.cap > 0) {
    const auto bits = static_cast<long>(opt_.cap * r->stream_bytes_per_s * 8);
    lab_.in(station_ns_, "tc qdisc add dev " + station_if_ + " root tbf rate " + std::to_string(bits) +
                             "bit burst 16kb latency 200ms");
  }
  names_[kStationIp] = "station";
  auto add_loss = [&](const std::string& ns, const std::string& ifname) {
    if (opt_.loss_percent <= 0) return;
    lab_.in(ns, "nft add table inet lab");
    lab_.in(ns, "nft add chain inet lab pre '{ type filter hook prerouting priority 0 ; }'");
    lab_.in(ns, "nft 'add rule inet lab pre iifname " + ifname + " numgen random mod 100 < " +
                    std::to_string(opt_.loss_percent) + " drop'");
  };
  // The namespace of the clients behind one address, made with its first client.
  std::string shared_ns;
  const std::string shared_ip = "10.77.0.10";
  for (int i = 0; i < opt_.clients; i++) {
    auto c = std::make_unique<Client>();
    c->index = i;
    c->name = "c" + std::to_string(i);
    if (opt_.shared_address || (opt_.half_shared && i % 2 == 0)) {
      if (shared_ns.empty()) {
        shared_ns = lab_.add("shared");
        attach(shared_ns, "sh" + tag, shared_ip);
        add_loss(shared_ns, "sh" + tag);
      }
      c->ns = shared_ns;
      c->ip = shared_ip;
      c->play_port = kPlayPort + 1 + i;
    } else {
      c->ns = lab_.add(c->name);
      c->ip = "10.77.0." + std::to_string(11 + i);
      c->play_port = kPlayPort;
      const std::string ifname = "c" + std::to_string(i) + "x" + tag;
      attach(c->ns, ifname, c->ip);
      add_loss(c->ns, ifname);
      names_[c->ip] = c->name;
    }
    c->trace = dir_ + "/" + c->name + ".trace";
    clients_.push_back(std::move(c));
  }
  if (!lab_.ok()) {
    r->failure = "lab set-up failed: " + lab_.failed();
    return false;
  }
  return true;
}

inline void Swarm::start_client(Client& c) {
  std::vector<std::string> argv{"env", "VESKO_BLOCK_TRACE=" + c.trace, bin_dir() + "/vesko"};
  if (client_tcp(c)) argv.push_back("-T");
  argv.insert(argv.end(), opt_.client_args.begin(), opt_.client_args.end());
  argv.insert(argv.end(), {std::string("http://") + kHubIp + ":" + std::to_string(kBrokerPort) + "/555",
                           std::to_string(kServicePort + 1 + c.index), std::to_string(c.play_port)});
  c.started = Clock::now();
  c.proc = std::make_unique<test_support::ChildProcess>(in_ns(c.ns, argv));
}

// The player: /mpegts_live over HTTP/1.0 until the run stops. Before the
// first byte (and after a churn restart) a closed connection is retried;
// otherwise every loss counts. Each connection's body goes to a file of its
// own, hashed at the end. With reopen_player the first connection waits for
// the client's "[Prepared]" and is closed at its first byte; the watch
// counts from the next one's.
inline void Swarm::watch(Client* c) {
  if (!NetnsLab::enter(c->ns)) return;
  const std::string req = "GET /mpegts_live HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  Clock::time_point play_from{};  // the first byte after the (re)start
  auto note_prepared = [&] {
    if (c->prepared >= 0 || c->proc == nullptr || c->proc->output().find("[Prepared]") == std::string::npos) return;
    c->prepared = seconds_since(c->started);
  };
  bool reopened = false;  // the first connection was closed at its first byte
  while (!stopping_) {
    if (opt_.reopen_player && c->first_byte < 0) {
      while (!stopping_ && c->prepared < 0) {
        note_prepared();
        usleep(10000);
      }
      if (stopping_) break;
    }
    const int fd = player_harness::connect_local(c->play_port);
    bool got_body = false, closed_at_first = false;
    if (fd >= 0 && send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      ContinuityCheck check(&c->cc_breaks);
      std::string head;
      FILE* part = nullptr;
      bool body = false;
      auto last = Clock::now();
      const int serial = c->restart_serial;
      while (!stopping_ && serial == c->restart_serial) {
        if (!got_body) note_prepared();
        pollfd p{fd, POLLIN, 0};
        const int pr = poll(&p, 1, got_body ? 100 : 10);
        if (pr < 0) break;
        if (pr == 0) continue;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        const char* data = buf;
        size_t len = static_cast<size_t>(n);
        if (!body) {
          head.append(buf, len);
          const size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          body = true;
          data = head.data() + end + 4;
          len = head.size() - end - 4;
        }
        if (len == 0) continue;
        const double gap = seconds_since(last);
        last = Clock::now();
        if (!got_body && opt_.reopen_player && !reopened) {
          // A viewer's first open: its first byte, then the player opens again.
          c->first_byte = std::chrono::duration<double>(last - c->started).count();
          reopened = true;
          closed_at_first = true;
          break;
        }
        if (!got_body) {
          got_body = true;
          if (c->first_byte < 0 || c->exempt || (opt_.reopen_player && c->parts.empty())) play_from = last;
          if (c->first_byte < 0) c->first_byte = std::chrono::duration<double>(last - c->started).count();
          c->exempt = false;
          std::lock_guard<std::mutex> g(c->mu);
          c->parts.push_back(dir_ + "/" + c->name + "-" + std::to_string(c->parts.size()) + ".ts");
          part = fopen(c->parts.back().c_str(), "wb");
        } else if (!c->exempt) {
          const double at = std::chrono::duration<double>(last - play_from).count();
          if (gap > opt_.gap_limit_s) {
            c->gaps++;
            if (at <= 10) c->early_gaps++;
            if (all_joined_ && last > count_from_) c->gaps_after_joins++;
            std::lock_guard<std::mutex> g(c->mu);
            c->gap_times.push_back({at - gap, at});
          }
          if (gap > c->worst_gap) c->worst_gap = gap;
        }
        c->bytes += len;
        const int breaks_before = c->cc_breaks;
        check.feed(data, len);
        if (seconds_since(play_from) <= 10) c->early_cc_breaks += c->cc_breaks - breaks_before;
        if (part) fwrite(data, 1, len, part);
      }
      if (part) fclose(part);
    }
    if (fd >= 0) close(fd);
    if (closed_at_first) continue;
    if (stopping_) break;
    if (got_body && !c->exempt) c->lost++;
    usleep(200000);
  }
}

// Once a second inside the client's namespace: its links from its console
// (the receive rates integrated into bytes per peer) and, over TCP, the
// kernel's byte counts of its connections.
inline void Swarm::sample(Client* c) {
  if (!NetnsLab::enter(c->ns)) return;
  auto last = Clock::now();
  while (!stopping_) {
    usleep(1000000);
    const double dt = seconds_since(last);
    last = Clock::now();
    if (c->exempt) continue;
    const auto rows = parse_peer_list(console_page(c->play_port, 'p'));
    std::string tcp;
    // With the process column: clients that share a namespace see each
    // other's connections, and only this client's own are its bytes.
    if (opt_.tcp || opt_.mixed) tcp = player_harness::run_capture("ss -tinpH state established 2>/dev/null");
    const std::string own = c->proc ? "pid=" + std::to_string(c->proc->pid()) + "," : std::string();
    std::lock_guard<std::mutex> g(c->mu);
    for (const auto& row : rows) {
      if (row.transport != 'T') c->received_dgram[row.peer_id] += row.recv_rate * dt;
      if (!station_peer_id_.empty() && row.peer_id == station_peer_id_) c->linked = true;
    }
    // "ESTAB-less" rows (state filter given): recv-q send-q local remote,
    // then an indented line of counters.
    std::istringstream in(tcp);
    std::string line, key;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
        std::istringstream w(line);
        std::string rq, sq, local, remote;
        w >> rq >> sq >> local >> remote;
        const std::string rip = remote.substr(0, remote.rfind(':'));
        // Only the swarm's peer links (not the broker, not the players).
        const bool mine = !own.empty() && line.find(own) != std::string::npos;
        key = (mine && rip.rfind("10.77.0.", 0) == 0 && rip != kHubIp) ? local + ">" + remote : "";
        // A peer in this namespace shares the address: it is named by
        // the process that holds the connection's other end.
        if (!key.empty()) c->tcp_peer[key] = rip == local.substr(0, local.rfind(':')) ? remote : rip;
        if (!mine && opt_.shared_address && rip.rfind("10.77.0.", 0) == 0) {
          const size_t at = line.find("pid=");
          const long pid = at == std::string::npos ? -1 : strtol(line.c_str() + at + 4, nullptr, 10);
          for (const auto& other : clients_)
            if (other.get() != c && other->proc && other->proc->pid() == pid) {
              std::lock_guard<std::mutex> n(names_mu_);
              names_[local] = other->name;
            }
        }
        if (mine && rip == kStationIp) c->linked = true;
        continue;
      }
      const size_t p = line.find("bytes_received:");
      if (!key.empty() && p != std::string::npos)
        c->received_tcp[key] = std::max<uint64_t>(c->received_tcp[key], strtoull(line.c_str() + p + 15, nullptr, 10));
    }
  }
}

// Churn: kills the next client (in turn) whose last "[Stats]" line shows an
// upload, and restarts it 2 s later.
inline void Swarm::churn_step(size_t* next) {
  for (size_t tries = 0; tries < clients_.size(); tries++) {
    Client& c = *clients_[(*next)++ % clients_.size()];
    const std::string out = c.proc->output();
    const size_t p = out.rfind("[Stats]: ");
    if (p == std::string::npos || c.exempt) continue;
    std::istringstream w(out.substr(p + 9));
    long fill = 0, down = 0, up = 0;
    w >> fill >> down >> up;
    if (up <= 0) continue;
    c.exempt = true;
    c.restart_serial++;
    c.killed++;
    c.proc->signal(SIGKILL);
    c.proc->wait_exit(5000);
    usleep(2000000);
    start_client(c);
    return;
  }
}

// The block trace of one client (engine/peer/block_trace.h) read back as
// one row per second from the client's start (at `start_ms`, CLOCK_MONOTONIC)
// for `seconds` seconds: the blocks asked of each peer and those that arrived
// from each (with their mean delay since asked), where the player stood (its
// block, its window offset, how many blocks after it were held) and, in a
// second in which it opened no block, the block it waited for and of whom
// that was asked. `name` turns a peer id into a name.
template <class NameFn>
std::vector<std::string> trace_rows(const std::string& path, uint64_t start_ms, int seconds, NameFn name) {
  struct Ask {
    uint64_t at;
    std::string peer;
  };
  std::map<uint32_t, std::vector<Ask>> asked;  // block -> requests in order
  std::map<uint32_t, std::pair<uint64_t, std::string>> got;  // block -> (when, from whom)
  struct Play {
    uint64_t at;
    uint32_t block, window_start;
  };
  std::vector<Play> plays;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    uint64_t at = 0;
    char kind = 0;
    if (!(w >> at >> kind)) continue;
    if (kind == 'R' || kind == 'G') {
      std::string peer;
      w >> peer;
      for (uint32_t b; w >> b;) {
        if (kind == 'R') asked[b].push_back({at, peer});
        else if (!got.count(b)) got[b] = {at, peer};
      }
    } else if (kind == 'P') {
      Play p{at, 0, 0};
      if (w >> p.block >> p.window_start) plays.push_back(p);
    }
  }
  std::vector<std::string> rows;
  size_t pi = 0;
  bool playing = false;
  Play now{};
  for (int t = 0; t < seconds; t++) {
    const uint64_t from = start_ms + 1000ull * t, to = from + 1000;
    std::map<std::string, int> asks;
    for (const auto& [b, list] : asked)
      for (const auto& a : list)
        if (a.at >= from && a.at < to) asks[name(a.peer)]++;
    std::map<std::string, std::pair<int, double>> gots;  // name -> (count, summed delay)
    for (const auto& [b, g] : got) {
      if (g.first < from || g.first >= to) continue;
      auto& e = gots[name(g.second)];
      e.first++;
      const auto it = asked.find(b);
      if (it != asked.end())
        for (auto a = it->second.rbegin(); a != it->second.rend(); ++a)
          if (a->at <= g.first) {
            e.second += static_cast<double>(g.first - a->at) / 1000;
            break;
          }
    }
    int opened = 0;
    while (pi < plays.size() && plays[pi].at < to) now = plays[pi++], playing = true, opened++;
    char head[32];
    snprintf(head, sizeof head, "%5d s:", t);
    std::string row = head;
    row += " asked";
    if (asks.empty()) row += " none";
    for (const auto& [n, k] : asks) row += " " + n + " " + std::to_string(k);
    row += "; got";
    if (gots.empty()) row += " none";
    for (const auto& [n, e] : gots) {
      char buf[96];
      snprintf(buf, sizeof buf, " %s %d (%.1f s)", n.c_str(), e.first, e.first ? e.second / e.first : 0.0);
      row += buf;
    }
    if (playing) {
      int after = 0;
      while (after < 112) {
        const auto g = got.find(now.block + 1 + after);
        if (g == got.end() || g->second.first >= to) break;
        after++;
      }
      char buf[160];
      snprintf(buf, sizeof buf, "; player at %u (offset %d), %d held after it, %d opened", now.block,
               static_cast<int>(now.block - now.window_start), after, opened);
      row += buf;
      if (opened == 0) {
        const uint32_t want = now.block + 1;
        row += "; waits for " + std::to_string(want);
        const auto it = asked.find(want);
        const Ask* last = nullptr;
        if (it != asked.end())
          for (const auto& a : it->second)
            if (a.at < to) last = &a;
        if (last == nullptr) {
          row += ", not asked";
        } else {
          snprintf(buf, sizeof buf, ", asked of %s %.1f s before", name(last->peer).c_str(),
                   static_cast<double>(to - last->at) / 1000);
          row += buf;
        }
      }
    } else {
      row += "; player not started";
    }
    rows.push_back(row);
  }
  return rows;
}

inline ClientResult Swarm::result_of(Client& c, double span) {
  ClientResult r;
  r.proc.name = c.name;
  r.first_byte_s = c.first_byte;
  r.prepared_s = c.prepared;
  r.bytes = c.bytes;
  r.measured_bytes = r.bytes - std::min(r.bytes, c.bytes_at_count);
  r.gaps = c.gaps;
  r.early_gaps = c.early_gaps;
  r.gaps_after_joins = c.gaps_after_joins;
  r.early_cc_breaks = c.early_cc_breaks;
  r.worst_gap_s = c.worst_gap;
  {
    std::lock_guard<std::mutex> g(c.mu);
    r.gap_times = c.gap_times;
  }
  r.cc_breaks = c.cc_breaks;
  r.lost = c.lost;
  r.killed = c.killed;
  r.tcp = client_tcp(c);
  (void)span;
  if (c.killed == 0) {
    // A churned client's trace holds several runs: only an unchurned one is read.
    const uint64_t start_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(c.started.time_since_epoch()).count());
    const int seconds = std::max(20, static_cast<int>(r.first_byte_s) + 12);
    r.trace_rows = trace_rows(c.trace, start_ms, seconds, [this](const std::string& id) { return name_of_peer(id); });
  }
  std::lock_guard<std::mutex> g(c.mu);
  r.linked_to_station = c.linked;
  for (const auto& [id, bytes] : c.received_dgram) r.received_from[name_of_peer(id)] += bytes;
  for (const auto& [key, bytes] : c.received_tcp) r.received_from[name_of_peer(c.tcp_peer[key])] += static_cast<double>(bytes);
  return r;
}

// In a sanitizer build freed memory waits in a quarantine of up to 256 MB
// before it is reused, and the station, which stops itself above 300 MB of
// resident memory, took that for growth after two and a half minutes of a
// swarm's traffic. The lab's programs (started after this) keep a small one.
inline void keep_sanitizer_quarantine_small() {
  const char* given = getenv("ASAN_OPTIONS");
  std::string options = given != nullptr ? given : "";
  if (options.find("quarantine_size_mb") != std::string::npos) return;
  options += std::string(options.empty() ? "" : ":") + "quarantine_size_mb=16";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
}

inline void Swarm::cap_figures(const std::vector<CapSample>& samples, const std::string& station_out, Report* r) {
  const double cap_bytes_per_s = opt_.cap * r->stream_bytes_per_s;
  r->cap_window_sent_packets = samples.back().sent_packets - samples.front().sent_packets;
  r->cap_window_dropped_packets = samples.back().dropped - samples.front().dropped;
  std::vector<double> delay;
  for (const auto& cs : samples) delay.push_back(1000.0 * static_cast<double>(cs.backlog) / cap_bytes_per_s);
  std::sort(delay.begin(), delay.end());
  r->backlog_p95_ms = delay[std::min(delay.size() - 1, delay.size() * 95 / 100)];
  r->backlog_max_ms = delay.back();
  r->backlog_p50_ms = delay[delay.size() / 2];
  r->backlog_empty_pct =
      100.0 * static_cast<double>(std::count(delay.begin(), delay.end(), 0.0)) / static_cast<double>(delay.size());
  // Open requests at the station, from every unchurned client's trace: a
  // block asked of the station is open from that map until the client holds
  // it (from anyone: its next buffer map cancels the request), at most 10 s.
  const uint64_t from = samples.front().ms, to = samples.back().ms;
  std::vector<bool> open((to - from) / 100 + 1, false);
  auto mark = [&](uint64_t a, uint64_t b) {
    if (b <= from || a >= to) return;
    for (uint64_t t = std::max(a, from); t < std::min(b, to); t += 100) open[(t - from) / 100] = true;
  };
  for (const auto& c : clients_) {
    if (c->killed > 0) continue;
    std::ifstream in(c->trace);
    std::map<uint32_t, uint64_t> asked;  // block -> first ask still open
    std::map<uint32_t, uint64_t> held;   // block -> when held
    std::vector<std::pair<uint32_t, uint64_t>> asks;
    for (std::string line; std::getline(in, line);) {
      std::istringstream w(line);
      uint64_t ms = 0;
      std::string kind, id;
      if (!(w >> ms >> kind)) continue;
      if (kind == "R") {
        w >> id;
        if (id != station_peer_id_) continue;
        for (uint32_t b; w >> b;) asks.push_back({b, ms});
      } else if (kind == "G") {
        uint32_t b = 0;
        if (w >> id >> b) held.emplace(b, ms);
      }
    }
    for (const auto& [b, at] : asks) {
      const auto h = held.find(b);
      if (h != held.end() && h->second < at) continue;  // held before it was asked: nothing open
      const uint64_t until = std::min(at + 10000, h == held.end() ? UINT64_MAX : h->second);
      mark(at, until);
    }
  }
  for (size_t i = 0; i + 1 < samples.size();) {
    size_t j = i;
    while (j + 1 < samples.size() && samples[j + 1].ms - samples[i].ms <= 10000) j++;
    if (j == i || samples[j].ms - samples[i].ms < 5000) break;  // a short tail is no window
    Report::Window w;
    w.from_s = static_cast<double>(samples[i].ms - from) / 1000;
    const double dt = static_cast<double>(samples[j].ms - samples[i].ms) / 1000;
    w.sent_pct = 100.0 * static_cast<double>(samples[j].sent_bytes - samples[i].sent_bytes) / dt / cap_bytes_per_s;
    int n = 0, with = 0;
    for (uint64_t t = samples[i].ms; t < samples[j].ms; t += 100, n++) with += open[(t - from) / 100];
    w.unserved_pct = n ? 100.0 * with / n : 0;
    {
      // "[Stats]: fill qc download upload ...", one a second.
      const std::string out = station_out.substr(std::min(station_out.size(), samples[i].station_out),
                                                 samples[j].station_out - std::min(samples[j].station_out, samples[i].station_out));
      std::istringstream in(out);
      double sum = 0;
      int lines = 0;
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("[Stats]: ", 0) != 0) continue;
        std::istringstream f(line.substr(9));
        double v[4] = {};
        if (f >> v[0] >> v[1] >> v[2] >> v[3]) sum += v[3], lines++;
      }
      if (lines > 0) w.payload_pct = 100.0 * sum / lines / cap_bytes_per_s;
    }
    r->windows.push_back(w);
    i = j;
  }
}

inline Report Swarm::run() {
  Report r;
  const auto t_begin = Clock::now();
  r.cap = opt_.cap;
  r.cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  r.load_start = loadavg();
  if (!set_up(&r)) return r;
  r.set_up = true;
  keep_sanitizer_quarantine_small();
  const std::string bin = bin_dir();
  broker_ = std::make_unique<test_support::ChildProcess>(
      in_ns(hub_, {std::string(VESKO_BIN_DIR) + "/fake-broker", "--port=" + std::to_string(kBrokerPort), std::string("--listen=") + kHubIp,
                   "--internal-from-source=2"}));
  if (!broker_->wait_for("PORT", 10000)) {
    r.failure = "the fake broker did not start: " + broker_->output();
    r.set_up = false;
    return r;
  }
  // With the logs kept, the station traces what its links send when
  // (engine/peer/block_trace.h: requests queued, blocks begun and ended,
  // refusals), beside the clients' traces.
  std::vector<std::string> sargv;
  if (getenv("VESKO_SWARM_LOGS")) sargv = {"env", "VESKO_BLOCK_TRACE=" + dir_ + "/station.trace"};
  sargv.push_back(bin + "/vesko-station");
  if (opt_.tcp) sargv.push_back("-T");  // mixed: the station takes both
  const std::string feed_url = "udp://127.0.0.1:6000?overrun_nonfatal=1&fifo_size=200000";
  sargv.insert(sargv.end(), {"-i", "555", "-b", kStationIp, kHubIp, std::to_string(kBrokerPort),
                             std::to_string(kServicePort), "swarm", opt_.live_feed ? feed_url : opt_.source,
                             std::to_string(kPlayPort)});
  station_ = std::make_unique<test_support::ChildProcess>(in_ns(station_ns_, sargv));
  if (opt_.live_feed) {
    // The encoder runs as long as the whole run may: the station's first
    // 34 s, the joins, a minute for the last start-up, the measured span.
    usleep(500000);
    feed_file_ = dir_ + "/feed.ts";
    const int seconds = 50 + opt_.clients * opt_.join_gap_ms / 1000 + 60 + opt_.measure_s + 30;
    feed_ = std::make_unique<test_support::ChildProcess>(in_ns(
        station_ns_, {"sh", "-c", "exec " + live_encoder_command(opt_, seconds, true) +
                                      " -map 0:v -map 1:a -f tee '[f=mpegts]udp://127.0.0.1:6000?pkt_size=1316|[f=mpegts]" +
                                      feed_file_ + "'"}));
  }
  // Clients can play once the first segment start is 39 slots into the
  // station's window (some 35 s; a live feed's ring fills at the stream's
  // pace from the station's start, and its first segment start within
  // reach comes up to a keyframe interval later).
  usleep((opt_.live_feed ? 38 + 2 * opt_.keyframe_s : 34) * 1000000);
  NetnsLab::run_in(station_ns_, [&] { station_peer_id_ = own_peer_id(console_page(kPlayPort, 's')); });
  names_[station_peer_id_] = "station";

  auto tx_bytes = [&] {
    return strtoull(NetnsLab::output_in(station_ns_, "cat /sys/class/net/" + station_if_ + "/statistics/tx_bytes").c_str(),
                    nullptr, 10);
  };
  const uint64_t tx_join = tx_bytes();
  const auto t_join = Clock::now();
  for (size_t i = 0; i < clients_.size(); i++) {
    if (i > 0) usleep(static_cast<useconds_t>(opt_.join_gap_ms) * 1000);
    Client& c = *clients_[i];
    start_client(c);
    c.watcher = std::thread([this, &c] { watch(&c); });
    c.sampler = std::thread([this, &c] { sample(&c); });
  }
  // The measured span starts when the last client plays (or 60 s after its
  // start, when it does not).
  const auto last_start = clients_.back()->started;
  while (seconds_since(last_start) < 60) {
    bool all = true;
    for (auto& c : clients_) all = all && c->first_byte >= 0;
    if (all) break;
    usleep(100000);
  }
  count_from_ = Clock::now();
  for (auto& c : clients_) {
    NetnsLab::run_in(c->ns, [&] {
      std::lock_guard<std::mutex> g(names_mu_);
      c->peer_id = own_peer_id(console_page(c->play_port, 's'));
      names_[c->peer_id] = c->name;
    });
    c->bytes_at_count = c->bytes;
  }
  all_joined_ = true;
  const uint64_t tx0 = tx_bytes();
  const size_t station_mark = station_->output().size();
  std::vector<double> cpu0;
  for (auto& c : clients_) cpu0.push_back(test_support::process_cpu_seconds(c->proc->pid()));
  const double station_cpu0 = test_support::process_cpu_seconds(station_->pid());
  const auto t0 = Clock::now();
  // The cap's queue, every 100 ms: "Sent 123 bytes 4 pkt (dropped 5, ...)
  // backlog 6b 1p".
  std::vector<CapSample> cap_samples;
  std::atomic<bool> cap_done{false};
  std::thread cap_sampler;
  if (opt_.cap > 0)
    cap_sampler = std::thread([&] {
      auto next = Clock::now();
      while (!cap_done) {
        const std::string q = NetnsLab::output_in(station_ns_, "tc -s qdisc show dev " + station_if_);
        auto num_after = [&](const char* tag) {
          const size_t at = q.find(tag);
          if (at == std::string::npos) return -1L;
          char* end = nullptr;
          const long v = strtol(q.c_str() + at + strlen(tag), &end, 10);
          if (end == q.c_str() + at + strlen(tag)) return -1L;
          return *end == 'K' ? v * 1024 : *end == 'M' ? v * 1024 * 1024 : v;
        };
        CapSample cs{mono_ms(), num_after("Sent "), num_after(" bytes "), num_after("(dropped "),
                     num_after("backlog "), station_->output().size()};
        if (cs.sent_bytes >= 0 && cs.backlog >= 0) cap_samples.push_back(cs);
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
      }
    });
  constexpr double kChurnQuietEndS = 20;
  size_t churn_next = 0;
  double next_churn = 10;
  while (seconds_since(t0) < opt_.measure_s) {
    usleep(200000);
    // No kill in the last 20 s: a client restarted just before the end
    // would leave a second or two of video, too little to judge its run.
    if (opt_.churn && seconds_since(t0) >= next_churn && seconds_since(t0) + kChurnQuietEndS < opt_.measure_s) {
      churn_step(&churn_next);
      next_churn += 10;
      // A restarted client has a new peer id.
      for (auto& c : clients_)
        if (c->killed > 0)
          NetnsLab::run_in(c->ns, [&] {
            const std::string id = own_peer_id(console_page(c->play_port, 's'));
            std::lock_guard<std::mutex> g(names_mu_);
            if (!id.empty()) names_[id] = c->name;
          });
    }
  }
  r.measured_s = seconds_since(t0);
  cap_done = true;
  if (cap_sampler.joinable()) cap_sampler.join();
  const uint64_t tx1 = tx_bytes();
  if (opt_.cap > 0) {
    // "Sent 123 bytes 4 pkt (dropped 5, overlimits 6 requeues 0)"
    const std::string q = NetnsLab::output_in(station_ns_, "tc -s qdisc show dev " + station_if_);
    const size_t sent = q.find(" bytes "), dropped = q.find("(dropped ");
    if (sent != std::string::npos) r.cap_sent_packets = strtol(q.c_str() + sent + 7, nullptr, 10);
    if (dropped != std::string::npos) r.cap_dropped_packets = strtol(q.c_str() + dropped + 9, nullptr, 10);
  }
  r.station_up_x = static_cast<double>(tx1 - tx0) / r.measured_s / r.stream_bytes_per_s;
  r.station_join_up_x = static_cast<double>(tx1 - tx_join) / seconds_since(t_join) / r.stream_bytes_per_s;
  r.station.name = "station";
  r.station.cpu_per_s = (test_support::process_cpu_seconds(station_->pid()) - station_cpu0) / r.measured_s;
  {
    double sum = 0;
    int n = 0;
    std::istringstream in(station_->output().substr(station_mark));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("[Stats]: ", 0) != 0) continue;
      std::istringstream w(line.substr(9));
      double f[4] = {};
      if (w >> f[0] >> f[1] >> f[2] >> f[3]) sum += f[3], n++;
    }
    r.station_stats_up_x = n ? sum / n / r.stream_bytes_per_s : 0;
  }
  std::vector<std::string> stats_pages(clients_.size());
  for (size_t i = 0; i < clients_.size(); i++) {
    Client& c = *clients_[i];
    NetnsLab::run_in(c.ns, [&] { stats_pages[i] = console_page(c.play_port, 's'); });
    ClientResult cr = result_of(c, r.measured_s);
    cr.proc.cpu_per_s = (test_support::process_cpu_seconds(c.proc->pid()) - (c.killed ? 0 : cpu0[i])) / r.measured_s;
    cr.requested = page_counter(stats_pages[i], "QC:");
    cr.timed_out = page_counter(stats_pages[i], "QR:");
    cr.done = page_counter(stats_pages[i], "DD:");
    cr.duplicates = page_counter(stats_pages[i], "DP:");
    cr.refused = page_counter(stats_pages[i], "UA:");
    r.clients.push_back(std::move(cr));
  }
  r.load_end = loadavg();
  // What the station and the first client that never played printed, for a
  // run that failed to start.
  auto tail = [](const std::string& out) { return out.substr(out.size() > 1500 ? out.size() - 1500 : 0); };
  for (auto& c : clients_)
    if (c->first_byte < 0) {
      r.failure = "station:\n" + tail(station_->output()) + "\n" + c->name + ":\n" + tail(c->proc->output());
      break;
    }
  stop_all();
  if (cap_samples.size() >= 2) cap_figures(cap_samples, station_->output(), &r);
  if (const char* logs = getenv("VESKO_SWARM_LOGS")) {
    auto keep = [&](const std::string& name, test_support::ChildProcess& p) {
      std::ofstream(std::string(logs) + "/" + name + ".log") << p.output();
    };
    keep("broker", *broker_);
    keep("station", *station_);
    for (auto& c : clients_) keep(c->name, *c->proc);
    std::system(("cp " + dir_ + "/station.trace " + logs + "/ 2>/dev/null").c_str());
    for (size_t i = 0; i < clients_.size(); i++) {
      std::system(("cp " + clients_[i]->trace + " " + logs + "/ 2>/dev/null").c_str());
      std::ofstream f(std::string(logs) + "/" + clients_[i]->name + ".start");
      for (const auto& row : r.clients[i].trace_rows) f << row << "\n";
    }
  }
  // Each player run's video packets against the source's. The station
  // remuxes with FFmpeg's transport-stream muxer: so is the
  // reference.
  const std::string ref_ts = dir_ + "/reference.ts";
  player_harness::run_capture("ffmpeg -nostdin -v error -y -i " + (opt_.live_feed ? feed_file_ : opt_.source) +
                              " -map 0 -c copy -f mpegts " + ref_ts);
  const auto ref = video_hashes(ref_ts);
  for (size_t i = 0; i < clients_.size(); i++) {
    ClientResult& cr = r.clients[i];
    cr.video_ok = !clients_[i]->parts.empty();
    for (const auto& part : clients_[i]->parts) {
      auto got = video_hashes(part);
      // The run was cut off at the end: its last frame may be cut short.
      if (!got.empty()) got.pop_back();
      cr.runs++;
      cr.video_frames += got.size();
      cr.video_ok = cr.video_ok && got.size() > 25 && player_harness::contiguous_run(ref, got) >= 0;
    }
    // Only a churned client may have more than one run.
    if (cr.killed == 0 && cr.runs > 1) cr.video_ok = false;
  }
  std::system(("rm -rf " + dir_).c_str());
  dir_.clear();
  r.total_s = seconds_since(t_begin);
  return r;
}

inline void Swarm::stop_all() {
  stopping_ = true;
  for (auto& c : clients_) {
    if (c->watcher.joinable()) c->watcher.join();
    if (c->sampler.joinable()) c->sampler.join();
  }
  for (auto& c : clients_)
    if (c->proc) c->proc->stop(3000);
  if (station_) station_->stop(3000);
  if (feed_) feed_->stop(3000);
  if (broker_) broker_->stop(3000);
}

// The report: one line per client, then the station and the run.
inline void print_report(const Report& r, const Options& o, FILE* out = stdout) {
  if (!r.set_up) {
    fprintf(out, "swarm: not run: %s\n", r.failure.c_str());
    return;
  }
  const double s = r.stream_bytes_per_s;
  // Every line names its frame.
  const std::string fr = o.frame.empty() ? "" : "[frame " + o.frame + "] ";
  const char* f = fr.c_str();
  fprintf(out, "%sswarm: %d clients%s%s%s%s, station uplink %s, loss %d%%%s, stream %.0f bytes/s, measured %.0f s\n", f,
          static_cast<int>(r.clients.size()),
          o.shared_address ? " behind one address" : o.half_shared ? " (half behind one address)" : "",
          o.live_feed ? (", live feed (" + std::to_string(o.keyframe_s) + " s keyframes" + (o.vbr ? ", variable rate)" : ")")).c_str() : "", o.tcp ? " over TCP" : "", o.mixed ? " (every second over TCP)" : "",
          r.cap > 0 ? (std::to_string(r.cap).substr(0, 4) + "x").c_str() : "uncapped", o.loss_percent,
          o.churn ? ", churn" : "", s, r.measured_s);
  for (const auto& c : r.clients) {
    fprintf(out, "%s  %-4s [Prepared] %5.1f s after its start, its first byte %5.1f s after that\n", f, c.proc.name.c_str(),
            c.prepared_s, c.prepared_to_byte_s());
    fprintf(out,
            "%s  %-4s first byte %5.1f s, CPU %.3f s/s, %6.2fx stream, %s: %d gaps (%d in its first 10 s, worst %.1f s), "
            "%d cc breaks (%d in its first 10 s), %d lost, video %s (%zu frames, %d runs)%s%s\n",
            f, c.proc.name.c_str(), c.first_byte_s, c.proc.cpu_per_s,
            r.measured_s > 0 ? static_cast<double>(c.measured_bytes) / r.measured_s / s : 0.0, c.clean() ? "clean" : "FAIL",
            c.gaps, c.early_gaps, c.worst_gap_s, c.cc_breaks, c.early_cc_breaks, c.lost,
            c.video_ok ? "one run" : "BROKEN", c.video_frames, c.runs,
            c.linked_to_station ? "" : ", never linked to the station",
            c.killed ? (", killed " + std::to_string(c.killed) + "x").c_str() : "");
    if (!c.gap_times.empty()) {
      fprintf(out, "       gaps (s after its first byte):");
      for (const auto& [from, to] : c.gap_times) fprintf(out, " %.1f-%.1f", from, to);
      fprintf(out, "\n");
    }
    // The per-second start of a client that paused or broke in its first
    // 20 s (of every client with VESKO_SWARM_LOGS set: there, in a file).
    bool early_trouble = c.early_cc_breaks > 0;
    for (const auto& g : c.gap_times) early_trouble = early_trouble || g.second <= 20;
    if (early_trouble && !c.trace_rows.empty()) {
      fprintf(out, "       its start, per second from its start:\n");
      for (const auto& row : c.trace_rows) fprintf(out, "       %s\n", row.c_str());
    }
    fprintf(out, "       requests %ld, timed out %ld, done %ld, duplicates %ld, refused %ld; from:", c.requested,
            c.timed_out, c.done, c.duplicates, c.refused);
    std::vector<std::pair<double, std::string>> from;
    double total = 0;
    for (const auto& [name, bytes] : c.received_from) from.push_back({bytes, name}), total += bytes;
    std::sort(from.rbegin(), from.rend());
    for (const auto& [bytes, name] : from)
      if (bytes >= total / 100) fprintf(out, " %s %.0f%%", name.c_str(), 100 * bytes / total);
    fprintf(out, "\n");
  }
  fprintf(out, "%s  station: uplink %.2fx stream on the wire (%.2fx from the first client's start), %.2fx by its own count; "
          "CPU %.3f s/s\n", f, r.station_up_x, r.station_join_up_x, r.station_stats_up_x, r.station.cpu_per_s);
  if (r.cap_sent_packets >= 0 && r.cap_dropped_packets >= 0)
    fprintf(out, "  uplink cap: %ld packets sent, %ld dropped (%.1f%%)\n", r.cap_sent_packets, r.cap_dropped_packets,
            100.0 * static_cast<double>(r.cap_dropped_packets) /
                static_cast<double>(std::max(1L, r.cap_sent_packets + r.cap_dropped_packets)));
  if (r.backlog_p95_ms >= 0) {
    fprintf(out, "  uplink cap over the measured span: %ld packets sent, %ld dropped (%.1f%%); backlog as delay at the "
            "cap's rate p50 %.0f ms, p95 %.0f ms, worst %.0f ms, empty in %.0f%% of the samples\n",
            r.cap_window_sent_packets, r.cap_window_dropped_packets,
            100.0 * static_cast<double>(r.cap_window_dropped_packets) /
                static_cast<double>(std::max(1L, r.cap_window_sent_packets + r.cap_window_dropped_packets)),
            r.backlog_p50_ms, r.backlog_p95_ms, r.backlog_max_ms, r.backlog_empty_pct);
    fprintf(out, "  per 10 s, %% of the cap sent on the wire / as payload by the station's own count / %% of the time "
            "a request was open at the station:");
    double lowest_any = -1, lowest_most = -1;
    for (const auto& w : r.windows) {
      fprintf(out, " %.0f/%.0f/%.0f", w.sent_pct, w.payload_pct, w.unserved_pct);
      if (w.unserved_pct > 0 && (lowest_any < 0 || w.payload_pct < lowest_any)) lowest_any = w.payload_pct;
      if (w.unserved_pct >= 50 && (lowest_most < 0 || w.payload_pct < lowest_most)) lowest_most = w.payload_pct;
    }
    fprintf(out, "\n  lowest payload %% of the cap in a 10 s with requests open: %.0f%% (any open), %.0f%% (open half "
            "the time or more); -1: no such window\n", lowest_any, lowest_most);
  }
  if (o.mixed) {
    // Goodput: what each class's players took and the blocks each class's
    // clients completed (the scheduler's own count), beside the share of
    // their bytes that came from the station.
    double play[2] = {}, done[2] = {}, station[2] = {};
    int n[2] = {};
    for (const auto& c : r.clients) {
      const int k = c.tcp ? 1 : 0;
      n[k]++;
      play[k] += r.measured_s > 0 ? static_cast<double>(c.measured_bytes) / r.measured_s / s : 0;
      done[k] += static_cast<double>(std::max(0L, c.done));
      double total = 0, from_station = 0;
      for (const auto& [name, bytes] : c.received_from) {
        total += bytes;
        if (name == "station") from_station += bytes;
      }
      station[k] += total > 0 ? 100 * from_station / total : 0;
    }
    for (int k = 0; k < 2; k++)
      if (n[k]) play[k] /= n[k], done[k] /= n[k], station[k] /= n[k];
    fprintf(out, "  mixed: reliable UDP clients (%d) played %.3fx the stream each over the measured span, TCP clients "
            "(%d) %.3fx: UDP/TCP %.2f; blocks completed per client over the run %.0f vs %.0f (UDP/TCP %.2f); from the "
            "station %.0f%% vs %.0f%% of what they received\n", n[0], play[0], n[1], play[1],
            play[1] > 0 ? play[0] / play[1] : 0.0, done[0], done[1], done[1] > 0 ? done[0] / done[1] : 0.0, station[0],
            station[1]);
  }
  if (!r.clients.empty()) {
    // Per-client CPU across the swarm: the cost of one viewer.
    std::vector<double> cpu;
    double all = 0;
    for (const auto& c : r.clients) cpu.push_back(c.proc.cpu_per_s), all += c.proc.cpu_per_s;
    std::sort(cpu.begin(), cpu.end());
    const size_t h = cpu.size() / 2;
    const double median = cpu.size() % 2 ? cpu[h] : (cpu[h - 1] + cpu[h]) / 2;
    fprintf(out, "%s  client CPU s/s lowest - median - highest: %.3f - %.3f - %.3f; all clients %.2f\n", f, cpu.front(),
            median, cpu.back(), all);
  }
  fprintf(out, "%s  %d of %zu clients clean; load %.1f -> %.1f on %d cores%s; run took %.0f s\n", f, r.clean_count(),
          r.clients.size(), r.load_start, r.load_end, r.cores,
          r.cpu_starved() ? " (CPU-STARVED: figures say as much about the machine as about the swarm)" : "",
          r.total_s);
  if (!r.failure.empty()) fprintf(out, "  output:\n%s\n", r.failure.c_str());
  fflush(out);
}

}  // namespace swarm_lab
