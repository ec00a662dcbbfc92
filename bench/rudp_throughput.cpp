// Reliable-UDP loopback throughput through PSOCKET_UDP, reported as a ratio
// to plain TCP loopback through PSOCKET measured in the same run.  Both move
// the same number of 1,300-byte framed messages, one thread driving both ends.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/rudp_socket.h"
#include "transport/socket.h"

namespace {

constexpr int kMessages = 4000;
constexpr int kSize = 1300;

sockaddr_in loopback()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::vector<uint8_t> frame()
{
    std::vector<uint8_t> m(kSize, 0x33);
    m[0] = kSize >> 8;
    m[1] = kSize & 0xFF;
    return m;
}

// Moves the messages from one socket to the other; seconds taken.
template <class Pump>
double transfer(PSOCKET &tx, PSOCKET &rx, Pump pump)
{
    std::vector<uint8_t> m = frame();
    int sent = 0, got = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (got < kMessages) {
        while (sent < kMessages && tx.send_msg(m.data(), kSize, 0) == kSize)
            sent++;
        pump();
        for (;;) {
            uint8_t *msg = nullptr;
            int r = rx.recv_msg(&msg);
            if (r <= 0)
                break;
            std::free(msg);
            got++;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double tcp_seconds()
{
    PSOCKET listener, tx;
    listener.open(nullptr, AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback();
    listener.bind(reinterpret_cast<sockaddr *>(&a), sizeof a);
    listener.listen(4);
    socklen_t al = sizeof a;
    listener.local_address(reinterpret_cast<sockaddr *>(&a), &al);
    tx.open(nullptr, AF_INET, SOCK_STREAM, 0);
    tx.connect(reinterpret_cast<sockaddr *>(&a), sizeof a);
    PSOCKET *rx = nullptr;
    while (!rx || tx.poll_connected() != 1) {
        if (!rx)
            rx = listener.accept(nullptr, nullptr);
        usleep(100);
    }
    double s = transfer(tx, *rx, [] {});
    rx->close();
    delete rx;
    tx.close();
    listener.close();
    return s;
}

double rudp_seconds()
{
    PHOST ha, hb;
    sockaddr_in a = loopback();
    ha.open(reinterpret_cast<sockaddr *>(&a), sizeof a, 4);
    hb.open(reinterpret_cast<sockaddr *>(&a), sizeof a, 4);
    PSOCKET_UDP listener, tx;
    listener.open(&hb, AF_INET, SOCK_DGRAM, 0);
    listener.listen(4);
    tx.open(&ha, AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    socklen_t tl = sizeof to;
    listener.local_address(reinterpret_cast<sockaddr *>(&to), &tl);
    tx.connect(reinterpret_cast<sockaddr *>(&to), sizeof to);
    PSOCKET *rx = nullptr;
    while (!rx || tx.poll_connected() != 1) {
        ha.service(0);
        hb.service(1);
        if (!rx)
            rx = listener.accept(nullptr, nullptr);
    }
    double s = transfer(tx, *rx, [&] {
        ha.service(0);
        hb.service(0);
    });
    rx->close();
    delete rx;
    tx.close();
    ha.close();
    hb.close();
    return s;
}

void BM_RudpVersusTcpLoopback(benchmark::State &state)
{
    double tcp = 0, rudp = 0;
    for (auto _ : state) {
        tcp += tcp_seconds();
        rudp += rudp_seconds();
    }
    double bytes = static_cast<double>(kMessages) * kSize * static_cast<double>(state.iterations());
    state.counters["tcp_MBps"] = bytes / tcp / 1e6;
    state.counters["rudp_MBps"] = bytes / rudp / 1e6;
    state.counters["rudp_to_tcp"] = tcp / rudp;  // throughput ratio
}

BENCHMARK(BM_RudpVersusTcpLoopback)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
