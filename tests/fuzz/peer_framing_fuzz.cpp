// The transport framing under the peer protocol: PSOCKET::recv_msg taking
// TCP frames (a big-endian length that counts itself, then the rest) off a
// stream split wherever the input says, and PSOCKET_UDP::recv_msg taking
// the messages a reliable-UDP peer sent. Every frame handed over holds its
// length in host order in its first two bytes, and no frame is shorter than
// its length word. The reliable-UDP pair is made once, on 127.0.0.1.
//
// Input: one byte (bit 0: reliable UDP, else TCP), then pieces, each a
// big-endian u16 length and that many bytes: a TCP piece is written to the
// stream and the frames complete so far are taken; a UDP piece is sent as
// one message as it stands and taken on the other side.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "transport/rudp.h"
#include "transport/rudp_socket.h"
#include "transport/socket.h"

namespace {

// A frame handed over: never shorter than its length word, never longer
// than a length word can say.
void check_frame(int r, uint8_t* msg) {
    if (r <= 0) return;
    if (r < PSOCK_MIN_FRAME || r > PSOCK_MAX_FRAME) __builtin_trap();
    free(msg);
}

// A PSOCKET over one end of a stream socket pair: frames as the TCP
// transport reads them.
void tcp_frames(const uint8_t* data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) abort();
    PSOCKET s;
    s.fd = sv[0];
    size_t at = 0;
    bool closed = false;
    while (at + 2 <= size && !closed) {
        size_t n = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        n = std::min(n, size - at);
        if (n && send(sv[1], data + at, n, MSG_NOSIGNAL) != ssize_t(n)) abort();
        at += n;
        if (at >= size) ::shutdown(sv[1], SHUT_WR);
        for (int i = 0; i < 64; i++) {
            uint8_t* msg = nullptr;
            const int r = s.recv_msg(&msg);
            if (r > 0) {
                // Over TCP the length word is the frame's length.
                uint16_t len;
                memcpy(&len, msg, 2);
                if (len != r) __builtin_trap();
                check_frame(r, msg);
                continue;
            }
            if (r == PSOCK_CLOSED || r == PSOCK_ERROR) closed = r == PSOCK_CLOSED;
            if (r != PSOCK_BODY_PARTIAL && r != PSOCK_LENGTH_PARTIAL && r != PSOCK_NOTHING &&
                r != PSOCK_CLOSED && r != PSOCK_ERROR)
                __builtin_trap();
            break;
        }
    }
    s.close();
    close(sv[1]);
}

sockaddr* sa(sockaddr_in& a) { return reinterpret_cast<sockaddr*>(&a); }

// A connected reliable-UDP pair on 127.0.0.1, made once.
struct UdpPair {
    PHOST ha, hb;
    PSOCKET_UDP listener, client;
    PSOCKET* server = nullptr;
    bool ready = false;
    UdpPair() {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (ha.open(sa(any), sizeof any, 4) != 0 || hb.open(sa(any), sizeof any, 4) != 0) return;
        listener.open(&hb, AF_INET, SOCK_DGRAM, 0);
        listener.bind(nullptr, 0);
        listener.listen(8);
        client.open(&ha, AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        socklen_t tl = sizeof to;
        if (getsockname(hb.descriptor(), sa(to), &tl) != 0) return;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (client.connect(sa(to), sizeof to) != 0) return;
        for (int i = 0; i < 4000 && !(server && client.poll_connected() == 1); i++) {
            pump();
            if (!server) server = listener.accept(nullptr, nullptr);
        }
        ready = server && client.poll_connected() == 1;
    }
    void pump() {
        ha.service(0);
        hb.service(1);
    }
};

// Each message arrives whole, in the order sent, its size as sent (its own
// length word may say anything); one shorter than a length word is refused.
void udp_messages(const uint8_t* data, size_t size) {
    static UdpPair* pair = new UdpPair();
    static std::deque<size_t> sent;
    if (!pair->ready) abort();
    size_t at = 0;
    while (at + 2 <= size) {
        size_t n = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        n = std::min(n, size - at);
        if (pair->client.send_raw(data + at, int(n), 0) >= 0) sent.push_back(n);
        at += n;
        for (int i = 0; i < 200 && !sent.empty(); i++) {
            pair->pump();
            uint8_t* msg = nullptr;
            const int r = pair->server->recv_msg(&msg);
            if (r == PSOCK_NOTHING) continue;
            if (r == 0) abort();  // the pair is gone: nothing further can be checked
            const size_t expected = sent.front();
            sent.pop_front();
            if (r == PSOCK_ERROR ? expected >= size_t(PSOCK_MIN_FRAME) : size_t(r) != expected) __builtin_trap();
            check_frame(r, msg);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 1)
        udp_messages(data + 1, size - 1);
    else
        tcp_frames(data + 1, size - 1);
    return 0;
}
