/*
 * Drives the path from queued source bytes to numbered blocks: bytes are appended to a Station, a
 * stream header is captured or the ring is set up by hand, the fake clock is moved on and turn()
 * cuts what is due. The results are read back from the harness's block list, the segment entries
 * and the channel's fields. Synthetic transport streams with known times check exact cuts, while
 * FFmpeg files check the same path against real containers and are skipped without FFmpeg. The
 * fake clock, the sleep hook, last_pcr and last_random_access_pcr are globals shared by the tests,
 * so a test that depends on one sets it first. The long runs feed a paced stream for minutes of
 * simulated time and check that lists and queues stay bounded.
 */
#include "station/block_cutter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/settings.h"
#include "engine/media/stream_probe.h"
#include "engine/media/ts_packet.h"
#include "station/cutter_harness.h"
#include "station/input_queue.h"
#include "support/media_fixture.h"
#include "support/ps_stream_map.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cutter_harness::Station;
namespace mf = media_fixture;

// Takes the place of the capture's sleep function, so a capture that waits for bytes costs no real
// time.
void no_sleep(uint32_t) {}

// Puts the fake clock and the empty sleep in place around each test. Both are process-wide, so
// TearDown has to restore them or later tests in the same binary would run on a clock that stands
// still.
class Cutter : public ::testing::Test {
  protected:
    void SetUp() override {
        cutter_harness::use_fake_clock(1'700'000'000'000ull);
        // The real function has to be saved before the next line overwrites the hook; TearDown has
        // no other way to get it back.
        real_sleep_ = station_capture_sleep;
        station_capture_sleep = no_sleep;
    }
    void TearDown() override {
        station_capture_sleep = real_sleep_;
        cutter_harness::use_real_clock();
    }
    // Moves the clock by one default block time. Nothing is cut here: the cut happens on the next
    // turn(), which then finds its period over.
    static void tick(uint32_t ms = 498) { cutter_harness::fake_ms += ms; }

  private:
    void (*real_sleep_)(uint32_t) = nullptr;
};

// --- Synthetic transport streams -------------------------------------------

void header(uint8_t* p, uint32_t pid, bool pusi, uint32_t afc) {
    // Filling with 0xFF first leaves the bytes that the caller doesn't set as stuffing.
    std::memset(p, 0xFF, 188);
    p[0] = 0x47;
    // The upper bits of the PID share this byte with the payload-start flag, so PID 0x1000 with
    // the flag gives 0x50 here and 0x00 in the next byte. Nothing masks the PID, which must stay
    // below 0x2000 or it would spill into the flag bits.
    p[1] = uint8_t((pusi ? 0x40 : 0) | (pid >> 8));
    p[2] = uint8_t(pid);
    // 1 means payload only and 3 means adaptation field plus payload, giving 0x10 or 0x30. The
    // continuity counter in the low four bits stays 0 in each packet.
    p[3] = uint8_t(afc << 4);
}

// PAT -> PMT 0x1000 -> PCR PID 0x100 -> random-access packet with the PCR.
void append_point(Bytes& ts, uint64_t pcr_base, bool random_access = true) {
    uint8_t p[3][188];
    header(p[0], 0, true, 1);
    const uint8_t pat[] = {0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00, 1, 2, 3, 4};
    std::memcpy(p[0] + 4, pat, sizeof pat);
    header(p[1], 0x1000, true, 1);
    const uint8_t pmt[] = {0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00,
                           0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 1, 2, 3, 4};
    std::memcpy(p[1] + 4, pmt, sizeof pmt);
    header(p[2], 0x100, true, 3);
    // An adaptation field of seven bytes: one for the flags and six for the PCR. The flag byte
    // combines 0x40 for random access with 0x10 for a PCR being present, so a point made without
    // random access still carries its time.
    p[2][4] = 7;
    p[2][5] = uint8_t((random_access ? 0x40 : 0) | 0x10);
    p[2][6] = uint8_t(pcr_base >> 25);
    p[2][7] = uint8_t(pcr_base >> 17);
    p[2][8] = uint8_t(pcr_base >> 9);
    p[2][9] = uint8_t(pcr_base >> 1);
    // The 33-bit base is spread over four whole bytes and the top bit of this one; 0x7E sets the
    // six reserved bits and leaves the extension at 0. For a base of 90000 the bytes from p[2][6]
    // on are 0x00, 0x00, 0xAF, 0xC8, 0x7E, 0x00.
    p[2][10] = uint8_t(((pcr_base & 1) << 7) | 0x7E);
    p[2][11] = 0;
    p[2][12] = 0;
    p[2][13] = 0;
    p[2][14] = 1;
    for (auto& pk : p) ts.insert(ts.end(), pk, pk + 188);
}

// The first payload byte counts up from 0 in each call, so neighbouring packets of one run differ
// and a comparison of the cut bytes notices a lost or swapped one. Packets added by separate calls
// of one packet each are identical.
void append_filler(Bytes& ts, size_t packets) {
    uint8_t p[188];
    for (size_t i = 0; i < packets; ++i) {
        header(p, 0x100, false, 1);
        p[4] = uint8_t(i);
        ts.insert(ts.end(), p, p + 188);
    }
}

// Segment points at the given times (ms), each segment `packets` long.
Bytes stream_with_points(const std::vector<int64_t>& ms, size_t packets = 100, bool random_access = true) {
    Bytes ts;
    for (int64_t t : ms) {
        // Milliseconds become 90 kHz ticks, so 1000 ms is 90000, and the mask keeps 33 bits as a
        // real PCR does. Times past 2^33 ticks therefore wrap to small values, which the wrap
        // tests rely on.
        append_point(ts, uint64_t(t * 90) & ((uint64_t(1) << 33) - 1), random_access);
        // The point itself takes three of the segment's packets. A count below 3 would wrap the
        // unsigned subtraction to a huge number.
        append_filler(ts, packets - 3);
    }
    return ts;
}

// Copies the entries out in list order, so a test can go on comparing them whatever happens to the
// list afterwards.
std::vector<PTSSEGMENT> entries(PCHANNEL* ch) {
    std::vector<PTSSEGMENT> v;
    for (PLISTNODE* n = ch->ts_segments->first; n; n = n->next) v.push_back(*static_cast<PTSSEGMENT*>(n->data));
    return v;
}

// The ring set up by hand for a stream of the given type.
void init_ring(Station& s, uint32_t type, uint32_t packet_size = 188) {
    // Fills in the stream fields that a capture would otherwise set, so cutting can be tested
    // without a header. The block time comes from the channel, which means that a test wanting
    // another one has to give it to the Station before this call.
    PSTREAMINFO& st = s.ch->stream;
    st.stream_info_type = type;
    st.block_time = s.ch->block_time_ms;
    st.buffer_size = 112;
    st.packet_size = packet_size;
    st.block_start = s.ch->window_start;
    // ASSERT_EQ returns only from this helper. If the ring can't be made, the rest of the setup is
    // skipped but the calling test carries on after recording the failure.
    ASSERT_EQ(blk_ring_init(s.ch), 0);
    station_reset_window(s.ch);
    s.ch->stream_ptr = &s.ch->stream;
}

// --- Segment-point test ------------------------------------------------------

