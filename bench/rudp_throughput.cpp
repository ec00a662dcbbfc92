// Reliable UDP over loopback through PHOST and PSOCKET_UDP: the throughput of
// 1,300-byte framed messages and the round trip of one such message, with
// 0 % and 5 % loss (through the impairing UDP relay of the tests).  Each is
// reported as a ratio to plain TCP loopback through PSOCKET and to ENet 1.3
// (libenet, a reliable-UDP library of the same family, used through its
// public API) measured in the same run.  ENet moves the same messages, sent
// reliably, through the same relay with the same seed.  TCP has no lossy
// path in user space, so its figures are always those of clean loopback.
// One thread drives both ends of every pair.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <enet/enet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bench/socket_pairs.h"
#include "tests/transport/udp_impair_relay.h"
#include "transport/rudp_socket.h"
#include "transport/socket.h"

namespace {

// Messages per throughput run: fewer under loss, where every loss costs the
// reliable-UDP connection a retransmission time-out.
constexpr int kMessages = 4000;
constexpr int kLossMessages = 1000;
constexpr int kSize = 1300;
constexpr int kRoundTrips = 40;
constexpr uint32_t kRelaySeed = 1234;
// ENet queues whatever it is given: the sender keeps at most this many
// messages ahead of the receiver (far more than ENet's 64 KiB window).
constexpr int kEnetAhead = 256;

using Clock = std::chrono::steady_clock;

using benchsock::loopback;

// A message framed as PSOCKET expects: its length in the first two bytes.
std::vector<uint8_t> frame()
{
    std::vector<uint8_t> m(kSize, 0x33);
    m[0] = kSize >> 8;
    m[1] = kSize & 0xFF;
    return m;
}

// Two connected ends (0 and 1) and the pump that moves their bytes.
struct Pair {
    virtual ~Pair() = default;
    // True when the message was taken for sending.
    virtual bool send(int side, const std::vector<uint8_t> &m) = 0;
    // True when a whole message was received at that side (and dropped).
    virtual bool take(int side) = 0;
    virtual void pump() = 0;
};

// Any pair of PSOCKETs: TCP or reliable UDP.
struct SocketPair : Pair {
    PSOCKET *end[2] = {nullptr, nullptr};
    bool send(int side, const std::vector<uint8_t> &m) override
    {
        return end[side]->send_msg(m.data(), kSize, 0) == kSize;
    }
    bool take(int side) override { return benchsock::take_message(*end[side]) > 0; }
};

struct TcpPair : SocketPair {
    benchsock::TcpSockets tcp;
    TcpPair()
    {
        end[0] = &tcp.tx;
        end[1] = tcp.rx.get();
    }
    void pump() override {}
};

struct RudpPair : SocketPair {
    PHOST ha, hb;
    std::optional<UdpImpairRelay> relay;
    PSOCKET_UDP listener, tx;
    std::unique_ptr<PSOCKET> rx;
    explicit RudpPair(double loss)
    {
        sockaddr_in any = loopback();
        if (ha.open(reinterpret_cast<sockaddr *>(&any), sizeof any, 4) != 0 ||
            hb.open(reinterpret_cast<sockaddr *>(&any), sizeof any, 4) != 0)
            throw std::runtime_error("reliable-UDP hosts do not open");
        listener.open(&hb, AF_INET, SOCK_DGRAM, 0);
        listener.listen(4);
        sockaddr_in to{};
        socklen_t tl = sizeof to;
        listener.local_address(reinterpret_cast<sockaddr *>(&to), &tl);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (loss > 0) {
            relay.emplace(to, loss, 0, 0, kRelaySeed);
            to = relay->address();
        }
        tx.open(&ha, AF_INET, SOCK_DGRAM, 0);
        tx.connect(reinterpret_cast<sockaddr *>(&to), sizeof to);
        while (!rx || tx.poll_connected() != 1) {
            ha.service(0);
            hb.service(1);
            if (!rx)
                rx.reset(listener.accept(nullptr, nullptr));
        }
        end[0] = &tx;
        end[1] = rx.get();
    }
    ~RudpPair() override
    {
        rx->close();
        tx.close();
        ha.close();
        hb.close();
    }
    void pump() override
    {
        ha.service(0);
        hb.service(0);
    }
};

// A UDP port of 127.0.0.1 that was free a moment ago.
uint16_t free_udp_port()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback();
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct EnetPair : Pair {
    ENetHost *host[2] = {nullptr, nullptr};  // 0 connects to 1
    ENetPeer *peer[2] = {nullptr, nullptr};
    std::optional<UdpImpairRelay> relay;
    int inbox[2] = {0, 0};                   // messages received, not yet taken
    int ahead[2] = {0, 0};                   // sent by that side, not yet received
    bool connected = false;                  // side 0 has its connect event
    explicit EnetPair(double loss)
    {
        static const bool initialised = [] {
            if (enet_initialize() != 0)
                throw std::runtime_error("enet_initialize failed");
            std::atexit(enet_deinitialize);
            return true;
        }();
        (void)initialised;
        ENetAddress server{};
        server.host = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 20 && !host[1]; i++) {
            server.port = free_udp_port();
            host[1] = enet_host_create(&server, 1, 2, 0, 0);
        }
        host[0] = enet_host_create(nullptr, 1, 2, 0, 0);
        if (!host[0] || !host[1])
            throw std::runtime_error("ENet hosts do not open");
        ENetAddress to = server;
        if (loss > 0) {
            relay.emplace(loopback(server.port), loss, 0, 0, kRelaySeed);
            to.port = ntohs(relay->address().sin_port);
        }
        peer[0] = enet_host_connect(host[0], &to, 2, 0);
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while ((!peer[1] || !connected) && Clock::now() < deadline)
            pump();
        if (!peer[1] || !connected)
            throw std::runtime_error("ENet does not connect");
    }
    ~EnetPair() override
    {
        enet_peer_disconnect(peer[0], 0);
        for (int i = 0; i < 20; i++)
            pump();
        enet_host_destroy(host[0]);
        enet_host_destroy(host[1]);
    }
    bool send(int side, const std::vector<uint8_t> &m) override
    {
        if (ahead[side] >= kEnetAhead)
            return false;
        ENetPacket *p = enet_packet_create(m.data(), m.size(), ENET_PACKET_FLAG_RELIABLE);
        if (enet_peer_send(peer[side], 0, p) != 0) {
            enet_packet_destroy(p);
            return false;
        }
        ahead[side]++;
        return true;
    }
    bool take(int side) override
    {
        if (inbox[side] == 0)
            return false;
        inbox[side]--;
        return true;
    }
    void pump() override
    {
        for (int side = 0; side < 2; side++) {
            ENetEvent e;
            while (enet_host_service(host[side], &e, 0) > 0) {
                if (e.type == ENET_EVENT_TYPE_CONNECT) {
                    if (side == 1)
                        peer[1] = e.peer;
                    else
                        connected = true;
                } else if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                    if (e.packet->dataLength == static_cast<size_t>(kSize)) {
                        inbox[side]++;
                        ahead[1 - side]--;
                    }
                    enet_packet_destroy(e.packet);
                } else if (e.type == ENET_EVENT_TYPE_DISCONNECT && side == 0) {
                    connected = false;
                }
            }
        }
    }
};

