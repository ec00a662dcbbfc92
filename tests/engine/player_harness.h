// Ring harness for the play port: a station-like channel whose ring is fed
// with blocks cut from a real ffmpeg-made MPEG-TS, served on 127.0.0.1 by
// the real player listener and player_run_all on an engine thread, so that
// real players (ffprobe, ffmpeg, curl) can be pointed at it.
#pragma once

#include <arpa/inet.h>
#include <pthread.h>
#include <time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/list.h"
#include "base/settings.h"
#include "engine/window/block_ring.h"
#include "engine/window/channel.h"
#include "engine/play/player.h"
#include "engine/media/stream_probe.h"

namespace player_harness {

inline std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

inline std::string read_file(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

inline std::string data_dir() {
  std::string d = std::string(VESKO_BIN_DIR) + "/../testdata";
  mkdir(d.c_str(), 0755);
  return d;
}

// An H.264 + AAC transport stream made by ffmpeg with a keyframe every
// second, made once per build directory.
inline std::string source_ts(int seconds = 60) {
  std::string path = data_dir() + "/player_src_" + std::to_string(seconds) + ".ts";
  struct stat st{};
  if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(seconds) +
      " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 25 -c:a aac -b:a 64k -f mpegts " + tmp;
  if (system(cmd.c_str()) != 0) return "";
  rename(tmp.c_str(), path.c_str());
  return path;
}

struct SourceBlock {
  std::string payload;
  bool segment_start = false;
};

// Cuts a transport stream into blocks of whole 188-byte packets: every
// segment point (a PAT, then within two packets a packet whose adaptation
// field carries the random-access flag) starts a new segment, and each
// segment is cut in two blocks.
inline std::vector<SourceBlock> cut_blocks(const std::string& ts) {
  std::vector<size_t> points;
  size_t packets = ts.size() / 188;
  auto pid = [&](size_t i) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(ts.data()) + i * 188;
    return ((p[1] & 0x1F) << 8) | p[2];
  };
  auto rai = [&](size_t i) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(ts.data()) + i * 188;
    return (p[3] & 0x20) && p[4] >= 1 && (p[5] & 0x40);
  };
  for (size_t i = 0; i + 2 < packets; i++)
    if (pid(i) == 0 && (rai(i + 1) || rai(i + 2))) points.push_back(i);
  std::vector<SourceBlock> out;
  for (size_t k = 0; k + 1 < points.size(); k++) {
    size_t a = points[k], b = points[k + 1], mid = a + (b - a) / 2;
    out.push_back({ts.substr(a * 188, (mid - a) * 188), true});
    out.push_back({ts.substr(mid * 188, (b - mid) * 188), false});
  }
  return out;
}

class Harness {
 public:
  struct Options {
    uint32_t block_time = 498;
    uint32_t ring_length = 112;
    uint32_t channel_id = 123;
    uint32_t chunked_segments = 0;
    // Blocks stored ahead of the window start (the station cuts 107 ahead).
    uint32_t lead = 107;
    bool feed = true;  // false: an empty ring (no blocks at all)
    // Added to every block number (the window starts that far on).
    uint32_t block_offset = 0;
    // At the end of the source the feed starts again from its first block;
    // with switch_on_loop each new round comes with a pending stream header
    // whose first block is the round's first block.
    bool loop = false;
    bool switch_on_loop = false;
    uint32_t stream_type = kStreamTs;
    std::string header;  // stored stream header; empty: probed from the TS
    std::string address = "127.0.0.1";  // where the play port listens
  };

  Harness(const std::vector<SourceBlock>& blocks, const std::string& ts_for_header, Options o)
      : blocks_(blocks), opt_(o) {
    clock_init();
    ch_ = new PCHANNEL();
    list_init(&ch_->links);
    list_init(&ch_->players);
    list_init(&ch_->parked);
    ch_->role = kRoleOrigin;
    ch_->channel_id = o.channel_id;
    ch_->chunked_segments = o.chunked_segments;
    ch_->window_step_ms = 2 * o.block_time;
    ch_->start_delay_ms = 0;
    ch_->media_sequence = -1;
    PSTREAMINFO& s = ch_->stream;
    s.stream_info_type = o.stream_type;
    s.block_time = o.block_time;
    s.buffer_size = static_cast<uint16_t>(o.ring_length);
    s.buffer_ratio = 100;
    if (o.header.empty()) {
      s.header = static_cast<uint8_t*>(malloc(TS_HEADER_LENGTH));
      int hl = 0;
      encap_ts_probe(reinterpret_cast<const uint8_t*>(ts_for_header.data()),
                     ts_for_header.size(), s.header, &hl);
      s.header_length = static_cast<uint32_t>(hl);
    } else {
      s.header = static_cast<uint8_t*>(malloc(o.header.size()));
      memcpy(s.header, o.header.data(), o.header.size());
      s.header_length = static_cast<uint32_t>(o.header.size());
    }
    ch_->now = clock_now();
    s.block_start = ch_->now / o.block_time + o.block_offset;
    blk_ring_init(ch_);
    ch_->start_time = ch_->now;
    next_number_ = s.block_start;
    first_number_ = s.block_start;
  }

