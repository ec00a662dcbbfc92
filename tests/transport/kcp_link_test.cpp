// Peer links over KCP: a station context and a client context in one
// process, each with its KCPHost on 127.0.0.1; the client links through
// link_connect_kcp, the station accepts through link_listen_kcp; handshake,
// stream parameters, buffer maps, and requested blocks fetched
// byte-identical (large ones as continuations sized by the KCP socket).
#include <gtest/gtest.h>

#include "engine/links_harness.h"
#include "transport/kcp_host.h"

using namespace links_test;

namespace {

// Runs a serving peer and a downloading peer on one thread, each with its own UDP host, and moves
// them only from inside the fixture's run loop. The setup stores 110 blocks on the station. The
// test then connects a link, waits for the join and the station's map, marks 24 blocks as wanted
// from that link, sends the request map and compares what arrives with the station's copies.
constexpr uint32_t kChannel = 0x00ABCDEF;

struct KcpLinkPair : ::testing::Test {
    // Members are destroyed last to first, so the hosts must stay declared above the peers.
    KCPHost station_host, client_host;  // outlive the peers' links
    Peer station, client;
    PLINK *kcp_listener = nullptr;
    uint32_t w0 = 0;

    void SetUp() override
    {
        clock_set_unsynced(0);
        init_peer(station, kRoleOrigin, 0x10, kChannel);
        init_peer(client, kRoleClient, 0x30, kChannel);
        ASSERT_TRUE(listen_peer(station, link_accept_serve));
        ASSERT_TRUE(listen_peer(client, link_accept_download));
        // Each KCP host on the UDP port of the same number as its peer's TCP
        // listener, where the peer's dial description points.
        for (Peer *p : {&station, &client}) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = ip_of("127.0.0.1");
            // TCP and UDP ports are separate spaces, so this number can be bound although the TCP
            // listener uses it.
            a.sin_port = htons(p->port);
            KCPHost *h = p == &station ? &station_host : &client_host;
            ASSERT_EQ(h->open(reinterpret_cast<sockaddr *>(&a), sizeof a, 0), 0);
        }
        station.ch->kcp_host = &station_host;
        client.ch->kcp_host = &client_host;
        kcp_listener = link_listen_kcp(station.ch, "127.0.0.1", station.port, 1);
        ASSERT_NE(kcp_listener, nullptr);
        EXPECT_EQ(kcp_listener->socket->protocol(), PSOCK_PROTO_KCP);
        kcp_listener->handler = link_accept_serve;

        // The blocks run from 40 steps of 500 behind the clock to 69 ahead of it (110 - 40 - 1).
        w0 = clock_now() / 500 - 40;
        station_ring(station, w0);
        const uint32_t pattern[] = {500, 1300, 1301, 3000, 20000, 0, 64000, 777};
        for (uint32_t i = 0; i < 110; i++) {
            const uint32_t size = pattern[i % 8];
            uint8_t *m = make_block(w0 + i, payload_for(w0 + i, size));
            ASSERT_EQ(blk_store(nullptr, station.ch, m), 0);
            if (size == 0)
                std::free(m);
        }
    }
    void TearDown() override { link_free(kcp_listener); }

    template <typename Cond>
    bool run(Cond cond)
    {
        // Each round pauses about 1 ms, so a condition that stays false fails after 20 s or more.
        for (int i = 0; i < 20000; i++) {
            station_host.pump();
            client_host.pump();
            turn(client);
            turn(station);
            kcp_listener->handler(kcp_listener, station.ch, nullptr);
            if (cond())
                return true;
            ::poll(nullptr, 0, 1);
        }
        return cond();
    }
};

TEST_F(KcpLinkPair, JoinsAndFetchesOverKcp)
{
    const PPEERINFO d = dial_info(station);
    PLINK *cl = link_connect_kcp(client.ch, &d, 0, 0, 1);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(cl->socket->protocol(), PSOCK_PROTO_KCP);
    // The handler is in place before the link is attached, so no turn finds the link without it.
    cl->handler = link_step_download;
    link_attach(client.ch, cl);
    ASSERT_TRUE(run([&] {
        return client.ch->ring_length == 112 && link_is_joined(cl->state) && cl->peer_map_length == 112;
    }));

    const uint32_t wc = client.ch->window_start;
    std::vector<uint32_t> wanted;
    cl->request_map.assign(112, 0);
    // 24 blocks in a row cover the eight sizes of the pattern three times, wherever the window
    // starts. The request map is indexed by distance from the window start, the channel's arrays
    // by slot.
    for (uint32_t b = wc; b < wc + 24; b++) {
        cl->request_map[b - wc] = 0x80;
        client.ch->requester[blk_slot(client.ch, b)] = cl;
        client.ch->status[blk_slot(client.ch, b)] = 10;
        wanted.push_back(b);
    }
    cl->assign_base = wc;
    ASSERT_EQ(peer_send_request_map(cl, client.ch), 0);
    ASSERT_TRUE(run([&] {
        for (uint32_t b : wanted)
            if (!(client.ch->status[blk_slot(client.ch, b)] & kBlkHeld))
                return false;
        return true;
    }));
    for (uint32_t b : wanted) {
        const PBLOCK &got = client.ch->blocks[blk_slot(client.ch, b)];
        const PBLOCK &have = station.ch->blocks[blk_slot(station.ch, b)];
        // Equal lengths must be settled first, as the compare below reads the station's length
        // from both buffers. Empty blocks are checked by length alone.
        ASSERT_EQ(got.payload_length, have.payload_length) << b;
        if (have.payload_length) {
            EXPECT_EQ(std::memcmp(got.stored + 13, have.stored + 13, have.payload_length), 0) << b;
        }
    }
}

}  // namespace
