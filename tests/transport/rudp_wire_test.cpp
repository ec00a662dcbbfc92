// Reliable UDP on the wire: datagrams written by hand from the protocol's
// tables, sent to and expected from a real host on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/transport/rudp_test_util.h"

using namespace rudptest;

namespace {

constexpr uint32_t kNow = 0x01020304;

// The connect a hand-driven connector sends: slot 7, MTU 1,320, window
// 49,152, 2 channels, no bandwidths, throttle 5,000/2/2.
const char *kConnect =
    "02ff002c 00000001 01000000 0007 0528 0000c000 00000002 00000000 00000000 00001388 00000002 00000002";

struct HostFixture : ::testing::Test {
    FakeClock clock{kNow};
    RUDP_HOST *host = nullptr;
    RawPeer raw;

    void SetUp() override
    {
        sockaddr_in a = loopback(0);
        host = rudp_host_create(&a, nullptr, 4);
        ASSERT_NE(host, nullptr);
    }
    void TearDown() override { rudp_host_destroy(host); }

    int service(uint32_t ms = 20, RUDP_EVENT *ev = nullptr)
    {
        RUDP_EVENT e;
        return rudp_host_service(host, ev ? ev : &e, ms);
    }
    // Sends a datagram and runs the host until it has handled it.
    void deliver(const std::string &hexdata, RUDP_EVENT *ev = nullptr)
    {
        raw.send_to(host, hex(hexdata));
        service(20, ev);
    }
    std::string self_ip_port() const { return "7f000001 " + raw.port_hex(); }

    // Hand-driven connector: connect, the host's 80-byte answer, our
    // acknowledgement of its verify connect.  Returns the accepted peer.
    RUDP_PEER *connect_by_hand()
    {
        deliver("ffff 015a 00000064 " + std::string(kConnect));
        std::vector<uint8_t> reply = raw.receive();
        EXPECT_EQ(to_hex(reply),
                  to_hex(hex("0007 025a " + u32hex(kNow) +
                             " 01ff0014 00000000 00000000 00000001 00000064"
                             " 03ff0034 00000001 01000000 0000 0528 0000c000 00000002 00000000 00000000"
                             " 00001388 00000002 00000002 " +
                             self_ip_port() + " 0000")));
        EXPECT_EQ(rudp_host_accept(host), nullptr);  // not before the acknowledgement
        RUDP_EVENT ev;
        deliver("0000 015a 00000065 01ff0014 00000000 00000000 00000001 " + u32hex(kNow), &ev);
        EXPECT_EQ(ev.type, RUDP_EVENT_CONNECT);
        RUDP_PEER *p = rudp_host_accept(host);
        EXPECT_NE(p, nullptr);
        if (p) {
            EXPECT_EQ(p->state, RUDP_STATE_CONNECTED);
            EXPECT_EQ(p->flags, RUDP_PEER_HELD);
        }
        EXPECT_EQ(rudp_host_accept(host), nullptr);
        return p;
    }

