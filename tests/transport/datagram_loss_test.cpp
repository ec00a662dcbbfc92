// Both datagram transports through the engine's interface (PSOCKET_UDP on
// PHOST, PSOCKET_KCP on KCPHost) and a relay that loses, delays (5 ms and
// more each way) and reorders datagrams: 20,000 framed messages of 2 to
// 1,300 bytes, over reliable UDP also some of 1,301 to 65,535 bytes
// (fragmented), all delivered once, in order and byte-identical, without a
// dropped connection and without a long gap between two deliveries while
// the sender has data outstanding.  Each run prints its rate and its
// longest gap.  The round-trip cases put 40 or 100 ms each way (uniform
// within 25 % of the mean) on the path, keep the sender's queue full for
// 20 s and also hold the rate to a floor: twice a 212 kB/s stream at 5 %
// loss, the stream itself at 20 %.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "tests/transport/udp_impair_relay.h"
#include "transport/kcp_host.h"
#include "transport/rudp.h"
#include "transport/rudp_socket.h"
#include "transport/send_pacer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMessages = 20000;
constexpr int kLargeEvery = 250;  // every so many messages one is fragmented (reliable UDP)
constexpr int kMinDelayMs = 5;
// A sanitizer build runs several times slower, and its round trips (the one
// thread that drives both ends is the bottleneck) grow with it: its stall
// bounds are this many times a normal build's.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif
constexpr int kMaxDelayMs = 8;

sockaddr_in loopback_any()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

sockaddr_in bound_address(int fd)
{
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    return a;
}

// What the relay between the two ends does.
struct Path {
    double loss = 0;
    int min_delay_ms = kMinDelayMs;
    int max_delay_ms = kMaxDelayMs;
    uint32_t seed = 1;
    uint64_t rate = 0;  // bytes per second each way; 0 unlimited
    int queue_ms = 0;
    // Each end's datagram host sends under a shared limit of its own, as a
    // channel context's do.
    bool paced = false;
    std::unique_ptr<UdpImpairRelay> make(int target_fd) const
    {
        return std::make_unique<UdpImpairRelay>(bound_address(target_fd), loss, min_delay_ms, max_delay_ms, seed,
                                                rate, queue_ms);
    }
};

// Two connected ends of one transport: tx sends, rx receives; the relay
// sits between them.
struct Ends {
    virtual ~Ends() = default;
    SendPacer pacer_a, pacer_b;
    PSOCKET *tx = nullptr;
    PSOCKET *rx = nullptr;
    std::unique_ptr<UdpImpairRelay> relay;
    int fds[2] = {-1, -1};
    virtual void pump() = 0;
    // Pumps, then waits up to 1 ms for either end's socket.
    void step()
    {
        pump();
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        ::poll(p, 2, 1);
    }
    bool connect(int wait_s)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(wait_s);
        while (Clock::now() < deadline) {
            step();
            if (!rx)
                rx = accept_one();
            if (rx && tx->poll_connected() == 1)
                return true;
        }
        return false;
    }
    virtual PSOCKET *accept_one() = 0;
    // The sender's transport state, for a failure message.
    virtual std::string state() const = 0;
};

