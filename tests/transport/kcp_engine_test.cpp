// The KCP engine on its own: segment bytes against hand-written tables,
// fragmentation limits, malformed input, fast retransmit, window probing,
// and two engines over a simulated lossy, reordering network.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "transport/kcp_engine.h"
#include "transport/kcp_host.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Collects every datagram an engine outputs.
struct Capture {
    std::vector<Bytes> sent;
    static int out(const uint8_t *buf, int len, KCPCB *, void *user)
    {
        static_cast<Capture *>(user)->sent.emplace_back(buf, buf + len);
        return 0;
    }
};

struct Engine {
    Capture cap;
    KCPCB *k;
    explicit Engine(uint32_t conv) : k(kcp_create(conv, &cap)) { kcp_set_output(k, &Capture::out); }
    ~Engine() { kcp_release(k); }
};

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// One segment as bytes, field by field in wire order.
Bytes segment(uint32_t conv, uint8_t cmd, uint8_t frg, uint16_t wnd, uint32_t ts, uint32_t sn, uint32_t una,
              const Bytes &data, uint32_t len_field = 0xffffffffu)
{
    Bytes b = le32(conv);
    b.push_back(cmd);
    b.push_back(frg);
    b.push_back(uint8_t(wnd));
    b.push_back(uint8_t(wnd >> 8));
    for (uint32_t v : {ts, sn, una, len_field == 0xffffffffu ? uint32_t(data.size()) : len_field}) {
        Bytes w = le32(v);
        b.insert(b.end(), w.begin(), w.end());
    }
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST(KcpEngine, PushAndAckBytesMatchTheHeaderTable)
{
    Engine a(0x11223344), b(0x11223344);
    kcp_set_nodelay(a.k, -1, -1, -1, 1);  // no congestion window: the first flush sends
    ASSERT_EQ(kcp_send(a.k, "abc", 3), 0);
    kcp_update(a.k, 1000);
    ASSERT_EQ(a.cap.sent.size(), 1u);
    const Bytes push = {0x44, 0x33, 0x22, 0x11,  // conversation
                        81,                      // push
                        0,                       // no fragment follows
                        0x80, 0x00,              // free window 128
                        0xe8, 0x03, 0, 0,        // timestamp 1000
                        0, 0, 0, 0,              // sn 0
                        0, 0, 0, 0,              // una 0
                        3, 0, 0, 0,              // length 3
                        'a', 'b', 'c'};
    EXPECT_EQ(a.cap.sent[0], push);

    kcp_update(b.k, 1005);
    ASSERT_EQ(kcp_input(b.k, push.data(), push.size()), 0);
    kcp_flush(b.k);
    ASSERT_EQ(b.cap.sent.size(), 1u);
    const Bytes ack = {0x44, 0x33, 0x22, 0x11, 82, 0, 0x7f, 0x00,  // one message waits: window 127
                       0xe8, 0x03, 0, 0,                           // echoes the push's timestamp
                       0, 0, 0, 0,                                 // acknowledges sn 0
                       1, 0, 0, 0,                                 // una 1
                       0, 0, 0, 0};
    EXPECT_EQ(b.cap.sent[0], ack);
    char out[8];
    EXPECT_EQ(kcp_recv(b.k, out, sizeof out), 3);
    EXPECT_EQ(std::string(out, 3), "abc");

    // The sender takes the ack: nothing waits any more, RTT sample 1010-1000.
    kcp_update(a.k, 1010);
    ASSERT_EQ(kcp_input(a.k, ack.data(), ack.size()), 0);
    EXPECT_EQ(kcp_wait_snd(a.k), 0);
    EXPECT_EQ(a.k->rx_srtt, 10);
    EXPECT_EQ(a.k->rx_rttval, 5);
    EXPECT_EQ(a.k->rx_rto, 110);  // 10 + max(interval 100, 4 * 5)
}

TEST(KcpEngine, FragmentLimitsWithMss1326)
{
    Engine a(7);
    ASSERT_EQ(kcp_set_mtu(a.k, 1350), 0);
    EXPECT_EQ(a.k->mss, 1326u);
    struct Case {
        int len;
        int result;
        std::vector<uint32_t> frg;
    };
    const Case cases[] = {
        {0, 0, {0}}, {1, 0, {0}}, {1326, 0, {0}}, {1327, 0, {1, 0}}, {127 * 1326, 0, {}}, {127 * 1326 + 1, -2, {}},
        {-1, -1, {}},
    };
    std::vector<uint8_t> data(200000, 0x5a);
    for (const Case &c : cases) {
        Engine e(7);
        kcp_set_mtu(e.k, 1350);
        EXPECT_EQ(kcp_send(e.k, data.data(), c.len), c.result) << c.len;
        if (c.result != 0) {
            EXPECT_EQ(kcp_wait_snd(e.k), 0);
        }
        if (c.frg.empty())
            continue;
        std::vector<uint32_t> got;
        for (KCPSEG *s = e.k->snd_queue.first; s; s = s->next)
            got.push_back(s->frg);
        EXPECT_EQ(got, c.frg) << c.len;
    }
    EXPECT_EQ(kcp_send(a.k, data.data(), 127 * 1326), 0);
    EXPECT_EQ(kcp_wait_snd(a.k), 127);
}

TEST(KcpEngine, MalformedDatagramsReportAndKeepWhatCameBefore)
{
    const Bytes good = segment(9, KCP_CMD_PUSH, 0, 128, 1, 0, 0, {'x', 'y'});
    struct Case {
        const char *what;
        Bytes tail;
        int result;
    };
    const Case cases[] = {
        {"other conversation", segment(10, KCP_CMD_PUSH, 0, 128, 1, 1, 0, {'z'}), -1},
        {"length beyond the datagram", segment(9, KCP_CMD_PUSH, 0, 128, 1, 1, 0, {'z'}, 2), -2},
        {"length 2^31", segment(9, KCP_CMD_PUSH, 0, 128, 1, 1, 0, {'z'}, 0x80000000u), -2},
        {"length 2^32-1", segment(9, KCP_CMD_PUSH, 0, 128, 1, 1, 0, {'z'}, 0xffffffffu - 0), -2},
        {"unknown command 85", segment(9, 85, 0, 128, 1, 1, 0, {}), -3},
        {"unknown command 0", segment(9, 0, 0, 128, 1, 1, 0, {}), -3},
    };
    for (const Case &c : cases) {
        Engine e(9);
        kcp_update(e.k, 5);
        Bytes d = good;
        d.insert(d.end(), c.tail.begin(), c.tail.end());
        if (std::string(c.what) == "length 2^32-1") {
            // segment() treats 0xffffffff as "use the data size": patch the field.
            const size_t off = good.size() + 20;
            d[off] = d[off + 1] = d[off + 2] = d[off + 3] = 0xff;
        }
        EXPECT_EQ(kcp_input(e.k, d.data(), d.size()), c.result) << c.what;
        char out[4];
        EXPECT_EQ(kcp_recv(e.k, out, sizeof out), 2) << c.what;  // the good one before stays applied
        EXPECT_EQ(kcp_recv(e.k, out, sizeof out), -1) << c.what;
    }
    Engine e(9);
    Bytes short_dgram(23, 0);
    EXPECT_EQ(kcp_input(e.k, short_dgram.data(), short_dgram.size()), -1);
    EXPECT_EQ(kcp_input(e.k, nullptr, 0), -1);

    // A huge window and a timestamp from the far past neither overflow nor
    // open more than the send window.
    Engine s(9);
    kcp_set_nodelay(s.k, 0, 10, 0, 1);
    for (int i = 0; i < 100; i++)
        kcp_send(s.k, "m", 1);
    kcp_update(s.k, 0x7ffffff0u);
    const Bytes ack = segment(9, KCP_CMD_ACK, 0, 65535, 0x00000001u, 0, 0, {});
    EXPECT_EQ(kcp_input(s.k, ack.data(), ack.size()), 0);
    EXPECT_EQ(s.k->rmt_wnd, 65535u);
    EXPECT_EQ(s.k->rx_rto, KCP_RTO_MAX);
    kcp_update(s.k, 0x7ffffff0u + 10);
    int pushes = 0;
    for (const Bytes &d : s.cap.sent)
        for (size_t off = 0; off + 24 <= d.size(); off += 24 + (d[off + 20] | d[off + 21] << 8))
            pushes += d[off + 4] == KCP_CMD_PUSH;
    EXPECT_EQ(pushes, KCP_WND_SND + 1);  // 32, then one more after sn 0 was acknowledged
    EXPECT_EQ(s.k->snd_nxt - s.k->snd_una, uint32_t(KCP_WND_SND));
}

TEST(KcpEngine, ReceiveWindowDuplicatesAndSmallBuffers)
{
    Engine r(3);
    kcp_update(r.k, 0);
    // Outside the window: neither acknowledged nor stored.
    Bytes far = segment(3, KCP_CMD_PUSH, 0, 128, 1, 128, 0, {'f'});
    EXPECT_EQ(kcp_input(r.k, far.data(), far.size()), 0);
    EXPECT_EQ(r.k->ackcount, 0u);
    EXPECT_EQ(r.k->rcv_buf.count, 0u);
    // In the window but ahead: stored and acknowledged.
    Bytes ahead = segment(3, KCP_CMD_PUSH, 0, 128, 1, 127, 0, {'a'});
    EXPECT_EQ(kcp_input(r.k, ahead.data(), ahead.size()), 0);
    EXPECT_EQ(r.k->ackcount, 1u);
    EXPECT_EQ(r.k->rcv_buf.count, 1u);
    // A duplicate is acknowledged again and dropped.
    EXPECT_EQ(kcp_input(r.k, ahead.data(), ahead.size()), 0);
    EXPECT_EQ(r.k->ackcount, 2u);
    EXPECT_EQ(r.k->rcv_buf.count, 1u);

    // A two-fragment message: incomplete, then whole; a small buffer -3.
    Bytes f1 = segment(3, KCP_CMD_PUSH, 1, 128, 1, 0, 0, {'h', 'e'});
    Bytes f0 = segment(3, KCP_CMD_PUSH, 0, 128, 1, 1, 0, {'y'});
    EXPECT_EQ(kcp_input(r.k, f1.data(), f1.size()), 0);
    char buf[8];
    EXPECT_EQ(kcp_peek_size(r.k), -1);
    EXPECT_EQ(kcp_recv(r.k, buf, sizeof buf), -2);
    EXPECT_EQ(kcp_input(r.k, f0.data(), f0.size()), 0);
    EXPECT_EQ(kcp_peek_size(r.k), 3);
    EXPECT_EQ(kcp_recv(r.k, buf, 2), -3);
    EXPECT_EQ(kcp_recv(r.k, buf, -8), 3);  // peek
    EXPECT_EQ(kcp_recv(r.k, buf, 8), 3);
    EXPECT_EQ(std::string(buf, 3), "hey");
    EXPECT_EQ(kcp_recv(r.k, buf, 8), -1);

    Engine w(1);
    kcp_set_wndsize(w.k, 512, 64);
    EXPECT_EQ(w.k->snd_wnd, 512u);
    EXPECT_EQ(w.k->rcv_wnd, 128u);
    kcp_set_nodelay(w.k, 1, 1, -1, -1);
    EXPECT_EQ(w.k->interval, 10u);
    EXPECT_EQ(w.k->rx_minrto, KCP_RTO_NODELAY);
    EXPECT_EQ(kcp_set_mtu(w.k, 49), -1);
}

// Counts pushes of the given sequence number in captured datagrams.
int pushes_of(const std::vector<Bytes> &sent, uint32_t sn)
{
    int n = 0;
    for (const Bytes &d : sent) {
        for (size_t off = 0; off + 24 <= d.size();) {
            KCPSEG h;
            kcp_decode_seg(d.data() + off, &h);
            if (h.cmd == KCP_CMD_PUSH && h.sn == sn)
                n++;
            off += 24 + h.len;
        }
    }
    return n;
}

TEST(KcpEngine, FastResendAfterTwoLaterAcks)
{
    Engine s(4);
    kcp_set_nodelay(s.k, 0, 10, 2, 1);
    for (int i = 0; i < 4; i++)
        kcp_send(s.k, "p", 1);
    kcp_update(s.k, 100);
    EXPECT_EQ(pushes_of(s.cap.sent, 0), 1);
    s.cap.sent.clear();
    // Two datagrams each acknowledge a later segment while sn 0 is missing.
    for (uint32_t sn : {1u, 2u}) {
        Bytes ack = segment(4, KCP_CMD_ACK, 0, 128, 100, sn, 0, {});
        ASSERT_EQ(kcp_input(s.k, ack.data(), ack.size()), 0);
    }
    kcp_update(s.k, 110);  // long before any RTO
    EXPECT_EQ(pushes_of(s.cap.sent, 0), 1);
    EXPECT_EQ(s.k->fast_count, 1u);
    EXPECT_EQ(s.k->lost_count, 0u);
}

// Acknowledgements of segments that went out before a fast resend do not
// make the segment go again (on a full queue that repeated it at every
// flush); acknowledgements of segments sent after it do.
TEST(KcpEngine, FastResendRepeatsOnlyForSegmentsSentAfterIt)
{
    Engine s(4);
    kcp_set_nodelay(s.k, 0, 10, 2, 1);
    for (int i = 0; i < 6; i++)
        kcp_send(s.k, "p", 1);
    kcp_update(s.k, 100);
    auto ack = [&](uint32_t sn, uint32_t ts) {
        Bytes a = segment(4, KCP_CMD_ACK, 0, 128, ts, sn, 0, {});
        ASSERT_EQ(kcp_input(s.k, a.data(), a.size()), 0);
    };
    ack(1, 100);
    ack(2, 100);
    kcp_update(s.k, 110);
    ASSERT_EQ(s.k->fast_count, 1u);  // sn 0 went again at 110
    for (uint32_t sn : {3u, 4u, 5u})
        ack(sn, 100);
    kcp_update(s.k, 120);
    kcp_update(s.k, 130);
    EXPECT_EQ(s.k->fast_count, 1u) << "resent again for segments sent before its resend";
    s.cap.sent.clear();
    kcp_send(s.k, "q", 1);
    kcp_update(s.k, 140);  // sn 6 leaves at 140
    ack(6, 140);
    ack(6, 140);
    kcp_update(s.k, 150);
    EXPECT_EQ(s.k->fast_count, 2u);
    EXPECT_EQ(pushes_of(s.cap.sent, 0), 1);
    EXPECT_EQ(s.k->lost_count, 0u);
}

// The early flush sends what is new (acknowledgements, segments never sent)
// and leaves time-outs and fast resends to the interval flush.
TEST(KcpEngine, EarlyFlushSendsOnlyWhatIsNew)
{
    Engine s(4);
    kcp_set_nodelay(s.k, 0, 40, 2, 1);
    kcp_flush_ready(s.k, 100);
    kcp_send(s.k, "a", 1);
    kcp_flush_ready(s.k, 100);
    EXPECT_TRUE(s.cap.sent.empty()) << "nothing before the first update";
    kcp_update(s.k, 100);
    ASSERT_EQ(pushes_of(s.cap.sent, 0), 1);
    s.cap.sent.clear();
    kcp_send(s.k, "b", 1);
    kcp_flush_ready(s.k, 105);
    EXPECT_EQ(pushes_of(s.cap.sent, 1), 1);
    EXPECT_EQ(pushes_of(s.cap.sent, 0), 0);
    // Both are overdue at 1,000, yet the early flush resends neither; a push
    // received is acknowledged at once.
    s.cap.sent.clear();
    Bytes push = segment(4, KCP_CMD_PUSH, 0, 128, 900, 0, 0, {'x'});
    ASSERT_EQ(kcp_input(s.k, push.data(), push.size()), 0);
    kcp_flush_ready(s.k, 1000);
    ASSERT_EQ(s.cap.sent.size(), 1u);
    KCPSEG h;
    kcp_decode_seg(s.cap.sent[0].data(), &h);
    EXPECT_EQ(h.cmd, KCP_CMD_ACK);
    EXPECT_EQ(h.ts, 900u);
    EXPECT_EQ(s.cap.sent[0].size(), 24u);
    EXPECT_EQ(s.k->lost_count, 0u);
    kcp_update(s.k, 1000);
    EXPECT_EQ(pushes_of(s.cap.sent, 0), 1);
    EXPECT_EQ(s.k->lost_count, 2u);
}

// An unacknowledged segment goes again one RTO (200, nothing sampled) after
// each of its first steady_resends resends, then the RTO grows by one RTO
// per resend as KCP's own; with steady_resends 0 it grows from the first.
TEST(KcpEngine, TimeOutResendsWaitOneRtoBeforeBackingOff)
{
    for (uint32_t steady : {0u, 2u}) {
        Engine s(4);
        kcp_set_nodelay(s.k, 0, 10, 0, 1);
        s.k->steady_resends = steady;
        kcp_send(s.k, "p", 1);
        std::vector<uint32_t> at;
        for (uint32_t t = 0; t <= 3000; t += 5) {
            kcp_update(s.k, t);
            if (pushes_of(s.cap.sent, 0) > 0)
                at.push_back(t);
            s.cap.sent.clear();
        }
        ASSERT_GE(at.size(), 5u);
        std::vector<uint32_t> gaps;
        for (size_t i = 1; i < 5; i++)
            gaps.push_back(at[i] - at[i - 1]);
        // The first send waits RTO + RTO / 8 (225 ms); every wait is rounded
        // up to the 10 ms flush.
        if (steady == 0)
            EXPECT_EQ(gaps, (std::vector<uint32_t>{230, 400, 600, 800}));
        else
            EXPECT_EQ(gaps, (std::vector<uint32_t>{230, 200, 200, 400}));
    }
}

TEST(KcpEngine, ZeroWindowProbesAfterSevenSecondsThenBacksOff)
{
    Engine s(5);
    kcp_update(s.k, 0);
    Bytes tell = segment(5, KCP_CMD_WINS, 0, 0, 0, 0, 0, {});
    ASSERT_EQ(kcp_input(s.k, tell.data(), tell.size()), 0);
    auto asks = [&] {
        int n = 0;
        for (const Bytes &d : s.cap.sent)
            n += d.size() >= 24 && d[4] == KCP_CMD_WASK;
        return n;
    };
    for (uint32_t t = 100; t < 7000; t += 100)
        kcp_update(s.k, t);
    EXPECT_EQ(asks(), 0);
    kcp_update(s.k, 7100);
    EXPECT_EQ(asks(), 1);
    EXPECT_EQ(s.k->probe_wait, 10500u);
    // With a first wait of 200 ms (KCP sockets, whose window update may be
    // lost) the first ask goes 200 ms after the flush that saw the window
    // closed (at 100), the next 300 ms later.
    Engine q(5);
    q.k->probe_init = 200;
    kcp_update(q.k, 0);
    ASSERT_EQ(kcp_input(q.k, tell.data(), tell.size()), 0);
    std::vector<uint32_t> asked;
    for (uint32_t t = 100; t <= 600; t += 100) {
        q.cap.sent.clear();
        kcp_update(q.k, t);
        for (const Bytes &d : q.cap.sent)
            if (d.size() >= 24 && d[4] == KCP_CMD_WASK)
                asked.push_back(t);
    }
    EXPECT_EQ(asked, (std::vector<uint32_t>{300, 600}));
    // A window probe from the peer makes us tell our window.
    Engine r(5);
    kcp_update(r.k, 0);
    Bytes ask = segment(5, KCP_CMD_WASK, 0, 128, 0, 0, 0, {});
    kcp_input(r.k, ask.data(), ask.size());
    kcp_flush(r.k);
    ASSERT_EQ(r.cap.sent.size(), 1u);
    EXPECT_EQ(r.cap.sent[0][4], KCP_CMD_WINS);
}

// Two engines over a simulated network with loss, duplication and
// reordering; every message arrives whole and in order.
struct SimNet {
    std::mt19937 rng;
    double loss;
    struct Held {
        uint32_t due;
        int to;
        Bytes d;
    };
    std::vector<Held> wire;
    uint32_t now = 0;
    uint32_t delay = 5, spread = 30;  // each datagram: delay + 0..spread-1 ms
    SimNet(uint32_t seed, double l) : rng(seed), loss(l) {}
    void put(int to, const uint8_t *buf, int len)
    {
        std::uniform_real_distribution<double> coin(0, 1);
        if (coin(rng) < loss)
            return;
        const int copies = coin(rng) < 0.02 ? 2 : 1;
        for (int i = 0; i < copies; i++)
            wire.push_back({now + delay + uint32_t(rng() % spread), to, Bytes(buf, buf + len)});
    }
};

struct SimEnd {
    SimNet *net;
    int to;
    static int out(const uint8_t *buf, int len, KCPCB *, void *user)
    {
        auto *e = static_cast<SimEnd *>(user);
        e->net->put(e->to, buf, len);
        return 0;
    }
};

void run_sim(double loss, uint32_t seed, uint32_t start_sn, const std::vector<int> &sizes)
{
    SimNet net(seed, loss);
    SimEnd ea{&net, 1}, eb{&net, 0};
    KCPCB *k[2] = {kcp_create(77, &ea), kcp_create(77, &eb)};
    for (KCPCB *c : k) {
        kcp_set_output(c, &SimEnd::out);
        kcp_set_mtu(c, 1350);
        kcp_set_nodelay(c, 0, 40, 2, 1);
        kcp_set_wndsize(c, 512, 512);
        c->rx_minrto = 150;
        c->snd_una = c->snd_nxt = c->rcv_nxt = start_sn;
    }
    std::mt19937 data_rng(seed + 1);
    std::vector<Bytes> msgs;
    for (int n : sizes) {
        Bytes m(static_cast<size_t>(n));
        for (auto &x : m)
            x = static_cast<uint8_t>(data_rng());
        msgs.push_back(std::move(m));
    }
    size_t next_send = 0, next_recv = 0;
    Bytes buf(200000);
    for (net.now = 0; net.now < 600000 && next_recv < msgs.size(); net.now += 5) {
        while (next_send < msgs.size() && kcp_wait_snd(k[0]) < 1024) {
            ASSERT_EQ(kcp_send(k[0], msgs[next_send].data(), int(msgs[next_send].size())), 0);
            next_send++;
        }
        kcp_update(k[0], net.now);
        kcp_update(k[1], net.now);
        std::shuffle(net.wire.begin(), net.wire.end(), net.rng);
        std::vector<SimNet::Held> later;
        for (auto &h : net.wire) {
            if (h.due <= net.now)
                kcp_input(k[h.to], h.d.data(), h.d.size());
            else
                later.push_back(std::move(h));
        }
        net.wire.swap(later);
        int n;
        while ((n = kcp_recv(k[1], buf.data(), int(buf.size()))) >= 0) {
            ASSERT_LT(next_recv, msgs.size());
            ASSERT_EQ(size_t(n), msgs[next_recv].size()) << "message " << next_recv;
            ASSERT_TRUE(n == 0 || std::memcmp(buf.data(), msgs[next_recv].data(), size_t(n)) == 0) << "message " << next_recv;
            next_recv++;
        }
    }
    EXPECT_EQ(next_recv, msgs.size()) << "loss " << loss;
    kcp_release(k[0]);
    kcp_release(k[1]);
}

TEST(KcpEngine, SimulatedLossyNetworkDeliversInOrder)
{
    std::mt19937 r(42);
    std::vector<int> sizes = {0, 1, 2, 1325, 1326, 1327, 2652, 2653, 127 * 1326};
    for (int i = 0; i < 200; i++)
        sizes.push_back(int(r() % 8000));
    for (double loss : {0.0, 0.05, 0.20})
        run_sim(loss, 7, 0, sizes);
}

TEST(KcpEngine, SequenceNumbersWrap)
{
    std::vector<int> sizes(300, 700);
    run_sim(0.05, 11, 0xffffff00u, sizes);
}

// A receiver that acknowledges only at its own flush sends the pushes of
// that wait as one batch, oldest first, every acknowledgement with a una
// past them all: the first removes every segment.  Each one's round trip
// is still told (the youngest push's shows the path with the least of the
// flush wait in it), the bytes once.
TEST(KcpEngine, EveryAcknowledgementOfAHeldBatchTellsItsRoundTrip)
{
    static std::vector<std::pair<uint32_t, int32_t>> told;
    told.clear();
    Engine s(9);
    kcp_set_nodelay(s.k, 0, 10, 0, 1);
    s.k->on_ack = [](KCPCB *, uint32_t bytes, int32_t rtt) { told.emplace_back(bytes, rtt); };
    const Bytes data(100, 1);
    for (uint32_t i = 0; i < 5; i++) {
        kcp_send(s.k, data.data(), int(data.size()));
        kcp_update(s.k, 10 * i);  // push i leaves at 10 i
    }
    ASSERT_EQ(s.k->snd_nxt, 5u);
    kcp_update(s.k, 100);
    Bytes batch;
    for (uint32_t i = 0; i < 5; i++) {
        const Bytes ack = segment(9, KCP_CMD_ACK, 0, 128, 10 * i, i, 5, {});
        batch.insert(batch.end(), ack.begin(), ack.end());
    }
    ASSERT_EQ(kcp_input(s.k, batch.data(), batch.size()), 0);
    EXPECT_EQ(s.k->snd_buf.count, 0u);
    uint64_t bytes = 0;
    int32_t lowest = INT32_MAX;
    for (const auto &[b, rtt] : told) {
        bytes += b;
        if (rtt >= 0)
            lowest = std::min(lowest, rtt);
    }
    EXPECT_EQ(bytes, 5u * (KCP_OVERHEAD + data.size()));
    EXPECT_EQ(told.size(), 5u);
    EXPECT_EQ(lowest, 60) << "the youngest push's round trip";
}

// A path that reorders by 20 ms, 100 ms round trips: in each round
// segments A, B and C leave 10 ms apart and B's and C's acknowledgements
// come before A's, 5 ms after A's fast resend (the original had arrived).
// With the reordering allowance on and data waiting for the shared limit
// (a flush stopped for it in the round trip before), the first needless
// fast resend makes the allowance a quarter of the round trip, and B and
// C, sent 10 and 20 ms after A, no longer count for A.  With nothing
// waiting for the limit a needless resend cost the uplink nothing and the
// allowance stays 0 (KCP's own rule: every round resends A).
TEST(KcpEngine, AFastResendShownNeedlessWhileTheLimitHeldDataGrowsTheReorderingAllowance)
{
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "data waits for the limit" : "nothing waits");
        Engine s(11);
        kcp_set_nodelay(s.k, 0, 10, 2, 1);
        s.k->fast_reorder = true;
        const Bytes data(100, 1);
        auto ack = [&](uint32_t ts, uint32_t sn, uint32_t una) {
            const Bytes a = segment(11, KCP_CMD_ACK, 0, 128, ts, sn, una, {});
            ASSERT_EQ(kcp_input(s.k, a.data(), a.size()), 0);
        };
        // A first round trip of 100 ms.
        kcp_send(s.k, data.data(), int(data.size()));
        kcp_update(s.k, 1000);
        kcp_update(s.k, 1100);
        ack(1000, 0, 1);
        uint32_t sn = 1;
        for (int round = 0; round < 5; round++) {
            const uint32_t t = 1200 + 300 * round, a = sn, b = sn + 1, c = sn + 2;
            for (uint32_t i = 0; i < 3; i++) {
                kcp_send(s.k, data.data(), int(data.size()));
                kcp_update(s.k, t + 10 * i);  // A at t, B at t + 10, C at t + 20
            }
            if (held) {  // a flush at t + 100 stops for the limit with D waiting
                kcp_send(s.k, data.data(), int(data.size()));
                s.k->paced = true;
                s.k->send_budget = 0;
                kcp_update(s.k, t + 100);
                s.k->paced = false;
            }
            kcp_update(s.k, t + 110);
            ack(t + 10, b, a);
            kcp_update(s.k, t + 120);
            ack(t + 20, c, a);
            kcp_flush(s.k);  // a fast resend of A, when B and C counted for it
            kcp_update(s.k, t + 125);
            ack(t, a, c + 1);  // the original A had arrived
            sn = c + 1;
            if (held) {
                kcp_update(s.k, t + 210);
                ack(s.k->snd_buf.first ? s.k->snd_buf.first->ts : 0, sn, sn + 1);
                sn++;
            }
            ASSERT_EQ(s.k->snd_buf.count, 0u) << "round " << round;
        }
        EXPECT_EQ(s.k->fast_count, held ? 1u : 5u);
        EXPECT_EQ(s.k->needless_fast, s.k->fast_count);
        EXPECT_EQ(s.k->fast_reorder_quarters, held ? 1u : 0u);
        EXPECT_EQ(s.k->lost_count, 0u) << "no time-out came first";
    }
}

}  // namespace

