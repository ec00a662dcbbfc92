#include "station/block_cutter.h"
#include "engine/loop/due.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/buffer.h"
#include "base/clock.h"
#include "base/list.h"
#include "base/log.h"
#include "engine/window/block_ring.h"
#include "engine/media/stream_probe.h"
#include "engine/media/ts_packet.h"
#include "station/input_queue.h"
#include "station/station.h"

int64_t last_pcr = 0;
int64_t last_random_access_pcr = -1;

namespace {

void sleep_ms(uint32_t ms) { usleep(useconds_t(ms) * 1000); }

constexpr int32_t kPkt = int32_t(TS_PACKET_SIZE);
constexpr int32_t kThreePackets = 3 * kPkt;
constexpr int64_t kPcrModulus = int64_t(1) << 33;
constexpr uint32_t kAsfPacketMin = 18;  // what the packet start test needs

inline void put_be32(uint8_t* b, uint32_t v) {
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}

// Fills the 13-byte block message header (length in host order).
void block_header(uint8_t* m, uint32_t number, uint32_t payload) {
    const uint16_t len = uint16_t(kBlockHeaderLen + payload);  // only meaningful below 64 KiB
    std::memcpy(m, &len, 2);
    m[2] = kBlockMsgVersion;
    m[3] = kBlockMsgType;
    put_be32(m + 4, number);
    put_be32(m + 8, payload);
    m[12] = 0;
}

// Hands one block of n bytes (copied from `bytes`) to the ring. An empty
// block is a header of our own that blk_store only marks. 0 or kCutNoMemory.
int store_block(PCHANNEL* ch, uint32_t number, const uint8_t* bytes, uint32_t n) {
    if (n == 0) {
        uint8_t empty[kBlockHeaderLen];
        block_header(empty, number, 0);
        blk_store(nullptr, ch, empty);
        return 0;
    }
    auto* msg = static_cast<uint8_t*>(std::malloc(kBlockHeaderLen + size_t(n)));
    if (!msg) return kCutNoMemory;
    block_header(msg, number, n);
    std::memcpy(msg + kBlockHeaderLen, bytes, n);
    if (blk_store(nullptr, ch, msg) == kBlkNoMemory) return kCutNoMemory;
    return 0;
}

PSTREAMINFO* cut_stream(PCHANNEL* ch) { return ch->stream_ptr ? ch->stream_ptr : &ch->stream; }

// ASF: whole data packets shared over the elapsed block times.
int cut_asf(PCHANNEL* ch, uint32_t now, uint32_t count) {
    const uint32_t p = cut_stream(ch)->packet_size;
    uint8_t* data = nullptr;
    int32_t len = 0;
    for (;;) {
        len = buf_peek(&ch->input_queue, &data);
        log_printf("V1", "zqso_block_segment enter buflen=%d\n", len);
        if (p == 0 || uint32_t(len) < p) {
            if (now - ch->last_input_time > ch->no_input_timeout_ms) return kCutNoInput;
            len = 0;
            break;
        }
        if (encap_asf_is_packets(data, size_t(len), p)) {
            ch->last_input_time = now;
            break;
        }
        const uint8_t* q = encap_asf_find_packet(data, size_t(len));
        if (!q) {
            len = 0;
            break;
        }
        buf_consume(&ch->input_queue, q == data ? int32_t(p) : int32_t(q - data));
    }
    uint32_t taken = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t k = (uint32_t(len) - taken) / (p ? p : 1);
        if (i + 1 < count) k = (k + (count - i) - 1) / (count - i);  // this block's share, rounded up
        const uint32_t n = k * p;
        const int r = store_block(ch, ch->next_cut_block + i, data + taken, n);
        if (r < 0) return r;
        taken += n;
    }
    ch->next_cut_block += count;
    const int32_t left = buf_consume(&ch->input_queue, int32_t(taken));
    log_printf("V1", "zqso_block_segment reserv buflen=%d\n", left);
    return 0;
}