    std::vector<uint8_t> take(RUDP_PEER *p, uint8_t channel)
    {
        RUDP_PACKET *pk = rudp_peer_receive(p, channel);
        if (!pk)
            return {};
        std::vector<uint8_t> v(pk->data, pk->data + pk->length);
        rudp_packet_destroy(pk);
        return v;
    }
};

TEST_F(HostFixture, PingFromStrangerGets28ByteAcknowledge)
{
    deliver("ffff 0100 00000010 05ff000c 00000001 01000000");
    EXPECT_EQ(to_hex(raw.receive()),
              to_hex(hex("ffff 0100 " + u32hex(kNow) + " 01ff0014 00000000 00000000 00000000 00000000")));
    // Three pings in one datagram from a stranger: one answer.
    deliver("ffff 0300 00000010 05ff000c 00000001 01000000 05ff000c 00000002 01000000 05ff000c 00000003 01000000");
    EXPECT_EQ(raw.receive().size(), 28u);
    EXPECT_TRUE(raw.receive(100).empty());
}

TEST_F(HostFixture, ConnectFromFreshHostThenVerifyConnect)
{
    RUDP_PEER *p = rudp_host_connect(host, &raw.addr, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->state, RUDP_STATE_CONNECTING);
    service(0);
    std::vector<uint8_t> c = raw.receive();
    ASSERT_EQ(c.size(), 52u);
    std::string tag = to_hex({c[3]});
    EXPECT_EQ(to_hex(c), to_hex(hex("ffff 01" + tag + " " + u32hex(kNow) +
                                    " 02ff002c 00000001 01000000 0000 0528 0000c000 00000002"
                                    " 00000000 00000000 00001388 00000002 00000002")));

    // The accepting side's verify connect: slot 9, MTU 1,000, window 8,192,
    // and our address as it saw it: 10.0.0.1:4660.
    RUDP_EVENT ev;
    deliver("0000 01" + tag + " 00000777 03ff0034 00000001 01000000 0009 03e8 00002000 00000002"
            " 00000000 00000000 00001388 00000002 00000002 0a000001 1234 0000",
            &ev);
    EXPECT_EQ(ev.type, RUDP_EVENT_CONNECT);
    EXPECT_EQ(p->state, RUDP_STATE_CONNECTED);
    EXPECT_EQ(p->outgoing_peer_id, 9);
    EXPECT_EQ(p->mtu, 1000);
    EXPECT_EQ(p->window, 8192u);
    EXPECT_EQ(p->observed_ip, htonl(0x0a000001));
    EXPECT_EQ(p->observed_port, htons(0x1234));
    EXPECT_EQ(host->public_ip, htonl(0x0a000001));
    EXPECT_TRUE(p->sent_reliable.empty());
    // Its acknowledgement, addressed to slot 9, echoing the sent time.
    service(0);
    EXPECT_EQ(to_hex(raw.receive()),
              to_hex(hex("0009 01" + tag + " " + u32hex(kNow) + " 01ff0014 00000000 00000000 00000001 00000777")));
}

TEST_F(HostFixture, VerifyConnectWithOtherThrottleMakesZombie)
{
    RUDP_PEER *p = rudp_host_connect(host, &raw.addr, 2);
    service(0);
    std::vector<uint8_t> c = raw.receive();
    ASSERT_EQ(c.size(), 52u);
    std::string tag = to_hex({c[3]});
    raw.send_to(host, hex("0000 01" + tag + " 00000777 03ff0034 00000001 01000000 0009 0528 0000c000 00000002"
                          " 00000000 00000000 00000fa0 00000002 00000002 0a000001 1234 0000"));
    RUDP_EVENT ev;
    int r = 0;
    for (int i = 0; i < 5 && ev.type != RUDP_EVENT_DISCONNECT; i++)
        r = service(20, &ev);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(ev.type, RUDP_EVENT_DISCONNECT);
    EXPECT_EQ(ev.peer, p);
    EXPECT_EQ(p->state, RUDP_STATE_FREE);
}

TEST_F(HostFixture, AcceptorHandshakeDataAndAcknowledgement)
{
    RUDP_PEER *p = connect_by_hand();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->outgoing_peer_id, 7);
    EXPECT_EQ(p->ip, htonl(INADDR_LOOPBACK));

    // Reliable data on channel 1, sequence 1: acknowledged with its channel,
    // number and the datagram's sent time; delivered once.
    deliver("0000 015a 00000066 0601 0010 00000001 01000000 aabbccdd");
    EXPECT_EQ(to_hex(raw.receive()),
              to_hex(hex("0007 015a " + u32hex(kNow) + " 0101 0014 00000000 00000000 00000001 00000066")));
    EXPECT_EQ(to_hex(take(p, 1)), "aabbccdd");
    EXPECT_TRUE(take(p, 1).empty());

