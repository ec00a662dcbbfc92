// PHOST and PSOCKET_UDP: the PSOCKET contract over reliable UDP.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>

#include "tests/transport/rudp_test_util.h"
#include "transport/rudp_socket.h"

using namespace rudptest;

namespace {

// Runs PSOCKET_UDP sockets against PHOST hosts within one process over loopback. The fixture opens
// two hosts, connects a client on ha to a listener on hb, and keeps the accepted socket as server.
// The tests drive the hosts themselves: after a send or connect they loop over service passes,
// bounded by a count, until the other side shows the result. Tests outside the fixture open their
// own host and, where they need a remote end, use a RawPeer that answers by hand or not at all. A
// message from recv_msg is a malloc'd buffer that the test must free.
sockaddr *sa(sockaddr_in &a) { return reinterpret_cast<sockaddr *>(&a); }

struct SocketPair : ::testing::Test {
    PHOST ha, hb;
    PSOCKET_UDP listener, client;
    PSOCKET *server = nullptr;

    // A failed ASSERT here skips the test body but not TearDown, which is why TearDown must cope
    // with a null server.
    void SetUp() override
    {
        // Port 0 lets the kernel choose, so tests don't collide; the port hb really got is read
        // back through host_address before the connect.
        sockaddr_in any = loopback(0);
        ASSERT_EQ(ha.open(sa(any), sizeof any, 4), 0);
        ASSERT_EQ(hb.open(sa(any), sizeof any, 4), 0);
        ASSERT_EQ(listener.open(&hb, AF_INET, SOCK_DGRAM, 0), &listener);
        ASSERT_EQ(listener.bind(nullptr, 0), 0);
        ASSERT_EQ(listener.listen(8), 0);
        ASSERT_EQ(client.open(&ha, AF_INET, SOCK_DGRAM, 0), &client);
        sockaddr_in to = host_address(hb.host);
        ASSERT_EQ(client.connect(sa(to), sizeof to), 0);
        // Both ends have to finish: accept returns null until hb has a new peer, and the client
        // turns 1 only once its own side is connected. accept is no longer called once server is
        // set, so a later peer stays queued for the test that wants it.
        for (int i = 0; i < 2000 && !(server && client.poll_connected() == 1); i++) {
            pump(1);
            if (!server)
                server = listener.accept(nullptr, nullptr);
        }
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(client.poll_connected(), 1);
    }
    // Sockets close before the hosts they run on. The socket from accept belongs to the caller, so
    // it is deleted as well as closed. ClosedHostLeavesSocketsSafe has already closed hb by this
    // point, so a second close of a host must be harmless.
    void TearDown() override
    {
        if (server) {
            server->close();
            delete server;
        }
        client.close();
        ha.close();
        hb.close();
    }
    // ha runs first without waiting, so what the client has queued can go out before hb waits up
    // to ms for it. Only one host waits, which keeps a pass to about ms.
    void pump(uint32_t ms = 1)
    {
        ha.service(0);
        hb.service(ms);
    }
    // PSOCK_NOTHING means "not yet" and is the one result that keeps the loop going; a length, 0
    // for a closed peer or PSOCK_ERROR ends it at once. After 500 passes of about 1 ms,
    // PSOCK_NOTHING itself is returned and fails the caller's check.
    int recv_on(PSOCKET *s, uint8_t **m)
    {
        int r = PSOCK_NOTHING;
        for (int i = 0; i < 500 && r == PSOCK_NOTHING; i++) {
            pump();
            r = s->recv_msg(m);
        }
        return r;
    }
};

TEST_F(SocketPair, FramedMessageArrivesWithHostOrderLength)
{
    // The first two bytes are the total length in network order, counting themselves: 00 06 is 6.
    // recv_msg hands them back in host order, so on a little-endian machine they read 06 00, and
    // only the bytes from offset 2 on are compared with what was sent.
    uint8_t m[6] = {0x00, 0x06, 0x01, 0x05, 0xaa, 0xbb};
    EXPECT_EQ(client.can_write(), 1);
    EXPECT_EQ(client.send_msg(m, 6, 0), 6);
    uint8_t *got = nullptr;
    ASSERT_EQ(recv_on(server, &got), 6);
    uint16_t len;
    std::memcpy(&len, got, 2);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(0, std::memcmp(got + 2, m + 2, 4));
    std::free(got);
    EXPECT_EQ(server->recv_msg(&got), PSOCK_NOTHING);
    EXPECT_EQ(server->can_read(), 0);
}

TEST_F(SocketPair, GatherJoinsPiecesIntoOneMessage)
{
    // The length 00 09 in the head already covers both pieces, 4 + 5. got[3] is the last byte of
    // the head and got[8] the last of the body, so the two checks show the join and its end.
    uint8_t head[4] = {0x00, 0x09, 0x01, 0x3d};
    uint8_t body[5] = {1, 2, 3, 4, 5};
    PSOCKET_PIECE pieces[2] = {{head, 4}, {body, 5}};
    EXPECT_EQ(client.send_gather(pieces, 2, 0), 9);
    uint8_t *got = nullptr;
    ASSERT_EQ(recv_on(server, &got), 9);
    EXPECT_EQ(got[3], 0x3d);
    EXPECT_EQ(got[8], 5);
    std::free(got);
}

TEST_F(SocketPair, OneBytePacketIsMalformed)
{
    // One byte can't hold the two-byte length. It is queued straight on the peer, on channel 1,
    // which the socket reads, because this goes around send_msg and its framing. got must stay
    // null, as there is no message to free.
    RUDP_PACKET *pk = rudp_packet_create("z", 1, RUDP_PACKET_RELIABLE);
    ASSERT_EQ(rudp_peer_send(client.peer, 1, pk), 0);
    rudp_host_flush(ha.host);
    uint8_t *got = nullptr;
    EXPECT_EQ(recv_on(server, &got), PSOCK_ERROR);
    EXPECT_EQ(got, nullptr);
}

TEST_F(SocketPair, RecvRawNeverReportsMoreThanItCopied)
{
    uint8_t m[100];
    std::memset(m, 7, sizeof m);
    m[0] = 0;
    m[1] = 100;
    ASSERT_EQ(client.send_msg(m, 100, 0), 100);
    for (int i = 0; i < 500 && server->can_read() != 1; i++)
        pump();
    // Ten of the 100 bytes fit, and the result is the count copied, not the message's size. The
    // other 90 go with the message, so the second call finds nothing.
    uint8_t small[10];
    EXPECT_EQ(server->recv_raw(small, sizeof small, 0), 10);
    EXPECT_EQ(server->recv_raw(small, sizeof small, 0), -1);  // nothing left
}

TEST_F(SocketPair, StatusWordsAndSizes)
{
    EXPECT_EQ(client.protocol(), PSOCK_PROTO_RUDP);
    EXPECT_EQ(client.descriptor(), ha.host->socket);
    EXPECT_EQ(client.max_message(), 1300);
    EXPECT_GT(client.send_room(), 0);
    RUDP_PEER *p = static_cast<PSOCKET_UDP *>(server)->peer;
    ASSERT_NE(p, nullptr);
    uint32_t slot = p->incoming_peer_id;
    // The slot number sits above the low 16 bits: slot 0 gives 0x0F000320, slot 3 gives
    // 0x0F030320. The id is overwritten to test slot 3 and put back before any service pass, so
    // the live connection never runs with the wrong one.
    EXPECT_EQ(server->link_status(), 0x0F000000u + slot * 0x10000u + 0x0300u + 0x20u);
    p->incoming_peer_id = 3;  // as it would read in slot 3
    EXPECT_EQ(server->link_status(), 0x0F030320u);
    p->incoming_peer_id = static_cast<uint16_t>(slot);
    sockaddr_in a{};
    socklen_t al = sizeof a;
    ASSERT_EQ(server->peer_address(sa(a), &al), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(a.sin_port, ha.host->bound_port);
    al = sizeof a;
    ASSERT_EQ(client.local_address(sa(a), &al), 0);
    EXPECT_EQ(a.sin_port, ha.host->bound_port);
    al = sizeof a;
    // The observed address is the one the other end reports seeing. On loopback nothing translates
    // it, so it equals ha's own address and port.
    ASSERT_EQ(client.observed_address(sa(a), &al), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(a.sin_port, ha.host->bound_port);
    hb.count_peer_states();
    EXPECT_EQ(hb.state_counts[RUDP_STATE_CONNECTED], 1);
    EXPECT_EQ(hb.state_counts[RUDP_STATE_FREE], 3);
}

TEST_F(SocketPair, DisconnectingThenGone)
{
    uint8_t m[4] = {0, 4, 1, 5};
    // No service pass runs between here and the two calls below, so the peer is still
    // disconnecting: send_msg gives -1 for now, and PSOCK_CLOSED only once the slot is free.
    rudp_peer_disconnect(client.peer);
    EXPECT_EQ(client.peer->state, RUDP_STATE_DISCONNECTING);
    EXPECT_EQ(client.send_msg(m, 4, 0), -1);
    uint8_t *got = nullptr;
    EXPECT_EQ(client.recv_msg(&got), 0);
    // The other side acknowledges; the slot is reset.
    for (int i = 0; i < 500 && client.peer->state != RUDP_STATE_FREE; i++)
        pump();
    EXPECT_EQ(client.peer->state, RUDP_STATE_FREE);
    EXPECT_EQ(client.send_msg(m, 4, 0), PSOCK_CLOSED);
    EXPECT_EQ(client.poll_connected(), -1);
    EXPECT_EQ(client.can_read(), -1);
    EXPECT_EQ(client.can_write(), -1);
    // The server's peer saw the disconnect: gone too.
    for (int i = 0; i < 500 && server->poll_connected() != -1; i++)
        pump();
    EXPECT_EQ(server->poll_connected(), -1);
    EXPECT_EQ(server->recv_msg(&got), 0);
}

TEST_F(SocketPair, ClosedHostLeavesSocketsSafe)
{
    // The host goes first here, the reverse of the usual order. server and listener outlive it and
    // must answer as closed instead of using its peers.
    hb.close();
    uint8_t m[4] = {0, 4, 1, 5};
    uint8_t *got = nullptr;
    EXPECT_EQ(server->send_msg(m, 4, 0), PSOCK_CLOSED);
    EXPECT_EQ(server->recv_msg(&got), 0);
    EXPECT_EQ(server->poll_connected(), -1);
    EXPECT_EQ(server->link_status(), 0u);
    EXPECT_EQ(listener.accept(nullptr, nullptr), nullptr);
}

// Data on a channel that no socket reads is acknowledged and dropped; it
// neither piles up nor holds up the host.
TEST_F(SocketPair, DataOnOtherChannelsIsDropped)
{
    // The explicit length matters, since the data starts with a zero byte. Channel 0 is sent
    // first, so the channel 1 message arriving after it shows that the unread channel blocks
    // nothing.
    RUDP_PACKET *pk = rudp_packet_create("\x00\x04zz", 4, RUDP_PACKET_RELIABLE);
    ASSERT_EQ(rudp_peer_send(client.peer, 0, pk), 0);
    uint8_t m[4] = {0, 4, 1, 5};
    ASSERT_EQ(client.send_msg(m, 4, 0), 4);
    uint8_t *got = nullptr;
    ASSERT_EQ(recv_on(server, &got), 4);
    EXPECT_EQ(got[3], 5);
    std::free(got);
    EXPECT_EQ(static_cast<PSOCKET_UDP *>(server)->peer->held_bytes, 0u);
    for (int i = 0; i < 200 && !client.peer->sent_reliable.empty(); i++)
        pump();
    EXPECT_TRUE(client.peer->sent_reliable.empty());  // both acknowledged
}

TEST_F(SocketPair, AcceptGivesOneSocketPerNewPeerPerCall)
{
    PSOCKET_UDP c2, c3;
    sockaddr_in to = host_address(hb.host);
    c2.open(&ha, AF_INET, SOCK_DGRAM, 0);
    c3.open(&ha, AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(c2.connect(sa(to), sizeof to), 0);
    ASSERT_EQ(c3.connect(sa(to), sizeof to), 0);
    for (int i = 0; i < 500 && !(c2.poll_connected() == 1 && c3.poll_connected() == 1); i++)
        pump();
    ASSERT_EQ(c2.poll_connected(), 1);
    ASSERT_EQ(c3.poll_connected(), 1);
    for (int i = 0; i < 20; i++)
        pump();  // the verify connects' acknowledgements reach the listener's host
    sockaddr_in a{};
    socklen_t al = sizeof a;
    // Which of c2 and c3 comes out first doesn't matter: both connect from ha, so the port check
    // holds for either. The third accept must give null even though the fixture's own connection
    // is still open, as that peer was already handed out.
    PSOCKET *s2 = listener.accept(sa(a), &al);
    PSOCKET *s3 = listener.accept(nullptr, nullptr);
    ASSERT_NE(s2, nullptr);
    ASSERT_NE(s3, nullptr);
    EXPECT_EQ(a.sin_port, ha.host->bound_port);
    EXPECT_EQ(listener.accept(nullptr, nullptr), nullptr);
    s2->close();
    s3->close();
    delete s2;
    delete s3;
    c2.close();
    c3.close();
}

TEST(RudpSocket, ListenerWithoutPeerAnswersSafely)
{
    PHOST h;
    sockaddr_in any = loopback(0);
    ASSERT_EQ(h.open(sa(any), sizeof any, 30), 0);
    h.count_peer_states();
    EXPECT_EQ(h.state_counts[0], 30);
    for (int i = 1; i < 7; i++)
        EXPECT_EQ(h.state_counts[i], 0);
    PSOCKET_UDP l;
    ASSERT_EQ(l.open(&h, AF_INET, SOCK_DGRAM, 0), &l);
    l.listen(8);
    uint8_t m[4] = {0, 4, 1, 5};
    uint8_t *got = nullptr;
    sockaddr_in a{};
    socklen_t al = sizeof a;
    EXPECT_EQ(l.accept(sa(a), &al), nullptr);
    EXPECT_EQ(l.can_read(), -1);
    EXPECT_EQ(l.can_write(), -1);
    EXPECT_EQ(l.send_msg(m, 4, 0), PSOCK_CLOSED);
    EXPECT_EQ(l.recv_msg(&got), 0);
    EXPECT_EQ(l.poll_connected(), -1);
    EXPECT_EQ(l.max_message(), 0);
    EXPECT_EQ(l.send_room(), 0);
    EXPECT_EQ(l.link_status(), 0u);
    EXPECT_EQ(l.peer_address(sa(a), &al), -1);
    EXPECT_EQ(l.close(), 0);
    h.close();
    // A host that was never opened has no slots to count, so even the free count stays 0, unlike
    // the 30 above.
    PHOST none;
    none.count_peer_states();
    EXPECT_EQ(none.state_counts[0], 0);
    EXPECT_EQ(none.service(0), 0);
}

TEST(RudpSocket, OpenFailsOnABoundPort)
{
    PHOST a, b;
    sockaddr_in any = loopback(0);
    ASSERT_EQ(a.open(sa(any), sizeof any, 4), 0);
    // Takes the port a really holds, so b's bind must fail. b.host stays null, which leaves
    // nothing to close.
    sockaddr_in same = host_address(a.host);
    EXPECT_EQ(b.open(sa(same), sizeof same, 4), -1);
    EXPECT_EQ(b.host, nullptr);
    a.close();
}

TEST(RudpSocket, MaxMessageFollowsTheNegotiatedMtu)
{
    PHOST h;
    sockaddr_in any = loopback(0);
    ASSERT_EQ(h.open(sa(any), sizeof any, 4), 0);
    RawPeer raw;
    PSOCKET_UDP s;
    s.open(&h, AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(s.connect(sa(raw.addr), sizeof raw.addr), 0);
    EXPECT_EQ(s.poll_connected(), 0);
    std::vector<uint8_t> c = raw.receive();
    ASSERT_EQ(c.size(), 52u);
    // A hand-written answer to the connect, with byte 3 of the request echoed at the same offset.
    // 03e8 is an MTU of 1000, from which max_message comes out as 980. The closing 0a000001 1234
    // is the address and port the peer claims to have seen, read back below through
    // observed_address.
    raw.send_to(h.host, hex("0000 01" + to_hex({c[3]}) + " 00000777 03ff0034 00000001 01000000 0002 03e8 0000c000"
                            " 00000002 00000000 00000000 00001388 00000002 00000002 0a000001 1234 0000"));
    for (int i = 0; i < 100 && s.poll_connected() == 0; i++)
        h.service(5);
    EXPECT_EQ(s.poll_connected(), 1);
    EXPECT_EQ(s.max_message(), 980);
    sockaddr_in a{};
    socklen_t al = sizeof a;
    ASSERT_EQ(s.observed_address(sa(a), &al), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(0x0a000001));
    EXPECT_EQ(a.sin_port, htons(0x1234));
    s.close();
    h.close();
}

TEST(RudpSocket, UnansweredConnectFailsAfterItsTimeOuts)
{
    // Declared before the host so that it is destroyed after it, and the host sees one clock
    // throughout. The loop below covers some 20 s of transport time in steps of 100 ms without
    // really waiting.
    FakeClock clock(5000);
    PHOST h;
    sockaddr_in any = loopback(0);
    ASSERT_EQ(h.open(sa(any), sizeof any, 4), 0);
    // Bound but never read: the connects are delivered to a real port and simply get no answer.
    RawPeer silent;
    PSOCKET_UDP s;
    s.open(&h, AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(s.connect(sa(silent.addr), sizeof silent.addr), 0);
    int r = 0;
    for (int t = 0; t <= 20000 && (r = s.poll_connected()) == 0; t += 100) {
        clock.advance(100);
        h.service(0);
    }
    EXPECT_EQ(r, -1);
    uint8_t m[4] = {0, 4, 1, 5};
    EXPECT_EQ(s.send_msg(m, 4, 0), PSOCK_CLOSED);
    // The slot stays reserved until the socket closes.
    EXPECT_EQ(s.peer->flags, RUDP_PEER_HELD);
    s.close();
    h.count_peer_states();
    EXPECT_EQ(h.state_counts[0], 4);
    EXPECT_EQ(h.host->peers[0].flags, 0);
    h.close();
}

} // namespace

namespace {

// A socket without a peer carrying its own datagram socket (the time-sync
// request): readiness, raw receive and close act on that socket.
TEST(RudpSocket, CarrierOfItsOwnDatagramSocket)
{
    PHOST h;
    sockaddr_in any = loopback(0);
    ASSERT_EQ(h.open(sa(any), sizeof any, 4), 0);
    PSOCKET_UDP s;
    s.open(&h, AF_INET, SOCK_DGRAM, 0);
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_EQ(::bind(s.fd, sa(any), sizeof any), 0);
    sockaddr_in me{};
    socklen_t ml = sizeof me;
    getsockname(s.fd, sa(me), &ml);
    EXPECT_EQ(s.descriptor(), s.fd);
    EXPECT_EQ(s.can_read(), 0);
    RawPeer server;
    ASSERT_EQ(::sendto(server.fd, "time", 4, 0, sa(me), sizeof me), 4);
    pollfd p{s.fd, POLLIN, 0};
    ::poll(&p, 1, 500);
    EXPECT_EQ(s.can_read(), 1);
    char buf[128];
    EXPECT_EQ(s.recv_raw(buf, sizeof buf, 0), 4);
    // Kept aside because close resets s.fd to -1, and the check below needs the old number to show
    // that the descriptor itself was closed.
    int fd = s.fd;
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(s.fd, -1);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
    h.close();
}

} // namespace

namespace {

// When the host's service next has timed work: never with no peer; within
// 1 ms while a command waits that the window has room for; at its resend
// time (not every millisecond) while it is in flight; and, connected and
// quiet, not before its rate interval or ping.
TEST_F(SocketPair, DueTimeFollowsTheHostsTimedWork)
{
    PHOST none;
    EXPECT_EQ(none.due_in(), -1);
    // Lets the last traffic of the handshake settle; otherwise due_in could still report that work
    // instead of the quiet state.
    for (int i = 0; i < 50; i++)
        pump(1);
    const int64_t quiet = ha.due_in();
    EXPECT_GT(quiet, 1) << "a connected, quiet host is not due every millisecond";
    EXPECT_LE(quiet, 1000) << "its rate interval comes once a second";

    uint8_t m[6] = {0x00, 0x06, 0x01, 0x05, 0xaa, 0xbb};
    ASSERT_EQ(client.send_msg(m, 6, 0), 6);
    // Sent and not yet acknowledged (the other host has not run): due at
    // its peer's next time-out, as the time-out scan reads it.
    ha.service(0);
    const RUDP_PEER *flying = nullptr;
    for (const RUDP_PEER &p : ha.host->peers)
        if (p.state != RUDP_STATE_FREE && !p.sent_reliable.empty())
            flying = &p;
    ASSERT_NE(flying, nullptr);
    // The time-out may already have passed, which counts as due now, hence the floor of 0. The
    // clock is read separately here and in due_in, so the two may differ by a millisecond.
    int64_t left = rudp_time_diff(flying->next_timeout, rudp_time_get());
    if (left < 0)
        left = 0;
    EXPECT_NEAR(static_cast<double>(ha.due_in()), static_cast<double>(left), 1.0);
    uint8_t *got = nullptr;
    ASSERT_EQ(recv_on(server, &got), 6);
    std::free(got);
    for (int i = 0; i < 20; i++)
        pump(1);
    EXPECT_GT(ha.due_in(), 1) << "acknowledged, nothing is due at once";
}

// A host whose only slot is still connecting has no rate to measure: its
// rate interval, a second old, is no work, so the due time is the connect's
// resend, not at once (which made a loop with a connect under way and no
// peer connected turn without waiting).
TEST(PhostDue, NoConnectedPeerLeavesTheRateIntervalOutOfTheDueTime)
{
    PHOST h;
    sockaddr_in any = loopback(0);
    ASSERT_EQ(h.open(sa(any), sizeof any, 4), 0);
    RawPeer silent;  // never answers
    PSOCKET_UDP s;
    ASSERT_EQ(s.open(&h, AF_INET, SOCK_DGRAM, 0), &s);
    ASSERT_EQ(s.connect(sa(silent.addr), sizeof silent.addr), 0);
    // Twelve real sleeps of 100 ms make the rate interval more than a second old while the connect
    // is still pending. If that interval counted, due_in would be 0; the resend is about 900 ms
    // away, well above the bound of 50.
    for (int i = 0; i < 12; i++) {
        h.service(0);
        ::usleep(100000);
    }
    h.service(0);
    ASSERT_EQ(s.poll_connected(), 0);
    EXPECT_GT(h.due_in(), 50) << "1.2 s after the start: the connect's next resend comes at 2.1 s";
    s.close();
    h.close();
}

}  // namespace