// A sender with the KCP socket's parameters (10 ms interval, 10 ms minimum
// RTO, no congestion window, fast resend 2, flushing after every input)
// against a receiver that acknowledges only at its 40 ms flush, over a path
// that loses nothing: the acknowledgements of one flush come oldest first,
// so the smoothed round trip ends each batch near its shortest sample, and
// without the peak of the recent samples the RTO falls below the wait of
// the segments that just missed a flush: they time out although nothing was
// lost.  Counts the time-outs after the first second.
uint32_t time_outs_against_a_flushing_receiver(uint32_t peak_span, uint32_t delay_ms, double loss)
{
    SimNet net(3, loss);
    net.delay = delay_ms * 3 / 4;
    net.spread = delay_ms / 2 + 1;
    SimEnd ea{&net, 1}, eb{&net, 0};
    KCPCB *tx = kcp_create(9, &ea), *rx = kcp_create(9, &eb);
    kcp_set_output(tx, &SimEnd::out);
    kcp_set_output(rx, &SimEnd::out);
    for (KCPCB *c : {tx, rx}) {
        kcp_set_mtu(c, 1350);
        kcp_set_wndsize(c, 512, 512);
    }
    kcp_set_nodelay(tx, 0, 10, 2, 1);
    tx->rx_minrto = 10;
    tx->steady_resends = 4;
    tx->rto_peak_span = peak_span;
    kcp_set_nodelay(rx, 0, 40, 2, 1);
    rx->rx_minrto = 150;
    Bytes msg(1200, 7), buf(2048);
    uint32_t at_start = 0;  // the first window leaves before any round trip is known
    for (net.now = 0; net.now < 6000; net.now++) {
        if (net.now == 1000)
            at_start = tx->lost_count;
        while (kcp_wait_snd(tx) < 1024)
            kcp_send(tx, msg.data(), int(msg.size()));
        if (net.now % 10 == 0) {
            kcp_update(tx, net.now);
            kcp_update(rx, net.now);
        }
        std::vector<SimNet::Held> later;
        bool fed = false;
        for (auto &h : net.wire) {
            if (h.due > net.now) {
                later.push_back(std::move(h));
                continue;
            }
            kcp_input(h.to == 0 ? tx : rx, h.d.data(), h.d.size());
            fed = fed || h.to == 0;
        }
        net.wire.swap(later);
        if (!kcp_flush_due(tx, net.now) && fed)
            kcp_flush_ready(tx, net.now);
        while (kcp_recv(rx, buf.data(), int(buf.size())) >= 0) {
        }
    }
    const uint32_t n = tx->lost_count - at_start;
    EXPECT_GT(tx->snd_una, 1000u) << "the transfer did not move";
    kcp_release(tx);
    kcp_release(rx);
    return n;
}

