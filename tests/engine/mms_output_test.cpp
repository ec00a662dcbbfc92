// The Windows Media framed output against an ASF channel made with ffmpeg
// and served by the ring harness: the framing parsed byte by byte (head,
// $H with the stored header, $D packets that are the source's packets in
// order, location ids from 5280 continued by the next player), packets
// running across block ends, the fill threshold, and ffmpeg's own mmsh://
// client reading the stream.
#include <gtest/gtest.h>

#include "engine/play/mms_out.h"
#include "engine/play/stream_out.h"
#include "engine/media/stream_probe.h"
#include "player_harness.h"

using namespace player_harness;

namespace {

struct Asf {
  std::string path;
  std::string header;               // header object + data object head
  std::vector<std::string> packets;  // every data packet
  uint32_t packet_size = 0;
  uint32_t type = 0;
};

const Asf& asf() {
  static Asf* a = [] {
    auto* r = new Asf();
    r->path = data_dir() + "/mms_src_30.asf";
    struct stat st{};
    if (stat(r->path.c_str(), &st) != 0 || st.st_size == 0) {
      std::string tmp = r->path + ".tmp" + std::to_string(getpid());
      std::string cmd =
          "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
          "-f lavfi -i sine=frequency=440:sample_rate=22050 -t 30 -c:v wmv2 -b:v 300k "
          "-c:a wmav2 -b:a 64k -f asf " + tmp;
      if (system(cmd.c_str()) == 0) rename(tmp.c_str(), r->path.c_str());
    }
    std::string file = read_file(r->path);
    size_t hs = 0, po = 0;
    if (file.empty() ||
        encap_asf_find_header(reinterpret_cast<uint8_t*>(file.data()), file.size(), &hs, &po) != 0)
      return r;
    r->header = file.substr(hs, po - hs);
    auto* h = reinterpret_cast<const uint8_t*>(r->header.data());
    r->packet_size = encap_asf_packet_size(h, r->header.size());
    r->type = static_cast<uint32_t>(encap_asf_has_video(h, r->header.size()));
    for (size_t at = po; r->packet_size > 0 && at + r->packet_size <= file.size(); at += r->packet_size) {
      if (static_cast<uint8_t>(file[at]) != 0x82) break;  // the index objects after the data
      r->packets.push_back(file.substr(at, r->packet_size));
    }
    return r;
  }();
  return *a;
}

// Blocks of the packet bytes cut every `cut` bytes (a multiple of the
// packet size keeps packets whole in their blocks).
std::vector<SourceBlock> cut(size_t cut_bytes, size_t max_blocks = 1000) {
  std::string all;
  for (const auto& p : asf().packets) all += p;
  std::vector<SourceBlock> out;
  for (size_t at = 0; at < all.size() && out.size() < max_blocks; at += cut_bytes)
    out.push_back({all.substr(at, cut_bytes), false});
  return out;
}

std::unique_ptr<Harness> serve(const std::vector<SourceBlock>& blocks, uint32_t block_time = 498) {
  Harness::Options o;
  o.stream_type = asf().type;
  o.header = asf().header;
  o.block_time = block_time;
  auto h = std::make_unique<Harness>(blocks, std::string(), o);
  EXPECT_TRUE(h->start());
  return h;
}

uint32_t le16(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8;
}
uint32_t le32(const std::string& s, size_t at) { return le16(s, at) | le16(s, at + 2) << 16; }

struct Framed {
  std::string error;
  std::string head;
  std::string header;
  std::vector<uint32_t> ids;
  std::vector<std::string> payloads;
};

// A strict reader of the framed stream; a frame cut off by the end of the
// capture is left out.
Framed parse_framed(const std::string& raw) {
  Framed f;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    f.error = "no head";
    return f;
  }
  f.head = raw.substr(0, end + 4);
  size_t pos = end + 4;
  bool first = true;
  while (pos + 12 <= raw.size()) {
    char kind = raw[pos + 1];
    uint32_t len = le16(raw, pos + 2);
    if (raw[pos] != '$' || (kind != 'H' && kind != 'D') || len < 8 || le16(raw, pos + 10) != len) {
      f.error = "bad frame header at " + std::to_string(pos);
      return f;
    }
    if (first != (kind == 'H')) {
      f.error = "the $H packet must come first, and once";
      return f;
    }
    uint8_t flags = static_cast<uint8_t>(raw[pos + 9]);
    if (kind == 'H' && (flags != 0x0C || le32(raw, pos + 4) != 0)) f.error = "bad $H fields";
    if (kind == 'D' && flags != 0) f.error = "bad $D flags";
    if (raw[pos + 8] != 0) f.error = "incarnation not 0";
    if (pos + 12 + len - 8 > raw.size()) break;
    std::string body = raw.substr(pos + 12, len - 8);
    if (kind == 'H') {
      f.header = body;
    } else {
      f.ids.push_back(le32(raw, pos + 4));
      f.payloads.push_back(body);
    }
    first = false;
    pos += 12 + len - 8;
  }
  return f;
}

