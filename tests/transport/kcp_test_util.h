// Helpers for the KCP host tests: a raw UDP socket on 127.0.0.1, datagrams
// built byte by byte (CRC through zlib directly), and a monotonic clock the
// test moves by hand.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "base/clock.h"

namespace kcptest {

using Bytes = std::vector<uint8_t>;

inline sockaddr_in loopback(uint16_t port_host)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_host);
    return a;
}

inline void put_le32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

// One segment: header fields in wire order, little-endian.
inline Bytes kcp_segment(uint32_t conv, uint8_t cmd, uint8_t frg, uint16_t wnd, uint32_t ts, uint32_t sn,
                         uint32_t una, const Bytes &data)
{
    Bytes b;
    put_le32(b, conv);
    b.push_back(cmd);
    b.push_back(frg);
    b.push_back(uint8_t(wnd));
    b.push_back(uint8_t(wnd >> 8));
    put_le32(b, ts);
    put_le32(b, sn);
    put_le32(b, una);
    put_le32(b, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// CRC-32 prefix (zlib, little-endian) in front of KCP bytes.
inline Bytes with_crc(const Bytes &kcp)
{
    const uint32_t c = uint32_t(crc32(0L, kcp.data(), uInt(kcp.size())));
    Bytes b;
    put_le32(b, c);
    b.insert(b.end(), kcp.begin(), kcp.end());
    return b;
}

// A plain UDP socket bound to 127.0.0.1 on a free port.
struct RawUdp {
    int fd = -1;
    sockaddr_in addr{};
    RawUdp()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &l);
    }
    ~RawUdp() { ::close(fd); }
    void send(const Bytes &b, const sockaddr_in &to) const
    {
        ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    // The next datagram, waiting up to ms; empty when none.
    Bytes recv(int ms, sockaddr_in *from = nullptr) const
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return {};
        Bytes b(4096);
        sockaddr_in f{};
        socklen_t l = sizeof f;
        const ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&f), &l);
        if (n < 0)
            return {};
        b.resize(size_t(n));
        if (from)
            *from = f;
        return b;
    }
};

// A monotonic clock the test sets; the wall clock stays the system's.
struct ManualClock {
    static inline uint64_t mono = 1000000;
    static uint64_t read() { return mono; }
    ManualClock() { clock_set_sources(nullptr, &ManualClock::read); }
    ~ManualClock() { clock_set_sources(nullptr, nullptr); }
    uint32_t now() const { return uint32_t(mono); }
    void advance(uint64_t ms) { mono += ms; }
};

}  // namespace kcptest
