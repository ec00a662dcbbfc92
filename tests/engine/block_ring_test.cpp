// Block ring: storing (whole blocks, fragments, empty blocks, refusals, bad
// input), the window following the engine time, parking, the segment table,
// mark repair and the buffer-map packings against hand-written bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "engine/window/block_ring.h"
#include "engine/peer/link.h"

namespace {

constexpr uint32_t kStart = 1000;  // block_start of the test stream

// A block message as blk_store takes it: length in host order.
uint8_t* make_msg(uint32_t block, uint32_t payload_length, uint32_t carried, uint8_t q = 0,
                  uint8_t version = 1, uint8_t fill_byte = 0xA5) {
  const uint32_t total = kBlockHeaderLen + carried;
  auto* m = static_cast<uint8_t*>(malloc(total));
  const auto len16 = static_cast<uint16_t>(total);
  memcpy(m, &len16, 2);
  m[2] = version;
  m[3] = kBlockMsgType;
  const uint32_t b = htonl(block), a = htonl(payload_length);
  memcpy(m + 4, &b, 4);
  memcpy(m + 8, &a, 4);
  m[12] = q;
  memset(m + 13, fill_byte, carried);
  return m;
}

// A ring of 112 slots starting at kStart, block time 498 ms.
struct Ring {
  std::unique_ptr<PCHANNEL> ch = std::make_unique<PCHANNEL>();
  std::map<uint32_t, int32_t> starts;
  explicit Ring(uint32_t role = kRoleClient, uint16_t ring = 112) {
    ch->role = role;
    ch->stream.block_time = 498;
    ch->stream.buffer_size = ring;
    ch->stream.block_start = kStart;
    ch->window_step_ms = 996;
    ch->window_started = 9;
    ch->media_sequence = -1;
    EXPECT_EQ(blk_ring_init(ch.get()), 0);
    if (role == kRoleClient) {
      ch->requester = static_cast<PLINK**>(calloc(ring, sizeof(PLINK*)));
      ch->segment_starts = &starts;
    }
    ch->now = 5000;
    ch->last_window_step = 5000;
  }
  ~Ring() {
    for (PLISTNODE* n = ch->links.first; n;) {
      PLISTNODE* next = n->next;
      list_remove(&ch->links, n);
      n = next;
    }
    blk_ring_free(ch.get());
    free(ch->stream.header);
    free(ch->pending_stream.header);
  }
  uint8_t& st(uint32_t block) { return ch->status[blk_slot(ch.get(), block)]; }
  PBLOCK& blk(uint32_t block) { return ch->blocks[blk_slot(ch.get(), block)]; }
  void attach(PLINK* link) {
    link->channel = ch.get();
    list_push(&ch->links, link, 0, LIST_BACK);
  }
};

// A link as the dispatch hands messages to blk_store: received owns the message.
int store_from(PLINK* link, PCHANNEL* ch, uint8_t* msg) {
  free(link->received);
  link->received = msg;
  uint16_t length;
  memcpy(&length, msg, 2);
  link->received_length = length;
  link->current = msg;
  return blk_store(link, ch, msg);
}

struct LinkGuard {
  PLINK link;
  ~LinkGuard() { free(link.received); }
};

}  // namespace

// --- Window edges and duplicates

TEST(BlockRing, WindowEdgesAndUnsignedWrap) {
  Ring r;
  const uint32_t ws = r.ch->window_start;
  struct Case {
    uint32_t block;
    bool stored;
  } cases[] = {{ws, true}, {ws + 111, true}, {ws + 112, false}, {ws - 1, false}, {0, false},
               {0xFFFFFFFFu, false}};
  for (const auto& c : cases) {
    const int32_t before = r.ch->stores_outside_window;
    EXPECT_EQ(blk_store(nullptr, r.ch.get(), make_msg(c.block, 100, 100)), 0);
    EXPECT_EQ(r.ch->stores_outside_window - before, c.stored ? 0 : 1) << c.block;
    if (c.stored) {
      EXPECT_TRUE(blk_is_have(r.st(c.block)));
    }
  }
  EXPECT_EQ(r.ch->fill, 2u);
}

TEST(BlockRing, WholeBlockTakesMessageAndTurnsLengthBigEndian) {
  Ring r;
  LinkGuard g;
  r.attach(&g.link);
  const uint32_t b = kStart + 5;
  uint8_t* m = make_msg(b, 300, 300, 0);
  ASSERT_EQ(store_from(&g.link, r.ch.get(), m), 0);
  EXPECT_EQ(g.link.received, nullptr);  // the ring owns it now
  EXPECT_EQ(g.link.current, nullptr);
  EXPECT_EQ(r.blk(b).stored, m);
  EXPECT_EQ(r.blk(b).payload_length, 300u);
  EXPECT_EQ(r.blk(b).number, b);
  EXPECT_EQ(m[0], 0x01);  // 313 = 0x0139, big-endian
  EXPECT_EQ(m[1], 0x39);
  EXPECT_EQ(r.ch->blocks_done, 1);
  EXPECT_EQ(r.ch->fill, 1u);
  // The same block again is a duplicate; a cut copy of it is freed (LSan).
  EXPECT_EQ(blk_store(nullptr, r.ch.get(), make_msg(b, 300, 300)), 0);
  EXPECT_EQ(store_from(&g.link, r.ch.get(), make_msg(b, 300, 300)), 0);
  EXPECT_EQ(r.ch->stores_duplicate, 2);
  EXPECT_EQ(r.ch->fill, 1u);
  list_clear(&r.ch->links);
}

TEST(BlockRing, EmptyBlocksCountInFillOnlyOnClients) {
  for (uint32_t role : {kRoleOrigin, kRoleClient}) {
    Ring r(role);
    const uint32_t b = kStart + 7;
    r.st(b) = kBlkSegmentStart | 5;  // age bits go, the segment mark stays
    uint8_t* m = make_msg(b, 0, 0);
    EXPECT_EQ(blk_store(nullptr, r.ch.get(), m), 0);
    free(m);  // an empty block stays the caller's
    EXPECT_EQ(r.st(b), kBlkHeld | kBlkSegmentStart);
    EXPECT_EQ(r.blk(b).payload_length, 0u);
    EXPECT_EQ(r.blk(b).stored, nullptr);
    EXPECT_EQ(r.ch->fill, role == kRoleClient ? 1u : 0u);
    EXPECT_EQ(r.ch->stores_empty, 1);
  }
}

