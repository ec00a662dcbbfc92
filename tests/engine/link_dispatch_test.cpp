// Handshake and dispatch tables on a recording socket: version gates, roles,
// refusals, the stream-unknown time-outs, and malformed input, each case
// with the code it must give and without disturbing another link.
#include <gtest/gtest.h>

#include "links_harness.h"

#include "engine/peer/scheduler.h"

using namespace links_test;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kChannel = 0x00ABCDEF;

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes sized(Bytes m)
{
    m[0] = uint8_t(m.size() >> 8);
    m[1] = uint8_t(m.size());
    return m;
}

Bytes hello(uint16_t version, uint8_t role, uint8_t flag, uint32_t channel = kChannel, size_t len = 54)
{
    Bytes m = cat({{0, 0, 1, 5}, be32(channel), {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58},
                   {127, 0, 0, 9, 0x9C, 0x41, 127, 0, 0, 9, 0x9C, 0x41, 0, 0x13, 0, 0, 0, 0, 0, 0},
                   {uint8_t(version >> 8), uint8_t(version)},
                   {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, role, flag, 0, 0, 0, 0, 0, 0}});
    m.resize(len);
    return sized(m);
}

struct Dispatch : ::testing::Test {
    Peer p;
    FakeSocket* s = nullptr;
    PLINK* l = nullptr;
    FakeSocket* other_s = nullptr;
    PLINK* other = nullptr;
    uint8_t rx = 0, tx = 0;

    void make(uint32_t role, uint32_t kind)
    {
        init_peer(p, role, 0x10, kChannel);
        p.ch->internal_port = htons(3903);
        rx = mask_for(3903);
        tx = mask_for(40001);
        other = fake_link(p, &other_s, kLinkAccepted, 6000);
        other->active = 1;
        other->state = kLinkStateJoined;
        other->peer_version = 655;
        l = fake_link(p, &s, kind);
        l->active = 1;
    }
    void push(const Bytes& plain) { s->inbox.push_back(unscramble(plain, rx)); }
    // Block b's first piece (type 61) announcing total payload bytes and
    // carrying the first n of pay, and a continuation (type 62) of n bytes
    // of pay from offset off.
    static Bytes first_piece(uint32_t b, const Bytes& pay, uint32_t total, size_t n)
    {
        return sized(cat({{0, 0, 1, 61}, be32(b), be32(total), {0}, Bytes(pay.begin(), pay.begin() + n)}));
    }
    static Bytes more_piece(uint32_t b, const Bytes& pay, uint32_t off, size_t n)
    {
        return sized(cat({{0, 0, 1, 62}, be32(b), be32(off << 8), Bytes(pay.begin() + off, pay.begin() + off + n)}));
    }
    // Delivers one message on a link and dispatches it.
    int step(PLINK* via, FakeSocket* sock, const Bytes& m)
    {
        sock->inbox.push_back(unscramble(m, rx));
        return peer_dispatch_download(via, p.ch);
    }
    std::vector<uint8_t> types_sent()
    {
        std::vector<uint8_t> t;
        for (const auto& m : s->sent)
            t.push_back(m[3] ^ tx);
        return t;
    }
    // Client ring from stream parameters, as after a stream info.
    void client_ring()
    {
        clock_set_unsynced(0);
        p.ch->now = clock_now();
        p.ch->stream.block_time = 500;
        p.ch->stream.buffer_size = 112;
        p.ch->stream.bps = 1000000;
        p.ch->stream.block_start = p.ch->now / 500;
        p.ch->stream.header = static_cast<uint8_t*>(std::malloc(4));
        p.ch->stream.header_length = 4;
        ASSERT_EQ(blk_ring_setup(p.ch), 0);
        sched_set_block_time(p.ch);
    }
};

// ---- Accepting side ----

struct AcceptCase {
    const char* name;
    Bytes msg;
    uint32_t role;        // our channel role
    int max_links;        // -1: no limit
    uint32_t no_outbound;
    int want;
    uint32_t want_role;
    std::vector<uint8_t> want_sent;  // types, in order
    bool origin_entry;
};