TEST(KcpEngine, AcknowledgementsHeldToThePeersFlushDoNotTimeOut)
{
    // Each way a delay uniform within 25 % of the mean, nothing lost: every
    // time-out is a segment resent that had arrived.
    for (uint32_t delay : {5u, 20u, 40u, 100u}) {
        const uint32_t kcp_own = time_outs_against_a_flushing_receiver(0, delay, 0);
        const uint32_t peak = time_outs_against_a_flushing_receiver(KCP_RTO_PEAK_SPAN_MS, delay, 0);
        std::printf("[ kcp rto ] %u ms each way: %u time-outs with KCP's own RTO, %u with the recent peak\n", delay,
                    kcp_own, peak);
        EXPECT_EQ(peak, 0u) << delay << " ms each way";
    }
}

// What the shared sending limit hears from acknowledgements: a segment sent
// twice whose acknowledgement echoes its second send's timestamp took the
// path twice (the first was lost); one whose acknowledgement echoes the
// first send was resent needlessly and counts once.  Whether the segment
// leaves the send buffer by the acknowledgement's una or by its number.
TEST(KcpEngine, AnAcknowledgementOfTheLastSendCountsTheLostSendsAsDelivered)
{
    struct Row {
        uint32_t echoed;  // timestamp the acknowledgement echoes
        uint32_t una;
        uint32_t sends_counted;
    };
    for (const Row &row : {Row{300, 1, 2}, Row{300, 0, 2}, Row{0, 1, 1}, Row{0, 0, 1}}) {
        static uint64_t heard;
        heard = 0;
        Engine s(6);
        kcp_set_nodelay(s.k, 0, 10, 0, 1);
        s.k->on_ack = [](KCPCB *, uint32_t bytes, int32_t) { heard += bytes; };
        const Bytes data(100, 1);
        kcp_send(s.k, data.data(), int(data.size()));
        kcp_update(s.k, 0);    // first send, timestamp 0
        kcp_update(s.k, 300);  // its time-out (225 ms) has passed: sent again at 300
        ASSERT_EQ(pushes_of(s.cap.sent, 0), 2) << "the segment was not resent";
        const Bytes ack = segment(6, KCP_CMD_ACK, 0, 128, row.echoed, 0, row.una, {});
        ASSERT_EQ(kcp_input(s.k, ack.data(), ack.size()), 0);
        EXPECT_EQ(heard, uint64_t(row.sends_counted) * (KCP_OVERHEAD + data.size()))
            << "echo " << row.echoed << ", una " << row.una;
        EXPECT_EQ(s.k->snd_buf.count, 0u);
    }
}