TEST_F(Cutter, CheckPacketStartTable) {
    Station s;
    Bytes ok;
    append_point(ok, 123456);
    Bytes no_rai;
    append_point(no_rai, 123456, false);
    Bytes bad_sync = ok;
    // Byte 376 is 2 * 188, the sync byte of the third packet. The PAT and PMT before it stay
    // intact, so the case shows that the third packet is checked as well.
    bad_sync[376] = 0x46;
    // Rotates the same three packets to PMT, PCR packet, PAT: each packet is valid, only the order
    // is wrong, and the expected answer is 0 and not the error value of a missing sync byte.
    Bytes pmt_first(ok.begin() + 188, ok.end());
    pmt_first.insert(pmt_first.end(), ok.begin(), ok.begin() + 188);
    struct Case {
        const char* name;
        const Bytes* b;
        uint32_t encapsulation;
        int64_t want;
    } cases[] = {
        {"segment point", &ok, kEncapFf, 123456},
        {"encapsulation ts: a random-access point", &ok, kEncapTs, 123456},
        {"encapsulation ts: no random access yet", &no_rai, kEncapTs, 0},
        {"no random access", &no_rai, kEncapFf, 0},
        {"no sync byte", &bad_sync, kEncapFf, -101},
        {"not a PAT first", &pmt_first, kEncapFf, 0},
    };
    for (const auto& c : cases) {
        s.ch->encapsulation = c.encapsulation;
        // This is global state from earlier checks. With encapsulation ts the time since the last
        // random-access point decides whether a point without the flag counts, so a value left by
        // the previous case could change the answer of the next.
        last_random_access_pcr = -1;
        const uint8_t* p = c.b->data();
        EXPECT_EQ(ts_check_packet_start(s.ch, p, p + 188, p + 376), c.want) << c.name;
    }
}

TEST_F(Cutter, FindSyncStartAnyOffsetAndShortInput) {
    Station s;
    Bytes ts = {1, 2, 3, 4, 5};
    append_filler(ts, 2);
    append_point(ts, 90000);
    append_filler(ts, 1);
    // The point lies behind five stray bytes and two filler packets, at 5 + 376 = 381. The fillers
    // have valid sync bytes, so the search has to look for a segment point and not for the first
    // 0x47.
    EXPECT_EQ(ts_find_sync_start(s.ch, ts.data(), 0, int32_t(ts.size())), 5 + 2 * 188);
    // Shorter than three packets and one byte: nothing, and no read past the end.
    Bytes shorter(ts.begin() + 5 + 2 * 188, ts.begin() + 5 + 5 * 188);
    EXPECT_EQ(ts_find_sync_start(s.ch, shorter.data(), 0, int32_t(shorter.size())), 0);
    EXPECT_EQ(ts_find_sync_start(s.ch, shorter.data(), 0, 100), 0);
}

// --- Segmenter table ---------------------------------------------------------

TEST_F(Cutter, SegmenterEntryTable) {
    // Each row's points are 100 packets apart, and a segment yields entries only when a later
    // point closes it, so the last point never appears in the expected list. A 2 s segment becomes
    // four entries of 25 packets. In the 1.7 s row the point at 2700 is passed over and the one at
    // 3000 closes 200 packets, giving four entries of 50. The 6 s segment becomes twelve parts:
    // 100 / 12 is 8, eleven parts take 88 packets and the last takes the other 12.
    struct Case {
        const char* name;
        std::vector<int64_t> points;
        uint32_t encapsulation;
        // Expected entries: (packets, start time); a start time marks a segment's first entry.
        std::vector<std::pair<int32_t, int32_t>> want;
        // Last in the struct because most rows leave it out. A row that sets it to false turns off
        // the flag in all of its points.
        bool random_access = true;
    } cases[] = {
        {"2-s segments in four parts", {1000, 3000, 5000}, kEncapFf,
         {{25, 1000}, {25, 0}, {25, 0}, {25, 0}, {25, 3000}, {25, 0}, {25, 0}, {25, 0}}},
        {"equal times: halves", {1000, 1000, 3000}, kEncapFf,
         {{50, 1000}, {50, 0}, {25, 1000}, {25, 0}, {25, 0}, {25, 0}}},
        {"under 1.8 s goes on", {1000, 2700, 3000}, kEncapFf, {{50, 1000}, {50, 0}, {50, 0}, {50, 0}}},
        {"25-s gaps skipped three times, then four parts", {1000, 26000, 51000, 76000, 101000}, kEncapFf,
         {{100, 1000}, {100, 0}, {100, 0}, {100, 0}}},
        {"6-s segment in twelve", {1000, 7000}, kEncapFf,
         {{8, 1000}, {8, 0}, {8, 0}, {8, 0}, {8, 0}, {8, 0}, {8, 0}, {8, 0}, {8, 0}, {8, 0}, {8, 0}, {12, 0}}},
        {"encapsulation ts: random-access points as with ff", {1000, 3000, 5000}, kEncapTs,
         {{25, 1000}, {25, 0}, {25, 0}, {25, 0}, {25, 3000}, {25, 0}, {25, 0}, {25, 0}}},
        // Without random-access flags the ts points serve once 10 s passed without one.
        {"encapsulation ts: no random access for 10 s", {1000, 3000, 11000, 13000, 15000}, kEncapTs,
         {{25, 13000}, {25, 0}, {25, 0}, {25, 0}}, false},
        {"no random access with ff: no points", {1000, 3000, 11000, 13000, 15000}, kEncapFf, {}, false},
        {"a step back of 1.5 s closes the segment", {100000, 98500, 100500}, kEncapFf,
         {{50, 100000}, {50, 0}, {25, 98500}, {25, 0}, {25, 0}, {25, 0}}},
        // A step back of more than 1.8 s (a restarted source) closes the segment.
        {"step back after 10 s", {100000, 102000, 50000, 52000}, kEncapFf,
         {{25, 100000}, {25, 0}, {25, 0}, {25, 0}, {50, 102000}, {50, 0}, {25, 50000}, {25, 0}, {25, 0}, {25, 0}}},
        {"small step back after 10 s goes on", {100000, 99000, 102000}, kEncapFf,
         {{50, 100000}, {50, 0}, {50, 0}, {50, 0}}},
    };
    for (const auto& c : cases) {
        Station s(c.encapsulation);
        const Bytes ts = stream_with_points(c.points, 100, c.random_access);
        ts_segment_by_pes(s.ch, ts.data(), 0, int32_t(ts.size()));
        const auto got = entries(s.ch);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        // Positions are checked relative to the first entry, since points skipped at the start may
        // put it anywhere in the stream. From there each entry has to begin where the one before
        // it ended, so a gap or an overlap fails even when the lengths are right.
        int32_t offset = got.empty() ? 0 : got[0].offset;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].offset, offset) << c.name << " #" << i;
            EXPECT_EQ(got[i].length, c.want[i].first * 188) << c.name << " #" << i;
            EXPECT_EQ(got[i].start_time, c.want[i].second) << c.name << " #" << i;
            EXPECT_EQ(got[i].segment_start, c.want[i].second != 0 ? 1 : 0) << c.name << " #" << i;
            offset += got[i].length;
        }
    }
}

TEST_F(Cutter, SegmentTimesKeepRisingAcrossThePcrWrap) {
    Station s;
    const int64_t wrap_ms = (int64_t(1) << 33) / 90;  // 95,443,717 ms
    // The last two times lie behind the wrap. For wrap_ms + 1000 the stream carries 89,938 ticks,
    // far below the value before it, yet the segment times must still be 2000 ms apart.
    const Bytes ts = stream_with_points({wrap_ms - 3000, wrap_ms - 1000, wrap_ms + 1000, wrap_ms + 3000});
    ts_segment_by_pes(s.ch, ts.data(), 0, int32_t(ts.size()));
    std::vector<int32_t> starts;
    for (const auto& e : entries(s.ch))
        if (e.start_time) starts.push_back(e.start_time);
    // Four points close three segments, so there are three start times.
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[1] - starts[0], 2000);
    EXPECT_EQ(starts[2] - starts[1], 2000);
    EXPECT_GT(last_pcr, int64_t(1) << 33);
}

// --- Cutting -----------------------------------------------------------------

