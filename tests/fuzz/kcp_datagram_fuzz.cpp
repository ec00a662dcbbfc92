// KCPHost and its conversations on arbitrary datagrams.  The input is a
// sequence of records: a flag byte, a big-endian 16-bit length and that many
// bytes.  Flag bit 0 stamps a correct CRC-32 over the bytes (so that the KCP
// engine behind the CRC is reached), bit 1 advances the clock by 10 ms and
// runs the pump, bit 2 accepts the pending conversations and drains and
// answers every accepted one; bits 4-5 pick one of four senders.  The host
// has no socket: nothing it answers leaves the process.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/kcp_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto *host = new KCPHost();
    PSOCKET_KCP listener;
    if (!listener.open(host, AF_INET, SOCK_DGRAM, KCP_LISTENER_CONV)) {
        delete host;
        return 0;
    }
    std::vector<PSOCKET *> accepted;
    uint32_t now = 1000;
    std::vector<uint8_t> buf;
    size_t off = 0;
    while (off + 3 <= size) {
        const uint8_t flags = data[off];
        size_t n = (static_cast<size_t>(data[off + 1]) << 8) | data[off + 2];
        off += 3;
        if (n > size - off)
            n = size - off;
        if (n > KCP_HOST_RECV_BUFFER)
            n = KCP_HOST_RECV_BUFFER;  // what one receive can hold
        buf.assign(data + off, data + off + n);
        off += n;
        if ((flags & 1) && n >= 4)
            kcp_crc_stamp(buf.data(), n);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        from.sin_port = htons(static_cast<uint16_t>(9 + ((flags >> 4) & 3)));
        host->input_datagram(buf.data(), static_cast<int>(n), from, now);
        if (flags & 2) {
            now += 10;
            host->service(now);
        }
        if (flags & 4) {
            while (PSOCKET *s = listener.accept(nullptr, nullptr))
                accepted.push_back(s);
            for (PSOCKET *s : accepted) {
                for (int i = 0; i < 64; i++) {
                    uint8_t *m = nullptr;
                    const int r = s->recv_msg(&m);
                    if (r > 0) {
                        if (r > KCP_MAX_SEND)
                            abort();
                        std::free(m);
                    } else if (r != PSOCK_NOTHING) {
                        break;
                    }
                }
                static const uint8_t hello[6] = {0, 6, 1, 5, 0, 0};
                (void)s->send_msg(hello, sizeof hello, 0);
            }
        }
    }
    for (PSOCKET *s : accepted) {
        s->close();
        delete s;
    }
    listener.close();
    delete host;
    return 0;
}