TEST(BlockRing, RefusalClearsAgeOnlyForTheRequester) {
  Ring r;
  LinkGuard a, other;
  const uint32_t b = kStart + 9;
  r.st(b) = 4;
  r.ch->requester[blk_slot(r.ch.get(), b)] = &a.link;
  EXPECT_EQ(store_from(&other.link, r.ch.get(), make_msg(b, kBlockRefusal, 0)), 0);
  EXPECT_EQ(r.st(b), 4);
  EXPECT_EQ(store_from(&a.link, r.ch.get(), make_msg(b, kBlockRefusal, 0)), 0);
  EXPECT_EQ(r.st(b), 0);
  EXPECT_EQ(r.ch->stores_refused, 2);
}

TEST(BlockRing, FirstFragmentMakesPartialBufferAndRaisesAge) {
  struct Case {
    uint32_t quick_start;
    uint8_t age_before, age_after;
  } cases[] = {{1, 2, 3}, {0, 2, 6}, {0, 3, 7}, {0, 4, 4}, {1, 0, 3}};
  for (const auto& c : cases) {
    Ring r;
    LinkGuard g;
    r.ch->quick_start = c.quick_start;
    const uint32_t b = kStart + 20;
    r.st(b) = c.age_before;
    ASSERT_EQ(store_from(&g.link, r.ch.get(), make_msg(b, 3000, 512)), 0);
    EXPECT_FALSE(blk_is_have(r.st(b)));
    EXPECT_EQ(r.st(b) & kBlkAgeMask, c.age_after);
    PBLOCK& s = r.blk(b);
    ASSERT_NE(s.stored, nullptr);
    EXPECT_EQ(s.stored_size, 3013u);
    EXPECT_EQ(s.payload_length, 3000u);
    EXPECT_EQ(memcmp(s.stored, g.link.received, 525), 0);
    EXPECT_NE(s.stored, g.link.received);  // a copy: the link keeps its message
    EXPECT_EQ(r.ch->stores_first_fragment, 1);
  }
}

// Bad input from a peer must never make a copy outgrow its buffer or an
// allocation follow a length from the wire.
TEST(BlockRing, BadFragmentsAreRefusedBeforeAnyCopy) {
  Ring r;
  LinkGuard g;
  const uint32_t b = kStart + 30;
  ASSERT_EQ(store_from(&g.link, r.ch.get(), make_msg(b, 3000, 512)), 0);
  // A second first fragment claiming a larger block must not grow the claim.
  EXPECT_EQ(store_from(&g.link, r.ch.get(), make_msg(b, 100000, 1400)), 0);
  EXPECT_EQ(r.blk(b).payload_length, 3000u);
  EXPECT_EQ(r.blk(b).stored_size, 3013u);
  EXPECT_EQ(r.ch->stores_malformed, 1);
  // A piece longer than the block it claims is ignored.
  EXPECT_EQ(store_from(&g.link, r.ch.get(), make_msg(b + 1, 100, 200)), 0);
  EXPECT_EQ(r.blk(b + 1).stored, nullptr);
  // A payload length above the cap: nothing is reserved.
  EXPECT_EQ(store_from(&g.link, r.ch.get(), make_msg(b + 2, SETTINGS_BLOCK_PAYLOAD_MAX + 1, 600)),
            0);
  EXPECT_EQ(store_from(&g.link, r.ch.get(), make_msg(b + 3, 0xFFFFFFFEu, 600)), 0);
  EXPECT_EQ(r.blk(b + 2).stored, nullptr);
  EXPECT_EQ(r.blk(b + 3).stored, nullptr);
  EXPECT_EQ(r.ch->stores_malformed, 3);
  // A block at the cap is accepted as a first fragment.
  EXPECT_EQ(store_from(&g.link, r.ch.get(), make_msg(b + 4, SETTINGS_BLOCK_PAYLOAD_MAX, 600)), 0);
  EXPECT_EQ(r.blk(b + 4).stored_size, SETTINGS_BLOCK_PAYLOAD_MAX + 13);
  // A cut block above the cap is freed, not kept.
  EXPECT_EQ(blk_store(nullptr, r.ch.get(), make_msg(b + 5, SETTINGS_BLOCK_PAYLOAD_MAX + 1, 10)), 0);
  EXPECT_FALSE(blk_is_have(r.st(b + 5)));
}

TEST(BlockRing, MalformedLinkMessagesAreIgnored) {
  Ring r;
  LinkGuard g;
  struct Case {
    uint8_t version;
    uint32_t carried;  // the length field is 13 + carried
  } cases[] = {{2, 100}, {0, 100}, {1, 1487}};
  for (const auto& c : cases) {
    EXPECT_EQ(store_from(&g.link, r.ch.get(), make_msg(kStart + 3, 100, c.carried, 0, c.version)),
              0);
  }
  // A 12-byte length field.
  uint8_t* m = make_msg(kStart + 3, 100, 100);
  const uint16_t twelve = 12;
  memcpy(m, &twelve, 2);
  EXPECT_EQ(store_from(&g.link, r.ch.get(), m), 0);
  EXPECT_FALSE(blk_is_have(r.st(kStart + 3)));
  EXPECT_EQ(r.blk(kStart + 3).stored, nullptr);
  EXPECT_EQ(r.ch->blocks_done, 0);
  // 1499 bytes is the largest accepted piece.
  EXPECT_EQ(store_from(&g.link, r.ch.get(), make_msg(kStart + 4, 1486, 1486)), 0);
  EXPECT_TRUE(blk_is_have(r.st(kStart + 4)));
}

TEST(BlockRing, LengthFieldMustMatchWhatArrived) {
  Ring r;
  LinkGuard g;
  uint8_t* m = make_msg(kStart + 2, 1400, 20);  // 33 bytes arrived
  const uint16_t claimed = 1413;              // but the field claims a whole block
  memcpy(m, &claimed, 2);
  free(g.link.received);
  g.link.received = m;
  g.link.received_length = 33;
  EXPECT_EQ(blk_store(&g.link, r.ch.get(), m), 0);
  EXPECT_FALSE(blk_is_have(r.st(kStart + 2)));
  EXPECT_EQ(r.blk(kStart + 2).stored, nullptr);
  EXPECT_EQ(g.link.received, m);
}

