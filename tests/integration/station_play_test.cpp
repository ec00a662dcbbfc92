// The whole station end to end on 127.0.0.1: vesko-station on an
// ffmpeg-generated H.264 + AAC file, registered with the fake broker,
// serving ffprobe, ffmpeg and curl on its play port; its status lines; and
// its stop by "quit" on standard input and by SIGTERM.
//
// The first transport-stream bytes reach a player only some 35 to 40 s
// after the station starts (the first segment start has to age from window
// offset 107 to 39), so one station run serves all the play-port checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/player_harness.h"
#include "engine/play/stream_out.h"
#include "support/child_process.h"

using namespace player_harness;

namespace {

using Child = test_support::ChildProcess;
using test_support::free_tcp_port;
inline uint16_t free_port() { return free_tcp_port(); }

std::string bin(const std::string& name) { return std::string(VESKO_BIN_DIR) + "/" + name; }

std::string tmp(const std::string& name) {
  return data_dir() + "/" + name + "_" + std::to_string(getpid());
}

struct StationRun {
  std::unique_ptr<Child> broker;
  std::unique_ptr<Child> station;
  uint16_t play = 0;
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(play) + path;
  }
};

// A fake broker and a station on the given source.
bool start_run(StationRun* r, const std::string& source, uint16_t service = 0) {
  uint16_t bport = free_port();
  r->broker = std::make_unique<Child>(std::vector<std::string>{bin("fake-broker"), "--port=" + std::to_string(bport)});
  if (!r->broker->wait_for("PORT", 5000)) return false;
  r->play = free_port();
  if (service == 0) service = static_cast<uint16_t>(30000 + rand() % 20000);
  r->station = std::make_unique<Child>(std::vector<std::string>{
      bin("vesko-station"), "-i", "123", "-b", "127.0.0.1", "127.0.0.1", std::to_string(bport),
      std::to_string(service), "itest", source, std::to_string(r->play)});
  return r->station->started();
}

const std::string& source_240() {
  static std::string path = source_ts(240);
  return path;
}

int ts_pid(const std::string& payload) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(payload.data());
  return ((p[1] & 0x1F) << 8) | p[2];
}

void check_chunked_capture(const std::string& raw, size_t min_chunks, const char* who) {
  ASSERT_GT(raw.size(), 140u) << who;
  EXPECT_EQ(raw.substr(0, 140), std::string(kTsHead)) << who;
  Chunks c = parse_chunks(raw.substr(140));
  ASSERT_TRUE(c.error.empty()) << who << ": " << c.error;
  EXPECT_FALSE(c.zero_chunk) << who;
  ASSERT_GE(c.payloads.size(), min_chunks) << who;
  EXPECT_EQ(ts_pid(c.payloads[0]), 0) << who << ": the first chunk does not start at a PAT";
  for (const auto& p : c.payloads) {
    ASSERT_EQ(p.size() % 188, 0u) << who;
    ASSERT_EQ(static_cast<uint8_t>(p[0]), 0x47) << who;
  }
}