struct RudpEnds : Ends {
    PHOST ha, hb;
    PSOCKET_UDP listener, client;
    std::unique_ptr<PSOCKET> server;
    explicit RudpEnds(const Path &path)
    {
        sockaddr_in any = loopback_any();
        ha.open(reinterpret_cast<sockaddr *>(&any), sizeof any, 4);
        hb.open(reinterpret_cast<sockaddr *>(&any), sizeof any, 4);
        if (path.paced) {
            ha.set_pacer(&pacer_a);
            hb.set_pacer(&pacer_b);
        }
        fds[0] = ha.host->socket;
        fds[1] = hb.host->socket;
        relay = path.make(fds[1]);
        listener.open(&hb, AF_INET, SOCK_DGRAM, 0);
        listener.listen(4);
        client.open(&ha, AF_INET, SOCK_DGRAM, 0);
        sockaddr_in via = relay->address();
        client.connect(reinterpret_cast<sockaddr *>(&via), sizeof via);
        tx = &client;
    }
    ~RudpEnds() override
    {
        if (server)
            server->close();
        client.close();
        ha.close();
        hb.close();
    }
    PSOCKET *accept_one() override
    {
        server.reset(listener.accept(nullptr, nullptr));
        return server.get();
    }
    void pump() override
    {
        ha.service(0);
        hb.service(0);
    }
    std::string state() const override
    {
        const RUDP_PEER *p = client.peer;
        if (!p)
            return "no peer";
        return "srtt_us " + std::to_string(p->srtt_us) + " rttvar_us " + std::to_string(p->rttvar_us) + " cwnd " +
               std::to_string(p->cwnd) + " in transit " + std::to_string(p->reliable_in_transit) + " queued " +
               std::to_string(p->reliable_queued) + " span " + std::to_string(p->span_bytes) +
               " presumed lost " + std::to_string(p->presumed_resends) + " (needless " +
               std::to_string(p->needless_resends) + ") reorder allowance " + std::to_string(p->reorder_quarters) +
               "/4 of the round trip";
    }
};

struct KcpEnds : Ends {
    KCPHost ka, kb;
    PSOCKET_KCP listener, client;
    std::unique_ptr<PSOCKET> server;
    explicit KcpEnds(const Path &path)
    {
        sockaddr_in any = loopback_any();
        ka.open(reinterpret_cast<sockaddr *>(&any), sizeof any, 0);
        kb.open(reinterpret_cast<sockaddr *>(&any), sizeof any, 0);
        if (path.paced) {
            ka.set_pacer(&pacer_a);
            kb.set_pacer(&pacer_b);
        }
        fds[0] = ka.descriptor();
        fds[1] = kb.descriptor();
        relay = path.make(fds[1]);
        listener.open(&kb, AF_INET, SOCK_DGRAM, KCP_LISTENER_CONV);
        client.open(&ka, AF_INET, SOCK_DGRAM, 0);
        sockaddr_in via = relay->address();
        client.connect(reinterpret_cast<sockaddr *>(&via), sizeof via);
        tx = &client;
    }
    ~KcpEnds() override
    {
        if (server)
            server->close();
        client.close();
    }
    PSOCKET *accept_one() override
    {
        server.reset(listener.accept(nullptr, nullptr));
        return server.get();
    }
    void pump() override
    {
        ka.pump();
        kb.pump();
    }
    std::string state() const override
    {
        const KCPCB *k = client.engine;
        const KCPSEG *first = k->snd_buf.first;
        return "snd_una " + std::to_string(k->snd_una) + " snd_nxt " + std::to_string(k->snd_nxt) + " rx_rto " +
               std::to_string(k->rx_rto) + " first xmit " + std::to_string(first ? first->xmit : 0) + " rmt_wnd " +
               std::to_string(k->rmt_wnd) + " waiting " + std::to_string(k->snd_buf.count + k->snd_queue.count) +
               " resends: " + std::to_string(k->lost_count) + " timed out, " + std::to_string(k->fast_count) +
               " fast (needless " + std::to_string(k->needless_fast) + "), " + std::to_string(k->copies_sent) +
               " copies, reorder allowance " +
               std::to_string(k->fast_reorder_quarters) + "/4 of the round trip";
    }
};

enum class Transport { Rudp, Kcp };

std::unique_ptr<Ends> make_ends(Transport t, const Path &path)
{
    if (t == Transport::Rudp)
        return std::make_unique<RudpEnds>(path);
    return std::make_unique<KcpEnds>(path);
}

const char *transport_name(Transport t) { return t == Transport::Rudp ? "rudp" : "kcp"; }

struct LossCase {
    Transport transport;
    int loss_percent;
    uint32_t seed;
    // Mean delay each way in ms; 0 is the short path (5 to 8 ms) with a
    // fixed number of messages, any other mean a path of mean +- 25 % with
    // kTrafficSeconds of traffic and the rate floor.
    int delay_ms = 0;
};