std::string capture(uint16_t port, int ms, const char* path = "/sm99") {
  int fd = connect_local(port);
  if (fd < 0) return "";
  std::string req = std::string("GET ") + path +
                    " HTTP/1.0\r\nAccept: */*\r\nUser-Agent: NSPlayer/4.1.0.3856\r\n"
                    "Pragma: xClientGUID={c77e7400-738a-11d2-9add-0020af0a3278}\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw = read_for(fd, ms);
  close(fd);
  return raw;
}

long packet_index(const std::string& p) {
  const auto& v = asf().packets;
  for (size_t i = 0; i < v.size(); i++)
    if (v[i] == p) return static_cast<long>(i);
  return -1;
}

// Every payload is a source packet, and they follow one another.
void expect_source_run(const Framed& f) {
  ASSERT_FALSE(f.payloads.empty());
  long first = packet_index(f.payloads[0]);
  ASSERT_GE(first, 0) << "the first $D payload is not a source packet";
  for (size_t i = 0; i < f.payloads.size(); i++) {
    ASSERT_EQ(packet_index(f.payloads[i]), first + static_cast<long>(i)) << "payload " << i;
    ASSERT_EQ(f.ids[i], f.ids[0] + i) << "location id " << i;
  }
}

class MmsOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (asf().packets.size() < 100) GTEST_SKIP() << "no ASF fixture (ffmpeg with wmv2/wmav2 needed)";
    ASSERT_EQ(asf().packet_size, 3200u);
  }
};

TEST_F(MmsOutput, FramingCarriesTheHeaderAndTheSourcePackets) {
  // Seven packets per block: every packet whole in its block.
  auto h = serve(cut(7 * asf().packet_size));
  std::string raw = capture(h->port(), 1500);
  Framed f = parse_framed(raw);
  ASSERT_TRUE(f.error.empty()) << f.error;
  EXPECT_EQ(f.head, std::string(kMmsHead));
  EXPECT_EQ(f.header, asf().header);
  EXPECT_EQ(le16(raw, 184 + 2), asf().header.size() + 8);
  ASSERT_GE(f.payloads.size(), 50u);
  EXPECT_EQ(f.ids[0], kMmsFirstSequence);
  expect_source_run(f);

  // The next player continues the channel's numbering.
  for (int i = 0; i < 200 && h->player_count() > 0; i++) usleep(10000);
  uint32_t next = 0;
  h->with_channel([&](PCHANNEL* ch) { next = ch->mms_location; });
  EXPECT_GT(next, f.ids.back());
  Framed g = parse_framed(capture(h->port(), 800));
  ASSERT_TRUE(g.error.empty()) << g.error;
  ASSERT_FALSE(g.ids.empty());
  EXPECT_EQ(g.ids[0], next);
  expect_source_run(g);
}

TEST_F(MmsOutput, PacketsAcrossBlockEnds) {
  // Blocks cut in the middle of packets: each packet still goes out as one
  // $D packet, whole and in order.
  auto h = serve(cut(7 * asf().packet_size + 1234));
  Framed f = parse_framed(capture(h->port(), 1500));
  ASSERT_TRUE(f.error.empty()) << f.error;
  ASSERT_GE(f.payloads.size(), 50u);
  expect_source_run(f);
}