    // Sent again after delivery: acknowledged and dropped.
    deliver("0000 015a 00000067 0601 0010 00000001 01000000 aabbccdd");
    EXPECT_EQ(raw.receive().size(), 28u);
    EXPECT_TRUE(take(p, 1).empty());

    // A ping from the peer (its control number 2).
    deliver("0000 015a 00000068 05ff000c 00000002 01000000");
    EXPECT_EQ(to_hex(raw.receive()),
              to_hex(hex("0007 015a " + u32hex(kNow) + " 01ff0014 00000000 00000000 00000002 00000068")));

    // An unknown command type, flagged: skipped and acknowledged.
    deliver("0000 015a 00000069 0eff000c 00000003 01000000");
    EXPECT_EQ(to_hex(raw.receive()),
              to_hex(hex("0007 015a " + u32hex(kNow) + " 01ff0014 00000000 00000000 00000003 00000069")));

    // A verify connect while connected: ignored, still acknowledged.
    deliver("0000 015a 0000006a 03ff0034 00000004 01000000 0009 03e8 00002000 00000002"
            " 00000000 00000000 00001388 00000002 00000002 0a000001 1234 0000");
    EXPECT_EQ(to_hex(raw.receive()),
              to_hex(hex("0007 015a " + u32hex(kNow) + " 01ff0014 00000000 00000000 00000004 0000006a")));
    EXPECT_EQ(p->mtu, 1320);
    EXPECT_EQ(p->state, RUDP_STATE_CONNECTED);
}

TEST_F(HostFixture, ClockSyncRequestIsAnsweredFromTheWallClock)
{
    RUDP_PEER *p = connect_by_hand();
    ASSERT_NE(p, nullptr);
    uint32_t before = rudp_clock_ms();
    deliver("0000 015a 00000070 0d00 0018 00000000 00000000 12345678 00000000 00000000");
    uint32_t after = rudp_clock_ms();
    std::vector<uint8_t> r = raw.receive();
    ASSERT_EQ(r.size(), 32u);
    EXPECT_EQ(to_hex(std::vector<uint8_t>(r.begin(), r.begin() + 24)),
              to_hex(hex("0007 015a " + u32hex(kNow) + " 0d00 0018 00000000 00000000 12345678")));
    uint32_t t2 = (r[24] << 24) | (r[25] << 16) | (r[26] << 8) | r[27];
    uint32_t t3 = (r[28] << 24) | (r[29] << 16) | (r[30] << 8) | r[31];
    EXPECT_LE(before - 1, t2);
    EXPECT_LE(t2, t3);
    EXPECT_LE(t3, after + 1);
    // A reply (t2 set) changes nothing and is not answered.
    deliver("0000 015a 00000071 0d00 0018 00000000 00000000 12345678 00000001 00000002");
    EXPECT_TRUE(raw.receive(100).empty());
}

TEST_F(HostFixture, DuplicateConnectMakesOnePeerAndIsNotAcknowledged)
{
    RUDP_PEER *p = connect_by_hand();
    ASSERT_NE(p, nullptr);
    deliver("ffff 015a 00000064 " + std::string(kConnect));
    EXPECT_TRUE(raw.receive(100).empty());
    int used = 0;
    for (auto &s : host->peers)
        used += s.state != RUDP_STATE_FREE;
    EXPECT_EQ(used, 1);
}

