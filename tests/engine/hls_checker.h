// A strict reader of live HLS media playlists (RFC 8216 sections 4 and
// 6.2) for tests that poll a play port: one playlist's syntax, the rules
// between successive reloads, and the segments that left the list, which
// must still be served for their duration plus that of the longest list
// they were in.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "player_harness.h"

namespace hls_checker {

using player_harness::connect_local;
using player_harness::read_for;


// One GET on a fresh connection; the body, or "" with *status 0 (-1 when
// the body is not what its head promised).
inline std::string http_get(uint16_t port, const std::string& path, int* status) {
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

inline bool decimal_integer(const std::string& s) {
  return !s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string::npos;
}

inline bool decimal_float(const std::string& s) {
  size_t dot = s.find('.');
  if (dot == std::string::npos) return decimal_integer(s);
  return decimal_integer(s.substr(0, dot)) && decimal_integer(s.substr(dot + 1));
}

// Parses one media playlist by the rules of RFC 8216 section 4; an error
// text, or "" with *out filled.
inline std::string parse_playlist(const std::string& text, Playlist* out) {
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

  // An answer with an empty body (the server has no playlist yet) may come
  // only before the first playlist with segments.
  std::string add_empty() {
    if (target_ != 0) return "an empty answer after a playlist with segments";
    return "";
  }

  // p: the playlist read at now_ms (monotonic clock).
  std::string add(const Playlist& p, uint64_t now_ms = 0) {
    // The target duration is that of the first playlist with segments and
    // never changes after it.
    if (target_ != 0 && p.target != target_)
      return "target duration changed from " + std::to_string(target_) + " to " + std::to_string(p.target);
    if (!p.segments.empty()) target_ = p.target;
    // Segments below the media sequence have left the list: each must stay
    // available for its duration plus that of the longest list it was in.
    for (auto it = listed_.begin(); it != listed_.end() && it->first < p.sequence;) {
      removed_.push_back({it->second.uri, now_ms + it->second.duration_ms + it->second.longest_list_ms});
      it = listed_.erase(it);
    }
    uint64_t list_ms = 0;
    for (const auto& s : p.segments) list_ms += static_cast<uint64_t>(std::llround(std::stod(s.duration) * 1000));
    for (size_t k = 0; k < p.segments.size(); k++) {
      Listed& l = listed_[p.sequence + k];
      l.uri = p.segments[k].uri;
      l.duration_ms = static_cast<uint64_t>(std::llround(std::stod(p.segments[k].duration) * 1000));
      l.longest_list_ms = std::max(l.longest_list_ms, list_ms);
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
  // The removed segments whose time has come, each once: a fetch of each
  // must succeed.
  std::vector<std::string> due(uint64_t now_ms) {
    std::vector<std::string> out;
    for (auto it = removed_.begin(); it != removed_.end();) {
      if (it->due_ms <= now_ms) {
        out.push_back(it->uri);
        it = removed_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  size_t tags() const { return tags_.size(); }
  size_t segments() const { return by_sequence_.size(); }

 private:
  static uint64_t block_of(const std::string& uri) {
    size_t at = uri.rfind("hls-seg-");
    return at == std::string::npos ? 0 : std::stoull(uri.substr(at + 8));
  }
  struct Listed {
    std::string uri;
    uint64_t duration_ms = 0;
    uint64_t longest_list_ms = 0;
  };
  struct Removed {
    std::string uri;
    uint64_t due_ms = 0;
  };
  std::map<uint64_t, Listed> listed_;
  std::vector<Removed> removed_;
  uint32_t block_time_;
  unsigned target_ = 0;
  uint64_t last_sequence_ = 0, last_dsequence_ = 0, newest_ = UINT64_MAX;
  std::map<uint64_t, Segment> by_sequence_;
  std::map<std::string, uint64_t> by_uri_;
  std::set<uint64_t> tags_;
};

}  // namespace hls_checker
