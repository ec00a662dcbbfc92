// Playlist numbers, segment body lengths and the buffer-map text, on a
// channel whose ring is set by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "engine/block_ring.h"
#include "engine/channel.h"
#include "engine/console_bufmap.h"
#include "engine/stream_out.h"

namespace {

struct Ring {
  PCHANNEL ch;
  explicit Ring(uint32_t length, uint32_t window_start = 1000, uint32_t offset = 0) {
    ch.ring_length = length;
    ch.window_start = window_start;
    ch.ring_offset = offset;
    ch.status = static_cast<uint8_t*>(calloc(length, 1));
    ch.blocks = static_cast<PBLOCK*>(calloc(length, sizeof(PBLOCK)));
    ch.channel_id = 123;
  }
  ~Ring() {
    for (uint32_t i = 0; i < ch.ring_length; i++) free(ch.blocks[i].stored);
    free(ch.status);
    free(ch.blocks);
  }
  // Holds window offset k with a payload of len bytes.
  void hold(uint32_t k, uint32_t len, bool start = false) {
    uint32_t s = (ch.ring_offset + k) % ch.ring_length;
    ch.status[s] = kBlkHeld | (start ? kBlkSegmentStart : 0);
    ch.blocks[s].number = ch.window_start + k;
    ch.blocks[s].payload_length = len;
    free(ch.blocks[s].stored);
    ch.blocks[s].stored = len ? static_cast<uint8_t*>(calloc(13 + len, 1)) : nullptr;
  }
  void mark(uint32_t k) { ch.status[(ch.ring_offset + k) % ch.ring_length] |= kBlkSegmentStart; }
};

std::string body_of(const std::string& answer) {
  size_t e = answer.find("\r\n\r\n");
  return e == std::string::npos ? "" : answer.substr(e + 4);
}

TEST(Playlist, ListsAtMost13SegmentsWithTheTablesSequence) {
  Ring r(112);
  r.ch.segment_count = 20;
  for (uint32_t k = 0; k <= 20; k++) r.ch.segment_table[k] = 2000 + 4 * k;
  r.ch.media_sequence = 57;
  r.ch.last_segment_seen = 2000 + 4 * 9;  // the first ten were early
  char out[1024];
  int n = hls_build_playlist(&r.ch, out, sizeof out);
  ASSERT_GT(n, 0);
  std::string a(out, n);
  std::string body = body_of(a);
  EXPECT_NE(a.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(body.rfind("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:57\n", 0), 0u) << body;
  std::regex entry("#EXTINF:(\\d+),\n/123/hls-seg-(\\d+)\\.ts\n");
  std::vector<std::pair<int, unsigned>> e;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it)
    e.push_back({std::stoi((*it)[1]), static_cast<unsigned>(std::stoul((*it)[2]))});
  ASSERT_EQ(e.size(), 13u);
  for (size_t k = 0; k < e.size(); k++) {
    EXPECT_EQ(e[k].second, 2000 + 4 * k);
    // Segments up to the early mark are listed with duration 1.
    EXPECT_EQ(e[k].first, k <= 9 ? 1 : 2) << k;
  }
}

TEST(Playlist, NoSegmentGivesTheThreeHeaderLines) {
  Ring r(112);
  char out[1024];
  int n = hls_build_playlist(&r.ch, out, sizeof out);
  ASSERT_GT(n, 0);
  EXPECT_EQ(body_of(std::string(out, n)), "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n");
}

TEST(SegmentSize, SumsBlocksUpToTheNextStartAndCountsChunkFraming) {
  Ring r(112);
  r.hold(20, 1000, true);
  r.hold(21, 0);
  r.hold(22, 0x1234);
  r.hold(23, 50, true);
  EXPECT_EQ(hls_segment_size(&r.ch, 1020), 1000u + 0x1234u);
  // From a block between two starts up to the next start.
  EXPECT_EQ(hls_segment_size(&r.ch, 1022), 0x1234u);
  r.ch.chunked_segments = 1;
  EXPECT_EQ(hls_segment_size(&r.ch, 1020), (1000u + 3 + 4) + (0 + 1 + 4) + (0x1234u + 4 + 4));
  // Chunked mode is value 1 only (-p), not 2 (-q).
  r.ch.chunked_segments = 2;
  EXPECT_EQ(hls_segment_size(&r.ch, 1020), 1000u + 0x1234u);
}

TEST(SegmentSize, IsZeroWhenTheSegmentIsNotWholeInTheRing) {
  Ring r(112);
  r.hold(20, 1000, true);
  r.hold(22, 1000);
  r.hold(23, 50, true);
  EXPECT_EQ(hls_segment_size(&r.ch, 1020), 0u) << "a block of the body is missing";
  Ring s(112);
  s.hold(20, 1000, true);
  s.hold(21, 1000);
  EXPECT_EQ(hls_segment_size(&s.ch, 1020), 0u) << "no later segment start";
  EXPECT_EQ(hls_segment_size(&s.ch, 999), 0u) << "outside the window";
}

TEST(BufMapText, SlotsInPairsAndWrapAroundAShortRing) {
  Ring r(72, 5000, 70);
  r.hold(0, 100, true);  // "#"
  r.hold(1, 100);        // "1"  -> pair "#"
  r.hold(2, 100);
  r.hold(3, 0);          // "o"  -> pair "o"
  r.mark(4);             // "K" with "0" -> "0"
  r.hold(6, 100);
  r.hold(7, 100);        // "11" -> "1"
  // Offsets 72 to 99 wrap onto the slots of offsets 0 to 27.
  char text[51];
  EXPECT_EQ(console_bufmap_render(&r.ch, text), 72);
  std::string t(text);
  ASSERT_EQ(t.size(), 50u);
  EXPECT_EQ(t.substr(0, 4), "#o01");
  EXPECT_EQ(t.substr(36, 4), "#o01") << t;  // offsets 72..79 are slots of 0..7
}

TEST(BufMapText, RefreshesTheBitRateEstimate) {
  struct Case {
    uint32_t payload;
    uint32_t bps;
  } cases[] = {{62500, 1000000}, {1000, 16000}, {6250, 100000}, {6300, 100000}, {9400, 200000}};
  for (const auto& c : cases) {
    Ring r(112);
    for (uint32_t k = 0; k < 10; k++) r.hold(k, c.payload);
    char text[51];
    console_bufmap_render(&r.ch, text);
    EXPECT_EQ(r.ch.stream.bps, c.bps) << c.payload;
  }
  // A 40 Mbit/s stream does not wrap the estimate.
  Ring big(112);
  for (uint32_t k = 0; k < 100; k++) big.hold(k, 2500000);
  char text[51];
  console_bufmap_render(&big.ch, text);
  EXPECT_EQ(big.ch.stream.bps, 40000000u);
  PCHANNEL empty;
  EXPECT_EQ(console_bufmap_render(&empty, text), -1);
  EXPECT_EQ(text[0], 0);
}

}  // namespace
