// Two reliable-UDP hosts on 127.0.0.1 through a relay that loses, delays and
// reorders datagrams: every message arrives once, in order, byte-identical.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#include "tests/transport/rudp_test_util.h"
#include "tests/transport/udp_impair_relay.h"
#include "transport/rudp_socket.h"

using namespace rudptest;

namespace {

struct Impairment {
    const char *name;
    double loss;
    int min_delay_ms;
    int max_delay_ms;
};

// gtest prints a parameter through this operator, so a failing test shows the case's name, not the
// raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const Impairment &i) { return os << i.name; }

// Loss is a fraction of one, so 0.05 is five percent. The cases with zero loss skip the check on
// dropped datagrams at the end of the first test.
const Impairment kCases[] = {
    {"clean", 0.0, 0, 0},
    {"loss5", 0.05, 0, 0},
    {"loss20", 0.20, 0, 0},
    {"reorder", 0.0, 0, 6},
    {"delay_loss5_reorder", 0.05, 3, 10},
};

// Message sizes: the edges around one command and around whole fragments,
// the largest packet, and a couple of hundred random sizes (log-uniform up
// to 8 KiB, which keeps the run short under heavy loss).
std::vector<uint32_t> message_sizes(uint32_t mtu, uint32_t first, uint32_t seed, int randoms)
{
    std::vector<uint32_t> s = {first, mtu - 21, mtu - 20, mtu - 19};
    // Gives 1279, 1280, 1281, then the same around 2560 and 3840. The cast of -1 wraps, and the
    // unsigned sum wraps back to one below the multiple.
    for (uint32_t k = 1; k <= 3; k++)
        for (int d = -1; d <= 1; d++)
            s.push_back(1280 * k + static_cast<uint32_t>(d));
    s.push_back(65535);
    std::mt19937 rng(seed);
    // Drawing the exponent evenly favours small sizes: with first = 1, about half the draws fall
    // below 91 bytes.
    std::uniform_real_distribution<double> e(std::log(static_cast<double>(first)), std::log(8192.0));
    for (int i = 0; i < randoms; i++)
        s.push_back(static_cast<uint32_t>(std::exp(e(rng))));
    return s;
}

std::vector<uint8_t> message(uint32_t index, uint32_t size)
{
    std::vector<uint8_t> m(size);
    // The last term breaks the 256-byte period of j * 7. Without it, data misplaced by 1280 bytes
    // would look identical; with it, bytes 0 and 1280 of message 0 are 0 and 5.
    for (uint32_t j = 0; j < size; j++)
        m[j] = static_cast<uint8_t>(index * 31 + j * 7 + (j >> 8));
    return m;
}

class RudpImpaired : public ::testing::TestWithParam<Impairment> {};

TEST_P(RudpImpaired, HostsMoveEveryMessageInOrder)
{
    const Impairment &imp = GetParam();
    sockaddr_in any = loopback(0);
    RUDP_HOST *a = rudp_host_create(&any, nullptr, 4);
    RUDP_HOST *b = rudp_host_create(&any, nullptr, 4);
    ASSERT_TRUE(a && b);
    UdpImpairRelay relay(host_address(b), imp.loss, imp.min_delay_ms, imp.max_delay_ms, 1234);
    sockaddr_in via = relay.address();
    RUDP_PEER *pa = rudp_host_connect(a, &via, 2);
    ASSERT_NE(pa, nullptr);
    RUDP_PEER *pb = nullptr;
    // Both ends must be ready: a's state alone does not give the test b's slot, so accept is
    // retried until it yields one.
    ASSERT_TRUE(pump_until({a, b}, [&] {
        if (!pb)
            pb = rudp_host_accept(b);
        return pb && pa->state == RUDP_STATE_CONNECTED;
    }, 20000));

    std::vector<uint32_t> sizes = message_sizes(pa->mtu, 1, 99, 200);
    size_t sent = 0, received = 0;
    // A stalled transfer ends here and then fails the count check, rather than hanging the run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (received < sizes.size() && std::chrono::steady_clock::now() < deadline) {
        while (sent < sizes.size()) {
            std::vector<uint8_t> m = message(static_cast<uint32_t>(sent), sizes[sent]);
            RUDP_PACKET *pk = rudp_packet_create(m.data(), static_cast<uint32_t>(m.size()), RUDP_PACKET_RELIABLE);
            // A refused packet still belongs to the caller, which destroys it. As sent does not
            // advance, the same message is rebuilt and offered again after the hosts have been
            // serviced.
            if (rudp_peer_send(pa, 1, pk) != 0) {
                rudp_packet_destroy(pk);
                break;
            }
            sent++;
        }
        RUDP_EVENT e;
        ASSERT_GE(rudp_host_service(a, &e, 0), 0);
        ASSERT_GE(rudp_host_service(b, &e, 1), 0);
        while (RUDP_PACKET *pk = rudp_peer_receive(pb, 1)) {
            // Must precede the lookup in sizes: a surplus message after the last one would index
            // past the end. An earlier duplicate or swap shows up as a wrong length or content.
            ASSERT_LT(received, sizes.size());
            std::vector<uint8_t> want = message(static_cast<uint32_t>(received), sizes[received]);
            ASSERT_EQ(pk->length, want.size()) << "message " << received;
            ASSERT_EQ(0, std::memcmp(pk->data, want.data(), want.size())) << "message " << received;
            rudp_packet_destroy(pk);
            received++;
        }
        ASSERT_EQ(pa->state, RUDP_STATE_CONNECTED);
    }
    EXPECT_EQ(received, sizes.size());
    // Guards against an idle pass: a lossy case counts only if the relay really dropped something.
    if (imp.loss > 0) {
        EXPECT_GT(relay.dropped(), 0u);
    }
    rudp_host_destroy(a);
    rudp_host_destroy(b);
}

