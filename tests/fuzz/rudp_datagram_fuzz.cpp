// The reliable-UDP datagram parser and command handlers on arbitrary input.
// The input is a sequence of datagrams, each preceded by a big-endian 16-bit
// length, all arriving from one sender; between datagrams the host drains
// whatever it would deliver and builds its answers, so that connections made
// by earlier datagrams are reached by later ones.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/rudp.h"

namespace {
uint32_t g_now = 1000;
uint32_t fake_now() { return g_now; }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rudp_set_time_source(fake_now);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    RUDP_HOST *host = rudp_host_create(&bound, nullptr, 4);
    if (!host)
        return 0;
    const uint32_t ip = htonl(INADDR_LOOPBACK);
    const uint16_t port = htons(9);  // discard: nothing answers
    size_t off = 0;
    while (off + 2 <= size) {
        size_t n = (static_cast<size_t>(data[off]) << 8) | data[off + 1];
        off += 2;
        if (n > size - off)
            n = size - off;
        rudp_host_handle_datagram(host, ip, port, data + off, static_cast<int>(n));
        off += n;
        for (auto &p : host->peers) {
            if (p.held_bytes > RUDP_MAX_HELD_BYTES + RUDP_MAX_PACKET)
                abort();
            for (size_t c = 0; c < p.channels.size(); c++)
                while (RUDP_PACKET *pk = rudp_peer_receive(&p, static_cast<uint8_t>(c))) {
                    if (pk->length > RUDP_MAX_PACKET)
                        abort();
                    rudp_packet_destroy(pk);
                }
        }
        rudp_host_flush(host);
        g_now += 50;
    }
    rudp_host_destroy(host);
    rudp_set_time_source(nullptr);
    return 0;
}
