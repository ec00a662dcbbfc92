// A station context and a client context in one process, linked over
// loopback TCP: handshake, stream parameters, buffer maps both ways, and
// every requested block fetched byte-identical (large ones as type-62
// continuations).
#include <gtest/gtest.h>

#include "links_harness.h"
#include "transport/rudp.h"

using namespace links_test;

namespace {

constexpr uint32_t kChannel = 0x00ABCDEF;

struct LoopbackPair : ::testing::Test {
    Peer station, client;
    uint32_t w0 = 0;
    std::vector<uint32_t> sizes;

    void SetUp() override
    {
        clock_set_unsynced(0);
        init_peer(station, kRoleOrigin, 0x10, kChannel);
        init_peer(client, kRoleClient, 0x30, kChannel);
        ASSERT_TRUE(listen_peer(station, link_accept_serve));
        ASSERT_TRUE(listen_peer(client, link_accept_download));
        // The station's window starts 40 blocks before the client's will.
        w0 = clock_now() / 500 - 40;
        station_ring(station, w0);
        // Sizes: small, exactly one frame, one byte over, several frames,
        // many frames, an empty block.
        const uint32_t pattern[] = {500, 1427, 1428, 3000, 20000, 0, 64000, 777};
        for (uint32_t i = 0; i < 110; i++) {
            const uint32_t size = pattern[i % 8];
            sizes.push_back(size);
            uint8_t* m = make_block(w0 + i, payload_for(w0 + i, size));
            ASSERT_EQ(blk_store(nullptr, station.ch, m), 0);
            if (size == 0)
                std::free(m);  // an empty block stays with its maker
        }
    }

