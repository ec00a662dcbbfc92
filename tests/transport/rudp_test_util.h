// Helpers for the reliable-UDP tests: an injectable transport clock, a plain
// UDP socket that plays a hand-driven peer, and hex byte strings.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/rudp.h"

namespace rudptest {

inline uint32_t g_now = 0;
inline uint32_t fake_now() { return g_now; }

// Drives the transport clock by hand for the life of the object.
struct FakeClock {
    explicit FakeClock(uint32_t start) { g_now = start; rudp_set_time_source(fake_now); }
    ~FakeClock() { rudp_set_time_source(nullptr); }
    void set(uint32_t t) { g_now = t; }
    void advance(uint32_t ms) { g_now += ms; }
    uint32_t now() const { return g_now; }
};

inline sockaddr_in loopback(uint16_t port_host_order)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_host_order);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// "ffff 0100 ..." -> bytes (blanks ignored).
inline std::vector<uint8_t> hex(const std::string &text)
{
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '|')
            continue;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string to_hex(const std::vector<uint8_t> &b)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); i++) {
        if (i && i % 4 == 0)
            s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

inline std::string u32hex(uint32_t v)
{
    char buf[9];
    snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

inline std::string u16hex(uint16_t v)
{
    char buf[5];
    snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

// A plain UDP socket on 127.0.0.1 that plays the other side by hand.
struct RawPeer {
    int fd = -1;
    sockaddr_in addr{};
    RawPeer()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t l = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &l);
    }
    ~RawPeer() { ::close(fd); }
    void send_to(const RUDP_HOST *host, const std::vector<uint8_t> &d) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = host->bound_ip;
        to.sin_port = host->bound_port;
        ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(d.size()));
    }
    // The next datagram, or empty after the wait.
    std::vector<uint8_t> receive(int wait_ms = 500) const
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0)
            return {};
        std::vector<uint8_t> b(8192);
        ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    std::string port_hex() const { return u16hex(ntohs(addr.sin_port)); }
};

inline sockaddr_in host_address(const RUDP_HOST *h)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = h->bound_ip;
    a.sin_port = h->bound_port;
    return a;
}

// Runs service passes with time-out 0 until the condition holds (or a bound
// of passes is reached).
template <class F>
bool pump_until(std::initializer_list<RUDP_HOST *> hosts, F cond, int passes = 2000)
{
    for (int i = 0; i < passes; i++) {
        if (cond())
            return true;
        for (RUDP_HOST *h : hosts) {
            RUDP_EVENT e;
            rudp_host_service(h, &e, 0);
        }
        if (i > 20)
            usleep(200);
    }
    return cond();
}

} // namespace rudptest
