// KCP against a receiver that keeps only the conversation parameters of
// the KCP socket as first given (no-delay off, a 40 ms interval, fast
// resend 2, no congestion window, windows of 512, minimum RTO 150 ms) and
// acknowledges only at its own flush, every 40 ms: the receiver here is a
// bare KCP engine on a UDP socket of the test's, not a KCPHost.  Through a
// relay that caps the path at 2 Mbit/s with a queue of 200 ms, with and
// without 5 % loss (5 or 40 ms each way, within 25 %), a vesko sender under
// the shared sending limit (as every run has it) delivers every message in
// order to it, without a long gap, and at a rate within 20 % of what it
// reaches against a KCPHost receiver, which acknowledges in the service
// call that received the data: the delay of those acknowledgements does
// not read as queuing.  Each case prints both rates, the longest gap, the
// sender's resends, the limit's rate and the cap's queue wait.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/transport/udp_impair_relay.h"
#include "transport/kcp_engine.h"
#include "transport/kcp_host.h"
#include "transport/send_pacer.h"

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif

constexpr uint32_t kMessage = 1200;
constexpr int kTrafficSeconds = 10;
// The longest gap between two deliveries under the shared limit.  Measured
// 11-153 ms without loss and 110-277 ms at 5 % loss; 1.0-2.5 s while the
// new data that each write flushed took the limit's tokens ahead of a
// resend that was due.
constexpr double kGapBoundMs = 1000;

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

uint32_t now32() { return static_cast<uint32_t>(clock_mono_ms()); }

// The receiving end: a whole message of the peer's (its length word
// first), or nothing.
struct Receiver {
    virtual ~Receiver() = default;
    virtual int descriptor() const = 0;
    virtual void pump() = 0;
    // A received peer message, or an empty vector.
    virtual std::vector<uint8_t> next() = 0;
};

// A KCPHost with a listening socket: acknowledges at once.
struct HostReceiver : Receiver {
    KCPHost host;
    PSOCKET_KCP listener;
    std::unique_ptr<PSOCKET> conversation;
    HostReceiver()
    {
        sockaddr_in any = loopback_any();
        host.open(reinterpret_cast<sockaddr *>(&any), sizeof any, 0);
        listener.open(&host, AF_INET, SOCK_DGRAM, KCP_LISTENER_CONV);
    }
    ~HostReceiver() override
    {
        if (conversation)
            conversation->close();
    }
    int descriptor() const override { return host.descriptor(); }
    void pump() override
    {
        host.pump();
        if (!conversation)
            conversation.reset(listener.accept(nullptr, nullptr));
    }
    std::vector<uint8_t> next() override
    {
        uint8_t *msg = nullptr;
        const int n = conversation ? conversation->recv_msg(&msg) : 0;
        if (n <= 0)
            return {};
        std::vector<uint8_t> m(msg, msg + n);
        std::free(msg);
        return m;
    }
};

// A bare engine with the socket's first parameters, updated every 10 ms
// (it flushes at its 40 ms interval) and fed without a flush of its own.
struct LiteralReceiver : Receiver {
    int fd = -1;
    KCPCB *engine = nullptr;
    sockaddr_in peer{};
    uint8_t out[KCP_SCRATCH] = {};
    uint32_t last_update = 0;
    LiteralReceiver()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in any = loopback_any();
        ::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any);
    }
    ~LiteralReceiver() override
    {
        if (engine)
            kcp_release(engine);
        ::close(fd);
    }
    static int output(const uint8_t *buf, int len, KCPCB *, void *user)
    {
        auto *self = static_cast<LiteralReceiver *>(user);
        if (len <= 0 || len > KCP_SCRATCH - KCP_CRC_BYTES)
            return 0;
        std::memcpy(self->out + KCP_CRC_BYTES, buf, static_cast<size_t>(len));
        kcp_crc_stamp(self->out, static_cast<size_t>(len) + KCP_CRC_BYTES);
        ::sendto(self->fd, self->out, static_cast<size_t>(len) + KCP_CRC_BYTES, 0,
                 reinterpret_cast<const sockaddr *>(&self->peer), sizeof self->peer);
        return 0;
    }
    int descriptor() const override { return fd; }
    void pump() override
    {
        uint8_t buf[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n < 0)
                break;
            if (n < KCP_CRC_BYTES + KCP_OVERHEAD || !kcp_crc_check(buf, static_cast<size_t>(n)))
                continue;
            if (!engine) {
                uint32_t conv = 0;
                std::memcpy(&conv, buf + KCP_CRC_BYTES, 4);  // little-endian, as the machine
                engine = kcp_create(conv, this);
                kcp_set_output(engine, &LiteralReceiver::output);
                kcp_set_nodelay(engine, 0, 40, 2, 1);
                kcp_set_wndsize(engine, 512, 512);
                kcp_set_mtu(engine, 1350);
                engine->rx_minrto = 150;
            }
            peer = from;
            kcp_input(engine, buf + KCP_CRC_BYTES, static_cast<size_t>(n) - KCP_CRC_BYTES);
        }
        const uint32_t now = now32();
        if (engine && now - last_update >= 10) {
            last_update = now;
            kcp_update(engine, now);
        }
    }
    std::vector<uint8_t> next() override
    {
        for (;;) {
            if (!engine || kcp_peek_size(engine) < 0)
                return {};
            uint8_t inner[KCP_SCRATCH];
            const int n = kcp_recv(engine, inner, sizeof inner);
            if (n >= 2 && inner[0] == KCP_INNER_VERSION && inner[1] == KCP_INNER_DATA)
                return std::vector<uint8_t>(inner + 2, inner + n);
            // the open message (and any other control message) carries no data
        }
    }
};

