// The shared sending limit against a simulated uplink: a bottleneck of
// 250,000 bytes/s with a 200 ms queue, a sender that always has data and
// sends whenever the pacer lets it, acknowledgements that come back after
// the path's round trip (with jitter, loss or a receiver that holds them),
// all on a simulated clock.  The limit must keep the uplink busy and its
// queue short, and neither random loss, jitter nor held acknowledgements
// may read as a queue; a queue that another, non-yielding sender keeps full
// must not make it give the uplink away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "transport/send_pacer.h"

namespace {

constexpr double kCap = 250000;         // bytes per second
constexpr uint64_t kQueueUs = 200000;   // the bottleneck's queue
constexpr uint32_t kWire = 1348;        // one datagram on the wire
constexpr uint32_t kCounted = 1312;     // what its acknowledgement reports
constexpr uint64_t kStepUs = 100;

struct Uplink {
    const char *name;
    uint32_t base_rtt_us;
    uint32_t jitter_us = 0;       // each round trip + uniform [0, jitter]
    double loss = 0;              // datagrams lost after the bottleneck
    uint32_t ack_hold_us = 0;     // the receiver holds each ack uniform [0, hold]
    int flows = 1;                // connections sharing the limit
    uint64_t cross_queue_us = 0;  // another sender keeps the queue at least this full
    double cross_rate = 0;        // and sends at least this share of the capacity
    double floor = 0.9;           // the share of the capacity it must reach
    double queue_ms = 50;         // the queue's wait it may not pass at p95
    // The jitter is two independent halves (each way uniform within
    // +-25 % of its mean, as the relay of the loss tests delays): their sum
    // is triangular, and the lowest of a few round trips still carries
    // some of it.
    bool two_way = false;
    // The connections join one by one, this far apart (0: all at once):
    // one that joins while a queue stands takes that queue into its base.
    uint64_t join_every_us = 0;
    // The other sender stops this long after the start (0: it never stops).
    uint64_t cross_until_us = 0;
};

Uplink joining(const char *name, int flows, uint64_t every_us)
{
    Uplink u{name, 20000, 2000};
    u.flows = flows;
    u.join_every_us = every_us;
    return u;
}

// A path of `each_way_ms` each way, uniform within +-25 % of it.
Uplink each_way(const char *name, uint32_t each_way_ms)
{
    Uplink u{name, 2 * (each_way_ms - each_way_ms / 4) * 1000, each_way_ms * 1000};
    u.two_way = true;
    return u;
}

struct Outcome {
    double our_share = 0;   // our bytes through the bottleneck / its capacity
    double queue_p95_ms = 0;
    uint64_t overflowed = 0;
    uint64_t cuts = 0;
    uint64_t yielded = 0;
};

// Runs 20 s; measures from 5 s on.
Outcome simulate(const Uplink &u, uint32_t seed = 1)
{
    SendPacer pacer;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> coin(0, 1);
    struct Ack {
        uint64_t at;
        uint64_t sent;
        int flow;
        bool operator>(const Ack &o) const { return at > o.at; }
    };
    std::priority_queue<Ack, std::vector<Ack>, std::greater<Ack>> acks;
    // When the sender finds a datagram lost (a round trip after), it sends
    // it again ahead of new data.
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> losses;
    int resends_due = 0;
    const uint64_t start_us = 1000000;
    const uint64_t measure_us = start_us + 5000000, end_us = start_us + 20000000;
    double line_us = static_cast<double>(start_us);  // when the bottleneck is next free
    const double per_byte_us = 1e6 / kCap;
    uint64_t our_bytes = 0;
    std::vector<uint32_t> waits;
    Outcome out;
    int next_flow = 0;
    double cross_credit = 0;
    for (uint64_t now = start_us; now < end_us; now += kStepUs) {
        // The other sender: its steady share, and it tops the queue up.
        const bool crossing = u.cross_until_us == 0 || now < start_us + u.cross_until_us;
        cross_credit += crossing ? u.cross_rate * kCap * static_cast<double>(kStepUs) / 1e6 : 0;
        for (; cross_credit >= kWire; cross_credit -= kWire)
            if (line_us - static_cast<double>(now) <= static_cast<double>(kQueueUs))
                line_us = std::max(line_us, static_cast<double>(now)) + kWire * per_byte_us;
        while (crossing && u.cross_queue_us > 0 &&
               line_us - static_cast<double>(now) < static_cast<double>(u.cross_queue_us))
            line_us = std::max(line_us, static_cast<double>(now)) + kWire * per_byte_us;
        while (!acks.empty() && acks.top().at <= now) {
            const Ack a = acks.top();
            acks.pop();
            pacer.acked(&waits + a.flow, kCounted, static_cast<uint32_t>(a.at - a.sent), now);
        }
        for (; !losses.empty() && losses.top() <= now; losses.pop())
            resends_due++;
        while (pacer.may_send(now)) {
            const bool resend = resends_due > 0;
            resends_due -= resend ? 1 : 0;
            pacer.spend(now, kWire, kCounted, resend ? kCounted : 0);
            const int joined = u.join_every_us == 0 ? u.flows
                                                    : static_cast<int>(std::min<uint64_t>(
                                                          u.flows, 1 + (now - start_us) / u.join_every_us));
            const int flow = next_flow++ % joined;
            const double begin = std::max(line_us, static_cast<double>(now));
            const double wait = begin - static_cast<double>(now);
            if (wait > static_cast<double>(kQueueUs)) {
                if (now >= measure_us)
                    out.overflowed++;
                losses.push(now + u.base_rtt_us + kQueueUs);
                continue;
            }
            line_us = begin + kWire * per_byte_us;
            if (now >= measure_us) {
                waits.push_back(static_cast<uint32_t>(wait));
                our_bytes += kWire;
            }
            if (coin(rng) < u.loss) {
                losses.push(static_cast<uint64_t>(line_us) + u.base_rtt_us);
                continue;
            }
            const uint64_t jitter = !u.jitter_us ? 0
                                    : u.two_way  ? rng() % (u.jitter_us / 2 + 1) + rng() % (u.jitter_us / 2 + 1)
                                                 : rng() % (u.jitter_us + 1);
            const uint64_t hold = u.ack_hold_us ? rng() % (u.ack_hold_us + 1) : 0;
            acks.push(Ack{static_cast<uint64_t>(line_us) + u.base_rtt_us + jitter + hold, now, flow});
        }
    }
    out.our_share = static_cast<double>(our_bytes) / (kCap * 15.0);
    if (!waits.empty()) {
        const size_t i = waits.size() * 95 / 100;
        std::nth_element(waits.begin(), waits.begin() + static_cast<long>(i), waits.end());
        out.queue_p95_ms = waits[i] / 1000.0;
    }
    out.cuts = pacer.cuts();
    out.yielded = pacer.yielded_ticks();
    return out;
}

class PacerOnUplink : public ::testing::TestWithParam<Uplink> {};

// Busy and short: at least 90 % of the capacity through (resends
// included), the queue's wait at most 50 ms at the 95th percentile, nothing
// overflowing.  The simulation is exact (one seed, a simulated clock): the
// figures are the same at every run.
TEST_P(PacerOnUplink, KeepsTheUplinkBusyAndItsQueueShort)
{
    const Uplink u = GetParam();
    const Outcome o = simulate(u);
    std::printf("[ pacer ] %s: %.2f of the cap, queue wait p95 %.1f ms, %llu overflowed, %llu cuts\n", u.name,
                o.our_share, o.queue_p95_ms, static_cast<unsigned long long>(o.overflowed),
                static_cast<unsigned long long>(o.cuts));
    EXPECT_GE(o.our_share, u.floor);
    EXPECT_LE(o.queue_p95_ms, u.queue_ms);
    EXPECT_EQ(o.overflowed, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PacerOnUplink,
    ::testing::Values(Uplink{"short", 10000}, Uplink{"long", 80000},
                      // Random loss is resent by the connections: it must not lower the rate.
                      Uplink{"loss20", 20000, 0, 0.2},
                      Uplink{"loss5_long", 80000, 0, 0.05},
                      // A KCP peer that acknowledges only at its 40 ms flush (the
                      // acknowledgements come bunched), and jitter.
                      Uplink{"acks_held_40ms", 20000, 0, 0, 40000},
                      Uplink{"jitter10ms", 20000, 10000},
                      // Sixteen connections share the limit.
                      Uplink{"sixteen", 20000, 2000, 0.01, 0, 16},
                      // The saturated paths of the loss tests: 40 and 100 ms each way.
                      each_way("each_way_40ms", 40), each_way("each_way_100ms", 100),
                      // Sixteen connections that join a second apart (a swarm's
                      // clients), the last after the measuring begins.
                      joining("sixteen_joining", 16, 1000000)),
    [](const ::testing::TestParamInfo<Uplink> &i) { return std::string(i.param.name); });

// Another sender sends half the capacity and keeps the queue at 150 ms
// whatever the pacer does (as a loss-based TCP flow does behind the same
// uplink): the pacer must stop cutting and keep a share, not fall to its
// floor.
TEST(PacerOnUplinkWithOtherTraffic, KeepsItsShareWhenTheQueueIsNotItsOwn)
{
    Uplink u{"cross", 20000};
    u.cross_queue_us = 150000;
    u.cross_rate = 0.5;
    const Outcome o = simulate(u);
    std::printf("[ pacer ] cross traffic: %.2f of the cap, %llu cuts, %llu ticks yielded\n", o.our_share,
                static_cast<unsigned long long>(o.cuts), static_cast<unsigned long long>(o.yielded));
    EXPECT_GE(o.our_share, 0.3);
}

// Another sender fills the queue for the first 3 s and then stops: the
// limit, pressed down to its floor meanwhile, where its few datagrams give
// too few round trips for a reading, must climb back to the uplink's
// capacity instead of staying at its last factor.
TEST(PacerOnUplinkWithOtherTraffic, ClimbsBackWhenTheOtherSenderStops)
{
    Uplink u{"cross_stops", 80000, 10000};
    u.cross_queue_us = 150000;
    u.cross_rate = 0.5;
    u.cross_until_us = 3000000;
    const Outcome o = simulate(u);
    std::printf("[ pacer ] cross traffic for 3 s: %.2f of the cap from 5 s, queue wait p95 %.1f ms\n", o.our_share,
                o.queue_p95_ms);
    EXPECT_GE(o.our_share, 0.8);
    EXPECT_LE(o.queue_p95_ms, 50);
}

// What one thin lossy flow gives the limit: a KCP link carrying one
// channel (a block of 81 segments, 106,272 bytes, asked for every 500 ms:
// the stream's 212,000 bytes/s) over a path of 40 ms each way (uniform within +-25 %,
// in KCP's whole milliseconds) with 20 % loss each way and no bottleneck.
// A lost datagram is sent again a round trip and 20 ms later; a lost
// acknowledgement's bytes come with the next one, without a round trip;
// an acknowledgement of a resend counts all of the segment's sends (as
// KCPCB::on_ack does).  Between blocks the link sends nothing, so most
// ticks are app-limited and the delivery samples show the stream, not the
// path.  Every `stall_every_us` the machine is loaded: for 300 ms the
// acknowledgements reach the sender 80-100 ms late (a reading far above
// the target), and then the link's window is held behind a segment lost
// twice, so for 600 ms nothing new leaves and few round trips come back.
struct ThinFlow {
    uint64_t stall_every_us = 0;  // 0: never
    uint64_t load_us = 300000;
    // An acknowledgement of a resend counts all of the segment's sends;
    // false: one only (a segment that a later una acknowledges, as KCP's
    // are when their own acknowledgement was lost).
    bool lost_sends_counted = true;
};

struct ThinOutcome {
    // The longest from a block's request to its last byte acknowledged, of
    // the blocks asked for at least a second after the load has passed.
    double worst_block_s = 0;
    double lowest_rate = 1e12;  // the limit's rate from 3 s on, bytes per second
    double final_rate = 0;
};

ThinOutcome simulate_thin(const ThinFlow &t, uint32_t seed)
{
    SendPacer pacer;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> coin(0, 1);
    constexpr uint64_t kStep = 1000;  // 1 ms
    constexpr uint32_t kBlock = 81;  // segments
    constexpr uint64_t kEvery = 500000;
    const uint64_t start_us = 1000000, end_us = start_us + 40000000;
    struct Ack {
        uint64_t at;
        uint32_t rtt_ms;
        uint32_t sends;
        uint64_t block;
        bool operator>(const Ack &o) const { return at > o.at; }
    };
    std::priority_queue<Ack, std::vector<Ack>, std::greater<Ack>> acks;
    struct Resend {
        uint64_t at;
        uint32_t sends;
        uint64_t block;
        bool operator>(const Resend &o) const { return at > o.at; }
    };
    std::priority_queue<Resend, std::vector<Resend>, std::greater<Resend>> resends;
    std::vector<Resend> due;
    std::vector<uint64_t> requested;   // each block's request time
    std::vector<bool> judged;          // asked for a second after the load
    std::vector<uint32_t> unacked;     // each block's segments not yet acknowledged
    uint64_t unsent = 0;               // new segments waiting to leave
    uint32_t pending_bytes = 0;        // acknowledged without a round trip
    ThinOutcome out;
    auto one_way = [&] { return 30000 + rng() % 20001; };
    for (uint64_t now = start_us; now < end_us; now += kStep) {
        if ((now - start_us) % kEvery == 0) {
            requested.push_back(now);
            const uint64_t since = now - start_us;
            judged.push_back(!t.stall_every_us || since <= 2000000 ||
                             since % t.stall_every_us >= t.load_us + 1600000);
            unacked.push_back(kBlock);
            unsent += kBlock;
        }
        const uint64_t since = now - start_us;
        const uint64_t phase = t.stall_every_us && since > 2000000 ? since % t.stall_every_us : UINT64_MAX;
        const bool loaded = phase < t.load_us;
        const bool held = phase >= t.load_us && phase < t.load_us + 600000;
        while (!acks.empty() && acks.top().at <= now) {
            Ack a = acks.top();
            acks.pop();
            if (--unacked[a.block] == 0 && judged[a.block])
                out.worst_block_s = std::max(out.worst_block_s, (now - requested[a.block]) / 1e6);
            if (a.rtt_ms == 0) {
                pending_bytes += kCounted;
                continue;
            }
            pacer.acked(&acks, (t.lost_sends_counted ? a.sends : 1) * kCounted + pending_bytes, a.rtt_ms * 1000,
                        now);
            pending_bytes = 0;
        }
        for (; !resends.empty() && resends.top().at <= now; resends.pop())
            due.push_back(resends.top());
        while (pacer.may_send(now)) {
            Resend r{0, 1, 0};
            if (!due.empty()) {
                r = due.front();
                due.erase(due.begin());
                r.sends++;
            } else if (!held && unsent > 0) {
                r.block = requested.size() - (unsent + kBlock - 1) / kBlock;
                unsent--;
            } else {
                break;
            }
            pacer.spend(now, kCounted + kCounted / 40, kCounted);
            const uint64_t there = one_way(), back = one_way() + (loaded ? 80000 + rng() % 20001 : 0);
            if (coin(rng) < 0.2) {  // the datagram is lost
                resends.push(Resend{now + there + back + 20000, r.sends, r.block});
                continue;
            }
            const bool ack_lost = coin(rng) < 0.2;
            const uint32_t rtt_ms = ack_lost ? 0 : static_cast<uint32_t>((there + back) / 1000);
            acks.push(Ack{now + there + back, rtt_ms, r.sends, r.block});
        }
        if (now >= start_us + 3000000 && (now - start_us) % 50000 == 0)
            out.lowest_rate = std::min(out.lowest_rate, pacer.rate());
    }
    out.final_rate = pacer.rate();
    return out;
}

class PacerOnThinFlow : public ::testing::TestWithParam<uint32_t> {};

// The stream must keep flowing: every block acknowledged within 1.5 s of
// its request (a block takes 0.5 s at the stream's rate), and the limit
// never far below what the flow needs.  The delay readings the load gives
// may cut the rate, but a thin flow's few round trips and app-limited
// samples must not hold it down once the load has passed, nor may lost
// sends that its acknowledgements do not count.  On the steering limit as
// it was, blocks waited up to 3.1-3.7 s after the load, and 10-12 s with
// the lost sends uncounted.
TEST_P(PacerOnThinFlow, KeepsALossyStreamFlowing)
{
    const ThinOutcome calm = simulate_thin(ThinFlow{}, GetParam());
    const ThinOutcome loaded = simulate_thin(ThinFlow{10000000, 2000000}, GetParam());
    ThinFlow once{10000000, 2000000};
    once.lost_sends_counted = false;
    const ThinOutcome uncounted = simulate_thin(once, GetParam());
    std::printf("[ pacer ] thin flow, seed %u: worst block %.2f s (calm %.2f s, lost sends uncounted %.2f s), rate "
                "from 3 s at least %.0f, at the end %.0f bytes/s (uncounted %.0f)\n",
                GetParam(), loaded.worst_block_s, calm.worst_block_s, uncounted.worst_block_s, loaded.lowest_rate,
                loaded.final_rate, uncounted.final_rate);
    EXPECT_LE(calm.worst_block_s, 1.5);
    EXPECT_LE(loaded.worst_block_s, 1.5);
    EXPECT_LE(uncounted.worst_block_s, 1.5);
    EXPECT_GE(loaded.final_rate, 212000.0);
    EXPECT_GE(uncounted.final_rate, 212000.0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PacerOnThinFlow, ::testing::Values(1u, 2u, 3u, 4u));

// The first sends are limited too: a whole KCP window (512 segments) must
// not leave at once into a queue of 200 ms.
TEST(PacerStart, DoesNotSendAWholeWindowAtOnce)
{
    SendPacer pacer;
    uint64_t now = 1000000;
    uint64_t bytes = 0;
    while (pacer.may_send(now) && bytes < 512ull * kWire) {
        pacer.spend(now, kWire, kCounted);
        bytes += kWire;
    }
    EXPECT_LE(bytes, 8ull * kWire);
    // 10 ms later about 10 ms of the start rate more.
    now += 10000;
    uint64_t more = 0;
    while (pacer.may_send(now) && more < 512ull * kWire) {
        pacer.spend(now, kWire, kCounted);
        more += kWire;
    }
    EXPECT_LE(more, static_cast<uint64_t>(PACER_START_RATE / 100) + 2 * kWire);
    EXPECT_GT(more, 0u);
}

}  // namespace
