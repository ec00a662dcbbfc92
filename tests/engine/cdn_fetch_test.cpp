// CDN segment fetcher: URL templates against OpenSSL's MD5, chunk cutting,
// queue rules, due times, playlist marks, and whole fetches from fake-cdn
// (segments made by ffmpeg, a bad playlist, a huge Content-Length, a server
// that never answers in time).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "engine/window/block_ring.h"
#include "engine/services/cdn_fetch.h"
#include "engine/window/channel.h"
#include "support/fake_service_process.h"
#include "support/media_fixture.h"

namespace {

constexpr uint32_t kStart = 1000;
constexpr uint32_t kChannel = 7;

// Hashes with OpenSSL directly, so the expected digests in the URL tests don't come from the code
// they check.
std::string openssl_md5_hex(const std::string& s) {
  unsigned char d[16];
  EVP_Digest(s.data(), s.size(), d, nullptr, EVP_md5(), nullptr);
  return hex_from_bytes(d, 16);
}

// A client channel with a 112-slot ring, built afresh wherever a test needs clean state. The
// channel keeps a raw pointer to the member starts, so a Ring has to stay where it was built: a
// copied or moved one would leave segment_starts pointing into the old object.
struct Ring {
  std::unique_ptr<PCHANNEL> ch = std::make_unique<PCHANNEL>();
  std::map<uint32_t, int32_t> starts;
  Ring() {
    ch->role = kRoleClient;
    ch->stream.block_time = 498;
    ch->stream.buffer_size = 112;
    ch->stream.block_start = kStart;
    ch->stream.stream_info_type = kStreamTs;
    ch->window_step_ms = 996;
    ch->media_sequence = -1;
    ch->channel_id = kChannel;
    // EXPECT rather than ASSERT, because the fatal gtest macros return from the function and can't
    // be used in a constructor.
    EXPECT_EQ(blk_ring_init(ch.get()), 0);
    // One requester entry for each of the 112 slots; keep this count equal to buffer_size above.
    ch->requester = static_cast<PLINK**>(calloc(112, sizeof(PLINK*)));
    ch->segment_starts = &starts;
    // The engine time and the last window step start equal, so no window time has passed when a
    // test begins. Tests move now by hand, or through run_until_idle.
    ch->now = 100000;
    ch->last_window_step = 100000;
  }
  ~Ring() {
    // The fetcher goes first, while the ring of the channel it works on still exists.
    cdn_fetcher_destroy(ch.get());
    blk_ring_free(ch.get());
  }
  // Drops the previous feed, with its queue and history, before making a new one. The two limits
  // use different units: threshold is in milliseconds and deadline in seconds, as the due-time
  // test shows with 5000 and 60.
  void feed(const std::string& tpl, uint32_t threshold = 1000, uint32_t deadline = 0) {
    cdn_fetcher_destroy(ch.get());
    ch->cdn = new PCDNFETCH();
    ch->cdn->url_template = tpl;
    ch->cdn->threshold = threshold;
    ch->cdn->deadline = deadline;
  }
  // Returns a reference into the status array, so a test can set bits such as kBlkSegmentStart
  // directly, without going through the ring's own functions.
  uint8_t& st(uint32_t b) { return ch->status[blk_slot(ch.get(), b)]; }
  PBLOCK& blk(uint32_t b) { return ch->blocks[blk_slot(ch.get(), b)]; }
  std::string payload(uint32_t b) {
    PBLOCK& k = blk(b);
    // A slot counts only when it is both marked as held and has a buffer. The marker text keeps a
    // missing block apart from one whose payload is empty.
    if (!blk_is_have(st(b)) || !k.stored) return std::string("<none>");
    return std::string(reinterpret_cast<char*>(k.stored) + kBlockHeaderLen, k.payload_length);
  }
};

// Frames data as one chunk: length in lower-case hex, CR LF, the bytes, CR LF. For 188 bytes the
// head is "bc", for 376 it is "178".
std::string chunk(const std::string& data) {
  char head[16];
  snprintf(head, sizeof head, "%zx\r\n", data.size());
  return head + data + "\r\n";
}

TEST(CdnUrl, DigestStretchTimestampAndPath) {
  std::string url;
  // The text between the two __MD5__ tokens is replaced by its digest, taken after __PATH__ inside
  // it is expanded, so the hash covers "secret-text/5/index.m3u8". The timestamp is the given time
  // plus 120: 1000 gives 1120, which is 460 in hex.
  cdn_expand_url(&url, 1000, "http://cdn.invalid__MD5__secret-text__PATH____MD5__?t=__TIMESTAMP__&h=__TIMESTAMP_HEX__",
                 "/5/index.m3u8");
  EXPECT_EQ(url, "http://cdn.invalid" + openssl_md5_hex("secret-text/5/index.m3u8") + "?t=1120&h=460");
  EXPECT_EQ(url.find("secret"), std::string::npos);
}

TEST(CdnUrl, SingleTokenStaysAndNumberedTokenKeepsPart) {
  std::string url;
  // A digest needs a pair of tokens to enclose its text. With just one, the token stays in the URL
  // as it stands, while __PATH__ is still expanded.
  cdn_expand_url(&url, 0, "http://h__PATH__?s=__MD5__", "/1/x");
  EXPECT_EQ(url, "http://h/1/x?s=__MD5__");
  cdn_expand_url(&url, 0, "http://h/__MD5_0_8__k__PATH____MD5_0_8__", "/1/x");
  EXPECT_EQ(url, "http://h/" + openssl_md5_hex("k/1/x").substr(0, 8));
  // The numbers are an offset and a length, not a start and an end: 4 and 6 pick hex digits 4 to
  // 9. The stretch holds no __PATH__, so "k" alone is hashed and "/p" has no effect.
  cdn_expand_url(&url, 0, "http://h/__MD5_4_6__k__MD5_4_6__", "/p");
  EXPECT_EQ(url, "http://h/" + openssl_md5_hex("k").substr(4, 6));
}

TEST(CdnCut, ChunksBecomeBlocksWithSyncByte) {
  Ring r;
  const std::string a(188, 'a'), b(376, 'b');
  // Unlike in HTTP chunked coding, a zero-length chunk doesn't end the body. It takes block number
  // 1001 as an empty held block, and the chunk after it becomes 1002, which makes three blocks.
  const std::string body = chunk(a) + "0\r\n\r\n" + chunk(b);
  EXPECT_EQ(cdn_cut_segment(r.ch.get(), 1000, body), 3);
  EXPECT_EQ(r.payload(1000), "G" + a.substr(1));
  EXPECT_TRUE(blk_is_have(r.st(1001)));
  EXPECT_EQ(r.blk(1001).payload_length, 0u);
  EXPECT_EQ(r.payload(1002), "G" + b.substr(1));
  EXPECT_EQ(r.ch->blocks_from_cdn, 3);
}

// The return value counts the blocks cut before the first bad chunk. Those stay: in
// "1\r\nx\r\n5\r\nab" the first chunk is whole, the second promises 5 bytes and has 2, so the
// result is 1.
TEST(CdnCut, MalformedChunksStopTheSegment) {
  struct Case {
    const char* name;
    std::string body;
    int blocks;
  } cases[] = {
      {"upper-case and leading zeros are hex", "00A\r\n0123456789\r\n", 1},
      {"0x prefix", "0xa\r\n0123456789\r\n", 0},
      {"sign", "-1\r\n", 0},
      {"space", " a\r\n0123456789\r\n", 0},
      {"no CR LF after the head", "a\n0123456789\r\n", 0},
      {"longer than the body", "ff\r\n0123456789\r\n", 0},
      {"trailing CR LF missing", "a\r\n0123456789XX", 0},
      {"head too long", "1000000000\r\n", 0},
      {"second chunk truncated", "1\r\nx\r\n5\r\nab", 1},
      {"empty body", "", 0},
  };
  for (const auto& c : cases) {
    // A new ring for each case, so that block 1000 is empty again and an earlier case can't affect
    // the count.
    Ring r;
    EXPECT_EQ(cdn_cut_segment(r.ch.get(), 1000, c.body), c.blocks) << c.name;
  }
}

TEST(CdnCut, StopsAtTheNextKnownSegment) {
  Ring r;
  // Block 1002 is marked as the start of another segment. Of the five chunks, 1000 and 1001 are
  // stored and the cut ends there, so a segment that runs too long can't fill the next one's
  // blocks.
  r.st(1002) |= kBlkSegmentStart;
  std::string body;
  for (int i = 0; i < 5; i++) body += chunk(std::string(188, static_cast<char>('a' + i)));
  EXPECT_EQ(cdn_cut_segment(r.ch.get(), 1000, body), 2);
  EXPECT_FALSE(blk_is_have(r.st(1002)));
}

TEST(CdnCut, OtherStreamTypesKeepTheirFirstByte) {
  Ring r;
  r.ch->stream.stream_info_type = kStreamAsf1;
  // The letter after \x82 must not be a hex digit, since a C++ hex escape takes in as many as
  // follow. The "r" ends it here.
  EXPECT_EQ(cdn_cut_segment(r.ch.get(), 1000, chunk("\x82rest")), 1);
  EXPECT_EQ(r.payload(1000), "\x82rest");
}

TEST(CdnQueue, PlaylistAndOneSegment) {
  Ring r;
  // The results are -1 without a feed, 1 when the entry is queued and 0 when it is refused. Number
  // 0 stands for the playlist.
  EXPECT_EQ(cdn_queue_segment(r.ch.get(), 0), -1);  // no feed
  r.feed("http://127.0.0.1:9__PATH__");
  EXPECT_EQ(cdn_queue_segment(r.ch.get(), 0), 1);
  EXPECT_EQ(cdn_queue_segment(r.ch.get(), 1000), 1);
  // One media segment at a time: 1010 is refused while 1000 is queued. The playlist is outside
  // this limit and can be asked for again.
  EXPECT_EQ(cdn_queue_segment(r.ch.get(), 1010), 0);
  EXPECT_EQ(cdn_queue_segment(r.ch.get(), 0), 1);
  // The queue holds raw pointers, so the entry is deleted before its key is erased. Together with
  // the history insert this imitates a finished fetch, after which the same segment is refused.
  delete r.ch->cdn->queue.at(1000);
  r.ch->cdn->queue.erase(1000);
  r.ch->cdn->history.insert(1000);
  EXPECT_EQ(cdn_queue_segment(r.ch.get(), 1000), 0);
}

TEST(CdnDue, ThresholdDeadlineAndCdnFirst) {
  Ring r;
  r.feed("x", 5000, 60);
  const uint32_t start = r.ch->now;
  // Both limits are exclusive: a fetch is due above 5000 ms and below 60 * 1000 ms. cdn_first
  // lifts the lower limit, so 0 ms is due, but not the upper one, so 60000 ms is not.
  struct Case {
    uint32_t elapsed;
    int32_t first;
    int due;
  } cases[] = {{5000, 0, 0}, {5001, 0, 1}, {59999, 0, 1}, {60000, 0, 0}, {0, 1, 1}, {60000, 1, 0}};
  for (const auto& c : cases) {
    r.ch->now = start + c.elapsed;
    r.ch->cdn_first = c.first;
    uint32_t e = 0;
    EXPECT_EQ(cdn_fetch_due(r.ch.get(), start, &e), c.due) << c.elapsed << " " << c.first;
    // The elapsed time is reported even when the answer is "not due".
    EXPECT_EQ(e, c.elapsed);
  }
  // A channel without a ring is never due. The length is put back before the fixture's destructor
  // frees the ring.
  r.ch->ring_length = 0;
  uint32_t e = 0;
  EXPECT_EQ(cdn_fetch_due(r.ch.get(), start, &e), 0);
  r.ch->ring_length = 112;
}

TEST(CdnPlaylist, MarksOnlyValidLinesOfThisChannel) {
  Ring r;
  const uint32_t ws = r.ch->window_start;
  std::string pl = "#EXTM3U\n#EXT-X-TARGETDURATION:5\n";
  pl += "#EXTINF:5,\n/" + std::to_string(kChannel) + "/hls-seg-" + std::to_string(ws + 4) + ".ts\n";
  pl += "/8/hls-seg-" + std::to_string(ws + 6) + ".ts\n";                                  // other channel
  pl += std::string(5000, 'x') + "/7/hls-seg-" + std::to_string(ws + 8) + ".ts\n";         // over-long
  pl += "http://cdn/7/hls-seg-" + std::to_string(ws + 10) + ".ts\n";                       // absolute
  // ws + 500 lies beyond the 112 slots, yet it neither marks a slot nor moves the window. Compare
  // the next test, where a number 9000000 ahead does move it.
  pl += "/7/hls-seg-0.ts\n/7/hls-seg-" + std::to_string(ws + 500) + ".ts\n";               // 0, outside
  pl += "/7/hls-seg-" + std::to_string(ws + 12) + ".ts";                                   // no final LF
  cdn_apply_playlist(r.ch.get(), pl);
  // 112 consecutive numbers visit each slot once, so a mark that landed in a wrong slot would show
  // up too.
  for (uint32_t k = 0; k < 112; k++) {
    const bool want = k == 4 || k == 12;
    EXPECT_EQ(blk_is_segment_start(r.st(ws + k)) != 0, want) << k;
  }
  EXPECT_EQ(r.ch->window_start, ws);
}

TEST(CdnPlaylist, ALineFarPastTheWindowEmptiesTheRingBeforeTheJump) {
  Ring r;
  const uint32_t ws = r.ch->window_start;
  // Blocks held and one half received, some of them segment starts.
  for (uint32_t k = 0; k < 40; k++) {
    const uint32_t n = 188;
    auto* m = static_cast<uint8_t*>(malloc(kBlockHeaderLen + n));
    // The length at offset 0 is in host byte order, while the block number at 4 and the payload
    // size at 8 are big-endian. The payload begins at 13.
    const uint16_t len = static_cast<uint16_t>(kBlockHeaderLen + n);
    memcpy(m, &len, 2);
    m[2] = 1;
    m[3] = 61;
    const uint32_t b = htonl(ws + k), a = htonl(n);
    memcpy(m + 4, &b, 4);
    memcpy(m + 8, &a, 4);
    m[12] = 0;
    memset(m + 13, 0x47, n);
    ASSERT_EQ(blk_store(nullptr, r.ch.get(), m), 0);
    if (k % 10 == 0) r.st(ws + k) |= kBlkSegmentStart;
  }
  // A buffer without the held mark, so fill stays at 40. 600 is the 13-byte header plus 587 bytes
  // of payload. The jump has to clear this slot as well as the held ones.
  r.blk(ws + 50).stored = static_cast<uint8_t*>(malloc(600));
  r.blk(ws + 50).stored_size = 600;
  r.blk(ws + 50).payload_length = 587;
  ASSERT_EQ(r.ch->fill, 40u);
  // The marks at k = 0, 10, 20 and 30 were written straight into the status bytes, so the segment
  // table is brought up to date before the jump.
  blk_segment_table_update(r.ch.get());

  const uint32_t far = ws + 9000000;
  cdn_apply_playlist(r.ch.get(), "/" + std::to_string(kChannel) + "/hls-seg-" + std::to_string(far) + ".ts\n");
  // The window doesn't go to the listed number but to one derived from the engine time: (100000 +
  // 4294967295) / 498 = 8624633. The sum needs 64 bits; in 32 bits it would wrap to 99999 and give
  // 200.
  const uint32_t want = static_cast<uint32_t>((uint64_t(r.ch->now) + 4294967295ull) / 498);
  EXPECT_EQ(r.ch->window_start, want);
  EXPECT_EQ(r.ch->fill, 0u);
  EXPECT_EQ(r.ch->segment_count, 0u);
  for (uint32_t k = 0; k < 112; k++) {
    EXPECT_EQ(r.st(want + k), 0) << k;
    EXPECT_EQ(r.blk(want + k).stored, nullptr) << k;
  }
  // The next fetched block lands in an empty slot under its own number.
  EXPECT_EQ(r.payload(want + 3), "<none>");
}

// --- Whole fetches from fake-cdn.

struct Cdn {
  std::string dir;
  std::unique_ptr<FakeService> svc;
  explicit Cdn(const std::string& name) {
    dir = media_fixture::work_dir() + "/cdn-" + name;
    std::filesystem::create_directories(dir + "/" + std::to_string(kChannel));
  }
  void put(const std::string& file, const std::string& data) {
    const std::vector<uint8_t> v(data.begin(), data.end());
    media_fixture::write_file(dir + "/" + std::to_string(kChannel) + "/" + file, v);
  }
  // Has to run before tpl(), which reads the port from svc; until then svc is null.
  bool start() {
    svc = std::make_unique<FakeService>("cdn", std::vector<std::string>{"--dir=" + dir});
    return svc->ok();
  }
  // The prefix goes in front of the path and selects how the server behaves, such as "/huge" or
  // "/slow".
  std::string tpl(const std::string& prefix = "") const {
    return "http://127.0.0.1:" + std::to_string(svc->port()) + prefix + "__PATH__?t=__TIMESTAMP__";
  }
};

// Polls like the loop: the engine time follows the monotonic clock.
void run_until_idle(Ring& r, int max_turns = 4000) {
  const uint64_t t0 = clock_mono_ms();
  const uint32_t n0 = r.ch->now;
  for (int i = 0; i < max_turns; i++) {
    r.ch->now = n0 + static_cast<uint32_t>(clock_mono_ms() - t0);
    cdn_poll(r.ch.get());
    // Idle means no transfer is running and no queue entry is in state 0 or 1. A finished playlist
    // stays queued in state 2, so waiting for an empty queue would not end. After max_turns the
    // function returns without a failure, and the caller's checks have to notice.
    if (!r.ch->cdn->transfer->easy) {
      bool pending = false;
      for (auto& q : r.ch->cdn->queue) pending |= q.second->state == 0 || q.second->state == 1;
      if (!pending) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(CdnFetch, PlaylistThenSegmentFillTheRingByteForByte) {
  SKIP_WITHOUT_FFMPEG();
  const std::string ts_path = media_fixture::h264_aac_ts("cdn-src.ts", 2);
  ASSERT_FALSE(ts_path.empty());
  const std::vector<uint8_t> ts = media_fixture::read_file(ts_path);
  ASSERT_GT(ts.size(), 188u * 20);
  Ring r;
  const uint32_t ws = r.ch->window_start;
  const uint32_t seg = ws + 2;
  // Chunks of 7 packets; the mirror replaces each first byte.
  std::vector<std::string> chunks;
  std::string body;
  // At most 40 chunks of 7 * 188 = 1316 bytes, so the segment and the start after it fit in the
  // 112-slot window. The last chunk may be shorter.
  for (size_t off = 0; off < ts.size() && chunks.size() < 40; off += 7 * 188) {
    const size_t n = std::min<size_t>(7 * 188, ts.size() - off);
    std::string c(reinterpret_cast<const char*>(ts.data()) + off, n);
    // The untouched copy is kept before the first byte is overwritten with 0x5A. Equality at the
    // end therefore shows that the sync byte was put back.
    chunks.push_back(c);
    c[0] = static_cast<char>(0x5A);
    body += chunk(c);
  }
  Cdn cdn("fill");
  // The second entry is numbered directly after the last chunk, so its start mark bounds the first
  // segment without cutting any of it off.
  cdn.put("index.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(seg) +
                            "\n#EXTINF:5,\n/7/hls-seg-" + std::to_string(seg) + ".ts\n#EXTINF:5,\n/7/hls-seg-" +
                            std::to_string(seg + chunks.size()) + ".ts\n");
  cdn.put("hls-seg-" + std::to_string(seg) + ".ts", body);
  ASSERT_TRUE(cdn.start());
  r.feed(cdn.tpl());

  EXPECT_EQ(cdn_queue_segment(r.ch.get(), 0), 1);
  run_until_idle(r);
  EXPECT_EQ(r.ch->cdn->queue.at(0)->state, 2);
  EXPECT_TRUE(blk_is_segment_start(r.st(seg)));
  EXPECT_TRUE(blk_is_segment_start(r.st(seg + static_cast<uint32_t>(chunks.size()))));
  const std::string last = cdn.svc->http("/_last");
  EXPECT_EQ(last.rfind("/7/index.m3u8?t=", 0), 0u) << last;

  EXPECT_EQ(cdn_queue_segment(r.ch.get(), static_cast<int32_t>(seg)), 1);
  run_until_idle(r);
  // A fetched segment moves from the queue to the history, unlike the playlist, which keeps its
  // entry.
  EXPECT_EQ(r.ch->cdn->history.count(static_cast<int32_t>(seg)), 1u);
  EXPECT_EQ(r.ch->cdn->queue.count(static_cast<int32_t>(seg)), 0u);
  for (size_t k = 0; k < chunks.size(); k++)
    EXPECT_EQ(r.payload(seg + static_cast<uint32_t>(k)), chunks[k]) << k;
  EXPECT_GT(r.ch->cdn_rate, 0u);
  EXPECT_EQ(cdn_queue_segment(r.ch.get(), static_cast<int32_t>(seg)), 0);  // in the history
}

TEST(CdnFetch, PlaylistIsNotRestartedWithin1800Ms) {
  Cdn cdn("spacing");
  cdn.put("index.m3u8", "#EXTM3U\n");
  ASSERT_TRUE(cdn.start());
  // Declared after the server, so it is destroyed first: the transfer still open at the end is
  // closed while the server exists.
  Ring r;
  r.feed(cdn.tpl());
  cdn_queue_segment(r.ch.get(), 0);
  run_until_idle(r);
  PCDNSEG* pl = r.ch->cdn->queue.at(0);
  const uint32_t started = pl->last_start;
  cdn_queue_segment(r.ch.get(), 0);
  // The spacing counts from the last start, in engine time. At 1000 ms the queued playlist waits;
  // at exactly 1800 ms it starts.
  r.ch->now = started + 1000;
  EXPECT_EQ(cdn_poll(r.ch.get()), 0);
  EXPECT_EQ(r.ch->cdn->transfer->easy, nullptr);
  r.ch->now = started + 1800;
  EXPECT_EQ(cdn_poll(r.ch.get()), 0);
  EXPECT_NE(r.ch->cdn->transfer->easy, nullptr);
}

TEST(CdnFetch, FailuresClearCdnFirstAndStoreNothing) {
  Cdn cdn("fail");
  ASSERT_TRUE(cdn.start());
  struct Case {
    const char* name;
    // No file is put in the directory, so an empty prefix leads to a 404.
    std::string prefix;
  } cases[] = {{"missing (404)", ""}, {"huge Content-Length", "/huge"}};
  for (const auto& c : cases) {
    Ring r;
    r.feed(cdn.tpl(c.prefix));
    r.ch->cdn_first = 1;
    const uint32_t seg = r.ch->window_start + 3;
    cdn_queue_segment(r.ch.get(), static_cast<int32_t>(seg));
    run_until_idle(r);
    EXPECT_EQ(r.ch->cdn_first, 0) << c.name;
    // A failed segment is in neither the queue nor the history, so nothing prevents a later
    // request for it.
    EXPECT_EQ(r.ch->cdn->queue.count(static_cast<int32_t>(seg)), 0u) << c.name;
    EXPECT_EQ(r.ch->cdn->history.count(static_cast<int32_t>(seg)), 0u) << c.name;
    EXPECT_EQ(r.ch->blocks_from_cdn, 0) << c.name;
    EXPECT_EQ(r.ch->fill, 0u) << c.name;
  }
}

TEST(CdnFetch, SlowServerTimesOutWithoutBlockingTheTurn) {
  Cdn cdn("slow");
  ASSERT_TRUE(cdn.start());
  Ring r;
  r.feed(cdn.tpl("/slow"));
  r.ch->cdn_first = 1;
  const int32_t seg = static_cast<int32_t>(r.ch->window_start + 3);
  cdn_queue_segment(r.ch.get(), seg);
  EXPECT_EQ(cdn_poll(r.ch.get()), 0);  // started
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(cdn_poll(r.ch.get()), 0);  // each turn returns while the server waits
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The limit runs on engine time, which stood still during the polls above. Moving now by 4501 ms
  // brings on the timeout without a real wait.
  r.ch->now += 4501;
  EXPECT_EQ(cdn_poll(r.ch.get()), -1);
  EXPECT_EQ(r.ch->cdn_first, 0);
  EXPECT_EQ(r.ch->cdn->transfer->easy, nullptr);
  EXPECT_EQ(r.ch->cdn->queue.count(seg), 0u);
  EXPECT_EQ(cdn_queue_segment(r.ch.get(), seg), 1);  // may be asked for again
}

}  // namespace
