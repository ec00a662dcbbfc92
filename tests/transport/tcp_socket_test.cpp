// TCP transport: framing, partial receives and sends, readiness, contract.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/socket.h"

namespace {

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Waits until fd is readable (test helper; the socket itself never waits).
void wait_readable(int fd, int ms = 2000)
{
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, ms);
}

// A listening PSOCKET on an ephemeral loopback port, a raw client connected
// to it, and the accepted PSOCKET.
struct TcpPair {
    PSOCKET listener;
    PSOCKET *server = nullptr;  // accepted, owned
    int raw = -1;               // the client end, a plain descriptor

    TcpPair()
    {
        EXPECT_EQ(listener.open(nullptr, AF_INET, SOCK_STREAM, 0), &listener);
        sockaddr_in a = loopback(0);
        EXPECT_EQ(listener.bind(reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listener.listen(8), 0);
        socklen_t al = sizeof a;
        EXPECT_EQ(listener.local_address(reinterpret_cast<sockaddr *>(&a), &al), 0);
        raw = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(raw, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        int one = 1;
        setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        wait_readable(listener.descriptor());
        sockaddr_in peer{};
        socklen_t pl = sizeof peer;
        server = listener.accept(reinterpret_cast<sockaddr *>(&peer), &pl);
        EXPECT_NE(server, nullptr);
        EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    }
    ~TcpPair()
    {
        if (server) {
            server->close();
            delete server;
        }
        listener.close();
        if (raw >= 0)
            ::close(raw);
    }
    void put(const std::vector<uint8_t> &bytes)
    {
        ASSERT_EQ(::send(raw, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    // Appends to got what reaches the raw end within 5 ms.
    void take(std::vector<uint8_t> &got)
    {
        uint8_t buf[8192];
        pollfd pf{raw, POLLIN, 0};
        if (::poll(&pf, 1, 5) > 0) {
            ssize_t n = ::recv(raw, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got.insert(got.end(), buf, buf + n);
        }
    }
    // recv_msg after waiting for the bytes to arrive.
    int recv(uint8_t **msg)
    {
        wait_readable(server->descriptor());
        return server->recv_msg(msg);
    }
};

std::vector<uint8_t> frame(int len, uint8_t fill = 0x5a)
{
    std::vector<uint8_t> f(static_cast<size_t>(len), fill);
    f[0] = static_cast<uint8_t>(len >> 8);
    f[1] = static_cast<uint8_t>(len);
    for (int i = 2; i < len; i++)
        f[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + fill);
    return f;
}

uint16_t host_len(const uint8_t *m)
{
    uint16_t v;
    std::memcpy(&v, m, 2);
    return v;
}

TEST(TcpSocket, NothingReadableGivesMinus12)
{
    TcpPair p;
    uint8_t *m = nullptr;
    EXPECT_EQ(p.server->recv_msg(&m), PSOCK_NOTHING);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(p.server->recv_state, PSOCK_RECV_IDLE);
}

// A frame of length 2 is complete as soon as its length word is in.
TEST(TcpSocket, ShortestFrameCompletesWithItsLengthWord)
{
    TcpPair p;
    p.put({0x00, 0x02});
    uint8_t *m = nullptr;
    EXPECT_EQ(p.recv(&m), 2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(host_len(m), 2);
    std::free(m);
    EXPECT_EQ(p.server->recv_state, PSOCK_RECV_IDLE);
}

TEST(TcpSocket, HeaderSizedFrameCompletesAfterBody)
{
    TcpPair p;
    p.put({0x00, 0x04, 0x01, 0x05});
    uint8_t *m = nullptr;
    EXPECT_EQ(p.recv(&m), PSOCK_BODY_PARTIAL);
    EXPECT_EQ(p.recv(&m), 4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(host_len(m), 4);
    EXPECT_EQ(m[2], 0x01);
    EXPECT_EQ(m[3], 0x05);
    std::free(m);
}

TEST(TcpSocket, LengthWordOneByteAtATime)
{
    TcpPair p;
    uint8_t *m = nullptr;
    p.put({0x00});
    EXPECT_EQ(p.recv(&m), PSOCK_LENGTH_PARTIAL);
    EXPECT_EQ(p.server->recv_state, PSOCK_RECV_LENGTH);
    EXPECT_EQ(p.server->recv_msg(&m), PSOCK_NOTHING);  // nothing more yet
    EXPECT_EQ(p.server->recv_state, PSOCK_RECV_LENGTH);
    p.put({0x06});
    EXPECT_EQ(p.recv(&m), PSOCK_BODY_PARTIAL);
    p.put({1, 2, 3, 4});
    EXPECT_EQ(p.recv(&m), 6);
    EXPECT_EQ(host_len(m), 6);
    EXPECT_EQ(m[5], 4);
    std::free(m);
}

TEST(TcpSocket, BodyInPiecesThenWholeFrame)
{
    TcpPair p;
    std::vector<uint8_t> f = frame(1000);
    uint8_t *m = nullptr;
    size_t off = 0;
    // Each piece is followed by one receive call, which takes all of it.
    const size_t cuts[] = {1, 2, 100, 500, 999};
    const int expect[] = {PSOCK_LENGTH_PARTIAL, PSOCK_BODY_PARTIAL, PSOCK_BODY_PARTIAL,
                          PSOCK_BODY_PARTIAL, PSOCK_BODY_PARTIAL};
    for (size_t i = 0; i < 5; i++) {
        p.put(std::vector<uint8_t>(f.begin() + static_cast<long>(off), f.begin() + static_cast<long>(cuts[i])));
        off = cuts[i];
        EXPECT_EQ(p.recv(&m), expect[i]) << i;
    }
    p.put({f[999]});
    int got = p.recv(&m);
    ASSERT_EQ(got, 1000);
    EXPECT_EQ(host_len(m), 1000);
    EXPECT_EQ(0, std::memcmp(m + 2, f.data() + 2, 998));
    std::free(m);
    EXPECT_EQ(p.server->recv_state, PSOCK_RECV_IDLE);
}

// A length word below 2 is a broken stream and allocates nothing.
class TcpShortFrame : public ::testing::TestWithParam<int> {};

TEST_P(TcpShortFrame, IsAnError)
{
    TcpPair p;
    int L = GetParam();
    p.put({static_cast<uint8_t>(L >> 8), static_cast<uint8_t>(L), 9, 9});
    uint8_t *m = nullptr;
    EXPECT_EQ(p.recv(&m), PSOCK_ERROR);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(p.server->body, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Lengths, TcpShortFrame, ::testing::Values(0, 1));

// A run of small frames is taken from the kernel in one receive, not in two
// receives a frame (its length word, then its body): the frames after the
// first wait in the socket, which says so while the kernel's queue is empty,
// and each comes out whole and in order.
TEST(TcpSocket, SmallFramesAreCutFromOneReceive)
{
    TcpPair p;
    std::vector<uint8_t> run;
    const int lengths[] = {1400, 2, 37, 1400, 900, 1400, 12, 1400};
    for (int i = 0; i < 32; i++) {
        const auto f = frame(lengths[i % 8], static_cast<uint8_t>(i));
        run.insert(run.end(), f.begin(), f.end());
    }
    p.put(run);
    // Until the whole run is in the kernel's queue.
    for (int i = 0; i < 200; i++) {
        int queued = 0;
        ASSERT_EQ(ioctl(p.server->descriptor(), FIONREAD, &queued), 0);
        if (queued == static_cast<int>(run.size()))
            break;
        usleep(1000);
    }
    for (int i = 0; i < 32; i++) {
        uint8_t *m = nullptr;
        const int len = lengths[i % 8];
        // Its length word, then its body: two calls, no wait between them.
        EXPECT_EQ(p.server->recv_msg(&m), len == 2 ? 2 : PSOCK_BODY_PARTIAL) << "frame " << i;
        if (len > 2) {
            ASSERT_EQ(p.server->recv_msg(&m), len) << "frame " << i;
        }
        ASSERT_NE(m, nullptr);
        const auto want = frame(len, static_cast<uint8_t>(i));
        EXPECT_EQ(host_len(m), len);
        EXPECT_EQ(std::memcmp(m + 2, want.data() + 2, static_cast<size_t>(len - 2)), 0) << "frame " << i;
        std::free(m);
        if (i == 0) {
            int queued = -1;
            ASSERT_EQ(ioctl(p.server->descriptor(), FIONREAD, &queued), 0);
            EXPECT_EQ(queued, 0) << "the first frame's receive took the whole run";
        }
        if (i < 31) {
            EXPECT_TRUE(p.server->has_read_ahead());
            EXPECT_EQ(p.server->can_read(), 1);
            EXPECT_EQ(p.server->may_have_input(), 1);
        }
    }
    EXPECT_FALSE(p.server->has_read_ahead());
    EXPECT_EQ(p.server->may_have_input(), 0) << "the last receive found the kernel's queue empty";
    uint8_t *m = nullptr;
    EXPECT_EQ(p.server->recv_msg(&m), PSOCK_NOTHING);
}

// Unframed reads after framed ones get the bytes read ahead first.
TEST(TcpSocket, RawReceiveTakesTheReadAheadFirst)
{
    TcpPair p;
    std::vector<uint8_t> bytes = frame(10, 1);
    for (int i = 0; i < 100; i++)
        bytes.push_back(static_cast<uint8_t>(i));
    p.put(bytes);
    usleep(20000);
    uint8_t *m = nullptr;
    ASSERT_EQ(p.recv(&m), PSOCK_BODY_PARTIAL);
    ASSERT_EQ(p.server->recv_msg(&m), 10);
    std::free(m);
    uint8_t peek[4] = {};
    ASSERT_EQ(p.server->recv_raw(peek, 4, MSG_PEEK), 4);
    EXPECT_EQ(peek[3], 3);
    uint8_t rest[200] = {};
    ASSERT_EQ(p.server->recv_raw(rest, sizeof rest, 0), 100);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(rest[i], i);
    EXPECT_FALSE(p.server->has_read_ahead());
}

TEST(TcpSocket, PeerClosingMidBodyGivesMinus13)
{
    TcpPair p;
    std::vector<uint8_t> f = frame(100);
    f.resize(40);
    p.put(f);
    uint8_t *m = nullptr;
    EXPECT_EQ(p.recv(&m), PSOCK_BODY_PARTIAL);
    EXPECT_EQ(p.recv(&m), PSOCK_BODY_PARTIAL);
    ::close(p.raw);
    p.raw = -1;
    int r;
    while ((r = p.recv(&m)) == PSOCK_BODY_PARTIAL) {
    }
    EXPECT_EQ(r, PSOCK_CLOSED);
    EXPECT_NE(p.server->body, nullptr);  // freed by the destructor (ASan checks)
}

TEST(TcpSocket, MaximalFrameRoundTrip)
{
    TcpPair p;
    // Send through a second PSOCKET connected to the same listener.
    PSOCKET c;
    ASSERT_EQ(c.open(nullptr, AF_INET, SOCK_STREAM, 0), &c);
    sockaddr_in a{};
    socklen_t al = sizeof a;
    ASSERT_EQ(p.listener.local_address(reinterpret_cast<sockaddr *>(&a), &al), 0);
    ASSERT_EQ(c.connect(reinterpret_cast<sockaddr *>(&a), al), 0);
    int pc = 0;
    for (int i = 0; i < 200 && (pc = c.poll_connected()) == 0; i++)
        usleep(5000);
    ASSERT_EQ(pc, 1);
    wait_readable(p.listener.descriptor());
    PSOCKET *s = p.listener.accept(nullptr, nullptr);
    ASSERT_NE(s, nullptr);

    std::vector<uint8_t> f = frame(PSOCK_MAX_FRAME, 3);
    int sent = 0;
    for (int i = 0; i < 1000 && sent <= 0; i++)
        sent = c.send_msg(f.data(), static_cast<int>(f.size()), 0);
    ASSERT_EQ(sent, PSOCK_MAX_FRAME);
    uint8_t *m = nullptr;
    int r = 0;
    for (int i = 0; i < 100000; i++) {
        c.send_msg(f.data(), 4, 0);  // drains a pending tail, if any (-1 then)
        wait_readable(s->descriptor(), 50);
        r = s->recv_msg(&m);
        if (r > 0)
            break;
        ASSERT_TRUE(r == PSOCK_BODY_PARTIAL || r == PSOCK_NOTHING || r == PSOCK_LENGTH_PARTIAL) << r;
    }
    ASSERT_EQ(r, PSOCK_MAX_FRAME);
    EXPECT_EQ(host_len(m), PSOCK_MAX_FRAME);
    EXPECT_EQ(0, std::memcmp(m + 2, f.data() + 2, f.size() - 2));
    std::free(m);
    s->close();
    delete s;
    c.close();
}

// The kernel takes only part of a message: the full length is reported, the
// next send flushes the tail and reports -1, and the receiver sees both
// messages intact and in order.
TEST(TcpSocket, PartialSendKeepsOrderAndBoundaries)
{
    TcpPair p;
    // Make the path small so that one big frame does not fit.
    int small = 4096;
    setsockopt(p.raw, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(p.server->descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    std::vector<uint8_t> big = frame(60000, 1);
    std::vector<uint8_t> next = frame(300, 2);
    ASSERT_EQ(p.server->send_msg(big.data(), static_cast<int>(big.size()), 0), 60000);
    ASSERT_NE(p.server->pending, nullptr) << "the kernel took the whole frame";

    // Read on the raw side while offering the second message.
    std::vector<uint8_t> got;
    bool second_sent = false;
    int minus_one = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < big.size() + next.size() && std::chrono::steady_clock::now() < deadline) {
        if (!second_sent) {
            int r = p.server->send_msg(next.data(), static_cast<int>(next.size()), 0);
            if (r == 300)
                second_sent = true;
            else if (r == -1)
                minus_one++;
            else
                ASSERT_EQ(r, 0);
        }
        p.take(got);
    }
    EXPECT_TRUE(second_sent);
    EXPECT_GE(minus_one, 1);
    ASSERT_EQ(got.size(), big.size() + next.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin()));
    EXPECT_TRUE(std::equal(next.begin(), next.end(), got.begin() + static_cast<long>(big.size())));
}

// A run of frames that the kernel takes part of: the count reported ends
// at a frame boundary past what the kernel took (that frame's tail is kept
// and goes first), a run that is not whole frames is refused, and the
// receiver sees every frame once, intact and in order.
TEST(TcpSocket, RunOfFramesEndsAtAFrameBoundary)
{
    TcpPair p;
    int small = 4096;
    setsockopt(p.raw, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(p.server->descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<uint8_t> run;
    for (int i = 0; i < 100; i++) {
        const std::vector<uint8_t> f = frame(1000 + i, static_cast<uint8_t>(i));
        run.insert(run.end(), f.begin(), f.end());
    }
    EXPECT_EQ(p.server->send_frames(run.data(), 1500), -1);  // ends inside the second frame
    std::vector<size_t> boundaries{0};
    for (int i = 0; i < 100; i++)
        boundaries.push_back(boundaries.back() + 1000 + static_cast<size_t>(i));
    size_t at = 0;
    int partial = 0;
    std::vector<uint8_t> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < run.size() && std::chrono::steady_clock::now() < deadline) {
        if (at < run.size()) {
            const int r = p.server->send_frames(run.data() + at, static_cast<int>(run.size() - at));
            ASSERT_GE(r, 0);
            at += static_cast<size_t>(r);
            ASSERT_TRUE(std::find(boundaries.begin(), boundaries.end(), at) != boundaries.end()) << at;
            partial += r > 0 && at < run.size();
        }
        p.take(got);
    }
    EXPECT_GE(partial, 1);
    EXPECT_EQ(got, run);
}

TEST(TcpSocket, GatherJoinsPiecesOnStackAndHeap)
{
    for (int total : {PSOCK_GATHER_STACK, PSOCK_GATHER_STACK + 1, 40}) {
        TcpPair p;
        std::vector<uint8_t> f = frame(total, 9);
        int a = total / 3, b = total / 2;
        PSOCKET_PIECE pieces[3] = {{f.data(), a}, {f.data() + a, b - a}, {f.data() + b, total - b}};
        ASSERT_EQ(p.server->send_gather(pieces, 3, 0), total);
        std::vector<uint8_t> got(static_cast<size_t>(total));
        size_t off = 0;
        while (off < got.size()) {
            wait_readable(p.raw);
            ssize_t n = ::recv(p.raw, got.data() + off, got.size() - off, 0);
            ASSERT_GT(n, 0);
            off += static_cast<size_t>(n);
        }
        EXPECT_EQ(got, f) << total;
    }
}

TEST(TcpSocket, ConnectToClosedPortFails)
{
    // Find a port with nothing listening: bind, read it, close.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t al = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &al);
    ::close(s);

    PSOCKET c;
    ASSERT_NE(c.open(nullptr, AF_INET, SOCK_STREAM, 0), nullptr);
    ASSERT_EQ(c.connect(reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int r = 0;
    for (int i = 0; i < 400 && (r = c.poll_connected()) == 0; i++)
        usleep(5000);
    EXPECT_EQ(r, -1);
    c.close();
}

TEST(TcpSocket, AcceptWithNothingWaitingIsNull)
{
    TcpPair p;
    EXPECT_EQ(p.listener.accept(nullptr, nullptr), nullptr);
}

TEST(TcpSocket, FixedAnswersOfTheTcpTransport)
{
    TcpPair p;
    sockaddr_in a{};
    socklen_t al = sizeof a;
    EXPECT_EQ(p.server->connect_via(nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(p.server->observed_address(reinterpret_cast<sockaddr *>(&a), &al), -1);
    EXPECT_EQ(p.server->link_status(), 0u);
    EXPECT_EQ(p.server->protocol(), PSOCK_PROTO_TCP);
    EXPECT_EQ(p.server->max_message(), 1440);
    EXPECT_EQ(p.server->send_room(), 1440);
    EXPECT_EQ(p.server->can_write(), 1);
    EXPECT_EQ(p.server->can_read(), 0);
    EXPECT_EQ(p.server->peer_address(reinterpret_cast<sockaddr *>(&a), &al), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(TcpSocket, WaitSleepsWholeSecondsAndFractions)
{
    PSOCKET s;
    auto t0 = std::chrono::steady_clock::now();
    s.wait(1100);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 1100);
}

} // namespace

namespace {

// Reads n bytes from fd within 1 s; false when they did not come.
bool read_bytes(int fd, size_t n)
{
    uint8_t buf[4096];
    size_t got = 0;
    while (got < n) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 1000) <= 0)
            return false;
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got), 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Median time from a small message's send to its arrival, for the second
// of two messages 2 ms apart. Before each pair the reader answers one
// message at once, as a peer answers a request, so that its kernel holds
// its acknowledgements back to ride on its next answer (about 40 ms).
double second_message_ms(PSOCKET *sender, int reader)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> waits;
    const std::vector<uint8_t> m = frame(40);
    const int len = static_cast<int>(m.size());
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(sender->send_msg(m.data(), len, 0), len);
            EXPECT_TRUE(read_bytes(reader, m.size()));
            EXPECT_EQ(::send(reader, "a", 1, 0), 1);
            EXPECT_TRUE(read_bytes(sender->descriptor(), 1));
        }
        EXPECT_EQ(sender->send_msg(m.data(), len, 0), len);
        usleep(2000);
        const auto t0 = Clock::now();
        EXPECT_EQ(sender->send_msg(m.data(), len, 0), len);
        EXPECT_TRUE(read_bytes(reader, 2 * m.size()));
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(waits.begin(), waits.end());
    return waits[waits.size() / 2];
}

// A link's small message leaves at once even while the one before it is
// not yet acknowledged: a request map sent after a buffer map must not wait
// for the peer's delayed acknowledgement (about 40 ms). On both ends of a
// link: the accepted socket and the one that connected.
TEST(TcpSocket, SmallMessagesLeaveWithoutWaitingForTheAcknowledgement)
{
    TcpPair p;
    const double accepted = second_message_ms(p.server, p.raw);
    EXPECT_LT(accepted, 10.0) << "accepted end";

    PSOCKET client;
    ASSERT_EQ(client.open(nullptr, AF_INET, SOCK_STREAM, 0), &client);
    PSOCKET lst;
    ASSERT_EQ(lst.open(nullptr, AF_INET, SOCK_STREAM, 0), &lst);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(lst.bind(reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(lst.listen(4), 0);
    socklen_t al = sizeof a;
    ASSERT_EQ(lst.local_address(reinterpret_cast<sockaddr *>(&a), &al), 0);
    ASSERT_EQ(client.connect(reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    wait_readable(lst.descriptor());
    const int far = ::accept(lst.descriptor(), nullptr, nullptr);
    ASSERT_GE(far, 0);
    for (int i = 0; i < 200 && client.poll_connected() == 0; i++)
        usleep(1000);
    const double connected = second_message_ms(&client, far);
    EXPECT_LT(connected, 10.0) << "connecting end";
    ::close(far);
    client.close();
    lst.close();
}

} // namespace