TEST_F(MmsOutput, SlowReaderGetsWholeFrames) {
  // A reader with a small window makes every send short: frames must
  // still come whole, none split or repeated.
  auto h = serve(cut(5 * asf().packet_size + 999));
  const int fd = connect_local(h->port(), 2048);
  ASSERT_GE(fd, 0);
  const char req[] = "GET /sm99 HTTP/1.0\r\n\r\n";
  send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
  std::string raw;
  for (int i = 0; i < 150; i++) {
    char b[700];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      raw.append(b, static_cast<size_t>(n));
    }
  }
  close(fd);
  Framed f = parse_framed(raw);
  ASSERT_TRUE(f.error.empty()) << f.error;
  ASSERT_GE(f.payloads.size(), 3u) << raw.size();
  expect_source_run(f);
}

TEST_F(MmsOutput, NothingIsSentAtAFillOfSeven) {
  struct Case {
    size_t blocks;
    bool data;
  } cases[] = {{7, false}, {8, true}};
  for (const auto& c : cases) {
    // Long blocks: the window does not move during the case.
    auto h = serve(cut(2 * asf().packet_size, c.blocks), 20000);
    uint32_t fill = 0;
    for (int i = 0; i < 100 && fill < c.blocks; i++) {
      usleep(10000);
      h->with_channel([&](PCHANNEL* ch) { fill = ch->fill; });
    }
    ASSERT_EQ(fill, c.blocks);
    Framed f = parse_framed(capture(h->port(), 600));
    ASSERT_TRUE(f.error.empty()) << f.error;
    EXPECT_EQ(f.header, asf().header);
    EXPECT_EQ(!f.payloads.empty(), c.data) << c.blocks << " blocks";
  }
}

TEST_F(MmsOutput, RequestRouting) {
  // /stream is the framed stream while fewer than 80 blocks are held;
  // the whole request must arrive before the head goes out.
  auto h = serve(cut(7 * asf().packet_size, 40));
  Framed f = parse_framed(capture(h->port(), 600, "/stream"));
  ASSERT_TRUE(f.error.empty()) << f.error;
  EXPECT_EQ(f.head, std::string(kMmsHead));
  int fd = connect_local(h->port());
  send(fd, "GET /sm99 HTTP/1.0\r\nHost:", 25, MSG_NOSIGNAL);
  std::string early = read_for(fd, 300);
  EXPECT_EQ(early, "");
  send(fd, " x\r\n\r\n", 6, MSG_NOSIGNAL);
  std::string later = read_for(fd, 400);
  EXPECT_EQ(later.substr(0, 15), "HTTP/1.0 200 OK");
  close(fd);
}

// Blocks of `per_block` whole packets taken from the packet indexes given.
std::vector<SourceBlock> blocks_of(const std::vector<size_t>& indexes, size_t per_block) {
  std::vector<SourceBlock> out;
  for (size_t i = 0; i < indexes.size(); i += per_block) {
    std::string b;
    for (size_t k = i; k < i + per_block && k < indexes.size(); k++) b += asf().packets[indexes[k]];
    out.push_back({b, false});
  }
  return out;
}

TEST_F(MmsOutput, HeaderSwitchDrainsThenCloses) {
  std::vector<size_t> idx;
  for (size_t i = 0; i < 210; i++) idx.push_back(i);
  auto h = serve(blocks_of(idx, 7), 200);
  // A changed stream header becomes current at the tenth block.
  h->with_channel([&](PCHANNEL* ch) {
    ch->pending_stream.header = static_cast<uint8_t*>(malloc(asf().header.size()));
    memcpy(ch->pending_stream.header, asf().header.data(), asf().header.size());
    ch->pending_stream.header_length = static_cast<uint32_t>(asf().header.size());
    ch->pending_stream.block_start = h->first_number() + 10;
  });
  bool closed = false;
  int fd = connect_local(h->port());
  const char req[] = "GET /sm99 HTTP/1.0\r\n\r\n";
  send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
  std::string raw = read_for(fd, 8000, &closed);
  close(fd);
  EXPECT_TRUE(closed);
  Framed f = parse_framed(raw);
  ASSERT_TRUE(f.error.empty()) << f.error;
  ASSERT_FALSE(f.payloads.empty());
  expect_source_run(f);
  // Every packet before the switch block went out, none after.
  EXPECT_EQ(packet_index(f.payloads.back()), 10 * 7 - 1);
}