struct Delivery {
    uint64_t bytes = 0;
    double seconds = 0;
    size_t messages = 0;
    uint32_t timed_out = 0, fast = 0;  // the sender's resends
    double pacer_rate = 0;  // the shared limit's rate at the end, and its cuts on delay
    uint64_t pacer_cuts = 0;
    double longest_gap_ms = 0;  // between two deliveries while messages were outstanding
    double queue_p95_ms = 0;    // the cap's queue wait after the first 2 s
    double overflow_share = 0;  // of the datagrams that reached the cap after the first 2 s
};

struct PeerCase {
    const char *name;
    int loss_percent;
    int delay_ms;
    uint64_t rate;  // bytes per second each way
    int queue_ms;
    bool paced = false;  // the sender's host has the shared sending limit
};

// Sends numbered messages for kTrafficSeconds through the relay, then
// waits until the receiver has them all; every one must come in order.
Delivery send_through(Receiver &rx, const PeerCase &c)
{
    Delivery run;
    UdpImpairRelay relay(bound_address(rx.descriptor()), c.loss_percent / 100.0, c.delay_ms * 3 / 4,
                         c.delay_ms * 5 / 4, 77, c.rate, c.queue_ms);
    KCPHost host;
    SendPacer pacer;  // the uplink's shared limit, as a run gives it
    if (c.paced)
        host.set_pacer(&pacer);
    sockaddr_in any = loopback_any();
    host.open(reinterpret_cast<sockaddr *>(&any), sizeof any, 0);
    PSOCKET_KCP tx;
    tx.open(&host, AF_INET, SOCK_DGRAM, 0);
    sockaddr_in via = relay.address();
    tx.connect(reinterpret_cast<sockaddr *>(&via), sizeof via);
    auto step = [&] {
        host.pump();
        rx.pump();
        pollfd p[2] = {{host.descriptor(), POLLIN, 0}, {rx.descriptor(), POLLIN, 0}};
        ::poll(p, 2, 1);
    };
    const auto connect_by = Clock::now() + std::chrono::seconds(20);
    while (tx.poll_connected() != 1 && Clock::now() < connect_by)
        step();
    EXPECT_EQ(tx.poll_connected(), 1) << "no connection";
    if (tx.poll_connected() != 1)
        return run;

    uint32_t sent = 0, received = 0;
    const auto t0 = Clock::now();
    const auto stop = t0 + std::chrono::seconds(kTrafficSeconds);
    const auto give_up = stop + std::chrono::seconds(60);
    bool warm = false;
    uint64_t overflowed_warm = 0;
    auto last_delivery = t0;
    std::vector<uint8_t> m(kMessage);
    while ((Clock::now() < stop || received < sent) && Clock::now() < give_up) {
        if (!warm && Clock::now() - t0 >= std::chrono::seconds(2)) {
            warm = true;
            relay.restart_queue_waits();
            overflowed_warm = relay.overflowed();
        }
        while (Clock::now() < stop && tx.can_write() == 1) {
            m[0] = static_cast<uint8_t>(kMessage >> 8);
            m[1] = static_cast<uint8_t>(kMessage);
            std::memcpy(m.data() + 2, &sent, sizeof sent);
            if (tx.send_msg(m.data(), static_cast<int>(kMessage), 0) != static_cast<int>(kMessage))
                break;
            sent++;
        }
        step();
        for (std::vector<uint8_t> got; !(got = rx.next()).empty();) {
            uint32_t n = 0;
            std::memcpy(&n, got.data() + 2, sizeof n);
            EXPECT_EQ(got.size(), kMessage);
            EXPECT_EQ(n, received) << "out of order";
            if (n != received)
                return run;
            received++;
            run.bytes += got.size();
            const auto now = Clock::now();
            const double gap = std::chrono::duration<double, std::milli>(now - last_delivery).count();
            run.longest_gap_ms = std::max(run.longest_gap_ms, gap);
            last_delivery = now;
        }
        if (received == sent)
            last_delivery = Clock::now();  // nothing outstanding: no gap runs
        EXPECT_EQ(tx.poll_connected(), 1) << "dropped after " << received;
        if (tx.poll_connected() != 1)
            return run;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.messages = received;
    run.timed_out = tx.engine->lost_count;
    run.fast = tx.engine->fast_count;
    run.pacer_rate = c.paced ? pacer.rate() : 0;
    run.pacer_cuts = pacer.cuts();
    run.queue_p95_ms = relay.queue_wait_ms(0.95);
    const double queued = static_cast<double>(relay.queued());
    const double overflowed = static_cast<double>(relay.overflowed() - overflowed_warm);
    run.overflow_share = overflowed / std::max(1.0, queued + overflowed);
    EXPECT_EQ(received, sent) << "not all delivered";
    tx.close();
    return run;
}

class KcpLiteralPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(KcpLiteralPeer, AReceiverThatAcknowledgesAtItsFlushGetsNearlyTheSameRate)
{
    const PeerCase &c = GetParam();
    HostReceiver immediate;
    const Delivery a = send_through(immediate, c);
    LiteralReceiver literal;
    const Delivery b = send_through(literal, c);
    ASSERT_GT(a.seconds, 0);
    ASSERT_GT(b.seconds, 0);
    const double ra = a.bytes / a.seconds, rb = b.bytes / b.seconds;
    auto figures = [&](const Delivery &d, double r) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "%.0f kB/s (%zu messages, longest gap %.0f ms; resends: %u timed out, %u fast; limit %.0f kB/s, "
                      "%llu cuts; queue wait p95 %.1f ms, %.2f %% overflowed)",
                      r / 1e3, d.messages, d.longest_gap_ms, d.timed_out, d.fast, d.pacer_rate / 1e3,
                      static_cast<unsigned long long>(d.pacer_cuts), d.queue_p95_ms, 100 * d.overflow_share);
        return std::string(line);
    };
    std::printf("[ kcp peers ] %s: immediate acknowledgements %s; at the 40 ms flush %s: %.2f\n", c.name,
                figures(a, ra).c_str(), figures(b, rb).c_str(), rb / ra);
    EXPECT_GE(rb, (c.paced ? 0.8 : 0.6) * ra / kSlowdown);
    if (c.paced) {
        EXPECT_LE(a.longest_gap_ms, kSlowdown * kGapBoundMs) << "immediate acknowledgements";
        EXPECT_LE(b.longest_gap_ms, kSlowdown * kGapBoundMs) << "acknowledgements at the flush";
    }
}