TEST_F(Cutter, NumbersBlocksByTheClockAndMarksSegmentStarts) {
    Station s;
    // The ring must exist before the first turn, and this call also sets next_cut_block, from
    // which the expected numbers are counted.
    init_ring(s, kStreamTs);
    const uint32_t first = s.ch->window_start + 107;
    EXPECT_EQ(s.ch->next_cut_block, first);
    const Bytes ts = stream_with_points({1000, 3000, 5000, 7000});
    s.append(ts);
    for (int i = 0; i < 8; ++i) {
        // Called with the clock where the previous cut left it. If it cut too early, the count of
        // eight blocks after the loop would be wrong.
        s.turn();  // the period has not passed: nothing
        tick();
        ASSERT_EQ(s.turn(), 0);
    }
    ASSERT_EQ(s.blocks.size(), 8u);
    for (size_t i = 0; i < s.blocks.size(); ++i) {
        EXPECT_EQ(s.blocks[i].number, first + i);
        EXPECT_EQ(s.blocks[i].payload.size(), 25u * 188) << i;
        // Each 2 s segment gives four entries and each cut takes one, so blocks 0 and 4 begin
        // segments. The eight blocks together hold two segments, 200 of the 400 packets appended.
        EXPECT_EQ(s.blocks[i].segment_start, i % 4 == 0) << i;
    }
    EXPECT_EQ(s.concatenated(), Bytes(ts.begin(), ts.begin() + 200 * 188));
    EXPECT_EQ(s.ch->last_segment_block, first + 4);
}

TEST_F(Cutter, CountTwoSharesAnEntry) {
    Station s;
    // 996 / 498 gives two blocks for each cut, so a single entry has to be shared out between
    // them.
    s.ch->cut_period_ms = 996;  // twice the block time
    init_ring(s, kStreamTs);
    Bytes ts = stream_with_points({1000}, 3);
    s.append(ts);
    // One point alone closes no segment, so the entry is made by hand: offset 0, three packets,
    // start time 1000, marked as a segment start.
    const PTSSEGMENT e{0, 3 * 188, 1000, 1};
    list_push(s.ch->ts_segments, &e, sizeof e, LIST_COPY | LIST_BACK);
    tick(996);
    ASSERT_EQ(s.turn(), 0);
    ASSERT_EQ(s.blocks.size(), 2u);
    // Three packets over two blocks: 3 / 2 gives one packet for the first block and the last one
    // takes the remaining two. The segment mark belongs to the first block only, as that is where
    // the point lies.
    EXPECT_EQ(s.blocks[0].payload.size(), 188u);
    EXPECT_EQ(s.blocks[1].payload.size(), 376u);
    EXPECT_TRUE(s.blocks[0].segment_start);
    EXPECT_FALSE(s.blocks[1].segment_start);
    EXPECT_EQ(s.blocks[1].number, s.blocks[0].number + 1);
}

// An entry that claims more than the queue holds (the queue was taken by a
// header capture after the entry was made) shares out only the queued bytes.
TEST_F(Cutter, EntryLongerThanTheQueueSharesOnlyQueuedBytes) {
    Station s;
    s.ch->cut_period_ms = 996;  // twice the block time
    init_ring(s, kStreamTs);
    Bytes ts = stream_with_points({1000}, 3);
    s.append(ts);
    // Claims 18,800 bytes while the queue holds 564. The expected blocks are the same as for an
    // entry of the right length, and the queue must end empty and not negative.
    const PTSSEGMENT e{0, 100 * 188, 1000, 1};
    list_push(s.ch->ts_segments, &e, sizeof e, LIST_COPY | LIST_BACK);
    tick(996);
    ASSERT_EQ(s.turn(), 0);
    ASSERT_EQ(s.blocks.size(), 2u);
    EXPECT_EQ(s.blocks[0].payload.size(), 188u);
    EXPECT_EQ(s.blocks[1].payload.size(), 376u);
    EXPECT_EQ(s.concatenated(), ts);
    EXPECT_EQ(s.queued(), 0);
}

TEST_F(Cutter, MoreThan200BlocksWithoutSegmentStartStops) {
    Station s;
    init_ring(s, kStreamTs);
    Bytes ts = stream_with_points({1000}, 3);
    s.append(ts);
    const PTSSEGMENT e{0, 3 * 188, 1000, 1};
    list_push(s.ch->ts_segments, &e, sizeof e, LIST_COPY | LIST_BACK);
    tick();
    ASSERT_EQ(s.turn(), 0);
    // The first cut marks this block as a segment start, and the limit is counted from it. Nothing
    // is appended from here on, so the later blocks carry no mark.
    const uint32_t marked = s.ch->last_segment_block;
    int r = 0, cuts = 0;
    // The bound of 400 only ends the loop if the limit never takes effect. The whole run of 202
    // cuts lasts about 100.6 s, which is below the 120 s without input that would stop the channel
    // for another reason.
    while (r == 0 && cuts < 400) {
        tick();
        r = s.turn();
        ++cuts;
    }
    EXPECT_EQ(r, kCutNoMemory);
    EXPECT_EQ(cuts, 201);
    // 200 cuts succeed after the marked block and bring next_cut_block to marked + 201. The 201st
    // fails and does not move it.
    EXPECT_EQ(s.ch->next_cut_block - marked, 201u);
}

TEST_F(Cutter, NoInputFor120SecondsStops) {
    Station s;
    init_ring(s, kStreamTs);
    const uint64_t start = cutter_harness::fake_ms;
    int r = 0;
    // No segment has ever started here, so the limit on blocks without a segment start must not
    // end the run although more than 200 periods pass. At 498 ms a tick, 240 ticks reach 119,520
    // ms and the 241st reaches 120,018 ms, the first time past 120 s; the upper bound below leaves
    // room for one period.
    while (r == 0 && cutter_harness::fake_ms - start < 200000) {
        tick();
        r = s.turn();
    }
    EXPECT_EQ(r, kCutNoInput);
    EXPECT_EQ(s.ch->stopped, 1);
    EXPECT_GT(cutter_harness::fake_ms - start, 120000u);
    EXPECT_LE(cutter_harness::fake_ms - start, 120498u);
    // Every block before was an empty block, held without payload.
    for (const auto& b : s.blocks) EXPECT_TRUE(b.payload.empty());
}