  ~Harness() {
    stop();
    player_free_all(ch_);
    if (listener_ != nullptr) player_free(listener_);
    blk_ring_free(ch_);
    free(ch_->stream.header);
    free(ch_->pending_stream.header);
    delete ch_;
  }

  // Opens the play port on a free port of the address of the options
  // (127.0.0.1 unless set) and starts the loop.
  bool start() {
    for (int tries = 0; tries < 50 && listener_ == nullptr; tries++) {
      port_ = static_cast<uint16_t>(20000 + (rand() % 30000));
      listener_ = player_listen(opt_.address.c_str(), htons(port_));
    }
    if (listener_ == nullptr) return false;
    listener_->handler = player_accept;
    ch_->player_port = htons(port_);
    running_ = true;
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  void stop() {
    if (running_.exchange(false) && thread_.joinable()) thread_.join();
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int listener_fd() const { return listener_ != nullptr ? listener_->descriptor : -1; }
  uint64_t turns() const { return turns_.load(); }
  // CPU time the engine thread has used, in seconds.
  double engine_cpu_seconds() {
    clockid_t cid;
    timespec ts{};
    if (!thread_.joinable() || pthread_getcpuclockid(thread_.native_handle(), &cid) != 0) return 0;
    clock_gettime(cid, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  // Block number of source block 0.
  uint32_t first_number() const { return first_number_; }
  int player_count() {
    int n = 0;
    with_channel([&](PCHANNEL* ch) { n = list_count(&ch->players); });
    return n;
  }

  // Runs f on the engine thread between two turns and waits for it.
  void with_channel(const std::function<void(PCHANNEL*)>& f) {
    std::unique_lock<std::mutex> lock(mu_);
    f(ch_);
  }

  // The segment table's first n + 1 entries and the count, read between
  // turns.
  std::vector<uint32_t> segment_table() {
    std::vector<uint32_t> t;
    with_channel([&](PCHANNEL* ch) {
      for (uint32_t k = 0; k <= ch->segment_count && k < kSegmentTableSize; k++)
        t.push_back(ch->segment_table[k]);
    });
    return t;
  }

 private:
  void feed() {
    if (!opt_.feed) return;
    while (static_cast<int32_t>(next_number_ - (ch_->window_start + opt_.lead)) < 0) {
      if (index_ >= blocks_.size()) {
        if (!opt_.loop || blocks_.empty()) break;
        index_ = 0;
        rounds_++;
        if (opt_.switch_on_loop) announce_switch(next_number_);
      }
      const SourceBlock& b = blocks_[index_++];
      uint32_t n = next_number_++;
      if (!blk_in_window(ch_, n)) continue;
      size_t len = b.payload.size();
      uint8_t* msg = static_cast<uint8_t*>(malloc(13 + len));
      uint16_t l16 = static_cast<uint16_t>(13 + len > 0xFFFF ? 0xFFFF : 13 + len);
      memcpy(msg, &l16, 2);
      msg[2] = 1;
      msg[3] = 61;
      uint32_t nb = htonl(n), lb = htonl(static_cast<uint32_t>(len));
      memcpy(msg + 4, &nb, 4);
      memcpy(msg + 8, &lb, 4);
      msg[12] = 0;
      memcpy(msg + 13, b.payload.data(), len);
      if (b.segment_start) ch_->status[blk_slot(ch_, n)] |= kBlkSegmentStart;
      blk_store(nullptr, ch_, msg);
      if (b.segment_start) ch_->status[blk_slot(ch_, n)] |= kBlkSegmentStart;
      blk_segment_table_update(ch_);
    }
  }

  // A pending stream header (the same bytes) whose first block is `first`.
  void announce_switch(uint32_t first) {
    PSTREAMINFO& p = ch_->pending_stream;
    free(p.header);
    p = ch_->stream;
    p.header = static_cast<uint8_t*>(malloc(ch_->stream.header_length));
    memcpy(p.header, ch_->stream.header, ch_->stream.header_length);
    p.block_start = first;
    switches_++;
  }

  void loop() {
    PREADSET set;
    while (running_) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        ch_->now = clock_now();
        feed();
        blk_window_advance(ch_);
        set.clear();
        set.add(listener_->descriptor);
      }
      set.wait(1);
      {
        std::unique_lock<std::mutex> lock(mu_);
        player_accept(listener_, ch_, &set);
        player_run_all(ch_);
      }
      turns_++;
    }
  }

  std::vector<SourceBlock> blocks_;
  Options opt_;
  PCHANNEL* ch_ = nullptr;
  PPLAYER* listener_ = nullptr;
  uint16_t port_ = 0;
  size_t index_ = 0;
  uint32_t next_number_ = 0;
  uint32_t first_number_ = 0;
  uint32_t rounds_ = 0;
  uint32_t switches_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> turns_{0};
  std::thread thread_;
  std::mutex mu_;
};

// A strict reader of an HTTP/1.1 chunked body: the chunk payloads, or an
// error text.
struct Chunks {
  std::vector<std::string> payloads;
  std::string error;
  bool zero_chunk = false;
};

inline Chunks parse_chunks(const std::string& body) {
  Chunks c;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;  // cut off by the capture's end
    std::string hex = body.substr(pos, eol - pos);
    if (hex.empty() || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
      c.error = "bad chunk head at " + std::to_string(pos) + ": '" + hex.substr(0, 20) + "'";
      return c;
    }
    size_t len = strtoul(hex.c_str(), nullptr, 16);
    if (len == 0) {
      c.zero_chunk = true;
      return c;
    }
    size_t start = eol + 2;
    if (start + len + 2 > body.size()) break;  // the last chunk was cut off
    if (body.compare(start + len, 2, "\r\n") != 0) {
      c.error = "missing chunk trailer at " + std::to_string(start + len);
      return c;
    }
    c.payloads.push_back(body.substr(start, len));
    pos = start + len + 2;
  }
  return c;
}

// The hash column of a framemd5 listing for one stream.
inline std::vector<std::string> framemd5_hashes(const std::string& text, int stream = 0) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty() || line[0] == '#') continue;
    if (atoi(line.c_str()) != stream) continue;
    size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string h = line.substr(comma + 1);
    while (!h.empty() && h[0] == ' ') h.erase(0, 1);
    out.push_back(h);
  }
  return out;
}

