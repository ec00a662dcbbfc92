// One viewer at its link limit, without a swarm of processes: one client
// process linked over reliable UDP to N peers that this program plays (one
// datagram host each, all served from one poll loop), at N = 8 and N = 52.
// Peer i holds the blocks whose number is i modulo N as the stream clock
// cuts them; it asks the client (request maps) for the blocks of peer i + 1
// once the client's map shows them; every other block it gets from the rest
// of the swarm a few block times later, when the client holds it already.
// Each peer shows a buffer map after each block it gets. So the client takes
// and gives 1x the stream at either N, hears of every block from every
// peer, and sends a map to each link that lacks a block it got, as in a
// swarm. A link the client drops (its upkeep drops its slowest link now and
// then) is made again by a new peer in its place.
//
// The stream is the station's: a station on a generated ~1.7 Mbit/s source
// registers the channel with the fake broker (which tells nobody of anybody)
// and gives its stream information to a join; the blocks are cut from the
// same file at its rate. An `ffmpeg -re -c copy` relay of that file to one
// reader runs beside each measurement.
//
// It prints the client's CPU seconds and wake-ups per second at each N, as
// ratios to the same client at 8 links and to the ffmpeg relay of the same
// span. Targets (printed, not failed): at 52 links <= 2x the 8-link figure
// and <= 3x the relay. VESKO_BENCH_SECONDS (or --seconds=S) sets the
// measured span (default 20, after a warm-up of 10 s; --short: 3 s after
// 4 s, some 30 s in all); VESKO_BENCH_BIN names another build's program folder;
// VESKO_BENCH_VERBOSE prints the client's output. CPU is each thread's time
// on a CPU (/proc/<pid>/task/*/schedstat), wake-ups its context switches.
// Google Benchmark's flags are ignored.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "bench/ts_source.h"
#include "tests/engine/player_harness.h"
#include "tests/support/child_process.h"
#include "transport/rudp_socket.h"
#include "transport/socket.h"

namespace {

using Proc = test_support::ChildProcess;
using test_support::free_tcp_port;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::string bin(const std::string& name) {
  const char* other = getenv("VESKO_BENCH_BIN");
  return std::string(other != nullptr && other[0] != '\0' ? other : VESKO_BIN_DIR) + "/" + name;
}

void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void set_length(Bytes& m) {
  m[0] = static_cast<uint8_t>(m.size() >> 8);
  m[1] = static_cast<uint8_t>(m.size());
}

// ---- CPU and wake-ups of a process (all its threads) ----

struct Usage {
  uint64_t run_ns = 0, switches = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
  std::unique_ptr<FILE, int (*)(FILE*)> ls(popen(("ls " + dir + " 2>/dev/null").c_str(), "r"), pclose);
  if (!ls) return u;
  int tid = 0;
  while (fscanf(ls.get(), "%d", &tid) == 1) {
    // Time on a CPU (ns), time waiting to run, context switches.
    std::ifstream sched(dir + std::to_string(tid) + "/schedstat");
    uint64_t run = 0, wait = 0, sw = 0;
    sched >> run >> wait >> sw;
    u.run_ns += run;
    u.switches += sw;
  }
  return u;
}

struct Cost {
  double cpu = 0, wakes = 0;
};

Cost cost_between(const Usage& a, const Usage& b, double secs) {
  return Cost{static_cast<double>(b.run_ns - a.run_ns) / 1e9 / secs, static_cast<double>(b.switches - a.switches) / secs};
}


// ---- The stream the peers hold ----

struct Stream {
  Bytes info;             // the station's stream information (type 29), unscrambled
  uint32_t block_time = 0;
  uint32_t ring = 0;
  uint32_t info_window = 0;  // its window start, at info_time (engine clock)
  uint32_t info_time = 0;
  Bytes file;              // the source, cut into blocks
  uint32_t block_bytes = 0;