// --- PS, MPEG audio and RealMedia: whole units of their own ------------------
//
// These streams are cut at their own packet boundaries (program-stream packs,
// MPEG-audio frames, RealMedia packets): each cut takes every whole unit
// queued and shares the units out over the elapsed block times. A block is a
// segment start where a player can begin with it: every MPEG-audio frame, a
// pack header, a RealMedia keyframe packet; and after kSegmentBlockLimit
// blocks without one, the next block. A block right behind a segment start
// is not marked: a client clears both marks of two neighbouring blocks (it
// takes such a pair for a stray mark), so streams whose every block could
// begin a segment are marked every other block.

// The length of the unit at p (left bytes to the queue's end): above 0 a whole
// unit, 0 when it is not all queued yet, -1 when no unit starts at p.
using UnitLength = int64_t (*)(const uint8_t* p, size_t left);
// Whether a block beginning with the unit at p is a point where a player can start.
using UnitStarts = bool (*)(const uint8_t* p);

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

int64_t mp3_frame_length(const uint8_t* p, size_t left) {
    if (left < 4) return 0;
    if (!encap_mp3_is_frame(p)) return -1;
    static constexpr uint32_t kRates[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
    const bool mpeg1 = (p[1] & 0x18) == 0x18;
    const uint32_t rate = kRates[mpeg1 ? 1 : 0][(p[2] >> 2) & 3];
    const int64_t n = int64_t(mpeg1 ? 144 : 72) * encap_mp3_bitrate(p) / rate + ((p[2] >> 1) & 1);
    if (n < 4) return -1;
    return size_t(n) <= left ? n : 0;
}

// Media packets: version 0 or 1, a length that covers its own 12-byte (13
// with version 1) head; the flags' bit 0x02 marks a keyframe.
int64_t rm_packet_length(const uint8_t* p, size_t left) {
    if (left < 13) return 0;
    const uint32_t version = be16(p);
    const uint32_t n = be16(p + 2);
    if (version > 1 || n < 12 + version) return -1;
    return n <= left ? int64_t(n) : 0;
}
bool rm_keyframe(const uint8_t* p) { return (p[be16(p) == 0 ? 11 : 12] & 0x02) != 0; }

// An MPEG-2 pack header at p (at least 10 bytes).
bool ps_pack_start(const uint8_t* p) {
    return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA && (p[4] & 0xC4) == 0x44 && (p[6] & 0x04) &&
           (p[8] & 0x04);
}
// A pack runs up to the next pack header.
int64_t ps_pack_length(const uint8_t* p, size_t left) {
    if (left < 14) return 0;
    if (!ps_pack_start(p)) return -1;
    for (size_t i = 14; i + 10 <= left; ++i)
        if (p[i + 2] <= 1 && ps_pack_start(p + i)) return int64_t(i);
    return 0;
}
bool any_unit(const uint8_t*) { return true; }

// The first position from which two units follow each other (or one reaches
// the end of the queue), or the queue length when there is none yet.
size_t unit_sync(const uint8_t* data, size_t len, UnitLength unit) {
    for (size_t pos = 0; pos < len; ++pos) {
        const int64_t n = unit(data + pos, len - pos);
        if (n == 0) return pos;
        if (n < 0) continue;
        if (size_t(pos) + size_t(n) == len || unit(data + pos + n, len - pos - size_t(n)) >= 0) return pos;
    }
    return len;
}

int cut_units(PCHANNEL* ch, uint32_t now, uint32_t count, UnitLength unit, UnitStarts starts) {
    uint8_t* data = nullptr;
    int32_t len = buf_peek(&ch->input_queue, &data);
    const size_t skip = unit_sync(data, size_t(len), unit);
    if (skip > 0) {
        log_printf("V1", "zqso_block_segment skips %d bytes to the next unit\n", int(skip));
        len = buf_consume(&ch->input_queue, int32_t(skip));
        buf_peek(&ch->input_queue, &data);
    }
    std::vector<uint32_t> ends;  // end offset of each whole unit queued
    for (size_t pos = 0;;) {
        const int64_t n = unit(data + pos, size_t(len) - pos);
        if (n <= 0) break;
        pos += size_t(n);
        ends.push_back(uint32_t(pos));
    }
    if (!ends.empty())
        ch->last_input_time = now;
    else if (now - ch->last_input_time > ch->no_input_timeout_ms)
        return kCutNoInput;
    size_t used = 0;  // units handed out
    uint32_t taken = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t number = ch->next_cut_block + i;
        size_t k = ends.size() - used;
        if (i + 1 < count) k = (k + (count - i) - 1) / (count - i);
        const uint32_t end = k ? ends[used + k - 1] : taken;
        const uint32_t n = end - taken;
        if (n > 0) {
            const bool due = ch->last_segment_block != 0 && number - ch->last_segment_block >= kSegmentBlockLimit;
            const bool behind_mark = ch->status && blk_in_window(ch, number - 1) &&
                                     (ch->status[blk_slot(ch, number - 1)] & kBlkSegmentStart);
            if ((starts(data + taken) && !behind_mark) || due) {
                if (ch->status && blk_in_window(ch, number)) ch->status[blk_slot(ch, number)] |= kBlkSegmentStart;
                ch->last_segment_block = number;
            } else if (ch->last_segment_block == 0) {
                ch->last_segment_block = number;  // the count towards a forced mark starts here
            }
        }
        const int r = store_block(ch, number, data + taken, n);
        if (r < 0) return r;
        used += k;
        taken = end;
    }
    ch->next_cut_block += count;
    buf_consume(&ch->input_queue, int32_t(taken));
    return 0;
}

