// A live HLS playlist polled for two minutes, checked at every poll by a
// strict reader of RFC 8216 (media playlists, sections 4 and 6.2), while
// ffmpeg's HLS demuxer plays it with -xerror.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "player_harness.h"

using namespace player_harness;

namespace {

// One GET on a fresh connection; the body, or "" with *status 0.
std::string http_get(uint16_t port, const std::string& path, int* status) {
  *status = 0;
  int fd = connect_local(port);
  if (fd < 0) return "";
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  bool closed = false;
  std::string raw = read_for(fd, 5000, &closed);
  close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return "";
  *status = atoi(raw.c_str() + 9);
  size_t cl = raw.find("Content-Length: ");
  std::string body = raw.substr(end + 4);
  if (cl == std::string::npos || cl > end || strtoul(raw.c_str() + cl + 16, nullptr, 10) != body.size())
    *status = -1;  // a body that is not what its head promised
  return body;
}

struct Segment {
  std::string uri;
  std::string duration;  // the EXTINF text
  uint64_t discontinuity_number = 0;
  bool tagged = false;  // an EXT-X-DISCONTINUITY came before it
};

struct Playlist {
  unsigned target = 0;
  uint64_t sequence = 0;
  uint64_t discontinuity_sequence = 0;
  std::vector<Segment> segments;
};

bool decimal_integer(const std::string& s) {
  return !s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string::npos;
}

bool decimal_float(const std::string& s) {
  size_t dot = s.find('.');
  if (dot == std::string::npos) return decimal_integer(s);
  return decimal_integer(s.substr(0, dot)) && decimal_integer(s.substr(dot + 1));
}

// Parses one media playlist by the rules of RFC 8216 section 4; an error
// text, or "" with *out filled.
std::string parse_playlist(const std::string& text, Playlist* out) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "#EXTM3U") return "no #EXTM3U first line";
  int version = 1, targets = 0, sequences = 0, dsequences = 0;
  bool have_extinf = false, tagged = false;
  std::string duration;
  uint64_t dn = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto value = [&](const char* tag) { return line.substr(strlen(tag)); };
    if (line.rfind("#EXT-X-VERSION:", 0) == 0) {
      if (!out->segments.empty() || have_extinf) return "version after a segment";
      version = atoi(value("#EXT-X-VERSION:").c_str());
    } else if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) {
      if (!decimal_integer(value("#EXT-X-TARGETDURATION:"))) return "bad target duration: " + line;
      out->target = static_cast<unsigned>(std::stoul(value("#EXT-X-TARGETDURATION:")));
      targets++;
    } else if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) {
      if (!out->segments.empty() || have_extinf) return "media sequence after a segment";
      if (!decimal_integer(value("#EXT-X-MEDIA-SEQUENCE:"))) return "bad media sequence: " + line;
      out->sequence = std::stoull(value("#EXT-X-MEDIA-SEQUENCE:"));
      sequences++;
    } else if (line.rfind("#EXT-X-DISCONTINUITY-SEQUENCE:", 0) == 0) {
      if (!out->segments.empty() || have_extinf || tagged) return "discontinuity sequence after a segment";
      if (!decimal_integer(value("#EXT-X-DISCONTINUITY-SEQUENCE:"))) return "bad discontinuity sequence";
      out->discontinuity_sequence = dn = std::stoull(value("#EXT-X-DISCONTINUITY-SEQUENCE:"));
      dsequences++;
    } else if (line == "#EXT-X-DISCONTINUITY") {
      if (tagged) return "two discontinuity tags before one segment";
      tagged = true;
      dn++;
    } else if (line.rfind("#EXTINF:", 0) == 0) {
      if (have_extinf) return "two EXTINF for one segment";
      std::string v = value("#EXTINF:");
      size_t comma = v.find(',');
      if (comma == std::string::npos) return "EXTINF without a comma: " + line;
      duration = v.substr(0, comma);
      if (!(version >= 3 ? decimal_float(duration) : decimal_integer(duration)))
        return "EXTINF duration not allowed in version " + std::to_string(version) + ": " + line;
      have_extinf = true;
    } else if (line[0] == '#') {
      if (line.rfind("#EXT", 0) == 0) return "unknown tag: " + line;
    } else {
      if (!have_extinf) return "a URI without EXTINF: " + line;
      out->segments.push_back({line, duration, dn, tagged});
      have_extinf = tagged = false;
    }
  }
  if (have_extinf || tagged) return "playlist ends inside a segment";
  if (targets != 1) return "EXT-X-TARGETDURATION " + std::to_string(targets) + " times";
  if (sequences > 1 || dsequences > 1) return "a tag given twice";
  for (const auto& s : out->segments)
    if (std::lround(std::stod(s.duration)) > static_cast<long>(out->target))
      return "EXTINF " + s.duration + " above the target duration " + std::to_string(out->target);
  return "";
}

// The rules between successive reloads of one live playlist (RFC 8216
// section 6.2.1 and 6.2.2), and this server's own: segments that follow
// each other without a tag are contiguous runs of blocks.
class LiveChecker {
 public:
  explicit LiveChecker(uint32_t block_time) : block_time_(block_time) {}