// ASF data packets of `size` bytes (length-type flags 0, property flags 0x5D).
Bytes asf_packets(size_t count, uint32_t size, uint8_t fill) {
    // A size under five bytes would write past the packet. The packets of one run are identical,
    // so a test tells runs apart by the fill byte but can't see two packets of the same run
    // swapped.
    Bytes b;
    for (size_t i = 0; i < count; ++i) {
        Bytes p(size, fill);
        p[0] = 0x82;
        p[1] = p[2] = p[3] = 0;
        p[4] = 0x5D;
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

TEST_F(Cutter, AsfCutsWholePackets) {
    Station s;
    init_ring(s, kStreamAsf1, 1000);
    Bytes q = asf_packets(4, 1000, 0x11);
    q.resize(3500);  // three and a half packets
    s.append(q);
    tick();
    ASSERT_EQ(s.turn(), 0);
    ASSERT_EQ(s.blocks.size(), 1u);
    // No segment entries are needed for ASF: the cut takes as many whole packets as are queued, 3
    // of 3.5 here, and the half packet waits for the rest of its bytes.
    EXPECT_EQ(s.blocks[0].payload, Bytes(q.begin(), q.begin() + 3000));
    EXPECT_EQ(s.queued(), 500);

    // Bytes that are not a run of packets are skipped up to the next start.
    Station t;
    init_ring(t, kStreamAsf2, 1000);
    Bytes junk = {9, 9, 9, 9, 9, 9, 9};
    Bytes good = asf_packets(2, 1000, 0x22);
    junk.insert(junk.end(), good.begin(), good.end());
    t.append(junk);
    // Two blocks for one cut, so the two good packets are shared one to each. The seven stray
    // bytes in front appear in neither block and are gone from the queue.
    t.ch->cut_period_ms = 996;
    tick(996);
    ASSERT_EQ(t.turn(), 0);
    ASSERT_EQ(t.blocks.size(), 2u);
    EXPECT_EQ(t.blocks[0].payload, Bytes(good.begin(), good.begin() + 1000));
    EXPECT_EQ(t.blocks[1].payload, Bytes(good.begin() + 1000, good.end()));
    EXPECT_EQ(t.queued(), 0);
}

TEST_F(Cutter, AsfPacketSizeZeroCutsNothing) {
    Station s;
    init_ring(s, kStreamAsf1, 0);
    s.append(asf_packets(2, 1000, 0x11));
    tick();
    EXPECT_EQ(s.turn(), 0);
    // Without a packet size there is no unit to cut at, yet the period is over. A block still goes
    // out, numbered but empty, and the turn reports no error.
    ASSERT_EQ(s.blocks.size(), 1u);
    EXPECT_TRUE(s.blocks[0].payload.empty());
}

TEST_F(Cutter, InputQueueCapStopsWithoutDroppingBytes) {
    Station s;
    // Chunks of 1 MiB fill the queue exactly, so the cap has to be a multiple of this size for the
    // sums below to match. An append is taken whole or refused whole: the refused one sets the
    // stop code and leaves the queue at the cap.
    const Bytes chunk(1 << 20, 0x47);
    int appended = 0;
    while (input_queue_append(s.ch, chunk.data(), chunk.size()) > 0) ++appended;
    EXPECT_EQ(int64_t(appended) * int64_t(chunk.size()), int64_t(SETTINGS_INPUT_QUEUE_CAP));
    EXPECT_EQ(s.queued(), SETTINGS_INPUT_QUEUE_CAP);
    EXPECT_EQ(s.ch->stop_code, kStopInputQueueFull);
    EXPECT_EQ(s.ch->stopped, 1);
    EXPECT_EQ(s.ch->quit, 1);
}

// --- Header capture ----------------------------------------------------------

TEST_F(Cutter, CaptureTimesOutWithStopCode) {
    Station s(kEncapPs);
    s.append(Bytes(60000, 0));  // no pack header
    EXPECT_EQ(s.capture(), -1);
    EXPECT_EQ(s.ch->stop_code, kStopNoHeader);
    EXPECT_EQ(s.ch->quit, 1);

    Station t;
    t.append(Bytes(20, 0x47));  // fewer than 33 bytes in time: the same error stop
    EXPECT_EQ(t.capture(), -1);
    EXPECT_EQ(t.ch->stop_code, kStopNoHeader);
    EXPECT_EQ(t.ch->quit, 1);

    Station u;  // a capture that the flags end is no error of its own
    // Set before the capture begins. The result is still -1, so a caller has to look at stop_code
    // to tell a requested end from a missing header.
    u.ch->quit = 1;
    EXPECT_EQ(u.capture(), -1);
    EXPECT_EQ(u.ch->stop_code, 0);
}

TEST_F(Cutter, CaptureKindsFromRealFiles) {
    SKIP_WITHOUT_FFMPEG();
    const std::string ts = mf::h264_aac_ts("cap.ts", 4);
    const std::string asf = mf::make("cap.asf", mf::video_src(2) + mf::audio_src(2) +
                                                    "-c:v wmv2 -b:v 300k -c:a wmav2 -b:a 64k -f asf");
    const std::string rm = mf::make("cap.rm", mf::video_src(2) + mf::audio_src(2, 44100) + "-c:v rv20 -c:a ac3 -f rm");
    const std::string mp3 = mf::make("cap.mp3", mf::audio_src(2, 44100) + "-c:a libmp3lame -b:a 128k");
    ASSERT_FALSE(ts.empty() || asf.empty() || rm.empty() || mp3.empty());
    struct Case {
        std::string path;
        // A packet size of 0 means that it is not compared, as for RealMedia. For MPEG audio it is
        // the bits of one 26 ms frame: 128000 * 26 / 1000 = 3328.
        uint32_t encapsulation, type, packet_size;
    } cases[] = {
        {ts, kEncapFf, kStreamTs, 188},
        {asf, 0, kStreamAsf1, 3200},
        {rm, 0, kStreamRm1, 0},
        {mp3, 0, kStreamOther, 128000 * 26 / 1000},
    };
    for (const auto& c : cases) {
        Station s(c.encapsulation);
        const Bytes file = mf::read_file(c.path);
        s.append(file);
        ASSERT_EQ(s.capture(), 0) << c.path;
        const PSTREAMINFO& st = s.ch->stream;
        EXPECT_EQ(st.stream_info_type, c.type) << c.path;
        if (c.packet_size) {
            EXPECT_EQ(st.packet_size, c.packet_size) << c.path;
        }
        EXPECT_GT(st.bps, 0u) << c.path;
        EXPECT_EQ(st.block_time, 498u);
        EXPECT_EQ(st.buffer_size, 112u);
        EXPECT_EQ(st.buffer_ratio, 100u);
        // The bytes that arrive in one block time: 128000 bit/s is 16000 bytes a second, which
        // gives 7968 bytes for 498 ms. The product is formed in 64 bits because high bit rates
        // would overflow 32.
        EXPECT_EQ(st.block_size, uint32_t(uint64_t(498) * (st.bps / 8) / 1000)) << c.path;
        EXPECT_EQ(s.ch->ring_length, 112u);
        ASSERT_NE(st.header, nullptr);
        const Bytes rest = s.queue_bytes();
        // The number of bytes that the capture took from the queue. For ASF and RealMedia this
        // must equal the header length, so that cutting begins with the first media packet.
        const size_t removed = file.size() - rest.size();
        switch (c.type) {
            case kStreamTs: {
                PTSHEADER h;
                ASSERT_EQ(ts_header_load(st.header, st.header_length, &h), 0);
                EXPECT_EQ(h.pcr_pid, 256u);
                EXPECT_EQ(removed % 188, 0u);  // the queue stays on a packet boundary
                // The capture of a transport stream reads on through the whole packets it finds
                // and leaves less than one, unlike the other kinds, which keep their media bytes
                // queued.
                EXPECT_LT(rest.size(), 188u);
                EXPECT_EQ(st.block_start, s.ch->window_start);
                break;
            }
            case kStreamAsf1:
                EXPECT_EQ(st.header_length, removed);
                EXPECT_TRUE(encap_asf_is_packets(rest.data(), rest.size(), 3200));
                EXPECT_EQ(st.bps, encap_asf_max_bitrate(st.header, st.header_length));
                break;
            case kStreamRm1:
                EXPECT_EQ(st.header_length, removed);
                EXPECT_EQ(Bytes(st.header, st.header + 4), Bytes({'.', 'R', 'M', 'F'}));
                EXPECT_EQ(rest[0], 0);  // the first media packet: version 0
                EXPECT_EQ(st.block_start, s.ch->next_cut_block);
                EXPECT_EQ(st.bps, encap_rm_prop_bitrate(encap_rm_find_prop(st.header, st.header_length)));
                break;
            case kStreamOther:
                EXPECT_EQ(st.header_length, 4u);
                EXPECT_EQ(st.bps, 128000u);
                EXPECT_EQ(rest[0], 0xFF);
                EXPECT_TRUE(encap_mp3_is_frame(rest.data()));
                break;
        }
    }
}

TEST_F(Cutter, AsfHeaderWithPacketSizeZeroIsRefused) {
    SKIP_WITHOUT_FFMPEG();
    const std::string asf = mf::make("cap.asf", mf::video_src(2) + mf::audio_src(2) +
                                                    "-c:v wmv2 -b:v 300k -c:a wmav2 -b:a 64k -f asf");
    ASSERT_FALSE(asf.empty());
    Bytes file = mf::read_file(asf);
    const uint8_t* fp = encap_asf_find_file_props(file.data(), file.size());
    ASSERT_NE(fp, nullptr);
    // The file properties object has 92 bytes in front of its minimum packet size: 16 + 8 for the
    // object's id and size, 16 for the file id, seven fields of 8 bytes from file size to preroll
    // less one already merged, and 4 for flags.
    const size_t at = size_t(fp - file.data()) + 92;
    std::memset(file.data() + at, 0, 4);  // minimum data packet size 0
    Station s(0);
    s.append(file);
    EXPECT_EQ(s.capture(), -1);  // nothing to cut by: refused at once
    EXPECT_EQ(s.ch->stream.header, nullptr);
    // A refused capture leaves the queue as it was and stores no header.
    EXPECT_EQ(s.queued(), int32_t(file.size()));
}

TEST_F(Cutter, CaptureOfProgramStreamWithMap) {
    SKIP_WITHOUT_FFMPEG();
    const std::string path = mf::make("cap.vob", mf::video_src(6) + mf::audio_src(6) +
                                                     "-c:v mpeg2video -b:v 800k -c:a mp2 -b:a 128k "
                                                     "-muxrate 1200000 -f vob");
    ASSERT_FALSE(path.empty());
    Bytes b = mf::read_file(path);
    const Bytes psm = {0x00, 0x00, 0x01, 0xBC, 0x00, 0x12, 0x80, 0x01, 0x00, 0x00, 0x00, 0x08,
                       0x02, 0xE0, 0x00, 0x00, 0x03, 0xC0, 0x00, 0x00, 0x0D, 0xE8, 0xD7, 0x9E};
    // Finds the place behind the first pack header, 14 bytes plus the stuffing counted in the low
    // three bits of byte 13. The next line steps over the system header, 6 bytes plus its 16-bit
    // length. This relies on the file beginning with exactly these two, as FFmpeg's vob output
    // does.
    size_t at = 14 + (b[13] & 7);
    at += 6 + ((size_t(b[at + 4]) << 8) | b[at + 5]);
    b.insert(b.begin() + long(at), psm.begin(), psm.end());
    Station s(kEncapPs);
    s.append(b);
    ASSERT_EQ(s.capture(), 0);
    EXPECT_EQ(s.ch->stream.stream_info_type, kStreamPs);
    // The bit rate is the one given to the muxer with -muxrate, not a measured one.
    EXPECT_EQ(s.ch->stream.bps, 1200000u);
    EXPECT_EQ(s.ch->stream.packet_size, 1024u);
    EXPECT_EQ(s.ch->stream.header_length, 20u);
    EXPECT_EQ(s.queued(), 0);
}

// A capture that gives up says in one line what the stream lacks.
TEST_F(Cutter, CaptureThatGivesUpSaysWhy) {
    SKIP_WITHOUT_FFMPEG();
    const std::string vob = mf::make("nomap.vob", mf::video_src(4) + mf::audio_src(4) +
                                                      "-c:v mpeg2video -b:v 800k -c:a mp2 -b:a 128k "
                                                      "-muxrate 1200000 -f vob");
    ASSERT_FALSE(vob.empty());
    const struct {
        int32_t encapsulation;
        Bytes bytes;
        const char* why;
    } cases[] = {
        {kEncapPs, mf::read_file(vob), "MPEG-PS packs but no program stream map"},  // ffmpeg's DVD form
        {kEncapPs, Bytes(60000, 0), "no MPEG-PS pack header"},
        {kEncapTs, Bytes(60000, 0x47), "no MPEG-TS program tables"},
        {kEncapTs, Bytes(20, 0x47), "fewer than 33 bytes of the source arrived"},
    };
    for (const auto& c : cases) {
        Station s(c.encapsulation);
        s.append(c.bytes);
        testing::internal::CaptureStdout();
        const int r = s.capture();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, -1) << c.why;
        EXPECT_EQ(s.ch->stop_code, kStopNoHeader) << c.why;
        const std::string head = "Stream header not captured within " + std::to_string(s.ch->source_timeout_s) + " s: ";
        const size_t at = out.find(head);
        ASSERT_NE(at, std::string::npos) << out;
        // Compares only the start of the text behind the head, so a message may carry further
        // details after the expected words.
        EXPECT_EQ(out.compare(at + head.size(), strlen(c.why), c.why), 0) << out;
        EXPECT_EQ(out.find(head, at + 1), std::string::npos) << "one line only: " << out;
    }
}

TEST_F(Cutter, RecaptureOfAsfHeaderWaitsInPendingStream) {
    SKIP_WITHOUT_FFMPEG();
    const std::string asf = mf::make("cap.asf", mf::video_src(2) + mf::audio_src(2) +
                                                    "-c:v wmv2 -b:v 300k -c:a wmav2 -b:a 64k -f asf");
    ASSERT_FALSE(asf.empty());
    const Bytes file = mf::read_file(asf);
    Station s(0);
    s.append(file);
    ASSERT_EQ(s.capture(), 0);
    // Emptying the queue puts the next file's header at its very front, where the second capture
    // looks for it.
    input_queue_clear(s.ch);  // the cutter took the first file's packets
    s.append(file);           // the next file begins
    const uint32_t window = s.ch->window_start;
    const int32_t before = s.queued();
    // Captured into a record of its own, so the blocks being cut can keep to the header in force.
    // The window must not be reset either, or the numbers of the running channel would jump.
    ASSERT_EQ(station_capture_header(s.ch, &s.ch->pending_stream, 0), 0);
    s.ch->pending_stream.block_start = s.ch->next_cut_block;
    EXPECT_EQ(s.ch->pending_stream.stream_info_type, kStreamAsf1);
    EXPECT_EQ(s.ch->window_start, window);  // no reset
    EXPECT_EQ(uint32_t(before - s.queued()), s.ch->pending_stream.header_length);
}

// The same file opened again gives the header in force: no switch. Another
// file's header, or one changed in a single byte, length or field, is one.
TEST_F(Cutter, RecaptureOfTheSameFileIsTheHeaderInForce) {
    SKIP_WITHOUT_FFMPEG();
    const std::string kAsf = "-c:v wmv2 -b:v 300k -c:a wmav2 -b:a 64k -f asf";
    const std::string one = mf::make("same1.asf", mf::video_src(2) + mf::audio_src(2) + kAsf);
    const std::string other = mf::make("same2.asf", mf::video_src(2) + mf::audio_src(2) +
                                                        "-c:v wmv2 -b:v 200k -c:a wmav2 -b:a 64k -f asf");
    ASSERT_FALSE(one.empty() || other.empty());
    Station s(0);
    s.append(mf::read_file(one));
    ASSERT_EQ(s.capture(), 0);
    // Captures into the caller's record, whose header buffer then belongs to the test and is
    // released with std::free at the end.
    const auto recapture = [&](const std::string& path, PSTREAMINFO* rec) {
        input_queue_clear(s.ch);
        s.append(mf::read_file(path));
        return station_capture_header(s.ch, rec, 0);
    };
    PSTREAMINFO again{}, changed{};
    ASSERT_EQ(recapture(one, &again), 0);
    ASSERT_EQ(recapture(other, &changed), 0);
    EXPECT_TRUE(station_header_same(s.ch->stream, again));
    EXPECT_FALSE(station_header_same(s.ch->stream, changed));

    struct Case {
        const char* what;
        void (*change)(PSTREAMINFO*);
        bool same;
    } cases[] = {
        {"unchanged", [](PSTREAMINFO*) {}, true},
        {"last byte", [](PSTREAMINFO* r) { r->header[r->header_length - 1] ^= 1; }, false},
        {"first byte", [](PSTREAMINFO* r) { r->header[0] ^= 0x80; }, false},
        {"shorter", [](PSTREAMINFO* r) { r->header_length -= 1; }, false},
        {"type", [](PSTREAMINFO* r) { r->stream_info_type = kStreamAsf2; }, false},
        {"packet size", [](PSTREAMINFO* r) { r->packet_size += 1; }, false},
        {"measured bit rate", [](PSTREAMINFO* r) { r->bps += 8; }, true},
        {"no header", [](PSTREAMINFO* r) { r->header_length = 0; std::free(r->header); r->header = nullptr; }, false},
    };
    for (const Case& c : cases) {
        // The assignment copies the header pointer too, so the copy needs its own buffer before a
        // case changes it. Otherwise the change would reach `again` and spoil the rows after it.
        PSTREAMINFO copy = again;
        copy.header = static_cast<uint8_t*>(std::malloc(again.header_length));
        std::memcpy(copy.header, again.header, again.header_length);
        c.change(&copy);
        EXPECT_EQ(station_header_same(s.ch->stream, copy), c.same) << c.what;
        // Compared both ways round, so that a shorter or missing header is noticed on either side.
        EXPECT_EQ(station_header_same(copy, s.ch->stream), c.same) << c.what;
        // The "no header" case has already freed its buffer and set the pointer to null, which
        // makes this call do nothing.
        std::free(copy.header);
    }
    std::free(again.header);
    std::free(changed.header);
}

// Which re-captures of the same file go on without a switch: ASF and
// RealMedia (the file source keeps their clocks rising) and MPEG audio (no
// clock). RealMedia used to stay a switch.
TEST_F(Cutter, RecaptureOfTheSameFileGoesOnByKind) {
    SKIP_WITHOUT_FFMPEG();
    struct Case {
        std::string path;
        bool goes_on;
    } cases[] = {
        {mf::make("cap.asf", mf::video_src(2) + mf::audio_src(2) + "-c:v wmv2 -b:v 300k -c:a wmav2 -b:a 64k -f asf"), true},
        {mf::make("cap.mp3", mf::audio_src(2, 44100) + "-c:a libmp3lame -b:a 128k"), true},
        {mf::make("cap.rm", mf::video_src(2) + mf::audio_src(2, 44100) + "-c:v rv20 -c:a ac3 -f rm"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_FALSE(c.path.empty());
        const Bytes file = mf::read_file(c.path);
        Station s(0);
        s.append(file);
        ASSERT_EQ(s.capture(), 0);
        input_queue_clear(s.ch);
        s.append(file);
        PSTREAMINFO again{};
        ASSERT_EQ(station_capture_header(s.ch, &again, 0), 0);
        EXPECT_TRUE(station_header_same(s.ch->stream, again));
        EXPECT_EQ(station_recapture_goes_on(s.ch->stream, again), c.goes_on);
        std::free(again.header);
    }
}

// --- A real stream through capture and cutter ---------------------------------

struct KeyFrame {
    // Offset in the file of the packet in which the keyframe begins, as ffprobe gives it.
    int64_t pos;
    double dts;
};

std::vector<KeyFrame> keyframes(const std::string& path) {
    const std::string out = mf::capture("ffprobe -v error -select_streams v -show_entries packet=pos,dts_time,flags "
                                        "-of csv=p=0 '" + path + "'");
    std::vector<KeyFrame> keys;
    size_t p = 0;
    while (p < out.size()) {
        size_t nl = out.find('\n', p);
        // On a last line without a line break nl is npos, and the length nl - p then simply
        // reaches to the end of the text.
        const std::string line = out.substr(p, nl - p);
        p = nl == std::string::npos ? out.size() : nl + 1;
        if (line.find(",K") == std::string::npos) continue;
        // dts_time,pos,flags
        const size_t c1 = line.find(',');
        const size_t c2 = line.find(',', c1 + 1);
        // A line such as "1.480000,564,K__" gives position 564 and time 1.48. A keyframe without a
        // numeric position or time would make the conversion throw and fail the test.
        keys.push_back({std::stoll(line.substr(c1 + 1, c2 - c1 - 1)), std::stod(line.substr(0, c1))});
    }
    return keys;
}

TEST_F(Cutter, RealStreamBlocksAreTheSourceWithMarksAtKeyframes) {
    SKIP_WITHOUT_FFMPEG();
    const std::string path = mf::h264_aac_ts("cut12.ts", 12, 50);
    ASSERT_FALSE(path.empty());
    const Bytes file = mf::read_file(path);
    Station s;

    // The first third arrives before the capture, the rest paced over the cuts.
    size_t fed = file.size() / 4;
    s.append(file.data(), fed);
    ASSERT_EQ(s.capture(), 0);
    // What the capture used up. The cutter can't return these bytes, so the search for the blocks'
    // place in the file begins behind them.
    const size_t consumed = fed - size_t(s.queued());
    const uint32_t first_block = s.ch->next_cut_block;
    EXPECT_EQ(first_block, s.ch->window_start + 107);
    const size_t step = file.size() / 20;
    for (int i = 0; i < 40; ++i) {
        if (fed < file.size()) {
            const size_t n = std::min(step, file.size() - fed);
            s.append(file.data() + fed, n);
            fed += n;
        }
        tick();
        ASSERT_EQ(s.turn(), 0) << i;
    }
    const Bytes all = s.concatenated();
    ASSERT_GT(all.size(), file.size() / 3);
    // One contiguous run of the source, from a segment point on.
    auto at = std::search(file.begin() + long(consumed), file.end(), all.begin(), all.begin() + 564);
    ASSERT_NE(at, file.end());
    const size_t origin = size_t(at - file.begin());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), file.begin() + long(origin)));

    // Blocks numbered one by one from the first; marks where ffprobe sees keyframes.
    const auto keys = keyframes(path);
    std::set<int64_t> key_pos;
    for (const auto& k : keys) key_pos.insert(k.pos);
    size_t offset = origin;
    std::vector<double> mark_times;
    size_t keys_in_range = 0;
    for (const auto& k : keys)
        if (size_t(k.pos) >= origin + 376 && size_t(k.pos) < origin + all.size()) ++keys_in_range;
    for (size_t i = 0; i < s.blocks.size(); ++i) {
        const auto& b = s.blocks[i];
        EXPECT_EQ(b.number, first_block + i);
        if (b.segment_start) {
            ASSERT_GE(b.payload.size(), 564u);
            const uint8_t* p = b.payload.data();
            const int64_t pcr = ts_check_packet_start(s.ch, p, p + 188, p + 376);
            EXPECT_GT(pcr, 0) << "block " << i << " does not begin with PAT, PMT and a random-access packet";
            EXPECT_TRUE(key_pos.count(int64_t(offset + 376))) << "block " << i << " at " << offset;
            mark_times.push_back(double(pcr) / 90000.0);
        }
        offset += b.payload.size();
    }
    EXPECT_GE(mark_times.size(), 3u);
    EXPECT_EQ(mark_times.size(), keys_in_range);
    // Follows from the segmenter's rule that a point less than 1.8 s after the segment's start
    // doesn't close it.
    for (size_t i = 1; i < mark_times.size(); ++i) EXPECT_GE(mark_times[i] - mark_times[i - 1], 1.8);

    // ffprobe reads the blocks as the source's streams.
    const std::string out = mf::work_dir() + "/cut12-blocks.ts";
    mf::write_file(out, all);
    const std::string streams =
        mf::capture("ffprobe -v error -show_entries stream=index,codec_name -of csv=p=0 '" + out + "'");
    EXPECT_NE(streams.find("0,h264\n"), std::string::npos) << streams;
    EXPECT_NE(streams.find("1,aac\n"), std::string::npos) << streams;
    EXPECT_EQ(streams.find("2,"), std::string::npos) << streams;
}