// Every other stream: one segment entry shared over the elapsed block times.
int cut_segments(PCHANNEL* ch, uint32_t now, uint32_t count) {
    ts_cut_queued_input(ch);
    PTSSEGMENT e{0, 0, 0, 0};
    int32_t size = 0;
    if (auto* front = static_cast<PTSSEGMENT*>(list_pop(ch->ts_segments, &size, LIST_FRONT))) {
        e = *front;
        std::free(front);
    }
    // Above the default cut period a backlog is taken two entries at a time
    // (the second joins the first when it starts no segment of its own).
    if (e.length > 0 && ch->cut_period_ms > kDefaultCutPeriodMs && list_count(ch->ts_segments) >= kSegmentBacklog) {
        auto* next = static_cast<PTSSEGMENT*>(ch->ts_segments->first->data);
        if (!next->segment_start && next->offset == e.offset + e.length) {
            e.length += next->length;
            std::free(list_pop(ch->ts_segments, &size, LIST_FRONT));
        }
    }
    for (PLISTNODE* n = ch->ts_segments->first; n; n = n->next) static_cast<PTSSEGMENT*>(n->data)->offset -= e.length;

    if (e.length > 0)
        ch->last_input_time = now;
    else if (now - ch->last_input_time > ch->no_input_timeout_ms)
        return kCutNoInput;

    // An entry may claim more than is queued (a header capture takes the
    // queue's bytes but leaves the entries): the shares come from what is
    // queued, so that no block reaches past it.
    uint8_t* data = nullptr;
    const int32_t queued = buf_peek(&ch->input_queue, &data);
    if (e.length > queued) e.length = queued;
    const uint32_t k = uint32_t(e.length) / TS_PACKET_SIZE;
    const uint32_t share = (k / count) * TS_PACKET_SIZE;
    uint32_t taken = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t number = ch->next_cut_block + i;
        const uint32_t n = (i + 1 == count) ? uint32_t(e.length) - (count - 1) * share : share;
        if (i == 0 && e.segment_start) {
            if (ch->status && blk_in_window(ch, number)) ch->status[blk_slot(ch, number)] |= kBlkSegmentStart;
            ch->last_segment_block = ch->next_cut_block;
        }
        if (ch->last_segment_block != 0 && ch->next_cut_block > ch->last_segment_block &&
            ch->next_cut_block - ch->last_segment_block > kSegmentBlockLimit)
            return kCutNoMemory;
        const int r = store_block(ch, number, data + taken, n);
        if (r < 0) return r;
        taken += n;
    }
    ch->next_cut_block += count;
    buf_consume(&ch->input_queue, e.length);
    return 0;
}

