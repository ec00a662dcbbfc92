// The play port against real players: curl's view of the HTTP bytes and the
// chunking, ffprobe's reading of the stream, framemd5 of what ffmpeg
// receives against the source, HLS playlists and segments, and the rules
// for bad input.  The ring is fed by the harness with blocks cut from an
// ffmpeg-made transport stream.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <regex>
#include <set>

#include "engine/play/stream_out.h"
#include "player_harness.h"

using namespace player_harness;

namespace {

struct Source {
  std::string path;
  std::string ts;
  std::vector<SourceBlock> blocks;
  std::string video_md5;  // framemd5 of the source's video packets
};

const Source& source() {
  static Source* s = [] {
    auto* r = new Source();
    r->path = source_ts(60);
    r->ts = read_file(r->path);
    r->blocks = cut_blocks(r->ts);
    return r;
  }();
  return *s;
}

const std::vector<std::string>& source_video_hashes() {
  static std::vector<std::string>* h = [] {
    std::string out = run_capture("ffmpeg -nostdin -v error -i " + source().path +
                                  " -map 0:v -c copy -f framemd5 - 2>/dev/null");
    return new std::vector<std::string>(framemd5_hashes(out));
  }();
  return *h;
}

std::string tmp_path(const std::string& name) {
  return data_dir() + "/" + name + "_" + std::to_string(getpid());
}

std::string http_head(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  return end == std::string::npos ? raw : raw.substr(0, end + 4);
}

// Index of the source block whose payload equals p, or -1.
long source_block_index(const std::string& p) {
  const auto& b = source().blocks;
  for (size_t i = 0; i < b.size(); i++)
    if (b[i].payload == p) return static_cast<long>(i);
  return -1;
}

int ts_pid(const std::string& payload, size_t packet = 0) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(payload.data()) + packet * 188;
  return ((p[1] & 0x1F) << 8) | p[2];
}

// The segment table once it lists at least one segment (the loop fills the
// ring on its first turns).
std::vector<uint32_t> wait_for_segments(Harness& h) {
  std::vector<uint32_t> t;
  for (int i = 0; i < 200; i++) {
    t = h.segment_table();
    if (t.size() >= 2) break;
    usleep(10000);
  }
  return t;
}

class PlayerPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(source().path.empty()) << "ffmpeg could not make the test stream";
    ASSERT_GT(source().blocks.size(), 100u);
  }
  std::unique_ptr<Harness> make(Harness::Options o = {}) {
    auto h = std::make_unique<Harness>(source().blocks, source().ts, o);
    EXPECT_TRUE(h->start());
    return h;
  }
};

// The chunked MPEG-TS head, then one chunk per block; every chunk a run of
// whole packets, the first at the PAT of a segment start, and the chunks a
// contiguous run of the source's blocks.
TEST_F(PlayerPort, ChunkedTsAsCurlSeesIt) {
  auto h = make();
  std::string out = tmp_path("raw_ts");
  run_capture("curl -sN -i --raw --max-time 3 " + h->url("/") + " -o " + out);
  std::string raw = read_file(out);
  unlink(out.c_str());
  ASSERT_GT(raw.size(), 140u);
  EXPECT_EQ(raw.substr(0, 140), std::string(kTsHead));
  EXPECT_EQ(strlen(kTsHead), 140u);
  Chunks c = parse_chunks(raw.substr(140));
  ASSERT_TRUE(c.error.empty()) << c.error;
  EXPECT_FALSE(c.zero_chunk);
  ASSERT_GE(c.payloads.size(), 10u);
  EXPECT_EQ(ts_pid(c.payloads[0]), 0) << "first chunk does not start at a PAT";
  long first = source_block_index(c.payloads[0]);
  ASSERT_GE(first, 0);
  EXPECT_TRUE(source().blocks[first].segment_start);
  for (size_t i = 0; i < c.payloads.size(); i++) {
    ASSERT_EQ(c.payloads[i].size() % 188, 0u);
    ASSERT_EQ(static_cast<uint8_t>(c.payloads[i][0]), 0x47);
    ASSERT_EQ(c.payloads[i], source().blocks[first + i].payload) << "chunk " << i;
  }
}