TEST(BlockRing, QueueDepthKeepsTheSendersEstimate) {
  Ring r;
  LinkGuard g;
  // (q, estimate after)
  const std::pair<uint8_t, int32_t> steps[] = {{5, 5}, {3, 4}, {3, 3}, {0, 2}, {0, 0}, {0, 0}, {7, 7}};
  uint32_t b = kStart;
  for (const auto& [q, want] : steps) {
    store_from(&g.link, r.ch.get(), make_msg(b++, 10, 10, q));
    EXPECT_EQ(g.link.outstanding, want);
    EXPECT_EQ(g.link.last_queue_depth, q);
  }
}

// --- The window

TEST(BlockRing, WindowMovesByElapsedBlocks) {
  Ring r(kRoleOrigin);
  const uint32_t ws = r.ch->window_start;
  r.ch->now = 5000 + 995;
  EXPECT_EQ(blk_window_advance(r.ch.get()), 0);
  EXPECT_EQ(r.ch->window_start, ws);
  r.ch->now = 5000 + 1500;
  EXPECT_EQ(blk_window_advance(r.ch.get()), 0);
  EXPECT_EQ(r.ch->window_start, ws + 3);
  EXPECT_EQ(r.ch->last_window_step, 5000u + 1494);
  EXPECT_EQ(r.ch->ring_offset, (ws + 3) % 112);
}

TEST(BlockRing, StartDelayAndUnknownStream) {
  Ring r;
  r.ch->window_started = 0;
  r.ch->start_delay_ms = 0;
  r.ch->now = 9000;
  EXPECT_EQ(blk_window_advance(r.ch.get()), 0);
  EXPECT_NE(r.ch->window_started, 0u);
  EXPECT_EQ(r.ch->last_window_step, 9000u);
  r.ch->stream.block_time = 0;
  r.ch->now = 20000;
  const uint32_t ws = r.ch->window_start;
  EXPECT_EQ(blk_window_advance(r.ch.get()), 0);
  EXPECT_EQ(r.ch->window_start, ws);
  EXPECT_EQ(r.ch->last_window_step, 20000u);
}

TEST(BlockRing, LeavingBlocksAreFreedAndFillFollows) {
  Ring r(kRoleOrigin);
  const uint32_t ws = r.ch->window_start;
  for (uint32_t k = 0; k < 5; ++k) blk_store(nullptr, r.ch.get(), make_msg(ws + k, 64, 64));
  uint8_t* empty = make_msg(ws + 5, 0, 0);
  blk_store(nullptr, r.ch.get(), empty);
  free(empty);
  EXPECT_EQ(r.ch->fill, 5u);
  r.ch->now = 5000 + 498 * 4;  // four blocks leave
  EXPECT_EQ(blk_window_advance(r.ch.get()), 0);
  EXPECT_EQ(r.ch->window_start, ws + 4);
  EXPECT_EQ(r.ch->fill, 1u);
  for (uint32_t k = 0; k < 4; ++k) {
    // The slots of the leaving blocks are now the window's last four.
    const uint32_t b = ws + 112 + k;
    EXPECT_EQ(r.st(b), 0);
    EXPECT_EQ(r.blk(b).stored, nullptr);
  }
  r.ch->now += 498 * 2;  // the block and the empty block leave: fill stays right
  blk_window_advance(r.ch.get());
  EXPECT_EQ(r.ch->fill, 0u);
}

TEST(BlockRing, LargeClockStepFreesAtMostTheRing) {
  Ring r;
  const uint32_t ws = r.ch->window_start;
  for (uint32_t k = 0; k < 112; ++k) blk_store(nullptr, r.ch.get(), make_msg(ws + k, 32, 32));
  EXPECT_EQ(r.ch->fill, 112u);
  const uint32_t step = 3600u * 1000u * 24u;  // a day
  r.ch->now = 5000 + step;
  EXPECT_EQ(blk_window_advance(r.ch.get()), 0);
  const uint32_t k = step / 498;
  EXPECT_EQ(r.ch->window_start, ws + k);
  EXPECT_EQ(r.ch->ring_offset, (ws + k) % 112);
  EXPECT_EQ(r.ch->fill, 0u);
  for (uint32_t i = 0; i < 112; ++i) {
    EXPECT_EQ(r.ch->status[i], 0);
    EXPECT_EQ(r.ch->blocks[i].stored, nullptr);
  }
  // A block of the new window lands where the arithmetic says.
  EXPECT_EQ(blk_store(nullptr, r.ch.get(), make_msg(ws + k + 3, 8, 8)), 0);
  EXPECT_TRUE(blk_is_have(r.ch->status[(r.ch->ring_offset + 3) % 112]));
}

TEST(BlockRing, EngineTimeSetBackDoesNotLeap) {
  Ring r;
  const uint32_t ws = r.ch->window_start;
  r.ch->now = 5000 - 1100;  // an offset correction moved the engine time back
  EXPECT_EQ(blk_window_advance(r.ch.get()), 0);
  EXPECT_EQ(r.ch->window_start, ws);
  r.ch->now += 996;
  EXPECT_EQ(blk_window_advance(r.ch.get()), 0);
  EXPECT_EQ(r.ch->window_start, ws + 2);
}

TEST(BlockRing, BlockBeingSentIsParkedAndFreedAfterItsLastByte) {
  Ring r(kRoleOrigin);
  LinkGuard g;
  r.attach(&g.link);
  const uint32_t ws = r.ch->window_start;
  uint8_t* m = make_msg(ws, 4000, 4000);
  blk_store(nullptr, r.ch.get(), m);
  blk_store(nullptr, r.ch.get(), make_msg(ws + 1, 10, 10));
  // The link is in the middle of the first block when both leave.
  g.link.request_queue.push_back(PBLKREQ{ws, 4000, 1440, m});
  r.ch->now = 5000 + 996;
  EXPECT_EQ(blk_window_advance(r.ch.get()), 0);
  ASSERT_EQ(r.ch->parked.count, 1);
  auto* parked = static_cast<PBLOCK*>(r.ch->parked.first->data);
  EXPECT_EQ(parked->number, ws);
  EXPECT_EQ(parked->stored, m);  // still readable by the pump
  EXPECT_EQ(parked->payload_length, 4000u);
  // Still sending at the next step: stays parked.
  r.ch->now += 996;
  blk_window_advance(r.ch.get());
  EXPECT_EQ(r.ch->parked.count, 1);
  // The last byte went out: freed at the next step.
  g.link.request_queue.pop_front();
  r.ch->now += 996;
  blk_window_advance(r.ch.get());
  EXPECT_EQ(r.ch->parked.count, 0);
  list_clear(&r.ch->links);
}

