// The station's own readers end to end on 127.0.0.1, each with an
// ffmpeg-made source: an MPEG-TS served over HTTP (-e ts), an ASF file
// repeated with -l and a playlist played round after round, checked by what
// a player on the play port receives (curl, ffprobe).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/player_harness.h"
#include "support/child_process.h"

using namespace player_harness;

namespace {

using Child = test_support::ChildProcess;
using Clock = std::chrono::steady_clock;
using test_support::free_tcp_port;

std::string bin(const std::string& name) { return std::string(VESKO_BIN_DIR) + "/" + name; }
std::string work(const std::string& name) { return data_dir() + "/" + std::to_string(getpid()) + "_" + name; }
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool make(const std::string& args, const std::string& out) {
  return system(("ffmpeg -nostdin -v error -y " + args + " " + out).c_str()) == 0;
}

// Test video and audio inputs; the outputs take -pix_fmt yuv420p.
const char* kSources = "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -pix_fmt yuv420p ";

// One fake broker for the stations of a test.
struct Broker {
  uint16_t port = free_tcp_port();
  Child child{{bin("fake-broker"), "--port=" + std::to_string(port)}};
  bool ready() { return child.wait_for("PORT", 5000); }
};

// A station with the options and source given; its play port.
struct Station {
  uint16_t play = free_tcp_port();
  std::unique_ptr<Child> child;
  Station(Broker& b, const std::vector<std::string>& options, const std::string& source, int id) {
    std::vector<std::string> argv{bin("vesko-station"), "-i", std::to_string(id), "-b", "127.0.0.1"};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const std::string& w : {std::string("127.0.0.1"), std::to_string(b.port),
                                 std::to_string(30000 + rand() % 20000), std::string("src"), source,
                                 std::to_string(play)})
      argv.push_back(w);
    child = std::make_unique<Child>(argv);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(play) + "/"; }
  size_t count(const std::string& text) {
    const std::string out = child->output();
    size_t n = 0;
    for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++n;
    return n;
  }
};

// What ffprobe finds in a player's stream: "codec,codec,...".
std::string probe_codecs(const std::string& url) {
  std::string out = run_capture("timeout 40 ffprobe -v error -rw_timeout 30000000 -show_entries stream=codec_name "
                                "-of csv=p=0 " + url + " 2>/dev/null");
  for (char& c : out)
    if (c == '\n') c = ',';
  return out;
}

}  // namespace

// -e ts: the stream is segmented at its random-access points, so a player
// gets bytes soon after "[Prepared]" and ffprobe reads the source's streams.
TEST(StationSources, TsOverHttpPlaysSoonAfterPrepared) {
  const std::string src = work("http_src.ts");
  ASSERT_TRUE(make(std::string(kSources) + "-c:v libx264 -g 50 -b:v 500k -c:a aac -t 30 -f mpegts", src));
  const uint16_t feed = free_tcp_port();
  Child server({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", src, "-c", "copy", "-f",
                "mpegts", "-listen", "1", "http://127.0.0.1:" + std::to_string(feed) + "/live"});
  Broker broker;
  ASSERT_TRUE(broker.ready());
  const auto t0 = Clock::now();
  Station st(broker, {"-e", "ts"}, "http://127.0.0.1:" + std::to_string(feed) + "/live", 123);
  ASSERT_TRUE(st.child->wait_for("[Prepared]", 120000)) << st.child->output().substr(0, 3000);
  const double prepared = since(t0);
  const auto t1 = Clock::now();
  const std::string got = run_capture("curl -s --max-time 10 -o - " + st.url() + " | head -c 376 | wc -c");
  const double first_bytes = since(t1);
  printf("[Prepared] after %.1f s, first player bytes %.1f s later\n", prepared, first_bytes);
  EXPECT_EQ(atoi(got.c_str()), 376) << st.child->output().substr(0, 3000);
  EXPECT_LE(first_bytes, 10.0);
  const std::string codecs = probe_codecs(st.url());
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
  EXPECT_EQ(st.count("[Stop]"), 0u) << st.child->output();
  st.child->write_stdin("quit\n");
  EXPECT_EQ(st.child->wait_exit(20000), 0);
  unlink(src.c_str());
}