// Seconds to move the messages from side 0 to side 1.
double throughput_seconds(Pair &p, int messages)
{
    const std::vector<uint8_t> m = frame();
    int sent = 0, got = 0;
    const auto t0 = Clock::now();
    while (got < messages) {
        while (sent < messages && p.send(0, m))
            sent++;
        p.pump();
        while (p.take(1))
            got++;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Mean seconds for one message to go from side 0 to side 1 and back.
double round_trip_seconds(Pair &p)
{
    const std::vector<uint8_t> m = frame();
    const auto t0 = Clock::now();
    for (int i = 0; i < kRoundTrips; i++) {
        for (int from : {0, 1}) {
            while (!p.send(from, m))
                p.pump();
            p.pump();
            while (!p.take(1 - from))
                p.pump();
        }
    }
    return std::chrono::duration<double>(Clock::now() - t0).count() / kRoundTrips;
}

struct Figures {
    double seconds = 0;  // for all the messages
    double round_trip = 0;
};

template <class P, class... Args>
void measure(Figures &f, int messages, Args... args)
{
    P p(args...);
    f.seconds += throughput_seconds(p, messages);
    f.round_trip += round_trip_seconds(p);
}

void run(benchmark::State &state, double loss, int messages)
{
    Figures tcp, rudp, enet;
    for (auto _ : state) {
        measure<TcpPair>(tcp, messages);
        measure<RudpPair>(rudp, messages, loss);
        measure<EnetPair>(enet, messages, loss);
    }
    const double n = static_cast<double>(state.iterations());
    const double bytes = static_cast<double>(messages) * kSize * n;
    state.counters["tcp_MBps"] = bytes / tcp.seconds / 1e6;
    state.counters["rudp_MBps"] = bytes / rudp.seconds / 1e6;
    state.counters["enet_MBps"] = bytes / enet.seconds / 1e6;
    // Throughput ratios: above 1 is faster than the reference.
    state.counters["rudp_to_tcp_throughput"] = tcp.seconds / rudp.seconds;
    state.counters["rudp_to_enet_throughput"] = enet.seconds / rudp.seconds;
    state.counters["tcp_rtt_ms"] = tcp.round_trip / n * 1e3;
    state.counters["rudp_rtt_ms"] = rudp.round_trip / n * 1e3;
    state.counters["enet_rtt_ms"] = enet.round_trip / n * 1e3;
    // Round-trip ratios: above 1 is slower than the reference.
    state.counters["rudp_to_tcp_rtt"] = rudp.round_trip / tcp.round_trip;
    state.counters["rudp_to_enet_rtt"] = rudp.round_trip / enet.round_trip;
}

void BM_RudpLoopback(benchmark::State &state) { run(state, 0.0, kMessages); }
void BM_RudpLoss5Loopback(benchmark::State &state) { run(state, 0.05, kLossMessages); }

BENCHMARK(BM_RudpLoopback)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RudpLoss5Loopback)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