// An entry; start_ms is the segment's start time on its first entry, else -1.
void push_segment(PCHANNEL* ch, int32_t offset, int32_t length, int64_t start_ms) {
    const PTSSEGMENT e{offset, length, start_ms < 0 ? 0 : int32_t(uint32_t(start_ms)), start_ms < 0 ? 0 : 1};
    list_push(ch->ts_segments, &e, sizeof e, LIST_COPY | LIST_BACK);
}

}  // namespace

void (*station_capture_sleep)(uint32_t ms) = sleep_ms;

// ---------------------------------------------------------------------------
// Segmenter

int64_t ts_check_packet_start(PCHANNEL* ch, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3) {
    if (p1[0] != TS_SYNC_BYTE || p2[0] != TS_SYNC_BYTE || p3[0] != TS_SYNC_BYTE) return -101;
    PTSPACKET a, b, c;
    const int pmt_pid = ts_parse_packet(p1, &a);
    if (pmt_pid < 0) return -102;
    if (a.pid != 0 || pmt_pid == 0) return 0;
    const int pcr_pid = ts_parse_packet(p2, &b);
    if (pcr_pid < 0) return -105;
    if (int(b.pid) != pmt_pid || pcr_pid == 0) return 0;
    if (ts_parse_packet(p3, &c) < 0) return -106;
    if (int(c.pid) != pcr_pid) return 0;
    const int64_t pcr = c.pcr_flag ? int64_t(c.pcr_base) : 0;
    if (pcr == 0) return 0;
    if (c.random_access) {
        last_random_access_pcr = pcr;
        return pcr;
    }
    if (ch->encapsulation != kEncapTs) return 0;
    // A transport stream that marks no random access: after a wait, every
    // PAT + PMT + PCR point serves. A step back in the clock restarts the wait.
    const int64_t since = (pcr - last_random_access_pcr) & (kPcrModulus - 1);
    if (last_random_access_pcr < 0 || since >= (kPcrModulus >> 1)) {
        last_random_access_pcr = pcr;
        return 0;
    }
    return since > kRandomAccessWaitMs * 90 ? pcr : 0;
}

int32_t ts_find_sync_start(PCHANNEL* ch, const uint8_t* data, int32_t from, int32_t count) {
    // Any byte offset: the queue need not begin on a packet boundary. The
    // bound is signed, so a short queue never wraps it.
    for (int64_t b = from; b + kThreePackets < int64_t(count); ++b) {
        const uint8_t* p = data + b;
        if (p[0] != TS_SYNC_BYTE || p[kPkt] != TS_SYNC_BYTE || p[2 * kPkt] != TS_SYNC_BYTE) continue;
        if (ts_check_packet_start(ch, p, p + kPkt, p + 2 * kPkt) > 0) return int32_t(b);
    }
    return 0;
}

