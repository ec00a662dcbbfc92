// A scripted peer against a running station on 127.0.0.1: the peer
// messages (hello, join, an empty buffer map, request maps) are written by
// hand from the message tables and carried by this build's own transport
// sockets (PSOCKET over TCP, PSOCKET_UDP on a PHOST, PSOCKET_KCP on a
// KCPHost), which this side services as soon as its socket is readable
// (waiting in poll, not spinning: a spinning reader is what a busy machine's
// scheduler puts off first), so that what is timed is the station's answer. It measures the time from a request map for one
// held block to the first piece of that block, and over reliable UDP (through
// a relay in the same loop that drops the first copy of the first new data
// command after each request) the time from the dropped copy to the copy
// that goes again.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/settings.h"
#include "transport/kcp_host.h"
#include "transport/rudp.h"
#include "transport/rudp_socket.h"
#include "transport/socket.h"

namespace scripted_peer {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

enum class Transport { Tcp, Rudp, Kcp };
inline const char* transport_name(Transport t) {
  return t == Transport::Tcp ? "tcp" : t == Transport::Rudp ? "rudp" : "kcp";
}

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

inline void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
inline uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The port this peer announces (its scrambling mask is that port's).
constexpr uint16_t kAnnouncedPort = 40001;

// Hello (type 5) or join (type 28): head, channel id, peer id, 127.0.0.1:40001
// both ways, NAT word 0x0013, version 655, then 16 more bytes.
inline Bytes hello_or_join(uint8_t type, uint32_t channel, uint8_t id) {
  Bytes m{0x00, 54, 1, type};
  put32(m, channel);
  for (int i = 0; i < 8; i++) m.push_back(static_cast<uint8_t>(id + i));
  const uint8_t tail[] = {127, 0, 0, 1, 0x9C, 0x41, 127, 0, 0, 1, 0x9C, 0x41, 0x00, 0x13, 0, 0, 0, 0, 0, 0, 0x02, 0x8F};
  m.insert(m.end(), tail, tail + sizeof tail);
  if (type == 5) {
    for (int i = 0; i < 8; i++) m.push_back(static_cast<uint8_t>(0xC1 + i));
    const uint8_t role[] = {2, 0, 0, 0, 0, 0, 0, 0};
    m.insert(m.end(), role, role + 8);
  } else {
    m.insert(m.end(), 16, 0x33);
  }
  return m;
}

// Buffer map, format 2, holding nothing (112 slots).
inline Bytes empty_map(uint32_t channel, uint32_t window_start) {
  Bytes m{0x00, 62, 2, 41};
  put32(m, channel);
  put32(m, window_start);
  m.insert(m.end(), 50, 0);
  return m;
}

// The same with one block shown held (its two-bit pair 01).
inline Bytes map_holding(uint32_t channel, uint32_t window_start, uint32_t block) {
  Bytes m = empty_map(channel, window_start);
  const uint32_t i = block - window_start;
  if (i < 112) m[34 + i / 4] = static_cast<uint8_t>(m[34 + i / 4] | 1u << (6 - 2 * (i % 4)));
  return m;
}

// Request map (type 60) for one block, with a 112-slot ring.
inline Bytes request_one(uint32_t block) {
  Bytes m{0x00, 26, 1, 60};
  put32(m, block);
  put32(m, block);
  m.push_back(0x01);
  m.insert(m.end(), 13, 0);
  return m;
}

// A relay between the scripted peer and the station's reliable-UDP port:
// when armed, it drops the next datagram of the station that carries a data
// command (SEND_RELIABLE or SEND_FRAGMENT off the control channel) and times
// the next datagram that carries that command again.
class DropRelay {
 public:
  bool open(uint16_t station_port) {
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in any = loopback(0);
    if (front_ < 0 || back_ < 0 || ::bind(front_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::bind(back_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
      return false;
    const sockaddr_in st = loopback(station_port);
    if (::connect(back_, reinterpret_cast<const sockaddr*>(&st), sizeof st) != 0) return false;
    socklen_t len = sizeof front_addr_;
    return ::getsockname(front_, reinterpret_cast<sockaddr*>(&front_addr_), &len) == 0;
  }
  ~DropRelay() {
    if (front_ >= 0) ::close(front_);
    if (back_ >= 0) ::close(back_);
  }
  uint16_t port() const { return ntohs(front_addr_.sin_port); }
  int front() const { return front_; }
  int back() const { return back_; }
  void arm() { armed_ = true; }
  // A new connection through the relay numbers its commands from the start.
  void new_connection() { newest_.clear(); }
  bool waiting() const { return armed_ || tracking_; }
  bool armed() const { return armed_; }
  void disarm() { armed_ = false; }
  uint32_t key() const { return key_; }
  // Resend delays seen, in ms.
  std::vector<double> delays;

  void pump() {
    uint8_t buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      peer_ = from;
      have_peer_ = true;
      (void)!::send(back_, buf, static_cast<size_t>(n), 0);
    }
    for (;;) {
      const ssize_t n = ::recv(back_, buf, sizeof buf, 0);
      if (n < 0) break;
      if (!have_peer_) continue;
      const bool data = first_data_command(buf, static_cast<size_t>(n), nullptr);
      // Only a first copy is dropped: a command numbered above every one
      // seen on its channel (a new connection starts again from low). A
      // datagram may open with a resend and carry a new command after it:
      // the new one is what is tracked.
      uint32_t key = 0;
      const bool fresh = each_data_command(buf, static_cast<size_t>(n), [&](uint32_t k) {
        const uint32_t channel = k >> 24, seq = k & 0xFFFFFF;
        key = k;
        return newest_.count(channel) == 0 || seq > newest_[channel];
      });
      each_data_command(buf, static_cast<size_t>(n), [&](uint32_t k) {
        uint32_t& top = newest_[k >> 24];
        top = std::max(top, k & 0xFFFFFF);
        return false;
      });
      if (armed_ && fresh) {
        armed_ = false;
        tracking_ = true;
        key_ = key;
        dropped_at_ = Clock::now();
        continue;
      }
      if (tracking_ && data && carries(buf, static_cast<size_t>(n), key_)) {
        delays.push_back(ms_since(dropped_at_));
        tracking_ = false;
      }
      (void)!::sendto(front_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
    }
  }

 private:
  // Walks the commands of a datagram; f(channel << 24 | sequence) for each
  // data command, stopping when f returns true.
  template <typename F>
  static bool each_data_command(const uint8_t* d, size_t n, F f) {
    if (n < static_cast<size_t>(RUDP_HEADER_SIZE)) return false;
    const int count = d[2];
    size_t at = RUDP_HEADER_SIZE;
    for (int i = 0; i < count && at + RUDP_CMD_HEADER_SIZE <= n; i++) {
      const uint8_t type = d[at];
      const uint8_t channel = d[at + 1];
      const size_t len = size_t(d[at + 2]) << 8 | d[at + 3];
      if (len < static_cast<size_t>(RUDP_CMD_HEADER_SIZE) || at + len > n) return false;
      if ((type == RUDP_CMD_SEND_RELIABLE || type == RUDP_CMD_SEND_FRAGMENT) && channel != RUDP_CONTROL_CHANNEL &&
          f(uint32_t(channel) << 24 | (get32(d + at + 4) & 0xFFFFFF)))
        return true;
      at += len;
    }
    return false;
  }
  static bool first_data_command(const uint8_t* d, size_t n, uint32_t* key) {
    return each_data_command(d, n, [&](uint32_t k) {
      if (key != nullptr) *key = k;
      return true;
    });
  }
  static bool carries(const uint8_t* d, size_t n, uint32_t key) {
    return each_data_command(d, n, [&](uint32_t k) { return k == key; });
  }

  int front_ = -1, back_ = -1;
  sockaddr_in front_addr_{}, peer_{};
  bool have_peer_ = false, armed_ = false, tracking_ = false;
  uint32_t key_ = 0;
  std::map<uint32_t, uint32_t> newest_;
  Clock::time_point dropped_at_;
};

// One link of the scripted peer to the station.
class Link {
 public:
  // station_port: the station's service port (TCP and reliable UDP; KCP on
  // the port 500 above). relay: reliable UDP only, goes through it.
  // nagle: TCP only, turn Nagle's rule on for this side's socket (the
  // engine's own TCP sockets turn it off), as a peer not of this engine may.
  Link(Transport t, uint16_t station_port, DropRelay* relay = nullptr, bool nagle = false)
      : t_(t), to_station_(settings_scramble_mask(station_port)), from_station_(settings_scramble_mask(kAnnouncedPort)),
        relay_(relay) {
    sockaddr_in any = loopback(0);
    uint16_t target = station_port;
    if (t == Transport::Tcp) {
      sock_ = std::make_unique<PSOCKET>();
      if (sock_->open(nullptr, AF_INET, SOCK_STREAM, 0) == nullptr) return;
      // This side's small messages go at once: with Nagle's rule a request
      // map sent while our buffer map is unacknowledged would wait for the
      // station's delayed acknowledgement (some 40 ms), which is not the
      // station's answer time.
      const int no_delay = nagle ? 0 : 1;
      setsockopt(sock_->descriptor(), IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    } else if (t == Transport::Rudp) {
      host_ = std::make_unique<PHOST>();
      if (host_->open(reinterpret_cast<sockaddr*>(&any), sizeof any, 4) != 0) return;
      sock_ = std::make_unique<PSOCKET_UDP>();
      if (sock_->open(host_.get(), AF_INET, SOCK_DGRAM, 0) == nullptr) return;
      if (relay_ != nullptr) target = relay_->port();
    } else {
      kcp_ = std::make_unique<KCPHost>();
      if (kcp_->open(reinterpret_cast<sockaddr*>(&any), sizeof any, 0) != 0) return;
      sock_ = std::make_unique<PSOCKET_KCP>();
      if (sock_->open(kcp_.get(), AF_INET, SOCK_DGRAM, 0) == nullptr) return;
      target = static_cast<uint16_t>(station_port + 500);
    }
    const sockaddr_in to = loopback(target);
    if (sock_->connect(reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
    ok_ = true;
  }
  ~Link() {
    if (sock_) sock_->close();
    for (int i = 0; i < 20; i++) pump(0);  // the close goes out
    if (host_) host_->close();
    if (kcp_) kcp_->close();
  }
  bool ok() const { return ok_; }

  // One pass: waits up to wait_ms for a datagram or bytes, services the
  // hosts and the relay, and takes every whole message that arrived.
  void pump(int wait_ms) {
    pollfd p[3];
    int n = 0;
    const int fd = t_ == Transport::Tcp ? sock_->descriptor() : t_ == Transport::Rudp ? host_->descriptor()
                                                                                      : kcp_->descriptor();
    if (fd >= 0) p[n++] = pollfd{fd, POLLIN, 0};
    if (relay_ != nullptr) {
      p[n++] = pollfd{relay_->front(), POLLIN, 0};
      p[n++] = pollfd{relay_->back(), POLLIN, 0};
    }
    if (wait_ms > 0) ::poll(p, static_cast<nfds_t>(n), wait_ms);
    for (int round = 0; round < 2; round++) {
      if (relay_ != nullptr) relay_->pump();
      if (host_) host_->service(0);
      if (kcp_) kcp_->pump();
    }
    for (;;) {
      uint8_t* m = nullptr;
      const int r = sock_->recv_msg(&m);
      if (r > 0) {
        Bytes f(m, m + r);
        std::free(m);
        f[0] = static_cast<uint8_t>(r >> 8);
        f[1] = static_cast<uint8_t>(r);
        for (size_t i = 2; i < f.size(); i++) f[i] ^= from_station_;
        inbox_.push_back(std::move(f));
        continue;
      }
      if (r == 0 || r == PSOCK_CLOSED || r == PSOCK_ERROR) closed_ = true;
      break;
    }
  }
  bool closed() const { return closed_; }

  bool send(Bytes m) {
    for (size_t i = 2; i < m.size(); i++) m[i] ^= to_station_;
    for (int i = 0; i < 2000; i++) {
      const int r = sock_->send_msg(m.data(), static_cast<int>(m.size()), 0);
      if (r > 0) {
        pump(0);
        return true;
      }
      if (r < -1) return false;
      pump(1);
    }
    return false;
  }

  // The next message of the given type within ms (others are dropped).
  bool next_of(uint8_t type, int ms, Bytes* out) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      while (!inbox_.empty()) {
        Bytes f = std::move(inbox_.front());
        inbox_.erase(inbox_.begin());
        if (f.size() >= 4 && f[3] == type) {
          *out = std::move(f);
          return true;
        }
      }
      if (closed_ || Clock::now() >= until) return false;
      pump(1);
    }
  }

  // Connect, hello, join: true once the stream info came. *map: the
  // station's first buffer map after it.
  bool join(uint32_t channel, uint8_t id, Bytes* map) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (sock_->poll_connected() == 0 && Clock::now() < until) pump(1);
    if (sock_->poll_connected() != 1) return false;
    Bytes f;
    if (!send(hello_or_join(5, channel, id)) || !next_of(1, 3000, &f)) return false;
    if (!send(hello_or_join(28, channel, id)) || !next_of(29, 3000, &f)) return false;
    return next_of(41, 3000, map);
  }

  // Time from sending a request map for `block` to the first piece of it
  // (ms), then reads the whole block; kRefused, kEmpty (an empty block,
  // answered at once without the send pump) or kLost (nothing within ms).
  double first_piece(uint32_t block, int ms = 3000) {
    inbox_.clear();
    const Bytes req = request_one(block);
    const auto sent = Clock::now();
    if (!send(req)) return kLost;
    double first = -1;
    uint64_t want = 0, got = 0;
    const auto until = sent + std::chrono::milliseconds(ms);
    while (Clock::now() < until && !closed_) {
      while (!inbox_.empty()) {
        Bytes f = std::move(inbox_.front());
        inbox_.erase(inbox_.begin());
        if (f.size() < 8 || (f[3] != 61 && f[3] != 62) || get32(f.data() + 4) != block) continue;
        if (f[3] == 61) {
          if (f.size() < 13) return kLost;
          const uint32_t total = get32(f.data() + 8);
          if (total == 0xFFFFFFFFu) return kRefused;
          if (total == 0) return kEmpty;
          if (first < 0) first = ms_since(sent);
          want = total;
          got += f.size() - 13;
        } else if (f.size() >= 12) {
          got += f.size() - 12;  // head: block, u24 offset, queue depth
        }
        if (first >= 0 && got >= want) return first;
      }
      pump(1);  // (a wait in poll: a spinning reader is the first the scheduler puts off)
    }
    return first >= 0 ? first : kLost;
  }
  static constexpr double kRefused = -1, kEmpty = -2, kLost = -3;

 private:
  Transport t_;
  uint8_t to_station_, from_station_;
  DropRelay* relay_;
  std::unique_ptr<PHOST> host_;
  std::unique_ptr<KCPHost> kcp_;
  std::unique_ptr<PSOCKET> sock_;
  std::vector<Bytes> inbox_;
  bool ok_ = false, closed_ = false;
};

// The held blocks of a format-2 buffer map, oldest first.
inline std::vector<uint32_t> held_blocks(const Bytes& map) {
  std::vector<uint32_t> held;
  if (map.size() < 34) return held;
  const uint32_t start = get32(map.data() + 8);
  for (size_t i = 0; 34 + i / 4 < map.size(); i++) {
    const uint8_t pair = static_cast<uint8_t>(map[34 + i / 4] >> (6 - 2 * (i % 4))) & 3;
    if (pair & 1) held.push_back(start + static_cast<uint32_t>(i));
  }
  return held;
}

struct Figures {
  std::vector<double> first_piece_ms;  // one per block served
  std::vector<double> resend_ms;       // reliable UDP through the relay
  int refused = 0;
  int undropped = 0;  // pieces that came before anything new to drop
  std::string failure;
};

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[at];
}

// What the station served lately: a block it sent whole is not sent again
// within its copy spacing (2 s), except near its window start, so each block
// is asked for at most once in that time, by any link.
struct BlockPool {
  std::map<uint32_t, Clock::time_point> asked;
  std::set<uint32_t> empty;
  // Up to n held blocks not asked for in the last 2.5 s, newest first.
  std::vector<uint32_t> pick(const std::vector<uint32_t>& held, size_t n) const {
    std::vector<uint32_t> out;
    for (auto it = held.rbegin(); it != held.rend() && out.size() < n; ++it) {
      if (empty.count(*it) != 0) continue;
      const auto a = asked.find(*it);
      if (a != asked.end() && Clock::now() - a->second < std::chrono::milliseconds(2500)) continue;
      out.push_back(*it);
    }
    return out;
  }
};

// `samples` first pieces over the transport: links one after another, each
// asking for up to `per_link` held blocks one at a time. With drops
// (reliable UDP), the link goes through a relay and every request arms a
// drop: its first piece then comes with the resend, so only the resend
// times count.
inline Figures measure(Transport t, uint16_t station_port, uint32_t channel, int samples, int per_link,
                       BlockPool* pool, bool drops = false, bool nagle = false) {
  Figures fig;
  DropRelay relay;
  if (drops && !relay.open(station_port)) {
    fig.failure = "relay did not open";
    return fig;
  }
  const auto until = Clock::now() + std::chrono::seconds(120);
  uint8_t id = 0x51;
  auto count = [&] { return static_cast<int>(drops ? relay.delays.size() : fig.first_piece_ms.size()); };
  while (count() < samples) {
    if (Clock::now() > until || fig.refused > samples) {
      fig.failure = "too few answers in 120 s (" + std::to_string(fig.refused) + " refused)";
      break;
    }
    id = static_cast<uint8_t>(id + 8);
    relay.new_connection();
    Link link(t, station_port, drops ? &relay : nullptr, nagle);
    Bytes map;
    if (!link.ok() || !link.join(channel, id, &map)) {
      fig.failure = std::string("no join over ") + transport_name(t);
      break;
    }
    const uint32_t window_start = get32(map.data() + 8);
    if (!link.send(empty_map(channel, window_start))) {
      fig.failure = "could not send a buffer map";
      break;
    }
    const std::vector<uint32_t> blocks = pool->pick(held_blocks(map), static_cast<size_t>(per_link));
    if (blocks.empty()) {
      for (int i = 0; i < 300; i++) link.pump(1);
      continue;
    }
    for (uint32_t b : blocks) {
      if (drops) relay.arm();
      const double ms = link.first_piece(b);
      pool->asked[b] = Clock::now();
      if (ms == Link::kEmpty) pool->empty.insert(b);
      if (ms == Link::kRefused) fig.refused++;
      if (ms >= 0 && !drops) fig.first_piece_ms.push_back(ms);
      // The block arrived: a map that shows it lets the station send it
      // again after its copy spacing instead of holding it for 10 s.
      if (ms >= 0) link.send(map_holding(channel, window_start, b));
      // The piece came with nothing new to drop before it (its commands
      // numbered at or below ones seen already): not a sample.
      if (drops && ms >= 0 && relay.armed()) {
        relay.disarm();
        fig.undropped++;
      }
      // A drop not yet seen again: give it the time-outs to come back.
      for (int i = 0; i < 2000 && relay.waiting() && drops; i++) link.pump(1);
      if (drops && relay.waiting()) {
        fig.failure = "a dropped command (channel " + std::to_string(relay.key() >> 24) + ", number " +
                      std::to_string(relay.key() & 0xFFFFFF) + ") did not come again within 2 s; the link " +
                      (link.closed() ? "closed" : "open") + ", first piece " + std::to_string(ms) + " ms";
        break;
      }
      if (count() >= samples) break;
    }
    if (!fig.failure.empty()) break;
  }
  fig.resend_ms = relay.delays;
  return fig;
}

}  // namespace scripted_peer
