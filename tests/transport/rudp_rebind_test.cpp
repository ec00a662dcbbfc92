// A connection's address when the peer's source port changes: it moves to
// the new port only on a datagram from there that acknowledges a command in
// flight. A peer whose NAT rebinds it keeps its connection (through a ping
// to the new port when nothing else is in flight); a forger who sends from
// another port with the right peer id and tag takes nothing over.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/transport/rudp_test_util.h"

using namespace rudptest;

namespace {

// A NAT in user space on 127.0.0.1: the inside peer sends to `inside()`;
// the NAT forwards from its outside socket to the target and sends the
// answers back. rebind() swaps the outside socket for one on another port,
// as a NAT that lost its mapping does.
class UserNat {
public:
    explicit UserNat(sockaddr_in target) : target_(target)
    {
        in_ = open_socket();
        out_ = open_socket();
        thread_ = std::thread([this] { run(); });
    }
    ~UserNat()
    {
        stop_ = true;
        thread_.join();
        ::close(in_);
        ::close(out_.load());
    }
    sockaddr_in inside() const { return address_of(in_); }
    uint16_t outside_port() const { return address_of(out_.load()).sin_port; }
    void rebind()
    {
        int fresh = open_socket();
        int old = out_.exchange(fresh);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(old);
    }

private:
    static int open_socket()
    {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        return fd;
    }
    static sockaddr_in address_of(int fd)
    {
        sockaddr_in a{};
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        return a;
    }
    void run()
    {
        uint8_t buf[2048];
        while (!stop_) {
            const int out = out_.load();
            pollfd p[2] = {{in_, POLLIN, 0}, {out, POLLIN, 0}};
            if (::poll(p, 2, 10) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            if (p[0].revents & POLLIN) {
                ssize_t n = ::recvfrom(in_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
                if (n > 0) {
                    client_ = from;
                    ::sendto(out, buf, size_t(n), 0, reinterpret_cast<const sockaddr *>(&target_), sizeof target_);
                }
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = ::recv(out, buf, sizeof buf, 0);
                if (n > 0 && client_.sin_port != 0)
                    ::sendto(in_, buf, size_t(n), 0, reinterpret_cast<const sockaddr *>(&client_), sizeof client_);
            }
        }
    }
    sockaddr_in target_;
    sockaddr_in client_{};
    int in_ = -1;
    std::atomic<int> out_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Pair {
    RUDP_HOST *a = nullptr, *b = nullptr;
    RUDP_PEER *a_side = nullptr;  // a's slot for b
    RUDP_PEER *b_side = nullptr;  // b's slot for a
    Pair()
    {
        sockaddr_in any = loopback(0);
        a = rudp_host_create(&any, nullptr, 4);
        b = rudp_host_create(&any, nullptr, 4);
    }
    ~Pair()
    {
        rudp_host_destroy(a);
        rudp_host_destroy(b);
    }
    // b connects to `to` (a itself, or a NAT in front of it).
    bool connect(const sockaddr_in &to)
    {
        b_side = rudp_host_connect(b, &to, 2);
        return pump_until({a, b}, [&] {
            if (!a_side)
                a_side = rudp_host_accept(a);
            return a_side && b_side->state == RUDP_STATE_CONNECTED;
        });
    }
    // Sends text from one slot and waits for the other to receive it.
    bool moves(RUDP_PEER *from, RUDP_PEER *to, const std::string &text)
    {
        RUDP_PACKET *pk = rudp_packet_create(text.data(), uint32_t(text.size()), RUDP_PACKET_RELIABLE);
        if (rudp_peer_send(from, 1, pk) != 0)
            return false;
        RUDP_PACKET *got = nullptr;
        if (!pump_until({a, b}, [&] { return (got = rudp_peer_receive(to, 1)) != nullptr; }, 4000))
            return false;
        std::string s(reinterpret_cast<char *>(got->data), got->length);
        rudp_packet_destroy(got);
        return s == text;
    }
};

// b sits behind the NAT; the NAT rebinds while a has nothing in flight. b's
// next message reaches a from the new port; a pings that port, b's answer
// acknowledges the ping, and a's slot follows: a's messages reach b again.
TEST(RudpRebind, ConnectionFollowsAPeerWhoseNatRebinds)
{
    Pair p;
    ASSERT_TRUE(p.a && p.b);
    UserNat nat(host_address(p.a));
    ASSERT_TRUE(p.connect(nat.inside()));
    ASSERT_EQ(p.a_side->port, nat.outside_port());
    ASSERT_TRUE(p.moves(p.a_side, p.b_side, "before"));
    pump_until({p.a, p.b}, [&] { return p.a_side->sent_reliable.empty() && p.b_side->sent_reliable.empty(); });

    const uint16_t old_port = nat.outside_port();
    nat.rebind();
    ASSERT_NE(nat.outside_port(), old_port);
    EXPECT_TRUE(p.moves(p.b_side, p.a_side, "from the new port"));
    EXPECT_TRUE(pump_until({p.a, p.b}, [&] { return p.a_side->port == nat.outside_port(); }));
    EXPECT_TRUE(p.moves(p.a_side, p.b_side, "after"));
    EXPECT_EQ(p.a_side->state, RUDP_STATE_CONNECTED);
}

// Datagrams with the right peer id, tag and address but another source
// port, which acknowledge nothing in flight: their commands are handled like
// any datagram of the peer's, but the slot stays on the peer's port, and the
// forger's port gets one ping a second at most.
TEST(RudpRebind, ForgerFromAnotherPortTakesNothingOver)
{
    Pair p;
    ASSERT_TRUE(p.a && p.b);
    ASSERT_TRUE(p.connect(host_address(p.a)));
    const uint16_t b_port = p.b->bound_port;
    ASSERT_EQ(p.a_side->port, b_port);

    RawPeer forger;
    char tag[3];
    snprintf(tag, sizeof tag, "%02x", unsigned(p.b_side->connect_tag & 0xFF));
    const std::string head = u16hex(p.b_side->outgoing_peer_id) + " 01" + tag + " 00000001";
    // An acknowledgement of a command a never sent, and a ping.
    const std::vector<std::string> forged = {
        head + " 01ff0014 00000000 00000000 00000063 00000001",
        head + " 05ff000c 00000001 01000000",
    };
    int probes = 0;
    for (int i = 0; i < 10; i++) {
        forger.send_to(p.a, hex(forged[i % 2]));
        pump_until({p.a, p.b}, [] { return false; }, 5);
        for (std::vector<uint8_t> d; !(d = forger.receive(5)).empty();) {
            probes++;
            EXPECT_EQ(d.size(), 20u);  // a header and a ping, nothing of the connection's data
        }
        EXPECT_EQ(p.a_side->port, b_port);
    }
    EXPECT_LE(probes, 1);
    EXPECT_EQ(p.a_side->state, RUDP_STATE_CONNECTED);
    EXPECT_TRUE(p.moves(p.a_side, p.b_side, "still b's"));
    EXPECT_TRUE(p.moves(p.b_side, p.a_side, "and back"));
    EXPECT_EQ(p.a_side->port, b_port);
}

}  // namespace