void ts_segment_by_pes(PCHANNEL* ch, const uint8_t* data, int32_t start, int32_t count) {
    bool first = true;
    int64_t seg_pos = 0, seg_ms = 0;
    int skips = 0;
    const int64_t end = int64_t(start) + count;
    for (int64_t b = start; b + kThreePackets < end; b += kPkt) {
        const int64_t v = ts_check_packet_start(ch, data + b, data + b + kPkt, data + b + 2 * kPkt);
        if (v <= 0) continue;
        // Unwrap the 33-bit clock: the step from the last point, as a signed 33-bit number.
        int64_t u = v;
        if (last_pcr != 0) {
            int64_t d = (v - last_pcr) & (kPcrModulus - 1);
            if (d & (kPcrModulus >> 1)) d -= kPcrModulus;
            u = last_pcr + d;
        }
        last_pcr = u;
        const int64_t t = u / 90;
        if (first) {
            first = false;
            seg_pos = b;
            seg_ms = t;
            continue;
        }
        // A step back of at most 1 s after the first 10 s, or less than 1.8 s
        // on: the segment goes on. A step back of more than 1 s is a
        // discontinuity (a source restart) and closes the segment.
        if ((t > 10000 && t < seg_ms && seg_ms - t <= 1000) || (t > seg_ms && t - seg_ms < 1800)) continue;
        const int64_t x = t + 100 - seg_ms;
        int64_t h, g;
        if (x < 1000) {
            h = 1;
            g = 2;
        } else {
            h = x / 1000;
            if (h > 20 && skips < 3) {
                ++skips;
                continue;
            }
            if (h <= 10) {
                g = 2 * h;
            } else {
                g = 4;
                h = 2;
            }
        }
        int64_t l = list_count(ch->ts_segments) <= 12 ? g : h;
        const int64_t m = b - seg_pos;
        int64_t part;
        if (l == 1) {
            l = 2;
            part = ((m / kPkt) / 2) * kPkt;
        } else {
            part = ((m / kPkt) / l) * kPkt;
        }
        for (int64_t j = 0; j < l; ++j) {
            const int64_t len = (j + 1 == l) ? m - (l - 1) * part : part;
            push_segment(ch, int32_t(seg_pos + j * part), int32_t(len), j == 0 ? seg_ms : -1);
        }
        seg_pos = b;
        seg_ms = t;
        skips = 0;
    }
}

void ts_cut_queued_input(PCHANNEL* ch) {
    uint8_t* data = nullptr;
    int32_t len = buf_peek(&ch->input_queue, &data);
    int32_t start = 0;
    if (auto* newest = static_cast<PTSSEGMENT*>(list_pop(ch->ts_segments, nullptr, LIST_BACK | LIST_PEEK))) {
        start = newest->offset + newest->length;
    } else {
        const int32_t b = ts_find_sync_start(ch, data, 0, len);
        if (b > 0) len = buf_consume(&ch->input_queue, b);
        buf_peek(&ch->input_queue, &data);
    }
    if (start > len) return;
    ts_segment_by_pes(ch, data, start, len - start);
}

namespace {

// With VESKO_TRACE_CUTS set (not empty, not "0"), each cut writes one line to
// standard error: "cut: <CLOCK_MONOTONIC us> <engine time of the cut's
// timer> <periods it took>", so a test can time the cutter from outside
// without waking the loop. Off by default.
void trace_cut(uint32_t timer, uint32_t count) {
    static const bool on = [] {
        const char* v = getenv("VESKO_TRACE_CUTS");
        return v != nullptr && v[0] != '\0' && strcmp(v, "0") != 0;
    }();
    if (!on) return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[80];
    const int len = snprintf(line, sizeof line, "cut: %llu %u %u\n",
                             static_cast<unsigned long long>(ts.tv_sec) * 1000000ull +
                                 static_cast<unsigned long long>(ts.tv_nsec / 1000),
                             timer, count);
    if (len > 0 && static_cast<size_t>(len) < sizeof line) (void)!write(2, line, static_cast<size_t>(len));
}

}  // namespace

int zqso_block_segment(PCHANNEL* ch) {
    const uint32_t now = clock_now();
    const uint32_t period = ch->cut_period_ms;
    if (now - ch->last_cut_time < period) return 0;
    const uint32_t bt = cut_stream(ch)->block_time ? cut_stream(ch)->block_time : ch->stream.block_time;
    if (bt == 0) return 0;
    const uint32_t count = (period == bt) ? 1 : (now - ch->last_cut_time) / bt;
    if (count == 0) return 0;
    ch->last_cut_time += count * bt;
    trace_cut(ch->last_cut_time, count);

    PMUTEX_LOCK lock(&ch->input_mutex);
    const uint32_t type = cut_stream(ch)->stream_info_type;
    int r;
    if (type == kStreamAsf1 || type == kStreamAsf2) {
        r = cut_asf(ch, now, count);
    } else if (type == kStreamOther) {
        r = cut_units(ch, now, count, mp3_frame_length, any_unit);
    } else if (type == kStreamRm1 || type == kStreamRm2) {
        r = cut_units(ch, now, count, rm_packet_length, rm_keyframe);
    } else if (type == kStreamPs) {
        r = cut_units(ch, now, count, ps_pack_length, any_unit);
    } else {
        if (!ch->ts_segments) return 0;
        r = cut_segments(ch, now, count);
    }
    if (r == kCutNoInput) ch->stopped = 1;
    return r;
}