// --- PS, MPEG audio and RealMedia --------------------------------------------

// Each is cut at its own units: the blocks are the stream after the capture,
// each non-empty block begins at a unit, and the blocks where a player can
// begin are marked (every other MPEG-audio and PS block, as a client clears
// the marks of two neighbouring blocks; RealMedia keyframes; never two
// neighbours, and no run of 200 blocks without a mark); ffprobe reads what
// the blocks carry behind the stream's header.
TEST_F(Cutter, ProgramStreamMpegAudioAndRealMediaAreCutAtTheirUnits) {
    SKIP_WITHOUT_FFMPEG();
    const std::string rm = mf::make("units.rm", mf::video_src(12) + mf::audio_src(12, 44100) +
                                                    "-c:v rv20 -g 50 -c:a ac3 -f rm");
    const std::string mp3 = mf::make("units.mp3", mf::audio_src(12, 44100) + "-c:a libmp3lame -b:a 128k");
    const std::string vob = mf::make("units.vob", mf::video_src(12) + mf::audio_src(12) +
                                                      "-c:v mpeg2video -b:v 800k -c:a mp2 -b:a 128k -muxrate 1200000 -f vob");
    ASSERT_FALSE(rm.empty() || mp3.empty() || vob.empty());
    struct Case {
        std::string path;
        uint32_t type;
        std::vector<std::string> codecs;
        bool every_other_block_marked;
    } cases[] = {
        {mp3, kStreamOther, {"mp3"}, true},
        {rm, kStreamRm1, {"rv20", "ac3"}, false},
        {vob, kStreamPs, {"mpeg2video", "mp2"}, true},
    };
    for (const auto& c : cases) {
        Station s(c.type == kStreamPs ? kEncapPs : 0);
        // The program stream gets the stream map that its capture needs.
        const Bytes file = c.type == kStreamPs ? ps_map::with_stream_map(mf::read_file(c.path), {{0x02, 0xE0}, {0x03, 0xC0}})
                                               : mf::read_file(c.path);
        // A program stream is probed over 50,000 bytes, and its reader appends whole packs.
        size_t fed = 20000;
        // Looks for the first pack at or after byte 60000 and feeds up to it, so the first append
        // ends on a pack boundary and is longer than the capture needs.
        if (c.type == kStreamPs) fed = size_t(encap_ps_find_pack(file.data() + 60000, file.size() - 60000) - file.data());
        size_t origin = 0;  // where the blocks' bytes begin in the file
        Bytes head;         // what a player gets before the blocks
        s.append(file.data(), fed);
        ASSERT_EQ(s.capture(), 0) << c.path;
        ASSERT_EQ(s.ch->stream.stream_info_type, c.type) << c.path;
        if (c.type == kStreamRm1) head.assign(s.ch->stream.header, s.ch->stream.header + s.ch->stream.header_length);
        // Everything that the capture removed lies before the blocks, so the first block must
        // begin exactly here.
        origin = fed - size_t(s.queued());
        // Rounded up by one byte so that 30 steps are enough for the whole file. The other cuts
        // append nothing and let the queue run down.
        const size_t step = file.size() / 30 + 1;
        for (int i = 0; i < 60; ++i) {
            const size_t n = std::min(step, file.size() - fed);
            s.append(file.data() + fed, n);
            fed += n;
            tick();
            ASSERT_EQ(s.turn(), 0) << c.path << " cut " << i;
        }
        const Bytes all = s.concatenated();
        ASSERT_GT(all.size(), file.size() / 2) << c.path;
        EXPECT_TRUE(std::equal(all.begin(), all.end(), file.begin() + long(origin))) << c.path;
        size_t marks = 0, non_empty = 0;
        uint32_t last_mark = 0;
        const cutter_harness::Block* before = nullptr;  // the block in front, when it has bytes
        for (const auto& b : s.blocks) {
            if (b.payload.empty()) {
                before = nullptr;
                continue;
            }
            ++non_empty;
            const uint8_t* p = b.payload.data();
            // An empty block in between resets `before`, so the rule against neighbouring marks
            // applies only to two blocks with bytes and consecutive numbers.
            const bool behind_mark = before && before->number + 1 == b.number && before->segment_start;
            if (c.type == kStreamOther) {
                EXPECT_TRUE(encap_mp3_is_frame(p)) << b.number;
            } else if (c.type == kStreamPs) {
                EXPECT_EQ(Bytes(p, p + 4), Bytes({0, 0, 1, 0xBA})) << b.number;
            } else {
                EXPECT_LE(p[1], 1) << b.number;  // a media packet's version
                // In a version 0 media packet the flags are byte 11, behind two bytes each for
                // version, length and stream number, four for the time and one for the group; 0x02
                // marks a keyframe. A keyframe right behind a marked block stays unmarked.
                EXPECT_EQ(b.segment_start, (p[11] & 0x02) != 0 && !behind_mark) << b.number;
            }
            if (behind_mark) {
                EXPECT_FALSE(b.segment_start) << c.path << " blocks " << before->number << " and " << b.number;
            } else if (c.every_other_block_marked) {
                EXPECT_TRUE(b.segment_start) << c.path << " block " << b.number;
            }
            before = &b;
            if (b.segment_start) {
                if (marks++ > 0) {
                    EXPECT_LE(b.number - last_mark, kSegmentBlockLimit);
                }
                last_mark = b.number;
            }
        }
        printf("%s: %zu blocks with bytes, %zu marked\n", c.path.c_str(), non_empty, marks);
        EXPECT_GE(non_empty, 25u) << c.path;
        EXPECT_GE(marks, 2u) << c.path;
        const std::string out = c.path + ".blocks";
        // For RealMedia this puts the captured header in front, without which ffprobe couldn't
        // read the packets. For the other kinds head is empty, as their units can be read on their
        // own.
        head.insert(head.end(), all.begin(), all.end());
        mf::write_file(out, head);
        const std::string found = mf::capture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + out + "'");
        for (const std::string& codec : c.codecs) EXPECT_NE(found.find(codec), std::string::npos) << c.path << ": " << found;
    }
}