TEST(StationEndToEnd, ServesPlayersOnItsPlayPort) {
  const std::string src = source_240();
  ASSERT_FALSE(src.empty()) << "ffmpeg could not make the source";
  auto ref = video_reference_hashes(src);
  ASSERT_GT(ref.size(), 1000u);
  StationRun run;
  ASSERT_TRUE(start_run(&run, src));

  // Wait for the first transport-stream bytes at the player.
  bool streaming = false;
  for (int i = 0; i < 60 && !streaming; i++) {
    std::string probe = run_capture("curl -s --max-time 1 -o - " + run.url("/") + " | head -c 376 | wc -c");
    streaming = atoi(probe.c_str()) == 376;
    if (!streaming) sleep(1);
  }
  ASSERT_TRUE(streaming) << run.station->output().substr(0, 4000);

  // curl's view of the chunked stream, ten players at once, while a barrage
  // of bad connections arrives.
  std::string cmd;
  for (int i = 0; i < 10; i++)
    cmd += "curl -sN -i --raw --max-time 4 " + run.url("/") + " -o " + tmp("p" + std::to_string(i)) + " & ";
  cmd += "wait";
  std::thread players([&] { run_capture(cmd); });
  int silent = connect_local(run.play);
  int garbage = connect_local(run.play);
  int longhead = connect_local(run.play);
  std::string junk("\x01\x02\xff\x00zz\r\n\r\n\x7f", 11);
  send(garbage, junk.data(), junk.size(), MSG_NOSIGNAL);
  std::string big = "GET /123/index.m3u8 HTTP/1.1\r\nX-Fill: " + std::string(3000, 'a');
  send(longhead, big.data(), big.size(), MSG_NOSIGNAL);
  players.join();
  std::vector<std::string> firsts;
  for (int i = 0; i < 10; i++) {
    std::string f = tmp("p" + std::to_string(i));
    std::string raw = read_file(f);
    unlink(f.c_str());
    check_chunked_capture(raw, 10, ("player " + std::to_string(i)).c_str());
    Chunks c = parse_chunks(raw.substr(140));
    if (!c.payloads.empty()) firsts.push_back(c.payloads[0]);
  }
  ASSERT_EQ(firsts.size(), 10u);
  for (const auto& f : firsts) EXPECT_EQ(f, firsts[0]) << "players did not get the same stream";
  bool closed = false;
  read_for(longhead, 500, &closed);
  EXPECT_TRUE(closed) << "an over-long HLS head was not closed";
  std::string gb = read_for(garbage, 500, nullptr, 140);
  EXPECT_EQ(gb.substr(0, 140), std::string(kTsHead));
  // A connection that sends no request is closed 10 s after it came.
  std::string sl = read_for(silent, 8000, &closed);
  EXPECT_TRUE(closed) << "a silent connection was not closed";
  close(silent);
  close(garbage);
  close(longhead);

  // ffprobe sees the source's programs and streams.
  const std::string entries =
      " -v error -show_entries program=program_id,pmt_pid,pcr_pid:stream=index,id,codec_name,"
      "width,height,sample_rate -of compact ";
  std::string live = run_capture("timeout 20 ffprobe -rw_timeout 15000000" + entries + run.url("/"));
  std::string file = run_capture("ffprobe" + entries + src);
  EXPECT_EQ(live, file);

  // What ffmpeg receives is one contiguous run of the source's video packets.
  std::string md5 = run_capture("timeout 30 ffmpeg -nostdin -v error -rw_timeout 15000000 -i " + run.url("/") +
                                " -map 0:v -c copy -t 4 -f framemd5 - 2>/dev/null");
  auto got = framemd5_hashes(md5);
  ASSERT_GE(got.size(), 75u);
  EXPECT_GE(contiguous_run(ref, got), 0) << "the received packets are not a run of the source's";

  // HLS: each listed segment's Content-Length equals its bytes, and the
  // playlist plays.
  std::string pl = run_capture("curl -s --max-time 3 " + run.url("/123/index.m3u8"));
  ASSERT_EQ(pl.rfind("#EXTM3U\n", 0), 0u) << pl;
  std::regex entry("/123/hls-seg-(\\d+)\\.ts");
  int listed = 0;
  for (auto it = std::sregex_iterator(pl.begin(), pl.end(), entry); it != std::sregex_iterator() && listed < 3;
       ++it, ++listed) {
    std::string w = run_capture("curl -s --max-time 5 -o /dev/null -w '%{size_download} %header{content-length}' " +
                                run.url((*it)[0].str()));
    unsigned long size = 0, cl = 0;
    ASSERT_EQ(sscanf(w.c_str(), "%lu %lu", &size, &cl), 2) << w;
    EXPECT_EQ(size, cl);
    EXPECT_GT(size, 0u);
  }
  EXPECT_GE(listed, 1) << pl;
  md5 = run_capture("timeout 30 ffmpeg -nostdin -v error -i " + run.url("/123/index.m3u8") +
                    " -map 0:v -c copy -t 4 -f framemd5 - 2>/dev/null");
  got = framemd5_hashes(md5);
  ASSERT_GE(got.size(), 75u);
  EXPECT_GE(contiguous_run(ref, got), 0);

  // The status lines.
  std::string prepared = "[Prepared]: http://127.0.0.1:" + std::to_string(run.play) + "/123/index.m3u8\n";
  EXPECT_TRUE(run.station->wait_for(prepared, 30000));
  std::string out = run.station->output();
  EXPECT_TRUE(std::regex_search(out, std::regex("\\[Stats\\]: \\d+ -?\\d+ \\d+ \\d+ \\d+ -?\\d+ \\d+H:\\d\\dM\\d\\dS\n")));
  EXPECT_TRUE(std::regex_search(out, std::regex("\\[BufMap\\]: [01o#]{50}\n")));
  size_t first = out.find("[Prepared]");
  EXPECT_EQ(out.find("[Prepared]", first + 1), std::string::npos) << "[Prepared] printed twice";

  // "quit" on standard input stops it with "[Stop]: 0" and exit status 0.
  run.station->write_stdin("quit\n");
  EXPECT_TRUE(run.station->wait_for("[Stop]: 0\n", 15000));
  EXPECT_EQ(run.station->wait_exit(20000), 0);
}

