// Foreign traffic at a reliable-UDP host: ENet 1.3 (libenet, a reliable-UDP
// library of the same family with a different wire format) aimed at the
// host's port.  Its connects, reconnects, disconnects and send attempts must
// take no slot, draw no datagram back and leave the host serving a real peer.
// A transparent forwarder on 127.0.0.1 sits in front of the host and counts
// every datagram the host sends back.
#include <gtest/gtest.h>

#include <enet/enet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/transport/rudp_test_util.h"
#include "tests/transport/udp_impair_relay.h"

using namespace rudptest;

namespace {

constexpr int kEnetPeers = 8;      // twice the host's slots
constexpr int kPasses = 600;       // each waits up to 1 ms in the host's service
constexpr int kReconnectEvery = 2;

int used_slots(const RUDP_HOST *h)
{
    int n = 0;
    for (const auto &p : h->peers)
        n += p.state != RUDP_STATE_FREE;
    return n;
}

struct EnetLibrary {
    EnetLibrary() { ok = enet_initialize() == 0; }
    ~EnetLibrary()
    {
        if (ok)
            enet_deinitialize();
    }
    bool ok = false;
};

TEST(RudpForeignTraffic, EnetClientGetsNoSlotNoReplyAndHostKeepsWorking)
{
    EnetLibrary library;
    ASSERT_TRUE(library.ok);
    sockaddr_in any = loopback(0);
    RUDP_HOST *host = rudp_host_create(&any, nullptr, 4);
    ASSERT_NE(host, nullptr);
    UdpImpairRelay tap(host_address(host), 0.0, 0, 0, 1);

    ENetHost *enet = enet_host_create(nullptr, kEnetPeers, 2, 0, 0);
    ASSERT_NE(enet, nullptr);
    ENetAddress to{};
    to.host = htonl(INADDR_LOOPBACK);
    to.port = ntohs(tap.address().sin_port);
    std::vector<ENetPeer *> peers(kEnetPeers, nullptr);

    const std::string payload(1300, 'e');
    int enet_answers = 0, host_events = 0, max_slots = 0, accepted = 0, reconnects = 0;
    for (int pass = 0; pass < kPasses; pass++) {
        // Keep every ENet peer connecting; cycle one through disconnect and a
        // fresh connect every few passes.
        if (pass % kReconnectEvery == 0) {
            ENetPeer *&p = peers[(pass / kReconnectEvery) % kEnetPeers];
            if (p) {
                enet_peer_disconnect(p, 0);
                p = nullptr;
                reconnects++;
            }
        }
        for (int i = 0; i < kEnetPeers; i++) {
            if (!peers[i])
                peers[i] = enet_host_connect(enet, &to, 2, static_cast<enet_uint32>(pass));
            if (peers[i]) {
                ENetPacket *pk = enet_packet_create(payload.data(), payload.size(), ENET_PACKET_FLAG_RELIABLE);
                if (enet_peer_send(peers[i], 0, pk) != 0)
                    enet_packet_destroy(pk);
            }
        }
        enet_host_flush(enet);
        ENetEvent ee;
        while (enet_host_service(enet, &ee, 0) > 0) {
            if (ee.type == ENET_EVENT_TYPE_RECEIVE) {
                enet_packet_destroy(ee.packet);
                enet_answers++;
            } else if (ee.type == ENET_EVENT_TYPE_CONNECT) {
                enet_answers++;
            } else if (ee.type == ENET_EVENT_TYPE_DISCONNECT) {
                for (ENetPeer *&p : peers)
                    if (p == ee.peer)
                        p = nullptr;
            }
        }
        RUDP_EVENT e;
        ASSERT_GE(rudp_host_service(host, &e, 1), 0);
        host_events += e.type != RUDP_EVENT_NONE;
        max_slots = std::max(max_slots, used_slots(host));
        accepted += rudp_host_accept(host) != nullptr;
    }
    enet_host_destroy(enet);
    // Let the host handle whatever is still on its way.
    for (int i = 0; i < 50; i++) {
        RUDP_EVENT e;
        rudp_host_service(host, &e, 1);
        host_events += e.type != RUDP_EVENT_NONE;
    }

    EXPECT_GT(reconnects, kPasses / kReconnectEvery / 2);
    EXPECT_GE(tap.forwarded(), static_cast<uint64_t>(kPasses / 2)) << "ENet sent too little to test anything";
    EXPECT_EQ(tap.from_target(), 0u) << "the host answered ENet";
    EXPECT_EQ(max_slots, 0);
    EXPECT_EQ(used_slots(host), 0);
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(host_events, 0);
    EXPECT_EQ(enet_answers, 0);

    // A real peer, through the same forwarder, connects and moves messages
    // both ways; the forwarder now sees the host's answers.
    RUDP_HOST *client = rudp_host_create(&any, nullptr, 2);
    ASSERT_NE(client, nullptr);
    sockaddr_in via = tap.address();
    RUDP_PEER *out = rudp_host_connect(client, &via, 2);
    ASSERT_NE(out, nullptr);
    RUDP_PEER *in = nullptr;
    ASSERT_TRUE(pump_until({client, host}, [&] {
        if (!in)
            in = rudp_host_accept(host);
        return in && out->state == RUDP_STATE_CONNECTED;
    }));
    EXPECT_EQ(used_slots(host), 1);
    EXPECT_GT(tap.from_target(), 0u);

    const std::string there = "after the foreign traffic", back = "and back";
    RUDP_PACKET *pk = rudp_packet_create(there.data(), static_cast<uint32_t>(there.size()), RUDP_PACKET_RELIABLE);
    ASSERT_EQ(rudp_peer_send(out, 1, pk), 0);
    RUDP_PACKET *got = nullptr;
    ASSERT_TRUE(pump_until({client, host}, [&] { return (got = rudp_peer_receive(in, 1)) != nullptr; }));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got->data), got->length), there);
    rudp_packet_destroy(got);
    pk = rudp_packet_create(back.data(), static_cast<uint32_t>(back.size()), RUDP_PACKET_RELIABLE);
    ASSERT_EQ(rudp_peer_send(in, 1, pk), 0);
    got = nullptr;
    ASSERT_TRUE(pump_until({client, host}, [&] { return (got = rudp_peer_receive(out, 1)) != nullptr; }));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got->data), got->length), back);
    rudp_packet_destroy(got);

    rudp_host_destroy(client);
    rudp_host_destroy(host);
}

} // namespace
