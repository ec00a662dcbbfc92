// Playlist numbers, segment body lengths and the buffer-map text, on a
// channel whose ring is set by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "engine/window/block_ring.h"
#include "engine/window/channel.h"
#include "engine/window/console_bufmap.h"
#include "engine/play/stream_out.h"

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

// Puts segments into the table as blk_segment_table_update leaves it
// (boundaries b[0] .. b[n]) and offers them to the playlist numbering.
void set_table(PCHANNEL* ch, const std::vector<uint32_t>& b) {
  for (size_t k = 0; k < b.size(); k++) ch->segment_table[k] = b[k];
  ch->segment_count = b.empty() ? 0 : static_cast<uint32_t>(b.size() - 1);
  blk_hls_update(ch);
}

std::string playlist(PCHANNEL* ch) {
  char out[kHlsPlaylistAnswerMax];
  int n = hls_build_playlist(ch, out, sizeof out);
  return n > 0 ? body_of(std::string(out, n)) : "<does not fit>";
}

std::vector<uint32_t> boundaries(uint32_t first, uint32_t step, uint32_t segments) {
  std::vector<uint32_t> b;
  for (uint32_t k = 0; k <= segments; k++) b.push_back(first + step * k);
  return b;
}

// In chunked-segment mode the playlist lists the first 13 segments of the
// table.
TEST(Playlist, ListsAtMost13SegmentsWithTheirRealDurations) {
  struct Case {
    uint32_t block_time, blocks_per_segment;
    const char* extinf;
    unsigned target;  // ceil(longest + one block time)
  } cases[] = {{498, 4, "1.992", 3}, {498, 5, "2.490", 3}, {1000, 2, "2.000", 3}, {40, 25, "1.000", 2}};
  for (const auto& c : cases) {
    Ring r(112);
    r.ch.chunked_segments = 1;  // a CDN's feed lists the table from its start
    r.ch.stream.block_time = c.block_time;
    set_table(&r.ch, boundaries(2000, c.blocks_per_segment, 20));
    std::string body = playlist(&r.ch);
    EXPECT_EQ(body.rfind("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(c.target) +
                             "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:",
                         0),
              0u)
        << body;
    std::regex entry("#EXTINF:([0-9.]+),\n/123/hls-seg-(\\d+)\\.ts\n");
    size_t k = 0;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it, ++k) {
      EXPECT_EQ((*it)[1], c.extinf);
      EXPECT_EQ(std::stoul((*it)[2]), 2000 + c.blocks_per_segment * k);
    }
    EXPECT_EQ(k, 13u);
  }
}