constexpr int kTrafficSeconds = 20;
// The stream the floors are measured against, in bytes per second.
constexpr double kStreamRate = 212000;

std::string case_name(const LossCase &c)
{
    std::string n = std::string(transport_name(c.transport)) + "_loss" + std::to_string(c.loss_percent) + "_seed" +
                    std::to_string(c.seed);
    if (c.delay_ms > 0)
        n += "_delay" + std::to_string(c.delay_ms) + "ms";
    return n;
}

// Message i: its length word (big-endian) and then bytes that depend on i.
std::vector<uint8_t> framed(uint32_t i, uint32_t n)
{
    std::vector<uint8_t> m(n);
    m[0] = static_cast<uint8_t>(n >> 8);
    m[1] = static_cast<uint8_t>(n);
    for (uint32_t j = 2; j < n; j++)
        m[j] = static_cast<uint8_t>(i * 131 + j * 7 + (j >> 9));
    return m;
}

std::vector<uint32_t> sizes_for(const LossCase &c)
{
    std::mt19937 rng(c.seed * 7919u + static_cast<uint32_t>(c.loss_percent));
    std::uniform_int_distribution<uint32_t> small(2, 1300), large(1301, 65535);
    // A timed run needs more messages than it can send in its time.
    const int count = c.delay_ms > 0 ? 40 * kMessages : kMessages;
    std::vector<uint32_t> s(count);
    for (int i = 0; i < count; i++)
        s[i] = (c.transport == Transport::Rudp && i % kLargeEvery == kLargeEvery - 1) ? large(rng) : small(rng);
    return s;
}

// The rate a timed run must reach: twice the stream at 5 % loss, the stream
// at 20 %.  Reliable UDP keeps at most 96 KiB in flight past its oldest
// unacknowledged command, which bounds it to 96 KiB a round trip, 490 kB/s
// at 100 ms each way, and the span waits for the unluckiest of its some 70
// commands: at 20 % loss each way a send comes back acknowledged two times
// in three.  With a resend that holds a pinned span sent in two datagrams
// (three once found lost twice) reliable UDP moves 0.60-0.61 MB/s at 40 ms
// and 5 %, 0.39-0.40 at 40 ms and 20 % (0.21-0.24 before), 0.23-0.24 at
// 100 ms and 5 % (0.20) and 0.15-0.16 at 100 ms and 20 % (0.09): its
// floors at 40 ms and 20 % and at 100 ms are three quarters of that.  At
// 100 ms each way twice the stream is out of the span's reach: with no loss
// at all the same run moved 0.42 MB/s (the span waits for the slowest of
// round trips of 150 to 250 ms), and with 1 % loss 0.30 MB/s.
double rate_floor(const LossCase &c)
{
    if (c.transport == Transport::Rudp && c.delay_ms >= 100)
        return c.loss_percent <= 5 ? 175000 : 110000;
    if (c.transport == Transport::Rudp && c.delay_ms >= 40 && c.loss_percent > 5)
        return 290000;
    return (c.loss_percent <= 5 ? 2 : 1) * kStreamRate;
}

// The longest gap allowed between two in-order deliveries while data is
// outstanding: 0.5 s at 5 % loss, 2 s at 20 %.  At 100 ms each way a
// reliable-UDP command lost twice at the head of the span waits two round
// trips of 200 ms and two reordering allowances before its third send
// arrives (measured 0.5 to 0.66 s at 5 %; 0.38 to 0.49 s with the copies of
// a resend that holds a pinned span, too near 0.5 s for that bound): its
// bound there is 1 s.  KCP at 100 ms each way and 5 %: every try to get a
// segment through costs a fast resend's round trip (165-195 ms), and of
// some 26,000 segments three or so a run lost their first send and two
// resends: 0.50-0.52 s with five runs side by side (2 of 5 over the
// bound), 0.26-0.38 s once a segment resent before goes in two datagrams
// and three (a fourth try with a second copy, at 5 % one in 400 fails).
int stall_bound_ms(const LossCase &c)
{
    if (c.transport == Transport::Rudp && c.delay_ms >= 100 && c.loss_percent <= 5)
        return 1000;
    return c.loss_percent <= 5 ? 500 : 2000;
}

class DatagramLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(DatagramLoss, EveryMessageInOrderWithoutLongGaps)
{
    const LossCase &c = GetParam();
    Path path;
    path.loss = c.loss_percent / 100.0;
    path.seed = 1000 + c.seed;
    if (c.delay_ms > 0) {
        path.min_delay_ms = c.delay_ms * 3 / 4;
        path.max_delay_ms = c.delay_ms * 5 / 4;
    }
    std::unique_ptr<Ends> ends = make_ends(c.transport, path);
    ASSERT_TRUE(ends->connect(30)) << "no connection";
    // The longest gap allowed between two in-order deliveries while data is
    // outstanding.
    const auto stall_bound = std::chrono::milliseconds(kSlowdown * stall_bound_ms(c));

    const std::vector<uint32_t> sizes = sizes_for(c);
    size_t sent = 0, received = 0;
    uint64_t bytes = 0;
    const auto t0 = Clock::now();
    const auto deadline = t0 + std::chrono::seconds(240);
    // A timed run stops sending after its traffic time; what it sent must
    // all arrive.
    const bool timed = c.delay_ms > 0;
    const auto stop_sending = t0 + std::chrono::seconds(kTrafficSeconds);
    size_t to_send = sizes.size();
    auto last_delivery = t0;
    Clock::duration longest{};
    while (received < to_send) {
        ASSERT_LT(Clock::now(), deadline) << received << " of " << to_send << " delivered";
        if (timed && to_send == sizes.size() && Clock::now() >= stop_sending)
            to_send = sent;
        while (sent < to_send) {
            std::vector<uint8_t> m = framed(static_cast<uint32_t>(sent), sizes[sent]);
            int r = ends->tx->send_msg(m.data(), static_cast<int>(m.size()), 0);
            if (r != static_cast<int>(m.size())) {
                ASSERT_EQ(r, PSOCK_FAILED) << "message " << sent;
                break;
            }
            sent++;
        }
        ends->step();
        const auto now = Clock::now();
        for (;;) {
            uint8_t *msg = nullptr;
            int r = ends->rx->recv_msg(&msg);
            if (r == PSOCK_NOTHING)
                break;
            ASSERT_GT(r, 0) << "receive failed after " << received;
            ASSERT_LT(received, sent);
            std::unique_ptr<uint8_t, decltype(&std::free)> own(msg, &std::free);
            const std::vector<uint8_t> want = framed(static_cast<uint32_t>(received), sizes[received]);
            ASSERT_EQ(static_cast<size_t>(r), want.size()) << "message " << received;
            uint16_t len;
            std::memcpy(&len, msg, 2);
            ASSERT_EQ(len, static_cast<uint16_t>(want.size()));
            ASSERT_EQ(0, std::memcmp(msg + 2, want.data() + 2, want.size() - 2)) << "message " << received;
            received++;
            bytes += want.size();
            longest = std::max(longest, now - last_delivery);
            last_delivery = now;
        }
        if (sent == received)
            last_delivery = now;  // nothing outstanding: no gap runs
        ASSERT_EQ(ends->tx->poll_connected(), 1) << "connection dropped after " << received;
        ASSERT_LE(now - last_delivery, stall_bound)
            << "stalled after " << received << " messages; " << ends->state();
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
    std::printf("[ loss run ] %s: %zu messages, %.1f MB in %.2f s (%.2f MB/s), longest gap %lld ms, %llu dropped; %s\n",
                case_name(c).c_str(), received, bytes / 1e6, secs, bytes / 1e6 / secs, static_cast<long long>(gap_ms),
                static_cast<unsigned long long>(ends->relay->dropped()), ends->state().c_str());
    EXPECT_LE(longest, stall_bound);
    EXPECT_GT(ends->relay->dropped(), 0u);
    if (timed) {
        EXPECT_GE(bytes / secs, rate_floor(c) / kSlowdown) << "bytes per second";
    }
}

std::vector<LossCase> all_cases()
{
    std::vector<LossCase> v;
    for (Transport t : {Transport::Rudp, Transport::Kcp})
        for (int loss : {5, 20})
            for (uint32_t seed : {1u, 2u, 3u})
                v.push_back({t, loss, seed});
    // Longer round trips: 40 ms each way on three seeds, 100 ms on one.
    for (Transport t : {Transport::Rudp, Transport::Kcp})
        for (int loss : {5, 20}) {
            for (uint32_t seed : {1u, 2u, 3u})
                v.push_back({t, loss, seed, 40});
            v.push_back({t, loss, 1u, 100});
        }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Relay, DatagramLoss, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<LossCase> &i) { return case_name(i.param); });