TEST_F(HostFixture, FragmentsInReverseOrderAreDeliveredOnceInPlace)
{
    RUDP_PEER *p = connect_by_hand();
    ASSERT_NE(p, nullptr);
    // Packet of 10 bytes in three fragments (start 2, count 3) behind a
    // reliable packet with number 1, then a reliable packet with number 5.
    const std::string frag[3] = {
        "0801 0024 00000002 01000000 00000002 00000003 00000000 0000000a 00000000 00010203",
        "0801 0024 00000003 01000000 00000002 00000003 00000001 0000000a 00000004 04050607",
        "0801 0022 00000004 01000000 00000002 00000003 00000002 0000000a 00000008 0809",
    };
    deliver("0000 015a 00000080 " + frag[2]);
    deliver("0000 015a 00000081 " + frag[1]);
    // A fragment naming the same start with another total length: dropped.
    deliver("0000 015a 00000082 0801 0024 00000003 01000000 00000002 00000003 00000001 0000000b 00000004 eeeeeeee");
    deliver("0000 015a 00000083 0601 000d 00000005 01000000 55");
    EXPECT_TRUE(take(p, 1).empty());
    deliver("0000 015a 00000084 0601 000d 00000001 01000000 11");
    EXPECT_EQ(to_hex(take(p, 1)), "11");
    EXPECT_TRUE(take(p, 1).empty());  // fragment 0 missing
    deliver("0000 015a 00000085 " + frag[0]);
    EXPECT_EQ(to_hex(take(p, 1)), "00010203 04050607 0809");
    EXPECT_EQ(to_hex(take(p, 1)), "55");
    EXPECT_TRUE(take(p, 1).empty());
    for (int i = 0; i < 6; i++)
        EXPECT_FALSE(raw.receive(100).empty()) << i;  // every one acknowledged
}

TEST_F(HostFixture, FragmentHolesAreZeroAndBoundsHold)
{
    RUDP_PEER *p = connect_by_hand();
    ASSERT_NE(p, nullptr);
    // Total 65,536 is beyond any peer message: dropped without holding anything.
    deliver("0000 015a 00000090 0801 0021 00000001 01000000 00000001 00000001 00000000 00010000 00000000 aa");
    EXPECT_EQ(p->held_bytes, 0u);
    EXPECT_TRUE(take(p, 1).empty());
    // One fragment announcing 8 bytes and carrying 1: the rest reads zero.
    deliver("0000 015a 00000091 0801 0021 00000001 01000000 00000001 00000001 00000000 00000008 00000000 aa");
    EXPECT_EQ(to_hex(take(p, 1)), "aa000000 00000000");
}

TEST_F(HostFixture, MalformedDatagramsAreSkipped)
{
    RUDP_PEER *p = connect_by_hand();
    ASSERT_NE(p, nullptr);
    // A command length below its header ends the datagram: nothing handled.
    deliver("0000 025a 000000a0 0601 0000 00000001 01000000 0601 000d 00000001 01000000 77");
    EXPECT_TRUE(raw.receive(100).empty());
    // A command running past the end: the commands before it count.
    deliver("0000 025a 000000a1 05ff000c 00000002 01000000 0601 00ff 00000001 01000000 77");
    EXPECT_EQ(raw.receive().size(), 28u);
    EXPECT_TRUE(take(p, 1).empty());
    // Wrong tag and wrong slot: ignored.
    deliver("0000 0166 000000a2 05ff000c 00000003 01000000");
    deliver("0003 015a 000000a3 05ff000c 00000003 01000000");
    deliver("0100 015a 000000a4 05ff000c 00000003 01000000");
    EXPECT_TRUE(raw.receive(100).empty());
    // Short datagrams.
    deliver("0000 01");
    deliver("0000 015a 000000a5 05ff");
    EXPECT_TRUE(raw.receive(100).empty());
    // A datagram above 4,096 bytes fails that receive; the host goes on.
    std::vector<uint8_t> big(5000, 0);
    raw.send_to(host, big);
    int r = 0;
    for (int i = 0; i < 5 && r != -1; i++)
        r = service(20);
    EXPECT_EQ(r, -1);
    deliver("0000 015a 000000a6 05ff000c 00000003 01000000");
    EXPECT_EQ(raw.receive().size(), 28u);
}

