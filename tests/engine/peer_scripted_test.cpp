// A scripted peer on a raw TCP socket speaks to a station and to a client
// with byte arrays written by hand from the message tables (not with the
// project's builders), scrambled as the links scramble them.
#include <gtest/gtest.h>

#include "links_harness.h"

using namespace links_test;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kChannel = 0x00ABCDEF;

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Hello or join head of the scripted peer: peer id 51..58, 127.0.0.1:40001
// both ways, NAT word 0x0013, version 655.
Bytes script_head(uint8_t type, uint16_t len)
{
    return cat({{uint8_t(len >> 8), uint8_t(len), 1, type}, be32(kChannel),
                {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58},
                {127, 0, 0, 1, 0x9C, 0x41, 127, 0, 0, 1, 0x9C, 0x41, 0x00, 0x13, 0, 0, 0, 0, 0, 0, 0x02, 0x8F}});
}

struct ScriptedVsStation : ::testing::Test {
    Peer station;
    RawPeer raw;
    uint32_t w0 = 0;
    uint8_t to_station = 0;  // mask of what we send
    uint8_t from_station = 0;

    void SetUp() override
    {
        clock_set_unsynced(0);
        init_peer(station, kRoleOrigin, 0x10, kChannel);
        ASSERT_TRUE(listen_peer(station, link_accept_serve));
        w0 = clock_now() / 500 - 10;
        station_ring(station, w0);
        const uint32_t sizes[] = {3000, 0, 100};
        for (uint32_t i = 0; i < 3; i++) {
            uint8_t* m = make_block(w0 + i, payload_for(w0 + i, sizes[i]));
            ASSERT_EQ(blk_store(nullptr, station.ch, m), 0);
            if (sizes[i] == 0)
                std::free(m);
        }
        to_station = mask_for(station.port);
        from_station = mask_for(40001);
        ASSERT_TRUE(raw.connect_to(station.port));
    }
    // The next frame of the station (unscrambled) other than periodic ones.
    Bytes next(std::initializer_list<uint8_t> skip = {kMsgBufferMap, kMsgStatusQuery, kMsgPeerList})
    {
        for (int i = 0; i < 20; i++) {
            Bytes f = unscramble(raw.recv_frame([&] { turn(station); }), from_station);
            if (f.size() < 4 || std::find(skip.begin(), skip.end(), f[3]) == skip.end())
                return f;
        }
        return {};
    }
};