TEST(BlockRing, UntouchedHeadRequestIsDroppedWhenItsBlockLeaves) {
  Ring r(kRoleOrigin);
  LinkGuard g;
  r.attach(&g.link);
  const uint32_t ws = r.ch->window_start;
  uint8_t* m = make_msg(ws, 100, 100);
  blk_store(nullptr, r.ch.get(), m);
  g.link.request_queue.push_back(PBLKREQ{ws, 100, 0, m});
  r.ch->now = 5000 + 498;
  r.ch->window_step_ms = 498;
  blk_window_advance(r.ch.get());
  EXPECT_EQ(r.ch->parked.count, 0);
  EXPECT_TRUE(g.link.request_queue.empty());
  list_clear(&r.ch->links);
}

TEST(BlockRing, ReplacedRingParksTheBlockALinkIsSending) {
  Ring r;
  LinkGuard g;
  r.attach(&g.link);
  const uint32_t ws = r.ch->window_start;
  uint8_t* m = make_msg(ws + 3, 4000, 4000);
  blk_store(nullptr, r.ch.get(), m);
  blk_store(nullptr, r.ch.get(), make_msg(ws + 4, 10, 10));
  g.link.request_queue.push_back(PBLKREQ{ws + 3, 4000, 2000, m});
  r.ch->now = 498u * 3000u;
  ASSERT_EQ(blk_ring_setup(r.ch.get()), 0);  // a second stream info
  ASSERT_EQ(r.ch->parked.count, 1);
  EXPECT_EQ(static_cast<PBLOCK*>(r.ch->parked.first->data)->stored, m);
  g.link.request_queue.pop_front();
  blk_release_parked(r.ch.get());
  EXPECT_EQ(r.ch->parked.count, 0);
  list_clear(&r.ch->links);
}

TEST(BlockRing, PendingHeaderSwitchesInTheStepThatReachesIt) {
  Ring r(kRoleOrigin);
  const uint32_t ws = r.ch->window_start;
  r.ch->stream.header = static_cast<uint8_t*>(malloc(28));
  r.ch->pending_stream = r.ch->stream;
  r.ch->pending_stream.header = static_cast<uint8_t*>(calloc(1, 20));
  r.ch->pending_stream.header_length = 20;
  r.ch->pending_stream.block_start = ws + 3;
  r.ch->pending_stream.bps = 777;
  char name[] = "next";
  r.ch->pending_channel_name = name;
  r.ch->now = 5000 + 996;  // two blocks: not yet
  EXPECT_EQ(blk_window_advance(r.ch.get()), 0);
  EXPECT_NE(r.ch->pending_stream.header, nullptr);
  r.ch->now += 996;
  EXPECT_EQ(blk_window_advance(r.ch.get()), kBlkHeaderSwitched);
  EXPECT_EQ(r.ch->stream.bps, 777u);
  EXPECT_EQ(r.ch->stream.header_length, 20u);
  EXPECT_EQ(r.ch->pending_stream.header, nullptr);
  EXPECT_EQ(r.ch->channel_name, name);
  EXPECT_EQ(r.ch->pending_channel_name, nullptr);
  r.ch->channel_name = nullptr;
}

TEST(BlockRing, RingSetUpRefusesUnusableStreams) {
  struct Case {
    uint16_t ring;
    uint32_t block_time;
    int result;
  } cases[] = {{72, 498, 0}, {136, 498, 0}, {71, 498, -1}, {137, 498, -1},
               {0, 498, -1}, {112, 0, -1},  {1000, 498, -1}};
  for (const auto& c : cases) {
    auto ch = std::make_unique<PCHANNEL>();
    ch->stream.buffer_size = c.ring;
    ch->stream.block_time = c.block_time;
    ch->stream.block_start = 77;
    ch->now = 498 * 1000 + 17;
    EXPECT_EQ(blk_ring_setup(ch.get()), c.result) << c.ring << " " << c.block_time;
    EXPECT_EQ(blk_ring_init(ch.get()), c.result) << c.ring << " " << c.block_time;
    if (c.result == 0) {
      EXPECT_EQ(ch->window_start, 77u);
      EXPECT_EQ(ch->ring_offset, 77u % c.ring);
    } else {
      EXPECT_EQ(ch->status, nullptr);
    }
    blk_ring_free(ch.get());
  }
}

TEST(BlockRing, ClientSetUpTakesTheWindowFromTheEngineTime) {
  auto ch = std::make_unique<PCHANNEL>();
  ch->stream.buffer_size = 112;
  ch->stream.block_time = 498;
  ch->now = 498u * 123456u + 100u;
  ASSERT_EQ(blk_ring_setup(ch.get()), 0);
  EXPECT_EQ(ch->window_start, 123456u);
  EXPECT_EQ(ch->ring_offset, 123456u % 112);
  EXPECT_EQ(ch->last_window_step, ch->now);
  EXPECT_NE(ch->requester, nullptr);
  // A second set-up replaces the ring instead of leaking it (LSan).
  blk_store(nullptr, ch.get(), make_msg(123460, 10, 10));
  ASSERT_EQ(blk_ring_setup(ch.get()), 0);
  EXPECT_EQ(ch->fill, 0u);
  blk_ring_free(ch.get());
}

