// Peer links: blocks per second and MB/s from a station context to a client
// context over one loopback TCP link (handshake done, the client requesting
// as the scheduler would), as a ratio to plain framed TCP loopback through
// PSOCKET moving the same bytes in the same run; and the cost of one engine
// loop turn of a station with 0 and 50 idle joined links.
#include <benchmark/benchmark.h>

#include <chrono>

#include "tests/engine/links_harness.h"

using namespace links_test;

namespace {

constexpr uint32_t kChannel = 0x00ABCDEF;
constexpr uint32_t kBlocks = 45;
constexpr size_t kBlockSize = 20000;
// A transfer that takes longer has stalled: the benchmark stops with an error.
constexpr double kGiveUpSeconds = 10;

struct LinkedPair {
    Peer station, client;
    PLINK* cl = nullptr;
    uint32_t w0 = 0;

    bool setup()
    {
        clock_set_unsynced(0);
        init_peer(station, kRoleOrigin, 0x10, kChannel);
        init_peer(client, kRoleClient, 0x30, kChannel);
        if (!listen_peer(station, link_accept_serve) || !listen_peer(client, link_accept_download))
            return false;
        w0 = clock_now() / 500 - 40;
        station_ring(station, w0);
        for (uint32_t i = 0; i < 110; i++)
            blk_store(nullptr, station.ch, make_block(w0 + i, payload_for(w0 + i, kBlockSize)));
        const PPEERINFO d = dial_info(station);
        cl = link_connect_tcp(client.ch, &d, 1);
        if (!cl)
            return false;
        cl->handler = link_step_download;
        link_attach(client.ch, cl);
        return run_until(client, station, [&] {
            PLINK* sl = first_link(station);
            return client.ch->ring_length == 112 && sl && link_is_joined(sl->state) && cl->peer_map_length == 112;
        });
    }