// framemd5 hashes of the video packets of `src` as FFmpeg's own
// transport-stream muxer writes them (the station remuxes with it): what a
// player's video packets are compared with.
inline std::vector<std::string> video_reference_hashes(const std::string& src) {
  const std::string ref = data_dir() + "/video_ref_" + std::to_string(getpid()) + ".ts";
  run_capture("ffmpeg -nostdin -v error -y -i " + src + " -map 0 -c copy -f mpegts " + ref);
  const std::string out =
      run_capture("ffmpeg -nostdin -v error -i " + ref + " -map 0:v -c copy -f framemd5 - 2>/dev/null");
  unlink(ref.c_str());
  return framemd5_hashes(out);
}

// Index in `whole` where `part` occurs as one contiguous run, or -1.
inline long contiguous_run(const std::vector<std::string>& whole,
                           const std::vector<std::string>& part) {
  if (part.empty()) return -1;
  for (size_t i = 0; i + part.size() <= whole.size(); i++) {
    bool ok = true;
    for (size_t k = 0; k < part.size() && ok; k++) ok = whole[i + k] == part[k];
    if (ok) return static_cast<long>(i);
  }
  return -1;
}

// A plain TCP client on 127.0.0.1; a receive buffer size, when given, is set
// before connecting, so that the window the client offers stays small.
inline int connect_local(uint16_t port, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The bytes that open the console on the play port at `port`: the console
// word, the port's tens, hundreds and thousands digits, and "c". A page's
// letter follows.
inline std::string console_opening(uint16_t port) {
  std::string word = settings_console_word();
  word += static_cast<char>('0' + (port / 10) % 10);
  word += static_cast<char>('0' + (port / 100) % 10);
  word += static_cast<char>('0' + (port / 1000) % 10);
  word += 'c';
  return word;
}

// Reads until the peer closes or `ms` pass; returns what arrived and sets
// *closed when the peer closed.
inline std::string read_for(int fd, int ms, bool* closed = nullptr, size_t max = 1 << 24) {
  std::string out;
  if (closed) *closed = false;
  uint64_t end = clock_mono_ms() + static_cast<uint64_t>(ms);
  while (clock_mono_ms() < end && out.size() < max) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 50);
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace player_harness