TEST_F(ScriptedVsStation, HandshakeStreamInfoAndBlocks)
{
    Bytes hello = cat({script_head(5, 54), {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 2, 0, 0, 0, 0, 0, 0, 0}});
    ASSERT_TRUE(raw.send_scrambled(hello, to_station));

    // Accept: version 655, 9, flag byte 0x80 over the channel id, station id.
    EXPECT_EQ(next({}), (Bytes{0x00, 0x14, 0x01, 0x01, 0x02, 0x8F, 0x00, 0x09, 0x80, 0xAB, 0xCD, 0xEF,
                               0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));
    // Buffer map, format 2: three held slots from the window start.
    Bytes map = next({});
    ASSERT_EQ(map.size(), 62u);
    EXPECT_EQ(Bytes(map.begin(), map.begin() + 16), cat({{0x00, 0x3E, 0x02, 0x29}, be32(kChannel), be32(w0),
                                                          {0, 0, 0, 1}}));
    EXPECT_EQ(Bytes(map.begin() + 28, map.begin() + 34), (Bytes{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(map[34], 0x54);
    EXPECT_EQ(map[35], 0x00);
    PLINK* sl = first_link(station);
    ASSERT_NE(sl, nullptr);
    EXPECT_EQ(sl->state, kLinkStateJoined);
    EXPECT_EQ(sl->peer_role, 2u);
    EXPECT_EQ(sl->peer.internal_port, htons(40001));

    // Status query, at once.
    EXPECT_EQ(next({kMsgBufferMap}), (Bytes{0x00, 0x04, 0x01, 0x2A}));

    // Join: stream info and a buffer map.
    Bytes join = cat({script_head(28, 54), Bytes(16, 0x33)});
    ASSERT_TRUE(raw.send_scrambled(join, to_station));
    Bytes info = next({kMsgStatusQuery});
    EXPECT_EQ(info, cat({{0x00, 0x38, 0x01, 0x1D, 0, 0, 0, 11, 0x00, 0x0F, 0x42, 0x40, 0, 0, 0xEA, 0x60,
                          0, 0, 0x01, 0xF4, 0, 100, 0, 112},
                         be32(w0),
                         Bytes(station.ch->stream.header, station.ch->stream.header + 28)}));
    EXPECT_EQ(next({kMsgStatusQuery}).size(), 62u);

    // Our own buffer map (nothing held), then a request map for the three
    // held blocks and one the station lacks (offset 50).
    Bytes ours = cat({{0x00, 0x3E, 0x02, 0x29}, be32(kChannel), be32(w0), Bytes(22, 0), Bytes(28, 0)});
    ASSERT_TRUE(raw.send_scrambled(ours, to_station));
    Bytes req = cat({{0x00, 0x1A, 0x01, 0x3C}, be32(w0), be32(w0), {0x07, 0, 0, 0, 0, 0, 0x04}, Bytes(7, 0)});
    ASSERT_TRUE(raw.send_scrambled(req, to_station));

    // At once: the empty block and the refusal.
    EXPECT_EQ(next(), cat({{0x00, 0x0D, 0x01, 0x3D}, be32(w0 + 1), {0, 0, 0, 0, 0}}));
    EXPECT_EQ(next(), cat({{0x00, 0x0D, 0x01, 0x3D}, be32(w0 + 50), {0xFF, 0xFF, 0xFF, 0xFF, 0}}));
    // Then the 3000-byte block: 1427 + 1428 + 145 payload bytes, the queue
    // depth (one more request queued) in the last byte of each head.
    const Bytes pay = payload_for(w0, 3000);
    EXPECT_EQ(next(), cat({{0x05, 0xA0, 0x01, 0x3D}, be32(w0), {0, 0, 0x0B, 0xB8, 0x01},
                           Bytes(pay.begin(), pay.begin() + 1427)}));
    EXPECT_EQ(next(), cat({{0x05, 0xA0, 0x01, 0x3E}, be32(w0), {0x00, 0x05, 0x93, 0x01},
                           Bytes(pay.begin() + 1427, pay.begin() + 2855)}));
    EXPECT_EQ(next(), cat({{0x00, 0x9D, 0x01, 0x3E}, be32(w0), {0x00, 0x0B, 0x27, 0x01},
                           Bytes(pay.begin() + 2855, pay.end())}));
    const Bytes small = payload_for(w0 + 2, 100);
    EXPECT_EQ(next(), cat({{0x00, 0x71, 0x01, 0x3D}, be32(w0 + 2), {0, 0, 0, 100, 0}, small}));
    EXPECT_TRUE(sl->request_queue.empty());
}

TEST_F(ScriptedVsStation, HelloForAnotherChannelGetsARefusal)
{
    Bytes hello = cat({script_head(5, 54), Bytes(8, 0), {2, 0, 0, 0, 0, 0, 0, 0}});
    hello[7] ^= 0x01;  // channel id 0x00ABCDEE
    ASSERT_TRUE(raw.send_scrambled(hello, to_station));
    EXPECT_EQ(next({}), (Bytes{0x00, 0x0C, 0x01, 0x02, 0, 0, 0, 2, 0, 0, 0, 0}));
    EXPECT_TRUE(raw.closed_by_peer([&] { turn(station); }));
    EXPECT_EQ(list_count(&station.ch->links), 0);
}

TEST(ScriptedVsClient, HelloJoinMapsRequestsAndBlocks)
{
    clock_set_unsynced(0);
    Peer client;
    init_peer(client, kRoleClient, 0x30, kChannel);
    ASSERT_TRUE(listen_peer(client, link_accept_download));

    // The scripted peer listens as the station would.
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip_of("127.0.0.1");
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    socklen_t alen = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
    const uint16_t rport = ntohs(a.sin_port);
    const uint8_t to_client = mask_for(client.port);
    const uint8_t from_client = mask_for(rport);

    PPEERINFO d{};
    d.external_ip = ip_of("127.0.0.1");
    d.external_port = a.sin_port;
    d.internal_ip = ip_of("127.0.0.1");
    d.internal_port = a.sin_port;
    PLINK* cl = link_connect_tcp(client.ch, &d, 1);
    ASSERT_NE(cl, nullptr);
    cl->handler = link_step_download;
    link_attach(client.ch, cl);
    RawPeer raw;
    for (int i = 0; i < 2000 && raw.fd < 0; i++) {
        turn(client);
        pollfd pf{lfd, POLLIN, 0};
        if (::poll(&pf, 1, 1) > 0)
            raw.fd = ::accept(lfd, nullptr, nullptr);
    }
    ::close(lfd);
    ASSERT_GE(raw.fd, 0);
    auto pump = [&] { turn(client); };
    auto next = [&](std::initializer_list<uint8_t> skip) {
        for (int i = 0; i < 20; i++) {
            Bytes f = unscramble(raw.recv_frame(pump), from_client);
            if (f.size() < 4 || std::find(skip.begin(), skip.end(), f[3]) == skip.end())
                return f;
        }
        return Bytes{};
    };

    const uint8_t cp_hi = uint8_t(client.port >> 8), cp_lo = uint8_t(client.port);
    const Bytes head = cat({be32(kChannel), {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37},
                            {127, 0, 0, 1, cp_hi, cp_lo, 127, 0, 0, 1, cp_hi, cp_lo, 0x00, 0x13, 0, 0, 0, 0, 0, 0,
                             0x02, 0x8F}});
    EXPECT_EQ(next({}), cat({{0x00, 0x36, 0x01, 0x05}, head,
                             {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0x02, 0x00, 0, 0, 0, 0, 0, 0}}));

    // Accept from an origin, then our buffer map (12 held slots).
    const uint32_t wr = clock_now() / 500 - 5;
    ASSERT_TRUE(raw.send_scrambled({0x00, 0x14, 0x01, 0x01, 0x02, 0x8F, 0x00, 0x09, 0x80, 0xAB, 0xCD, 0xEF,
                                    0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68},
                                   to_client));
    const Bytes our_map = cat({{0x00, 0x3E, 0x02, 0x29}, be32(kChannel), be32(wr), Bytes(22, 0), {0x55, 0x55, 0x55},
                               Bytes(25, 0)});
    ASSERT_TRUE(raw.send_scrambled(our_map, to_client));

    // Join (the stream is unknown), with the fixed join value.
    EXPECT_EQ(next({}), cat({{0x00, 0x36, 0x01, 0x1C}, head, Bytes(SETTINGS_JOIN_VALUE.begin(), SETTINGS_JOIN_VALUE.end())}));
    EXPECT_EQ(cl->peer_role, 1u);
    EXPECT_EQ(std::memcmp(client.ch->origin_entry.peer_id, "\x61\x62\x63\x64\x65\x66\x67\x68", 8), 0);

    // Stream info: the client sets up its ring.
    ASSERT_TRUE(raw.send_scrambled(cat({{0x00, 0x20, 0x01, 0x1D, 0, 0, 0, 11, 0x00, 0x0F, 0x42, 0x40, 0, 0, 0xEA, 0x60,
                                         0, 0, 0x01, 0xF4, 0, 100, 0, 112},
                                        be32(wr), {'H', 'D', 'R', '!'}}),
                                   to_client));
    for (int i = 0; i < 3000 && client.ch->ring_length == 0; i++) {
        pump();
        ::poll(nullptr, 0, 1);
    }
    ASSERT_EQ(client.ch->ring_length, 112u);
    EXPECT_EQ(client.ch->stream.header_length, 4u);
    EXPECT_EQ(std::memcmp(client.ch->stream.header, "HDR!", 4), 0);
    const uint32_t wc = client.ch->window_start;

    // Our buffer map again, now merged; the client's own map follows.
    ASSERT_TRUE(raw.send_scrambled(our_map, to_client));
    const Bytes cmap = next({kMsgPeerList});
    ASSERT_EQ(cmap.size(), 62u);
    EXPECT_EQ(Bytes(cmap.begin(), cmap.begin() + 16), cat({{0x00, 0x3E, 0x02, 0x29}, be32(kChannel), be32(wc),
                                                            {0, 0, 0, 1}}));
    EXPECT_EQ(Bytes(cmap.begin() + 34, cmap.end()), Bytes(28, 0));
    for (int i = 0; i < 3000 && cl->peer_map_length == 0; i++) {
        pump();
        ::poll(nullptr, 0, 1);
    }
    ASSERT_EQ(cl->peer_map_length, 112u);
    EXPECT_EQ(cl->peer_window_start, wr);

    // A request for block wc + 1 (held by us: slot wc + 1 - wr = 6 <= 11).
    const uint32_t b = wc + 1;
    const uint32_t slot = blk_slot(client.ch, b);
    cl->request_map.assign(112, 0);
    cl->request_map[1] = 0x80;
    cl->assign_base = wc;
    client.ch->requester[slot] = cl;
    client.ch->status[slot] = 4;
    ASSERT_EQ(peer_send_request_map(cl, client.ch), 0);
    EXPECT_EQ(next({kMsgBufferMap, kMsgPeerList}),
              cat({{0x00, 0x1A, 0x01, 0x3C}, be32(wc), be32(wc), {0x02}, Bytes(13, 0)}));

    // The block in two pieces: 1000 payload bytes in the first, 500 after.
    const Bytes pay = payload_for(b, 1500);
    ASSERT_TRUE(raw.send_scrambled(cat({{0x03, 0xF5, 0x01, 0x3D}, be32(b), {0, 0, 0x05, 0xDC, 0x00},
                                        Bytes(pay.begin(), pay.begin() + 1000)}),
                                   to_client));
    ASSERT_TRUE(raw.send_scrambled(cat({{0x02, 0x00, 0x01, 0x3E}, be32(b), {0x00, 0x03, 0xE8, 0x00},
                                        Bytes(pay.begin() + 1000, pay.end())}),
                                   to_client));
    for (int i = 0; i < 3000 && !(client.ch->status[slot] & kBlkHeld); i++) {
        pump();
        ::poll(nullptr, 0, 1);
    }
    ASSERT_TRUE(client.ch->status[slot] & kBlkHeld);
    ASSERT_EQ(client.ch->blocks[slot].payload_length, 1500u);
    EXPECT_EQ(std::memcmp(client.ch->blocks[slot].stored + 13, pay.data(), 1500), 0);
    EXPECT_EQ(client.ch->blocks_done, 1);
    EXPECT_EQ((*client.ch->senders)[b], "127.0.0.1");
}

}  // namespace
