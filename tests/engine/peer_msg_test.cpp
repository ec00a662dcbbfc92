// Peer messages: exact bytes of the builders (hand-written from the message
// tables), scrambling, the send queue of peer_send and the checks of peer_recv.
#include <gtest/gtest.h>

#include "links_harness.h"

using namespace links_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Fixture for one peer with one link over a fake socket. Frames that go out collect in s->sent,
// and a test scripts failures through s->send_results, where an empty script means that sends
// succeed.
struct PeerMsg : ::testing::Test {
    Peer p;
    FakeSocket* s = nullptr;
    PLINK* l = nullptr;
    // Mask of outgoing frames. It comes from the receiver's port, here 40001, not from our own
    // 3903.
    uint8_t tx = 0;

    void SetUp() override
    {
        init_peer(p, kRoleOrigin, 0x10, 0x00ABCDEF);
        // The masks use the port in host order, while these fields hold network order. With both
        // ports at 3903, ReceiveChecks can scramble its incoming frames with mask_for(3903).
        p.ch->internal_port = htons(3903);
        p.ch->public_port = htons(3903);
        l = fake_link(p, &s);
        // Active like the links of the peer list test, so l is left out of that list for being the
        // receiver and not for being inactive.
        l->active = 1;
        tx = mask_for(40001);
    }
    // Returns the last frame that really went out. A failed send adds nothing to s->sent, so at
    // least one send must have succeeded before this is called.
    Bytes last_plain() { return unscramble(s->sent.back(), tx); }
};

// XOR with the same mask is its own inverse, so one function both scrambles and restores. The
// length word stays plain because a reader needs it before it can unmask the rest: byte 2 turns
// from 0x01 into 0xB7 and back.
TEST(Scramble, KeepsTheLengthAndUndoesItself)
{
    Bytes m = {0x00, 0x08, 1, 42, 9, 8, 7, 6};
    Bytes orig = m;
    peer_scramble(m.data(), m.size(), 0xB6);
    EXPECT_EQ(m[0], 0x00);
    EXPECT_EQ(m[1], 0x08);
    EXPECT_EQ(m[2], 1 ^ 0xB6);
    EXPECT_EQ(m[3], 42 ^ 0xB6);
    peer_scramble(m.data(), m.size(), 0xB6);
    EXPECT_EQ(m, orig);
    // The mask: (low byte ^ high byte ^ 0x6b) of the receiver's port.
    EXPECT_EQ(settings_scramble_mask(40001), 0xB6);  // 0x41 ^ 0x9C ^ 0x6B
    EXPECT_EQ(settings_scramble_mask(3903), 0x5B);   // 0x3F ^ 0x0F ^ 0x6B
}

// Every byte after the length word, whatever the length and however the
// message lies in memory, in place and into another buffer.
TEST(Scramble, EveryByteAfterTheLengthAtAnyLengthAndAlignment)
{
    // Eight start offsets and lengths 2 to 69 reach unaligned starts and odd tails, where code
    // that works in whole words would slip. Length 2 is the bare length word, in which the
    // in-place form must change nothing.
    for (size_t offset = 0; offset < 8; offset++) {
        for (size_t len = 2; len < 70; len++) {
            Bytes buf(offset + len), out(offset + len, 0);
            for (size_t i = 0; i < buf.size(); i++)
                buf[i] = static_cast<uint8_t>(i * 37 + len);
            const Bytes orig = buf;
            peer_scramble(buf.data() + offset, len, 0x5B);
            peer_scramble_copy(out.data() + offset, orig.data() + offset, len, 0x5B);
            for (size_t i = 0; i < buf.size(); i++) {
                const bool masked = i >= offset + 2;
                ASSERT_EQ(buf[i], masked ? orig[i] ^ 0x5B : orig[i]) << "offset " << offset << " length " << len;
                // The copying form differs from the in-place one: it masks the first two bytes as
                // well. A caller that needs a plain length word has to write it into the output
                // separately.
                if (i >= offset) {
                    ASSERT_EQ(out[i], orig[i] ^ 0x5B) << "offset " << offset << " length " << len;
                }
            }
        }
    }
}

