// The download scheduler on a hand-made channel: links without sockets whose
// peer maps, rates and queues the tests set directly.
#include "engine/peer/scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/window/block_ring.h"
#include "engine/window/channel.h"
#include "engine/peer/link.h"

namespace {

int fixed_random_value = 0;
int fixed_random() { return fixed_random_value; }

class SchedFixture : public ::testing::Test {
 protected:
  static constexpr uint32_t kRing = 112;

  void SetUp() override {
    sched_set_random(fixed_random);
    fixed_random_value = 0;
    ch = std::make_unique<PCHANNEL>();
    ch->role = kRoleClient;
    ch->ring_length = kRing;
    ch->window_start = 100000;
    ch->ring_offset = 7;  // slots do not start at 0
    status.assign(kRing, 0);
    requester.assign(kRing, nullptr);
    ch->status = status.data();
    ch->requester = requester.data();
    ch->stream.block_time = 500;
    ch->stream.block_size = 50000;
    ch->stream.bps = 0;  // keeps link_update_bandwidth from clearing the rates we set
    ch->marks_merged = 1;
    ch->sched_tick_ms = 150;
    ch->unrated_link_limit = 1;
    ch->jump_fill = 80;
    ch->catchup_after_ms = 25000;
    ch->catchup_margin = 30;
    ch->quick_start_fill = 50;
    ch->quick_start_ms = 8000;
    ch->link_limit_base_ms = 4000;
    ch->link_limit_max = 3;
    ch->stall_ms = 20000;
    ch->outstanding_cap = 12;
    ch->backoff = 5;
    ch->start_time = 1000;
    ch->now = 1000000;
    ch->last_ageing = ch->now;
    ch->last_backoff_change = ch->now;
    // Out of quick start: it began long ago and the fill is past its limit.
    ch->quick_start_since = 1;
    ch->fill = 60;
    ch->blocks_requested = 100;
  }

  void TearDown() override {
    while (ch->links.first) {
      PLINK* l = static_cast<PLINK*>(ch->links.first->data);
      link_detach(ch.get(), l);
      delete l;
    }
    sched_set_random(nullptr);
  }

  // A linked peer holding the window offsets in `held`.
  PLINK* add_link(uint32_t recv_rate, std::vector<uint32_t> held, uint32_t role = 2) {
    PLINK* l = new PLINK();
    l->kind = kLinkOutgoing;
    l->state = kLinkStateJoined;
    l->channel = ch.get();
    l->peer_version = 655;
    l->peer_role = role;
    l->recv_rate = recv_rate;
    l->peer_window_start = ch->window_start;
    l->peer_map_length = kRing;
    l->peer_map.assign(kRing, 0);
    for (uint32_t k : held) l->peer_map[k] = kBlkHeld;
    link_attach(ch.get(), l);
    return l;
  }

  uint8_t& slot_status(uint32_t k) { return status[blk_slot_at(ch.get(), k)]; }
  PLINK* requester_of(uint32_t k) { return requester[blk_slot_at(ch.get(), k)]; }