uint32_t zqso_cut_due(PCHANNEL* ch, bool* due, uint32_t* raw) {
    const uint32_t period = ch->cut_period_ms;
    const uint32_t bt = cut_stream(ch)->block_time ? cut_stream(ch)->block_time : ch->stream.block_time;
    *due = bt != 0;
    // A cut needs the period and, when the two differ, one whole block time.
    const uint32_t span = period == bt || bt < period ? period : bt;
    if (raw) *raw = ch->last_cut_time + span;
    return due_after(clock_now(), ch->last_cut_time, span);
}

// ---------------------------------------------------------------------------
// Header capture

namespace {

bool stop_asked(PCHANNEL* ch) { return ch->stopped || ch->quit; }

// Stores a heap copy of the header in the record (freeing an earlier one).
bool set_header(PSTREAMINFO* rec, const uint8_t* bytes, size_t n) {
    auto* copy = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    if (!copy) return false;
    std::memcpy(copy, bytes, n);
    std::free(rec->header);
    rec->header = copy;
    rec->header_length = uint32_t(n);
    return true;
}

// The fields every kind fills the same way.
void fill_common(PCHANNEL* ch, PSTREAMINFO* rec) {
    rec->block_time = ch->block_time_ms;
    rec->buffer_ratio = uint16_t(ch->buffer_ratio_default);
    rec->buffer_size = uint16_t(ch->ring_length_default);
    rec->block_size = uint32_t(uint64_t(ch->block_time_ms) * (rec->bps / 8) / 1000);
    rec->block_start = ch->window_start;
}

// Set-up after a first capture: ring and window.
int finish_reset(PCHANNEL* ch, int reset) {
    if (!reset) return 0;
    if (blk_ring_init(ch) < 0) return kCutNoMemory;
    station_reset_window(ch);
    return 0;
}

// The one line that says why a capture gave up.
void log_capture_gave_up(const PCHANNEL* ch, const char* why) {
    log_printf("V1", "Stream header not captured within %u s: %s\n", unsigned(ch->source_timeout_s), why);
}

// The frame shared by the five kinds: `probe` looks at the queue with
// input_mutex held and returns 1 when it captured, 0 to try again, or a
// negative result to return at once; `why` names, from what is queued when
// the attempts have run out, what the stream lacks.
template <typename Probe, typename Why>
int capture_frame(PCHANNEL* ch, int reset, Probe probe, Why why) {
    for (uint32_t attempt = 0; attempt < ch->source_timeout_s; ++attempt) {
        int r;
        {
            PMUTEX_LOCK lock(&ch->input_mutex);
            uint8_t* data = nullptr;
            const int32_t len = buf_peek(&ch->input_queue, &data);
            r = probe(data, size_t(len > 0 ? len : 0));
        }
        if (r < 0) return r;
        if (r > 0) return finish_reset(ch, reset);
        station_capture_sleep(1000);
        if (stop_asked(ch)) return -1;
    }
    {
        PMUTEX_LOCK lock(&ch->input_mutex);
        uint8_t* data = nullptr;
        const int32_t len = buf_peek(&ch->input_queue, &data);
        log_capture_gave_up(ch, why(data, size_t(len > 0 ? len : 0)));
    }
    ch->stop_code = kStopNoHeader;
    ch->quit = 1;
    return -1;
}

// What a kind without a reason of its own lacks.
auto lacks(const char* text) {
    return [text](const uint8_t*, size_t) { return text; };
}

}  // namespace