// The same path without the shared sending limit: the sender keeps its
// whole window in flight and resends each message four to five times into
// the full queue, so both rates swing.  The bare receiver's rate over the
// KCPHost receiver's: 0.68-1.03 at 5 ms, 1.01-1.09 at 40 ms, 0.98-0.99 at
// 5 ms with 5 % loss and 0.97 at 40 ms with 5 % loss (load 5-10 on 8
// cores) once the RTO covered the recent peak round trip; with every
// acknowledgement's round trip told and resends ahead of new data, in 13
// runs each (load 1-5, three runs side by side): 0.84-1.02, 0.99-1.67,
// 0.90-1.00 and 0.94-1.16, and in 9 more at load 6-9: 0.82-1.04,
// 0.97-1.25, 0.87-1.39 and 0.91-1.23, and in 3 more side by side at load
// 2.5-3.9: 0.99-1.45, 1.05-1.20, 0.82-0.92 and 0.95-1.03.  Once, in the whole transport suite
// at four tests at a time, the last came out at 0.71 (2.4 s without a
// message, 56-60 % of what reached the cap overflowed for both), so these
// hold the bare receiver to 0.6 of the other; the 0.8 belongs to the paced
// runs below, which is how a run sends.
const PeerCase kPeerCases[] = {
    {"capped_delay5ms", 0, 5, 250000, 200},
    {"capped_delay40ms", 0, 40, 250000, 200},
    {"capped_loss5_delay5ms", 5, 5, 250000, 200},
    {"capped_loss5_delay40ms", 5, 40, 250000, 200},
};

