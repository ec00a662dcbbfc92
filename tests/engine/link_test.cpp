// Peer links: making and finding links, the dial address, and the small
// network functions (resolving, standard-input lines, exact reads).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include "links_harness.h"
#include "transport/rudp_socket.h"
#include "engine/loop/net.h"
#include "engine/loop/read_set.h"

using namespace links_test;

namespace {

PPEERINFO desc(uint8_t id, const char* ext, uint16_t ext_port, const char* in, uint16_t in_port)
{
    PPEERINFO d{};
    d.peer_id[0] = id;
    d.external_ip = ip_of(ext);
    d.external_port = htons(ext_port);
    d.internal_ip = ip_of(in);
    d.internal_port = htons(in_port);
    return d;
}

TEST(Links, DialAddressPrefersInternalBehindTheSamePublicAddress)
{
    Peer p;
    init_peer(p, kRoleClient, 0x10, 1);
    p.local->public_ip = ip_of("203.0.113.7");
    uint32_t ip;
    uint16_t port;
    const PPEERINFO same = desc(1, "203.0.113.7", 4000, "192.168.1.20", 4001);
    link_dial_address(p.ch, &same, &ip, &port);
    EXPECT_EQ(ip, ip_of("192.168.1.20"));
    EXPECT_EQ(port, htons(4001));
    const PPEERINFO other = desc(2, "198.51.100.1", 5000, "10.0.0.3", 5001);
    link_dial_address(p.ch, &other, &ip, &port);
    EXPECT_EQ(ip, ip_of("198.51.100.1"));
    EXPECT_EQ(port, htons(5000));
}

TEST(Links, NewLinkTimesAndFreeing)
{
    Peer p;
    init_peer(p, kRoleOrigin, 0x10, 1);
    p.ch->now = 100000;
    FakeSocket* s;
    PLINK* acc = fake_link(p, &s, kLinkAccepted);
    EXPECT_EQ(acc->created, 100000u);
    EXPECT_EQ(acc->last_peer_list, 100000u + 2000 - 60000);  // first list 2 s after the accept
    EXPECT_EQ(acc->send_queue_limit, 49);
    EXPECT_EQ(acc->request_queue_limit, 50);
    EXPECT_EQ(acc->idle_limit, 9);
    PLINK* out = fake_link(p, &s, kLinkOutgoing);
    EXPECT_EQ(out->last_peer_list, 100000u - 45000);  // first list 15 s after it was made
    link_free(nullptr);
}

TEST(Links, FindAndSelf)
{
    Peer p;
    init_peer(p, kRoleClient, 0x10, 1);
    FakeSocket* s;
    PLINK* a = fake_link(p, &s, kLinkOutgoing, 7000);
    // A listening link and a link before its hello carry empty descriptions.
    PLINK* listening = link_new(new FakeSocket(), nullptr, kLinkListening, 1, p.ch);
    link_attach(p.ch, listening);
    PLINK* fresh = link_new(new FakeSocket(), nullptr, kLinkAccepted, 1, p.ch);
    link_attach(p.ch, fresh);

    PPEERINFO by_addr = a->peer;
    by_addr.peer_id[0] = 0x42;  // other id, same address and port
    EXPECT_EQ(link_find(p.ch, &by_addr), a);
    PPEERINFO by_id{};
    by_id.peer_id[0] = 0x77;
    EXPECT_EQ(link_find(p.ch, &by_id), a);
    PPEERINFO other_port = a->peer;
    other_port.peer_id[0] = 0x42;
    other_port.external_port = htons(7001);
    EXPECT_EQ(link_find(p.ch, &other_port), nullptr);
    // An empty description matches nothing (not the empty links either).
    PPEERINFO empty{};
    EXPECT_EQ(link_find(p.ch, &empty), nullptr);
    EXPECT_EQ(fresh->kind, kLinkAccepted);

    PPEERINFO me{};
    std::memcpy(me.peer_id, p.local->peer_id, 8);
    EXPECT_EQ(peer_is_self(p.ch, &me), 1);
    PPEERINFO my_addr = desc(9, "127.0.0.1", 0, "0.0.0.0", 0);
    my_addr.external_port = p.ch->public_port;
    EXPECT_EQ(peer_is_self(p.ch, &my_addr), 1);
    EXPECT_EQ(peer_is_self(p.ch, &by_addr), 0);
}

// A TCP listener whose descriptor the turn's wait looked at and found idle
// is not asked again in that turn (no zero-time poll a turn); a connection
// the wait found, or one with no wait set, is accepted.
TEST(Links, ListenerTheWaitFoundIdleIsNotAskedAgain)
{
    Peer p;
    init_peer(p, kRoleClient, 0x10, 1);
    ASSERT_TRUE(listen_peer(p, link_accept_download));
    const int fd = p.listener->socket->descriptor();
    // The connection arrives after a wait that found the listener idle.
    PREADSET idle;
    idle.add(fd);
    ASSERT_EQ(idle.wait(0), 0);
    const PPEERINFO self = dial_info(p);
    PLINK* out = link_connect_tcp(p.ch, &self, 1);
    ASSERT_NE(out, nullptr);
    const int links = list_count(&p.ch->links);
    ::poll(nullptr, 0, 20);
    EXPECT_EQ(p.listener->handler(p.listener, p.ch, &idle), 0);
    EXPECT_EQ(list_count(&p.ch->links), links);
    PREADSET found;
    found.add(fd);
    ASSERT_EQ(found.wait(1000), 1);
    EXPECT_EQ(p.listener->handler(p.listener, p.ch, &found), 0);
    EXPECT_EQ(list_count(&p.ch->links), links + 1);
    link_free(out);
}

TEST(Links, TcpListenConnectAndDatagramLinks)
{
    Peer p;
    init_peer(p, kRoleClient, 0x10, 1);
    EXPECT_EQ(link_listen_tcp(p.ch, "not an address", 0, 1), nullptr);
    ASSERT_TRUE(listen_peer(p, link_accept_download));
    EXPECT_EQ(p.listener->kind, kLinkListening);
    // Dialling our own listener: the link is made while the connect is
    // under way and then reports connected.
    const PPEERINFO self = dial_info(p);
    PLINK* l = link_connect_tcp(p.ch, &self, 1);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->kind, kLinkOutgoing);
    EXPECT_EQ(l->scramble_mode, 1u);
    int c = 0;
    for (int i = 0; i < 1000 && c == 0; i++) {
        c = l->socket->poll_connected();
        ::poll(nullptr, 0, 1);
    }
    EXPECT_EQ(c, 1);
    link_free(l);