// ffprobe reads the programs and streams of the source from the play port.
TEST_F(PlayerPort, FfprobeSeesTheSourcesProgramsAndStreams) {
  auto h = make();
  const std::string entries =
      " -v error -show_entries program=program_id,pmt_pid,pcr_pid:stream=index,id,codec_name,"
      "codec_tag,width,height,sample_rate -of compact ";
  std::string live = run_capture("timeout 20 ffprobe -rw_timeout 15000000" + entries + h->url("/"));
  std::string file = run_capture("ffprobe" + entries + source().path);
  ASSERT_FALSE(file.empty());
  EXPECT_NE(file.find("pmt_pid=4096"), std::string::npos) << file;
  EXPECT_NE(file.find("h264"), std::string::npos);
  EXPECT_NE(file.find("aac"), std::string::npos);
  EXPECT_EQ(live, file);
}

// The video packets ffmpeg receives are one contiguous run of the source's.
TEST_F(PlayerPort, FfmpegReceivesAContiguousRunOfTheSource) {
  auto h = make();
  std::string out = run_capture("timeout 30 ffmpeg -nostdin -v error -rw_timeout 15000000 -i " +
                                h->url("/") + " -map 0:v -c copy -t 6 -f framemd5 - 2>/dev/null");
  auto got = framemd5_hashes(out);
  ASSERT_GE(got.size(), 100u);
  EXPECT_GE(contiguous_run(source_video_hashes(), got), 0);
}

// An HTTP/1.0 player is not sent chunked transfer coding: it gets a
// HTTP/1.0 head and the bare packets.
TEST_F(PlayerPort, Http10PlayerGetsBarePackets) {
  auto h = make();
  std::string out = tmp_path("raw10");
  run_capture("curl -s --http1.0 --max-time 2 -i " + h->url("/") + " -o " + out);
  std::string raw = read_file(out);
  unlink(out.c_str());
  std::string head = http_head(raw);
  EXPECT_EQ(head, std::string(kTsHeadHttp10));
  EXPECT_EQ(head.find("chunked"), std::string::npos);
  std::string body = raw.substr(head.size());
  ASSERT_GT(body.size(), 188u * 10);
  EXPECT_EQ(ts_pid(body), 0);
  // The body is the source's blocks back to back from a segment start.
  const auto& blocks = source().blocks;
  long first = -1;
  for (size_t i = 0; i < blocks.size() && first < 0; i++)
    if (body.compare(0, blocks[i].payload.size(), blocks[i].payload) == 0) first = static_cast<long>(i);
  ASSERT_GE(first, 0);
  std::string expect;
  for (size_t i = first; i < blocks.size() && expect.size() < body.size(); i++) expect += blocks[i].payload;
  EXPECT_EQ(body, expect.substr(0, body.size()));
}

// Playlist of at most 13 segments, each segment's Content-Length equal to
// its bytes, each segment the source's blocks from its start to the next
// segment start, and ffmpeg plays the playlist as a contiguous run.
TEST_F(PlayerPort, HlsPlaylistSegmentsAndPlayback) {
  auto h = make();
  std::string pl = run_capture("curl -s --max-time 5 " + h->url("/123/index.m3u8"));
  ASSERT_EQ(pl.rfind("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:", 0), 0u) << pl;
  std::regex entry("#EXTINF:([0-9.]+),\n/123/hls-seg-(\\d+)\\.ts\n");
  std::vector<uint32_t> listed;
  for (auto it = std::sregex_iterator(pl.begin(), pl.end(), entry); it != std::sregex_iterator(); ++it)
    listed.push_back(static_cast<uint32_t>(std::stoul((*it)[2])));
  ASSERT_GE(listed.size(), 1u);
  EXPECT_LE(listed.size(), 13u);
  // The newest entries: the oldest may leave the window while a loaded
  // machine runs the earlier requests.
  for (size_t k = listed.size() > 4 ? listed.size() - 4 : 0; k < listed.size(); k++) {
    std::string seg = tmp_path("seg");
    std::string w = run_capture("curl -s --max-time 5 -o " + seg + " -w '%{size_download} %header{content-length}' " +
                                h->url("/123/hls-seg-" + std::to_string(listed[k]) + ".ts"));
    std::string body = read_file(seg);
    unlink(seg.c_str());
    unsigned long got = 0, cl = 0;
    ASSERT_EQ(sscanf(w.c_str(), "%lu %lu", &got, &cl), 2) << w;
    EXPECT_EQ(got, cl);
    EXPECT_EQ(body.size(), cl);
    // The segment is the source's blocks from its number to the next start.
    size_t i = listed[k] - h->first_number();
    ASSERT_LT(i, source().blocks.size());
    EXPECT_TRUE(source().blocks[i].segment_start);
    std::string expect = source().blocks[i].payload;
    for (size_t j = i + 1; j < source().blocks.size() && !source().blocks[j].segment_start; j++)
      expect += source().blocks[j].payload;
    EXPECT_EQ(body, expect) << "segment " << listed[k];
  }
  std::string out = run_capture("timeout 40 ffmpeg -nostdin -v error -i " + h->url("/123/index.m3u8") +
                                " -map 0:v -c copy -t 5 -f framemd5 - 2>/dev/null");
  auto got = framemd5_hashes(out);
  ASSERT_GE(got.size(), 75u);
  EXPECT_GE(contiguous_run(source_video_hashes(), got), 0);
}

