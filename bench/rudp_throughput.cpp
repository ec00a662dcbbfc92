// The peer transports side by side on loopback, clean and with 5 % and 20 % loss
// (through the impairing UDP relay of the tests): reliable UDP (PHOST and
// PSOCKET_UDP), KCP (KCPHost and PSOCKET_KCP), ENet 1.3 (libenet, a
// reliable-UDP library of the same family, through its public API, as a
// yardstick) and plain TCP through PSOCKET (clean loopback only: TCP has no
// lossy path in user space).  Every end runs on a thread of its own that
// waits in poll on its own socket, the same for every transport.
//
// Printed for each: throughput of 1,300-byte framed messages, and the p50
// and p99 round trip of one such message; then the ratios against ENet and
// TCP measured in the same run.
//
// The capped path (BM_TransportsCapped): the relay is a bottleneck of
// 1,000,000 bytes per second each way with a 200 ms queue and 15 to 25 ms of
// delay each way. Reliable UDP and KCP run there as a channel runs them,
// each host under a sending limit of its own (SendPacer), and reliable UDP
// once more without it; each one's payload throughput is printed as a share
// of the cap beside ENet's, with the bottleneck's queue wait (p95) and the
// datagrams its queue overflowed.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <enet/enet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/socket_pairs.h"
#include "tests/transport/udp_impair_relay.h"
#include "transport/kcp_host.h"
#include "transport/rudp.h"
#include "transport/rudp_socket.h"
#include "transport/send_pacer.h"
#include "transport/socket.h"

namespace {

constexpr int kSize = 1300;
constexpr int kMessages = 20000;      // per throughput run, clean
constexpr int kLossMessages = 5000;   // per throughput run, with loss
constexpr int kRoundTrips = 2000;     // clean
constexpr int kLossRoundTrips = 600;  // with loss
constexpr uint32_t kRelaySeed = 1234;
// A sender keeps at most this many messages ahead of its receiver (ENet
// queues whatever it is given; the others refuse long before).
constexpr int kAhead = 256;
constexpr double kGiveUpSeconds = 60;
// The capped path.
constexpr uint64_t kCapRate = 1000000;  // bytes per second each way
constexpr int kCapQueueMs = 200;
constexpr int kCapMinDelayMs = 15, kCapMaxDelayMs = 25;
constexpr int kCapMessages = 8000;  // some 10 s at the cap
constexpr int kCapRoundTrips = 200;

// What the relay between the two ends does.
struct PathSpec {
    double loss = 0;
    uint64_t rate = 0;  // 0: no bottleneck, no delay
    bool paced = false; // each datagram host under a SendPacer of its own
};

using Clock = std::chrono::steady_clock;
using benchsock::loopback;

// One end of a connection, driven by its own thread.
struct End {
    virtual ~End() = default;
    // True when the message was taken for sending.
    virtual bool send(const uint8_t *m, int len) = 0;
    // True when a whole message was received (and dropped).
    virtual bool take() = 0;
    // The host's pass (timers, retransmissions, receiving).
    virtual void service() {}
    virtual int fd() = 0;
};

struct SocketEnd : End {
    PSOCKET *s = nullptr;
    bool send(const uint8_t *m, int len) override { return s->send_msg(m, len, 0) == len; }
    bool take() override { return benchsock::take_message(*s) > 0; }
};

struct TcpEnd : SocketEnd {
    int fd() override { return s->descriptor(); }
};

// What the reliable-UDP and KCP pairs do differently, by host class.
void pump(PHOST &h) { h.service(0); }
void pump(KCPHost &h) { h.pump(); }
int fd_of(PHOST &h) { return h.host->socket; }
int fd_of(KCPHost &h) { return h.descriptor(); }
uint16_t port_of(PHOST &h) { return ntohs(h.host->bound_port); }
uint16_t port_of(KCPHost &h) { return h.local_port(); }
uint32_t listener_id(PHOST &) { return 0; }
uint32_t listener_id(KCPHost &) { return KCP_LISTENER_CONV; }

template <class Host>
struct HostEnd : SocketEnd {
    Host *host = nullptr;
    void service() override { pump(*host); }
    int fd() override { return fd_of(*host); }
};

struct EnetEnd : End {
    ENetHost *host = nullptr;
    ENetPeer *peer = nullptr;
    int inbox = 0;
    bool send(const uint8_t *m, int len) override
    {
        ENetPacket *p = enet_packet_create(m, static_cast<size_t>(len), ENET_PACKET_FLAG_RELIABLE);
        if (enet_peer_send(peer, 0, p) != 0) {
            enet_packet_destroy(p);
            return false;
        }
        enet_host_flush(host);
        return true;
    }
    bool take() override
    {
        if (inbox == 0)
            return false;
        inbox--;
        return true;
    }
    void service() override
    {
        ENetEvent e;
        while (enet_host_service(host, &e, 0) > 0) {
            if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                inbox++;
                enet_packet_destroy(e.packet);
            }
        }
    }
    int fd() override { return static_cast<int>(host->socket); }
};