    // Reliable UDP on the channel's host: without any relay the link is direct.
    PHOST host;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip_of("127.0.0.1");
    ASSERT_EQ(host.open(reinterpret_cast<sockaddr*>(&a), sizeof a, 8), 0);
    p.ch->rudp_host = &host;
    PPEERINFO d = dial_info(p);
    d.relay_ip = 0;
    PLINK* u = link_connect_udp(p.ch, &d, 0, 0, 1);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->socket->protocol(), PSOCK_PROTO_RUDP);
    PLINK* ul = link_listen_udp(p.ch, "127.0.0.1", p.port, 1);
    ASSERT_NE(ul, nullptr);
    EXPECT_EQ(ul->kind, kLinkListening);
    link_free(u);
    link_free(ul);
    host.close();
    p.ch->rudp_host = nullptr;
    // No KCP transport in this build: no KCP link, nothing left behind.
    EXPECT_EQ(link_connect_kcp(p.ch, &d, 0, 0, 1), nullptr);
}

TEST(Links, TurnSetSparesTheSocketOfAnIdleLink)
{
    Peer p;
    init_peer(p, kRoleClient, 0x10, 1);
    ASSERT_TRUE(listen_peer(p, link_accept_download));
    RawPeer raw;
    ASSERT_TRUE(raw.connect_to(p.port));
    PLINK* l = nullptr;
    for (int i = 0; i < 1000 && !(l = first_link(p)); i++) {
        turn(p);
        ::poll(nullptr, 0, 1);
    }
    ASSERT_NE(l, nullptr);
    PREADSET set;
    set.add(l->socket->descriptor());
    set.wait(0);  // nothing yet: gathered and idle
    const uint8_t m = mask_for(p.port);
    ASSERT_TRUE(raw.send_scrambled({0, 4, 1, 42}, m));
    for (int i = 0; i < 1000 && link_nothing_to_read(l); i++)
        ::poll(nullptr, 0, 1);
    l->turn_set = &set;
    EXPECT_EQ(peer_recv(l, p.ch), PSOCK_NOTHING);  // the turn saw nothing: not asked
    l->turn_set = nullptr;
    int t = PSOCK_NOTHING;
    for (int i = 0; i < 10 && t < 0; i++)
        t = peer_recv(l, p.ch);
    EXPECT_EQ(t, 42);
}