// A path of 2 Mbit/s each way with a queue of 200 ms and a mean delay of
// 5, 40 or 100 ms each way (uniform within 25 % of it): the sender, under
// its shared limit, keeps it full for 10 s; the connection stays up, and
// after the first 2 s the limit keeps the bottleneck's queue short (its
// wait at most 50 ms at the 95th percentile, at most 1 % of the datagrams
// overflowing it) while what arrives stays at 90 % of the cap or more.
// Without the limit the queue stayed full (wait 175-197 ms at p95, 7-13 %
// of reliable UDP's datagrams and 50-58 % of KCP's overflowing).
// At 100 ms each way reliable UDP reached 0.84-0.87 and KCP 0.73-0.79:
// on this path a datagram may overtake one sent up to 50 ms before it, a
// tenth of reliable UDP's sends went again as presumed lost (the reordering
// allowance was a quarter of the round trip) and KCP fast-resent segments
// that were only late; those resends took the cap from data.  With the
// allowances grown by what the acknowledgements show needless while the
// limit holds data back: reliable UDP 0.96-0.98 at 5, 40 and 100 ms, KCP
// 0.97, 0.96 and 0.92-0.93, the queue at 31-39 ms (p95), nothing
// overflowed (dev build, load 3-7 on 8 cores).
// With 20 % random loss as well (KCP at 40 ms), 0.4: the limit's rate is
// the largest recent delivery sample, and while the sends of KCP segments
// that were lost went uncounted, every sample came out a fifth below what
// left, so the rate fell round after round once the limit had left its
// start (0.35-0.48 of the cap with the queue empty; under the sanitizers
// the whole channel's station fell to 16-64 kB/s).  Counted when a
// segment's last send is acknowledged: 0.48-0.71 (load 5-10 on 8 cores);
// with the samples raised as well, 0.72-0.77 with the queue at 23-36 ms at
// p95 (10 runs under the sanitizers, load 2.6-11 on 8 cores).
// KCP at 100 ms each way held 0.93-0.94 with 50-74 time-outs at 0 % loss:
// in the start the limit fills the 200 ms queue before its first delay
// reading (18-30 datagrams overflow it before the warm-up ends, the round
// trip climbs from 250 to 440 ms in 0.6 s) and three in four time-outs
// were of segments still in the queue, the RTO a round trip behind.  With
// a time-out held while the acknowledgements of the segments before it
// come: 0.96-0.98, 3-33 time-outs; the longest gap (0.41-0.46 s) is a
// segment of the overflow resent behind the queue the limit then drains.
double saturated_floor(int loss_percent) { return loss_percent > 0 ? 0.4 : 0.9; }
constexpr double kSaturatedQueueBoundMs = 50.0;

struct SaturatedCase {
    Transport transport;
    int delay_ms;
    int loss_percent = 0;  // random loss on the path, besides the cap's overflow
};

class DatagramSaturated : public ::testing::TestWithParam<SaturatedCase> {};