TEST_F(HostFixture, DisconnectFromPeerIsAcknowledgedThenReported)
{
    RUDP_PEER *p = connect_by_hand();
    ASSERT_NE(p, nullptr);
    // The acknowledgement goes out, the peer turns zombie, and the same pass
    // reports it and resets the slot.
    RUDP_EVENT ev;
    deliver("0000 015a 000000b0 04ff000c 00000002 01000000", &ev);
    EXPECT_EQ(to_hex(raw.receive()),
              to_hex(hex("0007 015a " + u32hex(kNow) + " 01ff0014 00000000 00000000 00000002 000000b0")));
    EXPECT_EQ(ev.type, RUDP_EVENT_DISCONNECT);
    EXPECT_EQ(p->state, RUDP_STATE_FREE);
    EXPECT_EQ(p->flags, RUDP_PEER_HELD);  // still reserved until the socket lets go
    rudp_peer_disconnect(p);
    EXPECT_EQ(p->flags, 0);
}

TEST_F(HostFixture, LocalDisconnectWhileConnectedAsksForAcknowledgement)
{
    RUDP_PEER *p = connect_by_hand();
    ASSERT_NE(p, nullptr);
    rudp_peer_disconnect(p);
    EXPECT_EQ(p->state, RUDP_STATE_DISCONNECTING);
    rudp_host_flush(host);
    EXPECT_EQ(to_hex(raw.receive()), to_hex(hex("0007 015a " + u32hex(kNow) + " 04ff000c 00000002 01000000")));
    RUDP_EVENT ev;
    deliver("0000 015a 000000c0 01ff0014 00000000 00000000 00000002 " + u32hex(kNow), &ev);
    EXPECT_EQ(ev.type, RUDP_EVENT_DISCONNECT);
    EXPECT_EQ(p->state, RUDP_STATE_FREE);
}

// A relay forwards a relay request to one of its connected peers as a
// relayed connect, filling in the originator when it is zero, when its
// owner knows the originator.
TEST_F(HostFixture, RelayRequestIsForwardedToConnectedTarget)
{
    RUDP_PEER *target = connect_by_hand();  // the raw peer is connected to us
    ASSERT_NE(target, nullptr);
    // The host's owner knows the originator as one of its links (on another
    // transport: it holds no slot here).
    host->relay_allowed = [](void *, uint32_t, uint16_t, uint32_t, uint16_t) { return true; };
    RawPeer origin;
    std::string req = "0cff0044 00000001 01000000 0003 0528 00000528 00000002 00000000 00000000 00001388 00000002 00000002"
                      " 7f000001 " + u16hex(ntohs(host->bound_port)) + " 0000"
                      " 00000000 0000 0000 "
                      "7f000001 " + raw.port_hex() + " 0000";
    origin.send_to(host, hex("ffff 0133 00000999 " + req));
    service(20);
    std::vector<uint8_t> fwd = raw.receive();
    std::string expect = "ffff 0133 00000999 0bff0044 00000001 01000000 0003 0528 00000528 00000002 00000000 00000000"
                         " 00001388 00000002 00000002 7f000001 " + u16hex(ntohs(host->bound_port)) + " 0000"
                         " 7f000001 " + origin.port_hex() + " 0000 7f000001 " + raw.port_hex() + " 0000";
    EXPECT_EQ(to_hex(fwd), to_hex(hex(expect)));
    EXPECT_EQ(fwd.size(), 76u);
    EXPECT_TRUE(origin.receive(100).empty());  // a stranger's request is not acknowledged

    // A target that is no connected peer of ours gets nothing.
    RawPeer other;
    std::string req2 = req.substr(0, req.size() - std::string("7f000001 " + raw.port_hex() + " 0000").size()) +
                       "7f000001 " + other.port_hex() + " 0000";
    origin.send_to(host, hex("ffff 0133 00000999 " + req2));
    service(20);
    EXPECT_TRUE(other.receive(100).empty());
}