TEST_F(PeerMsg, AcceptRefusalStatusQueryBytes)
{
    // The top byte of the argument carries the flag and the lower three the channel id, all sent
    // as one big-endian word. 0x028F is version 655, and the length 0x14 counts its own two bytes.
    ASSERT_EQ(peer_send_accept(l, 0x80ABCDEF), 0);
    EXPECT_EQ(last_plain(), (Bytes{0x00, 0x14, 0x01, 0x01, 0x02, 0x8F, 0x00, 0x09, 0x80, 0xAB, 0xCD, 0xEF,
                                   0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));
    // On the wire every byte after the length is XORed with the mask.
    EXPECT_EQ(s->sent.back()[0], 0x00);
    EXPECT_EQ(s->sent.back()[3], 0x01 ^ tx);
    ASSERT_EQ(peer_send_refusal(l, 2), 0);
    EXPECT_EQ(last_plain(), (Bytes{0x00, 0x0C, 0x01, 0x02, 0, 0, 0, 2, 0, 0, 0, 0}));
    ASSERT_EQ(peer_send_status_query(l), 0);
    EXPECT_EQ(last_plain(), (Bytes{0x00, 0x04, 0x01, 0x2A}));
}

TEST_F(PeerMsg, HelloAndJoinBytes)
{
    p.ch->public_ip = ip_of("10.1.2.3");
    p.ch->public_port = htons(3903);
    p.ch->internal_ip = ip_of("192.168.0.5");
    p.ch->internal_port = htons(3904);
    // The flags word is 16 bits, but only its high byte reaches the hello, at offset 47: 0x8000
    // gives 0x80.
    p.local->nat_type = 0x51;
    p.local->flags = 0x8000;
    ASSERT_EQ(peer_send_hello(l, p.ch), 0);
    const Bytes head = {0x00, 0x36, 0x01, 0x05, 0x00, 0xAB, 0xCD, 0xEF,
                        0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,  // peer id
                        10, 1, 2, 3, 0x0F, 0x3F,                         // public 10.1.2.3:3903
                        192, 168, 0, 5, 0x0F, 0x40,                      // internal :3904
                        0x00, 0x51,                                      // NAT word
                        0, 0, 0, 0, 0, 0, 0x02, 0x8F};
    Bytes want = head;
    want.insert(want.end(), {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0x01, 0x80, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(last_plain(), want);

    // A plain client: role 2, flag byte 0; a -C client: role 6, flag 0x20.
    p.ch->role = kRoleClient;
    // This flag also changes the role byte, from 2 to 6, so role and flags have to be set before
    // the hello is built.
    p.local->flags = 0x2000;
    ASSERT_EQ(peer_send_hello(l, p.ch), 0);
    EXPECT_EQ(last_plain()[46], 6);
    EXPECT_EQ(last_plain()[47], 0x20);
    p.local->flags = 0;
    ASSERT_EQ(peer_send_hello(l, p.ch), 0);
    EXPECT_EQ(last_plain()[46], 2);
    EXPECT_EQ(last_plain()[47], 0);

    ASSERT_EQ(peer_send_join(l, p.ch), 0);
    // A join repeats the first 38 bytes of the hello apart from the type. The fixed 16-byte value
    // then replaces user id, role and flag byte, so the length stays 54.
    want = head;
    want[3] = 0x1C;
    want.insert(want.end(), SETTINGS_JOIN_VALUE.begin(), SETTINGS_JOIN_VALUE.end());
    EXPECT_EQ(last_plain(), want);
}

TEST_F(PeerMsg, PeerListSkipsInactiveUnknownAndSelf)
{
    // Three other links: two active with known addresses, one with address 0,
    // and one inactive.
    FakeSocket* dummy;
    PLINK* a = fake_link(p, &dummy, kLinkAccepted, 5001);
    PLINK* b = fake_link(p, &dummy, kLinkAccepted, 5002);
    PLINK* c = fake_link(p, &dummy, kLinkAccepted, 5003);
    PLINK* d = fake_link(p, &dummy, kLinkAccepted, 5004);
    // c is active, so only its zero address can exclude it. d is left as fake_link made it, to be
    // skipped as inactive.
    a->active = b->active = c->active = 1;
    c->peer.external_ip = 0;
    ASSERT_EQ(peer_send_peer_list(l, p.ch, 40), 0);
    const Bytes m = last_plain();
    // 14 bytes of head plus two entries of 28 bytes. Inside an entry the address follows the
    // 8-byte id, so the two addresses lie at 22 and 50.
    ASSERT_EQ(m.size(), 70u);
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 14), (Bytes{0, 70, 1, 22, 0x00, 0xAB, 0xCD, 0xEF, 0, 0, 0, 0, 0, 0}));
    // Entry 1 is link a's description, as stored.
    EXPECT_EQ(Bytes(m.begin() + 14, m.begin() + 22), (Bytes{0x77, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(m.begin() + 22, m.begin() + 28), (Bytes{127, 0, 0, 2, 0x13, 0x89}));
    EXPECT_EQ(Bytes(m.begin() + 50, m.begin() + 56), (Bytes{127, 0, 0, 2, 0x13, 0x8A}));
    // The last argument caps the entries: one entry gives 14 + 28 = 42 bytes.
    ASSERT_EQ(peer_send_peer_list(l, p.ch, 1), 0);
    EXPECT_EQ(last_plain().size(), 42u);
    (void)d;
}

// The peer's version selects the map layout. For 112 slots, 655 gets a 34-byte head and two bits a
// slot (34 + 28 = 62), 521 a short 8-byte head with the same bits (36), and 504 one whole byte a
// slot (8 + 112 = 120).
TEST_F(PeerMsg, MapLengthsForARingOf112)
{
    station_ring(p, 1000);
    // The map carries the channel's age in whole seconds at offsets 24 to 27, so 5500 ms is sent
    // as 5.
    p.ch->now = p.ch->channel_start_time + 5500;
    ASSERT_EQ(blk_store(nullptr, p.ch, make_block(1000, payload_for(1, 100))), 0);
    ASSERT_EQ(blk_store(nullptr, p.ch, make_block(1005, payload_for(2, 100))), 0);
    p.ch->status[blk_slot(p.ch, 1005)] |= kBlkSegmentStart;
    l->peer_version = 655;
    ASSERT_EQ(peer_send_buffer_map(l, p.ch), 0);
    Bytes m = last_plain();
    ASSERT_EQ(m.size(), 62u);
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 34),
              (Bytes{0, 62, 2, 41, 0x00, 0xAB, 0xCD, 0xEF, 0, 0, 0x03, 0xE8, 0, 0, 0, 1,
                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0}));
    // Slot 0 held (01 in the top pair); slot 5 held + segment start (11 in
    // bits 5-4 of byte 1: 0x30).
    EXPECT_EQ(m[34], 0x40);
    EXPECT_EQ(m[35], 0x30);
    l->peer_version = 521;
    ASSERT_EQ(peer_send_buffer_map(l, p.ch), 0);
    m = last_plain();
    ASSERT_EQ(m.size(), 36u);
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 10), (Bytes{0, 36, 1, 41, 0, 0, 0x03, 0xE8, 0x40, 0x30}));
    l->peer_version = 504;
    ASSERT_EQ(peer_send_buffer_map(l, p.ch), 0);
    m = last_plain();
    ASSERT_EQ(m.size(), 120u);
    // In the byte layout a held slot is 0x80, and a segment start adds 0x40.
    EXPECT_EQ(m[8], 0x80);
    EXPECT_EQ(m[13], 0xC0);

    // Request maps use one bit a slot, filled from the low bit, whereas buffer maps fill from the
    // high bits. Offset 0 becomes 0x01 in the first byte and offset 9 becomes 0x02 in the second;
    // 12 + 14 bytes make 26.
    l->request_map.assign(112, 0);
    l->request_map[0] = 0x80;
    l->request_map[9] = 0x80;
    l->assign_base = 1000;
    ASSERT_EQ(peer_send_request_map(l, p.ch), 0);
    m = last_plain();
    ASSERT_EQ(m.size(), 26u);
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 14),
              (Bytes{0, 26, 1, 60, 0, 0, 0x03, 0xE8, 0, 0, 0x03, 0xE8, 0x01, 0x02}));
    // Sending a request also starts the link's receive rate measurement.
    EXPECT_EQ(l->recv_rate_started, 1u);
}

