// Reliable UDP host: round-trip estimate, congestion window, time-outs and
// drops, wrap rule, rate meter, send limits, driven by an injected clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tests/transport/rudp_test_util.h"
#include "transport/send_pacer.h"

using namespace rudptest;

namespace {

constexpr uint32_t kStart = 1000000;

struct Connector : ::testing::Test {
    FakeClock clock{kStart};
    RUDP_HOST *host = nullptr;
    RawPeer raw;
    std::string tag;

    void SetUp() override
    {
        sockaddr_in a = loopback(0);
        host = rudp_host_create(&a, nullptr, 4);
        ASSERT_NE(host, nullptr);
    }
    void TearDown() override { rudp_host_destroy(host); }

    int service(uint32_t ms = 0, RUDP_EVENT *ev = nullptr)
    {
        RUDP_EVENT e;
        return rudp_host_service(host, ev ? ev : &e, ms);
    }
    // Every datagram the host sent, drained without waiting long.
    int drain()
    {
        int n = 0;
        while (!raw.receive(n ? 0 : 5).empty())
            n++;
        return n;
    }
    // Our host connects to the raw peer, which answers with a verify connect
    // (no acknowledgement of the connect, so the round-trip estimate stays
    // at its start).
    RUDP_PEER *connected_peer() { return connected_peer(raw); }
    RUDP_PEER *connected_peer(RawPeer &raw)
    {
        RUDP_PEER *p = rudp_host_connect(host, &raw.addr, 2);
        service();
        std::vector<uint8_t> c = raw.receive();
        EXPECT_EQ(c.size(), 52u);
        tag = to_hex({c[3]});
        raw.send_to(host, hex(u16hex(static_cast<uint16_t>(p - host->peers.data())) + " 01" + tag + " 00000777 03ff0034 00000001 01000000 0000 0528 0000c000 00000002"
                              " 00000000 00000000 00001388 00000002 00000002 7f000001 1234 0000"));
        for (int i = 0; i < 100 && p->state != RUDP_STATE_CONNECTED; i++)
            service(5);
        EXPECT_EQ(p->state, RUDP_STATE_CONNECTED);
        service();  // the pass that reported the connection sends its acknowledgement next
        drain();
        return p;
    }
    void send_bytes(RUDP_PEER *p, uint32_t n)
    {
        std::vector<uint8_t> d(n, 0x42);
        RUDP_PACKET *pk = rudp_packet_create(d.data(), n, RUDP_PACKET_RELIABLE);
        ASSERT_EQ(rudp_peer_send(p, 1, pk), 0);
    }
    void ack(uint32_t seq, uint8_t channel, uint32_t echoed)
    {
        raw.send_to(host, hex("0000 01" + tag + " 00000001 01" + to_hex({channel}) + "0014 00000000 00000000 " +
                              u32hex(seq) + " " + u32hex(echoed)));
        for (int i = 0; i < 20; i++)
            service(2);
    }
};

TEST_F(Connector, FirstSampleOf100msGivesRtt275Variance43AndSlowStartGrowth)
{
    RUDP_PEER *p = connected_peer();
    ASSERT_EQ(p->rtt, 300u);
    ASSERT_EQ(p->rtt_variance, 0u);
    uint32_t cwnd = p->cwnd;
    ASSERT_LT(cwnd, p->ssthresh);
    send_bytes(p, 100);
    uint32_t sent_at = clock.now();
    service();
    clock.advance(100);
    ack(1, 1, sent_at);
    EXPECT_EQ(p->rtt, 275u);
    EXPECT_EQ(p->rtt_variance, 43u);
    EXPECT_EQ(p->cwnd, cwnd + 2600);
    EXPECT_EQ(p->window, p->cwnd);
    EXPECT_TRUE(p->sent_reliable.empty());
    EXPECT_EQ(p->reliable_in_transit, 0u);
}

// A service pass held up after it began (a loaded machine: here the clock
// moves 60 ms right after the pass reads it first) measures the round trip
// of an acknowledgement it reads to the moment it reads it: 40 ms passed
// before the pass and 60 within it, so the sample is 100 ms, as in the
// test above.  With the time taken once at the top of the pass it read
// 40 ms.
uint32_t g_jump_ms = 0;
uint32_t jumping_now()
{
    const uint32_t t = g_now;
    g_now += g_jump_ms;
    g_jump_ms = 0;
    return t;
}

TEST_F(Connector, AnAcknowledgementsRoundTripRunsToWhenItIsRead)
{
    RUDP_PEER *p = connected_peer();
    ASSERT_EQ(p->rtt, 300u);
    send_bytes(p, 100);
    const uint32_t sent_at = clock.now();
    service();
    clock.advance(40);
    raw.send_to(host, hex("0000 01" + tag + " 00000001 01010014 00000000 00000000 " + u32hex(1) + " " +
                          u32hex(sent_at)));
    rudp_set_time_source(jumping_now);
    g_jump_ms = 60;
    for (int i = 0; i < 20 && !p->sent_reliable.empty(); i++)
        service(2);
    rudp_set_time_source(fake_now);
    ASSERT_TRUE(p->sent_reliable.empty());
    EXPECT_EQ(p->rtt, 275u) << "a round trip of 100 ms";
}

TEST_F(Connector, CongestionAvoidanceAddsLittlePerAcknowledgement)
{
    RUDP_PEER *p = connected_peer();
    p->cwnd = p->ssthresh = 98304;
    send_bytes(p, 100);
    uint32_t sent_at = clock.now();
    service();
    ack(1, 1, sent_at);
    EXPECT_EQ(p->cwnd, 98304u + 34);
}

TEST_F(Connector, AcknowledgementFromTheFutureIsIgnored)
{
    RUDP_PEER *p = connected_peer();
    send_bytes(p, 100);
    service();
    ack(1, 1, clock.now() + 50);
    EXPECT_EQ(p->sent_reliable.size(), 1u);
    EXPECT_EQ(p->rtt, 300u);
}

TEST_F(Connector, TimeOutShrinksTheCongestionWindow)
{
    RUDP_PEER *p = connected_peer();
    p->cwnd = p->window = 12000;
    send_bytes(p, 100);
    service();
    ASSERT_EQ(drain(), 1);
    clock.advance(300);
    service();
    EXPECT_EQ(p->ssthresh, 12000u);
    EXPECT_EQ(p->cwnd, 11000u);
    EXPECT_EQ(p->window, 11000u);
    // Sent again with the same length (header plus data), not a longer one.
    std::vector<uint8_t> again = raw.receive();
    ASSERT_EQ(again.size(), 8u + 12 + 100);
    EXPECT_EQ(to_hex({again[10], again[11]}), "0070");
}

// Drives the clock in steps and records when datagrams leave and when the
// peer is dropped.
struct Timeline {
    std::vector<uint32_t> sends;
    uint32_t dropped_at = 0;
};

Timeline run_until_drop(Connector &t, RUDP_PEER *p, uint32_t step, uint32_t limit)
{
    Timeline tl;
    uint32_t start = t.clock.now();
    for (uint32_t elapsed = 0; elapsed <= limit; elapsed += step) {
        t.clock.set(start + elapsed);
        RUDP_EVENT ev;
        rudp_host_service(t.host, &ev, 0);
        int n = 0;
        while (!t.raw.receive(0).empty())
            n++;
        if (n)
            tl.sends.push_back(elapsed);
        if (ev.type == RUDP_EVENT_DISCONNECT && ev.peer == p) {
            tl.dropped_at = elapsed;
            break;
        }
    }
    return tl;
}

TEST_F(Connector, UnansweredConnectExpiresAndIsDroppedAt18900ms)
{
    RUDP_PEER *p = rudp_host_connect(host, &raw.addr, 2);
    ASSERT_NE(p, nullptr);
    Timeline tl = run_until_drop(*this, p, 1, 20000);
    EXPECT_EQ(tl.sends, (std::vector<uint32_t>{0, 300, 900, 2100, 4500, 9300}));
    EXPECT_EQ(tl.dropped_at, 18900u);
    EXPECT_EQ(p->state, RUDP_STATE_FREE);
}

// A vanished connected peer is dropped by the time-out limit: 1,024 times
// the first time-out, reached at 614,100 ms with a round-trip time of 300.
TEST_F(Connector, VanishedConnectedPeerIsDroppedAt614100ms)
{
    RUDP_PEER *p = connected_peer();
    send_bytes(p, 500);
    Timeline tl = run_until_drop(*this, p, 100, 700000);
    ASSERT_GE(tl.sends.size(), 11u);
    EXPECT_EQ(tl.sends[0], 0u);
    EXPECT_EQ(tl.sends[1], 300u);
    EXPECT_EQ(tl.sends[10], 306900u);
    EXPECT_EQ(tl.dropped_at, 614100u);
    EXPECT_EQ(p->state, RUDP_STATE_FREE);
    EXPECT_EQ(p->flags, RUDP_PEER_HELD);  // the connecting socket still holds its slot
}

// Round trips of `ms` until the Part's integer estimate has come down to
// it: the state a connection on loopback reaches.
void settle_round_trip(Connector &t, RUDP_PEER *p, uint32_t ms, int rounds)
{
    for (int i = 0; i < rounds; i++) {
        t.send_bytes(p, 10);
        t.service();
        uint32_t seq = p->sent_reliable.back().reliable_seq, sent = p->sent_reliable.back().sent_time;
        t.drain();
        t.clock.advance(ms);
        t.ack(seq, 1, sent);
    }
    ASSERT_TRUE(p->sent_reliable.empty());
}

// With a first time-out of a millisecond (a round trip well below one), the
// 1,024-fold limit comes after about 2 s; a connected peer still counts as
// gone only after 10 s without an acknowledgement, and its command goes out
// again at least every 200 ms meanwhile.
TEST_F(Connector, ConnectedPeerIsDroppedOnlyAfterTenSecondsOfSilence)
{
    RUDP_PEER *p = connected_peer();
    settle_round_trip(*this, p, 0, 3);
    p->rtt = 1;
    p->rtt_variance = 0;
    send_bytes(p, 500);
    Timeline tl = run_until_drop(*this, p, 10, 30000);
    EXPECT_GE(tl.dropped_at, RUDP_SILENCE_DROP_MS);
    EXPECT_LE(tl.dropped_at, RUDP_SILENCE_DROP_MS + RUDP_MAX_BACKOFF_MS + 20);
    ASSERT_GE(tl.sends.size(), 2u);
    for (size_t i = 1; i < tl.sends.size(); i++)
        EXPECT_LE(tl.sends[i] - tl.sends[i - 1], RUDP_MAX_BACKOFF_MS + 10) << i;
}

// Commands that expire in one scan cut the congestion window once.
TEST_F(Connector, ExpiriesOfOneScanCutTheWindowOnce)
{
    RUDP_PEER *p = connected_peer();
    p->cwnd = p->window = 12000;
    for (int i = 0; i < 4; i++)
        send_bytes(p, 100);
    service();
    ASSERT_EQ(drain(), 1);
    ASSERT_EQ(p->sent_reliable.size(), 4u);
    clock.advance(300);
    service();
    EXPECT_EQ(p->cwnd, 11000u);
    EXPECT_EQ(p->window, 11000u);
    EXPECT_EQ(p->sent_reliable.size(), 4u);  // all four sent again
}

// A command sent before the first round-trip sample was armed with the
// starting estimate of 300 ms; once a sample of 2 ms arrives it goes again
// on the new estimate.
TEST_F(Connector, FirstSampleRearmsCommandsAlreadyInFlight)
{
    RUDP_PEER *p = connected_peer();
    send_bytes(p, 100);
    send_bytes(p, 100);
    service();
    ASSERT_EQ(p->sent_reliable.size(), 2u);
    const uint32_t sent = p->sent_reliable.back().sent_time;
    drain();
    clock.advance(2);
    ack(2, 1, sent);
    ASSERT_EQ(p->sent_reliable.size(), 1u);
    clock.advance(30);
    service();
    std::vector<uint8_t> again = raw.receive(50);
    ASSERT_EQ(again.size(), 8u + 12 + 100) << "not sent again within 32 ms";
    EXPECT_EQ(to_hex({again[8], again[12], again[13], again[14], again[15]}), "06000000 01");
}

// The sequence span in flight past the oldest unacknowledged command stays
// within RUDP_SEND_SPAN, whatever the windows allow, counting a fragmented
// packet whole at its first fragment; acknowledgements of later commands do
// not open it, the oldest one does.
TEST_F(Connector, SpanInFlightStaysWithinWhatAReceiverHolds)
{
    RUDP_PEER *p = connected_peer();
    p->cwnd = p->window = p->ssthresh = 1u << 22;
    const uint32_t n = 1300;
    for (int i = 0; i < 100; i++)
        send_bytes(p, n);
    service();
    drain();
    EXPECT_LE(p->reliable_in_transit, RUDP_SEND_SPAN);
    EXPECT_GT(p->reliable_in_transit, RUDP_SEND_SPAN - n);
    const uint32_t first = p->sent_reliable.front().reliable_seq;
    const uint32_t last = p->sent_reliable.back().reliable_seq;
    const uint32_t queued = p->reliable_queued;
    for (uint32_t seq = first + 1; seq <= last; seq++)
        for (const RUDP_OUTCMD &c : p->sent_reliable)
            if (c.reliable_seq == seq) {
                ack(seq, 1, c.sent_time);
                break;
            }
    EXPECT_EQ(p->sent_reliable.size(), 1u);
    EXPECT_EQ(p->reliable_queued, queued) << "sent past the oldest unacknowledged command";
    ack(first, 1, p->sent_reliable.front().sent_time);
    EXPECT_LT(p->reliable_queued, queued);
    EXPECT_LE(p->reliable_in_transit, RUDP_SEND_SPAN);
}

// Datagrams drained from the raw peer that carry a send reliable with this
// number (the commands are walked by their length fields).
int datagrams_carrying(RawPeer &raw, uint32_t seq)
{
    int n = 0;
    for (std::vector<uint8_t> d = raw.receive(5); !d.empty(); d = raw.receive(0)) {
        bool has = false;
        for (size_t at = 8, left = d[2]; left > 0 && at + 12 <= d.size(); left--) {
            const size_t len = (size_t(d[at + 2]) << 8) | d[at + 3];
            const uint32_t s = (uint32_t(d[at + 4]) << 24) | (uint32_t(d[at + 5]) << 16) |
                               (uint32_t(d[at + 6]) << 8) | d[at + 7];
            has = has || (d[at] == RUDP_CMD_SEND_RELIABLE && s == seq);
            if (len < 12)
                break;
            at += len;
        }
        n += has;
    }
    return n;
}

// The datagrams that carry the oldest command's first and second resend,
// after `messages` of 1,300 bytes were sent (100 fill the span) and every
// command but the oldest was acknowledged after 10 ms.
std::vector<int> resend_datagrams(Connector &t, uint32_t messages)
{
    RUDP_PEER *p = t.connected_peer();
    p->cwnd = p->window = p->ssthresh = 1u << 22;
    for (uint32_t i = 0; i < messages; i++)
        t.send_bytes(p, 1300);
    t.service();
    t.drain();
    const uint32_t head = p->sent_reliable.front().reliable_seq;
    std::vector<std::pair<uint32_t, uint32_t>> sent;
    for (const RUDP_OUTCMD &c : p->sent_reliable)
        if (c.reliable_seq != head)
            sent.emplace_back(c.reliable_seq, c.sent_time);
    t.clock.advance(10);
    for (auto [seq, time] : sent)
        t.ack(seq, 1, time);
    std::vector<int> resends;
    for (int step = 0; step < 100 && resends.size() < 2; step++) {
        if (const int n = datagrams_carrying(t.raw, head))
            resends.push_back(n);
        t.clock.advance(5);
        t.service();
    }
    EXPECT_EQ(p->sent_reliable.front().reliable_seq, head);
    return resends;
}

// While the span is pinned by its oldest command, a resend of it goes out
// in two datagrams, and once it was found lost twice in three.  (At 20 %
// loss each way a send comes back acknowledged two times in three, and the
// span waited for the unluckiest of its commands: its head went 3 to 9
// times.)
TEST_F(Connector, AResendThatHoldsAPinnedSpanGoesInSeveralDatagrams)
{
    EXPECT_EQ(resend_datagrams(*this, 100), (std::vector<int>{2, 3}));
}

// With room in the span a resend is one datagram.
TEST_F(Connector, AResendWithRoomInTheSpanGoesOnce)
{
    EXPECT_EQ(resend_datagrams(*this, 4), (std::vector<int>{1, 1}));
}

// A path that reorders more than a quarter of the round trip: in each
// round the oldest of the commands sent at once is acknowledged 40 ms after
// the others (round trips of 100 and 140 ms; the rest's are 80 and 120 ms,
// so that no time-out comes first).  The sender writes as the engine's pump
// does through a socket: before every service call, while the connection
// has room, each message flushed as it is written.  Under the shared limit
// (rounds of twelve messages) the limit's tokens go with the first ones and
// the connection's 2 MTUs past them wait in the host.  Once the limit has
// left its start (a first round in which every acknowledgement comes 50 ms
// late reads as a queue) it holds the uplink, a needless resend takes the
// uplink from data, and after the first one the allowance grows and the
// late acknowledgement no longer sends the command again.  In its start the
// limit runs at twice the delivery and data waits only for its bucket's
// burst, and without a limit (four messages a round) nothing waits: the
// allowance stays a quarter of the round trip, so that a real loss is found
// as soon as before.  (The whole
// reliable-UDP channel at 40 ms each way and 20 % loss got no first byte in
// 60 s when the start counted: its station's limit never left the start.)
TEST_F(Connector, TheReorderingAllowanceGrowsWhileNeedlessResendsTakeTheLimitsUplink)
{
    struct Case {
        const char *name;
        bool paced;
        bool queue_first;  // a first round with every round trip 50 ms longer
        bool grows;
    };
    const Case cases[] = {
        {"the limit past its start", true, true, true},
        {"the limit in its start", true, false, false},
        {"no limit", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        RUDP_PEER *p = connected_peer(peer);
        SendPacer pacer;
        host->pacer = c.paced ? &pacer : nullptr;
        struct Unpace {
            RUDP_HOST *h;
            ~Unpace() { h->pacer = nullptr; }  // also when an assertion ends the case
        } unpace{host};
        p->cwnd = p->window = p->ssthresh = 1u << 22;
        auto sent_data = [&] {
            std::vector<std::pair<uint32_t, uint32_t>> v;  // number, sent time
            for (const RUDP_OUTCMD &cmd : p->sent_reliable)
                if (cmd.cmd[1] == 1)
                    v.emplace_back(cmd.reliable_seq, cmd.sent_time);
            return v;
        };
        int unwritten = 0;  // messages of the round the socket has not taken yet
        auto pump = [&](uint32_t ms) {
            for (; unwritten > 0 && rudp_peer_can_queue(p); unwritten--) {
                send_bytes(p, 1300);
                rudp_host_flush(host);
            }
            service(ms);
        };
        auto ack_from = [&](uint32_t seq, uint32_t echoed) {
            peer.send_to(host, hex(u16hex(p->incoming_peer_id) + " 01" + tag + " 00000001 01010014 00000000 00000000 " +
                                   u32hex(seq) + " " + u32hex(echoed)));
            for (int i = 0; i < 10; i++)
                pump(1);
        };
        auto drain_peer = [&] {
            while (!peer.receive(0).empty()) {
            }
        };
        // A first round trip.
        send_bytes(p, 1300);
        service();
        const auto first = sent_data();
        ASSERT_EQ(first.size(), 1u);
        clock.advance(100);
        ack_from(first[0].first, first[0].second);
        drain_peer();
        if (c.queue_first) {
            // Past the reading that holds the first round trip, a round at
            // 150 ms: the limit reads a queue and leaves its start.
            for (int tick = 0; tick < 8; tick++) {
                clock.advance(PACER_TICK_US / 1000);
                pacer.may_send(rudp_time_us());
            }
            unwritten = 12;
            while (!sent_data().empty() || p->reliable_queued > 0 || unwritten > 0) {
                pump(0);
                clock.advance(150);
                for (const auto &[seq, time] : sent_data())
                    if (rudp_time_diff(clock.now(), time) >= 150)
                        ack_from(seq, time);
            }
            drain_peer();
            ASSERT_FALSE(pacer.starting());
        }
        for (int round = 0; round < 10; round++) {
            // A pause refills the limit's bucket for the round's first sends.
            for (int tick = 0; tick < 4; tick++) {
                clock.advance(PACER_TICK_US / 1000);
                if (c.paced)
                    pacer.may_send(rudp_time_us());
            }
            unwritten = c.paced ? 12 : 4;
            pump(0);
            const auto out = sent_data();
            ASSERT_GE(out.size(), 4u) << "round " << round;
            ASSERT_EQ(p->reliable_queued > 0, c.paced);
            ASSERT_EQ(unwritten > 0, c.paced);
            clock.advance(100);
            for (size_t i = 1; i < out.size(); i++)
                ack_from(out[i].first, out[i].second);
            clock.advance(30);  // the oldest is overdue by a quarter's allowance
            pump(0);
            clock.advance(10);
            ack_from(out[0].first, out[0].second);
            // The rest, in order, at round trips of 80 and 120 ms by turns
            // (a time-out stays past the late acknowledgement).
            for (int k = 0; !sent_data().empty() || p->reliable_queued > 0 || unwritten > 0; k++) {
                clock.advance(k % 2 ? 60 : 100);
                for (const auto &[seq, time] : sent_data())
                    ack_from(seq, time);
                clock.advance(20);
                pump(0);
            }
            drain_peer();
        }
        if (c.paced) {
            EXPECT_EQ(pacer.starting(), !c.grows) << "the limit's start";
        }
        if (c.grows) {
            // A resend the limit still held when the late acknowledgement
            // came never went, and is not counted needless.
            EXPECT_LE(p->presumed_resends, 2u);
            EXPECT_GE(p->needless_resends, 1u);
            EXPECT_LE(p->needless_resends, p->presumed_resends);
            EXPECT_GE(p->reorder_quarters, 2u);
        } else {
            EXPECT_EQ(p->presumed_resends, 10u);
            EXPECT_EQ(p->needless_resends, p->presumed_resends);
            EXPECT_EQ(p->reorder_quarters, 1u);
        }
        host->pacer = nullptr;
        rudp_peer_disconnect(p);
        rudp_host_flush(host);
    }
}

// A command that arrives twice before the host sends (a resend and its
// copy) is acknowledged twice, in two datagrams: in one they would be lost
// together.  Different commands still share a datagram.
TEST_F(Connector, ACommandThatArrivedTwiceIsAcknowledgedInTwoDatagrams)
{
    RUDP_PEER *p = connected_peer();
    const std::string head = "0000 02" + tag + " 00000777 ";
    const std::string seq1 = "0601000d 00000001 01000000 41", seq2 = "0601000d 00000002 01000000 42";
    raw.send_to(host, hex(head + seq1 + seq2));
    raw.send_to(host, hex(head + seq1 + seq2));
    ASSERT_TRUE(pump_until({host}, [&] { return p->acks.empty() && p->channels[1].reliable.size() == 2; }));
    int datagrams = 0, acks = 0;
    for (std::vector<uint8_t> d = raw.receive(5); !d.empty(); d = raw.receive(0)) {
        datagrams++;
        for (size_t at = 8; at + 20 <= d.size(); at += 20)
            acks += d[at] == RUDP_CMD_ACKNOWLEDGE;
    }
    EXPECT_EQ(acks, 4);
    EXPECT_EQ(datagrams, 2);
}

TEST_F(Connector, FragmentedPacketReservesItsWholeLengthInTheSpan)
{
    RUDP_PEER *p = connected_peer();
    p->cwnd = p->window = p->ssthresh = 1u << 22;
    send_bytes(p, 40000);
    send_bytes(p, 65535);  // 40,000 + 65,535 is past the span
    service();
    EXPECT_EQ(p->span_bytes, 40000u);
    EXPECT_EQ(p->reliable_in_transit, 40000u);
    EXPECT_EQ(p->reliable_queued, 65535u);
}

TEST_F(Connector, IdleConnectionSendsKeepAlivePing)
{
    RUDP_PEER *p = connected_peer();
    clock.advance(14999);
    service();
    std::vector<uint8_t> early = raw.receive(5);
    EXPECT_TRUE(early.empty()) << to_hex(early);
    clock.advance(1);
    service();
    std::vector<uint8_t> ping = raw.receive();
    ASSERT_EQ(ping.size(), 20u);
    EXPECT_EQ(to_hex(std::vector<uint8_t>(ping.begin() + 8, ping.end())), "05ff000c 00000002 01000000");
    EXPECT_EQ(p->sent_reliable.size(), 1u);
}

// Every send of a link and every can_write flushes the host: a flush that
// finds nothing queued for a peer begins no datagram for it, and a free
// slot is not visited, whatever the table's size. (Each used to begin one
// per slot in use and read the clock for it.) The ping of an idle peer
// still goes from a flush once it is due.
TEST_F(Connector, FlushBeginsNoDatagramForAPeerWithNothingToSend)
{
    RUDP_PEER *p = connected_peer();
    const uint64_t begun = host->datagrams_begun;
    for (int i = 0; i < 100; i++)
        rudp_host_flush(host);
    EXPECT_EQ(host->datagrams_begun, begun);
    EXPECT_TRUE(raw.receive(5).empty());
    send_bytes(p, 100);
    rudp_host_flush(host);
    EXPECT_EQ(host->datagrams_begun, begun + 1);
    EXPECT_EQ(raw.receive().size(), 8u + 12u + 100u);  // header, send reliable, data
    ack(1, 1, clock.now());
    drain();
    const uint64_t idle = host->datagrams_begun;
    clock.advance(15000);
    rudp_host_flush(host);
    EXPECT_EQ(host->datagrams_begun, idle + 1);
    std::vector<uint8_t> ping = raw.receive();
    ASSERT_EQ(ping.size(), 20u);
    EXPECT_EQ(ping[8], 0x05) << "a ping";
}

TEST(RudpTime, WrapRule)
{
    EXPECT_EQ(rudp_time_diff(5, 0xFFFFFFF0u), 21);
    EXPECT_EQ(rudp_time_diff(0xFFFFFFF0u, 5), -21);
    EXPECT_EQ(rudp_time_diff(100, 200), -100);
    EXPECT_EQ(rudp_time_diff(RUDP_TIME_OVERFLOW - 1, 0), RUDP_TIME_OVERFLOW - 1);
    EXPECT_LT(rudp_time_diff(RUDP_TIME_OVERFLOW, 0), 0);
}

TEST_F(Connector, SentJustBeforeTheClockWrapsIsStillRecent)
{
    clock.set(0xFFFFFF00u);
    RUDP_PEER *p = connected_peer();
    send_bytes(p, 10);
    service();
    ASSERT_EQ(p->sent_reliable.size(), 1u);
    uint32_t sent = p->sent_reliable.front().sent_time;
    clock.set(0x10);  // wrapped, 272 ms later
    ack(1, 1, sent);
    EXPECT_TRUE(p->sent_reliable.empty());
    EXPECT_LT(p->rtt, 300u);
}

TEST_F(Connector, RateMeterSmoothsOncePerSecond)
{
    RUDP_PEER *p = connected_peer();
    service();  // the first run only starts the epoch
    ASSERT_TRUE(host->rate_started);
    clock.set(host->rate_epoch + 1000);
    p->incoming_bandwidth = 5000;
    p->bytes_received = 10000;
    service();
    EXPECT_EQ(p->incoming_bandwidth, 6000u);
    EXPECT_EQ(p->bytes_received, 0u);
    // After five quiet seconds the interval starts afresh (no negative weights).
    uint32_t in = host->incoming_bandwidth;
    clock.advance(7000);
    service();
    EXPECT_EQ(host->incoming_bandwidth, in);
    EXPECT_EQ(host->rate_epoch, clock.now());
}

TEST_F(Connector, SendLimitsAndFragmentation)
{
    RUDP_PEER *p = connected_peer();
    uint32_t mtu = p->mtu;
    // MTU - 20 bytes: one send reliable; MTU - 19: two fragments.
    send_bytes(p, mtu - 20);
    ASSERT_EQ(p->queued_reliable.size(), 1u);
    EXPECT_EQ(p->queued_reliable.back().cmd[0], RUDP_CMD_SEND_RELIABLE);
    send_bytes(p, mtu - 19);
    ASSERT_EQ(p->queued_reliable.size(), 3u);
    EXPECT_EQ(p->queued_reliable.back().cmd[0], RUDP_CMD_SEND_FRAGMENT);
    // Refused once queued + in transit reaches window - 20.
    p->window = p->reliable_queued + p->reliable_in_transit + 20;
    RUDP_PACKET *pk = rudp_packet_create("x", 1, RUDP_PACKET_RELIABLE);
    EXPECT_EQ(rudp_peer_send(p, 1, pk), -1);
    EXPECT_FALSE(rudp_peer_can_queue(p));
    EXPECT_EQ(rudp_peer_send_room(p), 0u);
    p->window += 1;
    EXPECT_EQ(rudp_peer_send(p, 1, pk), 0);
    // Longer than any receiver reassembles: refused, never sent and lost.
    p->window = 1u << 20;
    std::vector<uint8_t> big(RUDP_MAX_PACKET + 1, 7);
    RUDP_PACKET *over = rudp_packet_create(big.data(), RUDP_MAX_PACKET + 1, RUDP_PACKET_RELIABLE);
    EXPECT_EQ(rudp_peer_send(p, 1, over), -1);
    rudp_packet_destroy(over);
    // Not connected: refused.
    RUDP_PEER *q = rudp_host_connect(host, &raw.addr, 2);
    RUDP_PACKET *pk2 = rudp_packet_create("y", 1, RUDP_PACKET_RELIABLE);
    EXPECT_EQ(rudp_peer_send(q, 1, pk2), -1);
    rudp_packet_destroy(pk2);
}

// Under the shared sending limit, a peer whose queued data is urgent (a
// station's only copy of a fresh block) takes the tokens before any other
// peer's data, and may queue more ahead of the limit; the others get what
// it leaves.
TEST_F(Connector, UrgentDataTakesTheSharedLimitFirst)
{
    RawPeer other;
    RUDP_PEER *backfill = connected_peer(raw);  // slot 0: first in the pass order
    RUDP_PEER *fresh = connected_peer(other);
    ASSERT_EQ(fresh->state, RUDP_STATE_CONNECTED);
    SendPacer pacer;  // 128 kB/s until acknowledgements show more: none come here
    host->pacer = &pacer;
    const uint32_t mtu = backfill->mtu;
    constexpr int kPackets = 12;
    std::vector<uint8_t> d(mtu - 20, 0x42);
    // A peer message queued before the urgent data goes first on its link,
    // but does not hold the urgent data back from the urgent pass.
    ASSERT_EQ(rudp_peer_send(fresh, 1, rudp_packet_create(d.data(), 40, RUDP_PACKET_RELIABLE)), 0);
    for (int i = 0; i < kPackets; i++) {
        ASSERT_EQ(rudp_peer_send(backfill, 1, rudp_packet_create(d.data(), mtu - 20, RUDP_PACKET_RELIABLE)), 0);
        ASSERT_EQ(rudp_peer_send(fresh, 1,
                                 rudp_packet_create(d.data(), mtu - 20, RUDP_PACKET_RELIABLE | RUDP_PACKET_URGENT)),
                  0);
    }
    std::string order;  // 'u' urgent, 'b' back-fill, one per data datagram
    for (int step = 0; step < 100 && order.size() < 2 * kPackets; step++) {
        clock.advance(5);  // 640 bytes of tokens a step
        service();
        while (raw.receive(0).size() > mtu / 2)
            order += 'b';
        while (other.receive(0).size() > mtu / 2)
            order += 'u';
    }
    EXPECT_EQ(order, std::string(kPackets, 'u') + std::string(kPackets, 'b'));
    // With the tokens spent, what each may queue ahead of the limit: 2 MTUs,
    // RUDP_URGENT_ROOM_MTUS while its last packet was urgent.
    ASSERT_LE(pacer.tokens_at(rudp_time_us()), 0);
    ASSERT_EQ(rudp_peer_send(backfill, 1, rudp_packet_create(d.data(), mtu - 20, RUDP_PACKET_RELIABLE)), 0);
    ASSERT_EQ(rudp_peer_send(fresh, 1,
                             rudp_packet_create(d.data(), mtu - 20, RUDP_PACKET_RELIABLE | RUDP_PACKET_URGENT)),
              0);
    EXPECT_EQ(rudp_peer_send_room(backfill), 2 * mtu - (mtu - 20));
    EXPECT_EQ(rudp_peer_send_room(fresh), RUDP_URGENT_ROOM_MTUS * mtu - (mtu - 20));
    host->pacer = nullptr;
}

// Urgent data that keeps coming takes the whole limit only for its credit;
// then, while another peer has data waiting, three parts in four, so that
// a limit too low for the fresh blocks still leaves the other links a
// share.
TEST_F(Connector, UrgentDataLeavesTheOthersAQuarterOnceItsCreditIsSpent)
{
    RawPeer other;
    RUDP_PEER *backfill = connected_peer(raw);
    RUDP_PEER *fresh = connected_peer(other);
    ASSERT_EQ(fresh->state, RUDP_STATE_CONNECTED);
    backfill->rtt = fresh->rtt = 5000;  // no resends while the test runs
    backfill->window = fresh->window = 1u << 20;
    SendPacer pacer;
    host->pacer = &pacer;
    const uint32_t mtu = backfill->mtu;
    constexpr int kPackets = 30;  // twice that stays within the span a receiver holds
    std::vector<uint8_t> d(mtu - 20, 0x42);
    // Alone, urgent data spends no credit: nobody waits for a share.
    for (int i = 0; i < kPackets; i++)
        ASSERT_EQ(rudp_peer_send(fresh, 1,
                                 rudp_packet_create(d.data(), mtu - 20, RUDP_PACKET_RELIABLE | RUDP_PACKET_URGENT)),
                  0);
    int alone = 0;
    for (int step = 0; step < 400 && alone < kPackets; step++) {
        clock.advance(5);
        service();
        while (other.receive(0).size() > mtu / 2)
            alone++;
    }
    ASSERT_EQ(alone, kPackets);
    for (int i = 0; i < kPackets; i++) {
        ASSERT_EQ(rudp_peer_send(backfill, 1, rudp_packet_create(d.data(), mtu - 20, RUDP_PACKET_RELIABLE)), 0);
        ASSERT_EQ(rudp_peer_send(fresh, 1,
                                 rudp_packet_create(d.data(), mtu - 20, RUDP_PACKET_RELIABLE | RUDP_PACKET_URGENT)),
                  0);
    }
    std::string order;
    for (int step = 0; step < 400 && order.size() < 2 * kPackets; step++) {
        clock.advance(5);
        service();
        while (raw.receive(0).size() > mtu / 2)
            order += 'b';
        while (other.receive(0).size() > mtu / 2)
            order += 'u';
    }
    ASSERT_EQ(order.size(), 2u * kPackets) << order;
    const size_t credit = RUDP_URGENT_CREDIT / mtu;  // datagrams at the whole rate
    EXPECT_EQ(order.substr(0, credit), std::string(credit, 'u')) << order;
    // Past the credit, until the urgent data is out: one in four for the other.
    const size_t last_u = order.rfind('u');
    const std::string mixed = order.substr(credit + 1, last_u - credit);
    const auto others = size_t(std::count(mixed.begin(), mixed.end(), 'b'));
    EXPECT_GE(others, mixed.size() / 4 - 1) << order;
    EXPECT_LE(others, mixed.size() / 4 + 1) << order;
    host->pacer = nullptr;
}

TEST_F(Connector, ServiceWithNothingToDoReturnsAtOnce)
{
    RUDP_EVENT ev;
    EXPECT_EQ(rudp_host_service(host, &ev, 0), 0);
    EXPECT_EQ(ev.type, RUDP_EVENT_NONE);
}

// The owner's wait found the socket without a datagram: the service passes
// that follow leave the socket alone (no receive call a turn while nothing
// came), and the first wait that finds one lets them read it; a pass that
// waits itself reads what its own wait finds.
TEST_F(Connector, AQuietWaitKeepsTheServiceOffTheSocketUntilADatagramIsSeen)
{
    RUDP_PEER *p = rudp_host_connect(host, &raw.addr, 2);
    service();
    std::vector<uint8_t> c = raw.receive();
    ASSERT_EQ(c.size(), 52u);
    tag = to_hex({c[3]});
    rudp_host_note_wait(host, false);
    raw.send_to(host, hex("0000 01" + tag + " 00000777 03ff0034 00000001 01000000 0000 0528 0000c000 00000002"
                          " 00000000 00000000 00001388 00000002 00000002 7f000001 1234 0000"));
    usleep(20000);
    for (int i = 0; i < 5; i++)
        service();
    EXPECT_EQ(p->state, RUDP_STATE_CONNECTING) << "read although the wait found nothing";
    rudp_host_note_wait(host, true);
    service();
    EXPECT_EQ(p->state, RUDP_STATE_CONNECTED);
    drain();

    // A pass with a time-out of its own waits on the socket and reads.
    rudp_host_note_wait(host, false);
    raw.send_to(host, hex("0000 01" + tag + " 00000068 05ff000c 00000002 01000000"));  // a ping
    usleep(20000);
    int seen = 0;
    for (int i = 0; i < 20 && seen == 0; i++) {
        service(5);
        seen = drain();
    }
    EXPECT_GT(seen, 0) << "the ping was not acknowledged";
}

// The count of slots in use follows every peer that comes and goes; with
// none the passes scan no slot.
TEST_F(Connector, SlotsInUseFollowThePeers)
{
    EXPECT_EQ(host->slots_in_use, 0);
    RUDP_PEER *p = rudp_host_connect(host, &raw.addr, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(host->slots_in_use, 1);
    RawPeer other;
    RUDP_PEER *q = rudp_host_connect(host, &other.addr, 2);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(host->slots_in_use, 2);
    rudp_peer_disconnect(q);  // before it stood: the slot goes at once
    for (int i = 0; i < 3; i++)
        service();
    EXPECT_EQ(q->state, RUDP_STATE_FREE);
    EXPECT_EQ(host->slots_in_use, 1);
    run_until_drop(*this, p, 1, 20000);
    EXPECT_EQ(p->state, RUDP_STATE_FREE);
    EXPECT_EQ(host->slots_in_use, 0);
    EXPECT_EQ(rudp_host_accept(host), nullptr);
}

TEST(RudpHost, CreateFailsOnABoundPort)
{
    sockaddr_in a = loopback(0);
    RUDP_HOST *h = rudp_host_create(&a, nullptr, 2);
    ASSERT_NE(h, nullptr);
    sockaddr_in same = host_address(h);
    EXPECT_EQ(rudp_host_create(&same, nullptr, 2), nullptr);
    rudp_host_destroy(h);
}

// The accepting side takes a second connect from one address and port with
// a tag it already holds for a doubled one and never acknowledges it, so
// connections of one host to one address draw tags no other of them holds.
// With 64 of them, random bytes alone collide in all but 4 runs of 10,000.
TEST(RudpHost, ConnectionsToOneAddressHoldDistinctTags)
{
    sockaddr_in a = loopback(0);
    RUDP_HOST *h = rudp_host_create(&a, nullptr, 64);
    ASSERT_NE(h, nullptr);
    RawPeer raw;
    bool seen[256] = {};
    for (int i = 0; i < 64; i++) {
        RUDP_PEER *p = rudp_host_connect(h, &raw.addr, 2);
        ASSERT_NE(p, nullptr);
        const uint8_t t = static_cast<uint8_t>(p->connect_tag);
        EXPECT_FALSE(seen[t]) << "connection " << i << " drew tag " << int(t) << " again";
        seen[t] = true;
    }
    rudp_host_destroy(h);
}

TEST(RudpHost, NoFreeSlotRefusesConnect)
{
    sockaddr_in a = loopback(0);
    RUDP_HOST *h = rudp_host_create(&a, nullptr, 1);
    ASSERT_NE(h, nullptr);
    RawPeer raw;
    EXPECT_NE(rudp_host_connect(h, &raw.addr, 2), nullptr);
    EXPECT_EQ(rudp_host_connect(h, &raw.addr, 2), nullptr);
    rudp_host_destroy(h);
}

} // namespace
