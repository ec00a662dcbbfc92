// Pieces shared by the transport benchmarks: 127.0.0.1 addresses, a
// connected pair of plain TCP PSOCKETs (the reference every transport is
// measured against), and taking one framed message off a socket.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "transport/socket.h"

namespace benchsock {

inline sockaddr_in loopback(uint16_t port_host = 0)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_host);
    return a;
}

// Receives one message if one is complete and drops it; its length, or 0.
inline int take_message(PSOCKET &rx)
{
    uint8_t *msg = nullptr;
    const int r = rx.recv_msg(&msg);
    if (r <= 0)
        return 0;
    std::free(msg);
    return r;
}

// Two connected TCP sockets on 127.0.0.1: tx connected, rx accepted.
struct TcpSockets {
    PSOCKET listener, tx;
    std::unique_ptr<PSOCKET> rx;
    TcpSockets()
    {
        listener.open(nullptr, AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback();
        listener.bind(reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listener.listen(4);
        socklen_t al = sizeof addr;
        listener.local_address(reinterpret_cast<sockaddr *>(&addr), &al);
        tx.open(nullptr, AF_INET, SOCK_STREAM, 0);
        tx.connect(reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        while (!rx || tx.poll_connected() != 1) {
            if (!rx)
                rx.reset(listener.accept(nullptr, nullptr));
            usleep(100);
        }
    }
    ~TcpSockets()
    {
        rx->close();
        tx.close();
        listener.close();
    }
    TcpSockets(const TcpSockets &) = delete;
    TcpSockets &operator=(const TcpSockets &) = delete;
};

}  // namespace benchsock