    // Requests kBlocks held blocks and runs both loops until all arrived;
    // the seconds that took, or -1 when they had not all arrived in 10 s or
    // any was refused.
    double fetch()
    {
        const uint32_t wc = client.ch->window_start;
        cl->request_map.assign(client.ch->ring_length, 0);
        std::vector<uint32_t> slots;
        for (uint32_t b = wc; b < wc + kBlocks; b++) {
            const uint32_t slot = blk_slot(client.ch, b);
            PBLOCK& blk = client.ch->blocks[slot];
            std::free(blk.stored);
            blk = PBLOCK{};
            if (client.ch->status[slot] & kBlkHeld)
                client.ch->fill--;
            client.ch->status[slot] = 10;
            client.ch->requester[slot] = cl;
            cl->request_map[b - wc] = 0x80;
            slots.push_back(slot);
        }
        cl->assign_base = wc;
        // The station holds the client's last buffer map, which shows the
        // blocks of the last transfer held: a request for a block the peer's
        // map shows held is refused, not sent. So the client first tells
        // the station what it now lacks, as its own map would once due.
        if (peer_send_buffer_map(cl, client.ch) < 0)
            return -1;
        cl->map_window = client.ch->window_start;
        cl->map_fill = client.ch->fill;
        cl->map_new_blocks = 0;
        const int32_t refused = client.ch->stores_refused;
        const uint64_t sent = first_link(station)->sent_total;
        const auto t0 = std::chrono::steady_clock::now();
        peer_send_request_map(cl, client.ch);
        for (;;) {
            turn(station);
            turn(client);
            bool done = true;
            for (uint32_t s : slots)
                done = done && (client.ch->status[s] & kBlkHeld);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // Every block came through the station link's send pump: none
            // was refused, and the link sent at least their bytes.
            if (done)
                return client.ch->stores_refused == refused &&
                               first_link(station)->sent_total - sent >= uint64_t(kBlocks) * kBlockSize
                           ? took
                           : -1;
            if (took > kGiveUpSeconds)
                return -1;
        }
    }
};

// The same bytes in 1,440-byte frames over PSOCKET, one thread driving both
// ends; the seconds that took, or -1 when it stalled.
double raw_tcp_seconds(size_t bytes)
{
    PSOCKET listener, tx;
    listener.open(nullptr, AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener.bind(reinterpret_cast<sockaddr*>(&a), sizeof a);
    listener.listen(4);
    socklen_t al = sizeof a;
    listener.local_address(reinterpret_cast<sockaddr*>(&a), &al);
    tx.open(nullptr, AF_INET, SOCK_STREAM, 0);
    tx.connect(reinterpret_cast<sockaddr*>(&a), sizeof a);
    using Clock = std::chrono::steady_clock;
    const auto seconds_since = [](Clock::time_point t) {
        return std::chrono::duration<double>(Clock::now() - t).count();
    };
    PSOCKET* rx = nullptr;
    bool connected = false;
    const auto t_open = Clock::now();
    while (!connected && seconds_since(t_open) < kGiveUpSeconds) {
        if (!rx)
            rx = listener.accept(nullptr, nullptr);
        connected = rx && tx.poll_connected() == 1;
        if (!connected)
            usleep(100);
    }
    double s = -1;
    if (connected) {
        std::vector<uint8_t> m(1440, 0x5A);
        m[0] = 1440 >> 8;
        m[1] = 1440 & 0xFF;
        const size_t frames = (bytes + 1426) / 1427;
        size_t sent = 0, got = 0;
        const auto t0 = Clock::now();
        while (got < frames && seconds_since(t0) < kGiveUpSeconds) {
            if (sent < frames && tx.send_msg(m.data(), 1440, 0) == 1440)
                sent++;
            uint8_t* msg = nullptr;
            if (rx->recv_msg(&msg) > 0) {
                std::free(msg);
                got++;
            }
        }
        if (got == frames)
            s = seconds_since(t0);
    }
    if (rx) {
        rx->close();
        delete rx;
    }
    tx.close();
    listener.close();
    return s;
}

void BM_BlocksOverOneTcpLink(benchmark::State& state)
{
    LinkedPair pair;
    if (!pair.setup()) {
        state.SkipWithError("link set-up failed");
        return;
    }
    double link = 0, raw = 0;
    for (auto _ : state) {
        const double l = pair.fetch(), r = l < 0 ? -1 : raw_tcp_seconds(kBlocks * kBlockSize);
        if (l < 0 || r < 0) {
            state.SkipWithError(l < 0 ? "the blocks did not arrive over the link" : "plain TCP stalled");
            break;
        }
        link += l;
        raw += r;
    }
    if (state.error_occurred())
        return;
    const double n = double(state.iterations());
    state.counters["blocks_per_s"] = kBlocks * n / link;
    state.counters["link_MBps"] = kBlocks * kBlockSize * n / link / 1e6;
    state.counters["raw_tcp_MBps"] = kBlocks * kBlockSize * n / raw / 1e6;
    state.counters["link_to_raw_tcp"] = raw / link;
}
BENCHMARK(BM_BlocksOverOneTcpLink)->Unit(benchmark::kMillisecond)->Iterations(20);

// A station with N joined links that carry no traffic: the cost of one turn.
void BM_IdleStationTurn(benchmark::State& state)
{
    const int n = int(state.range(0));
    Peer station;
    init_peer(station, kRoleOrigin, 0x10, kChannel);
    if (!listen_peer(station, link_accept_serve)) {
        state.SkipWithError("listen failed");
        return;
    }
    station_ring(station, clock_now() / 500 - 40);
    std::vector<std::unique_ptr<RawPeer>> peers;
    const uint8_t to_station = mask_for(station.port);
    for (int i = 0; i < n; i++) {
        auto r = std::make_unique<RawPeer>();
        if (!r->connect_to(station.port)) {
            state.SkipWithError("connect failed");
            return;
        }
        std::vector<uint8_t> hello(54, 0);
        wire_put_head(hello.data(), 54, 1, 5);
        wire_put32(hello.data() + 4, kChannel);
        hello[8] = uint8_t(i + 1);
        hello[9] = uint8_t((i + 1) >> 8);
        wire_put16(hello.data() + 36, 655);
        hello[46] = 2;
        r->send_scrambled(hello, to_station);
        peers.push_back(std::move(r));
        turn(station);  // accept it (the listen backlog is 10)
    }
    auto joined_links = [&] {
        int joined = 0;
        chan_for_each_link(station.ch, [&](PLINK* l) {
            joined += link_is_joined(l->state);
            return true;
        });
        return joined;
    };
    for (int i = 0; i < 5000 && joined_links() < n; i++) {
        turn(station);
        ::poll(nullptr, 0, 1);
    }
    const int joined = joined_links();
    if (joined != n) {
        state.SkipWithError("links did not join");
        return;
    }
    for (int i = 0; i < 20; i++)
        turn(station);  // first status queries and maps out of the way
    for (auto _ : state)
        turn(station);
    state.counters["links"] = n;
    state.counters["turns_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IdleStationTurn)->Arg(0)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