// The same through the engine's interface: PHOST and PSOCKET_UDP, framed
// messages from 2 bytes, lengths handed over in host order.
TEST_P(RudpImpaired, SocketsMoveFramedMessagesInOrder)
{
    const Impairment &imp = GetParam();
    PHOST ha, hb;
    sockaddr_in any = loopback(0);
    ASSERT_EQ(ha.open(reinterpret_cast<sockaddr *>(&any), sizeof any, 8), 0);
    ASSERT_EQ(hb.open(reinterpret_cast<sockaddr *>(&any), sizeof any, 8), 0);
    UdpImpairRelay relay(host_address(hb.host), imp.loss, imp.min_delay_ms, imp.max_delay_ms, 77);
    PSOCKET_UDP listener, client;
    ASSERT_EQ(listener.open(&hb, AF_INET, SOCK_DGRAM, 0), &listener);
    ASSERT_EQ(listener.listen(8), 0);
    ASSERT_EQ(client.open(&ha, AF_INET, SOCK_DGRAM, 0), &client);
    sockaddr_in via = relay.address();
    ASSERT_EQ(client.connect(reinterpret_cast<sockaddr *>(&via), sizeof via), 0);
    EXPECT_EQ(client.poll_connected(), 0);
    PSOCKET *server = nullptr;
    for (int i = 0; i < 20000 && !(server && client.poll_connected() == 1); i++) {
        ha.service(0);
        hb.service(1);
        if (!server)
            server = listener.accept(nullptr, nullptr);
    }
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(client.poll_connected(), 1);
    // One connect gives one accepted socket, even when handshake datagrams were lost or delayed.
    EXPECT_EQ(listener.accept(nullptr, nullptr), nullptr);

    // The smallest size is 2 because framed() writes a two-byte length into every message.
    std::vector<uint32_t> sizes = message_sizes(1320, 2, 5, 100);
    sizes.insert(sizes.begin() + 1, {3, 4});
    // The length goes in high byte first, counting itself: 1300 becomes 05 14. The largest size,
    // 65535, just fits.
    auto framed = [](uint32_t i, uint32_t n) {
        std::vector<uint8_t> m = message(i, n);
        m[0] = static_cast<uint8_t>(n >> 8);
        m[1] = static_cast<uint8_t>(n);
        return m;
    };
    size_t sent = 0, received = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (received < sizes.size() && std::chrono::steady_clock::now() < deadline) {
        while (sent < sizes.size()) {
            std::vector<uint8_t> m = framed(static_cast<uint32_t>(sent), sizes[sent]);
            int r = client.send_msg(m.data(), static_cast<int>(m.size()), 0);
            // A send takes the whole message or returns -1; on -1 the same index is tried again
            // next round.
            if (r != static_cast<int>(m.size())) {
                ASSERT_EQ(r, -1);
                break;
            }
            sent++;
        }
        ha.service(0);
        hb.service(1);
        for (;;) {
            uint8_t *msg = nullptr;
            int r = server->recv_msg(&msg);
            if (r == PSOCK_NOTHING)
                break;
            ASSERT_GT(r, 0);
            ASSERT_LT(received, sizes.size());
            std::vector<uint8_t> want = framed(static_cast<uint32_t>(received), sizes[received]);
            ASSERT_EQ(static_cast<size_t>(r), want.size());
            // The header arrives in host order while want holds it high byte first, so the two
            // length bytes are checked by value and only the rest is compared bytewise.
            uint16_t len;
            std::memcpy(&len, msg, 2);
            EXPECT_EQ(len, static_cast<uint16_t>(want.size()));
            EXPECT_EQ(0, std::memcmp(msg + 2, want.data() + 2, want.size() - 2)) << received;
            // The caller owns each received buffer and releases it with free.
            std::free(msg);
            received++;
        }
    }
    EXPECT_EQ(received, sizes.size());
    // The accepted socket is the caller's to delete, and it is closed while its host is still
    // open.
    server->close();
    delete server;
    client.close();
    ha.close();
    hb.close();
}

// The case name becomes the test name's suffix, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Relay, RudpImpaired, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Impairment> &i) { return std::string(i.param.name); });

} // namespace