int station_capture_header_ts(PCHANNEL* ch, PSTREAMINFO* rec, int reset) {
    return capture_frame(ch, reset, [&](const uint8_t* data, size_t len) -> int {
        uint8_t hdr[TS_HEADER_LENGTH];
        int hlen = 0;
        if (encap_ts_probe(data, len, hdr, &hlen) != 0 || encap_ts_header_bitrate(hdr, sizeof hdr) == 0) return 0;
        if (!set_header(rec, hdr, size_t(hlen))) return kCutNoMemory;
        if (reset) station_reset_window(ch);
        rec->stream_info_type = kStreamTs;
        rec->bps = encap_ts_header_bitrate(hdr, sizeof hdr);
        rec->packet_size = encap_ts_header_packet_size(hdr, sizeof hdr);
        fill_common(ch, rec);
        // Drop whole packets only: what the source appends next continues on
        // a packet boundary, where the segmenter looks for segment points.
        buf_consume(&ch->input_queue, int32_t(len - len % rec->packet_size));
        return 1;
    }, lacks("no MPEG-TS program tables with a bit rate (a PAT, its PMT and PCRs)"));
}

int station_capture_header_ps(PCHANNEL* ch, PSTREAMINFO* rec, int reset) {
    return capture_frame(ch, reset, [&](const uint8_t* data, size_t len) -> int {
        uint8_t hdr[PS_HEADER_LENGTH];
        int hlen = 0;
        if (encap_ps_probe(data, len, hdr, &hlen) != 0 || encap_ps_header_bitrate(hdr, sizeof hdr) == 0) return 0;
        if (!set_header(rec, hdr, size_t(hlen))) return kCutNoMemory;
        if (reset) station_reset_window(ch);
        rec->stream_info_type = kStreamPs;
        rec->bps = encap_ps_header_bitrate(hdr, sizeof hdr);
        rec->packet_size = 1024;
        fill_common(ch, rec);
        hex_dump(hdr, 4);
        log_printf("V1", "====MPEG PS====head len=%d bps=%d\n", hlen, int(rec->bps));
        buf_consume(&ch->input_queue, int32_t(len));
        return 1;
    }, [](const uint8_t* data, size_t len) {
        if (encap_ps_find_pack(data, len) == nullptr) return "no MPEG-PS pack header";
        uint8_t hdr[PS_HEADER_LENGTH];
        int hlen = 0;
        if (encap_ps_probe(data, len, hdr, &hlen) == 0) return "the MPEG-PS packs give no mux rate";
        return "MPEG-PS packs but no program stream map, which -e ps needs (a DVD-style stream has none)";
    });
}

int station_capture_header_asf(PCHANNEL* ch, PSTREAMINFO* rec, int reset) {
    return capture_frame(ch, reset, [&](const uint8_t* cdata, size_t len) -> int {
        auto* data = const_cast<uint8_t*>(cdata);  // the finder blanks the content description in place
        size_t start = 0, packet = 0;
        if (encap_asf_find_header(data, len, &start, &packet) != 0) return 0;
        const uint8_t* hdr = data + start;
        const size_t hlen = packet - start;
        // A header without file properties, or with a packet size of 0 (or
        // too small for a packet's own header), gives nothing to cut by.
        const uint32_t psize = encap_asf_packet_size(hdr, hlen);
        if (!encap_asf_find_file_props(hdr, hlen) || psize < kAsfPacketMin) return -1;
        if (!set_header(rec, hdr, hlen)) return kCutNoMemory;
        if (reset) station_reset_window(ch);
        rec->stream_info_type = uint32_t(encap_asf_has_video(hdr, hlen));
        rec->bps = encap_asf_max_bitrate(hdr, hlen);
        rec->packet_size = psize;
        fill_common(ch, rec);
        buf_consume(&ch->input_queue, int32_t(packet));
        return 1;
    }, lacks("no ASF header object"));
}