  std::unique_ptr<PCHANNEL> ch;
  std::vector<uint8_t> status;
  std::vector<PLINK*> requester;
};

TEST(SchedRoundOffset, Table) {
  struct Row {
    int n, limit, want;
  } rows[] = {{75, 112, 72}, {10, 112, 32}, {100, 112, 72}, {0, 112, 0},
              {-5, 112, 0},  {32, 112, 32}, {33, 112, 72}, {112, 136, 112}};
  for (const Row& r : rows)
    EXPECT_EQ(sched_round_offset(r.n, r.limit), r.want) << r.n << " " << r.limit;
}

TEST_F(SchedFixture, LinkLimitTable) {
  struct Row {
    uint32_t rate, fill;
    int32_t want;
  } rows[] = {
      {0, 70, 1},          // unrated
      {25000, 70, 2},      // t = 2000: 4000 * 13 / 20000 = 2
      {100000, 70, 3},     // t = 500: 104 capped at the maximum 3
      {1000, 70, 1},       // t = 50000: 0 becomes 1
      {40000, 70, 3},      // t = 1250: 52,000 / 12,500 = 4, capped at 3
      {100000, 85, 2},     // t = 500: 8 >= 3 gives 2
      {25000, 85, 2},      // t = 2000: 2 stays 2
      {100000, 95, 2},     // t = 500: 6 capped at 3 / 2 = 1, which becomes 2
      {50000000, 70, 3},   // t = 1: the maximum
      {4000000000u, 70, 3} // t = 0: the maximum
  };
  PLINK* l = add_link(0, {});
  for (const Row& r : rows) {
    l->recv_rate = r.rate;
    ch->fill = r.fill;
    sched_link_limit(ch.get(), l);
    EXPECT_EQ(l->outstanding_limit, r.want) << r.rate << " fill " << r.fill;
  }
}

// The Part's worked case: g = 500 x 20 = 10,000 ms, o = 2 x 50,000 x 1,000 /
// 100,000 = 1,000 ms and 1,000 + 1,666 < 10,000, so the link gets the block.
TEST_F(SchedFixture, AssignsWhenDeliveryIsWellBeforeDeadline) {
  PLINK* l = add_link(100000, {20, 60});
  l->outstanding = 1;
  l->outstanding_limit = 3;
  fixed_random_value = 0;  // a whole-ring scan
  int unrated = 0, unplaced = 0;
  int next = sched_assign(ch.get(), 20, &unrated, &unplaced);
  EXPECT_EQ(next, static_cast<int>(kRing));
  EXPECT_EQ(l->assigned, 1);  // offset 60 waits: the link took one this call
  EXPECT_EQ(slot_status(20) & kBlkAgeMask, 3);
  EXPECT_EQ(l->request_map[20], 0x80);
}

TEST_F(SchedFixture, TickRequestsRarestFirstFromTheFastestLink) {
  // Offsets 10..13 are held by both links, 14 only by the slow one.
  PLINK* fast = add_link(400000, {10, 11, 12, 13});
  PLINK* slow = add_link(100000, {10, 11, 12, 13, 14});
  ASSERT_EQ(sched_tick(ch.get()), 0);
  // A whole-ring scan gives each link one block: the rarest goes to the only
  // link that has it, the next to the link that delivers it soonest.
  EXPECT_EQ(slow->request_map[14], 0x80);
  EXPECT_EQ(requester_of(14), slow);
  EXPECT_EQ(fast->request_map[10], 0x80);
  EXPECT_EQ(fast->assigned, 1);
  EXPECT_EQ(slow->assigned, 1);
  EXPECT_EQ(fast->outstanding, 1);
  EXPECT_EQ(ch->blocks_requested, 102);
  // Later ticks request the rest, each block from one link only.
  for (int tick = 0; tick < 4; tick++) {
    ch->now += 200;
    ASSERT_EQ(sched_tick(ch.get()), 0);
  }
  for (uint32_t k = 10; k <= 14; k++) {
    EXPECT_NE(slot_status(k) & kBlkAgeMask, 0) << k;
    EXPECT_FALSE(slot_status(k) & kBlkTwice) << k;
    EXPECT_NE(requester_of(k), nullptr) << k;
  }
  EXPECT_EQ(requester_of(11), fast);  // 250 ms from the fast link beats 1,000 ms
  EXPECT_EQ(ch->blocks_requested, 105);
  // Nothing is asked of a block nobody holds.
  EXPECT_EQ(slot_status(15) & kBlkAgeMask, 0);
}

// Behind a capped station the newest blocks are held by the station alone,
// and its link is at its limit. Those blocks are the rarest, but no link can
// take them: they must not use up the call's attempts, or the blocks a peer
// holds are never asked for.
TEST_F(SchedFixture, BlocksNoHolderCanTakeDoNotUseUpTheAttempts) {
  std::vector<uint32_t> fresh;
  for (uint32_t k = 90; k < 107; k++) fresh.push_back(k);
  std::vector<uint32_t> all = fresh;
  for (uint32_t k = 40; k < 60; k++) all.push_back(k);
  PLINK* station = add_link(8000, all, 1);
  station->outstanding = 1;  // its limit at that rate
  PLINK* peer = add_link(200000, {40, 41, 42, 43});
  fixed_random_value = 0;  // a whole-ring scan
  int unrated = 0, unplaced = 0;
  sched_link_limit(ch.get(), station);
  sched_link_limit(ch.get(), peer);
  ASSERT_EQ(station->outstanding_limit, 1);
  sched_assign(ch.get(), 4, &unrated, &unplaced);
  EXPECT_EQ(station->assigned, 0);
  EXPECT_EQ(peer->assigned, 1);  // one a call
  // Once the station's link has room again, a fresh block goes to it, and
  // the peer still gets one.
  station->outstanding = 0;
  peer->assigned = 0;
  sched_assign(ch.get(), 4, &unrated, &unplaced);
  EXPECT_EQ(station->assigned, 1);
  EXPECT_EQ(peer->assigned, 1);
}

TEST_F(SchedFixture, AtTheCapItAgesButAssignsNothing) {
  PLINK* l = add_link(400000, {40, 41, 42});
  for (uint32_t k = 60; k < 72; k++) slot_status(k) = 2;  // twelve open requests
  ch->last_ageing = ch->now - 1500;
  ASSERT_EQ(sched_tick(ch.get()), 0);
  for (uint32_t k = 60; k < 72; k++) EXPECT_EQ(slot_status(k), 1) << k;
  EXPECT_EQ(l->assigned, 0);
  EXPECT_EQ(l->outstanding_limit, 3);  // limits were refreshed
  EXPECT_EQ(slot_status(40), 0);
}

TEST_F(SchedFixture, UnratedHoldersGetHeadBlocksInTheHeadPass) {
  PLINK* unrated = add_link(0, {20, 21, 22});
  int u = 0, p = 0;
  sched_assign(ch.get(), 0, &u, &p);
  EXPECT_EQ(unrated->assigned, 0);  // never placed by an assignment call
  EXPECT_GT(u, 0);
  EXPECT_GT(p, 0);
  for (uint32_t k = 0; k < kRing; k++) slot_status(k) &= ~kBlkAgeMask;
  ASSERT_EQ(sched_tick(ch.get()), 0);
  // The head pass gives the first candidate at or after the head start (16)
  // to it: one block, the unrated limit.
  EXPECT_EQ(unrated->assigned, 1);
  EXPECT_EQ(unrated->request_map[20], 0x80);
  EXPECT_EQ(slot_status(20) & kBlkAgeMask, 4);
  EXPECT_EQ(ch->play_start, ch->window_start + 20);
}

TEST_F(SchedFixture, TimeOutRaisesBackoffExceptOnSegmentStarts) {
  slot_status(30) = 1;                      // plain request about to age out
  slot_status(31) = kBlkSegmentStart | 1;  // request on a segment start
  ch->last_ageing = ch->now - 1000;
  ch->outstanding_cap = 0;  // ageing only
  ASSERT_EQ(sched_tick(ch.get()), 0);
  EXPECT_EQ(slot_status(30), 0);
  EXPECT_EQ(slot_status(31), kBlkSegmentStart);
  EXPECT_EQ(ch->blocks_timed_out, 1);
  EXPECT_EQ(ch->backoff, 9);
  EXPECT_EQ(ch->last_sched_tick, 0u);  // next tick runs at once

  // Quiet for more than two seconds: the back-off comes down by one.
  ch->now += 2100;
  ch->last_ageing = ch->now - 1000;
  ASSERT_EQ(sched_tick(ch.get()), 0);
  EXPECT_EQ(ch->backoff, 8);
}

TEST_F(SchedFixture, FarBlocksGetAgeFromDeliveryTimeAndBackoff) {
  PLINK* l = add_link(100000, {60});
  l->outstanding = 1;
  l->outstanding_limit = 3;
  l->request_map.assign(kRing, 0);
  ch->backoff = 7;
  int u = 0, p = 0;
  sched_assign(ch.get(), 60, &u, &p);
  EXPECT_EQ(slot_status(60) & kBlkAgeMask, 7);  // max(2 x 1 + 2, 7)
  ch->backoff = 20;
  slot_status(60) = 0;
  l->assigned = 0;
  sched_assign(ch.get(), 60, &u, &p);
  EXPECT_EQ(slot_status(60) & kBlkAgeMask, 10);  // capped at 10
}

TEST_F(SchedFixture, SecondRequesterMarksTheSlot) {
  PLINK* a = add_link(400000, {25});
  PLINK* b = add_link(400000, {25});
  requester[blk_slot_at(ch.get(), 25)] = a;  // a asked for it earlier
  a->outstanding_limit = 0;  // a cannot take more now
  b->request_map.assign(kRing, 0);
  b->outstanding_limit = 3;
  a->request_map.assign(kRing, 0);
  int u = 0, p = 0;
  sched_assign(ch.get(), 25, &u, &p);
  EXPECT_EQ(requester_of(25), b);
  EXPECT_TRUE(slot_status(25) & kBlkTwice);
}

// A near block whose request waits in a slow link's queue while a holder
// with room would bring it much sooner is asked of that holder too; a
// holder not twice as fast, or a block not near, leaves the request alone.
TEST_F(SchedFixture, NearRequestStuckAtASlowLinkIsAskedOfAFasterHolder) {
  struct Row {
    uint32_t offset, fast_rate;
    bool moved;
  } rows[] = {
      {30, 200000, true},   // 250 ms against the slow link's 5,000 ms
      {50, 200000, true},   // the last near offset
      {51, 200000, false},  // far: its request keeps its longer age
      {30, 15000, false},   // 3,333 ms: not half of the slow link's 5,000
  };
  for (const Row& r : rows) {
    SetUp();
    // The slow link has two blocks queued for us, the near one among them.
    PLINK* slow = add_link(20000, {r.offset});
    slow->outstanding = 2;
    PLINK* fast = add_link(r.fast_rate, {r.offset});
    slot_status(r.offset) = 5;
    requester[blk_slot_at(ch.get(), r.offset)] = slow;
    ASSERT_EQ(sched_tick(ch.get()), 0);
    EXPECT_EQ(requester_of(r.offset), r.moved ? fast : slow) << r.offset << " " << r.fast_rate;
    EXPECT_EQ(fast->request_map[r.offset], r.moved ? 0x80 : 0) << r.offset << " " << r.fast_rate;
    if (r.moved) {
      EXPECT_EQ(slot_status(r.offset), kBlkTwice | 3);
      EXPECT_EQ(fast->outstanding, 1);
    }
    TearDown();
  }
}

TEST_F(SchedFixture, NoOverflowWithHugeBlocksAndRates) {
  // (m + 1) x block_size x 1000 overflows 32 bits here; the estimate must not
  // wrap into a small value and win.
  ch->stream.block_size = 4294968;  // x 1000 wraps 32 bits to 704
  PLINK* l = add_link(1, {30});
  l->outstanding_limit = 3;
  l->request_map.assign(kRing, 0);
  int u = 0, p = 0;
  sched_assign(ch.get(), 30, &u, &p);
  EXPECT_EQ(l->assigned, 0);
  EXPECT_EQ(p, 1);
}

TEST_F(SchedFixture, QuickStartScansOneSlotPerCallFromTheHead) {
  ch->quick_start_since = 0;  // first call turns it on
  ch->start_time = ch->now - 100;
  slot_status(18) = kBlkSegmentStart;
  EXPECT_EQ(sched_quick_start(ch.get()), 1);
  EXPECT_EQ(sched_head_start(ch.get()), 18);
  EXPECT_EQ(sched_scan_length(18, ch.get()), 1);
  // After five seconds and with the fill above its limit it ends.
  ch->now += 9000;
  ch->fill = 60;
  EXPECT_EQ(sched_quick_start(ch.get()), 0);
}

// Past its 8 s the quick start goes on, below its fill limit, while the
// writer's start rule finds nowhere to begin and no player has begun: the
// lab showed the first client of a channel behind a station capped at 2x
// fetching at random over the whole window once rarest first took over, its
// player waiting 49 s for the stretch after the head segment.
TEST_F(SchedFixture, QuickStartGoesOnUntilThePlayerCanBegin) {
  ch->start_time = ch->now - 9000;
  ch->quick_start_since = ch->now - 9000;
  ch->fill = 20;
  EXPECT_EQ(sched_quick_start(ch.get()), 1) << "nothing held: nowhere to begin";
  EXPECT_TRUE(sched_quick_start_due(ch.get()));
  // A segment start at offset 30 with every block after it held up to 3 s
  // past the read-ahead limit (offset 48 + 6 blocks of 500 ms).
  slot_status(30) = kBlkHeld | kBlkSegmentStart;
  for (uint32_t k = 31; k < 53; k++) slot_status(k) = kBlkHeld;
  slot_status(32) |= kBlkSegmentStart;
  EXPECT_EQ(sched_quick_start(ch.get()), 1) << "offset 53 missing";
  slot_status(53) = kBlkHeld;
  EXPECT_EQ(sched_quick_start(ch.get()), 0) << "the player can begin at offset 30";
  EXPECT_FALSE(sched_quick_start_due(ch.get()));
  // Once a player has begun, a missing stretch does not bring it back, nor
  // does it go on past the fill limit.
  slot_status(53) = 0;
  ch->player_segment = ch->window_start + 30;
  EXPECT_EQ(sched_quick_start(ch.get()), 0);
  ch->player_segment = 0;
  ch->fill = 51;
  EXPECT_EQ(sched_quick_start(ch.get()), 0);
}

TEST_F(SchedFixture, CatchUpScansBackwardsAfterLowFill) {
  ch->fill = 40;
  ch->play_start = ch->window_start + 50;
  EXPECT_EQ(sched_scan_start(ch.get()), 50);  // first call: from the play start
  ch->now += 25000;
  EXPECT_EQ(sched_scan_start(ch.get()), static_cast<int>(kRing) - 32);
  EXPECT_EQ(ch->catchup, 1u);
  int u = 0, p = 0;
  EXPECT_EQ(sched_assign(ch.get(), 80, &u, &p), 32);
  EXPECT_EQ(sched_assign(ch.get(), 32, &u, &p), -1);
  ch->fill = 90;
  sched_scan_start(ch.get());
  EXPECT_EQ(ch->catchup, 0u);
}

}  // namespace