// Around the engine clock's wrap: a station's block numbers count on past
// 2^32 ms (its window moves by whole blocks), while the engine time begins
// again at 0, and 2^32 is no whole number of blocks. A client's window
// starts in the numbering of the stream's first block.
TEST(BlockRing, ClientSetUpAroundTheClockWrapTakesTheStreamsNumbering) {
  constexpr uint64_t kWrap = uint64_t(1) << 32;
  constexpr uint32_t bt = 498;
  const auto counted_on = [](uint64_t t) { return uint32_t(t / bt); };  // the station's numbering
  struct Case {
    const char* name;
    uint32_t now;          // our engine time
    uint32_t block_start;  // the stream info's first block
    uint32_t want;
  } cases[] = {
      {"far from the wrap", 498u * 123456u + 100u, 123456, 123456},
      {"60 s before the wrap", uint32_t(kWrap - 60000), counted_on(kWrap - 60000) - 1, counted_on(kWrap - 60000)},
      {"1 ms before the wrap", uint32_t(kWrap - 1), counted_on(kWrap - 1), counted_on(kWrap - 1)},
      {"at the wrap", 0, counted_on(kWrap) - 1, counted_on(kWrap)},
      {"15 s after the wrap", 15043, counted_on(kWrap + 15043) - 1, counted_on(kWrap + 15043)},
      {"40 s after, the stream a step behind", 40000, counted_on(kWrap + 40000) - 2, counted_on(kWrap + 40000)},
      {"60 s after the wrap", 60000, counted_on(kWrap + 60000), counted_on(kWrap + 60000)},
      {"a stream begun after the wrap", 15043, 15043 / bt - 1, 15043 / bt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = std::make_unique<PCHANNEL>();
    ch->stream.buffer_size = 112;
    ch->stream.block_time = bt;
    ch->stream.block_start = c.block_start;
    ch->now = c.now;
    ASSERT_EQ(blk_ring_setup(ch.get()), 0);
    EXPECT_EQ(ch->window_start, c.want);
    EXPECT_EQ(ch->ring_offset, c.want % 112);
    blk_ring_free(ch.get());
  }
}

// --- The window on the engine clock

namespace {
std::atomic<uint64_t> fake_ms{0};
uint64_t fake_source() { return fake_ms.load(); }
}  // namespace

TEST(BlockRingClock, WindowFollowsTheEngineClock) {
  fake_ms = 1'700'000'000'000ull;
  clock_set_sources(fake_source, fake_source);
  auto ch = std::make_unique<PCHANNEL>();
  ch->role = kRoleOrigin;
  ch->stream.block_time = 498;
  ch->stream.buffer_size = 112;
  ch->stream.block_start = clock_now() / 498;
  ch->window_step_ms = 996;
  ch->window_started = 9;
  ASSERT_EQ(blk_ring_init(ch.get()), 0);
  EXPECT_EQ(ch->last_window_step, clock_now());
  for (int turn = 0; turn < 3000; ++turn) {
    fake_ms += 7;
    ch->now = clock_now();
    ASSERT_EQ(blk_window_advance(ch.get()), 0);
    // The window trails the current block by less than one window step.
    const uint32_t lag = ch->now / 498 - ch->window_start;
    ASSERT_LE(lag, 2u) << turn;
    ASSERT_EQ(ch->ring_offset, ch->window_start % 112);
  }
  blk_ring_free(ch.get());
  clock_set_sources(nullptr, nullptr);
}

// An unsynchronised client takes its clock from the stream; the window must
// start from the corrected time and not leap on the next step when the
// correction moved the engine time back.
TEST(BlockRingClock, UnsyncedSetUpStartsFromTheCorrectedTime) {
  fake_ms = 1'700'000'000'000ull;
  clock_set_sources(fake_source, fake_source);
  clock_reset(0);
  clock_set_unsynced(1);
  auto local = std::make_unique<PLOCAL>();
  auto ch = std::make_unique<PCHANNEL>();
  ch->local = local.get();
  ch->stream.block_time = 498;
  ch->stream.buffer_size = 112;
  ch->now = clock_now();
  // The sender's window start lies 1.5 s behind our clock: the offset is negative.
  ch->stream.block_start = (ch->now - 1500) / 498;
  const uint32_t stream_time = ch->stream.block_start * 498;
  ASSERT_EQ(blk_ring_setup(ch.get()), 0);
  EXPECT_EQ(clock_is_unsynced(), 0);
  EXPECT_EQ(local->tsync_offset, static_cast<int32_t>(stream_time + 400 - static_cast<uint32_t>(fake_ms.load())));
  const uint32_t start = ch->window_start;
  EXPECT_EQ(start, clock_now() / 498);
  fake_ms += 20;
  ch->now = clock_now();
  blk_window_advance(ch.get());
  EXPECT_EQ(ch->window_start, start);  // no leap of millions of blocks
  fake_ms += 2000;
  ch->now = clock_now();
  blk_window_advance(ch.get());
  EXPECT_LE(ch->window_start - start, 5u);
  blk_ring_free(ch.get());
  clock_reset(0);
  clock_set_sources(nullptr, nullptr);
}

// --- Segments

namespace {
// '.' empty, 'H' held, 'S' held segment start, 's' segment start not held;
// character i is window offset i.
void paint(Ring& r, const std::string& map) {
  for (uint32_t i = 0; i < r.ch->ring_length; ++i) {
    const char c = i < map.size() ? map[i] : '.';
    uint8_t v = 0;
    if (c == 'H') v = kBlkHeld;
    if (c == 'S') v = kBlkHeld | kBlkSegmentStart;
    if (c == 's') v = kBlkSegmentStart;
    r.ch->status[blk_slot_at(r.ch.get(), i)] = v;
  }
}
std::string rep(char c, size_t n) { return std::string(n, c); }
}  // namespace

TEST(BlockRing, SegmentTableFromCompleteSegments) {
  Ring r;
  const uint32_t w = r.ch->window_start;
  paint(r, rep('.', 10) + "S" + rep('H', 9) + "S" + rep('H', 9) + "S" + ".");
  blk_segment_table_update(r.ch.get());
  ASSERT_EQ(r.ch->segment_count, 2u);
  EXPECT_EQ(r.ch->segment_table[0], w + 10);
  EXPECT_EQ(r.ch->segment_table[1], w + 20);
  EXPECT_EQ(r.ch->segment_table[2], w + 30);
  EXPECT_EQ(r.ch->media_sequence, 1);
  EXPECT_EQ(r.ch->segments_seen, 2u);
  EXPECT_EQ(r.ch->last_segment_seen, w + 20);

  // Unchanged ring: nothing changes.
  blk_segment_table_update(r.ch.get());
  EXPECT_EQ(r.ch->media_sequence, 1);
  EXPECT_EQ(r.ch->segments_seen, 2u);

  // The window moves by 10: the first segment left the scanned range; the
  // sequence number grows by the one segment that dropped out.
  r.ch->now = 5000 + 498 * 10;
  blk_window_advance(r.ch.get());
  ASSERT_EQ(r.ch->window_start, w + 10);
  ASSERT_EQ(r.ch->segment_count, 1u);
  EXPECT_EQ(r.ch->segment_table[0], w + 20);
  EXPECT_EQ(r.ch->segment_table[1], w + 30);
  EXPECT_EQ(r.ch->media_sequence, 2);
}

// Over a long run of cut blocks and window steps, each playlist sequence
// number keeps naming the same segment: media_sequence grows by exactly the
// segments that dropped out of the table.
TEST(BlockRing, MediaSequenceStaysContinuousAsTheWindowMoves) {
  Ring r(kRoleOrigin);
  std::map<int32_t, uint32_t> first_block_of;  // sequence number -> first block
  uint32_t next = r.ch->window_start;
  int checked = 0;
  for (int turn = 0; turn < 600; ++turn) {
    // The cutter keeps blocks up to 107 ahead of the window start; a segment
    // starts every 5 blocks (every 7 for a while, to vary the lengths).
    while (next - r.ch->window_start <= 107) {
      const uint32_t every = (next / 100) % 2 ? 7 : 5;
      if (next % every == 0) r.st(next) |= kBlkSegmentStart;
      blk_store(nullptr, r.ch.get(), make_msg(next, 16, 16));
      ++next;
    }
    r.ch->now += 498;
    blk_window_advance(r.ch.get());
    ASSERT_GT(r.ch->segment_count, 0u);
    for (uint32_t i = 0; i < r.ch->segment_count; ++i) {
      const int32_t seq = r.ch->media_sequence + static_cast<int32_t>(i);
      auto [it, fresh] = first_block_of.emplace(seq, r.ch->segment_table[i]);
      ASSERT_EQ(it->second, r.ch->segment_table[i]) << "sequence " << seq << " turn " << turn;
      if (!fresh) ++checked;
      // Boundaries are consecutive segment starts.
      ASSERT_TRUE(blk_is_segment_start(r.st(r.ch->segment_table[i])));
      ASSERT_LT(r.ch->segment_table[i], r.ch->segment_table[i + 1]);
    }
  }
  EXPECT_GT(checked, 1000);
  EXPECT_GT(r.ch->media_sequence, 100);
}

TEST(BlockRing, SegmentTableEdgeCases) {
  struct Case {
    std::string map;
    uint32_t count;
    uint32_t first_offset;
  } cases[] = {
      // The segment start before offset 10 is not scanned.
      {"S" + rep('H', 9) + "S" + rep('H', 9) + "S", 1, 10},
      // A hole inside the segment: incomplete.
      {rep('.', 10) + "S" + rep('H', 4) + "." + rep('H', 4) + "S", 0, 0},
      // The closing mark need not be held.
      {rep('.', 10) + "S" + rep('H', 9) + "s", 1, 10},
      // Offset s + 1 must be held; its own mark is not looked at, and the
      // segment that starts there overwrites the first one's end.
      {rep('.', 10) + "SS" + rep('H', 8) + "S", 2, 10},
      // After a complete segment an empty slot ends the scan.
      {rep('.', 10) + "S" + rep('H', 9) + "S" + rep('H', 9) + "S" + "..." + "S" + rep('H', 5) + "S",
       2, 10},
      // The closing mark lies beyond offset 100: not complete.
      {rep('.', 90) + "S" + rep('H', 10) + "S", 0, 0},
  };
  for (const auto& c : cases) {
    Ring r;
    paint(r, c.map);
    blk_segment_table_update(r.ch.get());
    EXPECT_EQ(r.ch->segment_count, c.count) << c.map;
    if (c.count) {
      EXPECT_EQ(r.ch->segment_table[0], r.ch->window_start + c.first_offset) << c.map;
    }
  }
}

// With a short ring the scan must not wrap onto the oldest slots.
TEST(BlockRing, SegmentScanStaysInsideAShortRing) {
  Ring r(kRoleClient, 72);
  // Offsets 60..71 and, wrapped, 72..76 held, a mark at offset 77 = slot of 5.
  paint(r, rep('H', 5) + "s" + rep('.', 54) + "S" + rep('H', 11));
  blk_segment_table_update(r.ch.get());
  EXPECT_EQ(r.ch->segment_count, 0u);
}

TEST(BlockRing, SegmentsSeenStopsAtTen) {
  Ring r;
  std::string map = rep('.', 10);
  for (int i = 0; i < 14; ++i) map += "S" + rep('H', 5);
  map += "S";
  paint(r, map);
  blk_segment_table_update(r.ch.get());
  EXPECT_EQ(r.ch->segments_seen, 10u);
  EXPECT_EQ(r.ch->last_segment_seen, r.ch->window_start + 10 + 9 * 6);
}

TEST(BlockRing, SegmentReady) {
  struct Case {
    std::string map;
    uint32_t offset;
    int ready;
  } cases[] = {
      {"S" + rep('H', 5) + "S", 0, 1},
      {"S" + rep('H', 39), 0, 1},
      {"S" + rep('H', 38) + ".", 0, 0},
      {"S" + rep('H', 3) + ".H" + "S", 0, 0},
      {"H" + rep('H', 40), 0, 0},
      {"s" + rep('H', 40), 0, 0},
      {rep('.', 100) + "S" + rep('H', 11), 100, 0},  // runs out of the window
  };
  for (const auto& c : cases) {
    Ring r;
    paint(r, c.map);
    EXPECT_EQ(blk_segment_ready(r.ch.get(), r.ch->window_start + c.offset), c.ready) << c.map;
  }
}

TEST(BlockRing, SegmentMapKeepsTheHundredHighest) {
  Ring r;
  for (uint32_t b = 1; b <= 150; ++b) blk_segment_map_add(r.ch.get(), b);
  blk_segment_map_add(r.ch.get(), 150);
  EXPECT_EQ(r.starts.size(), 100u);
  EXPECT_EQ(r.starts.begin()->first, 51u);
  EXPECT_EQ(r.starts[150], 2);
  Ring station(kRoleOrigin);
  blk_segment_map_add(station.ch.get(), 5);  // no map: nothing
}

TEST(BlockRing, MergedMarksAreRepairedByReportCounts) {
  struct Case {
    int32_t count_f, count_g;  // reports after the merge
    bool keep_f, keep_g;
  } cases[] = {{25, 10, true, false}, {10, 25, false, true}, {15, 10, false, false},
               {30, 25, false, false}, {21, 10, true, false}};
  for (const auto& c : cases) {
    Ring r;
    LinkGuard g;
    const uint32_t w = r.ch->window_start;
    paint(r, rep('H', 40));
    const uint32_t f = w + 20;
    r.starts[f] = c.count_f - 1;
    r.starts[f + 1] = c.count_g - 1;
    g.link.peer_window_start = w;
    g.link.peer_map.assign(112, kBlkHeld);
    g.link.peer_map_length = 112;
    g.link.peer_map[20] |= kBlkSegmentStart;
    g.link.peer_map[21] |= kBlkSegmentStart;
    blk_merge_segment_marks(&g.link, r.ch.get());
    EXPECT_EQ(blk_is_segment_start(r.st(f)) != 0, c.keep_f) << c.count_f << "/" << c.count_g;
    EXPECT_EQ(blk_is_segment_start(r.st(f + 1)) != 0, c.keep_g) << c.count_f << "/" << c.count_g;
    EXPECT_EQ(r.starts[f], c.count_f);
    EXPECT_EQ(g.link.peer_held, 112);
    EXPECT_EQ(r.ch->marks_merged, 1u);
  }
}

TEST(BlockRing, MergeTakesOnlyMarksInsideTheWindowAndLeavesTheStationsRing) {
  Ring r;
  LinkGuard g;
  const uint32_t w = r.ch->window_start;
  g.link.peer_window_start = w - 5;
  g.link.peer_map.assign(112, 0);
  g.link.peer_map[5] = kBlkSegmentStart;   // our window start: not taken
  g.link.peer_map[15] = kBlkSegmentStart;  // w + 10
  blk_merge_segment_marks(&g.link, r.ch.get());
  EXPECT_FALSE(blk_is_segment_start(r.st(w)));
  EXPECT_TRUE(blk_is_segment_start(r.st(w + 10)));

  Ring s(kRoleOrigin);
  blk_merge_segment_marks(&g.link, s.ch.get());
  EXPECT_FALSE(blk_is_segment_start(s.st(s.ch->window_start + 10)));
}

// --- Buffer maps to peers

TEST(BlockRing, CountForPeersAndMapDue) {
  Ring r;
  LinkGuard g;
  r.attach(&g.link);
  const uint32_t w = r.ch->window_start;
  r.ch->map_spacing_fast = 2;
  r.ch->map_spacing_slow = 1;
  r.ch->first_map_delay = 10;
  // No peer map yet: one is made and a map is due at once (quiet link: 2s + 1).
  EXPECT_EQ(link_map_due(&g.link, r.ch.get()), 3);
  EXPECT_EQ(g.link.peer_map.size(), 112u);
  g.link.map_new_blocks = 0;
  g.link.map_window = w;
  g.link.peer_window_start = w;
  g.link.peer_map_length = 112;
  g.link.peer_map[4] = kBlkHeld;
  blk_count_for_peers(r.ch.get(), w + 4);    // the peer has it
  blk_count_for_peers(r.ch.get(), w + 5);    // it lacks it
  blk_count_for_peers(r.ch.get(), w + 150);  // beyond its map
  blk_count_for_peers(r.ch.get(), w + 300);  // far beyond: not counted
  EXPECT_EQ(g.link.map_new_blocks, 2);
  EXPECT_EQ(link_map_due(&g.link, r.ch.get()), 2);  // c >= 2s
  g.link.map_new_blocks = 1;
  EXPECT_EQ(link_map_due(&g.link, r.ch.get()), 0);  // window has not moved 2f
  r.ch->window_start = w + 4;
  EXPECT_EQ(link_map_due(&g.link, r.ch.get()), 1);
  g.link.send_rate = 500;  // busy: s = 1
  EXPECT_EQ(link_map_due(&g.link, r.ch.get()), 1);
  g.link.map_new_blocks = 0;
  EXPECT_EQ(link_map_due(&g.link, r.ch.get()), 0);
  r.ch->window_start = w + 10;
  EXPECT_EQ(link_map_due(&g.link, r.ch.get()), 2);  // first_map_delay reached: s + 1
  r.ch->window_start = w;
  list_clear(&r.ch->links);
}

// A link we have requests open at (the station, which holds every block)
// hears of each block we get, from it or from another peer: its next buffer
// map cancels the requests for blocks we no longer need from it. Without
// requests open there, a block it holds is no news to it.
TEST(BlockRing, ALinkWithOurRequestsOpenHearsOfEachBlockWeGet) {
  struct Case {
    const char* what;
    int64_t outstanding;
    bool due;
  };
  const Case cases[] = {
      {"requests open at the link", 3, true},
      {"none open", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ring r;
    LinkGuard g;
    r.attach(&g.link);
    const uint32_t w = r.ch->window_start;
    r.ch->map_spacing_fast = 2;
    r.ch->map_spacing_slow = 1;
    r.ch->first_map_delay = 10;
    ASSERT_GT(link_map_due(&g.link, r.ch.get()), 0);
    g.link.map_new_blocks = 0;
    g.link.map_window = w;
    g.link.peer_window_start = w;
    g.link.peer_map_length = 112;
    for (uint32_t i = 0; i < 112; i++) g.link.peer_map[i] = kBlkHeld;
    g.link.outstanding = c.outstanding;
    blk_count_for_peers(r.ch.get(), w + 20);
    blk_count_for_peers(r.ch.get(), w + 21);
    EXPECT_EQ(link_map_due(&g.link, r.ch.get()) > 0, c.due);
    list_clear(&r.ch->links);
  }
}

// --- Bit maps, against hand-written bytes

TEST(BlockRingMaps, PackingsMatchHandWrittenBytes) {
  const uint8_t status[8] = {0xC0, 0x80, 0x40, 0x00, 0x80, 0x9F, 0x20, 0xC5};
  uint8_t out[16];
  memset(out, 0xEE, sizeof out);
  EXPECT_EQ(peer_map_pack_bytes(status, 0, out, 8), 8u);
  const uint8_t bytes[8] = {0xC0, 0x80, 0x40, 0x00, 0x80, 0x80, 0x00, 0xC0};
  EXPECT_EQ(memcmp(out, bytes, 8), 0);

  memset(out, 0xEE, sizeof out);
  EXPECT_EQ(peer_map_pack_2bit(status, 0, out, 8), 2u);
  EXPECT_EQ(out[0], 0xD8);  // 11 01 10 00
  EXPECT_EQ(out[1], 0x53);  // 01 01 00 11
  EXPECT_EQ(out[2], 0xEE);  // nothing written past the map

  memset(out, 0xEE, sizeof out);
  EXPECT_EQ(peer_map_pack_bits(status, 0, out, 8), 1u);
  EXPECT_EQ(out[0], 0xB3);  // slots 0, 1, 4, 5, 7
  EXPECT_EQ(out[1], 0xEE);
}

TEST(BlockRingMaps, PackingsStartAtTheWindowSlotAndWrap) {
  const uint8_t status[5] = {0x80, 0x00, 0x00, 0x40, 0xC0};
  uint8_t out[8];
  // Window order from slot 3: 0x40, 0xC0, 0x80, 0x00, 0x00.
  EXPECT_EQ(peer_map_pack_2bit(status, 3, out, 5), 2u);
  EXPECT_EQ(out[0], 0xB4);  // 10 11 01 00
  EXPECT_EQ(out[1], 0x00);
  EXPECT_EQ(peer_map_pack_bits(status, 3, out, 5), 1u);
  EXPECT_EQ(out[0], 0x06);
  EXPECT_EQ(peer_map_pack_bytes(status, 3, out, 5), 5u);
  const uint8_t bytes[5] = {0x40, 0xC0, 0x80, 0x00, 0x00};
  EXPECT_EQ(memcmp(out, bytes, 5), 0);
}

TEST(BlockRingMaps, UnpackingsMatchHandWrittenBytes) {
  const uint8_t two[2] = {0xD8, 0x53};
  uint8_t out[8];
  peer_map_unpack_2bit(two, out, 8);
  const uint8_t want2[8] = {0xC0, 0x80, 0x40, 0x00, 0x80, 0x80, 0x00, 0xC0};
  EXPECT_EQ(memcmp(out, want2, 8), 0);
  const uint8_t bits[2] = {0xB3, 0x01};
  uint8_t out9[9];
  peer_map_unpack_bits(bits, out9, 9);
  const uint8_t want1[9] = {0x80, 0x80, 0, 0, 0x80, 0x80, 0, 0x80, 0x80};
  EXPECT_EQ(memcmp(out9, want1, 9), 0);
}

TEST(BlockRingMaps, RoundTripOverRingLengths) {
  std::mt19937 rng(7);
  for (uint32_t n : {72u, 73u, 111u, 112u, 136u}) {
    std::vector<uint8_t> status(n);
    for (auto& s : status) s = static_cast<uint8_t>(rng());
    const uint32_t start = rng() % n;
    std::vector<uint8_t> packed(n), unpacked(n);
    EXPECT_EQ(peer_map_pack_2bit(status.data(), start, packed.data(), n), (n + 3) / 4);
    peer_map_unpack_2bit(packed.data(), unpacked.data(), n);
    for (uint32_t i = 0; i < n; ++i)
      ASSERT_EQ(unpacked[i], status[(start + i) % n] & 0xC0) << n << " " << i;
    EXPECT_EQ(peer_map_pack_bits(status.data(), start, packed.data(), n), (n + 7) / 8);
    peer_map_unpack_bits(packed.data(), unpacked.data(), n);
    for (uint32_t i = 0; i < n; ++i)
      ASSERT_EQ(unpacked[i], status[(start + i) % n] & 0x80) << n << " " << i;
  }
}

// --- Block buffers

// A channel carried for a long time keeps storing its blocks in the buffers
// of the blocks that left the ring, not in fresh memory each block: with
// 600 blocks of a varying size (200-300 KB, as a 4 Mbit/s channel cuts them)
// through a 72-slot ring, each written whole as its pieces would write it,
// the process takes almost no new pages once the ring has filled. (Blocks of
// that size are mapped apart by the heap, as the client's heap did, which
// saw about 125 page faults a second carrying such a channel; before, this
// took 13,900 page faults here, 190 now.)
TEST(BlockRing, BlocksReuseTheBuffersOfBlocksThatLeft) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  Ring r(kRoleClient, 72);
  LinkGuard g;
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> size(200000, 300000);
  auto carry = [&](int count) {
    for (int i = 0; i < count; ++i) {
      r.ch->now += 498;
      blk_window_advance(r.ch.get());
      const uint32_t b = r.ch->window_start + 71;
      ASSERT_EQ(store_from(&g.link, r.ch.get(), make_msg(b, size(rng), 1387)), 0);
      PBLOCK& s = r.blk(b);
      ASSERT_NE(s.stored, nullptr);
      memset(s.stored + 1400, 0x5A, s.stored_size - 1400);  // what the continuations write
    }
  };
  carry(150);  // the ring fills, and the first blocks leave
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  carry(450);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_minflt - before.ru_minflt, 1000) << "pages faulted in while carrying 450 blocks";
}

