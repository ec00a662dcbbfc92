// The play port's outputs for every stream type, from a stream header and
// blocks that a peer supplied: the Windows Media (MMS-style) request and the
// ASF output, the MPEG-PS and raw heads built from the stored header, the
// bare container heads and the TS output. A connection (one end of a socket
// pair) is sniffed, routed and served for a number of turns while the other
// end reads and discards what comes.
//
// Input: byte 0 (bits 0-2: the stream type, bit 3: the client closes after
// sending, bit 4: chunked-segment mode, bit 5: the window holds 80 blocks or
// more); a big-endian u16 length and the stream header; a big-endian u16
// length and the request, sent in two halves; then block payloads, each a
// big-endian u16 length and its bytes.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "engine/window/block_ring.h"
#include "engine/window/channel.h"
#include "engine/play/player.h"
#include "tests/fuzz/play_channel.h"

namespace {

constexpr uint32_t kBlocksMax = 64;

struct Reader {
    const uint8_t* p;
    size_t left;
    // A big-endian u16 length and that many bytes (fewer at the end).
    size_t field(const uint8_t** out, size_t cap) {
        if (left < 2) {
            *out = p;
            return 0;
        }
        size_t n = size_t(p[0]) << 8 | p[1];
        p += 2;
        left -= 2;
        n = std::min({n, left, cap});
        *out = p;
        p += n;
        left -= n;
        return n;
    }
};

void store_block(PCHANNEL* ch, uint32_t number, const uint8_t* payload, size_t len, bool segment_start) {
    auto* msg = static_cast<uint8_t*>(malloc(kBlockHeaderLen + len));
    const uint16_t l16 = htons(uint16_t(kBlockHeaderLen + len));
    memcpy(msg, &l16, 2);
    msg[2] = 1;
    msg[3] = 61;
    const uint32_t nb = htonl(number), lb = htonl(uint32_t(len));
    memcpy(msg + 4, &nb, 4);
    memcpy(msg + 8, &lb, 4);
    msg[12] = 0;
    if (len) memcpy(msg + kBlockHeaderLen, payload, len);
    if (segment_start) ch->status[blk_slot(ch, number)] |= kBlkSegmentStart;
    blk_store(nullptr, ch, msg);
    if (len == 0) free(msg);
    if (segment_start) ch->status[blk_slot(ch, number)] |= kBlkSegmentStart;
}

void drain(int fd) {
    char buf[65536];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint32_t kTypes[] = {kStreamAsf1, kStreamAsf2, kStreamRm1, kStreamRm2,
                                      kStreamOther, kStreamTs,  kStreamPs,  kStreamRaw};
    if (size < 1) return 0;
    static const bool quiet = (log_quiet = 1, true);
    (void)quiet;
    const uint8_t mode = data[0];
    Reader in{data + 1, size - 1};
    const uint8_t* header;
    const size_t header_len = in.field(&header, 4096);
    const uint8_t* request;
    const size_t request_len = in.field(&request, 4096);

    PCHANNEL* ch = play_channel(kRoleClient, kTypes[mode & 7]);
    ch->chunked_segments = (mode & 0x10) ? 1 : 0;
    if (header_len) {
        ch->stream.header = static_cast<uint8_t*>(malloc(header_len));
        memcpy(ch->stream.header, header, header_len);
        ch->stream.header_length = uint32_t(header_len);
    }
    if (blk_ring_init(ch) != 0) abort();
    for (uint32_t k = 0; k < kBlocksMax && in.left >= 2; k++) {
        const uint8_t* payload;
        const size_t len = in.field(&payload, 65535 - kBlockHeaderLen);
        store_block(ch, kPlayFirstBlock + k, payload, len, k % 4 == 0);
    }
    blk_segment_table_update(ch);
    if (mode & 0x20) ch->fill = std::max(ch->fill, 80u);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    PPLAYER* p = player_new(sv[0], ch, "098");
    p->handler = player_sniff;
    const size_t split = request_len / 2;
    send(sv[1], request, split, MSG_NOSIGNAL | MSG_DONTWAIT);
    for (int turn = 0; turn < 40; turn++) {
        if (turn == 2 && request_len > split)
            send(sv[1], request + split, request_len - split, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (turn == 4 && (mode & 8)) shutdown(sv[1], SHUT_WR);
        ch->now = clock_now();
        if (p->handler(p, ch, nullptr) < 0) break;
        drain(sv[1]);
    }
    player_free(p);
    close(sv[1]);
    blk_ring_free(ch);
    free(ch->stream.header);
    delete ch;
    return 0;
}