// A repeated ASF file and a playlist of three go on through every header
// switch: each file's header is captured again and the station stays on air.
// A player whose connection ends at a switch (a 30-s file, so that the switch
// reaches the player before the next one is announced) reconnects within
// 0.5 s, gets the new header and plays.
TEST(StationSources, RepeatAndPlaylistGoOnThroughHeaderSwitches) {
  const std::string asf8 = work("rep8.asf");
  const std::string asf30 = work("rep30.asf");
  const char* kAsf = "-c:v wmv2 -b:v 300k -c:a wmav2 -b:a 64k -f asf";
  ASSERT_TRUE(make(std::string(kSources) + "-t 8 " + kAsf, asf8));
  ASSERT_TRUE(make(std::string(kSources) + "-t 30 " + kAsf, asf30));
  const std::string list = work("list.zql");
  std::string lines = "# three entries\n";
  for (const char* name : {"one", "two", "three"}) {
    const std::string copy = work(std::string(name) + ".asf");
    ASSERT_EQ(system(("cp " + asf8 + " " + copy).c_str()), 0);
    lines += std::string("\"") + name + "\" " + copy + "\n";
  }
  FILE* f = fopen(list.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(lines.c_str(), f);
  fclose(f);

  Broker broker;
  ASSERT_TRUE(broker.ready());
  const auto t0 = Clock::now();
  Station repeat(broker, {"-e", "z288", "-l"}, asf8, 201);
  Station playlist(broker, {"-e", "z288", "-l"}, list, 202);
  Station longer(broker, {"-e", "z288", "-l"}, asf30, 203);

  // A player of the 30-s file, connecting again 0.5 s after each end.
  struct Connection {
    double start = 0, end = 0;
    size_t bytes = 0;
    bool asf_head = false;
    bool closed = false;
  };
  std::vector<Connection> connections;
  std::atomic<bool> done{false};
  std::thread player([&] {
    while (!done) {
      const int fd = connect_local(longer.play);
      if (fd < 0) {
        usleep(500000);
        continue;
      }
      const std::string req = "GET / HTTP/1.0\r\n\r\n";
      send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      Connection c;
      c.start = since(t0);
      std::string head;
      while (!done && !c.closed) {
        const std::string got = read_for(fd, 500, &c.closed);
        if (head.size() < 25) head += got;
        c.bytes += got.size();
      }
      c.asf_head = head.rfind(std::string("HTTP/1.0 200 OK\r\n\r\n\x30\x26\xB2\x75\x8E\x66", 25), 0) == 0;
      c.end = since(t0);
      close(fd);
      connections.push_back(c);
      usleep(500000);
    }
  });

  // Five repeats and two rounds of the playlist (each file is 8 s), and the
  // player 5 s into its connection after the first switch.
  const auto plays = [](Station& s) { return s.count("Load_file: Total len"); };
  while ((plays(repeat) < 6 || plays(playlist) < 6 || connections.empty() || since(t0) < connections[0].end + 6) &&
         since(t0) < 150)
    usleep(200000);
  done = true;
  player.join();
  printf("after %.1f s: repeat %zu plays, playlist %zu plays\n", since(t0), plays(repeat), plays(playlist));
  EXPECT_GE(plays(repeat), 6u) << repeat.child->output().substr(0, 4000);
  EXPECT_GE(plays(playlist), 6u) << playlist.child->output().substr(0, 4000);
  for (Station* s : {&repeat, &playlist, &longer}) EXPECT_EQ(s->count("[Stop]"), 0u) << s->child->output();
  ASSERT_GE(connections.size(), 2u);
  for (size_t i = 0; i < connections.size(); ++i)
    printf("player connection %zu: %.1f s to %.1f s, %zu bytes%s\n", i, connections[i].start, connections[i].end,
           connections[i].bytes, connections[i].closed ? ", ended by the station" : "");
  EXPECT_TRUE(connections[0].closed);
  EXPECT_GT(connections[0].bytes, 100000u);
  EXPECT_TRUE(connections[1].asf_head);
  EXPECT_GT(connections[1].bytes, 50000u) << "the reconnected player did not play";
  // A fresh player reads the later plays.
  const std::string codecs = probe_codecs(playlist.url());
  EXPECT_NE(codecs.find("wmv2"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("wmav2"), std::string::npos) << codecs;
  for (Station* s : {&repeat, &playlist, &longer}) {
    s->child->write_stdin("quit\n");
    EXPECT_EQ(s->child->wait_exit(20000), 0);
  }
  for (const char* name : {"rep8.asf", "rep30.asf", "one.asf", "two.asf", "three.asf", "list.zql"})
    unlink(work(name).c_str());
}
