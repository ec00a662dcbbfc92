// Relayed connection set-up: an originator reaches a target through a relay
// that both know; one connection results and the relay keeps nothing.
#include <gtest/gtest.h>

#include "tests/transport/rudp_test_util.h"

using namespace rudptest;

namespace {

int used_slots(const RUDP_HOST *h)
{
    int n = 0;
    for (const auto &p : h->peers)
        n += p.state != RUDP_STATE_FREE;
    return n;
}

// Links `from` to `to`; the accepted slot on `to`, or null.
RUDP_PEER *link_hosts(RUDP_HOST *from, RUDP_HOST *to)
{
    sockaddr_in to_addr = host_address(to);
    RUDP_PEER *out = rudp_host_connect(from, &to_addr, 2);
    RUDP_PEER *in = nullptr;
    pump_until({from, to}, [&] {
        if (!in)
            in = rudp_host_accept(to);
        return in && out->state == RUDP_STATE_CONNECTED;
    });
    return in;
}

TEST(RudpRelay, OriginatorReachesTargetThroughRelay)
{
    sockaddr_in any = loopback(0);
    RUDP_HOST *origin = rudp_host_create(&any, nullptr, 4);
    RUDP_HOST *relay = rudp_host_create(&any, nullptr, 4);
    RUDP_HOST *target = rudp_host_create(&any, nullptr, 4);
    ASSERT_TRUE(origin && relay && target);

    // Both ends are linked to the relay.
    sockaddr_in relay_addr = host_address(relay);
    ASSERT_NE(link_hosts(target, relay), nullptr);
    ASSERT_NE(link_hosts(origin, relay), nullptr);

    sockaddr_in target_addr = host_address(target);
    RUDP_PEER *o = rudp_host_connect_via(origin, &target_addr, 2, &relay_addr);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->window, o->mtu);
    EXPECT_EQ(o->queued_reliable.front().cmd[0], RUDP_CMD_RELAY_REQUEST);
    RUDP_PEER *t_side = nullptr;
    ASSERT_TRUE(pump_until({origin, relay, target}, [&] {
        if (!t_side)
            t_side = rudp_host_accept(target);
        return t_side && o->state == RUDP_STATE_CONNECTED;
    }));
    EXPECT_EQ(t_side->ip, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(t_side->port, origin->bound_port);
    EXPECT_EQ(used_slots(target), 2);  // the relay and the originator, once
    EXPECT_EQ(used_slots(relay), 2);   // its two links, nothing for the pair
    EXPECT_EQ(rudp_host_accept(target), nullptr);
    // Both relay request and connect are gone from the originator's queues.
    pump_until({origin, relay, target}, [&] { return o->sent_reliable.empty(); });
    EXPECT_TRUE(o->sent_reliable.empty());
    EXPECT_TRUE(o->queued_reliable.empty());

    // Data flows both ways.
    RUDP_PACKET *pk = rudp_packet_create("hello", 5, RUDP_PACKET_RELIABLE);
    ASSERT_EQ(rudp_peer_send(o, 1, pk), 0);
    RUDP_PACKET *got = nullptr;
    ASSERT_TRUE(pump_until({origin, relay, target}, [&] { return (got = rudp_peer_receive(t_side, 1)) != nullptr; }));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got->data), got->length), "hello");
    rudp_packet_destroy(got);

    rudp_host_destroy(origin);
    rudp_host_destroy(relay);
    rudp_host_destroy(target);
}

// A relayed connect straight from a stranger (no relay that the target
// knows) takes no slot and sends nothing to the named originator.
TEST(RudpRelay, RelayedConnectFromStrangerIsIgnored)
{
    FakeClock clock(77);
    sockaddr_in any = loopback(0);
    RUDP_HOST *target = rudp_host_create(&any, nullptr, 4);
    ASSERT_NE(target, nullptr);
    RawPeer stranger, victim;
    std::string cmd = "0bff0044 00000001 01000000 0003 0528 00000528 00000002 00000000 00000000 00001388"
                      " 00000002 00000002 7f000001 0001 0000 7f000001 " + victim.port_hex() +
                      " 0000 7f000001 " + u16hex(ntohs(target->bound_port)) + " 0000";
    stranger.send_to(target, hex("ffff 0133 00000999 " + cmd));
    RUDP_EVENT e;
    rudp_host_service(target, &e, 20);
    EXPECT_EQ(used_slots(target), 0);
    EXPECT_TRUE(victim.receive(100).empty());
    EXPECT_TRUE(stranger.receive(10).empty());
    rudp_host_destroy(target);
}

// A relay request forwarded or not, by who asks: without a check of its
// owner the host forwards only for a sender holding a connected slot; with
// one, the owner decides from the sender's and the target's addresses. The
// originator here is a raw socket sending the request alone (no direct
// connect), so a slot on the target can only come through the relay.
TEST(RudpRelay, RelayRequestIsForwardedOnlyForAnOriginatorTheOwnerKnows)
{
    struct Seen {
        int calls = 0;
        uint32_t origin_ip = 0, target_ip = 0;
        uint16_t origin_port = 0, target_port = 0;
        bool answer = false;
    };
    auto check = [](void *context, uint32_t oip, uint16_t oport, uint32_t tip, uint16_t tport) {
        Seen *seen = static_cast<Seen *>(context);
        seen->calls++;
        seen->origin_ip = oip;
        seen->origin_port = oport;
        seen->target_ip = tip;
        seen->target_port = tport;
        return seen->answer;
    };
    const struct {
        const char *name;
        bool hook, answer, forwarded;
    } cases[] = {
        {"a stranger, no owner check", false, false, false},
        {"the owner knows the sender", true, true, true},
        {"the owner refuses the sender", true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sockaddr_in any = loopback(0);
        RUDP_HOST *relay = rudp_host_create(&any, nullptr, 4);
        RUDP_HOST *target = rudp_host_create(&any, nullptr, 4);
        ASSERT_TRUE(relay && target);
        ASSERT_NE(link_hosts(target, relay), nullptr);
        Seen seen;
        seen.answer = c.answer;
        if (c.hook) {
            relay->relay_allowed = check;
            relay->relay_allowed_context = &seen;
        }
        RawPeer origin;
        std::string cmd = "0cff0044 00000001 01000000 0003 0528 00000528 00000002 00000000 00000000 00001388"
                          " 00000002 00000002 7f000001 " + u16hex(ntohs(relay->bound_port)) +
                          " 0000 00000000 0000 0000 7f000001 " + u16hex(ntohs(target->bound_port)) + " 0000";
        origin.send_to(relay, hex("ffff 0133 00000999 " + cmd));
        pump_until({relay, target}, [] { return false; }, 60);
        EXPECT_EQ(used_slots(target), c.forwarded ? 2 : 1);
        EXPECT_EQ(!origin.receive(c.forwarded ? 500 : 50).empty(), c.forwarded);
        EXPECT_EQ(used_slots(relay), 1);
        if (c.hook) {
            EXPECT_EQ(seen.calls, 1);
            EXPECT_EQ(seen.origin_ip, htonl(INADDR_LOOPBACK));
            EXPECT_EQ(seen.origin_port, origin.addr.sin_port);
            EXPECT_EQ(seen.target_ip, htonl(INADDR_LOOPBACK));
            EXPECT_EQ(seen.target_port, target->bound_port);
        }
        rudp_host_destroy(relay);
        rudp_host_destroy(target);
    }
}

} // namespace