int station_capture_header_rm(PCHANNEL* ch, PSTREAMINFO* rec, int reset) {
    return capture_frame(ch, reset, [&](const uint8_t* data, size_t len) -> int {
        size_t start = 0, hlen = 0;
        if (encap_rm_find_header(data, len, &start, &hlen) != 0) return 0;
        log_printf("V1", "RM header length=%d\n", int(hlen));
        const uint8_t* prop = encap_rm_find_prop(data + start, hlen);
        if (!prop) return -1;
        if (!set_header(rec, data + start, hlen)) return kCutNoMemory;
        if (reset) station_reset_window(ch);
        rec->stream_info_type = encap_rm_header_kind(prop);
        rec->bps = encap_rm_prop_bitrate(prop);
        rec->packet_size = encap_rm_prop_packet_size(prop);
        fill_common(ch, rec);
        rec->block_start = ch->next_cut_block;
        buf_consume(&ch->input_queue, int32_t(start + hlen));
        return 1;
    }, lacks("no RealMedia header"));
}

int station_capture_header_other(PCHANNEL* ch, PSTREAMINFO* rec, int reset) {
    return capture_frame(ch, reset, [&](const uint8_t* data, size_t len) -> int {
        const uint8_t* frame = nullptr;
        size_t off = 0;
        if (encap_mp3_find_frame(data, len, &frame, &off) != 0) {
            buf_consume(&ch->input_queue, int32_t(len));
            return 0;
        }
        if (!set_header(rec, frame, 4)) return kCutNoMemory;
        if (reset) station_reset_window(ch);
        hex_dump(frame, 4);
        log_printf("V1", "\n===============head\n");
        rec->stream_info_type = kStreamOther;
        rec->bps = encap_mp3_bitrate(frame);
        rec->packet_size = uint32_t(uint64_t(rec->bps) * 26 / 1000);
        fill_common(ch, rec);
        buf_consume(&ch->input_queue, int32_t(off));
        return 1;
    }, lacks("no MPEG audio frame"));
}

bool station_header_same(const PSTREAMINFO& a, const PSTREAMINFO& b) {
    if (a.header == nullptr || b.header == nullptr) return false;
    return a.stream_info_type == b.stream_info_type && a.packet_size == b.packet_size &&
           a.header_length == b.header_length && std::memcmp(a.header, b.header, a.header_length) == 0;
}

bool station_recapture_goes_on(const PSTREAMINFO& in_force, const PSTREAMINFO& next) {
    return station_header_same(in_force, next);
}

int station_capture_header(PCHANNEL* ch, PSTREAMINFO* rec, int reset) {
    static constexpr uint8_t kAsfHeaderGuid[6] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66};
    for (uint32_t attempt = 0; attempt < ch->source_timeout_s; ++attempt) {
        clock_now();
        enum { kWait, kTs, kPs, kAsf, kRm, kOther } kind = kWait;
        {
            PMUTEX_LOCK lock(&ch->input_mutex);
            uint8_t* data = nullptr;
            const int32_t len = buf_peek(&ch->input_queue, &data);
            if (len > 32) {
                if (ch->encapsulation == kEncapTs || ch->encapsulation == kEncapFf)
                    kind = kTs;
                else if (ch->encapsulation == kEncapPs)
                    kind = kPs;
                else if (std::memcmp(data, kAsfHeaderGuid, 6) == 0)
                    kind = kAsf;
                else if (std::memcmp(data, ".RMF", 4) == 0)
                    kind = kRm;
                else
                    kind = kOther;
            }
        }
        switch (kind) {
            case kTs: return station_capture_header_ts(ch, rec, reset);
            case kPs: return station_capture_header_ps(ch, rec, reset);
            case kAsf: return station_capture_header_asf(ch, rec, reset);
            case kRm: return station_capture_header_rm(ch, rec, reset);
            case kOther: return station_capture_header_other(ch, rec, reset);
            case kWait: break;
        }
        station_capture_sleep(1000);
        if (stop_asked(ch)) return -1;
    }
    // Too few bytes for a header within the attempts: the channel ends on an
    // error, as when a kind's probe finds nothing.
    log_capture_gave_up(ch, "fewer than 33 bytes of the source arrived");
    ch->stop_code = kStopNoHeader;
    ch->quit = 1;
    return -1;
}
