// Block requests and the send pump on a recording socket: piece sizes, the
// send-room thresholds, queue limits, refusals, rates.
#include <gtest/gtest.h>

#include <map>

#include "links_harness.h"

using namespace links_test;

namespace {

using Bytes = std::vector<uint8_t>;

struct Serve : ::testing::Test {
    Peer p;
    FakeSocket* s = nullptr;
    PLINK* l = nullptr;
    uint8_t tx = 0;
    const uint32_t w0 = 5000;

    void SetUp() override
    {
        init_peer(p, kRoleOrigin, 0x10, 7);
        p.ch->internal_port = htons(3903);
        station_ring(p, w0);
        l = fake_link(p, &s);
        l->active = 1;
        l->state = kLinkStateJoined;
        l->peer_version = 655;
        tx = mask_for(40001);
    }
    void hold(uint32_t b, size_t size)
    {
        uint8_t* m = make_block(b, payload_for(b, size));
        ASSERT_EQ(blk_store(nullptr, p.ch, m), 0);
        if (size == 0)
            std::free(m);
    }
    Bytes sent(size_t i) { return unscramble(s->sent.at(i), tx); }
    // A request map (plain) asking for the given window offsets.
    Bytes request_map(uint32_t base, std::initializer_list<uint32_t> offsets)
    {
        return request_map(base, std::vector<uint32_t>(offsets));
    }
    Bytes request_map(uint32_t base, const std::vector<uint32_t>& offsets)
    {
        Bytes m(26, 0);
        wire_put_head(m.data(), 26, 1, 60);
        wire_put32(m.data() + 4, base);
        wire_put32(m.data() + 8, p.ch->window_start);
        for (uint32_t o : offsets)
            m[12 + o / 8] |= uint8_t(1u << (o % 8));
        return m;
    }
    int handle(const Bytes& plain)
    {
        s->inbox.push_back(unscramble(plain, mask_for(3903)));
        EXPECT_GE(peer_recv(l, p.ch), 0);
        return peer_handle_request_map(l, p.ch);
    }
};

TEST_F(Serve, BlockOf3000BytesGoesOutInThreePieces)
{
    hold(w0, 3000);
    ASSERT_EQ(handle(request_map(w0, {0})), 0);
    ASSERT_EQ(l->request_queue.size(), 1u);
    for (int turn = 0; turn < 5; turn++)
        ASSERT_EQ(link_send_pump(l, p.ch), 0);
    ASSERT_EQ(s->sent.size(), 3u);
    EXPECT_EQ(sent(0).size(), 13u + 1427);
    EXPECT_EQ(sent(1).size(), 12u + 1428);
    EXPECT_EQ(sent(2).size(), 12u + 145);
    EXPECT_EQ(sent(0)[3], 61);
    EXPECT_EQ(sent(1)[3], 62);
    EXPECT_EQ(wire_get32(sent(1).data() + 8), 1427u << 8);
    EXPECT_EQ(wire_get32(sent(2).data() + 8), 2855u << 8);
    const Bytes pay = payload_for(w0, 3000);
    Bytes joined;
    const Bytes p0 = sent(0), p1 = sent(1), p2 = sent(2);
    joined.insert(joined.end(), p0.begin() + 13, p0.end());
    joined.insert(joined.end(), p1.begin() + 12, p1.end());
    joined.insert(joined.end(), p2.begin() + 12, p2.end());
    EXPECT_EQ(joined, pay);
    EXPECT_TRUE(l->request_queue.empty());
    EXPECT_EQ(l->sent_total, 3000u + 13 + 12 + 12);
    // The stored block stays plain.
    EXPECT_EQ(std::memcmp(p.ch->blocks[blk_slot(p.ch, w0)].stored + 13, pay.data(), 3000), 0);
}

// One pump call sends pieces, block after block, until the transport
// refuses or 64 KiB are out; a message queued meanwhile goes before the next
// piece.
TEST_F(Serve, PumpSendsPiecesUntilTheTransportRefusesOrTheBudgetIsSpent)
{
    for (uint32_t i = 0; i < 8; i++)
        hold(w0 + i, 20000);
    ASSERT_EQ(handle(request_map(w0, {0, 1, 2, 3, 4, 5, 6, 7})), 0);
    ASSERT_EQ(l->request_queue.size(), 8u);
    ASSERT_EQ(link_send_pump(l, p.ch), 0);
    size_t bytes = 0;
    for (const Bytes& m : s->sent)
        bytes += m.size();
    EXPECT_GE(bytes, 64u * 1024);
    EXPECT_LT(bytes, 64u * 1024 + 1440);
    EXPECT_EQ(l->request_queue.size(), 5u);  // three blocks of 20,000 done, the fourth under way
    EXPECT_TRUE(link_block_in_progress(l));

    s->sent.clear();
    const Bytes note = {0, 4, 1, 44};
    l->send_queue.push_back(note);
    s->send_results = {1, 1, 1, -1};
    ASSERT_EQ(link_send_pump(l, p.ch), 0);
    ASSERT_EQ(s->sent.size(), 3u);
    EXPECT_EQ(sent(0)[3], 44);
    EXPECT_EQ(sent(1)[3], 62);
    EXPECT_EQ(sent(2)[3], 62);
}

// The payload bytes of block b in what the transport took, and how many
// first pieces of it went out.
struct Copies {
    size_t payload = 0;
    int first_pieces = 0;
};

// A peer that asks again for a block it asked for (its request timed out,
// or it asked two links and this one twice) gets it once: the request that
// waits or is under way answers both.
TEST_F(Serve, ABlockAskedForAgainGoesOutOnce)
{
    struct Case {
        const char* what;
        int pieces_before;  // pieces of the block out when the second map comes
    };
    const Case cases[] = {
        {"asked again while queued", 0},
        {"asked again while under way", 1},
        {"asked again with its last piece to go", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p.teardown();
        SetUp();
        hold(w0 + 4, 3000);
        hold(w0 + 5, 3000);
        ASSERT_EQ(handle(request_map(w0, {4})), 0);
        for (int i = 0; i < c.pieces_before; i++) {
            s->send_results = {1, -1};
            ASSERT_EQ(link_send_pump(l, p.ch), 0);
        }
        ASSERT_EQ(handle(request_map(w0, {4, 5})), 0);
        for (int turn = 0; turn < 12; turn++)
            ASSERT_EQ(link_send_pump(l, p.ch), 0);
        EXPECT_TRUE(l->request_queue.empty());
        Copies four, five;
        for (size_t i = 0; i < s->sent.size(); i++) {
            const Bytes m = sent(i);
            ASSERT_GE(m.size(), 12u);
            Copies& k = wire_get32(m.data() + 4) == w0 + 4 ? four : five;
            if (m[3] == 61 && wire_get32(m.data() + 8) != 0xFFFFFFFFu) {
                k.first_pieces++;
                k.payload += m.size() - 13;
            } else if (m[3] == 62) {
                k.payload += m.size() - 12;
            }
        }
        EXPECT_EQ(four.first_pieces, 1);
        EXPECT_EQ(four.payload, 3000u);
        EXPECT_EQ(five.first_pieces, 1);
        EXPECT_EQ(five.payload, 3000u);
    }
}

// A request that waits behind a block under way is cancelled, and none of
// its block goes out, when the peer's next buffer map shows the block held
// (it got it elsewhere) or past its window, when the block leaves our window,
// or when the peer's next request map starts its window past the block.
TEST_F(Serve, AWaitingRequestIsCancelledWhenThePeerNoLongerNeedsIt)
{
    enum Cause { kHeldElsewhere, kPastPeerWindow, kPastOurWindow, kPastRequestWindow };
    struct Case {
        const char* what;
        Cause cause;
    };
    const Case cases[] = {
        {"the peer got it elsewhere", kHeldElsewhere},
        {"it left the peer's window", kPastPeerWindow},
        {"it left our window", kPastOurWindow},
        {"the peer's request map starts past it", kPastRequestWindow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p.teardown();
        SetUp();
        p.ch->channel_id = 0x1234;
        hold(w0, 3000);
        hold(w0 + 4, 3000);
        ASSERT_EQ(handle(request_map(w0, {4})), 0);
        ASSERT_EQ(handle(request_map(w0, {0})), 0);
        s->send_results = {1, -1};
        ASSERT_EQ(link_send_pump(l, p.ch), 0);  // the first piece of w0 + 4: under way
        ASSERT_TRUE(link_block_in_progress(l));
        ASSERT_EQ(l->request_queue.size(), 2u);
        uint32_t peer_window = w0;
        std::vector<uint8_t> status(112, 0);
        switch (c.cause) {
        case kHeldElsewhere:
            status[0] = kBlkHeld;
            break;
        case kPastPeerWindow:
            peer_window = w0 + 1;
            break;
        case kPastOurWindow:
            p.ch->now = p.ch->last_window_step + 2000;
            p.ch->window_step_ms = 1000;
            p.ch->window_started = 1;
            ASSERT_EQ(blk_window_advance(p.ch), 0);
            ASSERT_FALSE(blk_in_window(p.ch, w0));
            ASSERT_TRUE(blk_in_window(p.ch, w0 + 4));
            break;
        case kPastRequestWindow:
            break;
        }
        if (c.cause == kPastRequestWindow) {
            Bytes m = request_map(w0, {});
            wire_put32(m.data() + 8, w0 + 1);
            ASSERT_EQ(handle(m), 0);
        } else {
            uint8_t map[28];
            const uint32_t map_len = peer_map_pack_2bit(status.data(), 0, map, 112);
            PeerBufferMap2Fields f{};
            f.channel_id = p.ch->channel_id;
            f.window_start = peer_window;
            Bytes m(kBufferMap2HeadLen + map_len);
            m.resize(peer_encode_buffer_map2(m.data(), m.size(), f, map, map_len));
            s->inbox.push_back(unscramble(m, mask_for(3903)));
            ASSERT_GE(peer_recv(l, p.ch), 0);
            ASSERT_EQ(peer_handle_buffer_map(l, p.ch), 0);
        }
        for (int turn = 0; turn < 8; turn++)
            ASSERT_EQ(link_send_pump(l, p.ch), 0);
        EXPECT_TRUE(l->request_queue.empty());
        size_t head_payload = 0;
        for (size_t i = 0; i < s->sent.size(); i++) {
            const Bytes m = sent(i);
            const uint32_t b = wire_get32(m.data() + 4);
            const bool data = m[3] == 62 || (m[3] == 61 && wire_get32(m.data() + 8) != 0xFFFFFFFFu);
            EXPECT_FALSE(b == w0 && data) << "a piece of the cancelled block went out";
            if (b == w0 + 4 && data)
                head_payload += m.size() - (m[3] == 61 ? 13 : 12);
        }
        EXPECT_EQ(head_payload, 3000u);  // the block under way is finished
    }
}

TEST_F(Serve, SendRoomThresholds)
{
    hold(w0, 3000);
    ASSERT_EQ(handle(request_map(w0, {0})), 0);
    s->room = 520;  // a first piece needs more than 524
    ASSERT_EQ(link_send_pump(l, p.ch), 0);
    EXPECT_TRUE(s->sent.empty());
    s->room = 1440;
    s->send_results = {1, -1};  // the transport takes one piece
    ASSERT_EQ(link_send_pump(l, p.ch), 0);
    ASSERT_EQ(s->sent.size(), 1u);
    s->room = 520;  // a continuation needs more than 512: 508 bytes go
    s->send_results = {1, -1};
    ASSERT_EQ(link_send_pump(l, p.ch), 0);
    ASSERT_EQ(s->sent.size(), 2u);
    EXPECT_EQ(sent(1).size(), 520u);
    EXPECT_EQ(l->request_queue.front().bytes_sent, 13 + 1427 + 508);
    // A transport that takes nothing: the same piece is offered again.
    s->send_results = {-1};
    ASSERT_EQ(link_send_pump(l, p.ch), 0);
    EXPECT_EQ(l->request_queue.front().bytes_sent, 13 + 1427 + 508);
    // A broken link.
    s->writable = -1;
    EXPECT_EQ(link_send_pump(l, p.ch), kErrPeerGone);
}

TEST_F(Serve, FullQueueRefusesAndLeavesTheRestUnanswered)
{
    for (uint32_t i = 0; i < 60; i++)
        hold(w0 + i, 2000);
    for (uint32_t i = 0; i < 45; i++)
        l->request_queue.push_back(PBLKREQ{w0 + 50, 2000, 0, p.ch->blocks[blk_slot(p.ch, w0 + 50)].stored});
    ASSERT_EQ(handle(request_map(w0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})), 0);
    EXPECT_EQ(l->request_queue.size(), 51u);
    ASSERT_EQ(s->sent.size(), 1u);  // one refusal, for the 7th
    EXPECT_EQ(sent(0), (Bytes{0, 13, 1, 61, 0, 0, 0x13, 0x8E, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
    // With more than 50 queued the next map is not answered at all.
    ASSERT_EQ(handle(request_map(w0, {20})), 0);
    EXPECT_EQ(s->sent.size(), 1u);
}

TEST_F(Serve, EmptyBlocksAndUnheldBlocksAnsweredAtOnce)
{
    hold(w0 + 1, 0);
    ASSERT_EQ(handle(request_map(w0, {1, 2})), 0);
    EXPECT_TRUE(l->request_queue.empty());
    ASSERT_EQ(s->sent.size(), 2u);
    EXPECT_EQ(sent(0), (Bytes{0, 13, 1, 61, 0, 0, 0x13, 0x89, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sent(1), (Bytes{0, 13, 1, 61, 0, 0, 0x13, 0x8A, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
}

TEST_F(Serve, RefusalBurstWhileABlockIsUnderWayKeepsTheLink)
{
    hold(w0, 3000);
    ASSERT_EQ(handle(request_map(w0, {0})), 0);
    s->send_results = {1, -1};
    ASSERT_EQ(link_send_pump(l, p.ch), 0);  // first piece out: a block under way
    ASSERT_TRUE(link_block_in_progress(l));
    Bytes m = request_map(w0, {});
    for (uint32_t o = 1; o < 112; o++)
        m[12 + o / 8] |= uint8_t(1u << (o % 8));
    EXPECT_EQ(handle(m), 0);
    EXPECT_EQ(l->send_queue.size(), 50u);
}

TEST_F(Serve, BadRequestMaps)
{
    Bytes m = request_map(w0, {0});
    m[2] = 2;
    EXPECT_EQ(handle(m), kServeBadMap);
    m = request_map(w0, {0});
    m.resize(25);
    wire_put16(m.data(), 25);
    EXPECT_EQ(handle(m), kServeBadMap);
}

TEST_F(Serve, HeadHeldByThePeerIsRefusedNotSent)
{
    hold(w0 + 3, 3000);
    ASSERT_EQ(handle(request_map(w0, {3})), 0);
    l->peer_map.assign(112, 0);
    l->peer_map_length = 112;
    l->peer_window_start = w0;
    l->peer_map[3] = kBlkHeld;
    ASSERT_EQ(link_send_pump(l, p.ch), 0);
    ASSERT_EQ(s->sent.size(), 1u);
    EXPECT_EQ(wire_get32(sent(0).data() + 8), 0xFFFFFFFFu);
    EXPECT_TRUE(l->request_queue.empty());
}

// Two peers ask the station for one block. The second is sent it when the
// block is near the window start, once a peer's buffer map showed the block
// held long enough ago, when the first copy never arrived, or when the
// block is about to come within the players' reach and no map shows the
// first copy arrived; otherwise it is refused, and it takes the block from
// the first.
TEST_F(Serve, StationSendsAFarBlockToOnePeerAndLetsThePeersPassItOn)
{
    struct Case {
        const char* what;
        uint32_t offset;
        int arrived_after_ms;  // the first peer's map shows the block held this long after the copy began; -1 never
        uint32_t later_ms;     // the second request comes this long after the copy began
        uint32_t spacing_ms;
        bool second_served;
        bool first_stalls = false;  // the first peer's transport takes one piece and then is full
        bool datagram = false;      // reliable UDP links (TCP otherwise)
    };
    const Case cases[] = {
        {"far, the copy on its way", 100, -1, 0, 2000, false},
        {"far, on its way for 9999 ms", 100, -1, 9999, 2000, false},
        {"far, never arrived in 10000 ms", 100, -1, 10000, 2000, true},
        {"far, arrived 1999 ms ago", 100, 3000, 4999, 2000, false},
        {"far, arrived 2000 ms ago", 100, 3000, 5000, 2000, true},
        {"at the free offset", 64, -1, 0, 2000, true},
        {"just past it", 65, -1, 0, 2000, false},
        {"a client (no spacing)", 100, -1, 0, 0, true},
        // The one TCP link carrying the first copy is backed up (its kernel
        // buffer full): every peer waits for that block, and no peer can
        // pass it on before it is out, so another link may carry a copy
        // once the first has been under way for the spacing. A datagram
        // link sends a first copy ahead of all else: its copy holds.
        {"far, first copy stuck for 1999 ms", 100, -1, 1999, 2000, false, true},
        {"far, first copy stuck for 2000 ms", 100, -1, 2000, 2000, true, true},
        {"far, first copy slow on a datagram link for 2000 ms", 100, -1, 2000, 2000, false, true, true},
        {"far, first copy slow on a datagram link for 9999 ms", 100, -1, 9999, 2000, false, true, true},
        {"far, first copy slow on a datagram link for 10000 ms", 100, -1, 10000, 2000, true, true, true},
        // Within 3 s of stream (6 blocks of 500 ms) of the players' reach, a
        // copy that no map shows arrived holds the block for the spacing
        // only, whether it is out or stuck, on either transport.
        {"near the players, copy out, not shown arrived, 1999 ms", 65, -1, 1999, 2000, false},
        {"near the players, copy out, not shown arrived, 2000 ms", 65, -1, 2000, 2000, true},
        {"6 blocks from their reach, 2000 ms", 70, -1, 2000, 2000, true},
        {"7 blocks from it: the far rule, 2000 ms", 71, -1, 2000, 2000, false},
        {"near the players, arrived 1999 ms ago", 65, 1000, 2999, 2000, false},
        {"near the players, first copy stuck for 2000 ms", 65, -1, 2000, 2000, true, true},
        {"near the players, slow on a datagram link for 1999 ms", 65, -1, 1999, 2000, false, true, true},
        {"near the players, slow on a datagram link for 2000 ms", 65, -1, 2000, 2000, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p.teardown();
        SetUp();
        p.ch->copy_spacing_ms = c.spacing_ms;
        p.ch->copy_free_offset = 64;
        FakeSocket* s2 = nullptr;
        PLINK* l2 = fake_link(p, &s2, kLinkAccepted, 40002);
        l2->active = 1;
        l2->state = kLinkStateJoined;
        l2->peer_version = 655;
        const uint32_t b = w0 + c.offset, t0 = p.ch->now;
        hold(b, 3000);
        ASSERT_EQ(handle(request_map(w0, {c.offset})), 0);
        if (c.datagram)
            s->proto = s2->proto = PSOCK_PROTO_RUDP;
        if (c.first_stalls)
            s->send_results = {1, 0, 0, 0};
        ASSERT_EQ(link_send_pump(l, p.ch), 0);
        if (c.first_stalls)
            s->room = 0;
        ASSERT_FALSE(s->sent.empty());
        EXPECT_EQ(wire_get32(sent(0).data() + 8), 3000u);  // the first copy
        EXPECT_EQ(link_block_in_progress(l), c.first_stalls ? 1 : 0);
        const PBLOCK& slot = p.ch->blocks[blk_slot(p.ch, b)];
        EXPECT_EQ(slot.copies, 1u);
        if (c.arrived_after_ms >= 0) {
            p.ch->now = t0 + uint32_t(c.arrived_after_ms);
            l->peer_map.assign(112, 0);
            l->peer_map_length = 112;
            l->peer_window_start = w0;
            link_note_copies_arrived(l, p.ch);
            EXPECT_FALSE(slot.copy_arrived);  // the map does not show it yet
            l->peer_map[c.offset] = kBlkHeld;
            link_note_copies_arrived(l, p.ch);
            EXPECT_EQ(slot.copy_arrived, c.spacing_ms != 0);
        }

        p.ch->now = t0 + c.later_ms;
        s2->inbox.push_back(unscramble(request_map(w0, {c.offset}), mask_for(3903)));
        ASSERT_GE(peer_recv(l2, p.ch), 0);
        ASSERT_EQ(peer_handle_request_map(l2, p.ch), 0);
        ASSERT_EQ(link_send_pump(l2, p.ch), 0);
        ASSERT_FALSE(s2->sent.empty());
        const Bytes got = unscramble(s2->sent.at(0), mask_for(40002));
        EXPECT_EQ(wire_get32(got.data() + 4), b);
        EXPECT_EQ(wire_get32(got.data() + 8), c.second_served ? 3000u : 0xFFFFFFFFu);
        EXPECT_EQ(slot.copies, c.second_served ? 2u : 1u);
    }
}

// A station's link asked for back-fill and for a fresh block ahead of every
// player that no peer has yet: the fresh block goes first, as the whole
// swarm waits for it and only the station has it. A block under way is
// finished first; a fresh block already copied to a peer, or one within
// reach of the players, keeps its place.
// A station's datagram link begins, of what it was asked for, first the
// blocks only the station can give, those the players reach first before
// the others; a block once begun is finished. The pieces of a block only
// the station can give go marked urgent, and so do those of a block under
// way ahead of one on its link.
TEST_F(Serve, StationBeginsWhatOnlyItCanGiveInTheOrderThePlayersReachIt)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> first;  // window offsets asked for in a first map
        uint32_t fresh_offset;        // then this one, in a second map
        bool copied_before;           // a copy of the fresh block went out already
        bool under_way;               // the first block asked for has begun
        uint32_t spacing_ms;
        int proto;
        std::vector<uint32_t> order;   // window offsets of the blocks as they go out
        std::vector<uint32_t> urgent;  // those with pieces sent with PSOCK_SEND_URGENT
    };
    constexpr int kUdp = PSOCK_PROTO_RUDP, kTcp = PSOCK_PROTO_TCP;
    const Case cases[] = {
        {"a fresh block before blocks behind every player", {2, 3, 4}, 100, false, false, 2000, kUdp, {100, 2, 3, 4}, {100}},
        {"the block under way is finished first", {2, 3, 4}, 100, false, true, 2000, kUdp, {2, 100, 3, 4}, {2, 100}},
        {"a joining player's start before a fresh block", {22, 20, 21}, 100, false, false, 2000, kUdp, {20, 21, 22, 100},
         {20, 21, 22, 100}},
        {"nearer the players first", {90, 70}, 80, false, false, 2000, kUdp, {70, 80, 90}, {70, 80, 90}},
        {"a block with a copy out waits for the others", {2, 3, 4}, 100, true, false, 2000, kUdp, {2, 3, 4, 100}, {}},
        {"a client (no spacing): in order", {2, 3, 4}, 100, false, false, 0, kUdp, {2, 3, 4, 100}, {}},
        {"over TCP, whose kernel holds the order: in order", {22, 20, 21}, 100, false, false, 2000, kTcp, {20, 21, 22, 100},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p.teardown();
        SetUp();
        s->proto = c.proto;
        p.ch->copy_spacing_ms = c.spacing_ms;
        p.ch->copy_free_offset = 48;
        for (uint32_t o : c.first)
            hold(w0 + o, 3000);
        hold(w0 + c.fresh_offset, 3000);
        ASSERT_EQ(handle(request_map(w0, c.first)), 0);
        if (c.under_way) {
            s->send_results = {1, -1};
            ASSERT_EQ(link_send_pump(l, p.ch), 0);
        }
        ASSERT_EQ(handle(request_map(w0, {c.fresh_offset})), 0);
        PBLOCK& slot = p.ch->blocks[blk_slot(p.ch, w0 + c.fresh_offset)];
        if (c.copied_before) {
            slot.copies = 1;
            slot.copy_arrived = true;
            slot.copy_arrived_ms = p.ch->now - 5000;
        }
        for (int turn = 0; turn < 20; turn++)
            ASSERT_EQ(link_send_pump(l, p.ch), 0);
        std::vector<uint32_t> order;
        std::map<uint32_t, std::string> pieces;  // offset: 'u' urgent or '-' per piece
        for (size_t i = 0; i < s->sent.size(); i++) {
            const Bytes m = sent(i);
            const bool data = m[3] == 62 || (m[3] == 61 && wire_get32(m.data() + 8) == 3000u);
            const uint32_t o = wire_get32(m.data() + 4) - w0;
            if (data && (order.empty() || order.back() != o))
                order.push_back(o);
            if (data)
                pieces[o] += (s->sent_flags[i] & PSOCK_SEND_URGENT) ? 'u' : '-';
        }
        EXPECT_EQ(order, c.order);
        std::vector<uint32_t> urgent;
        for (const auto& [o, marks] : pieces) {
            // Once urgent, a block's later pieces are too.
            const size_t u = marks.find('u');
            EXPECT_EQ(marks.find('-', u == std::string::npos ? marks.size() : u), std::string::npos)
                << o << ": " << marks;
            if (u != std::string::npos)
                urgent.push_back(o);
        }
        EXPECT_EQ(urgent, c.urgent);
        EXPECT_TRUE(l->request_queue.empty());
    }
}

// While another datagram link of the station has a block of a lower rank
// to send, waiting or under way, and its transport takes it, a link begins
// none: the uplink goes there first. It goes on once that block is out, or at once when that
// link's transport is full, when its own block ranks as low, or over TCP.
TEST_F(Serve, ALinkBeginsNoBlockWhileAnotherSendsOneOfLowerRank)
{
    struct Case {
        const char* what;
        uint32_t mine;    // window offset the first link is asked for
        uint32_t other;   // and the second link
        int held_elsewhere;  // a third peer's map shows this offset held (-1 none)
        int other_writable;
        int other_room;
        int proto;
        bool held;  // the first link begins nothing while the other block waits
    };
    constexpr int kUdp = PSOCK_PROTO_RUDP, kTcp = PSOCK_PROTO_TCP;
    const Case cases[] = {
        {"back-fill behind the players, a fresh block elsewhere", 2, 100, -1, 1, 1440, kUdp, true},
        {"a later fresh block, an earlier one elsewhere", 90, 70, -1, 1, 1440, kUdp, true},
        {"an earlier block here", 70, 90, -1, 1, 1440, kUdp, false},
        {"the block elsewhere is held by a peer", 70, 60, 60, 1, 1440, kUdp, false},
        {"a block here that a peer holds", 40, 60, 40, 1, 1440, kUdp, true},
        {"a block here that a peer holds, due at the players", 47, 60, 47, 1, 1440, kUdp, false},
        {"the other link's transport is full", 2, 100, -1, 0, 1440, kUdp, false},
        {"no room there for a first piece", 2, 100, -1, 1, 520, kUdp, false},
        {"over TCP, whose kernel holds the order", 2, 100, -1, 1, 1440, kTcp, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p.teardown();
        SetUp();
        p.ch->copy_spacing_ms = 2000;
        p.ch->copy_free_offset = 48;
        FakeSocket* s2 = nullptr;
        PLINK* l2 = fake_link(p, &s2, kLinkAccepted, 40002);
        l2->active = 1;
        l2->state = kLinkStateJoined;
        l2->peer_version = 655;
        if (c.held_elsewhere >= 0) {
            FakeSocket* s3 = nullptr;
            PLINK* l3 = fake_link(p, &s3, kLinkAccepted, 40003);
            l3->peer_window_start = w0;
            l3->peer_map_length = p.ch->ring_length;
            l3->peer_map.assign(p.ch->ring_length, 0);
            l3->peer_map[uint32_t(c.held_elsewhere)] = kBlkHeld;
        }
        s->proto = s2->proto = c.proto;
        hold(w0 + c.mine, 3000);
        hold(w0 + c.other, 3000);
        ASSERT_EQ(handle(request_map(w0, {c.mine})), 0);
        s2->inbox.push_back(unscramble(request_map(w0, {c.other}), mask_for(3903)));
        ASSERT_GE(peer_recv(l2, p.ch), 0);
        ASSERT_EQ(peer_handle_request_map(l2, p.ch), 0);
        s2->writable = c.other_writable;
        s2->room = c.other_room;
        ASSERT_EQ(link_send_pump(l, p.ch), 0);
        EXPECT_EQ(s->sent.empty(), c.held);
        // The other block goes out piece by piece; the first link waits until it is out.
        s2->writable = 1;
        s2->room = 1440;
        for (int turn = 0; turn < 3; turn++) {
            s2->send_results = {1, -1};
            ASSERT_EQ(link_send_pump(l2, p.ch), 0);
            if (turn < 2 && c.held) {
                ASSERT_EQ(link_send_pump(l, p.ch), 0);
                EXPECT_TRUE(s->sent.empty()) << turn;
            }
        }
        EXPECT_TRUE(l2->request_queue.empty());
        for (int turn = 0; turn < 5; turn++)
            ASSERT_EQ(link_send_pump(l, p.ch), 0);
        EXPECT_TRUE(l->request_queue.empty());
        EXPECT_EQ(p.ch->blocks[blk_slot(p.ch, w0 + c.mine)].copies, 1u);
    }
}

TEST_F(Serve, BlockUnderWayIsFinishedAfterItLeftTheWindow)
{
    hold(w0, 3000);
    ASSERT_EQ(handle(request_map(w0, {0})), 0);
    s->send_results = {1, -1};
    ASSERT_EQ(link_send_pump(l, p.ch), 0);
    ASSERT_EQ(s->sent.size(), 1u);
    // The window moves past the block; the ring parks it for us.
    p.ch->now = p.ch->last_window_step + 2000;
    p.ch->window_step_ms = 1000;
    p.ch->window_started = 1;
    ASSERT_EQ(blk_window_advance(p.ch), 0);
    ASSERT_FALSE(blk_in_window(p.ch, w0));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(link_send_pump(l, p.ch), 0);
    ASSERT_EQ(s->sent.size(), 3u);
    EXPECT_TRUE(l->request_queue.empty());
    const Bytes pay = payload_for(w0, 3000);
    const Bytes last = sent(2);
    EXPECT_EQ(Bytes(last.begin() + 12, last.end()), Bytes(pay.begin() + 2855, pay.end()));
    blk_release_parked(p.ch);
    EXPECT_EQ(list_count(&p.ch->parked), 0);
}

TEST_F(Serve, RequestsQueuedBeforeTheRingWasSetUpAgainAreRefusedNotSent)
{
    hold(w0, 2000);
    hold(w0 + 2, 2000);
    // Queued out of ring order: w0 + 2, then w0.
    ASSERT_EQ(handle(request_map(w0, {2})), 0);
    ASSERT_EQ(handle(request_map(w0, {0})), 0);
    ASSERT_EQ(l->request_queue.size(), 2u);
    // A new ring on the same window (the station's source started again):
    // the blocks are freed while w0 is still queued, and its number lies in
    // the new window, held again in another message.
    ASSERT_EQ(blk_ring_init(p.ch), 0);
    ASSERT_EQ(l->request_queue.size(), 1u);
    ASSERT_TRUE(blk_in_window(p.ch, w0));
    hold(w0, 500);
    for (int turn = 0; turn < 4; turn++)
        ASSERT_EQ(link_send_pump(l, p.ch), 0);
    EXPECT_TRUE(l->request_queue.empty());
    ASSERT_EQ(s->sent.size(), 1u);  // a refusal, no block data
    EXPECT_EQ(sent(0)[3], 61);
    EXPECT_EQ(sent(0).size(), 13u);
    EXPECT_EQ(wire_get32(sent(0).data() + 4), w0);
    EXPECT_EQ(wire_get32(sent(0).data() + 8), 0xFFFFFFFFu);
}

TEST_F(Serve, StaleRequestsDroppedWithOneRefusal)
{
    for (uint32_t i = 0; i < 3; i++)
        hold(w0 + i, 2000);
    ASSERT_EQ(handle(request_map(w0, {0, 1, 2})), 0);
    ASSERT_EQ(l->request_queue.size(), 3u);
    // The requester's window is now past w0 + 1.
    link_drop_stale_requests(l, p.ch, w0 + 2);
    ASSERT_EQ(l->request_queue.size(), 1u);
    ASSERT_EQ(s->sent.size(), 1u);
    EXPECT_EQ(wire_get32(sent(0).data() + 4), w0 + 1);
    EXPECT_EQ(link_has_block_queued(l, w0 + 2), 0);  // untouched head: removed
    EXPECT_TRUE(l->request_queue.empty());
}

TEST_F(Serve, ReceiveRateDecaysWhenQuiet)
{
    l->recv_rate_started = 1;
    l->recv_rate = 64000;
    l->recv_rate_time = p.ch->now;
    l->received_mark = l->received_total;
    p.ch->now += 1000;
    link_count_received(l, 0);
    EXPECT_EQ(l->recv_rate, 63000u);
    // With bytes arriving the sample is blended in at 1/8.
    link_count_received(l, 80000);
    p.ch->now += 1000;
    link_count_received(l, 0);
    EXPECT_EQ(l->recv_rate, (80000u + 7u * 63000u) / 8u);
}

TEST_F(Serve, UnmeasuredLinksAndDrift)
{
    p.ch->stream.bps = 1000000;
    l->recv_rate = 1000;  // 1000 x 104 <= 125000
    link_update_bandwidth(l, p.ch);
    EXPECT_EQ(l->recv_rate, 0u);
    l->recv_rate = 2000;
    link_update_bandwidth(l, p.ch);
    EXPECT_EQ(l->recv_rate, 2000u);

    clock_take_jumped();
    l->peer_window_start = p.ch->window_start + 40;  // 40 x 500 ms > 15 s
    p.ch->now = p.ch->last_drift_check + 100000;
    link_check_window_drift(p.ch);
    EXPECT_EQ(clock_take_jumped(), 1);
    l->peer_window_start = p.ch->window_start + 20;  // 10 s: no jump
    p.ch->now += 100000;
    link_check_window_drift(p.ch);
    EXPECT_EQ(clock_take_jumped(), 0);
}

TEST(InterfaceCounters, ReadsTheNamedInterface)
{
    char path[] = "/tmp/vesko-netdev-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
        "    lo:  123456     100    0    0    0     0          0         0   654321     100    0    0    0     0       0          0\n"
        "enp0s31f6: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
        "enp0s31f7: 3000 10 0 0 0 0 0 0 4000 20 0 0 0 0 0 0\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
    close(fd);
    uint64_t rx = 0, tx = 0;
    EXPECT_EQ(net_read_proc_dev_file(path, "", &rx, &tx), 0);
    EXPECT_EQ(rx, 123456u);
    EXPECT_EQ(tx, 654321u);
    EXPECT_EQ(net_read_proc_dev_file(path, "enp0s31f7", &rx, &tx), 0);
    EXPECT_EQ(rx, 3000u);
    EXPECT_EQ(tx, 4000u);
    EXPECT_EQ(net_read_proc_dev_file(path, "eth9", &rx, &tx), -1);
    unlink(path);
    EXPECT_EQ(net_read_proc_dev_file("/nonexistent/net/dev", "", &rx, &tx), -1);
}

}  // namespace