// --- Long runs on the simulated clock ----------------------------------------

// A live transport stream at `kbit` kbit/s with a segment point every
// keyframe_ms of stream time, arriving 0.4 % faster than real time (as the
// FFmpeg source paces 25 fps video at 25.1), cut for `seconds` of engine time
// in 20 ms turns.
struct Feed {
    // The cases fill this struct by position, so the order of the fields matters. A period of
    // twice the block time, such as 996 and 498, makes two blocks in each cut.
    uint32_t period;      // cut period (ms)
    uint32_t block_time;  // block time (ms)
    uint32_t keyframe_ms;
    uint32_t encapsulation = kEncapFf;
    bool random_access = true;
    uint32_t pause_every_ms = 0;  // the source pauses this often (0: never)...
    uint32_t pause_ms = 0;        // ...for this long, and stays that much later
};

struct Figures {
    int result = 0;
    double stopped_at = 0;       // seconds, when the cutter stopped
    size_t max_entries = 0;      // segment entries waiting
    int32_t max_queued = 0;      // bytes waiting
    int32_t max_queued_late = 0; // bytes waiting in the second half of the run
    size_t marks = 0;
    uint32_t max_mark_gap = 0;   // blocks between two segment starts
    uint32_t max_fill = 0;
    uint32_t max_empty_run = 0;  // consecutive empty blocks once bytes flow
};

