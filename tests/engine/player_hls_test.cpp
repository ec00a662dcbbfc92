// A live HLS playlist polled for two minutes, checked at every poll by a
// strict reader of RFC 8216 (media playlists, sections 4 and 6.2) that also
// fetches every segment once it has left the list for its duration plus
// that of the longest list it was in, while ffmpeg's HLS demuxer plays it
// with -xerror: once from where it starts by itself (three segments from
// the end) and once, in real time, from the first listed segment.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "hls_checker.h"
#include "player_harness.h"

using namespace player_harness;

namespace {

using namespace hls_checker;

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

  struct Player {
    std::string options;
    std::thread thread;
    std::string log;
    int rc = -1;
    uint64_t ms = 0;
  };
  std::vector<Player> players(run.play_with_ffmpeg ? 2 : 0);
  if (run.play_with_ffmpeg) {
    players[0].options = "-v error ";
    players[1].options = "-v warning -re -live_start_index 0 ";
    for (size_t i = 0; i < players.size(); i++) {
      Player& pl = players[i];
      pl.thread = std::thread([&pl, &h, &url, i] {
        const uint64_t t0 = clock_mono_ms();
        std::string log = data_dir() + "/hls_ffmpeg_" + std::to_string(getpid()) + "_" + std::to_string(i) + ".log";
        pl.rc = system(("timeout 110 ffmpeg -nostdin -xerror -rw_timeout 15000000 " + pl.options + "-i " +
                        h.url(url) + " -t 60 -f null - 2>" + log)
                           .c_str());
        pl.ms = clock_mono_ms() - t0;
        pl.log = read_file(log);
        unlink(log.c_str());
      });
    }
  }
  LiveChecker live(run.block_time);
  const uint64_t start = clock_mono_ms();
  int polls = 0, removed = 0;
  while (clock_mono_ms() - start < 120000) {
    int status = 0;
    std::string body = http_get(h.port(), url, &status);
    ASSERT_EQ(status, 200) << "poll " << polls;
    if (body.empty()) {
      ASSERT_EQ(live.add_empty(), "") << "poll " << polls;
      polls++;
      usleep(500000);
      continue;
    }
    Playlist p;
    std::string error = parse_playlist(body, &p);
    ASSERT_EQ(error, "") << "poll " << polls << ":\n" << body;
    error = live.add(p, clock_mono_ms());
    ASSERT_EQ(error, "") << "poll " << polls << ":\n" << body;
    for (const std::string& uri : live.due(clock_mono_ms())) {
      std::string seg = http_get(h.port(), uri, &status);
      EXPECT_EQ(status, 200) << uri << " left the list too long ago to be gone";
      EXPECT_FALSE(seg.empty()) << uri;
      removed++;
    }
    if (polls % 10 == 0 && !p.segments.empty()) {
      std::string seg = http_get(h.port(), p.segments.back().uri, &status);
      EXPECT_EQ(status, 200) << p.segments.back().uri;
      EXPECT_FALSE(seg.empty());
    }
    polls++;
    usleep(500000);
  }
  printf("%d polls, %zu segments, %zu discontinuities, %d removed segments fetched\n", polls, live.segments(),
         live.tags(), removed);
  EXPECT_GE(live.tags(), 1u) << "no header switch was seen";
  EXPECT_GE(live.segments(), 40u);
  EXPECT_GE(removed, 30);
  for (Player& pl : players) {
    pl.thread.join();
    EXPECT_EQ(pl.rc, 0) << pl.options << pl.log;
    EXPECT_EQ(pl.log, "") << pl.options;
    EXPECT_GT(pl.ms, 50000u) << "ffmpeg " << pl.options << "did not play 60 s of the live stream";
  }
}

// 498 ms blocks; the source's second round (a header switch) begins after
// about 100 s; ffmpeg plays the first 60 s.
TEST(PlayerHls, LivePlaylistFor2MinutesAt498Ms) { poll_two_minutes({498, 120, true}); }

// 1,000 ms blocks; a header switch every minute.
TEST(PlayerHls, LivePlaylistFor2MinutesAt1000Ms) { poll_two_minutes({1000, 60, false}); }

}  // namespace

namespace {

// The status code of the answer to one GET, read within a second (0: none).
int status_of_get(uint16_t port, const std::string& path) {
  int fd = connect_local(port);
  if (fd < 0) return 0;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw = read_for(fd, 1000, nullptr, 64);
  close(fd);
  if (raw.size() < 12 || raw.compare(0, 7, "HTTP/1.") != 0) return 0;
  return atoi(raw.c_str() + 9);
}

// Playlists and segments exist for MPEG-TS channels, and on every stream
// type as a CDN's feed (chunked-segment mode); the whole-segment download
// and the policy file answer on every channel, and a path the HLS server
// does not know gets the stream.
TEST(PlayerHls, PlaylistsOnlyForTransportStreamsOrACdnFeed) {
  const std::string path = source_ts(60);
  ASSERT_FALSE(path.empty());
  const std::string ts = read_file(path);
  const int none = -1;  // not asked
  struct Case {
    uint32_t type, chunked;
    int playlist, segment, cdn_segment, policy, other;
  } cases[] = {
      {kStreamTs, 0, 200, 200, 200, 200, 200}, {kStreamPs, 0, 404, 404, 200, 200, none},
      {7, 0, 404, 404, 200, 200, 200},         {kStreamPs, 1, 200, 200, 200, 200, none},
      {7, 1, 200, 200, 200, 200, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stream type " + std::to_string(c.type) + ", chunked " + std::to_string(c.chunked));
    Harness::Options o;
    o.stream_type = c.type;
    o.chunked_segments = c.chunked;
    if (c.type != kStreamTs) o.header = "\xff\xfb\x90\x64";
    Harness h(cut_blocks(ts), ts, o);
    ASSERT_TRUE(h.start());
    std::vector<uint32_t> t;
    for (int i = 0; i < 100 && t.size() < 4; i++) {
      t = h.segment_table();
      usleep(20000);
    }
    ASSERT_GE(t.size(), 4u) << "no segments in the table";
    EXPECT_EQ(status_of_get(h.port(), "/123/index.m3u8"), c.playlist);
    EXPECT_EQ(status_of_get(h.port(), "/123/hls-seg-" + std::to_string(t[t.size() - 2]) + ".ts"), c.segment);
    EXPECT_EQ(status_of_get(h.port(), "/123/cdn-dl-segment.m3u8"), c.cdn_segment);
    EXPECT_EQ(status_of_get(h.port(), "/crossdomain.xml"), c.policy);
    if (c.other != none) {
      EXPECT_EQ(status_of_get(h.port(), "/123/live.m3u8"), c.other);
    }
  }
}

}  // namespace