// Before the first segments the playlist answer is 200 with an empty body:
// no target duration is given before it can be set from three segments.
TEST_F(PlayerPort, HlsPlaylistBeforeTheFirstSegment) {
  Harness::Options o;
  o.feed = false;
  auto h = make(o);
  std::string raw = run_capture("curl -s -i --max-time 3 " + h->url("/123/index.m3u8"));
  std::string head = http_head(raw);
  std::string body = raw.substr(head.size());
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(body, "");
  EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/x-mpegURL"), std::string::npos);
}

TEST_F(PlayerPort, CrossDomainPolicyAndNotFound) {
  auto h = make();
  std::string cd = run_capture("curl -s -i --max-time 3 " + h->url("/crossdomain.xml"));
  EXPECT_EQ(cd, std::string(kCrossDomainReply));
  EXPECT_EQ(strlen(kCrossDomainReply), 184u);
  wait_for_segments(*h);
  // Another channel's HLS request, a path with no channel piece, a segment
  // outside the table and any other HLS-looking request get a 404 that no
  // cache keeps (curl --fail: 22).
  for (const char* path : {"/9999/index.m3u8", "/index.m3u8", "/123/hls-seg-1.ts", "/123/hls-seg-5.ts",
                           "/123/hls-seg-99999999999.ts", "/123/other.m3u8x/index.m3u8/x"}) {
    std::string rc = run_capture(std::string("curl -s --fail -o /dev/null --max-time 3 ") + h->url(path) +
                                 "; echo $?");
    EXPECT_EQ(rc, "22\n") << path;
    std::string raw = run_capture(std::string("curl -s -i --max-time 3 ") + h->url(path));
    EXPECT_EQ(raw.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << path << ": " << raw;
    EXPECT_NE(raw.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(http_head(raw).size()), "Not Found\n");
  }
}

// The whole-segment download of the CDN path answers with the last complete
// segment.
TEST_F(PlayerPort, CdnDownloadSegmentIsTheLastCompleteSegment) {
  auto h = make();
  auto table = wait_for_segments(*h);
  ASSERT_GE(table.size(), 2u);
  std::string raw = run_capture("curl -s -i --max-time 5 " + h->url("/123/cdn-dl-segment.m3u8"));
  std::string head = http_head(raw);
  EXPECT_NE(head.find("Content-Type: video/mp2t"), std::string::npos);
  std::string body = raw.substr(head.size());
  auto table2 = h->segment_table();
  size_t n = table2.size() - 1;
  // The window may have moved between the two looks: accept either table.
  std::set<uint32_t> lasts = {table[table.size() - 2], table2[n - 1]};
  bool matched = false;
  for (uint32_t first : lasts) {
    size_t i = first - h->first_number();
    std::string expect = source().blocks[i].payload;
    for (size_t j = i + 1; j < source().blocks.size() && !source().blocks[j].segment_start; j++)
      expect += source().blocks[j].payload;
    matched |= body == expect;
  }
  EXPECT_TRUE(matched);
}

// Chunked-segment mode (-p): each block of a segment body is one chunk whose
// first payload byte is replaced, and Content-Length counts the framing.
TEST_F(PlayerPort, ChunkedSegmentModeFramesEachBlock) {
  Harness::Options o;
  o.chunked_segments = 1;
  auto h = make(o);
  auto table = wait_for_segments(*h);
  ASSERT_GE(table.size(), 2u);
  uint32_t first = table[0];
  std::string raw = run_capture("curl -s -i --max-time 5 " + h->url("/123/hls-seg-" + std::to_string(first) + ".ts"));
  std::string head = http_head(raw);
  std::string body = raw.substr(head.size());
  EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
  Chunks c = parse_chunks(body);
  ASSERT_TRUE(c.error.empty()) << c.error;
  size_t i = first - h->first_number();
  std::vector<std::string> expect = {source().blocks[i].payload};
  for (size_t j = i + 1; j < source().blocks.size() && !source().blocks[j].segment_start; j++)
    expect.push_back(source().blocks[j].payload);
  ASSERT_EQ(c.payloads.size(), expect.size());
  for (size_t k = 0; k < expect.size(); k++) {
    ASSERT_EQ(c.payloads[k].size(), expect[k].size());
    EXPECT_EQ(c.payloads[k].substr(1), expect[k].substr(1));
  }
}

// Ten players at once get the same stream; one player that stops reading
// stalls neither the others nor the loop.
TEST_F(PlayerPort, TenPlayersAndOneThatStopsReading) {
  Harness::Options o;
  o.block_time = 100;  // the window passes a stalled player within seconds
  auto h = make(o);
  int stalled = connect_local(h->port());
  ASSERT_GT(stalled, 0);
  int small = 4096;
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const char get[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(stalled, get, sizeof get - 1, 0), static_cast<ssize_t>(sizeof get - 1));
  sleep(1);
  uint64_t turns0 = h->turns();
  std::string cmd;
  for (int i = 0; i < 10; i++)
    cmd += "curl -sN -i --raw --max-time 4 " + h->url("/") + " -o " + tmp_path("p" + std::to_string(i)) + " & ";
  cmd += "wait";
  run_capture(cmd);
  uint64_t turns1 = h->turns();
  EXPECT_GT(turns1 - turns0, 500u) << "the loop stalled";
  std::vector<Chunks> all;
  for (int i = 0; i < 10; i++) {
    std::string f = tmp_path("p" + std::to_string(i));
    std::string raw = read_file(f);
    unlink(f.c_str());
    ASSERT_GT(raw.size(), 140u) << "player " << i;
    EXPECT_EQ(raw.substr(0, 140), std::string(kTsHead));
    all.push_back(parse_chunks(raw.substr(140)));
    ASSERT_TRUE(all.back().error.empty()) << all.back().error;
    ASSERT_GE(all.back().payloads.size(), 20u) << "player " << i;
  }
  // Every player's chunks are the same run of source blocks.
  long first = source_block_index(all[0].payloads[0]);
  ASSERT_GE(first, 0);
  for (const auto& c : all) {
    long f = source_block_index(c.payloads[0]);
    ASSERT_GE(f, 0);
    for (size_t k = 0; k < c.payloads.size(); k++)
      ASSERT_EQ(c.payloads[k], source().blocks[f + k].payload);
  }
  // The stalled player was closed (-27) or re-synchronised: what it reads
  // now is still a well-formed chunk stream.
  bool closed = false;
  std::string rest = read_for(stalled, 1500, &closed);
  close(stalled);
  ASSERT_GT(rest.size(), 140u);
  EXPECT_EQ(rest.substr(0, 140), std::string(kTsHead));
}

// Under back-pressure (a small receive window, reads of a few hundred
// bytes) the bytes a player receives are exactly the head and, for each
// block from its start on, the chunk head, the payload and the trailer.
TEST_F(PlayerPort, ChunkedStreamIsByteExactUnderBackPressure) {
  auto h = make();
  const int fd = connect_local(h->port(), 4096);
  ASSERT_GE(fd, 0);
  const char get[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, get, sizeof get - 1, MSG_NOSIGNAL);
  std::string got;
  srand(7);
  const uint64_t end = clock_mono_ms() + 4000;
  while (clock_mono_ms() < end) {
    char buf[700];
    ssize_t n = recv(fd, buf, 1 + rand() % sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0) break;
    usleep(200);
  }
  close(fd);
  ASSERT_GT(got.size(), 140u + 100000u);
  ASSERT_EQ(got.substr(0, 140), std::string(kTsHead));
  Chunks c = parse_chunks(got.substr(140));
  ASSERT_TRUE(c.error.empty()) << c.error;
  ASSERT_FALSE(c.payloads.empty());
  long first = source_block_index(c.payloads[0]);
  ASSERT_GE(first, 0);
  std::string expect(kTsHead);
  for (size_t i = static_cast<size_t>(first); i < source().blocks.size() && expect.size() < got.size(); i++) {
    const std::string& p = source().blocks[i].payload;
    if (p.empty()) continue;
    char head[32];
    snprintf(head, sizeof head, "%zx\r\n", p.size());
    expect += head + p + "\r\n";
  }
  ASSERT_GE(expect.size(), got.size());
  EXPECT_TRUE(expect.compare(0, got.size(), got) == 0) << "the bytes differ from the chunk framing of the blocks";
}

// A listener and players whose descriptors are above 1,023 are served.
TEST_F(PlayerPort, DescriptorsAbove1023) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < 1200) GTEST_SKIP() << "descriptor limit below 1200";
  rlimit want = rl;
  want.rlim_cur = rl.rlim_max < 4096 ? rl.rlim_max : 4096;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &want), 0);
  std::vector<int> fillers;
  for (;;) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
    if (fd >= 1100) break;
  }
  auto h = make();
  EXPECT_GT(h->listener_fd(), 1023);
  std::string out = tmp_path("raw_hi");
  run_capture("curl -sN -i --raw --max-time 2 " + h->url("/") + " -o " + out);
  std::string raw = read_file(out);
  unlink(out.c_str());
  h.reset();
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &rl);
  ASSERT_GT(raw.size(), 140u);
  Chunks c = parse_chunks(raw.substr(140));
  EXPECT_TRUE(c.error.empty()) << c.error;
  EXPECT_GE(c.payloads.size(), 5u);
}