namespace {

// A sender with the KCP socket's parameters and a receiver that
// acknowledges every push at once, over a path of 100 ms each way whose
// outbound bottleneck takes 5 ms a segment while the sender offers one
// every 4 ms for 800 ms: the queue, and every round trip, grows by a
// millisecond a segment (205 to 405 ms), and each segment's round trip is
// 40 ms and more above the last one acknowledged when it left.  Nothing is
// reordered; the given first sends are lost.
struct GrowingQueue {
    KCPCB *tx = nullptr, *rx = nullptr;
    struct Held {
        uint32_t due;
        bool to_rx;
        Bytes d;
    };
    std::vector<Held> wire;
    uint32_t now = 0, line_free = 0;
    std::vector<uint32_t> lose;           // sequence numbers whose first send is lost
    std::vector<uint32_t> sent_at[2048];  // every send of each data segment
    static int out_tx(const uint8_t *buf, int len, KCPCB *, void *user)
    {
        auto *q = static_cast<GrowingQueue *>(user);
        bool lost = false;
        for (int off = 0; off + KCP_OVERHEAD <= len;) {
            KCPSEG h;
            kcp_decode_seg(buf + off, &h);
            if (h.cmd == KCP_CMD_PUSH && h.sn < 2048) {
                lost = lost || (q->sent_at[h.sn].empty() &&
                                std::find(q->lose.begin(), q->lose.end(), h.sn) != q->lose.end());
                q->sent_at[h.sn].push_back(q->now);
            }
            off += KCP_OVERHEAD + static_cast<int>(h.len);
        }
        if (lost)
            return 0;
        q->line_free = std::max(q->line_free, q->now) + 5;
        q->wire.push_back({q->line_free + 100, true, Bytes(buf, buf + len)});
        return 0;
    }
    static int out_rx(const uint8_t *buf, int len, KCPCB *, void *user)
    {
        auto *q = static_cast<GrowingQueue *>(user);
        q->wire.push_back({q->now + 100, false, Bytes(buf, buf + len)});
        return 0;
    }
    // Runs the transfer; the messages received.
    int run(bool hold, uint32_t messages = 200)
    {
        tx = kcp_create(21, this);
        rx = kcp_create(21, this);
        kcp_set_output(tx, &out_tx);
        kcp_set_output(rx, &out_rx);
        for (KCPCB *c : {tx, rx}) {
            kcp_set_mtu(c, 1350);
            kcp_set_wndsize(c, 512, 512);
            kcp_set_nodelay(c, 0, 10, 2, 1);
            c->rx_minrto = 10;
            c->steady_resends = 4;
            c->rto_peak_span = 1000;
            c->fast_reorder = true;
        }
        tx->timeout_hold = hold;
        const Bytes msg(1000, 3);
        Bytes buf(2048);
        int received = 0;
        uint32_t offered = 0;
        for (now = 0; now < 4000; now++) {
            if (now % 4 == 0 && offered < messages) {
                kcp_send(tx, msg.data(), int(msg.size()));
                offered++;
            }
            if (now % 10 == 0) {
                kcp_update(tx, now);
                kcp_update(rx, now);
            }
            std::vector<Held> later;
            std::vector<Held> due;
            for (auto &h : wire)
                (h.due <= now ? due : later).push_back(std::move(h));
            wire.swap(later);
            bool tx_fed = false, rx_fed = false;
            for (auto &h : due) {
                kcp_input(h.to_rx ? rx : tx, h.d.data(), h.d.size());
                (h.to_rx ? rx_fed : tx_fed) = true;
            }
            if (rx_fed)
                kcp_flush_ready(rx, now);
            if (!kcp_flush_due(tx, now))
                kcp_flush_ready(tx, now);
            while (kcp_recv(rx, buf.data(), int(buf.size())) >= 0)
                received++;
        }
        return received;
    }
    ~GrowingQueue()
    {
        kcp_release(tx);
        kcp_release(rx);
    }
};

}  // namespace

