// Two KCP conversations between two KCPHosts on 127.0.0.1 through the
// impairing UDP relay: every message arrives whole, byte-identical and in
// order with 0 %, 5 % and 20 % loss plus reordering, one conversation in
// each direction.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>

#include "tests/transport/kcp_test_util.h"
#include "tests/transport/udp_impair_relay.h"
#include "transport/kcp_host.h"

using namespace kcptest;

namespace {

// Sends numbered lists of frames over two simultaneous conversations, one in each direction, while
// a relay between the hosts drops and delays datagrams. The sockets of one host connect to the
// relay's address, and the other host's listener accepts them. Accepted and outgoing sockets are
// then paired by conversation id, and a loop alternates between stepping both flows and pumping
// both hosts until every frame has arrived or the deadline passes. Everything runs on one thread,
// so data moves only while that loop turns.
struct Impairment {
    double loss;
    int min_delay_ms, max_delay_ms;
};

// Frames of the given sizes, the length word big-endian, random bodies.
std::vector<Bytes> make_frames(const std::vector<int> &sizes, uint32_t seed)
{
    std::mt19937 r(seed);
    std::vector<Bytes> out;
    for (int n : sizes) {
        Bytes f(static_cast<size_t>(n), 0);
        for (auto &x : f)
            x = uint8_t(r());
        // The length word replaces the first two random bytes and counts itself, so a frame needs
        // at least 2 bytes: 1300 becomes 0x05 0x14.
        f[0] = uint8_t(n >> 8);
        f[1] = uint8_t(n);
        out.push_back(std::move(f));
    }
    return out;
}

// One direction of one conversation. Both counters index the same list, so a lost, repeated or
// swapped frame shows up as a mismatch at its position. The sockets are borrowed from the test's
// unique_ptrs.
struct Flow {
    PSOCKET *from = nullptr;
    PSOCKET *to = nullptr;
    std::vector<Bytes> frames;
    size_t sent = 0, received = 0;
    void step()
    {
        while (sent < frames.size() && from->can_write() == 1) {
            const int r = from->send_msg(frames[sent].data(), int(frames[sent].size()), 0);
            ASSERT_GE(r, -1);
            // A frame that was not taken whole is not counted, so the next step offers the same
            // one again.
            if (r != int(frames[sent].size()))
                break;
            sent++;
        }
        for (;;) {
            uint8_t *m = nullptr;
            const int r = to->recv_msg(&m);
            if (r == PSOCK_NOTHING)
                break;
            ASSERT_GT(r, 0) << "receive code";
            ASSERT_LT(received, frames.size());
            const Bytes &want = frames[received];
            ASSERT_EQ(size_t(r), want.size()) << "frame " << received;
            uint16_t len;
            // The received word is in host byte order, unlike the big-endian one sent, so it is
            // checked as a number and left out of the byte compare.
            std::memcpy(&len, m, 2);
            EXPECT_EQ(len, want.size());
            EXPECT_EQ(0, std::memcmp(m + 2, want.data() + 2, want.size() - 2)) << "frame " << received;
            std::free(m);
            received++;
        }
    }
    bool done() const { return received == frames.size(); }
};

class KcpRelay : public ::testing::TestWithParam<Impairment> {};

TEST_P(KcpRelay, TwoConversationsDeliverInOrder)
{
    const Impairment imp = GetParam();
    // The hosts are declared before the relay and the sockets, so they are destroyed after them.
    KCPHost a, b;
    sockaddr_in any = loopback(0);
    ASSERT_EQ(a.open(reinterpret_cast<sockaddr *>(&any), sizeof any, 0), 0);
    ASSERT_EQ(b.open(reinterpret_cast<sockaddr *>(&any), sizeof any, 0), 0);
    UdpImpairRelay relay(loopback(b.local_port()), imp.loss, imp.min_delay_ms, imp.max_delay_ms, 4242);
    const sockaddr_in via = relay.address();

    PSOCKET_KCP listener;
    ASSERT_NE(listener.open(&b, AF_INET, SOCK_DGRAM, KCP_LISTENER_CONV), nullptr);
    std::unique_ptr<PSOCKET> out[2], in[2];
    for (auto &o : out) {
        auto *s = new PSOCKET_KCP();
        ASSERT_NE(s->open(&a, AF_INET, SOCK_DGRAM, 0), nullptr);
        ASSERT_EQ(s->connect(reinterpret_cast<const sockaddr *>(&via), sizeof via), 0);
        o.reset(s);
    }
    // One deadline covers both connecting and the transfer, so a slow connect leaves less time for
    // the frames.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    int accepted = 0;
    while ((accepted < 2 || out[0]->poll_connected() != 1 || out[1]->poll_connected() != 1) &&
           std::chrono::steady_clock::now() < deadline) {
        a.pump();
        b.pump();
        if (accepted < 2)
            if (PSOCKET *s = listener.accept(nullptr, nullptr))
                in[accepted++].reset(s);
        usleep(1000);
    }
    ASSERT_EQ(accepted, 2);
    // Match the accepted sockets to the outgoing ones by id.
    if (static_cast<PSOCKET_KCP *>(in[0].get())->conv != static_cast<PSOCKET_KCP *>(out[0].get())->conv)
        std::swap(in[0], in[1]);

    // Sizes from the smallest frame (its length word) to the largest one send
    // takes, around the segment size, and a couple of hundred random ones.
    std::vector<int> sizes = {2, 3, 4, 1300, 1323, 1324, 1325, 2045, 2046};
    std::mt19937 r(99);
    // The random sizes run from 2 to 2 + 2044 = 2046, the same limits as the fixed list, which
    // makes 209 frames each way.
    for (int i = 0; i < 200; i++)
        sizes.push_back(2 + int(r() % 2045));
    Flow flows[2];
    // Different seeds give the flows different bodies at equal sizes, so a frame that strayed into
    // the other conversation would fail the compare.
    flows[0] = Flow{out[0].get(), in[0].get(), make_frames(sizes, 1)};
    flows[1] = Flow{in[1].get(), out[1].get(), make_frames(sizes, 2)};  // the other way
    while (!(flows[0].done() && flows[1].done()) && std::chrono::steady_clock::now() < deadline) {
        for (Flow &f : flows) {
            f.step();
            // A fatal assertion inside step returns only from step, so the test has to look for it
            // here and stop.
            if (::testing::Test::HasFatalFailure())
                return;
        }
        a.pump();
        b.pump();
        usleep(500);
    }
    EXPECT_TRUE(flows[0].done()) << flows[0].received << " of " << sizes.size();
    EXPECT_TRUE(flows[1].done()) << flows[1].received << " of " << sizes.size();
    // Without a single drop, a pass would say nothing about recovery from loss.
    if (imp.loss > 0) {
        EXPECT_GT(relay.dropped(), 0u);
    }
    for (auto &s : out)
        s->close();
    for (auto &s : in)
        s->close();
}

INSTANTIATE_TEST_SUITE_P(Loss, KcpRelay,
                         ::testing::Values(Impairment{0.0, 0, 0}, Impairment{0.05, 1, 15},
                                           Impairment{0.20, 1, 15}),
                         [](const ::testing::TestParamInfo<Impairment> &i) {
                             // Gives loss0, loss5 and loss20. The percentage is cut to a whole
                             // number, so 0.055 would also become loss5 and clash, as test names
                             // must be unique.
                             return "loss" + std::to_string(int(i.param.loss * 100));
                         });

}  // namespace