// Until three segments can be listed the body is empty, so that the target
// duration is never set from fewer; from then on an empty table gives the
// header lines with that target.
TEST(Playlist, EmptyBodyUntilThreeSegments) {
  for (uint32_t chunked : {0u, 1u}) {
    Ring r(112, 1940);
    r.ch.chunked_segments = chunked;
    r.ch.stream.block_time = 498;
    EXPECT_EQ(playlist(&r.ch), "");
    set_table(&r.ch, boundaries(2000, 4, 1));
    EXPECT_EQ(playlist(&r.ch), "");
    set_table(&r.ch, boundaries(2000, 4, 2));
    EXPECT_EQ(playlist(&r.ch), "");
    set_table(&r.ch, boundaries(2000, 4, 3));
    EXPECT_EQ(playlist(&r.ch).rfind("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n"
                                    "#EXTINF:1.992,\n/123/hls-seg-2000.ts\n",
                                    0),
              0u)
        << playlist(&r.ch);
    set_table(&r.ch, {});
    EXPECT_EQ(playlist(&r.ch), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:3\n");
  }
}

// The table empties and starts again with a segment that does not follow
// the last one listed: the numbers go on, a discontinuity tag comes before
// it, and once that segment has left the list the discontinuity sequence
// counts the tag.
TEST(Playlist, SequenceGoesOnAndMarksARestartedTable) {
  Ring r(112, 1940);
  r.ch.stream.block_time = 498;
  set_table(&r.ch, boundaries(2000, 4, 3));  // sequence 0, 1, 2
  set_table(&r.ch, boundaries(2004, 4, 3));  // 1, 2, 3
  EXPECT_NE(playlist(&r.ch).find("TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:1.992,\n/123/hls-seg-2004.ts\n"),
            std::string::npos)
      << playlist(&r.ch);
  set_table(&r.ch, {});
  EXPECT_NE(playlist(&r.ch).find("#EXT-X-MEDIA-SEQUENCE:4\n"), std::string::npos) << playlist(&r.ch);
  r.ch.window_start = 2040;
  set_table(&r.ch, boundaries(2100, 4, 2));  // 4, 5 after a gap
  std::string body = playlist(&r.ch);
  EXPECT_NE(body.find("#EXT-X-MEDIA-SEQUENCE:4\n#EXT-X-DISCONTINUITY\n#EXTINF:1.992,\n/123/hls-seg-2100.ts\n"
                      "#EXTINF:1.992,\n/123/hls-seg-2104.ts\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("DISCONTINUITY-SEQUENCE"), std::string::npos);
  set_table(&r.ch, boundaries(2104, 4, 2));  // 5, 6: the tag has left
  body = playlist(&r.ch);
  EXPECT_NE(body.find("#EXT-X-MEDIA-SEQUENCE:5\n#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXTINF:1.992,\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("#EXT-X-DISCONTINUITY\n"), std::string::npos);
}

// A stream-header switch: the first segment at or after the new header's
// first block comes after a discontinuity tag, even when it follows on.
TEST(Playlist, HeaderSwitchGetsADiscontinuity) {
  Ring r(112, 1940);
  r.ch.stream.block_time = 498;
  set_table(&r.ch, boundaries(2000, 4, 2));
  blk_hls_arm_switch(&r.ch, 2008);
  set_table(&r.ch, boundaries(2000, 4, 4));
  set_table(&r.ch, boundaries(2000, 4, 5));
  std::string body = playlist(&r.ch);
  EXPECT_NE(body.find("hls-seg-2004.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:1.992,\n/123/hls-seg-2008.ts\n"
                      "#EXTINF:1.992,\n/123/hls-seg-2012.ts\n#EXTINF:1.992,\n/123/hls-seg-2016.ts\n"),
            std::string::npos)
      << body;
  blk_hls_arm_switch(&r.ch, 2008);  // the same switch seen again marks nothing more
  set_table(&r.ch, boundaries(2000, 4, 6));
  EXPECT_EQ(playlist(&r.ch).find("#EXT-X-DISCONTINUITY\n#EXTINF:1.992,\n/123/hls-seg-2020"), std::string::npos);
}

// The target duration never goes down and is raised only for a segment that
// would not fit it, then with a block time to spare.
TEST(Playlist, TargetDurationIsSetOnceAndOnlyRaised) {
  Ring r(112, 1940);
  r.ch.stream.block_time = 498;
  set_table(&r.ch, boundaries(2000, 2, 3));  // 0.996 s: target 2
  EXPECT_NE(playlist(&r.ch).find("TARGETDURATION:2\n"), std::string::npos);
  set_table(&r.ch, boundaries(2002, 2, 3));
  EXPECT_NE(playlist(&r.ch).find("TARGETDURATION:2\n"), std::string::npos);
  set_table(&r.ch, {2004, 2006, 2011});  // 2.490 s rounds to 2: still fits
  EXPECT_NE(playlist(&r.ch).find("TARGETDURATION:2\n"), std::string::npos);
  set_table(&r.ch, {2006, 2011, 2018});  // 3.486 s rounds to 3: 3.984 s up to 4
  EXPECT_NE(playlist(&r.ch).find("TARGETDURATION:4\n"), std::string::npos);
  set_table(&r.ch, {2011, 2018, 2026});  // 3.984 s fits
  EXPECT_NE(playlist(&r.ch).find("TARGETDURATION:4\n"), std::string::npos);
  set_table(&r.ch, {2018, 2020});
  EXPECT_NE(playlist(&r.ch).find("TARGETDURATION:4\n"), std::string::npos);
}

// The longest answer: 13 entries with 10-digit numbers, each after a
// discontinuity tag, on channel 16777215.
TEST(Playlist, LargestPlaylistFits) {
  Ring r(112, 4000000000u);
  r.ch.chunked_segments = 1;  // lists the table whatever the window
  r.ch.channel_id = 16777215;
  r.ch.stream.block_time = 498;
  // Each segment offered after a gap, the first one too.
  set_table(&r.ch, {999999000u, 999999099u});
  std::vector<uint32_t> b;
  for (uint32_t k = 0; k < 14; k++) {
    b.push_back(1000000000u + 1000 * k);
    std::vector<uint32_t> t = b;
    t.push_back(b.back() + 99);
    set_table(&r.ch, t);
  }
  std::string body = playlist(&r.ch);
  ASSERT_NE(body, "<does not fit>");
  size_t tags = 0;
  for (size_t at = body.find("#EXT-X-DISCONTINUITY\n"); at != std::string::npos;
       at = body.find("#EXT-X-DISCONTINUITY\n", at + 1))
    tags++;
  EXPECT_EQ(tags, 13u) << body;
  EXPECT_NE(body.find("/16777215/hls-seg-1000012000.ts\n"), std::string::npos) << body;
}

// The window moves on two blocks at a time over a stream of equal segments,
// the table holding the complete ones from window offset 10 to 100 as the
// ring does.  For players every playlist lists at least three segments, the
// newest whole one among them, and each segment that leaves the list stays
// in the window for longer than its duration plus that of the longest list
// it was in (RFC 8216 section 6.2.2).
TEST(Playlist, RemovedSegmentsStayInTheRingLongEnough) {
  struct Case {
    uint32_t block_time, blocks_per_segment, ring_length;
    uint32_t listed_min, listed_max;  // entries per playlist
  } cases[] = {{498, 4, 112, 10, 11}, {498, 2, 112, 13, 13}, {500, 5, 112, 8, 9},
               {1000, 2, 112, 13, 13}, {498, 8, 112, 4, 5},  {498, 4, 72, 5, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.block_time) + " ms, " + std::to_string(c.blocks_per_segment) + " blocks, ring " +
                 std::to_string(c.ring_length));
    Ring r(c.ring_length, 10000);
    r.ch.stream.block_time = c.block_time;
    r.ch.window_step_ms = 2 * c.block_time;
    const uint32_t seg = c.blocks_per_segment, end = std::min<uint32_t>(100, c.ring_length - 1);
    std::map<uint32_t, uint64_t> longest_list;  // first block -> longest list it was in (ms)
    std::set<uint32_t> gone;
    uint32_t removals = 0;
    for (uint32_t w = 10000; w < 10400; w += 2) {
      r.ch.window_start = w;
      std::vector<uint32_t> b;
      for (uint32_t first = (w + 10 + seg - 1) / seg * seg; first + seg <= w + end; first += seg) {
        if (b.empty()) b.push_back(first);
        b.push_back(first + seg);
      }
      set_table(&r.ch, b);
      std::string body = playlist(&r.ch);
      std::regex entry("#EXTINF:[0-9.]+,\n/123/hls-seg-(\\d+)\\.ts\n");
      std::vector<uint32_t> listed;
      for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it)
        listed.push_back(static_cast<uint32_t>(std::stoul((*it)[1])));
      ASSERT_GE(listed.size(), c.listed_min) << body;
      ASSERT_LE(listed.size(), c.listed_max) << body;
      EXPECT_EQ(listed.back(), b[b.size() - 2]) << "the newest whole segment is not listed";
      const uint64_t list_ms = static_cast<uint64_t>(listed.size()) * seg * c.block_time;
      for (uint32_t f : listed) {
        ASSERT_EQ(gone.count(f), 0u) << f << " listed again";
        longest_list[f] = std::max(longest_list[f], list_ms);
      }
      for (auto it = longest_list.begin(); it != longest_list.end();) {
        if (std::find(listed.begin(), listed.end(), it->first) != listed.end()) {
          ++it;
          continue;
        }
        // Held until the window passes its first block.
        const uint64_t held_ms = static_cast<uint64_t>(it->first - w) * c.block_time;
        EXPECT_GE(held_ms, seg * c.block_time + it->second + 2000) << "segment " << it->first;
        gone.insert(it->first);
        removals++;
        it = longest_list.erase(it);
      }
    }
    EXPECT_GE(removals, 40u);
  }
}

// A client names its playlist once three segments lie past the list's start
// offset. Its window moves on while newer segments may come late (it is
// still filling, or its fetching stalls): a player that opens the playlist
// at once, or in the next two window steps, still gets three segments.
TEST(Playlist, ANamedPlaylistListsThreeSegmentsForTwoWindowStepsMore) {
  for (uint32_t grow : {3u, 4u, 5u, 6u, 9u}) {  // blocks the held head gains per window step (filling)
    for (uint32_t seg : {2u, 4u, 5u}) {
      SCOPED_TRACE("grows " + std::to_string(grow) + " a step, " + std::to_string(seg) + "-block segments");
      Ring r(112, 10000);
      r.ch.stream.block_time = 498;
      r.ch.window_step_ms = 2 * 498;
      uint32_t head = 10040;  // the held blocks run from 10040 to head
      int named_at = -1;
      for (int step = 0; step < 60 && (named_at < 0 || step - named_at <= 2); step++) {
        const uint32_t w = 10000 + 2 * step;
        r.ch.window_start = w;
        if (named_at < 0) head = std::min(head + grow, w + 100);  // nothing new once named
        std::vector<uint32_t> b;
        for (uint32_t first = std::max<uint32_t>(10040, (w + 10 + seg - 1) / seg * seg); first + seg <= head;
             first += seg) {
          if (b.empty()) b.push_back(first);
          b.push_back(first + seg);
        }
        set_table(&r.ch, b);
        if (named_at < 0 && hls_playlist_ready(&r.ch)) named_at = step;
        if (named_at < 0) continue;
        const std::string body = playlist(&r.ch);
        std::regex entry("#EXTINF:[0-9.]+,\n/123/hls-seg-(\\d+)\\.ts\n");
        const auto listed = std::distance(std::sregex_iterator(body.begin(), body.end(), entry), std::sregex_iterator());
        EXPECT_GE(listed, 3) << "step " << step - named_at << " after naming:\n" << body;
      }
      EXPECT_GE(named_at, 0);
    }
  }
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

namespace {

// A ring set from a map, one character per window offset from 0: 'S' a held
// segment start, 'H' a held block, 's' a segment start asked for and not
// held, 'R' a block asked for and not held, '.' a block neither held nor
// asked for (as is every offset past the map).
void set_ring(Ring* r, const std::string& map) {
  for (uint32_t k = 0; k < map.size(); k++) {
    const char c = map[k];
    if (c == 'S' || c == 'H') r->hold(k, 100, c == 'S');
    if (c == 's' || c == 'R') {
      const uint32_t slot = (r->ch.ring_offset + k) % r->ch.ring_length;
      r->ch.status[slot] = static_cast<uint8_t>(2 | (c == 's' ? kBlkSegmentStart : 0));
    }
  }
}

}  // namespace

// A player begins only where it can be kept fed: on a held segment start
// whose segment is held (blk_segment_ready), with every block after it held
// for 3 s of stream (7 blocks of 498 ms, offsets 48 to 54) past the writer's read-ahead
// limit (window offset 48, which a new player reaches at once). A start with
// a hole behind it, or with only requests at the limit, made the player
// pause right after its first byte.
TEST(StartRule, BeginsOnlyWhereTheBlocksAfterItAreHeld) {
  auto segments = [](int n) {
    std::string m;
    for (int i = 0; i < n; i++) m += i % 2 ? 'H' : 'S';
    return m;
  };
  struct Case {
    const char* why;
    std::string map;
    int start;  // window offset, -1: none yet
  };
  const Case cases[] = {
      {"a station's full ring: the first segment start from offset 8", std::string(8, 'H') + segments(100), 8},
      {"only the head segment start held", std::string(16, '.') + "S", -1},
      {"the head segment held, nothing after it", std::string(16, '.') + "SHs", -1},
      {"held up to offset 53, 54 missing", std::string(16, '.') + segments(38), -1},
      {"held up to offset 54", std::string(16, '.') + segments(39), 16},
      {"held up to offset 47, the rest to 55 asked for", std::string(16, '.') + segments(32) + std::string(8, 'R'),
       -1},
      {"the head segment's own second block only asked for: the next start", std::string(16, '.') + "SR" + segments(38),
       18},
      {"a hole at offset 30: the first start after it",
       std::string(16, '.') + "SHSH" + std::string(10, 'H') + ".H" + "SH" + std::string(6, 'H') + segments(30), 32},
      {"a start whose segment runs past offset 54 and is held", std::string(12, '.') + "S" + std::string(45, 'H'), 12},
      {"a hole at offset 45: no start before the window moves", std::string(16, '.') + segments(29) + "." +
                                                                     segments(20),
       -1},
  };
  for (const auto& c : cases) {
    Ring r(112);
    r.ch.stream.block_time = 498;
    set_ring(&r, c.map);
    uint32_t b = 0;
    const bool found = player_find_start(&r.ch, &b);
    if (c.start < 0) {
      EXPECT_FALSE(found) << c.why << ": began at offset " << static_cast<int>(b - r.ch.window_start);
    } else {
      EXPECT_TRUE(found) << c.why;
      EXPECT_EQ(static_cast<int>(b - r.ch.window_start), c.start) << c.why;
    }
  }
}

// A channel that found no start in its first 15 s asks nothing past the
// read-ahead limit once for 10 s neither the stretch it holds past the
// limit nor its fill has grown: a client that keeps up with the stream but
// never holds its newest blocks 3 s ahead of the limit still gets a first
// byte, and one still gathering its window waits for the 3 s.
TEST(StartRule, WithoutAStartAsksNothingPastTheLimitOnceTheChannelStopsGathering) {
  // Two-block segments held from offset 16 to 47, then `past` blocks.
  auto held_to_the_limit = [](int past) {
    std::string m(16, '.');
    for (int i = 0; i < 32; i++) m += i % 2 ? 'H' : 'S';
    return m + std::string(past, 'H');
  };
  struct Step {
    uint32_t at_ms;     // after the channel began
    int past;           // blocks held past the limit from then on
    uint32_t fill = 0;  // the window's held blocks from then on
  };
  struct Case {
    const char* why;
    std::vector<Step> steps;
    uint32_t asked_ms;
    int start;  // window offset, -1: none
  };
  const Case cases[] = {
      {"at the limit from the start, at once", {{0, 0}}, 0, -1},
      {"at the limit from the start, before 15 s", {{0, 0}}, 14999, -1},
      {"at the limit from the start, at 15 s", {{0, 0}}, 15000, 16},
      {"at the limit from the start, at 60 s", {{0, 0}}, 60000, 16},
      {"at the limit from 10 s on, at 19.999 s", {{10000, 0}}, 19999, -1},
      {"at the limit from 10 s on, at 20 s", {{10000, 0}}, 20000, 16},
      {"grew at 12 s and at 21 s, at 30.999 s", {{5000, 0}, {12000, 1}, {21000, 2}}, 30999, -1},
      {"grew at 12 s and at 21 s, at 31 s", {{5000, 0}, {12000, 1}, {21000, 2}}, 31000, 16},
      {"a block past the limit lost again does not count as growth", {{5000, 2}, {9000, 1}, {12000, 2}}, 15000, 16},
      {"the fill grew by 2 at 14 s, at 23.999 s", {{5000, 0, 60}, {14000, 0, 62}}, 23999, -1},
      {"the fill grew by 2 at 14 s, at 24 s", {{5000, 0, 60}, {14000, 0, 62}}, 24000, 16},
      {"the fill grew by 1 only", {{5000, 0, 60}, {14000, 0, 61}}, 15000, 16},
      {"the whole 3 s held: at once", {{0, 7}}, 0, 16},
  };
  for (const auto& c : cases) {
    Ring r(112);
    r.ch.stream.block_time = 498;
    r.ch.start_time = 1000;
    for (const Step& s : c.steps) {
      std::fill(r.ch.status, r.ch.status + r.ch.ring_length, 0);
      set_ring(&r, held_to_the_limit(s.past));
      r.ch.fill = s.fill;
      r.ch.now = 1000 + s.at_ms;
      player_note_start_margin(&r.ch);
    }
    r.ch.now = 1000 + c.asked_ms;
    player_note_start_margin(&r.ch);
    uint32_t b = 0;
    const bool found = player_find_start(&r.ch, &b);
    EXPECT_EQ(found ? static_cast<int>(b - r.ch.window_start) : -1, c.start) << c.why;
  }
}

// The play-start block still bounds the start from below.
TEST(StartRule, NeverBeginsBeforeThePlayStart) {
  Ring r(112);
  r.ch.stream.block_time = 498;
  set_ring(&r, std::string(8, 'H') + "SHSHSH" + std::string(60, 'H'));
  r.ch.play_start = r.ch.window_start + 10;
  uint32_t b = 0;
  ASSERT_TRUE(player_find_start(&r.ch, &b));
  EXPECT_EQ(b, r.ch.window_start + 10);
}