// With its service port's TCP port taken, the station binds a higher port
// and runs; SIGTERM then stops it with "[Stop]: 0" and exit status 0.
TEST(StationEndToEnd, TakenServicePortAndSigterm) {
  const std::string src = source_240();
  ASSERT_FALSE(src.empty());
  uint16_t taken = free_port();
  int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(taken);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  StationRun run;
  ASSERT_TRUE(start_run(&run, src, taken));
  ASSERT_TRUE(run.station->wait_for("[Stats]: ", 20000)) << run.station->output();
  run.station->signal(SIGTERM);
  EXPECT_TRUE(run.station->wait_for("[Stop]: 0\n", 15000)) << run.station->output();
  EXPECT_EQ(run.station->wait_exit(20000), 0);
  close(blocker);
}

// The once-a-second status lines come once a second: 30 s of a station's
// output hold one "[FPS]" line per second, each stamped one second after
// the one before.
// The source is video alone at 10.1 frames a second: its frames, and so
// the source's updates of its text, come 99 ms apart, not on the second.
TEST(StationEndToEnd, FpsLineOncePerSecond) {
  const std::string src = data_dir() + "/fps_src_" + std::to_string(getpid()) + ".ts";
  ASSERT_EQ(system(("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                    "testsrc=size=320x240:rate=10.1 -t 60 -pix_fmt yuv420p -c:v libx264 "
                    "-preset ultrafast -g 10 -f mpegts " + src).c_str()),
            0);
  StationRun run;
  ASSERT_TRUE(start_run(&run, src));
  ASSERT_TRUE(run.station->wait_for("[FPS]: ", 30000)) << run.station->output().substr(0, 3000);
  const std::regex fps("^\\[FPS\\]: ([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}) ");
  std::vector<std::string> lines;
  std::vector<time_t> stamps;
  // The wall clock against the monotonic one: a machine's time service that
  // sets the clock during the run leaves seconds with no line (one CI run
  // saw two lines 3 s apart while the clock was set).
  const auto wall_offset = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
           std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  const double offset0 = wall_offset();
  double moved = 0;
  for (int waited = 0; waited < 40 && stamps.size() < 31; waited++) {
    sleep(1);
    moved = std::max(moved, std::fabs(wall_offset() - offset0));
    lines.clear();
    stamps.clear();
    const std::string out = run.station->output();
    size_t pos = 0;
    while (pos < out.size()) {
      size_t eol = out.find('\n', pos);
      if (eol == std::string::npos) break;
      const std::string line = out.substr(pos, eol - pos);
      pos = eol + 1;
      std::smatch m;
      if (!std::regex_search(line, m, fps)) continue;
      struct tm t {};
      ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &t), nullptr) << line;
      t.tm_isdst = -1;
      lines.push_back(line);
      stamps.push_back(mktime(&t));
    }
  }
  unlink(src.c_str());
  ASSERT_GE(stamps.size(), 31u) << "fewer than 31 [FPS] lines in 40 s";
  for (size_t i = 1; i < stamps.size(); i++) {
    if (moved < 0.1) {
      EXPECT_EQ(stamps[i] - stamps[i - 1], 1) << lines[i - 1] << "\n" << lines[i];
    } else {
      EXPECT_GE(stamps[i] - stamps[i - 1], 1) << lines[i - 1] << "\n" << lines[i];
      EXPECT_LE(stamps[i] - stamps[i - 1], 2 + static_cast<time_t>(moved)) << lines[i - 1] << "\n" << lines[i];
    }
  }
}

}  // namespace
