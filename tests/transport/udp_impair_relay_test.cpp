// The loss relay loses only what it is told to: a burst the size of a KCP
// flush passes whole through a relay set to lose nothing.
#include "udp_impair_relay.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

int bound_socket(sockaddr_in *addr)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof *addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(addr), &l);
    const int bytes = 8 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return fd;
}

TEST(UdpImpairRelay, ABurstOfAKcpFlushPassesWhole)
{
    sockaddr_in target{};
    const int receiver = bound_socket(&target);
    sockaddr_in own{};
    const int sender = bound_socket(&own);
    constexpr int kBurst = 800;  // a flush of KCP's 512-segment window and more
    constexpr int kSize = 1350;
    UdpImpairRelay relay(target, 0.0, 0, 0, 1);
    const sockaddr_in via = relay.address();
    std::vector<uint8_t> d(kSize, 0x5a);
    int sent = 0;
    for (int i = 0; i < kBurst; i++) {
        // The sender's own buffer may fill: wait for it, never for the relay.
        while (::sendto(sender, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&via), sizeof via) < 0) {
            pollfd p{sender, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
        sent++;
    }
    int got = 0;
    std::vector<uint8_t> buf(65536);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got < sent && std::chrono::steady_clock::now() < give_up) {
        pollfd p{receiver, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        while (::recv(receiver, buf.data(), buf.size(), 0) > 0)
            got++;
    }
    EXPECT_EQ(got, sent) << relay.dropped() << " dropped by the relay's coin, " << relay.forwarded() << " forwarded";
    ::close(sender);
    ::close(receiver);
}

}  // namespace