TEST_F(MmsOutput, SendTimeGoingBackMarksARestart) {
  // The source starts again from its first packet after 98 packets.
  std::vector<size_t> idx;
  for (int round = 0; round < 2; round++)
    for (size_t i = 0; i < 98; i++) idx.push_back(i);
  auto h = serve(blocks_of(idx, 7));
  bool closed = false;
  int fd = connect_local(h->port());
  const char req[] = "GET /sm99 HTTP/1.0\r\n\r\n";
  send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
  std::string raw = read_for(fd, 3000, &closed);
  close(fd);
  EXPECT_TRUE(closed);
  Framed f = parse_framed(raw);
  ASSERT_TRUE(f.error.empty()) << f.error;
  ASSERT_FALSE(f.payloads.empty());
  expect_source_run(f);
  EXPECT_EQ(packet_index(f.payloads.back()), 97);
  uint32_t mark = 0, block = 0;
  h->with_channel([&](PCHANNEL* ch) {
    mark = ch->restart_pending;
    block = ch->restart_block;
  });
  EXPECT_EQ(mark, 1u);
  EXPECT_EQ(block, h->first_number() + 14);
}

TEST_F(MmsOutput, FfmpegMmshClientReadsTheStream) {
  auto h = serve(cut(7 * asf().packet_size));
  std::string url = "mmsh://127.0.0.1:" + std::to_string(h->port()) + "/sm99";
  std::string got = run_capture("timeout 25 ffmpeg -nostdin -v error -rw_timeout 10000000 -i " + url +
                                " -map 0:v -c copy -t 4 -f framemd5 - 2>/dev/null");
  std::string ref = run_capture("ffmpeg -nostdin -v error -i " + asf().path +
                                " -map 0:v -c copy -f framemd5 - 2>/dev/null");
  auto got_h = framemd5_hashes(got), ref_h = framemd5_hashes(ref);
  ASSERT_GE(got_h.size(), 50u) << got.substr(0, 400);
  // The first frame may be a fragment whose start went before the stream
  // began: compare from the second on.
  std::vector<std::string> tail(got_h.begin() + 1, got_h.end());
  EXPECT_GE(contiguous_run(ref_h, tail), 0);
}

}  // namespace

namespace {

// The addresses the README gives for an ASF channel, in exactly its form:
// the offered plain stream (the root path) and mmsh://host:port/sm99 play;
// mmsh:// on the root path does not.
TEST_F(MmsOutput, AddressesThatPlay) {
  auto h = serve(cut(7 * asf().packet_size));
  const std::string port = std::to_string(h->port());
  std::string offered;
  h->with_channel([&](PCHANNEL* ch) { offered = player_play_address(ch, h->port(), false); });
  EXPECT_EQ(offered, "http://127.0.0.1:" + port + "/");
  std::string none;
  h->with_channel([&](PCHANNEL* ch) { none = player_play_address(ch, h->port(), true); });
  EXPECT_EQ(none, "") << "no HLS address for an ASF channel";
  struct Case {
    std::string url;
    bool plays;
  } cases[] = {{offered, true}, {"mmsh://127.0.0.1:" + port + "/sm99", true}, {"mmsh://127.0.0.1:" + port + "/", false}};
  for (const auto& c : cases) {
    std::string got = run_capture("timeout 20 ffprobe -v error -rw_timeout 5000000 -show_entries stream=codec_name -of csv " +
                                  c.url + " 2>/dev/null");
    const bool plays = got.find("wmv2") != std::string::npos && got.find("wmav2") != std::string::npos;
    EXPECT_EQ(plays, c.plays) << c.url << ": " << got;
  }
}

}  // namespace
