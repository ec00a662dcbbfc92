// The station's own readers end to end on 127.0.0.1, each with an
// ffmpeg-made source: an MPEG-TS served over HTTP (-e ts), an ASF file
// repeated with -l and a playlist played round after round, an MPEG-PS served
// over HTTP (-e ps), MPEG-audio and RealMedia files relayed by a client,
// checked by what a player on the play port receives (curl, ffprobe, ffmpeg).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "station/source_server.h"
#include "support/child_process.h"
#include "support/fake_broker_process.h"
#include "support/ps_stream_map.h"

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

// The system clock reference of an MPEG-2 pack header in seconds (its
// 90-kHz base).
double pack_scr(const uint8_t* p) {
  const uint64_t base = (uint64_t((p[4] >> 3) & 7) << 30) | (uint64_t(p[4] & 3) << 28) | (uint64_t(p[5]) << 20) |
                        (uint64_t((p[6] >> 3) & 0x1F) << 15) | (uint64_t(p[6] & 3) << 13) | (uint64_t(p[7]) << 5) |
                        (p[8] >> 3);
  return double(base) / 90000.0;
}

// A live MPEG-PS source over HTTP on 127.0.0.1: each connection gets a 200
// answer and then the program stream again and again, each pack released at
// the time of its clock reference, until the server ends.
class PsHttpSource {
 public:
  explicit PsHttpSource(std::vector<uint8_t> ps) : ps_(std::move(ps)) {
    for (size_t at = 0; at + 14 <= ps_.size(); ++at)
      if (ps_[at] == 0 && ps_[at + 1] == 0 && ps_[at + 2] == 1 && ps_[at + 3] == 0xBA)
        packs_.push_back({at, pack_scr(ps_.data() + at)});
    server_ = std::make_unique<source_server::Server>(
        [this](int fd, const std::atomic<bool>& done) { stream(fd, done); });
  }
  std::string url() const { return "http://127.0.0.1:" + server_->port_text() + "/live"; }

 private:
  struct Pack {
    size_t at;
    double scr;
  };
  void stream(int fd, const std::atomic<bool>& done) const {
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: video/mpeg\r\n\r\n";
    bool open = send(fd, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size());
    // One play lasts from the first clock reference to the last plus one pack's spacing.
    const double play_s = packs_.back().scr - packs_.front().scr + 0.04;
    const auto start = Clock::now();
    for (int round = 0; open && !done; ++round) {
      for (size_t i = 0; i < packs_.size() && open && !done; ++i) {
        const double t = round * play_s + packs_[i].scr - packs_.front().scr;
        std::this_thread::sleep_until(start + std::chrono::duration<double>(t));
        const size_t n = (i + 1 < packs_.size() ? packs_[i + 1].at : ps_.size()) - packs_[i].at;
        open = send(fd, ps_.data() + packs_[i].at, n, MSG_NOSIGNAL) == ssize_t(n);
      }
    }
  }
  std::vector<uint8_t> ps_;
  std::vector<Pack> packs_;
  std::unique_ptr<source_server::Server> server_;  // last: its thread ends before the packs go
};