// A connected pair: end 0 and end 1, and whatever carries them.
struct Pair {
    virtual ~Pair() = default;
    End *end[2] = {nullptr, nullptr};
    std::optional<UdpImpairRelay> relay;
    void make_relay(sockaddr_in target, const PathSpec &path)
    {
        if (path.rate > 0)
            relay.emplace(target, path.loss, kCapMinDelayMs, kCapMaxDelayMs, kRelaySeed, path.rate, kCapQueueMs);
        else if (path.loss > 0)
            relay.emplace(target, path.loss, 0, 0, kRelaySeed);
    }
};

struct TcpPair : Pair {
    benchsock::TcpSockets tcp;
    TcpEnd e[2];
    TcpPair()
    {
        e[0].s = &tcp.tx;
        e[1].s = tcp.rx.get();
        end[0] = &e[0];
        end[1] = &e[1];
    }
};

// Two hosts of one datagram transport on 127.0.0.1, end 0 connected to
// end 1 (through the relay under loss).
template <class Host, class Socket>
struct DatagramPair : Pair {
    Host ha, hb;
    Socket listener, tx;
    std::unique_ptr<PSOCKET> rx;
    HostEnd<Host> e[2];
    SendPacer pacer_a, pacer_b;
    explicit DatagramPair(double loss) : DatagramPair(PathSpec{loss, 0, false}) {}
    explicit DatagramPair(const PathSpec &path)
    {
        sockaddr_in any = loopback();
        if (ha.open(reinterpret_cast<sockaddr *>(&any), sizeof any, 4) != 0 ||
            hb.open(reinterpret_cast<sockaddr *>(&any), sizeof any, 4) != 0)
            throw std::runtime_error("hosts do not open");
        if (path.paced) {
            ha.set_pacer(&pacer_a);
            hb.set_pacer(&pacer_b);
        }
        listener.open(&hb, AF_INET, SOCK_DGRAM, listener_id(hb));
        listener.listen(4);
        sockaddr_in to = loopback(port_of(hb));
        make_relay(to, path);
        if (relay)
            to = relay->address();
        tx.open(&ha, AF_INET, SOCK_DGRAM, 0);
        tx.connect(reinterpret_cast<sockaddr *>(&to), sizeof to);
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while ((!rx || tx.poll_connected() != 1) && Clock::now() < deadline) {
            pump(ha);
            pump(hb);
            if (!rx)
                rx.reset(listener.accept(nullptr, nullptr));
            ::poll(nullptr, 0, 1);
        }
        if (!rx || tx.poll_connected() != 1)
            throw std::runtime_error("the transport does not connect");
        e[0].s = &tx;
        e[0].host = &ha;
        e[1].s = rx.get();
        e[1].host = &hb;
        end[0] = &e[0];
        end[1] = &e[1];
    }
    ~DatagramPair() override
    {
        if (rx)
            rx->close();
        tx.close();
    }
};
using RudpPair = DatagramPair<PHOST, PSOCKET_UDP>;
using KcpPair = DatagramPair<KCPHost, PSOCKET_KCP>;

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
    EnetEnd e[2];
    explicit EnetPair(double loss) : EnetPair(PathSpec{loss, 0, false}) {}
    explicit EnetPair(const PathSpec &path)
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
        for (int i = 0; i < 20 && !e[1].host; i++) {
            server.port = free_udp_port();
            e[1].host = enet_host_create(&server, 1, 2, 0, 0);
        }
        e[0].host = enet_host_create(nullptr, 1, 2, 0, 0);
        if (!e[0].host || !e[1].host)
            throw std::runtime_error("ENet hosts do not open");
        ENetAddress to = server;
        make_relay(loopback(server.port), path);
        if (relay)
            to.port = ntohs(relay->address().sin_port);
        e[0].peer = enet_host_connect(e[0].host, &to, 2, 0);
        bool connected = false;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while ((!e[1].peer || !connected) && Clock::now() < deadline) {
            for (int side = 0; side < 2; side++) {
                ENetEvent ev;
                while (enet_host_service(e[side].host, &ev, 1) > 0)
                    if (ev.type == ENET_EVENT_TYPE_CONNECT) {
                        if (side == 1)
                            e[1].peer = ev.peer;
                        else
                            connected = true;
                    }
            }
        }
        if (!e[1].peer || !connected)
            throw std::runtime_error("ENet does not connect");
        end[0] = &e[0];
        end[1] = &e[1];
    }
    ~EnetPair() override
    {
        enet_peer_disconnect(e[0].peer, 0);
        for (int i = 0; i < 20; i++)
            for (EnetEnd &x : e)
                x.service();
        enet_host_destroy(e[0].host);
        enet_host_destroy(e[1].host);
    }
};