// The spare buffers: every buffer is made at the largest size a block asked
// for (in steps of kBlockBufferGrain), a spare is handed out again, and
// only buffers of that size are kept, at most kSpareBlockMax of them.
TEST(BlockRing, SpareBuffersHaveTheChannelsBlockSize) {
  PCHANNEL ch;
  uint8_t* first = blk_buffer_take(&ch, 50000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ch.block_buffer_size, 4 * kBlockBufferGrain);
  EXPECT_GE(malloc_usable_size(first), 4u * kBlockBufferGrain);
  blk_buffer_give(&ch, first);
  EXPECT_EQ(blk_buffer_take(&ch, 60000), first);  // a smaller or larger block of the same step
  blk_buffer_give(&ch, static_cast<uint8_t*>(malloc(1000)));  // a small whole block: freed
  EXPECT_EQ(ch.spare_block_count, 0u);
  uint8_t* larger = blk_buffer_take(&ch, 100000);  // the size grows: a new one
  ASSERT_NE(larger, nullptr);
  EXPECT_NE(larger, first);
  EXPECT_EQ(ch.block_buffer_size, 7 * kBlockBufferGrain);
  blk_buffer_give(&ch, first);  // made at the old size: freed
  EXPECT_EQ(ch.spare_block_count, 0u);
  blk_buffer_give(&ch, larger);
  EXPECT_EQ(blk_buffer_take(&ch, 60000), larger);  // a spare larger than asked serves
  EXPECT_EQ(ch.block_buffer_size, 7 * kBlockBufferGrain);
  blk_buffer_give(&ch, larger);
  // One outsized block does not size every later buffer: a block of less
  // than half of it starts the size anew.
  uint8_t* huge = blk_buffer_take(&ch, 2000000);
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(blk_buffer_take(&ch, 100000), larger);
  EXPECT_EQ(ch.block_buffer_size, 7 * kBlockBufferGrain);
  free(huge);
  blk_buffer_give(&ch, larger);
  for (uint32_t i = 0; i < 2 * kSpareBlockMax; ++i)
    blk_buffer_give(&ch, static_cast<uint8_t*>(malloc(ch.block_buffer_size)));
  EXPECT_EQ(ch.spare_block_count, kSpareBlockMax);
  blk_buffers_free(&ch);
  EXPECT_EQ(ch.spare_block_count, 0u);
}