Figures simulate(const Feed& f, int seconds, uint32_t kbit = 750) {
    Station s(f.encapsulation, f.block_time);
    // Set before the ring is made, as in the tests above. The block time went in through the
    // Station's constructor.
    s.ch->cut_period_ms = f.period;
    init_ring(s, kStreamTs);
    // At 750 kbit/s and 2 s keyframes this is 93,750 * 2000 / 1000 / 188 = 997 packets. It must be
    // at least 3, or a segment point would jump over the next multiple that starts a segment.
    const uint64_t seg_packets = uint64_t(kbit) * 1000 / 8 * f.keyframe_ms / 1000 / 188;
    const uint64_t t0 = cutter_harness::fake_ms;
    uint64_t appended = 0;  // packets
    Figures fig;
    uint32_t last_mark = 0;
    uint64_t late = 0;  // how far the source is behind after its pauses
    uint32_t empty_run = 0;
    bool flowing = false;
    for (uint64_t ms = 0; ms < uint64_t(seconds) * 1000; ms += 20) {
        cutter_harness::fake_ms = t0 + ms;
        // Each pause adds to the total, so the source never catches up. The test works only for
        // pause intervals that are multiples of the 20 ms step.
        if (f.pause_every_ms && ms > 0 && ms % f.pause_every_ms == 0) late += f.pause_ms;
        const uint64_t source_ms = ms > late ? ms - late : 0;
        // The packets that should have arrived by now: after 1000 ms with 997 packets in 2 s it is
        // 500. After a pause the target drops below what was already appended, so nothing is added
        // until the source time has caught up.
        const uint64_t target = uint64_t(double(source_ms) * 1.004 * double(seg_packets) / f.keyframe_ms);
        Bytes chunk;
        while (appended < target) {
            if (appended % seg_packets == 0) {
                append_point(chunk, (1000 + appended / seg_packets * f.keyframe_ms) * 90, f.random_access);
                // A point adds three packets at once and may pass the target by up to two; the
                // next step then appends fewer. Points still begin exactly on multiples of
                // seg_packets.
                appended += 3;
            } else {
                append_filler(chunk, 1);
                appended += 1;
            }
        }
        s.append(chunk);
        fig.result = s.turn();
        if (fig.result < 0) {
            fig.stopped_at = double(ms) / 1000;
            break;
        }
        for (const auto& b : s.blocks) {
            if (!b.payload.empty()) {
                flowing = true;
                empty_run = 0;
            } else if (flowing) {
                fig.max_empty_run = std::max(fig.max_empty_run, ++empty_run);
            }
            if (!b.segment_start) continue;
            if (fig.marks++ > 0) fig.max_mark_gap = std::max(fig.max_mark_gap, b.number - last_mark);
            last_mark = b.number;
        }
        // Cleared after each step, so the next one counts only its own blocks and a long run
        // doesn't keep their payloads.
        s.blocks.clear();
        fig.max_entries = std::max(fig.max_entries, size_t(list_count(s.ch->ts_segments)));
        fig.max_queued = std::max(fig.max_queued, s.queued());
        if (ms > uint64_t(seconds) * 500) fig.max_queued_late = std::max(fig.max_queued_late, s.queued());
        fig.max_fill = std::max(fig.max_fill, s.ch->fill);
    }
    return fig;
}

