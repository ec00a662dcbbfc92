// The station's header capture and block cutter over queued input of every
// stream type: MPEG-TS (segment points and their times), MPEG-PS, ASF
// packets, RealMedia and MPEG audio, as the run loop drives them. The capture
// makes one attempt (source_timeout_s 1, its sleep a no-op) and the engine
// clock is the target's own, moved on between turns.
//
// Input: one byte (bits 0-1: the encapsulation ts, ps, ff or z288; bit 2: a
// second header capture into the pending record half-way; bits 3-4: the cut
// period 498, 996, 40 or 2000 ms), then pieces, each a big-endian u16 length,
// that many bytes for the input queue and one byte of clock step (x 20 ms).
// The header is captured once the first piece is queued; every later piece
// is followed by one cutter turn.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "station/input_queue.h"
#include "tests/fuzz/station_fuzz.h"

namespace {

using namespace station_fuzz;

// The segment list describes bytes at the front of the queue, in order.
void check_segments(PCHANNEL* ch) {
    int32_t end = 0;
    for (PLISTNODE* n = ch->ts_segments->first; n; n = n->next) {
        const auto* s = static_cast<const PTSSEGMENT*>(n->data);
        if (s->offset < end || s->length < 0 || s->offset + s->length > ch->input_queue.length) __builtin_trap();
        end = s->offset + s->length;
    }
}

// One run-loop turn: cut, check what the ring holds, move the window.
int turn(PCHANNEL* ch) {
    const uint32_t before = ch->next_cut_block;
    const int r = zqso_block_segment(ch);
    if (r != 0 && r != kCutNoMemory && r != kCutNoInput) __builtin_trap();
    check_segments(ch);
    for (uint32_t b = before; b != ch->next_cut_block; ++b) {
        if (!blk_in_window(ch, b)) continue;
        const PBLOCK& s = ch->blocks[blk_slot(ch, b)];
        if (s.stored && (s.number != b || s.stored[3] != 61)) __builtin_trap();
    }
    ch->now = clock_now();
    blk_window_advance(ch);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (setup(), true);
    (void)ready;
    static const uint32_t kEncaps[] = {kEncapTs, kEncapPs, kEncapFf, kEncapZ288};
    static const uint32_t kPeriods[] = {498, 996, 40, 2000};
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    PCHANNEL* ch = new_station(kEncaps[mode & 3], kPeriods[mode >> 3 & 3]);
    last_pcr = 0;
    size_t at = 1;
    bool captured = false, recaptured = false;
    int pieces = 0;
    while (at + 2 <= size) {
        size_t n = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        n = std::min(n, size - at);
        input_queue_append(ch, data + at, n);
        at += n;
        now_ms += at < size ? uint64_t(data[at++]) * 20 : 498;
        ++pieces;
        if (!captured) {
            if (station_capture_header(ch, &ch->stream, 1) != 0) break;
            ch->stream_ptr = &ch->stream;
            ch->now = clock_now();
            captured = true;
            continue;
        }
        if ((mode & 4) && !recaptured && at * 2 >= size) {
            recaptured = true;
            if (station_capture_header(ch, &ch->pending_stream, 0) == 0) {
                ch->stream_ptr = &ch->pending_stream;
                ch->pending_stream.block_start = ch->next_cut_block;
            }
        }
        if (turn(ch) != 0) break;
    }
    free_station(ch);
    return 0;
}
