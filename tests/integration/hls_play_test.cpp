// HLS from a whole channel on 127.0.0.1: a station on an ffmpeg-made H.264 +
// AAC file and a client fed by it over TCP.  On each one's play port the
// playlist is polled every half second and checked by the strict reader of
// the engine tests (RFC 8216: syntax, reloads, a target duration that never
// changes, and every segment that left the list fetched once its duration
// plus that of the longest list it was in has passed), while two ffmpeg
// HLS demuxers with -xerror play 60 s of it: one from where it starts by
// itself, one in real time from the first listed segment, which keeps it a
// whole list behind the live edge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/hls_checker.h"
#include "engine/player_harness.h"
#include "support/child_process.h"
#include "support/fake_broker_process.h"

using namespace player_harness;
using namespace hls_checker;

namespace {

using Proc = test_support::ChildProcess;
using test_support::free_tcp_port;

std::string bin(const std::string& name) { return std::string(VESKO_BIN_DIR) + "/" + name; }

struct Player {
  std::string options;
  std::thread thread;
  std::string log;
  int rc = -1;
  std::atomic<uint64_t> ms{0};  // set when it has ended
};

// What one play port's HLS showed.
struct HlsRun {
  std::string who;
  uint16_t port = 0;
  std::string error;  // the first fault the checker found
  int polls = 0, removed = 0, removed_failed = 0;
  size_t segments = 0;
  std::array<Player, 2> players;
};

// Polls /4242/index.m3u8 on the port until both players have ended and
// 100 s have passed since the first playlist with segments (at most 150 s),
// starting the players at that first playlist.
void watch(HlsRun* run) {
  const std::string path = "/4242/index.m3u8";
  const std::string url = "http://127.0.0.1:" + std::to_string(run->port) + path;
  LiveChecker live(498);
  run->players[0].options = "-v error ";
  run->players[1].options = "-v warning -re -live_start_index 0 ";
  bool started = false;
  uint64_t first = 0;
  const uint64_t begin = clock_mono_ms();
  auto players_done = [&] {
    for (const Player& p : run->players)
      if (p.ms == 0) return false;
    return true;
  };
  while (clock_mono_ms() - begin < 240000) {
    // Some 100 s of playlists, for enough segments to leave the list.
    if (started && players_done() && clock_mono_ms() - first > 100000) break;
    if (started && clock_mono_ms() - first > 150000) break;
    int status = 0;
    std::string body = http_get(run->port, path, &status);
    const uint64_t now = clock_mono_ms();
    if (status == 0 && run->polls == 0) {  // the play port is not open yet
      usleep(500000);
      continue;
    }
    run->polls++;
    if (status != 200) {
      run->error = "poll " + std::to_string(run->polls) + ": status " + std::to_string(status);
      break;
    }
    std::string error;
    Playlist p;
    if (body.empty()) {
      error = live.add_empty();
    } else {
      error = parse_playlist(body, &p);
      if (error.empty()) error = live.add(p, now);
    }
    if (!error.empty()) {
      run->error = "poll " + std::to_string(run->polls) + ": " + error + "\n" + body;
      break;
    }
    for (const std::string& uri : live.due(now)) {
      std::string seg = http_get(run->port, uri, &status);
      run->removed++;
      if (status != 200 || seg.empty()) run->removed_failed++;
    }
    if (!started && !p.segments.empty()) {
      started = true;
      first = now;
      for (size_t i = 0; i < run->players.size(); i++) {
        Player& pl = run->players[i];
        const std::string log = data_dir() + "/hls_play_" + std::to_string(getpid()) + "_" + std::to_string(run->port) +
                                "_" + std::to_string(i) + ".log";
        pl.thread = std::thread([&pl, url, log] {
          const uint64_t t0 = clock_mono_ms();
          int rc = system(("timeout 140 ffmpeg -nostdin -xerror -rw_timeout 15000000 " + pl.options + "-i " +
                           url + " -t 60 -f null - 2>" + log)
                              .c_str());
          pl.log = read_file(log);
          unlink(log.c_str());
          pl.rc = rc;
          pl.ms = std::max<uint64_t>(1, clock_mono_ms() - t0);
        });
      }
    }
    usleep(500000);
  }
  run->segments = live.segments();
  for (Player& pl : run->players)
    if (pl.thread.joinable()) pl.thread.join();
}

void expect_played(const HlsRun& run) {
  SCOPED_TRACE(run.who);
  printf("%s: %d polls, %zu segments, %d removed segments fetched\n", run.who.c_str(), run.polls, run.segments,
         run.removed);
  EXPECT_EQ(run.error, "");
  EXPECT_GE(run.removed, 15) << "too few segments left the list";
  EXPECT_EQ(run.removed_failed, 0) << "removed segments were gone before their time";
  for (const Player& pl : run.players) {
    EXPECT_EQ(pl.rc, 0) << "ffmpeg " << pl.options << pl.log;
    EXPECT_EQ(pl.log, "") << "ffmpeg " << pl.options;
    // 60 s of media take at least 60 s at -re; a player that reads as fast
    // as it can takes the segments already listed at once (a client that
    // has just filled its window lists up to about 15 s of them), so its
    // wall time only shows that the stream did not end early.
    const uint64_t least = pl.options.find("-re ") != std::string::npos ? 50000u : 40000u;
    EXPECT_GT(pl.ms.load(), least) << "ffmpeg " << pl.options << "did not play 60 s";
  }
}

TEST(HlsPlay, StationAndClientServeEveryPlayerFor60s) {
  if (system("command -v ffmpeg >/dev/null") != 0) GTEST_SKIP() << "ffmpeg not installed";
  srand(static_cast<unsigned>(getpid()));
  const std::string src = source_ts(240);
  ASSERT_FALSE(src.empty()) << "ffmpeg could not make the source";
  FakeBroker broker({"--conformance=1", "--internal-from-source=2"});
  ASSERT_TRUE(broker.ok());
  const uint16_t station_play = free_tcp_port();
  Proc station({bin("vesko-station"), "-T", "-i", "4242", "-b", "127.0.0.1", "127.0.0.1",
                std::to_string(broker.port()), std::to_string(30000 + rand() % 15000), "hls", src,
                std::to_string(station_play)});
  ASSERT_TRUE(station.started());
  HlsRun at_station{"station", station_play};
  std::thread s([&] { watch(&at_station); });
  // The broker knows the channel once the station holds its first blocks.
  if (!station.wait_for("[Prepared]", 80000)) {
    s.join();
    FAIL() << station.output().substr(0, 3000);
  }
  const uint16_t client_play = free_tcp_port();
  Proc client({bin("vesko"), "-T", broker.url() + "/4242", std::to_string(45000 + rand() % 5000),
               std::to_string(client_play)});
  ASSERT_TRUE(client.started());
  HlsRun at_client{"client", client_play};
  std::thread c([&] { watch(&at_client); });
  // The client names the playlist once it lists segments: a player that
  // opens it at once gets some.
  const std::string prepared = "[Prepared]: http://127.0.0.1:" + std::to_string(client_play) + "/4242/index.m3u8\n";
  const bool named = client.wait_for(prepared, 90000);
  int status = 0;
  Playlist at_once;
  const std::string body = named ? http_get(client_play, "/4242/index.m3u8", &status) : "";
  s.join();
  c.join();
  EXPECT_TRUE(named) << client.output().substr(0, 3000);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(parse_playlist(body, &at_once), "") << body;
  EXPECT_GE(at_once.segments.size(), 3u) << body;
  expect_played(at_station);
  expect_played(at_client);
  if (testing::Test::HasFailure()) {
    printf("station:\n%s\nclient:\n%s\n", station.output().substr(0, 3000).c_str(),
           client.output().substr(0, 3000).c_str());
  }
}

}  // namespace