TEST_F(PeerMsg, StreamInfoAndStatusReply)
{
    EXPECT_EQ(peer_send_stream_info(l, p.ch), 0);  // stream unknown: nothing
    EXPECT_TRUE(s->sent.empty());
    // Four different bytes in the window start would expose a wrong byte order at the end of the
    // 28-byte head.
    station_ring(p, 0x01020304);
    ASSERT_EQ(peer_send_stream_info(l, p.ch), 0);
    Bytes m = last_plain();
    ASSERT_EQ(m.size(), 56u);
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 28),
              (Bytes{0, 56, 1, 29, 0, 0, 0, 11, 0, 0x0F, 0x42, 0x40, 0, 0, 0xEA, 0x60, 0, 0, 0x01, 0xF4,
                     0, 100, 0, 112, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(std::memcmp(m.data() + 28, p.ch->stream.header, 28), 0);

    p.ch->upload_rate = 1000;
    p.ch->download_rate = 2000;
    // Totals are sent in units of 65536 bytes with the remainder dropped, so the extra 5 bytes
    // vanish and 3 is sent.
    p.ch->sent_total = 3 * 65536 + 5;
    p.ch->received_total = 4 * 65536;
    p.local->upload_bandwidth = 7;
    p.local->download_bandwidth = 8;
    ASSERT_EQ(peer_send_status(l, p.ch), 0);
    m = last_plain();
    EXPECT_EQ(m, (Bytes{0, 44, 1, 43, 0x00, 0xAB, 0xCD, 0xEF, 0x02, 0x8F, 0x02, 0x8F, 0, 1, 0, 0,
                        0, 0, 0x03, 0xE8, 0, 0, 0x07, 0xD0, 0, 0, 0, 3, 0, 0, 0, 4,
                        0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 0}));
}

// A result of 0 from peer_send means accepted, not sent. The 60 scripted failures outnumber the 51
// calls, so no call can empty the queue by succeeding.
TEST_F(PeerMsg, SendQueueLimitAndOrder)
{
    // Nothing goes out: every message waits in the queue.
    for (int i = 0; i < 60; i++)
        s->send_results.push_back(-1);
    Bytes q = {0, 4, 1, 42};
    for (int i = 0; i < 49; i++)
        ASSERT_EQ(peer_send(l, q.data(), q.size()), 0);
    EXPECT_EQ(l->send_queue.size(), 49u);
    EXPECT_EQ(peer_send(l, q.data(), q.size()), 0);  // 49 queued: accepted
    EXPECT_EQ(l->send_queue.size(), 50u);
    EXPECT_EQ(peer_send(l, q.data(), q.size()), kErrQueueFull);  // 50 queued: refused
    EXPECT_EQ(l->send_queue.size(), 50u);
}

TEST_F(PeerMsg, FrontMessageGoesFirstAndReturnsOnFailure)
{
    Bytes a = {0, 5, 1, 99, 0xAA};
    Bytes b = {0, 5, 1, 99, 0xBB};
    // Both -1 here and 0 further down count as transient: the message stays queued and the caller
    // still gets 0.
    s->send_results = {-1};
    ASSERT_EQ(peer_send(l, a.data(), a.size()), 0);
    ASSERT_EQ(l->send_queue.size(), 1u);
    // B is sent while A waits: A goes out in its place, B waits.
    ASSERT_EQ(peer_send(l, b.data(), b.size()), 0);
    ASSERT_EQ(s->sent.size(), 1u);
    EXPECT_EQ(last_plain(), a);
    ASSERT_EQ(l->send_queue.size(), 1u);
    EXPECT_EQ(l->send_queue.front(), b);
    // A transient failure puts the front message back in front.
    Bytes c = {0, 5, 1, 99, 0xCC};
    s->send_results = {0};
    ASSERT_EQ(peer_send(l, c.data(), c.size()), 0);
    ASSERT_EQ(l->send_queue.size(), 2u);
    EXPECT_EQ(l->send_queue[0], b);
    EXPECT_EQ(l->send_queue[1], c);
    // The peer gone: -17, the front message dropped.
    s->send_results = {PSOCK_CLOSED};
    // The queue was B, C and this call added A. B is lost with the failed send, but A stays queued
    // behind C although the call returned an error.
    EXPECT_EQ(peer_send(l, a.data(), a.size()), kErrPeerGone);
    ASSERT_EQ(l->send_queue.size(), 2u);
    EXPECT_EQ(l->send_queue[0], c);
    // last_send is engine time.
    p.ch->now = 123456;
    // With the script empty the send succeeds. The frame that leaves is C, the front one, and that
    // is enough to stamp last_send.
    s->send_results.clear();
    ASSERT_EQ(peer_send(l, a.data(), a.size()), 0);
    EXPECT_EQ(l->last_send, 123456u);
}

TEST_F(PeerMsg, ReceiveChecks)
{
    // Incoming frames are masked with our own port, the reverse of tx.
    const uint8_t rx = mask_for(3903);
    struct Case {
        Bytes frame;
        int want;
    } cases[] = {
        {{0, 2}, PSOCK_CLOSED},                        // under 4 bytes
        {{0, 3, 1}, PSOCK_CLOSED},                     // under 4 bytes
        {{0, 9, 1, 42}, PSOCK_CLOSED},                 // length field differs from what arrived
        {{0, 4, uint8_t(1 ^ rx), uint8_t(42 ^ rx)}, 42},  // a status query
    };
    // The bad frames can stay unscrambled, because the size checks need only the plain length
    // word. A good frame returns its message type, here 42.
    for (const auto& c : cases) {
        s->inbox.push_back(c.frame);
        EXPECT_EQ(peer_recv(l, p.ch), c.want);
    }
    EXPECT_EQ(l->received_length, 4);
    // The message is readable in l->current already unscrambled.
    EXPECT_EQ(l->current[2], 1);
    s->recv_override = 0;  // a datagram transport's "peer gone"
    EXPECT_EQ(peer_recv(l, p.ch), PSOCK_CLOSED);
    // Unlike 0, these codes pass through unchanged, so the caller can tell a wait for more data
    // from a real failure.
    for (int code : {PSOCK_NOTHING, PSOCK_BODY_PARTIAL, PSOCK_ERROR, PSOCK_NOMEM}) {
        s->recv_override = code;
        EXPECT_EQ(peer_recv(l, p.ch), code);
    }
    // No buffer stays attached after failed receives, even though an earlier case delivered a
    // message.
    EXPECT_EQ(l->received, nullptr);
}

}  // namespace