    PLINK* connect_client()
    {
        const PPEERINFO d = dial_info(station);
        PLINK* l = link_connect_tcp(client.ch, &d, 1);
        if (!l)
            return nullptr;
        l->handler = link_step_download;
        link_attach(client.ch, l);
        return l;
    }
};

TEST_F(LoopbackPair, JoinsAndFetchesEveryRequestedBlock)
{
    PLINK* cl = connect_client();
    ASSERT_NE(cl, nullptr);

    // Handshake, stream parameters and buffer maps both ways.
    ASSERT_TRUE(run_until(client, station, [&] {
        PLINK* sl = first_link(station);
        return client.ch->ring_length == 112 && link_is_joined(cl->state) && sl &&
               link_is_joined(sl->state) && cl->peer_map_length == 112 && sl->peer_map_length == 112;
    }));
    PLINK* sl = first_link(station);
    EXPECT_EQ(cl->peer_version, 655u);
    EXPECT_EQ(cl->peer_role, 1u);  // the station's flag byte says origin
    EXPECT_EQ(std::memcmp(cl->peer.peer_id, station.local->peer_id, 8), 0);
    EXPECT_EQ(sl->peer_role, 2u);
    EXPECT_EQ(sl->peer_version, 655u);
    EXPECT_EQ(std::memcmp(sl->peer_user_id, client.local->user_id, 8), 0);
    EXPECT_EQ(client.ch->stream.block_time, 500u);
    EXPECT_EQ(client.ch->stream.header_length, 28u);
    EXPECT_EQ(std::memcmp(client.ch->stream.header, station.ch->stream.header, 28), 0);
    EXPECT_EQ(cl->peer_window_start, station.ch->window_start);
    EXPECT_EQ(sl->peer_window_start, client.ch->window_start);
    // The client's view of the station's map shows what the station holds.
    const uint32_t wc = client.ch->window_start;
    ASSERT_GT(w0 + 110, wc);
    for (uint32_t b = wc; b < w0 + 110; b++)
        EXPECT_TRUE(cl->peer_map[b - cl->peer_window_start] & kBlkHeld) << b;

    // Ask for the 45 held blocks that both windows share, as the scheduler would.
    std::vector<uint32_t> wanted;
    cl->request_map.assign(client.ch->ring_length, 0);
    for (uint32_t b = wc; b < w0 + 110 && wanted.size() < 45; b++) {
        const uint32_t off = b - wc;
        cl->request_map[off] = 0x80;
        const uint32_t slot = blk_slot(client.ch, b);
        client.ch->requester[slot] = cl;
        client.ch->status[slot] = 10;
        wanted.push_back(b);
    }
    cl->assign_base = wc;
    ASSERT_EQ(peer_send_request_map(cl, client.ch), 0);

    ASSERT_TRUE(run_until(client, station, [&] {
        for (uint32_t b : wanted)
            if (!(client.ch->status[blk_slot(client.ch, b)] & kBlkHeld))
                return false;
        return true;
    }));
    int fragmented = 0;
    for (uint32_t b : wanted) {
        const PBLOCK& got = client.ch->blocks[blk_slot(client.ch, b)];
        const PBLOCK& have = station.ch->blocks[blk_slot(station.ch, b)];
        ASSERT_EQ(got.payload_length, have.payload_length) << b;
        if (have.payload_length == 0)
            continue;
        ASSERT_NE(got.stored, nullptr);
        EXPECT_EQ(wire_get32(got.stored + 4), b);
        EXPECT_EQ(std::memcmp(got.stored + 13, have.stored + 13, have.payload_length), 0) << b;
        if (have.payload_length > 1427)
            fragmented++;
    }
    EXPECT_GT(fragmented, 10);
    EXPECT_EQ(client.ch->stores_first_fragment, fragmented);
    EXPECT_TRUE(sl->request_queue.empty());
    EXPECT_GT(sl->sent_total, 0u);
    EXPECT_EQ(client.ch->fill, uint32_t(wanted.size()));
}

TEST_F(LoopbackPair, JoinsAndFetchesOverReliableUdp)
{
    ASSERT_TRUE(listen_peer_udp(station, link_accept_serve));
    ASSERT_TRUE(listen_peer_udp(client, link_accept_download));
    const PPEERINFO d = dial_info(station);
    PLINK* cl = link_connect_udp_direct(client.ch, &d, 1);
    ASSERT_NE(cl, nullptr);
    cl->handler = link_step_download;
    link_attach(client.ch, cl);
    ASSERT_TRUE(run_until(client, station, [&] {
        return client.ch->ring_length == 112 && link_is_joined(cl->state) && cl->peer_map_length == 112;
    }));
    EXPECT_EQ(cl->socket->protocol(), PSOCK_PROTO_RUDP);
    const uint32_t wc = client.ch->window_start;
    std::vector<uint32_t> wanted;
    cl->request_map.assign(112, 0);
    for (uint32_t b = wc; b < wc + 16; b++) {
        cl->request_map[b - wc] = 0x80;
        client.ch->requester[blk_slot(client.ch, b)] = cl;
        client.ch->status[blk_slot(client.ch, b)] = 10;
        wanted.push_back(b);
    }
    cl->assign_base = wc;
    ASSERT_EQ(peer_send_request_map(cl, client.ch), 0);
    ASSERT_TRUE(run_until(client, station, [&] {
        for (uint32_t b : wanted)
            if (!(client.ch->status[blk_slot(client.ch, b)] & kBlkHeld))
                return false;
        return true;
    }));
    for (uint32_t b : wanted) {
        const PBLOCK& got = client.ch->blocks[blk_slot(client.ch, b)];
        const PBLOCK& have = station.ch->blocks[blk_slot(station.ch, b)];
        ASSERT_EQ(got.payload_length, have.payload_length) << b;
        if (have.payload_length) {
            EXPECT_EQ(std::memcmp(got.stored + 13, have.stored + 13, have.payload_length), 0) << b;
        }
    }
}

// The channel's answer to its reliable-UDP host on a relay request: the
// sender must be a current link on any transport (by address, as a TCP or
// KCP link has other ports), the target a current link at exactly the
// requested address.
TEST_F(LoopbackPair, RelayRequestsAreAllowedOnlyBetweenCurrentLinks)
{
    ASSERT_TRUE(listen_peer_udp(station, link_accept_serve));
    ASSERT_TRUE(listen_peer_udp(client, link_accept_download));
    link_guard_relay(station.ch);
    EXPECT_EQ(station.ch->rudp_host->host->relay_allowed, &link_relay_allowed);
    const uint32_t lo = ip_of("127.0.0.1"), other = ip_of("10.1.2.3");
    const uint16_t client_port = htons(client.port);
    // No links yet: nothing is allowed.
    EXPECT_FALSE(link_relay_allowed(station.ch, lo, htons(9), lo, client_port));

    const PPEERINFO d = dial_info(station);
    PLINK* cl = link_connect_udp_direct(client.ch, &d, 1);
    ASSERT_NE(cl, nullptr);
    cl->handler = link_step_download;
    link_attach(client.ch, cl);
    ASSERT_TRUE(run_until(client, station, [&] { return link_is_joined(cl->state); }));

    const struct {
        uint32_t origin_ip;
        uint32_t target_ip;
        uint16_t target_port;
        bool allowed;
    } cases[] = {
        {lo, lo, client_port, true},
        {other, lo, client_port, false},
        {lo, lo, htons(uint16_t(client.port + 1)), false},
        {lo, other, client_port, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(link_relay_allowed(station.ch, c.origin_ip, htons(9), c.target_ip, c.target_port), c.allowed)
            << std::hex << c.origin_ip << " -> " << c.target_ip << ":" << ntohs(c.target_port);
}

TEST_F(LoopbackPair, WrongChannelIsRefused)
{
    client.ch->channel_id = kChannel + 1;
    PLINK* cl = connect_client();
    ASSERT_NE(cl, nullptr);
    // The station refuses the hello (reason 2) and drops the link; the client
    // drops its link on the refusal.
    EXPECT_TRUE(run_until(client, station, [&] {
        return list_count(&client.ch->links) == 0 && list_count(&station.ch->links) == 0;
    }));
}

TEST_F(LoopbackPair, ClientAcceptsAnIncomingPeerAndServesIt)
{
    // A second client links to the first one, which serves it from its ring.
    PLINK* cl = connect_client();
    ASSERT_NE(cl, nullptr);
    ASSERT_TRUE(run_until(client, station, [&] { return client.ch->ring_length == 112 && cl->peer_map_length; }));
    const uint32_t wc = client.ch->window_start;
    const uint32_t b = wc + 3;
    ASSERT_EQ(blk_store(nullptr, client.ch, make_block(b, payload_for(b, 5000))), 0);

    Peer other;
    init_peer(other, kRoleClient, 0x50, kChannel);
    ASSERT_TRUE(listen_peer(other, link_accept_download));
    const PPEERINFO d = dial_info(client);
    PLINK* ol = link_connect_tcp(other.ch, &d, 1);
    ASSERT_NE(ol, nullptr);
    ol->handler = link_step_download;
    link_attach(other.ch, ol);
    ASSERT_TRUE(run_until(other, client, [&] {
        turn(station);
        return other.ch->ring_length == 112 && ol->peer_map_length == 112;
    }));
    EXPECT_EQ(ol->peer_role, 2u);
    const uint32_t slot = blk_slot(other.ch, b);
    ASSERT_TRUE(blk_in_window(other.ch, b));
    ol->request_map.assign(112, 0);
    ol->request_map[b - other.ch->window_start] = 0x80;
    ol->assign_base = other.ch->window_start;
    other.ch->requester[slot] = ol;
    other.ch->status[slot] = 5;
    ASSERT_EQ(peer_send_request_map(ol, other.ch), 0);
    ASSERT_TRUE(run_until(other, client, [&] { return (other.ch->status[slot] & kBlkHeld) != 0; }));
    const PBLOCK& got = other.ch->blocks[slot];
    ASSERT_EQ(got.payload_length, 5000u);
    const auto want = payload_for(b, 5000);
    EXPECT_EQ(std::memcmp(got.stored + 13, want.data(), 5000), 0);
    other.teardown();
}

TEST_F(LoopbackPair, DialledClientWhoseStreamIsUnknownKeepsTheLink)
{
    // A client that has the stream dials one that is only starting: the
    // fresh one accepts, sends its peer list (no buffer map yet), asks for
    // the stream with a join and then joins the link with its buffer map.
    PLINK* cl = connect_client();
    ASSERT_NE(cl, nullptr);
    ASSERT_TRUE(run_until(client, station, [&] { return client.ch->ring_length == 112 && cl->peer_map_length; }));

    Peer fresh;
    init_peer(fresh, kRoleClient, 0x50, kChannel);
    ASSERT_TRUE(listen_peer(fresh, link_accept_download));
    const PPEERINFO d = dial_info(fresh);
    PLINK* dl = link_connect_tcp(client.ch, &d, 1);
    ASSERT_NE(dl, nullptr);
    dl->handler = link_step_download;
    link_attach(client.ch, dl);
    const auto linked = [&] {
        for (PLISTNODE* n = client.ch->links.first; n; n = n->next)
            if (n->data == dl)
                return true;
        return false;
    };
    ASSERT_TRUE(run_until(client, fresh, [&] {
        turn(station);
        return !linked() || (fresh.ch->ring_length == 112 && link_is_joined(dl->state));
    }));
    ASSERT_TRUE(linked());
    EXPECT_EQ(dl->peer_map_length, 112u);
    PLINK* fl = first_link(fresh);
    ASSERT_NE(fl, nullptr);
    EXPECT_TRUE(link_is_joined(fl->state));
    fresh.teardown();
}

}  // namespace