  // The window start and the newest block at engine time t, as the
  // station's clock would have them.
  uint32_t window_at(uint32_t t) const { return info_window + (t - info_time) / block_time; }
  uint32_t newest_at(uint32_t t) const { return window_at(t) + ring - 6; }
  Bytes payload(uint32_t block) const {
    const size_t n = file.size() / block_bytes;
    const size_t at = (block % n) * block_bytes;
    return Bytes(file.begin() + ptrdiff_t(at), file.begin() + ptrdiff_t(at + block_bytes));
  }
};

// ---- One played peer ----

class Peer {
 public:
  Peer(int index, int generation, int count, uint16_t client_port, uint32_t channel, const Stream* stream)
      : index_(index), generation_(generation), count_(count), channel_(channel), stream_(stream),
        announced_(static_cast<uint16_t>(41000 + index)), to_client_(settings_scramble_mask(client_port)),
        from_client_(settings_scramble_mask(announced_)) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (host_.open(reinterpret_cast<sockaddr*>(&any), sizeof any, 2) != 0) return;
    if (sock_.open(&host_, AF_INET, SOCK_DGRAM, 0) == nullptr) return;
    sockaddr_in to = any;
    to.sin_port = htons(client_port);
    ok_ = sock_.connect(reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  ~Peer() {
    sock_.close();
    for (int i = 0; i < 5; i++) host_.service(0);
    host_.close();
  }
  bool ok() const { return ok_; }
  bool joined() const { return joined_; }
  bool connected() const { return hello_sent_; }
  bool closed() const { return closed_; }
  int descriptor() { return host_.descriptor(); }
  uint64_t got_bytes = 0, gave_bytes = 0;

  // One pass: services the host, reads what came, puts out what is due.
  void step(uint32_t now) {
    host_.service(0);
    if (closed_) return;
    if (!hello_sent_) {
      const int c = sock_.poll_connected();
      if (c < 0) closed_ = true;
      if (c != 1) return;
      send(hello());
      hello_sent_ = true;
    }
    for (;;) {
      uint8_t* m = nullptr;
      const int r = sock_.recv_msg(&m);
      if (r <= 0) {
        if (r == 0 || r == PSOCK_CLOSED) closed_ = true;
        break;
      }
      Bytes f(m, m + r);
      std::free(m);
      for (size_t i = 2; i < f.size(); i++) f[i] ^= from_client_;
      take(f, now);
    }
    if (joined_) keep_up(now);
    flush();
  }

 private:
  Bytes hello() const {
    Bytes m{0, 0, 1, 5};
    put32(m, channel_);
    // (A peer that comes again after the client dropped it is a new peer.)
    for (int i = 0; i < 7; i++) m.push_back(static_cast<uint8_t>(0x40 + index_ + i * 3));
    m.push_back(static_cast<uint8_t>(generation_));
    for (int k = 0; k < 2; k++) {
      m.insert(m.end(), {127, 0, 0, 1});
      put16(m, announced_);
    }
    put16(m, 0x0013);
    m.insert(m.end(), 6, 0);
    put16(m, 655);
    for (int i = 0; i < 8; i++) m.push_back(static_cast<uint8_t>(0xA0 + index_));
    m.push_back(2);   // role: a plain peer
    m.push_back(0);   // flag byte
    m.insert(m.end(), 6, 0);
    set_length(m);
    return m;
  }

  bool mine(uint32_t b) const { return b % uint32_t(count_) == uint32_t(index_); }
  bool wanted(uint32_t b) const { return b % uint32_t(count_) == uint32_t((index_ + 1) % count_); }

  // Format-2 map of this peer's ring from the window start on.
  Bytes buffer_map(uint32_t now) const {
    const uint32_t ws = stream_->window_at(now), n = stream_->ring;
    Bytes m{0, 0, 2, 41};
    put32(m, channel_);
    put32(m, ws);
    put16(m, 0);
    put16(m, static_cast<uint16_t>(count_));
    put32(m, 8u * 1000000u);
    put32(m, 8u * 200000u);
    put32(m, 60);
    put32(m, 0);
    put16(m, 0);
    const size_t at = m.size();
    m.resize(at + (n + 3) / 4, 0);
    for (uint32_t i = 0; i < n; i++) {
      const uint32_t b = ws + i;
      uint32_t v = held_.count(b) ? 1u : 0u;
      if (b % 4 == 0 && int32_t(stream_->newest_at(now) - b) >= 0) v |= 2u;
      m[at + i / 4] = static_cast<uint8_t>(m[at + i / 4] | v << (6 - 2 * (i % 4)));
    }
    set_length(m);
    return m;
  }

  void take(const Bytes& f, uint32_t now) {
    if (f.size() < 4) return;
    switch (f[3]) {
      case 1:  // accept
        joined_ = true;
        break;
      case 28: {  // join: the stream information and our map
        Bytes info = stream_->info;
        const uint32_t ws = stream_->window_at(now);
        info[24] = uint8_t(ws >> 24), info[25] = uint8_t(ws >> 16), info[26] = uint8_t(ws >> 8), info[27] = uint8_t(ws);
        send(info);
        send(buffer_map(now));
        break;
      }
      case 41:
        if (f.size() >= 34) take_client_map(f, now);
        break;
      case 60:
        if (f.size() >= 12) serve(f, now);
        break;
      case 61:
      case 62:
        take_piece(f, now);
        break;
      default:
        break;
    }
  }

  void take_client_map(const Bytes& f, uint32_t now) {
    const uint32_t ws = get32(f.data() + 8);
    std::vector<uint32_t> ask;
    for (uint32_t i = 0; i < stream_->ring && 34 + i / 4 < f.size(); i++) {
      const uint32_t b = ws + i;
      // (A peer made again asks only for what was cut since it came.)
      if (!((f[34 + i / 4] >> (6 - 2 * (i % 4))) & 1u) || !wanted(b) || held_.count(b) || !started_ ||
          int32_t(b - first_cut_) < 0)
        continue;
      const auto a = asked_.find(b);
      if (a != asked_.end() && now - a->second < 3000) continue;
      ask.push_back(b);
    }
    if (ask.empty()) return;
    const uint32_t base = ask.front(), n = stream_->ring;
    Bytes m{0, 0, 1, 60};
    put32(m, base);
    put32(m, stream_->window_at(now));
    const size_t at = m.size();
    m.resize(at + (n + 7) / 8, 0);
    for (uint32_t b : ask) {
      const uint32_t i = b - base;
      if (i >= n) continue;
      m[at + i / 8] = static_cast<uint8_t>(m[at + i / 8] | 1u << (i % 8));
      asked_[b] = now;
    }
    set_length(m);
    send(m);
  }

  // Every block asked for: its pieces when held, else a refusal.
  void serve(const Bytes& f, uint32_t now) {
    const uint32_t base = get32(f.data() + 4);
    const uint32_t n = std::min<uint32_t>(stream_->ring, uint32_t(f.size() - 12) * 8);
    for (uint32_t i = 0; i < n; i++) {
      if (!((f[12 + i / 8] >> (i % 8)) & 1u)) continue;
      const uint32_t b = base + i;
      if (!held_.count(b)) {
        Bytes r{0, 0, 1, 61};
        put32(r, b);
        put32(r, 0xFFFFFFFFu);
        r.push_back(0);
        set_length(r);
        send(r);
        continue;
      }
      const Bytes p = stream_->payload(b);
      const size_t first = std::min<size_t>(p.size(), 1300 - 13);
      Bytes m{0, 0, 1, 61};
      put32(m, b);
      put32(m, uint32_t(p.size()));
      m.push_back(0);
      m.insert(m.end(), p.begin(), p.begin() + ptrdiff_t(first));
      set_length(m);
      send(m);
      for (size_t off = first; off < p.size(); off += 1300 - 12) {
        const size_t k = std::min<size_t>(p.size() - off, 1300 - 12);
        Bytes c{0, 0, 1, 62};
        put32(c, b);
        put32(c, uint32_t(off) << 8);
        c.insert(c.end(), p.begin() + ptrdiff_t(off), p.begin() + ptrdiff_t(off + k));
        set_length(c);
        send(c);
      }
      gave_bytes += p.size();
    }
    (void)now;
  }

  void take_piece(const Bytes& f, uint32_t now) {
    if (f.size() < 12) return;
    const uint32_t b = get32(f.data() + 4);
    if (f[3] == 61) {
      if (f.size() < 13) return;
      const uint32_t total = get32(f.data() + 8);
      if (total == 0xFFFFFFFFu) {
        asked_.erase(b);
        return;
      }
      incoming_[b] = {total, uint32_t(f.size() - 13)};
      got_bytes += f.size() - 13;
    } else {
      auto it = incoming_.find(b);
      if (it == incoming_.end()) return;
      it->second.second += uint32_t(f.size() - 12);
      got_bytes += f.size() - 12;
    }
    auto it = incoming_.find(b);
    if (it != incoming_.end() && it->second.second >= it->second.first) {
      incoming_.erase(it);
      held_.insert(b);
      map_due_ = true;
    }
    (void)now;
  }

  // New blocks of our own as the stream clock cuts them, blocks leaving the
  // window, and a map after each change.
  void keep_up(uint32_t now) {
    const uint32_t newest = stream_->newest_at(now), ws = stream_->window_at(now);
    if (!started_) {
      started_ = true;
      last_cut_ = generation_ == 0 ? ws - 1 : newest;
      first_cut_ = generation_ == 0 ? ws : newest - 2;
      map_due_ = true;
    }
    while (int32_t(newest - last_cut_) > 0) {
      last_cut_++;
      if (mine(last_cut_)) {
        held_.insert(last_cut_);
        map_due_ = true;
      } else if (!wanted(last_cut_)) {
        later_.emplace_back(last_cut_, now + kElsewhereBlocks * stream_->block_time);
      }
    }
    while (!later_.empty() && int32_t(now - later_.front().second) >= 0) {
      held_.insert(later_.front().first);
      later_.pop_front();
      map_due_ = true;
    }
    while (!held_.empty() && int32_t(*held_.begin() - ws) < 0) held_.erase(held_.begin());
    while (!asked_.empty() && int32_t(asked_.begin()->first - ws) < 0) asked_.erase(asked_.begin());
    if (map_due_) {
      send(buffer_map(now));
      map_due_ = false;
    }
  }

  void send(Bytes m) {
    for (size_t i = 2; i < m.size(); i++) m[i] ^= to_client_;
    out_.push_back(std::move(m));
  }
  void flush() {
    while (!out_.empty()) {
      const int r = sock_.send_msg(out_.front().data(), int(out_.front().size()), 0);
      if (r <= 0) {
        if (r == PSOCK_CLOSED) closed_ = true;
        return;
      }
      out_.pop_front();
    }
  }

  // Blocks neither ours nor asked of the client come from the rest of the
  // swarm this many block times after they were cut (after the client has
  // them from their owner): each is then shown in a map, as a swarm's peers
  // show what they get.
  static constexpr uint32_t kElsewhereBlocks = 4;
  int index_, generation_, count_;
  uint32_t channel_;
  const Stream* stream_;
  uint16_t announced_;
  uint8_t to_client_, from_client_;
  PHOST host_;
  PSOCKET_UDP sock_;
  bool ok_ = false, hello_sent_ = false, joined_ = false, closed_ = false, started_ = false, map_due_ = false;
  uint32_t last_cut_ = 0, first_cut_ = 0;
  std::set<uint32_t> held_;
  std::map<uint32_t, uint32_t> asked_;                        // block -> when asked
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> incoming_;  // block -> (length, arrived)
  std::deque<Bytes> out_;
  std::deque<std::pair<uint32_t, uint32_t>> later_;  // (block, when held)
};

// The station's stream information: the answer to a join over reliable UDP,
// as a peer of the channel would get it.
bool fetch_stream(uint16_t station_port, uint32_t channel, Stream* s) {
  PHOST host;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (host.open(reinterpret_cast<sockaddr*>(&any), sizeof any, 2) != 0) return false;
  PSOCKET_UDP sock;
  sock.open(&host, AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = any;
  to.sin_port = htons(station_port);
  if (sock.connect(reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
  const uint16_t announced = 40999;
  const uint8_t tx = settings_scramble_mask(station_port), rx = settings_scramble_mask(announced);
  auto message = [&](uint8_t type) {
    Bytes m{0, 0, 1, type};
    put32(m, channel);
    for (int i = 0; i < 8; i++) m.push_back(static_cast<uint8_t>(0x31 + i));
    for (int k = 0; k < 2; k++) {
      m.insert(m.end(), {127, 0, 0, 1});
      put16(m, announced);
    }
    put16(m, 0x0013);
    m.insert(m.end(), 6, 0);
    put16(m, 655);
    if (type == 5) {
      m.insert(m.end(), 8, 0x77);
      m.push_back(2);
      m.insert(m.end(), 7, 0);
    } else {
      m.insert(m.end(), SETTINGS_JOIN_VALUE.begin(), SETTINGS_JOIN_VALUE.end());
    }
    set_length(m);
    for (size_t i = 2; i < m.size(); i++) m[i] ^= tx;
    return m;
  };
  const auto until = Clock::now() + std::chrono::seconds(10);
  int step = 0;
  while (Clock::now() < until) {
    pollfd p{host.descriptor(), POLLIN, 0};
    ::poll(&p, 1, 5);
    host.service(0);
    if (step == 0 && sock.poll_connected() == 1) {
      const Bytes h = message(5);
      if (sock.send_msg(h.data(), int(h.size()), 0) > 0) step = 1;
    }
    for (;;) {
      uint8_t* m = nullptr;
      const int r = sock.recv_msg(&m);
      if (r <= 0) break;
      Bytes f(m, m + r);
      std::free(m);
      set_length(f);  // (handed over in host order)
      for (size_t i = 2; i < f.size(); i++) f[i] ^= rx;
      if (f.size() < 4) continue;
      if (f[3] == 1 && step == 1) {
        const Bytes j = message(28);
        if (sock.send_msg(j.data(), int(j.size()), 0) > 0) step = 2;
      } else if (f[3] == 29 && f.size() >= 28) {
        s->info = f;
        s->block_time = get32(f.data() + 16);
        s->ring = uint32_t(f[22]) << 8 | f[23];
        s->info_window = get32(f.data() + 24);
        s->info_time = clock_now();
        sock.close();
        for (int i = 0; i < 5; i++) host.service(0);
        host.close();
        return s->block_time > 0 && s->ring > 0;
      }
    }
  }
  return false;
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Plays `count` peers to the client on client_port until `stop`; calls
// `at_mark` once, `warm` seconds after every peer joined, then runs `secs`
// more seconds. False when the peers could not join.
struct Played {
  bool ok = false;
  int joined = 0, closed = 0;
  uint64_t got = 0, gave = 0;
};

template <typename Mark, typename End>
Played play(int count, uint16_t client_port, uint32_t channel, const Stream& stream, double warm, double secs,
            Mark at_mark, End at_end) {
  Played out;
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<pollfd> fds;
  const auto begin = Clock::now();
  Clock::time_point all_joined{}, mark{};
  bool marked = false;
  int generation = 0, closed0 = 0;
  uint64_t got0 = 0, gave0 = 0;
  for (;;) {
    // The client's datagram host takes at most four half-open connections
    // from one address: the peers connect a few at a time.
    // A peer the client dropped (its upkeep drops its slowest link now and
    // then) comes again as a new peer.
    int opening = 0;
    for (auto& p : peers) opening += p->connected() ? 0 : 1;
    for (size_t i = 0; i < peers.size() && opening < 3; i++) {
      if (!peers[i]->closed()) continue;
      out.closed++;
      out.got += peers[i]->got_bytes, out.gave += peers[i]->gave_bytes;
      peers[i] = std::make_unique<Peer>(static_cast<int>(i), ++generation, count, client_port, channel, &stream);
      opening++;
    }
    while (opening < 3 && static_cast<int>(peers.size()) < count) {
      peers.push_back(std::make_unique<Peer>(static_cast<int>(peers.size()), 0, count, client_port, channel, &stream));
      if (!peers.back()->ok()) return out;
      opening++;
    }
    fds.resize(peers.size());
    for (size_t i = 0; i < peers.size(); i++) fds[i] = pollfd{peers[i]->descriptor(), POLLIN, 0};
    ::poll(fds.data(), fds.size(), 2);
    const uint32_t now = clock_now();
    int joined = 0;
    for (auto& p : peers) {
      p->step(now);
      joined += p->joined() ? 1 : 0;
    }
    const auto t = Clock::now();
    if (all_joined == Clock::time_point{} && joined == count) all_joined = t;
    if (all_joined == Clock::time_point{} && t - begin > std::chrono::seconds(60)) {
      out.joined = joined;
      return out;
    }
    if (!marked && all_joined != Clock::time_point{} && t - all_joined > std::chrono::duration<double>(warm)) {
      marked = true;
      mark = t;
      got0 = out.got, gave0 = out.gave, closed0 = out.closed;
      for (auto& p : peers) got0 += p->got_bytes, gave0 += p->gave_bytes;
      at_mark();
    }
    if (marked && t - mark > std::chrono::duration<double>(secs)) {
      at_end();
      break;
    }
  }
  out.ok = true;
  for (auto& p : peers) {
    out.joined += p->joined() ? 1 : 0;
    out.closed += p->closed() ? 1 : 0;
    out.got += p->got_bytes;
    out.gave += p->gave_bytes;
  }
  out.got -= got0;
  out.gave -= gave0;
  out.closed -= closed0;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* len = getenv("VESKO_BENCH_SECONDS");
  double secs = len != nullptr && atof(len) > 0 ? atof(len) : 20.0, warm = 10.0;
  std::vector<int> link_counts = {8, 52};
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--seconds=", 10) == 0) secs = atof(argv[i] + 10);
    if (strcmp(argv[i], "--short") == 0) secs = 3.0, warm = 4.0;
    if (strncmp(argv[i], "--links=", 8) == 0) {
      link_counts.clear();
      std::istringstream in(argv[i] + 8);
      for (std::string w; std::getline(in, w, ',');)
        if (atoi(w.c_str()) > 0 && atoi(w.c_str()) <= 52) link_counts.push_back(atoi(w.c_str()));
    }
  }
  const std::string source = bench_source::relay_source();
  if (source.empty()) {
    fprintf(stderr, "viewer_links: ffmpeg could not make the source\n");
    return 1;
  }
  Stream stream;
  {
    std::ifstream in(source, std::ios::binary);
    stream.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string load;
  {
    std::ifstream la("/proc/loadavg");
    std::getline(la, load);
  }
  printf("viewer links: measured %.0f s after %.0f s; %ld cores; load average at start: %s\n", secs, warm,
         sysconf(_SC_NPROCESSORS_ONLN), load.c_str());

  const uint32_t channel = 1000;
  const uint16_t bport = free_tcp_port();
  Proc broker({bin("fake-broker"), "--port=" + std::to_string(bport), "--internal-from-source=2", "--peers=none"});
  if (!broker.wait_for("PORT", 5000)) {
    fprintf(stderr, "viewer_links: the fake broker did not start\n");
    return 1;
  }
  const int sport = 30000 + static_cast<int>(getpid() % 10000) + 2000;
  const uint16_t splay = free_tcp_port();
  Proc station({bin("vesko-station"), "-i", std::to_string(channel), "-b", "127.0.0.1", "127.0.0.1",
                std::to_string(bport), std::to_string(sport), "bench", source, std::to_string(splay)});
  if (!station.wait_for("[Stats]", 15000)) {
    fprintf(stderr, "viewer_links: the station did not start\n%s\n", station.output().c_str());
    return 1;
  }
  sleep_s(2);
  if (!fetch_stream(static_cast<uint16_t>(sport), channel, &stream)) {
    fprintf(stderr, "viewer_links: no stream information from the station\n");
    return 1;
  }
  // The source's own rate, cut into blocks of the stream's block time.
  const double rate = static_cast<double>(stream.file.size()) / 300.0;
  stream.block_bytes = static_cast<uint32_t>(rate * stream.block_time / 1000.0 / 188.0) * 188u;
  printf("  stream: %.0f bytes/s, block time %u ms, %u bytes a block, ring %u\n", rate, stream.block_time,
         stream.block_bytes, stream.ring);

  const uint16_t fport = free_tcp_port();
  const std::string furl = "http://127.0.0.1:" + std::to_string(fport);
  Proc ffmpeg({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
               source, "-c", "copy", "-f", "mpegts", "-listen", "1", furl});
  sleep_s(1);
  Proc reader({"/usr/bin/curl", "-s", "--retry", "20", "--retry-connrefused", "--retry-delay", "0", "-o",
               "/dev/null", furl});

  struct Row {
    int links;
    Cost client, relay;
    Played played;
  };
  std::vector<Row> rows;
  int failures = 0;
  for (int links : link_counts) {
    const int cport = sport + 100 + links;
    // (-n: the engine's own link limit, 52; the program's default is 50.)
    Proc client({bin("vesko"), "-n", "28:52", "http://127.0.0.1:" + std::to_string(bport) + "/" + std::to_string(channel),
                 std::to_string(cport), std::to_string(free_tcp_port())});
    sleep_s(2);
    Usage c0, c1, f0, f1;
    Clock::time_point t0, t1;
    const Played p = play(
        links, static_cast<uint16_t>(cport), channel, stream, warm, secs,
        [&] {
          t0 = Clock::now();
          c0 = usage_of(client.pid());
          f0 = usage_of(ffmpeg.pid());
        },
        [&] {
          t1 = Clock::now();
          c1 = usage_of(client.pid());
          f1 = usage_of(ffmpeg.pid());
        });
    if (!p.ok) {
      fprintf(stderr, "viewer_links: %d of %d peers joined the client\n%s\n", p.joined, links,
              client.output().substr(0, 4000).c_str());
      failures++;
      continue;
    }
    const double span = std::chrono::duration<double>(t1 - t0).count();
    Row r{links, cost_between(c0, c1, span), cost_between(f0, f1, span), p};
    rows.push_back(r);
    printf("  %2d links: client %.4f CPU-s/s %7.1f wake-ups/s; took %.2fx and gave %.2fx the stream; ffmpeg relay "
           "%.4f CPU-s/s %6.1f wake-ups/s; %d links dropped and made again\n",
           links, r.client.cpu, r.client.wakes, static_cast<double>(p.gave) / span / rate,
           static_cast<double>(p.got) / span / rate, r.relay.cpu, r.relay.wakes, p.closed);
    if (getenv("VESKO_BENCH_VERBOSE") != nullptr) {
      const std::string out = client.output();
      fprintf(stderr, "viewer_links: the client's output (last 3000 bytes):\n%s\n",
              out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
    }
    client.stop();
  }
  reader.stop();
  ffmpeg.stop();
  station.write_stdin("quit\n");
  station.stop(15000);
  if (rows.size() >= 2 && rows[0].links == 8 && rows.back().links == 52) {
    const Row& a = rows[0];
    const Row& b = rows.back();
    auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    printf("  52 links / 8 links: CPU %.2fx (target <= 2x), wake-ups %.2fx\n", ratio(b.client.cpu, a.client.cpu),
           ratio(b.client.wakes, a.client.wakes));
    printf("  client / ffmpeg relay: 8 links CPU %.2fx wake-ups %.2fx; 52 links CPU %.2fx (target <= 3x) wake-ups "
           "%.2fx\n",
           ratio(a.client.cpu, a.relay.cpu), ratio(a.client.wakes, a.relay.wakes), ratio(b.client.cpu, b.relay.cpu),
           ratio(b.client.wakes, b.relay.wakes));
  }
  {
    std::ifstream la("/proc/loadavg");
    std::getline(la, load);
    printf("  load average at end: %s\n", load.c_str());
  }
  return failures == 0 ? 0 : 1;
}
