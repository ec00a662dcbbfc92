// The station's own readers end to end on 127.0.0.1, each with an
// ffmpeg-made source: an MPEG-TS served over HTTP (-e ts), an ASF file
// repeated with -l and a playlist played round after round, MPEG-audio and
// RealMedia files relayed by a client, checked by what a player on the play
// port receives (curl, ffprobe).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/player_harness.h"
#include "support/child_process.h"
#include "support/fake_broker_process.h"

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

// A service port for a station: below the ephemeral range, where the play
// ports (free_tcp_port) and outgoing connections live, and different in each
// test process (the tests of this file run side by side), with room for the
// KCP port 500 above it.
uint16_t service_port() {
  static unsigned next = static_cast<unsigned>(getpid()) * 7919u;
  next += 131;
  return static_cast<uint16_t>(20000 + next % 12000);
}

// A station with the options and source given; its play port.
struct Station {
  uint16_t play = free_tcp_port();
  std::unique_ptr<Child> child;
  Station(Broker& b, const std::vector<std::string>& options, const std::string& source, int id) {
    std::vector<std::string> argv{bin("vesko-station"), "-i", std::to_string(id), "-b", "127.0.0.1"};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const std::string& w : {std::string("127.0.0.1"), std::to_string(b.port),
                                 std::to_string(service_port()), std::string("src"), source,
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

// The PCR of a 188-byte packet in seconds, or -1 when it carries none.
double packet_pcr(const uint8_t* p) {
  if (p[0] != 0x47 || !(p[3] & 0x20) || p[4] == 0 || !(p[5] & 0x10)) return -1;
  const uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                        (uint64_t(p[9]) << 1) | (p[10] >> 7);
  return double(base) / 90000.0;
}

// Sends a TS file to 127.0.0.1:port as 7-packet datagrams released at the
// pace of its PCR, again and again, pausing `pause_ms` between two plays:
// a looping live feed whose clock steps back at each loop point.
void feed_looping(const std::string& path, uint16_t port, int pause_ms, const std::atomic<bool>& done) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const size_t datagram = 7 * 188;
  while (!done) {
    const auto start = Clock::now();
    double first = -1;
    for (size_t at = 0; at + 188 <= ts.size() && !done; at += datagram) {
      const size_t n = std::min(datagram, ts.size() - at) / 188 * 188;
      for (size_t k = 0; k < n; k += 188) {
        const double pcr = packet_pcr(ts.data() + at + k);
        if (pcr < 0) continue;
        if (first < 0) first = pcr;
        std::this_thread::sleep_until(start + std::chrono::duration<double>(pcr - first));
        break;
      }
      sendto(fd, ts.data() + at, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  close(fd);
}

}  // namespace

// A looping UDP feed that pauses 0.31 s at each loop point (its clock steps
// back there): a plain player of the station keeps getting bytes. The writer
// of a player that has caught up sends the blocks the window step (two block
// times) lets through, so the longest gap stays within one window step plus
// the pause; a source reopened at each loop point left holes of 2 s and more.
TEST(StationSources, LoopingUdpFeedPausesOnlyBrieflyAtAPlayer) {
  const std::string src = work("loop4.ts");
  ASSERT_TRUE(make(std::string(kSources) + "-c:v libx264 -g 50 -b:v 500k -c:a aac -t 4 -f mpegts", src));
  const uint16_t feed = static_cast<uint16_t>(free_tcp_port());
  const int kPauseMs = 310;
  std::atomic<bool> done{false};
  std::thread feeder([&] { feed_looping(src, feed, kPauseMs, done); });
  Broker broker;
  ASSERT_TRUE(broker.ready());
  Station st(broker, {"-e", "ff"}, "udp://127.0.0.1:" + std::to_string(feed), 124);
  const auto t0 = Clock::now();

  // The player connects at once; it is sent blocks once a segment start has
  // moved into the start range of the window (about 35 s), first what the
  // window holds, then each block as the window lets it through.
  int fd = -1;
  while (fd < 0 && since(t0) < 10) {
    fd = connect_local(st.play);
    if (fd < 0) usleep(200000);
  }
  ASSERT_GE(fd, 0) << st.child->output().substr(0, 3000);
  const std::string req = "GET / HTTP/1.0\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  size_t total = 0, measured = 0;
  double begin = -1, last = -1, longest = 0, longest_at = 0;
  const double kMeasureS = 22;  // five loop points of the 4.31-s feed
  while (since(t0) < 120 && (begin < 0 || since(t0) < begin + kMeasureS)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    const double now = since(t0);
    total += size_t(n);
    // The measure starts 2 s after the window's first contents came out.
    if (begin < 0 && total > 200000) begin = now + 2;
    if (begin >= 0 && now >= begin) {
      if (last >= 0 && now - last > longest) {
        longest = now - last;
        longest_at = now;
      }
      measured += size_t(n);
      last = now;
    }
  }
  close(fd);
  done = true;
  feeder.join();
  const double measured_s = begin >= 0 ? since(t0) - begin : 0;
  printf("player: %zu bytes, %zu in the %.1f s measured from %.1f s; longest gap %.3f s (ending at %.1f s)\n", total,
         measured, measured_s, begin, longest, longest_at);
  ASSERT_GE(begin, 0) << "the player got no stream\n" << st.child->output().substr(0, 3000);
  EXPECT_GE(measured_s, kMeasureS - 1);
  // 500 kbit/s of video and the audio: at least 40 kB a second went on.
  EXPECT_GE(measured, size_t(40000 * kMeasureS));
  // One window step (996 ms) plus the pause, and a margin for a loaded machine.
  EXPECT_LE(longest, 0.996 + kPauseMs / 1000.0 + 0.2) << st.child->output().substr(0, 3000);
  EXPECT_EQ(st.count("[Stop]"), 0u) << st.child->output();
  st.child->write_stdin("quit\n");
  EXPECT_EQ(st.child->wait_exit(20000), 0);
  unlink(src.c_str());
}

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

// MPEG-audio and RealMedia files: the station cuts them at their frames and
// packets, a client fetches the blocks, and ffprobe reads the client's plain
// HTTP stream (and the station's).
TEST(StationSources, MpegAudioAndRealMediaReachAClientsPlayer) {
  const std::string mp3 = work("relay.mp3");
  const std::string rm = work("relay.rm");
  ASSERT_TRUE(make("-f lavfi -i sine=frequency=440:sample_rate=44100 -t 20 -c:a libmp3lame -b:a 128k", mp3));
  ASSERT_TRUE(make(std::string(kSources) + "-t 20 -c:v rv20 -g 50 -c:a ac3 -f rm", rm));
  FakeBroker broker({"--internal-from-source=2"});
  ASSERT_TRUE(broker.ok());
  struct Case {
    std::string file;
    int id;
    std::vector<std::string> codecs;
  } cases[] = {{mp3, 301, {"mp3"}}, {rm, 302, {"rv20", "ac3"}}};
  struct Run {
    uint16_t station_play = free_tcp_port(), client_play = free_tcp_port();
    std::unique_ptr<Child> station, client;
  };
  std::vector<Run> runs(2);
  const auto t0 = Clock::now();
  for (size_t i = 0; i < 2; ++i) {
    runs[i].station = std::make_unique<Child>(std::vector<std::string>{
        bin("vesko-station"), "-T", "-e", "z288", "-l", "-i", std::to_string(cases[i].id), "-b", "127.0.0.1",
        "127.0.0.1", std::to_string(broker.port()), std::to_string(service_port()), "relay", cases[i].file,
        std::to_string(runs[i].station_play)});
  }
  for (size_t i = 0; i < 2; ++i) {
    // Registered on the loop's first turn (with -i the station prints no "[Start]").
    ASSERT_TRUE(runs[i].station->wait_for("[Stats]", 30000)) << runs[i].station->output();
    sleep(2);
    runs[i].client = std::make_unique<Child>(std::vector<std::string>{
        bin("vesko"), "-T", broker.url() + "/" + std::to_string(cases[i].id), std::to_string(service_port()),
        std::to_string(runs[i].client_play)});
  }
  for (size_t i = 0; i < 2; ++i) {
    const std::string client_url = "http://127.0.0.1:" + std::to_string(runs[i].client_play) + "/";
    const std::string station_url = "http://127.0.0.1:" + std::to_string(runs[i].station_play) + "/";
    ASSERT_TRUE(runs[i].client->wait_for("[Prepared]", 90000)) << runs[i].client->output().substr(0, 3000);
    for (const std::string& url : {client_url, station_url}) {
      const std::string found = probe_codecs(url);
      printf("%s at %.1f s: %s\n", url.c_str(), since(t0), found.c_str());
      for (const std::string& codec : cases[i].codecs)
        EXPECT_NE(found.find(codec), std::string::npos) << cases[i].file << " from " << url << ": " << found;
    }
    EXPECT_EQ(runs[i].station->output().find("[Stop]"), std::string::npos) << runs[i].station->output();
  }
  for (auto& r : runs) {
    r.client->stop();
    r.station->write_stdin("quit\n");
    EXPECT_EQ(r.station->wait_exit(20000), 0);
  }
  unlink(mp3.c_str());
  unlink(rm.c_str());
}