TEST(NetFunctions, ResolveAndNumericHosts)
{
    uint32_t a[8];
    EXPECT_EQ(net_resolve_ipv4("127.0.0.1", a, 8), 1);
    EXPECT_EQ(a[0], ip_of("127.0.0.1"));
    // Names under .invalid never resolve, and no query is sent for them.
    EXPECT_EQ(net_resolve_ipv4("tm1.vesko.invalid", a, 8), 0);
    EXPECT_EQ(net_resolve_ipv4("invalid.", a, 8), 0);
    uint32_t one = 0;
    EXPECT_EQ(net_resolve_first("127.0.0.1", &one), 1);
    EXPECT_EQ(one, ip_of("127.0.0.1"));
    EXPECT_EQ(net_resolve_first("", &one), 0);

    EXPECT_EQ(url_host_is_ip("http://10.0.0.1:8080/x"), 1);
    EXPECT_EQ(url_host_is_ip("http://cdn1/x"), 0);  // a name ending in a digit is a name
    EXPECT_EQ(url_host_is_ip("http://broker.example.invalid/v1"), 0);
    EXPECT_EQ(url_host_is_ip("no scheme here"), 1);

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    uint32_t ip;
    uint16_t port;
    EXPECT_EQ(sock_local_address(-1, &ip, &port), -3);
    ::close(fd);
}

TEST(NetFunctions, RecvExact)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    char buf[16];
    EXPECT_EQ(sock_recv_exact(sv[0], buf, 0), 0);
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    ASSERT_EQ(write(sv[1], "defgh", 5), 5);
    EXPECT_EQ(sock_recv_exact(sv[0], buf, 8), 8);
    EXPECT_EQ(std::memcmp(buf, "abcdefgh", 8), 0);
    ASSERT_EQ(write(sv[1], "xy", 2), 2);
    ::close(sv[1]);
    EXPECT_EQ(sock_recv_exact(sv[0], buf, 8), 2);  // fewer at the end of the stream
    ::close(sv[0]);
}

// Runs fn with standard input replaced by the read end of a pipe.
struct StdinPipe {
    int saved = -1, w = -1;
    StdinPipe()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        saved = dup(0);
        dup2(fds[0], 0);
        ::close(fds[0]);
        w = fds[1];
    }
    ~StdinPipe()
    {
        if (w >= 0)
            ::close(w);
        char drain[256];
        while (cmd_read_stdin(drain, sizeof drain) > 0) {
        }
        dup2(saved, 0);
        ::close(saved);
    }
    void put(const std::string& s) { ASSERT_EQ(write(w, s.data(), s.size()), ssize_t(s.size())); }
};

TEST(NetFunctions, StandardInputLines)
{
    StdinPipe in;
    char buf[256];
    EXPECT_EQ(cmd_read_stdin(buf, sizeof buf), 0);  // nothing there
    in.put("quit\n");
    EXPECT_EQ(cmd_read_stdin(buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "quit\n");
    // A line without its newline is not a line yet, and it is not lost.
    in.put("qu");
    EXPECT_EQ(cmd_read_stdin(buf, sizeof buf), 0);
    in.put("it\n");
    EXPECT_EQ(cmd_read_stdin(buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "quit\n");
    // Two lines in one write come out one per call.
    in.put("stop\nstart vesko://x\n");
    EXPECT_EQ(cmd_read_stdin(buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "stop\n");
    EXPECT_EQ(cmd_read_stdin(buf, sizeof buf), 16);
    EXPECT_STREQ(buf, "start vesko://x\n");
    // A line that does not fit the caller's buffer is cut to it.
    in.put("abcdefghij\n");
    char small[6];
    EXPECT_EQ(cmd_read_stdin(small, sizeof small), 5);
    EXPECT_STREQ(small, "abcde");
    // A line of 300 bytes does not fit the line buffer: dropped whole.
    in.put(std::string(300, 'z') + "\n");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(cmd_read_stdin(buf, sizeof buf), 0);
    in.put("quit\n");
    int n = 0;
    for (int i = 0; i < 3 && n == 0; i++)
        n = cmd_read_stdin(buf, sizeof buf);
    EXPECT_EQ(n, 5);
    EXPECT_STREQ(buf, "quit\n");
}

TEST(NetFunctions, ClosedStandardDescriptorsAreOpenedOnTheNullDevice)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(0);
        ::close(2);
        net_guard_std_descriptors();
        const bool ok = fcntl(0, F_GETFD) != -1 && fcntl(2, F_GETFD) != -1;
        // A new socket can no longer get descriptor 0.
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        _exit(ok && s > 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