TEST_F(Dispatch, AcceptingHandshakeTable)
{
    const AcceptCase cases[] = {
        {"v503 role byte decides", hello(503, 5, 0x80), kRoleOrigin, -1, 0, 0, 5, {1, 41}, false},
        {"v506 flag byte decides", hello(506, 2, 0x80), kRoleOrigin, -1, 0, 0, 1, {1, 41}, true},
        {"v506 qvcache", hello(506, 2, 0x40), kRoleOrigin, -1, 0, 0, 5, {1, 41}, false},
        {"v506 cache kind", hello(506, 2, 0x20), kRoleOrigin, -1, 0, 0, 6, {1, 41}, false},
        {"v506 plain", hello(506, 6, 0x00), kRoleOrigin, -1, 0, 0, 2, {1, 41}, false},
        {"v503 role 0 means plain", hello(503, 0, 0), kRoleOrigin, -1, 0, 0, 2, {1, 41}, false},
        {"v502 reads no role", hello(502, 5, 0x80), kRoleOrigin, -1, 0, 0, 0, {1, 41}, false},
        {"client sends a peer list", hello(655, 2, 0), kRoleClient, -1, 0, 0, 2, {1, 22}, false},
        {"-C turns away plain peers", hello(655, 2, 0), kRoleOrigin, -1, 1, kLinkRefused, 2, {22}, false},
        {"-C takes a cache node", hello(655, 2, 0x40), kRoleOrigin, -1, 1, 0, 5, {1, 41}, false},
        {"other channel", hello(655, 2, 0, kChannel + 1), kRoleOrigin, -1, 0, kLinkRefused, 2, {2}, false},
        {"full: plain peer", hello(655, 2, 0), kRoleOrigin, 1, 0, kLinkFull, 2, {22}, false},
        {"full: qvcache", hello(655, 2, 0x40), kRoleOrigin, 1, 0, 0, 5, {1, 41}, false},
        {"full: origin", hello(655, 2, 0x80), kRoleOrigin, 1, 0, 0, 1, {1, 41}, true},
        {"full plain client takes none", hello(655, 2, 0x40), kRoleClient, 1, 0, kLinkFull, 5, {22}, false},
        {"legacy 20", sized(Bytes{0, 0, 1, 20, 1, 2}), kRoleOrigin, -1, 0, kLinkUnexpected, 0, {22}, false},
        {"legacy 21", sized(Bytes{0, 0, 1, 21}), kRoleOrigin, -1, 0, kLinkUnexpected, 0, {22}, false},
        {"join before hello", sized(cat({{0, 0, 1, 28}, Bytes(50, 0)})), kRoleOrigin, -1, 0, kLinkUnexpected, 0, {}, false},
        {"short hello", hello(655, 2, 0, kChannel, 47), kRoleOrigin, -1, 0, kLinkClosed, 0, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.teardown();
        make(c.role, kLinkAccepted);
        if (c.role == kRoleOrigin)
            station_ring(p, clock_now() / 500);
        p.ch->no_outbound = c.no_outbound;
        if (c.max_links >= 0)
            p.ch->max_links = uint32_t(c.max_links);
        push(c.msg);
        const int r = c.role == kRoleOrigin ? link_step_accepted(l, p.ch, nullptr)
                                            : peer_handshake_accepting(l, p.ch, nullptr);
        EXPECT_EQ(r, c.want);
        EXPECT_EQ(l->peer_role, c.want_role);
        EXPECT_EQ(types_sent(), c.want_sent);
        const PPEERINFO oe = p.ch->origin_entry;
        EXPECT_EQ(oe.peer_id[0] == 0x51, c.origin_entry);
        if (r == 0) {
            EXPECT_EQ(l->state, kLinkStateJoined);
            EXPECT_EQ(l->peer.internal_port, htons(40001));
            // The accept's word: the 24-bit id under our flag byte for new
            // peers, a bare id for old ones.
            const Bytes acc = unscramble(s->sent[0], tx);
            const uint32_t word = wire_get32(acc.data() + 8);
            EXPECT_EQ(word & 0xFFFFFF, kChannel);
            EXPECT_EQ(word >> 24, wire_get16(c.msg.data() + 36) > 505 ? (p.local->flags >> 8) & 0xFF : 0u);
        }
        EXPECT_TRUE(other_s->sent.empty());
        EXPECT_EQ(other->state, kLinkStateJoined);
    }
}

TEST_F(Dispatch, OneOriginPerChannel)
{
    // While a joined link holds role 1, a 0x80 claim from another peer id is
    // a plain peer's: no new origin entry, no way past max_links or -C.
    struct Case {
        const char* name;
        uint32_t role;
        int max_links;
        uint32_t no_outbound;
        bool same_id;
        int want;
        uint32_t want_role;
    } cases[] = {
        {"full station", kRoleOrigin, 1, 0, false, kLinkFull, 2},
        {"-C station", kRoleOrigin, -1, 1, false, kLinkRefused, 2},
        {"full cache-kind client", kRoleClient, 1, 0, false, kLinkFull, 2},
        {"room left", kRoleOrigin, -1, 0, false, 0, 2},
        {"the origin's second link", kRoleOrigin, 1, 0, true, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.teardown();
        make(c.role, kLinkAccepted);
        if (c.role == kRoleOrigin)
            station_ring(p, clock_now() / 500);
        else
            p.local->flags |= kLocalCacheKind;
        other->peer_role = 1;
        if (c.same_id)
            std::memcpy(other->peer.peer_id, "\x51\x52\x53\x54\x55\x56\x57\x58", 8);
        p.ch->origin_entry = other->peer;
        p.ch->no_outbound = c.no_outbound;
        if (c.max_links >= 0)
            p.ch->max_links = uint32_t(c.max_links);
        push(hello(655, 2, 0x80));
        const int r = c.role == kRoleOrigin ? link_step_accepted(l, p.ch, nullptr)
                                            : peer_handshake_accepting(l, p.ch, nullptr);
        EXPECT_EQ(r, c.want);
        EXPECT_EQ(l->peer_role, c.want_role);
        const PPEERINFO oe = p.ch->origin_entry;
        EXPECT_EQ(oe.peer_id[0] == 0x51, c.same_id);
    }
    // The outgoing side: an accept with the origin's flag byte from another id.
    p.teardown();
    make(kRoleClient, kLinkOutgoing);
    other->peer_role = 1;
    p.ch->origin_entry = other->peer;
    l->state = kLinkStateHelloSent;
    push(cat({{0, 20, 1, 1, 0x02, 0x8F, 0, 9, 0x80, 0xAB, 0xCD, 0xEF}, {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68}}));
    EXPECT_EQ(peer_handshake_outgoing(l, p.ch, kLinkStateJoined), 0);
    EXPECT_EQ(l->peer_role, 2u);
    const PPEERINFO oe = p.ch->origin_entry;
    EXPECT_EQ(oe.peer_id[0], 0x77);
}

// ---- Outgoing side ----

struct OutCase {
    const char* name;
    Bytes msg;
    int want;
    uint32_t want_version;
    uint32_t want_role;
    uint8_t want_id0;
};

TEST_F(Dispatch, OutgoingHandshakeTable)
{
    const Bytes id = {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68};
    const OutCase cases[] = {
        {"accept from an origin", cat({{0, 20, 1, 1, 0x02, 0x8F, 0, 9, 0x80, 0xAB, 0xCD, 0xEF}, id}), 0, 655, 1, 0x61},
        {"accept from a plain peer", cat({{0, 20, 1, 1, 0x02, 0x8F, 0, 9, 0x00, 0xAB, 0xCD, 0xEF}, id}), 0, 655, 2, 0x61},
        {"accept of 12 bytes, top bit", Bytes{0, 12, 1, 1, 0x02, 0x8F, 0, 9, 0x80, 0xAB, 0xCD, 0xEF}, 0, 0, 5, 0x77},
        {"accept of 12 bytes", Bytes{0, 12, 1, 1, 0x02, 0x8F, 0, 9, 0x00, 0xAB, 0xCD, 0xEF}, 0, 0, 0, 0x77},
        {"accept of 16 bytes keeps the id", Bytes{0, 16, 1, 1, 0x01, 0xF9, 0, 9, 0x80, 0xAB, 0xCD, 0xEF, 1, 2, 3, 4}, 0, 505, 5, 0x77},
        {"accept with channel 0", cat({{0, 20, 1, 1, 0x02, 0x8F, 0, 9, 0, 0, 0, 0}, id}), 0, 655, 2, 0x61},
        {"accept for another channel", cat({{0, 20, 1, 1, 0x02, 0x8F, 0, 9, 0x80, 0xAB, 0xCD, 0xEE}, id}), kLinkWrongChannel, 0, 0, 0x77},
        {"accept under 12 bytes", Bytes{0, 8, 1, 1, 0x02, 0x8F, 0, 9}, kLinkClosed, 0, 0, 0x77},
        {"refusal", Bytes{0, 12, 1, 2, 0, 0, 0, 2, 0, 0, 0, 0}, kLinkRefused, 0, 0, 0x77},
        {"peer list: full", sized(cat({{0, 0, 1, 22}, be32(kChannel), Bytes(6, 0), Bytes(28, 9)})), kLinkRefused, 0, 0, 0x77},
        {"peer list for another channel", sized(cat({{0, 0, 1, 22}, be32(7), Bytes(6, 0), Bytes(28, 9)})), kLinkWrongChannel, 0, 0, 0x77},
        {"status query", Bytes{0, 4, 1, 42}, kLinkUnexpected, 0, 0, 0x77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.teardown();
        make(kRoleClient, kLinkOutgoing);
        l->state = kLinkStateHelloSent;
        push(c.msg);
        EXPECT_EQ(peer_handshake_outgoing(l, p.ch, kLinkStateJoined), c.want);
        EXPECT_EQ(l->peer_version, c.want_version);
        EXPECT_EQ(l->peer_role, c.want_role);
        EXPECT_EQ(l->peer.peer_id[0], c.want_id0);
    }
    // A peer list during the handshake feeds the candidates.
    EXPECT_EQ(list_count(&p.ch->candidates), 0);
    p.teardown();
    make(kRoleClient, kLinkOutgoing);
    l->state = kLinkStateHelloSent;
    push(sized(cat({{0, 0, 1, 22}, be32(kChannel), Bytes(6, 0), Bytes(28, 9), Bytes(28, 8)})));
    EXPECT_EQ(peer_handshake_outgoing(l, p.ch, kLinkStateJoined), kLinkRefused);
    EXPECT_EQ(list_count(&p.ch->candidates), 2);

    // After an accept the same list is the accepting client's own peers (it
    // sends no buffer map while its stream is unknown): the link stays and
    // the buffer map, when it comes, still joins it.
    p.teardown();
    make(kRoleClient, kLinkOutgoing);
    l->state = kLinkStateHelloSent;
    push(cat({{0, 20, 1, 1, 0x02, 0x8F, 0, 9, 0x00, 0xAB, 0xCD, 0xEF}, id}));
    push(sized(cat({{0, 0, 1, 22}, be32(kChannel), Bytes(6, 0), Bytes(28, 9), Bytes(28, 8)})));
    EXPECT_EQ(peer_handshake_outgoing(l, p.ch, kLinkStateJoined), 0);
    EXPECT_EQ(peer_handshake_outgoing(l, p.ch, kLinkStateJoined), 0);
    EXPECT_EQ(l->state, kLinkStateHelloSent);
    EXPECT_EQ(list_count(&p.ch->candidates), 2);
    push(sized(cat({{0, 0, 1, 22}, be32(7), Bytes(6, 0)})));
    EXPECT_EQ(peer_handshake_outgoing(l, p.ch, kLinkStateJoined), kLinkWrongChannel);
}

TEST_F(Dispatch, ChannelIdsAreComparedAs24Bits)
{
    make(kRoleClient, kLinkOutgoing);
    p.ch->channel_id = 0x12ABCDEF;  // above 2^24: the accept carries only 24 bits
    l->state = kLinkStateHelloSent;
    push(Bytes{0, 12, 1, 1, 0x02, 0x8F, 0, 9, 0x80, 0xAB, 0xCD, 0xEF});
    EXPECT_EQ(peer_handshake_outgoing(l, p.ch, kLinkStateJoined), 0);
}

// ---- Stream unknown: join, stream info, time-outs ----

TEST_F(Dispatch, StreamInfoChecksAndTimeouts)
{
    make(kRoleClient, kLinkOutgoing);
    clock_set_unsynced(0);
    auto info = [](uint32_t bt, uint16_t ring, size_t header) {
        return sized(cat({{0, 0, 1, 29}, be32(11), be32(1000000), be32(60000), be32(bt), {0, 100},
                          {uint8_t(ring >> 8), uint8_t(ring)}, be32(12345), Bytes(header, 0x47)}));
    };
    struct Case {
        const char* name;
        Bytes msg;
        int want;
    } bad[] = {
        {"short", Bytes{0, 20, 1, 29, 0, 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kLinkClosed},
        {"ring 0", info(500, 0, 4), kLinkClosed},
        {"ring 200", info(500, 200, 4), kLinkClosed},
        {"ring 71", info(500, 71, 4), kLinkClosed},
        {"block time 0", info(0, 112, 4), kLinkClosed},
        {"block time 60 s", info(60000, 112, 4), kLinkClosed},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        l->state = kLinkStateJoined;
        s->sent.clear();
        p.ch->now = clock_now();
        push(c.msg);
        EXPECT_EQ(peer_dispatch_download(l, p.ch), c.want);
        EXPECT_EQ(types_sent(), std::vector<uint8_t>{28});  // the join
        EXPECT_EQ(p.ch->stream.header, nullptr);
        EXPECT_EQ(p.ch->ring_length, 0u);
    }
    // Waiting for stream info: other messages for 9 s, nothing for 15 s.
    l->state = kLinkStateJoined;
    const uint32_t t = clock_now();
    p.ch->now = t;
    EXPECT_EQ(peer_dispatch_download(l, p.ch), 0);  // sends the join at t
    EXPECT_EQ(l->last_send, t);
    p.ch->now = t + 9000;
    push(Bytes{0, 4, 1, 42});
    EXPECT_EQ(peer_dispatch_download(l, p.ch), 0);
    p.ch->now = t + 10000;
    push(Bytes{0, 4, 1, 42});
    EXPECT_EQ(peer_dispatch_download(l, p.ch), kLinkTimeout);
    p.ch->now = t + 15000;
    EXPECT_EQ(peer_dispatch_download(l, p.ch), 0);
    p.ch->now = t + 16000;
    EXPECT_EQ(peer_dispatch_download(l, p.ch), kLinkTimeout);
    // A good one sets up the ring and the timings.
    p.ch->now = clock_now();
    push(info(250, 96, 28));
    EXPECT_EQ(peer_dispatch_download(l, p.ch), 0);
    EXPECT_EQ(p.ch->ring_length, 96u);
    EXPECT_EQ(p.ch->stream.header_length, 28u);
    EXPECT_EQ(p.ch->stream.block_start, 12345u);
    EXPECT_EQ(p.ch->window_step_ms, 500u);
    EXPECT_EQ(p.ch->window_start, p.ch->now / 250);
}

// ---- Joined downloading link: malformed input ----

struct BadInput {
    const char* name;
    Bytes msg;
    int want;
};

TEST_F(Dispatch, MalformedInputTable)
{
    make(kRoleClient, kLinkOutgoing);
    client_ring();
    l->state = kLinkStateJoined;
    l->peer_version = 655;
    const uint32_t w = p.ch->window_start;
    auto map2 = [&](uint32_t channel, uint32_t window, size_t len, uint8_t version = 2) {
        Bytes m = cat({{0, 0, version, 41}, be32(channel), be32(window), Bytes(len - 12, 0)});
        return sized(m);
    };
    auto update = [&](uint32_t start, uint32_t bt, uint16_t ring, size_t header) {
        return sized(cat({{0, 0, 1, 45}, be32(11), be32(1000000), be32(60000), be32(bt), {0, 100},
                          {uint8_t(ring >> 8), uint8_t(ring)}, be32(start), Bytes(header, 0x47)}));
    };
    const uint8_t wrong = uint8_t(rx ^ 42 ^ 99);  // turns type 42 into 99 after unscrambling
    const BadInput cases[] = {
        {"map format 1", map2(kChannel, w, 36, 1), kLinkClosed},
        {"map too short", map2(kChannel, w, 40), kLinkBadMap},
        {"map too long", map2(kChannel, w, 80), kLinkBadMap},
        {"map for another channel", map2(kChannel + 1, w, 62), kLinkClosed},
        {"map far from our window", map2(kChannel, w + 500, 62), kLinkClosed},
        {"request map of another version", sized(cat({{0, 0, 2, 60}, be32(w), be32(w), Bytes(14, 0)})), kLinkBadMap},
        {"request map too short", sized(cat({{0, 0, 1, 60}, be32(w), be32(w), Bytes(13, 0)})), kLinkBadMap},
        {"unknown type", Bytes{0, 6, 1, 99, 1, 2}, 0},
        {"status reply is not read", sized(cat({{0, 0, 1, 43}, Bytes(40, 0)})), 0},
        {"stream info once known", sized(cat({{0, 0, 1, 29}, Bytes(30, 0)})), 0},
        {"header update too short", Bytes{0, 20, 1, 45, 0, 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kLinkClosed},
        {"header update with block time 0", update(w + 50, 0, 112, 4), kLinkClosed},
        {"header update changing the ring", update(w + 50, 500, 100, 4), 0},
        {"header update not beyond the stream", update(p.ch->stream.block_start, 500, 112, 4), 0},
        {"block message over 1499 bytes", sized(cat({{0, 0, 1, 61}, be32(w + 1), be32(1600), {0}, Bytes(1587, 1)})), 0},
        {"block message of version 2", sized(cat({{0, 0, 2, 61}, be32(w + 1), be32(100), {0}, Bytes(100, 1)})), 0},
        {"block head cut short", Bytes{0, 8, 1, 61, 0, 0, 0, 0}, 0},
        {"continuation head cut short", Bytes{0, 10, 1, 62, 0, 0, 0, 0, 0, 0}, 0},
        {"peer list with a cut entry", sized(cat({{0, 0, 1, 22}, be32(kChannel), Bytes(6, 0), Bytes(20, 1)})), 0},
        {"scrambled with the wrong mask", Bytes{0, 4, uint8_t(1 ^ rx ^ wrong), uint8_t(42 ^ rx ^ wrong)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t mismatches = p.local->map_mismatch_count;
        push(c.msg);
        EXPECT_EQ(peer_dispatch_download(l, p.ch), c.want);
        EXPECT_EQ(p.local->map_mismatch_count, mismatches + (std::string(c.name) == "map far from our window"));
        EXPECT_EQ(p.ch->pending_stream.header, nullptr);
        EXPECT_EQ(p.ch->fill, 0u);
        EXPECT_EQ(list_count(&p.ch->candidates), 0);
        EXPECT_TRUE(other_s->sent.empty());
        EXPECT_EQ(other->state, kLinkStateJoined);
    }
    EXPECT_TRUE(s->sent.size() <= 2u);  // at most a buffer map and a peer list went out
    // Transport codes: closed and errors end the link, the rest waits.
    for (int code : {PSOCK_CLOSED, PSOCK_ERROR, PSOCK_NOMEM}) {
        s->recv_override = code;
        EXPECT_EQ(peer_dispatch_download(l, p.ch), code);
    }
    for (int code : {PSOCK_NOTHING, PSOCK_BODY_PARTIAL, PSOCK_LENGTH_PARTIAL}) {
        s->recv_override = code;
        EXPECT_EQ(peer_dispatch_download(l, p.ch), 0);
    }
}

TEST_F(Dispatch, HeaderUpdateIsKeptAndPassedOn)
{
    make(kRoleClient, kLinkOutgoing);
    client_ring();
    l->state = kLinkStateJoined;
    const uint32_t start = p.ch->stream.block_start + 10;
    push(sized(cat({{0, 0, 1, 45}, be32(11), be32(2000000), be32(60000), be32(500), {0, 100}, {0, 112}, be32(start),
                    {'N', 'E', 'W'}})));
    EXPECT_EQ(peer_dispatch_download(l, p.ch), 0);
    ASSERT_NE(p.ch->pending_stream.header, nullptr);
    EXPECT_EQ(p.ch->pending_stream.block_start, start);
    EXPECT_EQ(p.ch->pending_stream.bps, 2000000u);
    EXPECT_EQ(p.ch->pending_stream.header_length, 3u);
    ASSERT_EQ(other_s->sent.size(), 1u);
    const Bytes fwd = unscramble(other_s->sent[0], mask_for(6000));
    EXPECT_EQ(fwd.size(), 31u);
    EXPECT_EQ(fwd[3], 45);
    EXPECT_EQ(wire_get32(fwd.data() + 24), start);
}

// ---- Block pieces ----

TEST_F(Dispatch, BlockPiecesOnlyFromTheRequesterInOrderAndBounded)
{
    make(kRoleClient, kLinkOutgoing);
    client_ring();
    l->state = kLinkStateJoined;
    const uint32_t b = p.ch->window_start + 5;
    const uint32_t slot = blk_slot(p.ch, b);
    const Bytes pay = payload_for(b, 3000);
    auto first = [&](uint32_t total, size_t n) { return first_piece(b, pay, total, n); };
    auto more = [&](uint32_t off, size_t n) { return more_piece(b, pay, off, n); };
    other->state = kLinkStateJoined;
    p.ch->stream.header = p.ch->stream.header;  // known

    // Not requested from anyone: nothing is taken.
    EXPECT_EQ(step(l, s, first(3000, 1000)), 0);
    EXPECT_EQ(p.ch->blocks[slot].stored, nullptr);
    // Requested from l: the first piece makes a partial buffer.
    p.ch->requester[slot] = l;
    p.ch->status[slot] = 3;
    EXPECT_EQ(step(l, s, first(3000, 1000)), 0);
    ASSERT_NE(p.ch->blocks[slot].stored, nullptr);
    // Another link's pieces are not taken.
    EXPECT_EQ(step(other, other_s, more(1000, 1000)), 0);
    EXPECT_EQ(p.ch->blocks[slot].received_offset, 0u);
    // A first piece announcing a larger block from a link that may deliver
    // (the slot was asked twice) but is not the requester is refused: the
    // buffer holds 3013.
    p.ch->status[slot] |= kBlkTwice;
    EXPECT_EQ(step(other, other_s, first(60000, 1000)), 0);
    EXPECT_EQ(p.ch->blocks[slot].payload_length, 3000u);
    EXPECT_EQ(p.ch->blocks[slot].stored_size, 3013u);
    p.ch->status[slot] &= uint8_t(~kBlkTwice);
    // A piece that would end beyond the payload is ignored.
    EXPECT_EQ(step(l, s, sized(cat({{0, 0, 1, 62}, be32(b), be32(2500u << 8), Bytes(600, 7)}))), 0);
    // A piece that leaves a gap is ignored: the last piece alone completes nothing.
    EXPECT_EQ(step(l, s, more(2000, 1000)), 0);
    EXPECT_FALSE(p.ch->status[slot] & kBlkHeld);
    EXPECT_EQ(step(l, s, more(1000, 1000)), 0);
    EXPECT_FALSE(p.ch->status[slot] & kBlkHeld);
    EXPECT_EQ(step(l, s, more(2000, 1000)), 0);
    ASSERT_TRUE(p.ch->status[slot] & kBlkHeld);
    EXPECT_EQ(std::memcmp(p.ch->blocks[slot].stored + 13, pay.data(), 3000), 0);
    EXPECT_EQ(p.ch->fill, 1u);
    EXPECT_EQ(p.ch->blocks_done, 1);
    // A piece for a held block marks it received twice.
    EXPECT_EQ(step(l, s, more(1000, 1000)), 0);
    EXPECT_TRUE(p.ch->status[slot] & kBlkTwice);
    // Once requested twice, another link may deliver.
    const uint32_t b2 = b + 1, slot2 = blk_slot(p.ch, b2);
    p.ch->requester[slot2] = l;
    p.ch->status[slot2] = kBlkTwice | 3;
    other_s->inbox.push_back(unscramble(sized(cat({{0, 0, 1, 61}, be32(b2), be32(10), {0}, Bytes(10, 5)})), rx));
    EXPECT_EQ(peer_dispatch_download(other, p.ch), 0);
    EXPECT_TRUE(p.ch->status[slot2] & kBlkHeld);
}

TEST_F(Dispatch, ANewFirstPieceFromTheRequesterReplacesAStalePartialBlock)
{
    make(kRoleClient, kLinkOutgoing);
    client_ring();
    l->state = kLinkStateJoined;
    other->state = kLinkStateJoined;
    const uint32_t b = p.ch->window_start + 7;
    const uint32_t slot = blk_slot(p.ch, b);
    const Bytes pay = payload_for(b, 2900);
    auto first = [&](uint32_t total, size_t n) { return first_piece(b, pay, total, n); };
    auto more = [&](uint32_t off, size_t n) { return more_piece(b, pay, off, n); };
    // l claims 3,000 bytes and goes quiet; after the time-out the block is
    // asked from the other link, which sends the real 2,900 in three pieces.
    p.ch->requester[slot] = l;
    p.ch->status[slot] = 3;
    ASSERT_EQ(step(l, s, first(3000, 1000)), 0);
    p.ch->requester[slot] = other;
    p.ch->status[slot] = 3;
    EXPECT_EQ(step(other, other_s, first(2900, 1000)), 0);
    // The stale sender can no longer disturb it.
    EXPECT_EQ(step(l, s, first(3000, 1000)), 0);
    EXPECT_EQ(step(other, other_s, more(1000, 1000)), 0);
    EXPECT_EQ(step(other, other_s, more(2000, 900)), 0);
    ASSERT_TRUE(p.ch->status[slot] & kBlkHeld);
    EXPECT_EQ(p.ch->blocks[slot].payload_length, 2900u);
    EXPECT_EQ(std::memcmp(p.ch->blocks[slot].stored + 13, pay.data(), 2900), 0);

    // A requester that starts its own block again restarts the assembly.
    const uint32_t b2 = b + 1, slot2 = blk_slot(p.ch, b2);
    const Bytes pay2 = payload_for(b2, 2500);
    auto first2 = [&] { return first_piece(b2, pay2, 2500, 1000); };
    p.ch->requester[slot2] = l;
    p.ch->status[slot2] = 3;
    ASSERT_EQ(step(l, s, first2()), 0);
    auto more2 = [&](uint32_t off, size_t n) { return more_piece(b2, pay2, off, n); };
    ASSERT_EQ(step(l, s, more2(1000, 1000)), 0);
    ASSERT_EQ(step(l, s, first2()), 0);
    ASSERT_EQ(step(l, s, more2(1000, 1000)), 0);
    ASSERT_EQ(step(l, s, more2(2000, 500)), 0);
    ASSERT_TRUE(p.ch->status[slot2] & kBlkHeld);
    EXPECT_EQ(std::memcmp(p.ch->blocks[slot2].stored + 13, pay2.data(), 2500), 0);
}

TEST_F(Dispatch, ReleaseClearsRequesterEntries)
{
    make(kRoleClient, kLinkOutgoing);
    client_ring();
    const uint32_t slot = blk_slot(p.ch, p.ch->window_start + 2);
    p.ch->requester[slot] = l;
    p.ch->status[slot] = 7;
    const uint32_t held = blk_slot(p.ch, p.ch->window_start + 3);
    p.ch->requester[held] = l;
    p.ch->status[held] = kBlkHeld | kBlkSegmentStart;
    link_detach(p.ch, l);
    link_release(l, p.ch);
    EXPECT_EQ(p.ch->status[slot], 0);
    EXPECT_EQ(p.ch->requester[slot], nullptr);
    EXPECT_EQ(p.ch->status[held], kBlkHeld | kBlkSegmentStart);
    EXPECT_EQ(p.ch->requester[held], nullptr);
    // link_free as well: the next record may get the freed one's address.
    p.ch->requester[slot] = other;
    p.ch->status[slot] = 5;
    link_detach(p.ch, other);
    link_free(other);
    EXPECT_EQ(p.ch->requester[slot], nullptr);
    EXPECT_EQ(p.ch->status[slot], 5);
}

// ---- Buffer maps ----

TEST_F(Dispatch, BufferMapAdoptsObservedAddressAndRates)
{
    make(kRoleClient, kLinkOutgoing);
    client_ring();
    l->state = kLinkStateJoined;
    p.local->public_ip = kPublicIpUnknown;
    const uint32_t w = p.ch->window_start;
    Bytes m = cat({{0, 62, 2, 41}, be32(kChannel), be32(w + 3), {0, 0, 0, 2}, be32(8000000), be32(4000),
                   be32(10), {10, 9, 8, 7, 0x1F, 0x90}, {0xC0}, Bytes(27, 0)});
    push(m);
    EXPECT_EQ(peer_dispatch_download(l, p.ch), 0);
    EXPECT_EQ(p.local->public_ip, ip_of("10.9.8.7"));
    EXPECT_EQ(p.local->public_port, 8080u);
    EXPECT_EQ(p.ch->public_port, htons(8080));
    EXPECT_EQ(l->peer_bandwidth, 8000000u);
    EXPECT_EQ(l->peer_rate, 4000u);
    EXPECT_EQ(l->peer_window_start, w + 3);
    EXPECT_EQ(l->peer_map_length, 112u);
    EXPECT_EQ(l->peer_map[0], kBlkHeld | kBlkSegmentStart);
    EXPECT_EQ(p.ch->marks_merged, 1u);
}

TEST_F(Dispatch, ClientWindowReanchorsAcrossTheClockWrap)
{
    make(kRoleClient, kLinkOutgoing);
    client_ring();
    l->state = kLinkStateJoined;
    // Our clock wrapped past 2^32 ms while the peer's block numbers kept counting.
    const uint32_t bt = 500;
    const uint32_t peer_w = uint32_t(((uint64_t(p.ch->now) + (uint64_t(1) << 32)) / bt) - 10);
    push(cat({{0, 62, 2, 41}, be32(kChannel), be32(peer_w), Bytes(22, 0), Bytes(28, 0)}));
    EXPECT_EQ(peer_dispatch_download(l, p.ch), 0);
    EXPECT_EQ(p.ch->window_start, peer_w + 10);
}

// Just past the clock's wrap the stream's block numbers have counted on
// while our engine time began again at 0: the buffer map we send first,
// before the peer's own map has come in, must already carry a window in the
// stream's numbering, or the peer finds no overlap and drops the link.
TEST_F(Dispatch, FirstBufferMapAfterTheClockWrapIsInTheStreamsNumbering)
{
    make(kRoleClient, kLinkOutgoing);
    clock_set_unsynced(0);
    const uint32_t bt = 500;
    const uint32_t now = 15043;  // ms since the wrap
    const uint32_t station_w = uint32_t((uint64_t(now) + (uint64_t(1) << 32)) / bt);
    l->state = kLinkStateJoined;
    l->peer_version = 655;  // buffer maps of format 2
    p.ch->now = now;
    push(sized(cat({{0, 0, 1, 29}, be32(11), be32(1000000), be32(60000), be32(bt), {0, 100}, {0, 112},
                    be32(station_w), Bytes(28, 0x47)})));
    ASSERT_EQ(peer_dispatch_download(l, p.ch), 0);  // join, then the stream info
    ASSERT_EQ(p.ch->ring_length, 112u);
    s->sent.clear();
    EXPECT_EQ(peer_dispatch_download(l, p.ch), 0);  // nothing to read: our first map goes out
    ASSERT_FALSE(s->sent.empty());
    ASSERT_EQ(types_sent()[0], 41);
    const Bytes map = unscramble(s->sent[0], tx);
    const uint32_t sent_w = uint32_t(map[8]) << 24 | uint32_t(map[9]) << 16 | uint32_t(map[10]) << 8 | map[11];
    EXPECT_EQ(sent_w, station_w);
    EXPECT_EQ(p.ch->window_start, station_w);
}

// ---- Candidates ----

PPEERINFO entry(int id, const char* ip)
{
    PPEERINFO e{};
    e.peer_id[0] = uint8_t(id);
    e.peer_id[1] = uint8_t(id >> 8);
    e.external_ip = ip_of(ip);
    e.external_port = htons(1000);
    return e;
}

Bytes entries(int n, int first_id)
{
    Bytes out;
    for (int i = 0; i < n; i++) {
        const PPEERINFO e = entry(first_id + i, "10.0.0.1");
        const auto* b = reinterpret_cast<const uint8_t*>(&e);
        out.insert(out.end(), b, b + 28);
    }
    return out;
}

TEST_F(Dispatch, CandidateLimitsRefreshAndExpiry)
{
    make(kRoleClient, kLinkOutgoing);
    p.ch->now = 100000;
    // 140 queued, a peer list of 20 new ones from a link adds 10.
    const Bytes a = entries(140, 0);
    peer_add_candidates(nullptr, p.ch, a.data(), 140);
    ASSERT_EQ(list_count(&p.ch->candidates), 140);
    const Bytes b = entries(20, 140);
    peer_add_candidates(l, p.ch, b.data(), 20);
    EXPECT_EQ(list_count(&p.ch->candidates), 150);
    // Without a referring link the queue may grow to 300.
    const Bytes c = entries(200, 160);
    peer_add_candidates(nullptr, p.ch, c.data(), 200);
    EXPECT_EQ(list_count(&p.ch->candidates), 300);
    chan_free_candidates(&p.ch->candidates);

    // A candidate seen again keeps its place; its time and referrer change.
    const Bytes three = entries(3, 1);
    peer_add_candidates(nullptr, p.ch, three.data(), 3);
    auto* front = static_cast<PCANDIDATE*>(p.ch->candidates.first->data);
    EXPECT_EQ(front->peer.peer_id[0], 3);  // entries go to the front in order
    p.ch->now += 500;
    const Bytes again = entries(1, 2);
    peer_add_candidates(l, p.ch, again.data(), 1);
    EXPECT_EQ(list_count(&p.ch->candidates), 3);
    auto* mid = static_cast<PCANDIDATE*>(p.ch->candidates.first->next->data);
    EXPECT_EQ(mid->peer.peer_id[0], 2);
    EXPECT_EQ(mid->queued, p.ch->now);
    EXPECT_EQ(mid->referrer_ip, l->peer.external_ip);
    // Same address, other id: a new candidate.
    PPEERINFO e = entry(99, "10.0.0.1");
    peer_add_candidates(nullptr, p.ch, reinterpret_cast<const uint8_t*>(&e), 1);
    EXPECT_EQ(list_count(&p.ch->candidates), 4);
    chan_free_candidates(&p.ch->candidates);

    // 80 of 150 queued and a lifetime of 60 s: 30 s old ones go at the next addition.
    const Bytes old = entries(40, 0);
    peer_add_candidates(nullptr, p.ch, old.data(), 40);
    p.ch->now += 30000;
    const Bytes young = entries(40, 40);
    peer_add_candidates(nullptr, p.ch, young.data(), 40);
    ASSERT_EQ(list_count(&p.ch->candidates), 80);
    p.ch->now += 1;
    const Bytes one = entries(1, 200);
    peer_add_candidates(nullptr, p.ch, one.data(), 1);
    EXPECT_EQ(list_count(&p.ch->candidates), 41);
    // A stamp later than the turn's now (same turn) is not "old".
    p.ch->now -= 10;
    chan_expire_candidates(p.ch);
    EXPECT_EQ(list_count(&p.ch->candidates), 41);

    // Dropped peers.
    const uint8_t id[8] = {5, 5, 5, 5, 5, 5, 5, 5};
    EXPECT_EQ(chan_is_dropped_peer(p.ch, id), 0);
    chan_add_dropped_peer(p.ch, id);
    EXPECT_EQ(chan_is_dropped_peer(p.ch, id), 1);
    p.ch->now += 40001;
    chan_expire_dropped_peers(p.ch);
    EXPECT_EQ(chan_is_dropped_peer(p.ch, id), 0);
}

}  // namespace

namespace {

TEST_F(Dispatch, CacheNodeDropsPlainPeersThatHoldEnough)
{
    struct Case {
        const char* name;
        int held;
        uint32_t age_ms;
        uint32_t role;
        int want;
        bool list_sent;
    } cases[] = {
        {"young peer holding little", 4, 1000, 2, 0, false},
        {"half the quota: a peer list", 12, 1000, 2, 0, true},
        {"the quota reached", 24, 1000, 2, kLinkTimeout, true},
        {"too old", 4, 70000, 2, kLinkTimeout, false},
        {"a cache peer is not checked", 24, 70000, 5, 0, false},
        {"same turn as the accept", 24, 0, 2, kLinkTimeout, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.teardown();
        make(kRoleClient, kLinkAccepted);
        client_ring();
        p.ch->cache_node = 1;
        p.ch->cache_quota = 20;
        p.ch->cache_link_timeout = 60000;
        l->state = kLinkStateJoined;
        l->peer_role = c.role;
        l->sent_total = 123456;
        l->created = p.ch->now - c.age_ms;
        l->map_window = p.ch->window_start;  // no map of ours due
        l->peer_map.assign(112, 0);
        l->map_new_blocks = 0;
        Bytes map(28, 0);
        for (int i = 0; i < c.held; i++)
            map[size_t(i) / 4] |= uint8_t(1u << (6 - 2 * (i % 4)));
        push(cat({{0, 62, 2, 41}, be32(kChannel), be32(p.ch->window_start), Bytes(22, 0), map}));
        ASSERT_EQ(peer_recv(l, p.ch), kMsgBufferMap);
        EXPECT_EQ(peer_handle_buffer_map(l, p.ch), c.want);
        EXPECT_EQ(l->peer_held, c.held);
        const auto t = types_sent();
        EXPECT_EQ(std::count(t.begin(), t.end(), uint8_t(kMsgPeerList)) > 0, c.list_sent);
    }
}

}  // namespace

// A peer that refused a block (a station holding a far block back while its
// one copy is under way) is not asked for it again at once: the block goes
// to another holder as soon as one shows it, and the refusing link is asked
// again only after a while. Re-asking at once filled the refusing link's
// queue with the same request, which came back refused each time.
TEST_F(Dispatch, ARefusedBlockIsNotAskedOfTheRefusingLinkAgainAtOnce)
{
    struct Row {
        const char* name;
        bool other_holds;     // another peer's map shows the block
        uint32_t later_ms;    // time after the refusal
        bool asked_of_refuser;
        bool asked_of_other;
    } rows[] = {
        {"at once, no other holder", false, 0, false, false},
        {"soon after, no other holder", false, 400, false, false},
        {"at once, another holder", true, 0, false, true},
        {"a while later, no other holder", false, 1500, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        make(kRoleClient, kLinkOutgoing);
        client_ring();
        l->state = kLinkStateJoined;
        other->state = kLinkStateJoined;
        const uint32_t ring = p.ch->ring_length;
        const uint32_t k = 70;
        const uint32_t b = p.ch->window_start + k;
        const uint32_t slot = blk_slot(p.ch, b);
        for (PLINK* x : {l, other}) {
            x->peer_version = 655;
            x->recv_rate = 400000;
            x->outstanding_limit = 3;
            x->peer_window_start = p.ch->window_start;
            x->peer_map_length = ring;
            x->peer_map.assign(ring, 0);
        }
        l->peer_map[k] = kBlkHeld;
        p.ch->quick_start = 0;
        p.ch->catchup = 0;
        p.ch->blocks_requested = 0;
        p.ch->outstanding = 0;
        p.ch->outstanding_cap = 12;
        // Asked of l, which refuses it.
        p.ch->requester[slot] = l;
        p.ch->status[slot] = 3;
        ASSERT_EQ(step(l, s, sized(cat({{0, 0, 1, 61}, be32(b), be32(kBlockRefusal), {0}}))), 0);
        ASSERT_EQ(p.ch->status[slot] & kBlkAgeMask, 0);
        p.ch->now += row.later_ms;
        if (row.other_holds)
            other->peer_map[k] = kBlkHeld;
        l->request_map.clear();
        other->request_map.clear();
        int unrated = 0, unplaced = 0;
        sched_assign(p.ch, int(k) - 5, &unrated, &unplaced);
        auto asked = [&](PLINK* x) { return x->request_map.size() > k && x->request_map[k] == 0x80; };
        EXPECT_EQ(asked(l), row.asked_of_refuser);
        EXPECT_EQ(asked(other), row.asked_of_other);
        EXPECT_EQ((p.ch->status[slot] & kBlkAgeMask) != 0, row.asked_of_refuser || row.asked_of_other);
        p.teardown();
    }
}
