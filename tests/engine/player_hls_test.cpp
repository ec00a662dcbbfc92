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
    players[0].options = "";
    players[1].options = "-re -live_start_index 0 ";
    for (size_t i = 0; i < players.size(); i++) {
      Player& pl = players[i];
      pl.thread = std::thread([&pl, &h, &url, i] {
        const uint64_t t0 = clock_mono_ms();
        std::string log = data_dir() + "/hls_ffmpeg_" + std::to_string(getpid()) + "_" + std::to_string(i) + ".log";
        pl.rc = system(("timeout 110 ffmpeg -nostdin -v error -xerror -rw_timeout 15000000 " + pl.options + "-i " +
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
