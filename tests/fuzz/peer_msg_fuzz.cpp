// Feeds peer messages to a link and runs one handler call per message, as the
// run loops do: the serving dispatch of a station, the downloading dispatch
// of a client (stream known and unknown), both handshakes of a station, and
// a client that accepts an incoming link and serves its ring.
//
// Input: one byte choosing the link (modulo 6), then frames, each a big-endian u16 cut
// length followed by that many bytes, delivered as one received message
// (whose own length field may disagree with its size). Messages are taken
// as they arrive on the wire: the link unscrambles them.
#include <cstddef>
#include <cstdint>

#include "tests/engine/links_harness.h"

using namespace links_test;

namespace {

// A fixed engine time, so that block numbers in the seeds stay valid: the
// station's window starts at block 1,999,980 and the client's at 2,000,000.
uint64_t fixed_wall() { return 1000000000ull; }
uint64_t fixed_mono() { return 5000ull; }

// Eight blocks from the window's start on (the first one empty).
void hold_blocks(Peer& p)
{
    for (uint32_t i = 0; i < 8; i++) {
        uint8_t* m = make_block(p.ch->window_start + i, payload_for(i, i * 700));
        blk_store(nullptr, p.ch, m);
        if (i == 0)
            std::free(m);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool clock_fixed = [] {
        clock_set_sources(fixed_wall, fixed_mono);
        return true;
    }();
    (void)clock_fixed;
    if (size < 1)
        return 0;
    clock_set_unsynced(0);
    const uint8_t mode = data[0] % 6;
    data++;
    size--;

    Peer p;
    const uint32_t role = mode == 0 || mode == 4 ? kRoleOrigin : kRoleClient;
    init_peer(p, role, 0x10, 0x00ABCDEF);
    p.ch->internal_port = htons(3903);
    p.ch->cache_node = mode == 2;
    p.ch->cache_quota = 20;
    FakeSocket* s = nullptr;
    FakeSocket* other_s = nullptr;
    PLINK* other = fake_link(p, &other_s, kLinkAccepted, 6000);
    other->active = 1;
    other->state = kLinkStateJoined;
    PLINK* l = fake_link(p, &s, mode >= 3 ? kLinkAccepted : kLinkOutgoing);
    l->active = 1;
    l->peer_version = 655;
    if (role == kRoleOrigin) {
        station_ring(p, p.ch->now / 500 - 20);
        hold_blocks(p);
    }
    if (mode == 1 || mode == 2 || mode == 5) {
        // A client whose stream is known: ring from stream parameters.
        p.ch->stream.block_time = 500;
        p.ch->stream.buffer_size = 112;
        p.ch->stream.block_start = p.ch->now / 500;
        p.ch->stream.header = static_cast<uint8_t*>(std::malloc(4));
        p.ch->stream.header_length = 4;
        blk_ring_setup(p.ch);
        sched_set_block_time(p.ch);
    }
    if (mode == 5) {
        // Blocks it holds and may serve on the accepted link.
        hold_blocks(p);
    }
    if (mode == 1 || mode == 2) {
        // Some slots requested from the link, one twice.
        for (uint32_t i = 0; i < 16; i++) {
            const uint32_t slot = blk_slot(p.ch, p.ch->window_start + i);
            p.ch->requester[slot] = l;
            p.ch->status[slot] = uint8_t(3 | (i == 5 ? kBlkTwice : 0));
        }
    }
    if (mode == 0 || mode == 1 || mode == 2)
        l->state = kLinkStateJoined;
    else if (mode == 3)
        l->state = kLinkStateHelloSent;
    const PLINK_HANDLER handler = mode == 0   ? link_step_outgoing_serve
                                  : mode >= 4 ? link_step_accepted
                                  : mode == 3 ? link_step_download
                                              : link_step_download;

    size_t at = 0;
    while (at + 2 <= size) {
        const size_t cut = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        const size_t n = std::min(cut, size - at);
        s->inbox.emplace_back(data + at, data + at + n);
        at += n;
        if (s->inbox.back().size() < 2)
            s->inbox.back().resize(2);
        const int r = handler(l, p.ch, nullptr);
        if (r >= 0 && link_send_pump(l, p.ch) >= 0)
            continue;
        break;
    }
    return 0;
}