TEST_F(HostFixture, UnreliableDataWaitsForItsReliableNumber)
{
    RUDP_PEER *p = connect_by_hand();
    ASSERT_NE(p, nullptr);
    // Unreliable 1 carries reliable number 1, not yet delivered: it waits.
    deliver("0000 015a 000000d0 0701 0011 00000001 00000000 00000001 a1");
    EXPECT_TRUE(take(p, 1).empty());
    deliver("0000 015a 000000d1 0601 000d 00000001 01000000 b1");
    // The reliable packet makes it deliverable; it goes first.
    EXPECT_EQ(to_hex(take(p, 1)), "b1");
    EXPECT_EQ(to_hex(take(p, 1)), "a1");
    // Unreliable numbers not above the last delivered are dropped.
    deliver("0000 015a 000000d2 0701 0011 00000001 00000000 00000001 a2");
    EXPECT_TRUE(take(p, 1).empty());
    deliver("0000 015a 000000d3 0701 0011 00000001 00000000 00000003 a3");
    EXPECT_EQ(to_hex(take(p, 1)), "a3");
    EXPECT_TRUE(raw.receive(100).size() == 28u);  // only the reliable one was acknowledged
    EXPECT_TRUE(raw.receive(100).empty());
}

TEST_F(HostFixture, FarFutureAndOverflowingDataIsNotHeldNorAcknowledged)
{
    RUDP_PEER *p = connect_by_hand();
    ASSERT_NE(p, nullptr);
    // Far beyond the reliable window: neither held nor acknowledged.
    deliver("0000 015a 000000e0 0601 000d 00100000 01000000 77");
    EXPECT_EQ(p->held_bytes, 0u);
    EXPECT_TRUE(raw.receive(100).empty());
    // Out-of-order data up to the hold limit, then more is refused without
    // acknowledgement, but the next number in order is always taken.
    std::string chunk(2 * 4000, 'a');
    uint32_t seq = 2;
    int acked = 0;
    while (p->held_bytes + 4000 <= RUDP_MAX_HELD_BYTES) {
        raw.send_to(host, hex("0000 015a 000000e1 0601 0fac " + u32hex(seq++) + " 01000000 " + chunk));
        service(1);
        acked += !raw.receive(50).empty();
    }
    uint32_t held = p->held_bytes;
    deliver("0000 015a 000000e2 0601 0fac " + u32hex(seq) + " 01000000 " + chunk);
    EXPECT_EQ(p->held_bytes, held);
    EXPECT_TRUE(raw.receive(100).empty());
    deliver("0000 015a 000000e3 0601 000d 00000001 01000000 01");
    EXPECT_FALSE(raw.receive().empty());
    int delivered = 0;
    while (!take(p, 1).empty())
        delivered++;
    EXPECT_EQ(delivered, acked + 1);
    EXPECT_EQ(p->held_bytes, 0u);
}

TEST_F(HostFixture, HalfOpenConnectionsAreCapped)
{
    // A table of 4 slots takes at most 2 connections waiting for their
    // verify connect to be acknowledged.
    RawPeer others[3];
    for (auto &o : others)
        o.send_to(host, hex("ffff 015a 00000064 " + std::string(kConnect)));
    service(20);
    int answered = 0;
    for (auto &o : others)
        answered += !o.receive(100).empty();
    EXPECT_EQ(answered, 2);
}

TEST_F(HostFixture, BandwidthLimitAndThrottleConfigure)
{
    RUDP_PEER *p = connect_by_hand();
    ASSERT_NE(p, nullptr);
    host->outgoing_bandwidth = 0x40000;  // 4 steps of 64 KiB/s
    deliver("0000 025a 000000f0 09ff0014 00000002 00000000 00100000 00000000"
            " 0aff0018 00000003 00000000 00000fa0 00000003 00000004");
    EXPECT_EQ(p->incoming_bandwidth, 0x100000u);
    EXPECT_EQ(p->window, 4u * 6144);
    EXPECT_EQ(p->throttle_interval, 4000u);
    EXPECT_EQ(p->throttle_acceleration, 3u);
    EXPECT_EQ(p->throttle_deceleration, 4u);
    deliver("0000 015a 000000f1 09ff0014 00000004 00000000 00000000 00000000");
    EXPECT_EQ(p->window, 6144u);
}

} // namespace