void print_figures(const char* name, const Figures& g) {
    printf("%-34s result %d stopped %.1f s, entries <= %zu, queued <= %d B (late %d B), marks %zu, gap <= %u, fill <= %u, "
           "empty run <= %u\n",
           name, g.result, g.stopped_at, g.max_entries, g.max_queued, g.max_queued_late, g.marks, g.max_mark_gap,
           g.max_fill, g.max_empty_run);
}

// 300 s of a 0.75 Mbit/s stream at the cut periods the station takes: the
// segment list and the queue stay bounded, segment starts keep coming and
// the window fills enough for "[Prepared]".
TEST_F(Cutter, FiveMinutesAtEveryAcceptedCutPeriodStayBounded) {
    struct Case {
        const char* name;
        Feed feed;
    } cases[] = {
        {"defaults, 2-s keyframes", {498, 498, 2000}},
        {"defaults, 1-s keyframes", {498, 498, 1000}},
        {"defaults, 4-s keyframes", {498, 498, 4000}},
        {"-s 450, 1.9-s keyframes", {kCutPeriodMinMs, kCutPeriodMinMs, 1900}},
        {"-s 450, 1-s keyframes", {kCutPeriodMinMs, kCutPeriodMinMs, 1000}},
        {"-s 1000, 1.9-s keyframes", {kCutPeriodMaxMs, kCutPeriodMaxMs, 1900}},
        {"-s 1000, 2.0-s keyframes", {1000, 1000, 2000}},
        {"-e ts (two blocks a cut)", {996, 498, 2000, kEncapTs}},
        {"-e ts, 1.9-s keyframes", {996, 498, 1900, kEncapTs}},
        {"-e ts without random-access flags", {996, 498, 2000, kEncapTs, false}},
    };
    for (const auto& c : cases) {
        const Figures g = simulate(c.feed, 300);
        print_figures(c.name, g);
        EXPECT_EQ(g.result, 0) << c.name;
        EXPECT_LE(g.max_entries, 16u) << c.name;
        // Growth would be 28 MB in 300 s; bounded is a few segments (and the
        // 10 s that a stream without random-access flags waits at the start).
        EXPECT_LE(g.max_queued, 3 << 19) << c.name;
        EXPECT_LE(g.max_queued_late, 1 << 20) << c.name;
        // A third of the run is allowed for. Keyframes 1 s apart are joined into 2 s segments,
        // which gives about 150 marks in 300 s where more than 100 are wanted.
        EXPECT_GT(g.marks, 100u * 1000 / c.feed.keyframe_ms) << c.name;
        EXPECT_LE(g.max_mark_gap, kSegmentBlockLimit) << c.name;
        EXPECT_GT(g.max_fill, 90u) << c.name;
    }
}

// A source that pauses for 0.31 s every 20 s (a looping feed) and stays that
// much later: at most one block in a row goes out without bytes, so a player
// misses no more than the pause and one block time.
TEST_F(Cutter, APauseInTheSourceEmptiesAtMostOneBlock) {
    for (uint32_t key : {1000u, 2000u, 1900u}) {
        Feed f{kDefaultCutPeriodMs, kDefaultCutPeriodMs, key};
        f.pause_every_ms = 20000;
        // Shorter than one block time of 498 ms, so the gap can leave one cut without bytes but
        // not two in a row. In 120 s there are five pauses, and their delays add up to 1.55 s.
        f.pause_ms = 310;
        const Figures g = simulate(f, 120);
        const std::string name = "0.31-s pauses, " + std::to_string(key) + "-ms keyframes";
        print_figures(name.c_str(), g);
        EXPECT_EQ(g.result, 0);
        EXPECT_LE(g.max_empty_run, 1u) << name;
    }
}

// What the cutter does at other cut periods (printed; the command line takes
// only the ones above): long periods fall behind the source, short ones
// never fill the window.
TEST_F(Cutter, CutPeriodsOutsideTheRange) {
    for (uint32_t period : {100u, 400u, 1200u, 2000u}) {
        for (uint32_t key : {1900u, 2000u}) {
            const Figures g = simulate({period, period, key}, 300);
            const std::string name = "-s " + std::to_string(period) + ", " + std::to_string(key) + "-ms keyframes";
            // Nothing is asserted here: a run that stops early shows only in the printed result
            // and time.
            print_figures(name.c_str(), g);
        }
    }
}

// Segment starts past 2^31 ms of stream time (24.8 days) and an engine clock
// across the same mark: still marked, and the channel goes on.
TEST_F(Cutter, SegmentStartsGoOnPastTwoToThe31Milliseconds) {
    // Starts the fake clock anew, 20 s before the mark, so that about 60 s of the run lie behind
    // it.
    cutter_harness::use_fake_clock((uint64_t(1) << 31) - 20000);
    Station s;
    init_ring(s, kStreamTs);
    const int64_t wrap_ms = int64_t(1) << 31;
    // The stream carries only 33 bits of its time, which wrap about every 26.5 hours, so the
    // segmenter can't tell how many wraps went before. Setting the unwrapped value by hand puts it
    // at the right one; it must happen before the first append.
    last_pcr = (wrap_ms - 20000) * 90;  // the unwrapped stream time so far
    int64_t t = wrap_ms - 20000;
    size_t marks = 0, marks_past = 0;
    for (int i = 0; i < 160; ++i) {  // 80 s
        // Four ticks are 1992 ms, so one 2 s segment for each four cuts keeps the supply level
        // with the cutting. Each new point closes the segment before it.
        if (i % 4 == 0) {
            s.append(stream_with_points({t}, 100));
            t += 2000;
        }
        tick();
        ASSERT_EQ(s.turn(), 0) << i;
        for (const auto& b : s.blocks) {
            marks += b.segment_start;
            // The comparison is made in unsigned 32 bits, where 2^31 still fits. As a signed value
            // the clock would turn negative at the mark.
            if (b.segment_start && clock_now() > uint32_t(wrap_ms)) ++marks_past;
        }
        s.blocks.clear();
    }
    EXPECT_GE(marks, 35u);
    // About 60 s behind the mark at one segment start every 2 s gives 30, less a few for the start
    // of the run.
    EXPECT_GE(marks_past, 25u);
    EXPECT_GT(last_pcr, wrap_ms * 90);
}

}  // namespace