std::vector<uint8_t> frame()
{
    std::vector<uint8_t> m(kSize, 0x33);
    m[0] = kSize >> 8;
    m[1] = kSize & 0xFF;
    return m;
}

// Runs one step function per end, each on its own thread that services its
// end and then waits in poll (at most 1 ms) on its own socket, until a step
// says the run is over or the give-up time has passed.  False when it gave up.
template <class Step>
bool drive(Pair &p, Step step)
{
    std::atomic<bool> over{false}, gave_up{false};
    const auto deadline = Clock::now() + std::chrono::duration<double>(kGiveUpSeconds);
    auto body = [&](int side) {
        End &e = *p.end[side];
        while (!over) {
            e.service();
            if (step(side, e)) {
                over = true;
                break;
            }
            if (Clock::now() > deadline) {
                gave_up = true;
                over = true;
                break;
            }
            pollfd pf{e.fd(), POLLIN, 0};
            ::poll(&pf, 1, 1);
        }
    };
    std::thread t0(body, 0), t1(body, 1);
    t0.join();
    t1.join();
    return !gave_up;
}

// Seconds to move the messages from end 0 to end 1; -1 when it stalled.
double throughput_seconds(Pair &p, int messages)
{
    const std::vector<uint8_t> m = frame();
    std::atomic<int> received{0};
    int sent = 0;
    const auto t0 = Clock::now();
    const bool ok = drive(p, [&](int side, End &e) {
        if (side == 0) {
            while (sent < messages && sent - received < kAhead && e.send(m.data(), kSize))
                sent++;
            return false;
        }
        while (e.take())
            received++;
        return received == messages;
    });
    return ok ? std::chrono::duration<double>(Clock::now() - t0).count() : -1;
}

// Round trips of one message from end 0 to end 1 and back, one at a time;
// empty when it stalled.
std::vector<double> round_trips(Pair &p, int count)
{
    const std::vector<uint8_t> m = frame();
    std::vector<double> rtt;
    bool waiting = false;
    int echoes_due = 0;
    Clock::time_point sent_at;
    const bool ok = drive(p, [&](int side, End &e) {
        if (side == 1) {
            while (e.take())
                echoes_due++;
            while (echoes_due > 0 && e.send(m.data(), kSize))
                echoes_due--;
            return false;
        }
        if (waiting && e.take()) {
            rtt.push_back(std::chrono::duration<double>(Clock::now() - sent_at).count());
            waiting = false;
        }
        if (static_cast<int>(rtt.size()) == count)
            return true;
        if (!waiting && e.send(m.data(), kSize)) {
            sent_at = Clock::now();
            waiting = true;
            e.service();
        }
        return false;
    });
    if (!ok)
        rtt.clear();
    std::sort(rtt.begin(), rtt.end());
    return rtt;
}

struct Figures {
    double seconds = 0;
    double p50 = 0, p99 = 0;
    bool ok = false;
    double queue_p95_ms = 0;  // the relay's bottleneck, over the throughput run
    uint64_t overflowed = 0, queued = 0;
};

double percentile(const std::vector<double> &sorted, double q)
{
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
}

template <class P, class... Args>
Figures measure(int messages, int trips, Args... args)
{
    Figures f;
    P p(args...);
    f.seconds = throughput_seconds(p, messages);
    if (p.relay) {
        f.queue_p95_ms = p.relay->queue_wait_ms(0.95);
        f.overflowed = p.relay->overflowed();
        f.queued = p.relay->queued();
    }
    std::vector<double> r = round_trips(p, trips);
    f.ok = f.seconds > 0 && !r.empty();
    if (f.ok) {
        f.p50 = percentile(r, 0.50);
        f.p99 = percentile(r, 0.99);
    }
    return f;
}