// Bad input: silent connections are closed after a few seconds, an HLS head
// that is too long or never ends is closed as the port says, bytes that are
// no request get the plain stream, and players are capped, while a good
// player keeps being served.
TEST_F(PlayerPort, BadInputBarrageWhileAGoodPlayerStreams) {
  Harness::Options o;
  o.block_time = 200;
  auto h = make(o);
  std::string good = tmp_path("good");
  FILE* goodp = popen(("curl -sN -i --raw --max-time 13 " + h->url("/") + " -o " + good).c_str(), "r");
  ASSERT_NE(goodp, nullptr);
  int silent = connect_local(h->port());
  int longhead = connect_local(h->port());
  int endless = connect_local(h->port());
  int garbage = connect_local(h->port());
  std::string big = "GET /123/index.m3u8 HTTP/1.1\r\nX-Fill: " + std::string(3000, 'a');
  send(longhead, big.data(), big.size(), MSG_NOSIGNAL);
  std::string part = "GET /123/index.m3u8 HTTP/1.1\r\nHost: x\r\n";
  send(endless, part.data(), part.size(), MSG_NOSIGNAL);
  std::string junk("\x01\x02\xff\x00zz\r\n\r\n\x7f", 11);
  send(garbage, junk.data(), junk.size(), MSG_NOSIGNAL);

  bool closed = false;
  std::string lh = read_for(longhead, 2000, &closed);
  EXPECT_TRUE(closed) << "an over-long HLS head was not closed";
  EXPECT_TRUE(lh.empty());
  std::string gb = read_for(garbage, 1000);
  ASSERT_GE(gb.size(), 140u);
  EXPECT_EQ(gb.substr(0, 140), std::string(kTsHead));
  close(garbage);

  // The cap: more connections than allowed are closed at once.
  std::vector<int> flood;
  for (int i = 0; i < kPlayerMaxConnections + 10; i++) flood.push_back(connect_local(h->port()));
  sleep(1);
  EXPECT_LE(h->player_count(), kPlayerMaxConnections);
  int refused = 0;
  for (int fd : flood) {
    bool c = false;
    read_for(fd, 20, &c);
    refused += c;
  }
  EXPECT_GE(refused, 10);
  for (int fd : flood) close(fd);

  std::string sl = read_for(silent, 6000, &closed);
  EXPECT_TRUE(closed) << "a silent connection was not closed";
  std::string en = read_for(endless, 6000, &closed);
  EXPECT_TRUE(closed) << "an HLS head that never ends was not closed";
  EXPECT_TRUE(en.empty());
  close(silent);
  close(longhead);
  close(endless);

  pclose(goodp);
  std::string raw = read_file(good);
  unlink(good.c_str());
  ASSERT_GT(raw.size(), 140u);
  Chunks c = parse_chunks(raw.substr(140));
  ASSERT_TRUE(c.error.empty()) << c.error;
  EXPECT_GE(c.payloads.size(), 40u);
}