// Frames ffmpeg decodes from the first `seconds` of a player's stream, with
// `strict` stopping at the decoder's first error (-xerror); -1 when ffmpeg
// failed.
int decoded_frames(const std::string& url, int seconds, bool strict) {
  const std::string out = run_capture("timeout 60 ffmpeg -nostdin -v error " + std::string(strict ? "-xerror " : "") +
                                      "-rw_timeout 30000000 -i " + url + " -t " + std::to_string(seconds) +
                                      " -f framecrc - 2>&1; echo status=$?");
  if (out.find("status=0") == std::string::npos) {
    printf("ffmpeg on %s: %s\n", url.c_str(), out.substr(0, 600).c_str());
    return -1;
  }
  int frames = 0;
  for (size_t p = 0; (p = out.find('\n', p)) != std::string::npos; ++p)
    if (p + 1 < out.size() && out[p + 1] != '#' && out.compare(p + 1, 7, "status=") != 0) ++frames;
  return frames;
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

// A repeated ASF file and a playlist of three copies of it go on through
// every loop: each file's header is captured again and the station stays on
// air. A playlist of two 30-s files of different headers switches header at
// each file: a player whose connection ends at a switch (30 s, so that the
// switch reaches the player before the next one is announced) reconnects
// within 0.5 s, gets the new header and plays.
TEST(StationSources, RepeatAndPlaylistGoOnThroughHeaderSwitches) {
  const std::string asf8 = work("rep8.asf");
  const std::string asf30 = work("rep30.asf");
  const std::string asf30b = work("rep30b.asf");
  const char* kAsf = "-c:v wmv2 -b:v 300k -c:a wmav2 -b:a 64k -f asf";
  ASSERT_TRUE(make(std::string(kSources) + "-t 8 " + kAsf, asf8));
  ASSERT_TRUE(make(std::string(kSources) + "-t 30 " + kAsf, asf30));
  ASSERT_TRUE(make(std::string(kSources) + "-t 30 -c:v wmv2 -b:v 200k -c:a wmav2 -b:a 64k -f asf", asf30b));
  const std::string list30 = work("list30.zql");
  FILE* f30 = fopen(list30.c_str(), "w");
  ASSERT_NE(f30, nullptr);
  fputs(("a " + asf30 + "\nb " + asf30b + "\n").c_str(), f30);
  fclose(f30);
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
  Station longer(broker, {"-e", "z288", "-l"}, list30, 203);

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
  for (const char* name : {"rep8.asf", "rep30.asf", "rep30b.asf", "one.asf", "two.asf", "three.asf", "list.zql",
                           "list30.zql"})
    unlink(work(name).c_str());
}

// VLC refuses to run as root: as root it runs as an ordinary user made for
// the test. The prefix of a VLC command line, or "" with `why` set when
// VLC cannot be run here.
std::string vlc_prefix(std::string* why) {
  if (system("command -v cvlc >/dev/null 2>&1") != 0) {
    *why = "cvlc is not installed (tools/bootstrap installs it)";
    return "";
  }
  if (geteuid() != 0) return " ";
  const char* kUser = "vesko-vlc";
  if (system((std::string("id -u ") + kUser + " >/dev/null 2>&1 || useradd -M -r -s /usr/sbin/nologin " + kUser +
              " >/dev/null 2>&1").c_str()) != 0) {
    *why = "no ordinary user for VLC could be made";
    return "";
  }
  return std::string("runuser -u ") + kUser + " -- ";
}

// Video frames VLC decodes from `url` in `seconds`, counted by its scene
// filter (one picture kept every 25 frames); -1 when VLC did not start.
int vlc_pictures(const std::string& prefix, const std::string& url, int seconds, std::string* log) {
  char dir[] = "/tmp/vesko-vlc-XXXXXX";
  if (mkdtemp(dir) == nullptr || chmod(dir, 0777) != 0) return -1;
  *log = run_capture("timeout -k 5 -s INT " + std::to_string(seconds) + " " + prefix + "env HOME=" + dir +
                     " cvlc -I dummy --vout=dummy --aout=dummy --no-video-title-show --video-filter=scene "
                     "--scene-path=" + dir + " --scene-ratio=25 --scene-format=png --no-scene-replace '" + url +
                     "' 2>&1 | grep -i 'error' | grep -iv 'dbus\\|pulse\\|interface' | head -20");
  const std::string count = run_capture(std::string("ls ") + dir + " | grep -c png");
  if (system((std::string("rm -rf ") + dir).c_str()) != 0) printf("%s stays\n", dir);
  return atoi(count.c_str());
}

// A 60-s ASF file looped with -l: players that stay connected on the MMS
// output (mmsh://.../sm99) and on the plain output play on through every
// loop point. ffmpeg with -xerror decodes 145 s of video from each, VLC
// plays each for 150 s; each decodes at least two plays of the file. (At
// the first loop point the station used to end the plain players with a
// header switch, the MMS players at the send time going back, and a plain
// player stopped by itself at the end of the header's Data object.)
TEST(StationSources, LoopedAsfFilePlaysOnInFfmpegAndVlc) {
  const std::string asf = work("loop60.asf");
  ASSERT_TRUE(make(std::string(kSources) + "-t 60 -c:v wmv2 -b:v 300k -c:a wmav2 -b:a 64k -f asf", asf));
  Broker broker;
  ASSERT_TRUE(broker.ready());
  Station st(broker, {"-e", "z288", "-l"}, asf, 205);
  // The players start once the window is full: from the window's start
  // they play about 50 s of the first play, then two loop points.
  ASSERT_TRUE(st.child->wait_for("[Prepared]", 120000)) << st.child->output().substr(0, 3000);
  const std::string port = std::to_string(st.play);
  const std::string mms = "mmsh://127.0.0.1:" + port + "/sm99";
  const std::string plain = "http://127.0.0.1:" + port + "/";
  std::string why;
  const std::string vlc = vlc_prefix(&why);
  struct Player {
    std::string name, url;
    bool vlc;
    int frames = -1;
    std::string log;
  };
  std::vector<Player> players{{"ffmpeg mmsh", mms, false}, {"ffmpeg plain", plain, false}};
  if (!vlc.empty()) {
    players.push_back({"VLC mmsh", mms, true});
    players.push_back({"VLC plain", plain, true});
  } else {
    printf("VLC left out: %s\n", why.c_str());
  }
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (Player& p : players) {
    threads.emplace_back([&p, &vlc] {
      if (p.vlc) {
        const int pictures = vlc_pictures(vlc, p.url, 150, &p.log);
        p.frames = pictures < 0 ? -1 : pictures * 25;
        return;
      }
      const std::string out = run_capture("timeout 220 ffmpeg -nostdin -v error -xerror -i " + p.url +
                                          " -map 0:v -t 145 -f framecrc - 2>&1; echo status=$?");
      int frames = 0;
      for (size_t at = out.find("\n0,"); at != std::string::npos; at = out.find("\n0,", at + 1)) ++frames;
      p.frames = out.find("status=0") != std::string::npos ? frames : -frames;
      if (p.frames < 0) p.log = out.substr(out.size() > 800 ? out.size() - 800 : 0);
    });
  }
  for (std::thread& t : threads) t.join();
  printf("after %.1f s, %zu plays of the file:\n", since(t0), st.count("Load_file: Total len"));
  for (const Player& p : players) {
    printf("  %s: %d video frames\n", p.name.c_str(), p.frames);
    // Two plays of the 25-fps file: 3,000 frames.
    EXPECT_GE(p.frames, 3000) << p.name << " stopped early\n" << p.log;
  }
  EXPECT_GE(st.count("Load_file: Total len"), 2u);
  EXPECT_EQ(st.count("[Stop]"), 0u) << st.child->output().substr(0, 3000);
  st.child->write_stdin("quit\n");
  EXPECT_EQ(st.child->wait_exit(20000), 0);
  unlink(asf.c_str());
}

// A 20-s RealMedia file looped with -l: a player that stays connected on
// the plain output plays on through the loop points. ffmpeg with -xerror
// decodes the 45 s it is asked for, more than two plays of the file. (The
// station used to switch header at each loop point, which ended the plain
// player there; without the switch the time stamps went back and ffmpeg
// stopped.)
TEST(StationSources, LoopedRealMediaFilePlaysOnInFfmpeg) {
  const std::string rm = work("loop20.rm");
  ASSERT_TRUE(make(std::string(kSources) + "-t 20 -c:v rv20 -g 50 -c:a ac3 -f rm", rm));
  Broker broker;
  ASSERT_TRUE(broker.ready());
  Station st(broker, {"-e", "z288", "-l"}, rm, 206);
  ASSERT_TRUE(st.child->wait_for("[Prepared]", 120000)) << st.child->output().substr(0, 3000);
  const std::string out = run_capture("timeout 120 ffmpeg -nostdin -v error -xerror -i " + st.url() +
                                      " -map 0:v -t 45 -f framecrc - 2>&1; echo status=$?");
  int frames = 0;
  for (size_t at = out.find("\n0,"); at != std::string::npos; at = out.find("\n0,", at + 1)) ++frames;
  printf("ffmpeg plain: %d video frames, %zu plays of the file\n", frames, st.count("Load_file: Total len"));
  EXPECT_NE(out.find("status=0"), std::string::npos) << out.substr(out.size() > 800 ? out.size() - 800 : 0);
  // Two plays of the 25-fps file: 1,000 frames.
  EXPECT_GE(frames, 1000) << out.substr(out.size() > 800 ? out.size() - 800 : 0);
  EXPECT_EQ(st.count("[Stop]"), 0u) << st.child->output().substr(0, 3000);
  st.child->write_stdin("quit\n");
  EXPECT_EQ(st.child->wait_exit(20000), 0);
  unlink(rm.c_str());
}

// The stream map written into ffmpeg's program stream carries the CRC of
// MPEG-2 sections: the published check value, and the residue 0 over the
// PAT of an ffmpeg-made transport stream with its own CRC.
TEST(StationSources, StreamMapFixtureHasTheMpegCrc) {
  const std::string check = "123456789";
  EXPECT_EQ(ps_map::crc32_mpeg(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x0376E6E7u);
  const std::string ts = work("crc.ts");
  ASSERT_TRUE(make("-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v mpeg2video -f mpegts", ts));
  const std::string bytes = read_file(ts);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0;  // the first packet of PID 0 (ffmpeg writes the SDT before it)
  while (at + 188 <= bytes.size() && !(data[at + 1] == 0x40 && data[at + 2] == 0x00)) at += 188;
  ASSERT_LE(at + 188, bytes.size());
  const uint8_t* pat = data + at + 5;  // behind a pointer field of 0
  const size_t section = 3 + (size_t(pat[1] & 0x0F) << 8 | pat[2]);
  EXPECT_EQ(ps_map::crc32_mpeg(pat, section), 0u);
  const std::vector<uint8_t> map = ps_map::stream_map({{0x02, 0xE0}, {0x03, 0xC0}});
  EXPECT_EQ(ps_map::crc32_mpeg(map.data(), map.size()), 0u);
  unlink(ts.c_str());
}

// An MPEG-PS served over HTTP (-e ps; ffmpeg's DVD form with a stream map
// behind each system header, as a recorder sends it), MPEG-audio and
// RealMedia files: the station cuts them at their packs, frames and packets,
// a client fetches the blocks, and ffprobe reads the client's plain HTTP
// stream (and the station's), and ffmpeg decodes five seconds of each: with
// no error for MPEG audio and RealMedia. A program-stream player begins at a
// pack, most often inside a picture group and an audio frame, so its first
// pictures and frames do not decode.
TEST(StationSources, ProgramStreamMpegAudioAndRealMediaReachAClientsPlayer) {
  const std::string mp3 = work("relay.mp3");
  const std::string rm = work("relay.rm");
  const std::string vob = work("relay.vob");
  // 90 s each: the decoded five seconds lie before the first loop point.
  ASSERT_TRUE(make("-f lavfi -i sine=frequency=440:sample_rate=44100 -t 90 -c:a libmp3lame -b:a 128k", mp3));
  ASSERT_TRUE(make(std::string(kSources) + "-t 90 -c:v rv20 -g 50 -c:a ac3 -f rm", rm));
  ASSERT_TRUE(make(std::string(kSources) + "-t 90 -c:v mpeg2video -g 12 -b:v 800k -c:a mp2 -b:a 128k "
                   "-muxrate 1500000 -f vob", vob));
  const std::string vob_bytes = read_file(vob);
  const std::vector<uint8_t> ps =
      ps_map::with_stream_map(std::vector<uint8_t>(vob_bytes.begin(), vob_bytes.end()), {{0x02, 0xE0}, {0x03, 0xC0}});
  ASSERT_GT(ps.size(), vob_bytes.size());
  PsHttpSource ps_source(ps);
  FakeBroker broker({"--internal-from-source=2"});
  ASSERT_TRUE(broker.ok());
  struct Case {
    std::vector<std::string> source;  // options and source
    int id;
    std::vector<std::string> codecs;
    bool strict;  // decoded with no error
  } cases[] = {{{"-e", "ps", ps_source.url()}, 300, {"mpeg2video", "mp2"}, false},
               {{"-e", "z288", "-l", mp3}, 301, {"mp3"}, true},
               {{"-e", "z288", "-l", rm}, 302, {"rv20", "ac3"}, true}};
  const size_t kCases = std::size(cases);
  struct Run {
    uint16_t station_play = free_tcp_port(), client_play = free_tcp_port();
    std::unique_ptr<Child> station, client;
  };
  std::vector<Run> runs(kCases);
  const auto t0 = Clock::now();
  for (size_t i = 0; i < kCases; ++i) {
    std::vector<std::string> argv{bin("vesko-station"), "-T", "-i", std::to_string(cases[i].id), "-b", "127.0.0.1"};
    argv.insert(argv.end(), cases[i].source.begin(), cases[i].source.end() - 1);
    for (const std::string& w : {std::string("127.0.0.1"), std::to_string(broker.port()),
                                 std::to_string(service_port()), std::string("relay"), cases[i].source.back(),
                                 std::to_string(runs[i].station_play)})
      argv.push_back(w);
    runs[i].station = std::make_unique<Child>(argv);
  }
  for (size_t i = 0; i < kCases; ++i) {
    // Registered on the loop's first turn (with -i the station prints no "[Start]").
    ASSERT_TRUE(runs[i].station->wait_for("[Stats]", 30000)) << runs[i].station->output();
    sleep(2);
    runs[i].client = std::make_unique<Child>(std::vector<std::string>{
        bin("vesko"), "-T", broker.url() + "/" + std::to_string(cases[i].id), std::to_string(service_port()),
        std::to_string(runs[i].client_play)});
  }
  for (size_t i = 0; i < kCases; ++i) {
    const std::string client_url = "http://127.0.0.1:" + std::to_string(runs[i].client_play) + "/";
    const std::string station_url = "http://127.0.0.1:" + std::to_string(runs[i].station_play) + "/";
    const std::string& name = cases[i].source.back();
    ASSERT_TRUE(runs[i].client->wait_for("[Prepared]", 90000)) << runs[i].client->output().substr(0, 3000);
    for (const std::string& url : {client_url, station_url}) {
      const std::string found = probe_codecs(url);
      printf("%s at %.1f s: %s\n", url.c_str(), since(t0), found.c_str());
      for (const std::string& codec : cases[i].codecs)
        EXPECT_NE(found.find(codec), std::string::npos) << name << " from " << url << ": " << found;
    }
    const int frames = decoded_frames(client_url, 5, cases[i].strict);
    printf("%s: %d frames decoded from the client's player\n", name.c_str(), frames);
    EXPECT_GE(frames, 100) << name;  // 5 s: 125 pictures, or 190 mp3 frames
    EXPECT_EQ(runs[i].station->output().find("[Stop]"), std::string::npos) << runs[i].station->output();
  }
  for (auto& r : runs) {
    r.client->stop();
    r.station->write_stdin("quit\n");
    EXPECT_EQ(r.station->wait_exit(20000), 0);
  }
  for (const std::string& path : {mp3, rm, vob}) unlink(path.c_str());
}
