// KCPHost and PSOCKET_KCP on 127.0.0.1: datagram bytes against the tables
// (CRC prefix, open message, rendezvous frames), accepting and routing,
// malformed datagrams, silence time-outs on a hand-moved clock, and the
// socket operations the peer links use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "base/settings.h"
#include "tests/transport/kcp_test_util.h"
#include "transport/kcp_host.h"
#include "transport/rudp.h"
#include "transport/send_pacer.h"

using namespace kcptest;

namespace {

struct Host {
    KCPHost h;
    sockaddr_in addr{};
    Host()
    {
        sockaddr_in a = loopback(0);
        EXPECT_EQ(h.open(reinterpret_cast<sockaddr *>(&a), sizeof a, 0), 0);
        addr = loopback(h.local_port());
    }
};

// A frame: length word big-endian, version 1, type, payload.
Bytes frame(int total, uint8_t type, uint8_t fill)
{
    Bytes b(size_t(total), fill);
    b[0] = uint8_t(total >> 8);
    b[1] = uint8_t(total);
    if (total > 2)
        b[2] = 1;
    if (total > 3)
        b[3] = type;
    return b;
}

Bytes open_datagram(uint32_t conv)
{
    return with_crc(kcp_segment(conv, KCP_CMD_PUSH, 0, 512, 1, 0, 0, {1, 0}));
}

TEST(KcpHostWire, CrcPrefixAndRendezvousFramesMatchTheTables)
{
    // zlib's check value: crc32("123456789") = 0xCBF43926, stored little-endian.
    uint8_t d[13] = {0, 0, 0, 0, '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    kcp_crc_stamp(d, sizeof d);
    EXPECT_EQ(Bytes(d, d + 4), (Bytes{0x26, 0x39, 0xf4, 0xcb}));
    EXPECT_TRUE(kcp_crc_check(d, sizeof d));
    d[12] ^= 1;
    EXPECT_FALSE(kcp_crc_check(d, sizeof d));

    uint8_t f[16];
    const uint32_t ip = htonl(0xC0000201);  // 192.0.2.1
    kcp_rendezvous_frame(f, SETTINGS_KCP_RENDEZVOUS_REQUEST, ip, htons(0x1234));
    EXPECT_EQ(Bytes(f, f + 16), (Bytes{0x23, 0x39, 0xf3, 0x97, 1, 4, 192, 0, 2, 1, 0x12, 0x34, 0x23, 0x39, 0xf3, 0x97}));
    kcp_rendezvous_frame(f, SETTINGS_KCP_RENDEZVOUS_REPLY, ip, htons(80));
    EXPECT_EQ(Bytes(f, f + 16), (Bytes{0x23, 0x39, 0xf3, 0x98, 1, 4, 192, 0, 2, 1, 0, 80, 0x23, 0x39, 0xf3, 0x98}));
}

TEST(KcpHostWire, ConnectSendsTheThirtyByteOpenDatagram)
{
    ManualClock clock;
    ManualClock::mono = 4990;
    Host a;
    RawUdp peer;
    auto s = std::make_unique<PSOCKET_KCP>();
    ASSERT_NE(s->open(&a.h, AF_INET, SOCK_DGRAM, 0x0a0b0c0d), nullptr);
    ASSERT_EQ(s->connect(reinterpret_cast<const sockaddr *>(&peer.addr), sizeof peer.addr), 0);
    EXPECT_EQ(s->poll_connected(), 0);
    a.h.service(5000);
    const Bytes got = peer.recv(1000);
    // CRC, then a push: conv, 81, frg 0, window 512, ts 5000, sn 0, una 0, len 2, {1, 0}.
    const Bytes kcp = {0x0d, 0x0c, 0x0b, 0x0a, 81, 0, 0x00, 0x02, 0x88, 0x13, 0, 0, 0, 0, 0, 0,
                       0,    0,    0,    0,    2,  0, 0,    0,    1,    0};
    EXPECT_EQ(got, with_crc(kcp));
    EXPECT_EQ(got.size(), size_t(KCP_OPEN_DATAGRAM));
    s->close();
}

// The host's side of one conversation opened by a raw peer.
TEST(KcpHostAccept, OpenCreatesOnePendingConversationAndIsAcknowledged)
{
    Host b;
    RawUdp peer;
    PSOCKET_KCP listener;
    ASSERT_NE(listener.open(&b.h, AF_INET, SOCK_DGRAM, KCP_LISTENER_CONV), nullptr);

    // A data message for an unknown conversation is ignored.
    peer.send(with_crc(kcp_segment(77, KCP_CMD_PUSH, 0, 512, 1, 0, 0, {1, 2, 0, 4, 1, 5})), b.addr);
    // So is an open naming id 0, which no host hands out.
    peer.send(open_datagram(0), b.addr);
    // Opens with ids 9, 5 and 7; the one for 5 twice.
    for (uint32_t id : {9u, 5u, 5u, 7u})
        peer.send(open_datagram(id), b.addr);
    for (int i = 0; i < 50 && b.h.pending.size() < 3; i++) {
        usleep(1000);
        b.h.service(1000);
    }
    EXPECT_EQ(b.h.pending.size(), 3u);
    EXPECT_EQ(b.h.conversations.size(), 3u);

    std::unique_ptr<PSOCKET> s[3];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    for (uint32_t i = 0; i < 3; i++) {
        s[i].reset(listener.accept(reinterpret_cast<sockaddr *>(&from), &fl));
        ASSERT_TRUE(s[i]);
        static const uint32_t order[3] = {5, 7, 9};
        EXPECT_EQ(static_cast<PSOCKET_KCP *>(s[i].get())->conv, order[i]);
        EXPECT_EQ(s[i]->poll_connected(), 1);
        EXPECT_EQ(from.sin_port, peer.addr.sin_port);
        EXPECT_EQ(s[i]->can_read(), 0);  // the open message was read out
    }
    EXPECT_EQ(listener.accept(nullptr, nullptr), nullptr);

    // The next pump acknowledges: conv 5 gets sn 0 acked twice (the duplicate).
    b.h.service(1050);
    int acks_for_5 = 0;
    for (Bytes got; !(got = peer.recv(200)).empty();) {
        ASSERT_TRUE(kcp_crc_check(got.data(), got.size()));
        for (size_t off = 4; off + 24 <= got.size(); off += 24) {
            KCPSEG h;
            kcp_decode_seg(got.data() + off, &h);
            EXPECT_EQ(h.cmd, KCP_CMD_ACK);
            EXPECT_EQ(h.ts, 1u);
            EXPECT_EQ(h.una, 1u);
            acks_for_5 += h.conv == 5;
        }
    }
    EXPECT_EQ(acks_for_5, 2);
    for (auto &x : s)
        x->close();
}

// The run loop's wait found the socket without a datagram: the service
// calls until the next wait leave the socket alone, and the first wait that
// finds one lets them read it.
TEST(KcpHostAccept, AQuietWaitKeepsTheServiceOffTheSocketUntilADatagramIsSeen)
{
    Host b;
    RawUdp peer;
    PSOCKET_KCP listener;
    ASSERT_NE(listener.open(&b.h, AF_INET, SOCK_DGRAM, KCP_LISTENER_CONV), nullptr);
    b.h.note_wait(false);
    peer.send(open_datagram(9), b.addr);
    usleep(20000);
    for (uint32_t t = 1000; t < 1005; t++)
        b.h.service(t);
    EXPECT_EQ(b.h.pending.size(), 0u) << "read although the wait found nothing";
    b.h.note_wait(true);
    b.h.service(1005);
    EXPECT_EQ(b.h.pending.size(), 1u);
    std::unique_ptr<PSOCKET> s(listener.accept(nullptr, nullptr));
    ASSERT_TRUE(s);
    s->close();
}

TEST(KcpHostAccept, PendingConversationsAreBoundedAndFreedWithTheHost)
{
    auto b = std::make_unique<Host>();
    RawUdp peer;
    for (uint32_t id = 100; id < 100 + 2 * KCP_PENDING_MAX; id++)
        peer.send(open_datagram(id), b->addr);
    for (int i = 0; i < 100; i++) {
        usleep(500);
        b->h.service(1000);
    }
    EXPECT_EQ(b->h.pending.size(), size_t(KCP_PENDING_MAX));
    b.reset();  // ASan reports a leak if the pending sockets were not freed
}

// A conversation between the host and a raw peer, established by an open.
struct KcpRawConversation : ::testing::Test {
    Host b;
    RawUdp peer;
    PSOCKET_KCP listener;
    std::unique_ptr<PSOCKET> s;
    uint32_t t = 1000;
    void SetUp() override
    {
        ASSERT_NE(listener.open(&b.h, AF_INET, SOCK_DGRAM, KCP_LISTENER_CONV), nullptr);
        peer.send(open_datagram(42), b.addr);
        for (int i = 0; i < 100 && !s; i++) {
            usleep(500);
            b.h.service(t);
            s.reset(listener.accept(nullptr, nullptr));
        }
        ASSERT_TRUE(s);
    }
    void deliver(const Bytes &d)
    {
        peer.send(d, b.addr);
        usleep(2000);
        b.h.service(t);
    }
    // A data message {1, 2} + frame as push number sn.
    Bytes data_datagram(uint32_t sn, const Bytes &f, uint8_t inner_type = 2)
    {
        Bytes inner = {1, inner_type};
        inner.insert(inner.end(), f.begin(), f.end());
        return with_crc(kcp_segment(42, KCP_CMD_PUSH, 0, 512, 2, sn, 0, inner));
    }
};

TEST_F(KcpRawConversation, MalformedDatagramsAreDroppedAndTheLinkGoesOn)
{
    const Bytes good = data_datagram(1, frame(6, 9, 0xaa));
    Bytes bad_crc = good;
    bad_crc[0] ^= 0xff;
    Bytes truncated = with_crc(Bytes(good.begin() + 4, good.begin() + 4 + 20));
    Bytes long_len = good;
    long_len[4 + 20] = 0xff;  // length field beyond what arrived
    long_len = with_crc(Bytes(long_len.begin() + 4, long_len.end()));
    Bytes huge_len = with_crc(kcp_segment(42, KCP_CMD_PUSH, 0, 512, 2, 1, 0, {}));
    huge_len[4 + 20] = huge_len[4 + 21] = huge_len[4 + 22] = huge_len[4 + 23] = 0xff;
    huge_len = with_crc(Bytes(huge_len.begin() + 4, huge_len.end()));
    const Bytes unknown_cmd = with_crc(kcp_segment(42, 99, 0, 512, 2, 1, 0, {1, 2, 0, 2}));
    const Bytes huge_wnd = with_crc(kcp_segment(42, KCP_CMD_WINS, 0, 65535, 2, 0, 0, {}));
    Bytes tiny = {1, 2, 3, 4, 5};
    RawUdp stranger;  // the right conversation id from another address
    const struct {
        const char *what;
        Bytes d;
    } cases[] = {{"bad crc", bad_crc},        {"truncated header", truncated}, {"length beyond", long_len},
                 {"length 2^32-1", huge_len}, {"unknown command", unknown_cmd}, {"huge window", huge_wnd},
                 {"five bytes", tiny},        {"empty", {}}};
    for (const auto &c : cases) {
        deliver(c.d);
        uint8_t *m = nullptr;
        EXPECT_EQ(s->recv_msg(&m), PSOCK_NOTHING) << c.what;
        EXPECT_EQ(s->poll_connected(), 1) << c.what;
    }
    stranger.send(good, b.addr);
    usleep(2000);
    b.h.service(t);
    uint8_t *m = nullptr;
    EXPECT_EQ(s->recv_msg(&m), PSOCK_NOTHING) << "a stranger's datagram counts for nothing";
    EXPECT_EQ(b.h.conversations.size(), 1u);

    deliver(good);
    ASSERT_EQ(s->recv_msg(&m), 6);
    uint16_t len;
    std::memcpy(&len, m, 2);
    EXPECT_EQ(len, 6);  // host order
    EXPECT_EQ(m[3], 9);
    std::free(m);
}

TEST_F(KcpRawConversation, CloseShortAndOversizedMessages)
{
    uint8_t *m = nullptr;
    // A data message of one byte cannot hold a length word: malformed.
    deliver(data_datagram(1, {0x00}));
    EXPECT_EQ(s->recv_msg(&m), PSOCK_ERROR);
    // A message larger than any peer of this build sends (two fragments,
    // 2,100 bytes, as another implementation may send): dropped once and
    // counted; the message behind it is delivered.
    Bytes big(2100, 7);
    deliver(with_crc(kcp_segment(42, KCP_CMD_PUSH, 1, 512, 2, 2, 0, Bytes(big.begin(), big.begin() + 1100))));
    deliver(with_crc(kcp_segment(42, KCP_CMD_PUSH, 0, 512, 2, 3, 0, Bytes(big.begin() + 1100, big.end()))));
    EXPECT_EQ(s->recv_msg(&m), PSOCK_NOTHING);
    EXPECT_EQ(static_cast<PSOCKET_KCP *>(s.get())->oversized_dropped, 1u);
    deliver(data_datagram(4, frame(6, 9, 0xaa)));
    ASSERT_EQ(s->recv_msg(&m), 6);
    std::free(m);
    EXPECT_EQ(s->recv_msg(&m), PSOCK_NOTHING);
    EXPECT_EQ(static_cast<PSOCKET_KCP *>(s.get())->oversized_dropped, 1u);
    EXPECT_EQ(s->poll_connected(), 1);
}

// Pushes of the conversation in what the raw peer received, by number; and
// the numbers it saw acknowledged.
struct Seen {
    std::vector<uint32_t> pushes, acks;
};
Seen read_all(RawUdp &peer, int wait_ms)
{
    Seen seen;
    for (Bytes got; !(got = peer.recv(wait_ms)).empty();) {
        for (size_t off = 4; off + 24 <= got.size();) {
            KCPSEG h;
            kcp_decode_seg(got.data() + off, &h);
            if (h.cmd == KCP_CMD_PUSH)
                seen.pushes.push_back(h.sn);
            if (h.cmd == KCP_CMD_ACK)
                seen.acks.push_back(h.sn);
            off += 24 + h.len;
        }
    }
    return seen;
}

// The clock stands still (no interval flush falls due): an acknowledgement
// leaves in the service call that received the push, and a message leaves
// in the send call.
TEST_F(KcpRawConversation, AcknowledgementsAndMessagesLeaveAtOnce)
{
    read_all(peer, 20);
    deliver(data_datagram(1, frame(6, 9, 0xaa)));
    EXPECT_EQ(read_all(peer, 50).acks, std::vector<uint32_t>{1});
    const Bytes f = frame(300, 61, 5);
    ASSERT_EQ(s->send_msg(f.data(), int(f.size()), 0), 300);
    EXPECT_EQ(read_all(peer, 50).pushes, std::vector<uint32_t>{0});
}

// Once a segment has gone out the engine's dead-link number of times the
// engine's state turns dead; the conversation still carries messages both
// ways and ends only by silence or a close.
TEST_F(KcpRawConversation, EngineDeadStateEndsNothing)
{
    auto *k = static_cast<PSOCKET_KCP *>(s.get());
    k->engine->state = 0xffffffffu;
    for (int i = 0; i < 3; i++)
        b.h.service(t += 50);
    EXPECT_EQ(s->poll_connected(), 1);
    EXPECT_EQ(s->can_write(), 1);
    const Bytes f = frame(40, 61, 5);
    EXPECT_EQ(s->send_msg(f.data(), int(f.size()), 0), 40);
    deliver(data_datagram(1, frame(6, 9, 0xaa)));
    uint8_t *m = nullptr;
    ASSERT_EQ(s->recv_msg(&m), 6);
    std::free(m);
    EXPECT_EQ(s->poll_connected(), 1);
}

TEST_F(KcpRawConversation, CloseMessageEndsTheConversation)
{
    uint8_t *m = nullptr;
    EXPECT_EQ(s->recv_msg(&m), PSOCK_NOTHING);
    deliver(data_datagram(1, {}, 1));
    EXPECT_EQ(s->recv_msg(&m), 0);
    EXPECT_EQ(s->poll_connected(), -1);
    EXPECT_EQ(s->send_msg("\0\4\1\5", 4, 0), PSOCK_CLOSED);
}

TEST_F(KcpRawConversation, SocketConstantsAndSendLimits)
{
    EXPECT_EQ(s->link_status(), 0x11223344u);
    EXPECT_EQ(s->max_message(), 1300);
    EXPECT_EQ(s->send_room(), 1300);
    EXPECT_EQ(s->protocol(), PSOCK_PROTO_KCP);
    EXPECT_EQ(s->descriptor(), -1);
    EXPECT_EQ(s->can_write(), 1);
    const Bytes ok = frame(2046, 61, 1), too_long = frame(2047, 61, 1);
    EXPECT_EQ(s->send_msg(ok.data(), int(ok.size()), 0), 2046);
    EXPECT_EQ(s->send_msg(too_long.data(), int(too_long.size()), 0), PSOCK_FAILED);
    const PSOCKET_PIECE pieces[] = {{ok.data(), 1000}, {ok.data() + 1000, 1046}};
    EXPECT_EQ(s->send_gather(pieces, 2, 0), 2046);
    sockaddr_in a{};
    socklen_t l = sizeof a;
    EXPECT_EQ(s->peer_address(reinterpret_cast<sockaddr *>(&a), &l), 0);
    EXPECT_EQ(a.sin_port, peer.addr.sin_port);
    EXPECT_EQ(s->local_address(reinterpret_cast<sockaddr *>(&a), &l), 0);
    EXPECT_EQ(a.sin_port, b.addr.sin_port);

    PSOCKET_KCP fresh;
    ASSERT_NE(fresh.open(&b.h, AF_INET, SOCK_DGRAM, 0), nullptr);
    EXPECT_NE(fresh.conv, 0u);
    EXPECT_EQ(fresh.send_msg(ok.data(), 4, 0), PSOCK_FAILED);  // not connected
    EXPECT_EQ(fresh.poll_connected(), -1);
    PHOST other;
    EXPECT_EQ(fresh.open(&other, AF_INET, SOCK_DGRAM, 0), nullptr);
}

TEST(KcpHostRendezvous, RequestIsAnsweredToTheTargetAndReplyPunches)
{
    Host relay;
    RawUdp requester, target;
    uint8_t f[16];
    kcp_rendezvous_frame(f, SETTINGS_KCP_RENDEZVOUS_REQUEST, target.addr.sin_addr.s_addr, target.addr.sin_port);
    requester.send(Bytes(f, f + 16), relay.addr);
    usleep(2000);
    relay.h.service(1000);
    const Bytes reply = target.recv(1000);
    uint8_t want[16];
    kcp_rendezvous_frame(want, SETTINGS_KCP_RENDEZVOUS_REPLY, requester.addr.sin_addr.s_addr,
                         requester.addr.sin_port);
    EXPECT_EQ(reply, Bytes(want, want + 16));

    // A reply naming the requester makes the host send it 2 bytes.
    relay.h.service(1000);
    requester.send(reply, relay.addr);
    usleep(2000);
    relay.h.service(1000);
    EXPECT_EQ(requester.recv(1000), (Bytes{0x23, 0x39}));

    // Requests naming no unicast destination are not answered.
    for (uint32_t bad : {0u, 0xffffffffu, 0xe0000001u}) {
        kcp_rendezvous_frame(f, SETTINGS_KCP_RENDEZVOUS_REQUEST, htonl(bad), htons(9));
        requester.send(Bytes(f, f + 16), relay.addr);
    }
    usleep(2000);
    relay.h.service(1000);
    EXPECT_TRUE(target.recv(50).empty());
}

// connect_via: the request names the target and goes to the relay, again
// every second while the conversation is not established; through a real
// relay host the conversation then opens.
TEST(KcpHostRendezvous, ConnectViaAsksTheRelayUntilEstablished)
{
    ManualClock clock;
    Host a, b;
    RawUdp silent_relay;
    PSOCKET_KCP s;
    ASSERT_NE(s.open(&a.h, AF_INET, SOCK_DGRAM, 0), nullptr);
    ASSERT_EQ(s.connect_via(reinterpret_cast<const sockaddr *>(&b.addr), sizeof b.addr,
                            reinterpret_cast<const sockaddr *>(&silent_relay.addr), sizeof silent_relay.addr),
              0);
    uint8_t want[16];
    kcp_rendezvous_frame(want, SETTINGS_KCP_RENDEZVOUS_REQUEST, b.addr.sin_addr.s_addr, b.addr.sin_port);
    EXPECT_EQ(silent_relay.recv(1000), Bytes(want, want + 16));
    clock.advance(500);
    a.h.service(clock.now());
    EXPECT_TRUE(silent_relay.recv(20).empty());
    clock.advance(600);
    a.h.service(clock.now());
    EXPECT_EQ(silent_relay.recv(1000), Bytes(want, want + 16));
    s.close();

    Host relay;
    PSOCKET_KCP listener, c;
    ASSERT_NE(listener.open(&b.h, AF_INET, SOCK_DGRAM, KCP_LISTENER_CONV), nullptr);
    ASSERT_NE(c.open(&a.h, AF_INET, SOCK_DGRAM, 0), nullptr);
    ASSERT_EQ(c.connect_via(reinterpret_cast<const sockaddr *>(&b.addr), sizeof b.addr,
                            reinterpret_cast<const sockaddr *>(&relay.addr), sizeof relay.addr),
              0);
    std::unique_ptr<PSOCKET> d;
    for (int i = 0; i < 200 && (!d || c.poll_connected() != 1); i++) {
        clock.advance(10);
        for (Host *h : {&relay, &a, &b})
            h->h.service(clock.now());
        if (!d)
            d.reset(listener.accept(nullptr, nullptr));
        usleep(300);
    }
    ASSERT_TRUE(d);
    EXPECT_EQ(c.poll_connected(), 1);
    c.close();
    d->close();
}

// On a hand-moved clock, after one 1 ms round trip: a message whose
// acknowledgement never comes goes again within a few round trips (its RTO
// plus a service call), not after a floor of 150 ms or at an interval tick.
// A later message's acknowledgement then fast-resends an earlier lost one
// in the service call that reads it.
TEST(KcpHostResend, LostSegmentGoesAgainWithinMillisecondsOnAFastPath)
{
    ManualClock clock;
    Host b;
    RawUdp peer;
    PSOCKET_KCP listener;
    ASSERT_NE(listener.open(&b.h, AF_INET, SOCK_DGRAM, KCP_LISTENER_CONV), nullptr);
    peer.send(open_datagram(42), b.addr);
    std::unique_ptr<PSOCKET> s;
    for (int i = 0; i < 100 && !s; i++) {
        usleep(500);
        b.h.pump();
        s.reset(listener.accept(nullptr, nullptr));
    }
    ASSERT_TRUE(s);
    read_all(peer, 20);
    // Message 0 and its acknowledgement 1 ms later: a round trip of 1 ms.
    const Bytes f = frame(40, 61, 5);
    ASSERT_EQ(s->send_msg(f.data(), int(f.size()), 0), 40);
    ASSERT_EQ(read_all(peer, 50).pushes, std::vector<uint32_t>{0});
    clock.advance(1);
    peer.send(with_crc(kcp_segment(42, KCP_CMD_ACK, 0, 512, clock.now() - 1, 0, 1, {})), b.addr);
    usleep(2000);
    b.h.pump();

    // Message 1 is lost: never acknowledged.
    ASSERT_EQ(s->send_msg(f.data(), int(f.size()), 0), 40);
    ASSERT_EQ(read_all(peer, 50).pushes, std::vector<uint32_t>{1});
    uint32_t waited = 0;
    for (; waited < 400; waited++) {
        clock.advance(1);
        b.h.pump();
        if (!read_all(peer, 0).pushes.empty())
            break;
    }
    EXPECT_LE(waited, 30u) << "ms until the lost segment went again";

    // Messages 2 and 3 pass, 1 and 4 are lost again; the acknowledgements
    // of 2 and 3 (1 ms later) make 1 go at once, with no clock tick, and in
    // two datagrams: it was resent before.
    read_all(peer, 10);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(s->send_msg(f.data(), int(f.size()), 0), 40);
    read_all(peer, 20);
    clock.advance(1);
    for (uint32_t sn : {2u, 3u})
        peer.send(with_crc(kcp_segment(42, KCP_CMD_ACK, 0, 512, clock.now() - 1, sn, 1, {})), b.addr);
    usleep(2000);
    b.h.service(clock.now());
    const Seen after = read_all(peer, 50);
    EXPECT_EQ(std::count(after.pushes.begin(), after.pushes.end(), 1u), 2) << "fast resend of 1 and its copy";
}

// Under the shared sending limit, with a sender that writes whenever the
// socket has room (as the send pump does), a lost segment still goes again
// within a few round trips: the new data that each write flushes must not
// take the tokens while the resend waits.  On a hand-moved clock (the
// pacer's too), 1 ms round trips, every push but number 1 acknowledged.
namespace resend_paced {
uint32_t manual_ms() { return static_cast<uint32_t>(ManualClock::mono); }
}  // namespace resend_paced

TEST(KcpHostResend, ALostSegmentGoesAgainAheadOfNewDataUnderTheSharedLimit)
{
    ManualClock clock;
    rudp_set_time_source(&resend_paced::manual_ms);
    struct Restore {
        ~Restore() { rudp_set_time_source(nullptr); }
    } restore;
    SendPacer pacer;
    Host b;
    b.h.set_pacer(&pacer);
    RawUdp peer;
    PSOCKET_KCP listener;
    ASSERT_NE(listener.open(&b.h, AF_INET, SOCK_DGRAM, KCP_LISTENER_CONV), nullptr);
    peer.send(open_datagram(42), b.addr);
    std::unique_ptr<PSOCKET> s;
    for (int i = 0; i < 100 && !s; i++) {
        usleep(500);
        b.h.pump();
        s.reset(listener.accept(nullptr, nullptr));
    }
    ASSERT_TRUE(s);
    read_all(peer, 20);

    const Bytes f = frame(1000, 61, 5);
    // The pushes the peer got since the last look, with their timestamps.
    auto pushes = [&](int wait_ms) {
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (Bytes d; !(d = peer.recv(wait_ms)).empty(); wait_ms = 0)
            for (size_t off = 4; off + 24 <= d.size();) {
                KCPSEG h;
                kcp_decode_seg(d.data() + off, &h);
                if (h.cmd == KCP_CMD_PUSH)
                    got.emplace_back(h.sn, h.ts);
                off += 24 + h.len;
            }
        return got;
    };
    int resent_after_ms = -1, sends_of_1 = 0;
    for (int ms = 0; ms < 400 && resent_after_ms < 0; ms++) {
        clock.advance(1);
        for (int i = 0; i < 8 && s->can_write() == 1; i++)
            ASSERT_EQ(s->send_msg(f.data(), int(f.size()), 0), 1000);
        b.h.pump();
        for (const auto &[sn, ts] : pushes(2)) {
            if (sn == 1 && ++sends_of_1 == 2)
                resent_after_ms = ms;
            if (sn != 1)  // number 1 is lost every time but its second
                peer.send(with_crc(kcp_segment(42, KCP_CMD_ACK, 0, 512, ts, sn, 1, {})), b.addr);
        }
        usleep(500);
        b.h.pump();
    }
    ASSERT_GE(sends_of_1, 1) << "push 1 never left";
    EXPECT_GE(resent_after_ms, 0) << "push 1 did not go again in 400 ms; " << pushes(0).size();
    EXPECT_LE(resent_after_ms, 60) << "ms until push 1 went again";
}

// Two hosts, direct, on a hand-moved clock: silence closes, a valid
// datagram revives.
TEST(KcpHostSilence, VanishedPeerIsClosedAfterTenSeconds)
{
    ManualClock clock;
    Host a, b;
    PSOCKET_KCP listener;
    ASSERT_NE(listener.open(&b.h, AF_INET, SOCK_DGRAM, KCP_LISTENER_CONV), nullptr);
    auto c = std::make_unique<PSOCKET_KCP>();
    ASSERT_NE(c->open(&a.h, AF_INET, SOCK_DGRAM, 0), nullptr);
    ASSERT_EQ(c->connect(reinterpret_cast<const sockaddr *>(&b.addr), sizeof b.addr), 0);
    std::unique_ptr<PSOCKET> d;
    for (int i = 0; i < 200 && (!d || c->poll_connected() != 1); i++) {
        clock.advance(10);
        a.h.service(clock.now());
        usleep(300);
        b.h.service(clock.now());
        if (!d)
            d.reset(listener.accept(nullptr, nullptr));
        usleep(300);
    }
    ASSERT_TRUE(d);
    ASSERT_EQ(c->poll_connected(), 1);
    // A message in flight, then b goes silent (it is no longer serviced).
    const Bytes f = frame(100, 9, 3);
    ASSERT_EQ(c->send_msg(f.data(), 100, 0), 100);
    for (uint32_t waited = 0; waited <= KCP_SILENCE_MS; waited += 100) {
        clock.advance(100);
        a.h.service(clock.now());
        if (waited < KCP_SILENCE_MS - 100) {
            EXPECT_EQ(c->poll_connected(), 1) << waited;
        }
    }
    EXPECT_EQ(c->poll_connected(), -1);
    EXPECT_EQ(c->send_msg(f.data(), 100, 0), PSOCK_CLOSED);
    uint8_t *m = nullptr;
    EXPECT_EQ(c->recv_msg(&m), 0);
    EXPECT_EQ(c->can_write(), -1);

    // b comes back: its acknowledgements are valid datagrams of the
    // conversation and establish it again.
    for (int i = 0; i < 20 && c->poll_connected() != 1; i++) {
        b.h.service(clock.now());
        clock.advance(20);
        b.h.service(clock.now());
        usleep(500);
        a.h.service(clock.now());
    }
    EXPECT_EQ(c->poll_connected(), 1);
    EXPECT_EQ(d->recv_msg(&m), 100);
    std::free(m);
    c->close();
    d->close();
}

}  // namespace

namespace {

// The times (host clock) at which a host sends datagrams towards a peer that
// never answers: its open goes, then resends on their time-outs. `stepped`
// services it every millisecond (the old loop); otherwise only when due_in
// says it is next due, as the programs' loops now do.
std::vector<uint32_t> send_times(bool stepped, uint32_t until)
{
    ManualClock clock;
    ManualClock::mono = 20000;
    Host a;
    RawUdp peer;
    auto s = std::make_unique<PSOCKET_KCP>();
    EXPECT_NE(s->open(&a.h, AF_INET, SOCK_DGRAM, 0x01020304), nullptr);
    EXPECT_EQ(s->connect(reinterpret_cast<const sockaddr *>(&peer.addr), sizeof peer.addr), 0);
    std::vector<uint32_t> times;
    uint32_t t = 20000;
    while (t < until) {
        ManualClock::mono = t;
        a.h.service(t);
        while (!peer.recv(0).empty())
            times.push_back(t);
        if (stepped) {
            t += 1;
        } else {
            const int64_t d = a.h.due_in(t);
            EXPECT_GE(d, 0) << "a conversation lives: something is due";
            t += static_cast<uint32_t>(d > 0 ? d : 1);
        }
    }
    s->close();
    return times;
}

}  // namespace

TEST(KcpHostDue, SendsAtTheSameTimesWhenServicedOnlyWhenDue)
{
    // Data in flight with no answer: each resend leaves at the time a host
    // serviced every millisecond sends it, never later.
    const std::vector<uint32_t> every_ms = send_times(true, 23000);
    const std::vector<uint32_t> when_due = send_times(false, 23000);
    ASSERT_GE(every_ms.size(), 3u) << "the open and at least two resends";
    EXPECT_EQ(when_due, every_ms);
}

TEST(KcpHostDue, NothingIsDueWithoutAConversation)
{
    ManualClock clock;
    Host a;
    EXPECT_EQ(a.h.due_in(clock.now()), -1);
}