// Routing by the first bytes.
TEST_F(PlayerPort, RoutingByTheFirstBytes) {
  auto h = make();
  unsigned port = h->port();
  std::string name = {static_cast<char>('0' + (port / 10) % 10), static_cast<char>('0' + (port / 100) % 10),
                      static_cast<char>('0' + (port / 1000) % 10)};
  std::string other = name;
  other[0] = other[0] == '9' ? '0' : static_cast<char>(other[0] + 1);
  struct Case {
    std::string bytes;
    std::string expect_prefix;
    bool expect_close;
  } cases[] = {
      {"quandor" + name + "ch", "\n\n", false},
      {"quandor" + other + "c", std::string(kTsHead), false},
      {"state\np", "1", false},
      {"GET /sm99 HTTP/1.1\r\n\r\n", std::string(kTsHead), false},  // MMS is for ASF channels only
      {"GET /stream HTTP/1.0\r\n\r\n", std::string(kTsHeadHttp10), false},
      {"GET /123/index.m3u8 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nServer: nginx/1.2.4\r\n", true},
      {"GET /124/index.m3u8 HTTP/1.1\r\n\r\n", "", true},
  };
  for (const auto& c : cases) {
    int fd = connect_local(h->port());
    ASSERT_GT(fd, 0);
    send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    bool closed = false;
    std::string got = read_for(fd, 800, &closed, c.expect_close ? (1u << 20) : c.expect_prefix.size() + 1);
    close(fd);
    EXPECT_EQ(got.substr(0, c.expect_prefix.size()), c.expect_prefix) << c.bytes;
    if (c.expect_close) {
      EXPECT_TRUE(closed) << c.bytes;
    }
  }
}