INSTANTIATE_TEST_SUITE_P(Relay, KcpLiteralPeer, ::testing::ValuesIn(kPeerCases),
                         [](const ::testing::TestParamInfo<PeerCase> &i) { return std::string(i.param.name); });

// Without a cap, at 5 % loss, the window decides, not the sender: the bare
// receiver admits at most 512 segments (679 kB) past its next expected one
// (the window its segments tell, which the wire fixes), and a lost segment
// holds that edge until its resend is acknowledged, which against a
// receiver that acknowledges only at its 40 ms flush takes two round trips
// plus up to two flush waits, not two round trips.  At 5 ms each way that
// is 60 to 100 ms: 7 to 11 MB/s at most, against the KCPHost receiver's 31
// MB/s (the test's one thread on loopback bounds that): 0.2 to 0.35; at
// 40 ms each way 200 to 240 ms against 160 ms, 0.67 to 0.8, and a resend
// lost again costs as much once more.  Measured: 0.43 and 0.66 before the
// RTO covered the recent peak; 0.16 and 0.50 after, as the KCPHost
// receiver's rate rose from 8.7 to 26 MB/s and 2.4 to 3.6 MB/s with its
// time-outs gone (58,499 to 148 at 5 ms), while the bare receiver's rose
// from 3.8 to 4.2 MB/s and 1.6 to 1.8 MB/s; now 0.12 (31.1-31.5 against
// 3.7 MB/s) and 0.45-0.48 (3.65 against 1.63-1.77 MB/s); since the relay
// loses no more than it is told (its default socket buffer lost a tenth of
// the datagrams of a 5 % path, in bursts), 0.16 (32.2 against 5.1 MB/s) and
// 0.67-0.68 (3.71-3.85 against 2.51-2.63 MB/s), which is that bound.  These
// stay disabled: run them with --gtest_also_run_disabled_tests.
const PeerCase kUncappedCases[] = {
    {"loss5_delay5ms", 5, 5, 0, 0},
    {"loss5_delay40ms", 5, 40, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(DISABLED_RelayUncapped, KcpLiteralPeer, ::testing::ValuesIn(kUncappedCases),
                         [](const ::testing::TestParamInfo<PeerCase> &i) { return std::string(i.param.name); });

// With the shared sending limit on the sender's host, as a run has it: the
// capped path.  The bare receiver's rate over the KCPHost receiver's was
// 0.13-0.22 without loss (the limit fell to its floor of 16 kB/s): each of
// its flushes acknowledges the pushes of the last 40 ms oldest first with
// a una that covers them all, and only the first acknowledgement, the push
// held longest, told the limit its round trip, so every reading carried
// the flush wait.  With every acknowledgement told: 0.97-0.99 at 5 ms and
// 1.00-1.02 at 40 ms each way, 0.95-0.98 and 0.98-1.03 with 5 % loss, the
// cap's queue wait 21-41 ms at p95 and nothing overflowed (load 1-4 on 8
// cores).
const PeerCase kPacedCases[] = {
    {"paced_capped_delay5ms", 0, 5, 250000, 200, true},
    {"paced_capped_delay40ms", 0, 40, 250000, 200, true},
    {"paced_capped_loss5_delay5ms", 5, 5, 250000, 200, true},
    {"paced_capped_loss5_delay40ms", 5, 40, 250000, 200, true},
};

INSTANTIATE_TEST_SUITE_P(RelayPaced, KcpLiteralPeer, ::testing::ValuesIn(kPacedCases),
                         [](const ::testing::TestParamInfo<PeerCase> &i) { return std::string(i.param.name); });

}  // namespace