// With the time-out hold a segment does not time out while the
// acknowledgements of those sent before it keep coming; without it 40 ms
// and more of the queue's growth outran the RTO (KCP's own rule resent
// segments that had not been lost).  A segment lost in the queue is still
// resent when the acknowledgements of later ones come (once); the last one
// lost, with nothing behind it, times out after they stop.
TEST(KcpEngine, ATimeOutWaitsWhileTheAcknowledgementsOfEarlierSegmentsKeepComing)
{
    {
        GrowingQueue own;
        ASSERT_EQ(own.run(false), 200);
        EXPECT_GT(own.tx->lost_count, 10u) << "KCP's own RTO behind a growing queue";
    }
    struct Row {
        const char *what;
        std::vector<uint32_t> lose;
        uint32_t resends;
    };
    for (const Row &row : {Row{"nothing lost", {}, 0}, Row{"one lost in the queue", {100}, 1},
                           Row{"the last lost", {199}, 1}, Row{"two in a row lost", {120, 121}, 2}}) {
        SCOPED_TRACE(row.what);
        GrowingQueue q;
        q.lose = row.lose;
        ASSERT_EQ(q.run(true), 200);
        EXPECT_EQ(q.tx->lost_count + q.tx->fast_count, row.resends) << q.tx->lost_count << " timed out";
        for (uint32_t sn : row.lose)
            EXPECT_EQ(q.sent_at[sn].size(), 2u) << "segment " << sn;
    }
}