  std::string add(const Playlist& p) {
    if (!p.segments.empty()) {
      if (target_ != 0 && p.target != target_)
        return "target duration changed from " + std::to_string(target_) + " to " + std::to_string(p.target);
      target_ = p.target;
    }
    if (p.sequence < last_sequence_) return "media sequence went back";
    if (p.discontinuity_sequence < last_dsequence_) return "discontinuity sequence went back";
    last_sequence_ = p.sequence;
    last_dsequence_ = p.discontinuity_sequence;
    for (size_t k = 0; k < p.segments.size(); k++) {
      const Segment& s = p.segments[k];
      const uint64_t seq = p.sequence + k;
      auto it = by_sequence_.find(seq);
      if (it != by_sequence_.end()) {
        if (it->second.uri != s.uri || it->second.duration != s.duration)
          return "sequence " + std::to_string(seq) + " names " + s.uri + " after " + it->second.uri;
        if (it->second.discontinuity_number != s.discontinuity_number)
          return "discontinuity number of " + s.uri + " changed";
      } else if (seq <= newest_ && newest_ != UINT64_MAX) {
        return "sequence " + std::to_string(seq) + " appeared after newer ones";
      }
      auto u = by_uri_.find(s.uri);
      if (u != by_uri_.end() && u->second != seq) return s.uri + " got two media sequence numbers";
      by_sequence_[seq] = s;
      by_uri_[s.uri] = seq;
      if (newest_ == UINT64_MAX || seq > newest_) newest_ = seq;
      if (s.tagged) tags_.insert(seq);
      // Without a tag a segment begins where the one before it ends.
      if (k > 0 && !s.tagged) {
        uint64_t prev = block_of(p.segments[k - 1].uri), here = block_of(s.uri);
        uint64_t blocks = std::llround(std::stod(p.segments[k - 1].duration) * 1000 / block_time_);
        if (prev + blocks != here) return s.uri + " does not follow the segment before it and has no tag";
      }
    }
    // Segments leave only from the front: everything between the first
    // listed and the newest known is listed.
    if (!p.segments.empty() && p.sequence + p.segments.size() - 1 < newest_ && p.segments.size() < 13)
      return "a segment left from the middle or the end";
    return "";
  }
  size_t tags() const { return tags_.size(); }
  size_t segments() const { return by_sequence_.size(); }

 private:
  static uint64_t block_of(const std::string& uri) {
    size_t at = uri.rfind("hls-seg-");
    return at == std::string::npos ? 0 : std::stoull(uri.substr(at + 8));
  }
  uint32_t block_time_;
  unsigned target_ = 0;
  uint64_t last_sequence_ = 0, last_dsequence_ = 0, newest_ = UINT64_MAX;
  std::map<uint64_t, Segment> by_sequence_;
  std::map<std::string, uint64_t> by_uri_;
  std::set<uint64_t> tags_;
};

struct Run {
  uint32_t block_time;
  int source_seconds;
  bool play_with_ffmpeg;
};

void poll_two_minutes(const Run& run) {
  const std::string path = source_ts(run.source_seconds);
  ASSERT_FALSE(path.empty());
  const std::string ts = read_file(path);
  Harness::Options o;
  o.block_time = run.block_time;
  o.channel_id = 16777215;
  o.block_offset = 1500000000u;  // ten-digit block numbers
  o.loop = true;
  o.switch_on_loop = true;  // each new round of the source is a header switch
  Harness h(cut_blocks(ts), ts, o);
  ASSERT_TRUE(h.start());
  const std::string url = "/16777215/index.m3u8";

  std::thread player;
  std::string player_log;
  int player_rc = -1;
  uint64_t player_ms = 0;
  if (run.play_with_ffmpeg) {
    player = std::thread([&] {
      const uint64_t t0 = clock_mono_ms();
      std::string log = data_dir() + "/hls_ffmpeg_" + std::to_string(getpid()) + ".log";
      player_rc = system(("timeout 110 ffmpeg -nostdin -v error -xerror -rw_timeout 15000000 -i " +
                          h.url(url) + " -t 60 -f null - 2>" + log)
                             .c_str());
      player_ms = clock_mono_ms() - t0;
      player_log = read_file(log);
      unlink(log.c_str());
    });
  }
  LiveChecker live(run.block_time);
  const uint64_t start = clock_mono_ms();
  int polls = 0;
  while (clock_mono_ms() - start < 120000) {
    int status = 0;
    std::string body = http_get(h.port(), url, &status);
    ASSERT_EQ(status, 200) << "poll " << polls;
    Playlist p;
    std::string error = parse_playlist(body, &p);
    ASSERT_EQ(error, "") << "poll " << polls << ":\n" << body;
    error = live.add(p);
    ASSERT_EQ(error, "") << "poll " << polls << ":\n" << body;
    if (polls % 10 == 0 && !p.segments.empty()) {
      std::string seg = http_get(h.port(), p.segments.back().uri, &status);
      EXPECT_EQ(status, 200) << p.segments.back().uri;
      EXPECT_FALSE(seg.empty());
    }
    polls++;
    usleep(500000);
  }
  printf("%d polls, %zu segments, %zu discontinuities\n", polls, live.segments(), live.tags());
  EXPECT_GE(live.tags(), 1u) << "no header switch was seen";
  EXPECT_GE(live.segments(), 40u);
  if (player.joinable()) {
    player.join();
    EXPECT_EQ(player_rc, 0) << player_log;
    EXPECT_EQ(player_log, "");
    EXPECT_GT(player_ms, 50000u) << "ffmpeg did not play 60 s of the live stream";
  }
}

// 498 ms blocks; the source's second round (a header switch) begins after
// about 100 s; ffmpeg plays the first 60 s.
TEST(PlayerHls, LivePlaylistFor2MinutesAt498Ms) { poll_two_minutes({498, 120, true}); }

// 1,000 ms blocks; a header switch every minute.
TEST(PlayerHls, LivePlaylistFor2MinutesAt1000Ms) { poll_two_minutes({1000, 60, false}); }

}  // namespace