void report(benchmark::State &state, const char *name, const Figures &f, int messages)
{
    state.counters[std::string(name) + "_MBps"] = static_cast<double>(messages) * kSize / f.seconds / 1e6;
    state.counters[std::string(name) + "_rtt_p50_ms"] = f.p50 * 1e3;
    state.counters[std::string(name) + "_rtt_p99_ms"] = f.p99 * 1e3;
}

void run(benchmark::State &state, double loss)
{
    const int messages = loss > 0 ? kLossMessages : kMessages;
    const int trips = loss > 0 ? kLossRoundTrips : kRoundTrips;
    Figures tcp, rudp, kcp, enet;
    for (auto _ : state) {
        tcp = measure<TcpPair>(messages, trips);
        rudp = measure<RudpPair>(messages, trips, loss);
        kcp = measure<KcpPair>(messages, trips, loss);
        enet = measure<EnetPair>(messages, trips, loss);
    }
    for (const Figures *f : {&tcp, &rudp, &kcp, &enet})
        if (!f->ok) {
            state.SkipWithError("a transport stalled");
            return;
        }
    report(state, "tcp", tcp, messages);
    report(state, "rudp", rudp, messages);
    report(state, "kcp", kcp, messages);
    report(state, "enet", enet, messages);
    // Throughput ratios: above 1 is faster than the reference.
    state.counters["rudp_to_enet_throughput"] = enet.seconds / rudp.seconds;
    state.counters["kcp_to_enet_throughput"] = enet.seconds / kcp.seconds;
    state.counters["rudp_to_tcp_throughput"] = tcp.seconds / rudp.seconds;
    state.counters["kcp_to_tcp_throughput"] = tcp.seconds / kcp.seconds;
    // Round-trip ratios: below 1 is quicker than the reference.
    state.counters["rudp_to_enet_p99"] = rudp.p99 / enet.p99;
    state.counters["kcp_to_enet_p99"] = kcp.p99 / enet.p99;
    state.counters["rudp_to_tcp_p50"] = rudp.p50 / tcp.p50;
    state.counters["kcp_to_tcp_p50"] = kcp.p50 / tcp.p50;
}

void BM_TransportsLoopback(benchmark::State &state) { run(state, 0.0); }
void BM_TransportsLoss5(benchmark::State &state) { run(state, 0.05); }
void BM_TransportsLoss20(benchmark::State &state) { run(state, 0.20); }

// The capped path: payload throughput as a share of the cap.
void BM_TransportsCapped(benchmark::State &state)
{
    const PathSpec paced{0, kCapRate, true}, plain{0, kCapRate, false};
    Figures rudp, rudp_plain, kcp, enet;
    for (auto _ : state) {
        rudp = measure<RudpPair>(kCapMessages, kCapRoundTrips, paced);
        rudp_plain = measure<RudpPair>(kCapMessages, kCapRoundTrips, plain);
        kcp = measure<KcpPair>(kCapMessages, kCapRoundTrips, paced);
        enet = measure<EnetPair>(kCapMessages, kCapRoundTrips, plain);
    }
    for (const Figures *f : {&rudp, &rudp_plain, &kcp, &enet})
        if (!f->ok) {
            state.SkipWithError("a transport stalled");
            return;
        }
    const std::pair<const char *, const Figures *> all[] = {
        {"rudp", &rudp}, {"rudp_unpaced", &rudp_plain}, {"kcp", &kcp}, {"enet", &enet}};
    for (const auto &[name, f] : all) {
        report(state, name, *f, kCapMessages);
        const std::string n = name;
        state.counters[n + "_cap_share"] = static_cast<double>(kCapMessages) * kSize / f->seconds / kCapRate;
        state.counters[n + "_queue_p95_ms"] = f->queue_p95_ms;
        state.counters[n + "_overflow_pct"] =
            f->queued + f->overflowed > 0 ? 100.0 * static_cast<double>(f->overflowed) /
                                                static_cast<double>(f->queued + f->overflowed)
                                          : 0;
    }
    state.counters["rudp_to_enet_throughput"] = enet.seconds / rudp.seconds;
    state.counters["rudp_to_enet_p99"] = rudp.p99 / enet.p99;
}

BENCHMARK(BM_TransportsLoopback)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TransportsLoss5)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TransportsLoss20)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TransportsCapped)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