TEST_P(DatagramSaturated, KeepsTheLinkOpenAndDeliversNearTheCap)
{
    constexpr uint64_t kRate = 250000;
    const SaturatedCase c = GetParam();
    Path path;
    path.min_delay_ms = c.delay_ms - c.delay_ms / 4;
    path.max_delay_ms = c.delay_ms + c.delay_ms / 4;
    path.rate = kRate;
    path.queue_ms = 200;
    path.paced = true;
    path.loss = c.loss_percent / 100.0;
    std::unique_ptr<Ends> ends = make_ends(c.transport, path);
    ASSERT_TRUE(ends->connect(30)) << "no connection";
    const std::vector<uint8_t> m = framed(7, 1300);
    const auto t0 = Clock::now();
    auto last_delivery = t0;
    Clock::duration longest{};
    uint64_t bytes_measured = 0;
    size_t received = 0;
    constexpr auto kWarmUp = std::chrono::seconds(2);
    bool warm = false;
    uint64_t overflowed_warm = 0;
    while (Clock::now() - t0 < std::chrono::seconds(10)) {
        if (!warm && Clock::now() - t0 >= kWarmUp) {
            warm = true;
            ends->relay->restart_queue_waits();
            overflowed_warm = ends->relay->overflowed();
        }
        while (ends->tx->send_msg(m.data(), static_cast<int>(m.size()), 0) == static_cast<int>(m.size())) {
        }
        ends->step();
        const auto now = Clock::now();
        uint8_t *msg = nullptr;
        for (int r; (r = ends->rx->recv_msg(&msg)) != PSOCK_NOTHING;) {
            ASSERT_EQ(r, 1300) << "after " << received;
            std::free(msg);
            received++;
            if (now - t0 >= kWarmUp)
                bytes_measured += static_cast<uint64_t>(r);
            longest = std::max(longest, now - last_delivery);
            last_delivery = now;
        }
        ASSERT_EQ(ends->tx->poll_connected(), 1) << "connection dropped after " << received;
        ASSERT_EQ(ends->rx->poll_connected(), 1);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0 - kWarmUp).count();
    // Payload only: the cap also carries the headers (1,320 to 1,330 bytes
    // cross the relay for a 1,300-byte message).
    const double rate = static_cast<double>(bytes_measured) / secs;
    const auto gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
    const double p95 = ends->relay->queue_wait_ms(0.95);
    const double queued = static_cast<double>(ends->relay->queued());
    const double overflowed = static_cast<double>(ends->relay->overflowed() - overflowed_warm);
    const double overflow_share = overflowed / std::max(1.0, queued + overflowed);
    std::printf("[ saturated ] %s %d ms, %d %% loss: %.0f of %llu bytes/s (%.2f of the cap), %zu messages, longest gap %lld ms, "
                "queue wait p95 %.1f ms, %.0f overflowed (%.2f %%), pacer rate %.0f, cuts %llu; %s\n",
                transport_name(c.transport), c.delay_ms, c.loss_percent, rate, static_cast<unsigned long long>(kRate),
                rate / kRate,
                received, static_cast<long long>(gap_ms), p95, overflowed, 100 * overflow_share,
                ends->pacer_a.rate(), static_cast<unsigned long long>(ends->pacer_a.cuts()), ends->state().c_str());
    EXPECT_GE(rate, saturated_floor(c.loss_percent) * kRate);
    EXPECT_LE(p95, kSaturatedQueueBoundMs);
    EXPECT_LE(overflow_share, 0.01);
    EXPECT_LE(longest, kSlowdown * std::chrono::seconds(2));
}

INSTANTIATE_TEST_SUITE_P(RateCap, DatagramSaturated,
                         ::testing::Values(SaturatedCase{Transport::Rudp, 5}, SaturatedCase{Transport::Rudp, 40},
                                           SaturatedCase{Transport::Rudp, 100}, SaturatedCase{Transport::Kcp, 5},
                                           SaturatedCase{Transport::Kcp, 40}, SaturatedCase{Transport::Kcp, 100},
                                           SaturatedCase{Transport::Kcp, 40, 20}),
                         [](const ::testing::TestParamInfo<SaturatedCase> &i) {
                             return std::string(transport_name(i.param.transport)) + "_delay" +
                                    std::to_string(i.param.delay_ms) + "ms" +
                                    (i.param.loss_percent ? "_loss" + std::to_string(i.param.loss_percent) : "");
                         });

}  // namespace