// An HTTP request head that arrives in pieces is routed once it is whole;
// one that never ends is routed on what came after a short wait.
TEST_F(PlayerPort, RequestHeadInPieces) {
  auto h = make();
  int fd = connect_local(h->port());
  send(fd, "GET /123/ind", 12, MSG_NOSIGNAL);
  usleep(300000);
  const char rest[] = "ex.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, rest, sizeof rest - 1, MSG_NOSIGNAL);
  bool closed = false;
  std::string got = read_for(fd, 2000, &closed);
  close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\nServer: nginx/1.2.4\r\n", 0), 0u) << got.substr(0, 200);
  EXPECT_NE(got.find("#EXTM3U"), std::string::npos);
  EXPECT_TRUE(closed);

  fd = connect_local(h->port());
  const char partial[] = "GET / HTTP/1.1\r\nHost: x\r\n";
  send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL);
  got = read_for(fd, 2500, nullptr, 140);
  close(fd);
  EXPECT_EQ(got, std::string(kTsHead));
}

// A container stream (here type 7) gets one bare status line and the stored
// header, also when the header takes many turns to go out.
TEST_F(PlayerPort, ContainerHeadIsSentOnceUnderBackPressure) {
  Harness::Options o;
  o.stream_type = kStreamOther;
  std::string header(200000, '\0');
  for (size_t i = 0; i < header.size(); i++) header[i] = static_cast<char>((i * 131) ^ (i >> 8));
  o.header = header;
  auto h = make(o);
  int fd = connect_local(h->port());
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const char get[] = "GET / HTTP/1.1\r\n\r\n";
  send(fd, get, sizeof get - 1, 0);
  // A small receive buffer makes the head meet a full socket many times.
  std::string got = read_for(fd, 5000, nullptr, 19 + header.size());
  close(fd);
  ASSERT_GE(got.size(), 19 + header.size());
  EXPECT_EQ(got.substr(0, 19), "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_TRUE(got.compare(19, header.size(), header) == 0);
}

}  // namespace
