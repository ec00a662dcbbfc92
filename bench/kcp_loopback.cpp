// KCP over loopback through KCPHost and PSOCKET_KCP: throughput of 1,300-byte
// framed messages and the round-trip time of one small message, with 0 % and
// 5 % loss (through the impairing UDP relay of the tests), each reported as
// a ratio to plain TCP loopback through PSOCKET measured in the same run.
// One thread drives both ends.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "bench/socket_pairs.h"
#include "tests/transport/udp_impair_relay.h"
#include "base/clock.h"
#include "transport/kcp_host.h"
#include "transport/socket.h"

namespace {

constexpr int kMessages = 4000;
constexpr int kSize = 1300;
constexpr int kPingSize = 100;
constexpr int kPings = 10;

using Clock = std::chrono::steady_clock;

using benchsock::loopback;

std::vector<uint8_t> frame(int size)
{
    std::vector<uint8_t> m(static_cast<size_t>(size), 0x33);
    m[0] = static_cast<uint8_t>(size >> 8);
    m[1] = static_cast<uint8_t>(size);
    return m;
}

// A connected pair of sockets with the pump that moves their bytes.
struct Pair {
    virtual ~Pair() = default;
    PSOCKET *a = nullptr;
    PSOCKET *b = nullptr;
    virtual void pump() = 0;
};

struct TcpPair : Pair {
    benchsock::TcpSockets tcp;
    TcpPair()
    {
        a = &tcp.tx;
        b = tcp.rx.get();
    }
    void pump() override {}
};

struct KcpPair : Pair {
    KCPHost ha, hb;
    std::optional<UdpImpairRelay> relay;
    PSOCKET_KCP listener, tx;
    std::unique_ptr<PSOCKET> rx;
    explicit KcpPair(double loss)
    {
        sockaddr_in any = loopback();
        ha.open(reinterpret_cast<sockaddr *>(&any), sizeof any, 0);
        hb.open(reinterpret_cast<sockaddr *>(&any), sizeof any, 0);
        sockaddr_in to = loopback(hb.local_port());
        if (loss > 0) {
            relay.emplace(to, loss, 0, 0, 1234);
            to = relay->address();
        }
        listener.open(&hb, AF_INET, SOCK_DGRAM, KCP_LISTENER_CONV);
        tx.open(&ha, AF_INET, SOCK_DGRAM, 0);
        tx.connect(reinterpret_cast<sockaddr *>(&to), sizeof to);
        while (!rx || tx.poll_connected() != 1) {
            pump();
            if (!rx)
                rx.reset(listener.accept(nullptr, nullptr));
            usleep(200);
        }
        a = &tx;
        b = rx.get();
    }
    ~KcpPair() override
    {
        rx->close();
        tx.close();
    }
    void pump() override
    {
        ha.pump();
        hb.pump();
    }
};

// Seconds to move kMessages messages from a to b.
double throughput_seconds(Pair &p)
{
    const std::vector<uint8_t> m = frame(kSize);
    int sent = 0, got = 0;
    const auto t0 = Clock::now();
    while (got < kMessages) {
        while (sent < kMessages && p.a->send_msg(m.data(), kSize, 0) == kSize)
            sent++;
        p.pump();
        while (benchsock::take_message(*p.b) > 0)
            got++;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Mean seconds for one small message to go from a to b and back.
double round_trip_seconds(Pair &p)
{
    const std::vector<uint8_t> m = frame(kPingSize);
    const auto t0 = Clock::now();
    for (int i = 0; i < kPings; i++) {
        for (PSOCKET *from : {p.a, p.b}) {
            PSOCKET *to = from == p.a ? p.b : p.a;
            while (from->send_msg(m.data(), kPingSize, 0) != kPingSize)
                p.pump();
            while (benchsock::take_message(*to) == 0) {
                p.pump();
                usleep(100);
            }
        }
    }
    return std::chrono::duration<double>(Clock::now() - t0).count() / kPings;
}

void run(benchmark::State &state, double loss)
{
    double tcp_s = 0, kcp_s = 0, tcp_rtt = 0, kcp_rtt = 0;
    for (auto _ : state) {
        {
            TcpPair t;
            tcp_s += throughput_seconds(t);
            tcp_rtt += round_trip_seconds(t);
        }
        {
            KcpPair k(loss);
            kcp_s += throughput_seconds(k);
            kcp_rtt += round_trip_seconds(k);
        }
    }
    const double n = static_cast<double>(state.iterations());
    const double bytes = static_cast<double>(kMessages) * kSize * n;
    state.counters["tcp_MBps"] = bytes / tcp_s / 1e6;
    state.counters["kcp_MBps"] = bytes / kcp_s / 1e6;
    state.counters["kcp_to_tcp_throughput"] = tcp_s / kcp_s;
    state.counters["tcp_rtt_ms"] = tcp_rtt / n * 1e3;
    state.counters["kcp_rtt_ms"] = kcp_rtt / n * 1e3;
    state.counters["kcp_to_tcp_rtt"] = kcp_rtt / tcp_rtt;
}

// Microseconds of one service call of a host whose conversations each have
// segments in flight to a peer that never answers, none of them due yet.
double busy_service_us(int conversations, int in_flight, int *segments)
{
    // The peer: a bound UDP socket that never reads.
    const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = loopback();
    ::bind(sink, reinterpret_cast<sockaddr *>(&to), sizeof to);
    socklen_t tl = sizeof to;
    ::getsockname(sink, reinterpret_cast<sockaddr *>(&to), &tl);
    KCPHost h;
    sockaddr_in any = loopback();
    h.open(reinterpret_cast<sockaddr *>(&any), sizeof any, 0);
    std::vector<std::unique_ptr<PSOCKET_KCP>> convs;
    const std::vector<uint8_t> m = frame(kSize);
    for (int i = 0; i < conversations; i++) {
        convs.push_back(std::make_unique<PSOCKET_KCP>());
        convs.back()->open(&h, AF_INET, SOCK_DGRAM, 0);
        convs.back()->connect(reinterpret_cast<sockaddr *>(&to), sizeof to);
        for (int k = 0; k < in_flight; k++)
            kcp_send(convs.back()->engine, m.data(), kSize);
    }
    const uint32_t t0 = static_cast<uint32_t>(clock_mono_ms());
    h.service(t0);  // sends them all; the shortest time-out is 10 ms away
    *segments = 0;
    for (const auto &c : convs)
        *segments += static_cast<int>(c->engine->snd_buf.count);
    constexpr int kCalls = 20000;
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; i++)
        h.service(t0 + 1);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls;
    for (auto &c : convs)
        c->close();
    convs.clear();
    h.close();
    ::close(sink);
    return us;
}

// One service call with 200 busy conversations against one, in the same
// run: the time-out pass looks at one resend time per conversation, not at
// every segment in flight.
void BM_KcpServiceWithManyBusyConversations(benchmark::State &state)
{
    constexpr int kConversations = 200, kInFlight = 100;
    double one = 0, many = 0;
    int segments_one = 0, segments_many = 0;
    for (auto _ : state) {
        one += busy_service_us(1, kInFlight, &segments_one);
        many += busy_service_us(kConversations, kInFlight, &segments_many);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["conversations"] = kConversations;
    state.counters["segments_in_flight"] = segments_many;
    state.counters["service_us_one"] = one / n;
    state.counters["service_us_many"] = many / n;
    state.counters["many_to_one"] = many / one;
    state.counters["many_to_one_per_conversation"] = many / one / kConversations;
    (void)segments_one;
}

void BM_KcpVersusTcpLoopback(benchmark::State &state) { run(state, 0.0); }
void BM_KcpLoss5VersusTcpLoopback(benchmark::State &state) { run(state, 0.05); }

BENCHMARK(BM_KcpVersusTcpLoopback)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KcpLoss5VersusTcpLoopback)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KcpServiceWithManyBusyConversations)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