// A resend of a segment resent before goes in two datagrams, three once it
// was resent twice before (time-outs here, none sampled: at 0, 230, 430,
// 630); while data waited for the shared limit within the last round trip
// each resend goes once.
TEST(KcpEngine, AResendOfASegmentResentBeforeGoesInSeveralDatagrams)
{
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "data waited for the limit" : "nothing waited");
        Engine s(8);
        kcp_set_nodelay(s.k, 0, 10, 0, 1);
        s.k->steady_resends = 4;
        s.k->resend_copies = true;
        kcp_send(s.k, "p", 1);
        std::vector<int> pushes, datagrams;
        for (uint32_t t = 0; t <= 700; t += 10) {
            if (held) {
                s.k->paced_held = true;
                s.k->paced_hold_at = t;
            }
            s.cap.sent.clear();
            kcp_update(s.k, t);
            if (pushes_of(s.cap.sent, 0) == 0)
                continue;
            pushes.push_back(pushes_of(s.cap.sent, 0));
            datagrams.push_back(int(s.cap.sent.size()));
        }
        if (held) {
            EXPECT_EQ(pushes, (std::vector<int>{1, 1, 1, 1}));
            EXPECT_EQ(s.k->copies_sent, 0u);
        } else {
            EXPECT_EQ(pushes, (std::vector<int>{1, 1, 2, 3}));
            EXPECT_EQ(datagrams, (std::vector<int>{1, 1, 2, 3})) << "each copy in a datagram of its own";
            EXPECT_EQ(s.k->copies_sent, 3u);
        }
        EXPECT_EQ(s.k->lost_count, 3u);
    }
}
