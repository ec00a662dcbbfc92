// The KCP protocol engine (see kcp_engine.h).
#include "transport/kcp_engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// ---- little-endian fields ----

inline uint8_t *put32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
    return p + 4;
}
inline uint8_t *put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    return p + 2;
}
inline uint32_t get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Signed difference of two wrapping 32-bit values.
inline int32_t diff(uint32_t later, uint32_t earlier)
{
    return static_cast<int32_t>(later - earlier);
}

inline uint32_t umin(uint32_t a, uint32_t b) { return a < b ? a : b; }
inline uint32_t umax(uint32_t a, uint32_t b) { return a > b ? a : b; }

// ---- segments and lists ----

KCPSEG *seg_new(uint32_t len)
{
    void *m = std::malloc(sizeof(KCPSEG) + len);
    if (!m)
        return nullptr;
    return new (m) KCPSEG();
}

void seg_free(KCPSEG *s) { std::free(s); }

void list_push_back(KCPSEGLIST &l, KCPSEG *s)
{
    s->next = nullptr;
    s->prev = l.last;
    if (l.last)
        l.last->next = s;
    else
        l.first = s;
    l.last = s;
    l.count++;
}

// Inserts s after pos (null: at the front).
void list_insert_after(KCPSEGLIST &l, KCPSEG *pos, KCPSEG *s)
{
    if (!pos) {
        s->prev = nullptr;
        s->next = l.first;
        if (l.first)
            l.first->prev = s;
        else
            l.last = s;
        l.first = s;
    } else {
        s->prev = pos;
        s->next = pos->next;
        if (pos->next)
            pos->next->prev = s;
        else
            l.last = s;
        pos->next = s;
    }
    l.count++;
}

void list_unlink(KCPSEGLIST &l, KCPSEG *s)
{
    if (s->prev)
        s->prev->next = s->next;
    else
        l.first = s->next;
    if (s->next)
        s->next->prev = s->prev;
    else
        l.last = s->prev;
    s->prev = s->next = nullptr;
    l.count--;
}

void list_free(KCPSEGLIST &l)
{
    KCPSEG *s = l.first;
    while (s) {
        KCPSEG *n = s->next;
        seg_free(s);
        s = n;
    }
    l = KCPSEGLIST{};
}

// ---- output ----

void output(KCPCB *kcp, const uint8_t *data, int size)
{
    if (size <= 0 || !kcp->output)
        return;
    kcp->output(data, size, kcp, kcp->user);
}

uint32_t wnd_unused(const KCPCB *kcp)
{
    return kcp->rcv_queue.count < kcp->rcv_wnd ? kcp->rcv_wnd - kcp->rcv_queue.count : 0;
}

// ---- receiving ----

void update_ack(KCPCB *kcp, int32_t rtt)
{
    // 64-bit arithmetic: a forged timestamp can make a sample near 2^31.
    if (kcp->rx_srtt == 0) {
        kcp->rx_srtt = rtt;
        kcp->rx_rttval = rtt / 2;
    } else {
        int64_t delta = static_cast<int64_t>(rtt) - kcp->rx_srtt;
        if (delta < 0)
            delta = -delta;
        kcp->rx_rttval = static_cast<int32_t>((3 * static_cast<int64_t>(kcp->rx_rttval) + delta) / 4);
        kcp->rx_srtt = static_cast<int32_t>((7 * static_cast<int64_t>(kcp->rx_srtt) + rtt) / 8);
        if (kcp->rx_srtt < 1)
            kcp->rx_srtt = 1;
    }
    int64_t rto = static_cast<int64_t>(kcp->rx_srtt) +
                  std::max<int64_t>(kcp->interval, 4 * static_cast<int64_t>(kcp->rx_rttval));
    if (kcp->rto_peak_span > 0) {
        if (diff(kcp->current, kcp->rtt_peak_epoch) >= static_cast<int32_t>(kcp->rto_peak_span) ||
            diff(kcp->current, kcp->rtt_peak_epoch) < 0) {
            kcp->rtt_peak_prev = kcp->rtt_peak_now;
            kcp->rtt_peak_now = 0;
            kcp->rtt_peak_epoch = kcp->current;
        }
        kcp->rtt_peak_now = std::max(kcp->rtt_peak_now, static_cast<uint32_t>(std::max(rtt, 0)));
        const int64_t peak = std::max(kcp->rtt_peak_now, kcp->rtt_peak_prev);
        rto = std::max<int64_t>(rto, peak + kcp->interval);
    }
    if (rto < kcp->rx_minrto)
        rto = kcp->rx_minrto;
    if (rto > KCP_RTO_MAX)
        rto = KCP_RTO_MAX;
    kcp->rx_rto = static_cast<int32_t>(rto);
}

void shrink_buf(KCPCB *kcp)
{
    kcp->snd_una = kcp->snd_buf.first ? kcp->snd_buf.first->sn : kcp->snd_nxt;
}

// The sends of a segment that an acknowledgement of (sn, ts) proves took
// the path: all of them when it echoes the last send's timestamp, else one.
uint32_t sends_proved(const KCPSEG *s, uint32_t sn, uint32_t ts)
{
    return s->xmit > 1 && s->sn == sn && s->ts == ts ? s->xmit : 1;
}

// The acknowledgement of (sn, ts) echoes an earlier send of s than its
// last: when that last send was a fast resend it was needless (see
// KCPCB::fast_reorder).
void note_needless(KCPCB *kcp, const KCPSEG *s, uint32_t sn, uint32_t ts)
{
    if (!s->fast_resent || s->sn != sn || s->ts == ts || diff(s->ts, ts) < 0)
        return;
    kcp->needless_fast++;
    if (!kcp->fast_reorder || !kcp->paced_held)
        return;
    const int32_t rtt = std::max<int32_t>(kcp->rx_srtt, 1);
    if (diff(kcp->current, kcp->paced_hold_at) >= rtt)
        return;  // nothing waited for the limit: the resend cost the uplink nothing
    kcp->fast_reorder_quiet = 0;
    if (kcp->fast_reorder_quarters < KCP_REORDER_MAX_QUARTERS &&
        (kcp->fast_reorder_quarters == 0 || diff(kcp->current, kcp->fast_reorder_raised) >= rtt)) {
        kcp->fast_reorder_quarters++;
        kcp->fast_reorder_raised = kcp->current;
    }
}

void parse_ack(KCPCB *kcp, uint32_t sn, uint32_t ts)
{
    if (diff(sn, kcp->snd_una) < 0 || diff(sn, kcp->snd_nxt) >= 0)
        return;
    for (KCPSEG *s = kcp->snd_buf.first; s; s = s->next) {
        if (s->sn == sn) {
            note_needless(kcp, s, sn, ts);
            kcp->acked_pending += sends_proved(s, sn, ts) * (KCP_OVERHEAD + s->len);
            list_unlink(kcp->snd_buf, s);
            seg_free(s);
            break;
        }
        if (diff(sn, s->sn) < 0)
            break;
    }
}

// The una of an acknowledgement of (acked_sn, acked_ts) usually removes
// that segment itself (it is in order); una of any other segment: pass
// acked_sn one past una, which matches nothing.
void parse_una(KCPCB *kcp, uint32_t una, uint32_t acked_sn, uint32_t acked_ts)
{
    KCPSEG *s = kcp->snd_buf.first;
    while (s && diff(una, s->sn) > 0) {
        KCPSEG *n = s->next;
        note_needless(kcp, s, acked_sn, acked_ts);
        kcp->acked_pending += sends_proved(s, acked_sn, acked_ts) * (KCP_OVERHEAD + s->len);
        list_unlink(kcp->snd_buf, s);
        seg_free(s);
        s = n;
    }
}

// The highest acknowledgement of a datagram, for push sn sent at ts, counts
// one duplicate for every earlier segment, but only for one whose last
// transmission was no later than that push: a segment just resent is not
// resent again for acknowledgements of what went before it (at most one
// fast resend of a segment per round trip).
void parse_fastack(KCPCB *kcp, uint32_t sn, uint32_t ts)
{
    if (diff(sn, kcp->snd_una) < 0 || diff(sn, kcp->snd_nxt) >= 0)
        return;
    const int32_t allowance =
        kcp->fast_reorder ? static_cast<int32_t>(kcp->fast_reorder_quarters * std::max(kcp->rx_srtt, 0) / 4) : 0;
    for (KCPSEG *s = kcp->snd_buf.first; s; s = s->next) {
        if (diff(sn, s->sn) <= 0)
            break;
        if (diff(ts, s->ts) < allowance)
            continue;
        s->fastack++;
        if (kcp->fastresend > 0 && s->fastack >= static_cast<uint32_t>(kcp->fastresend))
            kcp->fast_hint = 1;
    }
}

void ack_push(KCPCB *kcp, uint32_t sn, uint32_t ts)
{
    if (kcp->ackcount >= KCP_ACK_LIST_MAX)
        return;  // the sender resends; it is acknowledged then
    if (kcp->ackcount + 1 > kcp->ackblock) {
        uint32_t block = kcp->ackblock ? kcp->ackblock * 2 : 8;
        auto *list = static_cast<uint32_t *>(std::realloc(kcp->acklist, block * 2 * sizeof(uint32_t)));
        if (!list)
            return;  // no memory: not acknowledged now, the sender resends
        kcp->acklist = list;
        kcp->ackblock = block;
    }
    kcp->acklist[kcp->ackcount * 2] = sn;
    kcp->acklist[kcp->ackcount * 2 + 1] = ts;
    kcp->ackcount++;
}

// Moves in-order segments from the receive buffer to the receive queue.
void move_ready(KCPCB *kcp)
{
    while (kcp->rcv_buf.first) {
        KCPSEG *s = kcp->rcv_buf.first;
        if (s->sn != kcp->rcv_nxt || kcp->rcv_queue.count >= kcp->rcv_wnd)
            break;
        list_unlink(kcp->rcv_buf, s);
        list_push_back(kcp->rcv_queue, s);
        kcp->rcv_nxt++;
    }
}

// Stores a received push (the header is in h, the data at data).
void parse_data(KCPCB *kcp, const KCPSEG &h, const uint8_t *data)
{
    const uint32_t sn = h.sn;
    if (diff(sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0 || diff(sn, kcp->rcv_nxt) < 0)
        return;
    // Find the place from the back (segments mostly arrive in order).
    KCPSEG *p = kcp->rcv_buf.last;
    for (; p; p = p->prev) {
        if (p->sn == sn)
            return;  // duplicate
        if (diff(sn, p->sn) > 0)
            break;
    }
    KCPSEG *s = seg_new(h.len);
    if (!s)
        return;  // no memory: dropped, the sender resends it
    s->conv = h.conv;
    s->cmd = h.cmd;
    s->frg = h.frg;
    s->wnd = h.wnd;
    s->ts = h.ts;
    s->sn = h.sn;
    s->una = h.una;
    s->len = h.len;
    if (h.len)
        std::memcpy(s->data(), data, h.len);
    list_insert_after(kcp->rcv_buf, p, s);
    move_ready(kcp);
}

}  // namespace

// ---- header codec ----

uint8_t *kcp_encode_seg(uint8_t *p, const KCPSEG *seg)
{
    p = put32(p, seg->conv);
    *p++ = static_cast<uint8_t>(seg->cmd);
    *p++ = static_cast<uint8_t>(seg->frg);
    p = put16(p, static_cast<uint16_t>(seg->wnd));
    p = put32(p, seg->ts);
    p = put32(p, seg->sn);
    p = put32(p, seg->una);
    p = put32(p, seg->len);
    return p;
}

const uint8_t *kcp_decode_seg(const uint8_t *p, KCPSEG *seg)
{
    seg->conv = get32(p);
    seg->cmd = p[4];
    seg->frg = p[5];
    seg->wnd = get16(p + 6);
    seg->ts = get32(p + 8);
    seg->sn = get32(p + 12);
    seg->una = get32(p + 16);
    seg->len = get32(p + 20);
    return p + KCP_OVERHEAD;
}

// ---- life ----

KCPCB *kcp_create(uint32_t conv, void *user)
{
    auto *kcp = new (std::nothrow) KCPCB();
    if (!kcp)
        return nullptr;
    kcp->conv = conv;
    kcp->user = user;
    kcp->buffer = static_cast<uint8_t *>(std::malloc((kcp->mtu + KCP_OVERHEAD) * 3));
    if (!kcp->buffer) {
        delete kcp;
        return nullptr;
    }
    return kcp;
}

void kcp_release(KCPCB *kcp)
{
    if (!kcp)
        return;
    list_free(kcp->snd_buf);
    list_free(kcp->rcv_buf);
    list_free(kcp->snd_queue);
    list_free(kcp->rcv_queue);
    std::free(kcp->buffer);
    std::free(kcp->acklist);
    delete kcp;
}

void kcp_set_output(KCPCB *kcp, KCP_OUTPUT out) { kcp->output = out; }

// ---- user side ----

int kcp_peek_size(const KCPCB *kcp)
{
    const KCPSEG *s = kcp->rcv_queue.first;
    if (!s)
        return -1;
    if (s->frg == 0)
        return static_cast<int>(s->len);
    if (kcp->rcv_queue.count < s->frg + 1)
        return -1;
    uint64_t length = 0;
    for (; s; s = s->next) {
        length += s->len;
        if (s->frg == 0)
            return length > 0x7fffffff ? -1 : static_cast<int>(length);
    }
    return -1;
}

int kcp_recv(KCPCB *kcp, void *buffer, int len)
{
    const bool peek = len < 0;
    if (!kcp->rcv_queue.first)
        return -1;
    const int peeksize = kcp_peek_size(kcp);
    if (peeksize < 0)
        return -2;
    if (peeksize > (peek ? -static_cast<int64_t>(len) : len))
        return -3;
    const bool recover = kcp->rcv_queue.count >= kcp->rcv_wnd;

    auto *out = static_cast<uint8_t *>(buffer);
    int copied = 0;
    KCPSEG *s = kcp->rcv_queue.first;
    while (s) {
        KCPSEG *n = s->next;
        if (s->len) {
            std::memcpy(out + copied, s->data(), s->len);
            copied += static_cast<int>(s->len);
        }
        const uint32_t frg = s->frg;
        if (!peek) {
            list_unlink(kcp->rcv_queue, s);
            seg_free(s);
        }
        if (frg == 0)
            break;
        s = n;
    }
    move_ready(kcp);
    if (recover && kcp->rcv_queue.count < kcp->rcv_wnd)
        kcp->probe |= KCP_ASK_TELL;
    return copied;
}

int kcp_send(KCPCB *kcp, const void *data, int len)
{
    if (len < 0)
        return -1;
    auto *p = static_cast<const uint8_t *>(data);
    if (kcp->stream && kcp->snd_queue.last) {
        KCPSEG *old = kcp->snd_queue.last;
        if (old->len < kcp->mss) {
            const uint32_t extend = umin(static_cast<uint32_t>(len), kcp->mss - old->len);
            KCPSEG *s = seg_new(old->len + extend);
            if (!s)
                return -2;
            *s = *old;
            std::memcpy(s->data(), old->data(), old->len);
            if (extend)
                std::memcpy(s->data() + old->len, p, extend);
            s->len = old->len + extend;
            s->frg = 0;
            KCPSEG *before = old->prev;
            list_unlink(kcp->snd_queue, old);
            seg_free(old);
            list_insert_after(kcp->snd_queue, before, s);
            p += extend;
            len -= static_cast<int>(extend);
            if (len == 0)
                return 0;
        }
    }
    uint32_t count = len <= static_cast<int>(kcp->mss) ? 1 : (static_cast<uint32_t>(len) + kcp->mss - 1) / kcp->mss;
    if (count >= KCP_MAX_FRAGMENTS)
        return -2;
    // Build every segment before queueing any, so that a failure queues nothing.
    KCPSEGLIST made;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t size = umin(static_cast<uint32_t>(len), kcp->mss);
        KCPSEG *s = seg_new(size);
        if (!s) {
            list_free(made);
            return -2;
        }
        if (size)
            std::memcpy(s->data(), p, size);
        s->len = size;
        s->frg = kcp->stream ? 0 : count - i - 1;
        list_push_back(made, s);
        p += size;
        len -= static_cast<int>(size);
    }
    while (KCPSEG *s = made.first) {
        list_unlink(made, s);
        list_push_back(kcp->snd_queue, s);
    }
    return 0;
}

// ---- network side ----

int kcp_input(KCPCB *kcp, const void *data, size_t size)
{
    const uint32_t prev_una = kcp->snd_una;
    uint32_t maxack = 0, maxack_ts = 0;
    bool flag = false;
    auto *p = static_cast<const uint8_t *>(data);
    if (!p || size < static_cast<size_t>(KCP_OVERHEAD))
        return -1;

    int result = 0;
    while (size >= static_cast<size_t>(KCP_OVERHEAD)) {
        KCPSEG h;
        p = kcp_decode_seg(p, &h);
        size -= KCP_OVERHEAD;
        if (h.conv != kcp->conv) {
            result = -1;
            break;
        }
        // Unsigned: a length field of 2^31 or more is simply too long.
        if (static_cast<size_t>(h.len) > size) {
            result = -2;
            break;
        }
        if (h.cmd < KCP_CMD_PUSH || h.cmd > KCP_CMD_WINS) {
            result = -3;
            break;
        }
        kcp->rmt_wnd = h.wnd;
        if (h.cmd == KCP_CMD_ACK)
            parse_una(kcp, h.una, h.sn, h.ts);
        else
            parse_una(kcp, h.una, h.una, 0);
        shrink_buf(kcp);

        if (h.cmd == KCP_CMD_ACK) {
            kcp->ack_heard = true;
            kcp->last_ack_at = kcp->current;
            const bool sampled = diff(kcp->current, h.ts) >= 0;
            if (sampled)
                update_ack(kcp, diff(kcp->current, h.ts));
            parse_ack(kcp, h.sn, h.ts);
            shrink_buf(kcp);
            // Every acknowledgement with a round trip is told, also one
            // whose segment an earlier una already removed: a receiver
            // that acknowledges at its own flush sends a batch oldest first
            // with a una that covers them all, and told only for the first
            // (the push it held longest), the round trips read its flush
            // wait as queuing delay.
            if (kcp->on_ack && sampled) {
                kcp->on_ack(kcp, kcp->acked_pending, diff(kcp->current, h.ts));
                kcp->acked_pending = 0;
            }
            if (!flag || diff(h.sn, maxack) > 0) {
                flag = true;
                maxack = h.sn;
                maxack_ts = h.ts;
            }
        } else if (h.cmd == KCP_CMD_PUSH) {
            if (diff(h.sn, kcp->rcv_nxt + kcp->rcv_wnd) < 0) {
                ack_push(kcp, h.sn, h.ts);
                if (diff(h.sn, kcp->rcv_nxt) >= 0)
                    parse_data(kcp, h, p);
            }
        } else if (h.cmd == KCP_CMD_WASK) {
            kcp->probe |= KCP_ASK_TELL;
        }
        p += h.len;
        size -= h.len;
    }

    if (flag)
        parse_fastack(kcp, maxack, maxack_ts);
    if (kcp->on_ack && kcp->acked_pending > 0)
        kcp->on_ack(kcp, kcp->acked_pending, -1);
    kcp->acked_pending = 0;

    if (diff(kcp->snd_una, prev_una) > 0 && kcp->cwnd < kcp->rmt_wnd) {
        const uint32_t mss = kcp->mss;
        if (kcp->cwnd < kcp->ssthresh) {
            kcp->cwnd++;
            kcp->incr += mss;
        } else {
            if (kcp->incr < mss)
                kcp->incr = mss;
            kcp->incr += (mss * mss) / kcp->incr + (mss / 16);
            if ((kcp->cwnd + 1) * mss <= kcp->incr)
                kcp->cwnd++;
        }
        if (kcp->cwnd > kcp->rmt_wnd) {
            kcp->cwnd = kcp->rmt_wnd;
            kcp->incr = kcp->rmt_wnd * mss;
        }
    }
    return result;
}

namespace {

// Appends one header (and its data) to the work buffer, sending the buffer
// first when the segment would not fit the MTU.
struct Assembler {
    KCPCB *kcp;
    uint8_t *ptr;
    void make_room(uint32_t need)
    {
        const auto used = static_cast<uint32_t>(ptr - kcp->buffer);
        if (used + need > kcp->mtu) {
            output(kcp, kcp->buffer, static_cast<int>(used));
            ptr = kcp->buffer;
        }
    }
    void add(const KCPSEG &seg, const uint8_t *data)
    {
        make_room(KCP_OVERHEAD + seg.len);
        ptr = kcp_encode_seg(ptr, &seg);
        if (seg.len && data) {
            std::memcpy(ptr, data, seg.len);
            ptr += seg.len;
        }
    }
    void finish()
    {
        output(kcp, kcp->buffer, static_cast<int>(ptr - kcp->buffer));
        ptr = kcp->buffer;
    }
};

}  // namespace

namespace {

// Looks at every sent segment: whether one is due for a time-out or a fast
// resend now.  Notes the earliest resend time in resend_bound and whether a
// fast resend waits in fast_hint.
bool look_for_resends(KCPCB *kcp)
{
    const uint32_t resent = kcp->fastresend > 0 ? static_cast<uint32_t>(kcp->fastresend) : 0xffffffffu;
    bool due = false, first = true, fast = false;
    for (const KCPSEG *s = kcp->snd_buf.first; s; s = s->next) {
        if (s->xmit == 0)
            continue;
        fast = fast || s->fastack >= resent;
        const uint32_t timeout = kcp_timeout_at(kcp, s);
        due = due || fast || diff(kcp->current, timeout) >= 0;
        if (first || diff(timeout, kcp->resend_bound) < 0)
            kcp->resend_bound = timeout;
        first = false;
    }
    kcp->fast_hint = fast ? 1 : 0;
    return due;
}

// One flush.  The interval flush (full) also runs window probing, time-outs,
// fast resends and the congestion reaction; the early one sends only
// acknowledgements, window answers and segments never sent before.
void flush(KCPCB *kcp, bool full)
{
    if (!kcp->updated)
        return;
    const uint32_t current = kcp->current;
    Assembler out{kcp, kcp->buffer};

    KCPSEG seg;
    seg.conv = kcp->conv;
    seg.cmd = KCP_CMD_ACK;
    seg.wnd = wnd_unused(kcp);
    seg.una = kcp->rcv_nxt;

    // 1. Acknowledgements.
    for (uint32_t i = 0; i < kcp->ackcount; i++) {
        seg.sn = kcp->acklist[i * 2];
        seg.ts = kcp->acklist[i * 2 + 1];
        out.add(seg, nullptr);
    }
    kcp->ackcount = 0;

    // 2. Window probing while the remote window is zero.
    if (full && kcp->rmt_wnd == 0) {
        if (kcp->probe_wait == 0) {
            kcp->probe_wait = kcp->probe_init;
            kcp->ts_probe = current + kcp->probe_wait;
        } else if (diff(current, kcp->ts_probe) >= 0) {
            const uint32_t m = umax(kcp->probe_wait, kcp->probe_init);
            kcp->probe_wait = umin(m + m / 2, KCP_PROBE_LIMIT);
            kcp->ts_probe = current + kcp->probe_wait;
            kcp->probe |= KCP_ASK_SEND;
        }
    } else if (full) {
        kcp->ts_probe = 0;
        kcp->probe_wait = 0;
    }
    seg.sn = 0;
    seg.ts = 0;
    if (kcp->probe & KCP_ASK_SEND) {
        seg.cmd = KCP_CMD_WASK;
        out.add(seg, nullptr);
    }
    if (kcp->probe & KCP_ASK_TELL) {
        seg.cmd = KCP_CMD_WINS;
        out.add(seg, nullptr);
    }
    kcp->probe = 0;

    // 3. New segments into the send buffer.
    uint32_t cwnd = umin(kcp->snd_wnd, kcp->rmt_wnd);
    if (!kcp->nocwnd)
        cwnd = umin(kcp->cwnd, cwnd);
    while (diff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0 && kcp->snd_queue.first) {
        KCPSEG *s = kcp->snd_queue.first;
        list_unlink(kcp->snd_queue, s);
        s->conv = kcp->conv;
        s->cmd = KCP_CMD_PUSH;
        s->wnd = seg.wnd;
        s->ts = current;
        s->sn = kcp->snd_nxt++;
        s->una = kcp->rcv_nxt;
        s->resendts = current;
        s->rto = static_cast<uint32_t>(kcp->rx_rto);
        s->fastack = 0;
        s->xmit = 0;
        list_push_back(kcp->snd_buf, s);
    }

    // 4. First sends, time-outs and fast retransmits.
    const uint32_t resent = kcp->fastresend > 0 ? static_cast<uint32_t>(kcp->fastresend) : 0xffffffffu;
    const uint32_t rtomin = kcp->nodelay == 0 ? static_cast<uint32_t>(kcp->rx_rto >> 3) : 0;
    bool lost = false;
    bool change = false;
    // Resends that get copies (resend_copies), and how many each: the
    // first few of the flush, nearest the head, where delivery waits.  A
    // time-out of a whole window (a 37 ms RTO on a path of 5 ms each way,
    // under load) went two and three times over, and the burst overflowed
    // the path's buffers.
    constexpr int kCopiesMax = 4;
    KCPSEG *copied[kCopiesMax];
    uint32_t copies[kCopiesMax];
    int copied_count = 0;
    const bool room_for_copies =
        kcp->resend_copies &&
        !(kcp->paced_held && diff(current, kcp->paced_hold_at) < std::max<int32_t>(kcp->rx_srtt, 1));
    for (KCPSEG *s = kcp->snd_buf.first; s; s = s->next) {
        bool send = false;
        if (kcp->paced && kcp->send_budget <= 0 &&
            (s->xmit == 0 || (full && (diff(current, kcp_timeout_at(kcp, s)) >= 0 || s->fastack >= resent)))) {
            kcp->paced_held = true;
            kcp->paced_hold_at = current;
            break;  // the shared limit: this and what follows wait
        }
        if (s->xmit == 0) {
            send = true;
            s->xmit++;
            s->rto = static_cast<uint32_t>(kcp->rx_rto);
            s->resendts = current + s->rto + rtomin;
        } else if (full && diff(current, kcp_timeout_at(kcp, s)) >= 0) {
            send = true;
            s->fast_resent = false;
            // Under the hold only what overtook this send counts (the
            // counts of an earlier send would end the next hold at once).
            if (kcp->timeout_hold)
                s->fastack = 0;
            s->xmit++;
            if (s->xmit <= kcp->steady_resends + 1)
                s->rto = static_cast<uint32_t>(kcp->rx_rto);
            else if (kcp->nodelay == 0)
                s->rto += static_cast<uint32_t>(kcp->rx_rto);
            else
                s->rto += static_cast<uint32_t>(kcp->rx_rto) / 2;
            s->resendts = current + s->rto;
            lost = true;
            kcp->lost_count++;
        } else if (full && s->fastack >= resent) {
            send = true;
            s->fast_resent = true;
            s->xmit++;
            s->fastack = 0;
            s->resendts = current + s->rto;
            change = true;
            kcp->fast_count++;
            if (kcp->fast_reorder && ++kcp->fast_reorder_quiet >= KCP_REORDER_PERSIST) {
                kcp->fast_reorder_quiet = 0;
                if (kcp->fast_reorder_quarters > 0)
                    kcp->fast_reorder_quarters--;
            }
        }
        if (send) {
            s->ts = current;
            s->wnd = seg.wnd;
            s->una = kcp->rcv_nxt;
            out.add(*s, s->data());
            if (kcp->paced)
                kcp->send_budget -= KCP_OVERHEAD + s->len;
            if (s->xmit >= kcp->dead_link)
                kcp->state = 0xffffffffu;
            if (room_for_copies && s->xmit >= 3 && copied_count < kCopiesMax) {
                copied[copied_count] = s;
                copies[copied_count++] = s->xmit >= 4 ? 2 : 1;
            }
        }
    }

    // 5. What remains; then the copies, each in a datagram of its own
    // round after the one that holds its segment.
    for (uint32_t round = 1; copied_count > 0 && round <= 2; round++) {
        out.finish();
        for (int i = 0; i < copied_count; i++) {
            if (copies[i] < round || (kcp->paced && kcp->send_budget <= 0))
                continue;
            out.add(*copied[i], copied[i]->data());
            kcp->copies_sent++;
            if (kcp->paced)
                kcp->send_budget -= KCP_OVERHEAD + copied[i]->len;
        }
    }
    out.finish();

    // 6. Congestion window after losses.
    if (change) {
        const uint32_t inflight = kcp->snd_nxt - kcp->snd_una;
        kcp->ssthresh = umax(inflight / 2, KCP_THRESH_MIN);
        kcp->cwnd = kcp->ssthresh + resent;
        kcp->incr = kcp->cwnd * kcp->mss;
    }
    if (lost) {
        kcp->ssthresh = umax(cwnd / 2, KCP_THRESH_MIN);
        kcp->cwnd = 1;
        kcp->incr = kcp->mss;
    }
    if (kcp->cwnd < 1) {
        kcp->cwnd = 1;
        kcp->incr = kcp->mss;
    }
    (void)look_for_resends(kcp);
}

}  // namespace

void kcp_flush(KCPCB *kcp) { flush(kcp, true); }

namespace {

void advance_clock(KCPCB *kcp, uint32_t current)
{
    if (diff(current, kcp->current) > 0)
        kcp->current = current;
}

}  // namespace

void kcp_flush_ready(KCPCB *kcp, uint32_t current)
{
    if (!kcp->updated)
        return;
    advance_clock(kcp, current);
    flush(kcp, false);
}

bool kcp_flush_due(KCPCB *kcp, uint32_t current)
{
    if (!kcp->updated)
        return false;
    advance_clock(kcp, current);
    if (!kcp->snd_buf.first || (!kcp->fast_hint && diff(kcp->current, kcp->resend_bound) < 0))
        return false;
    if (!look_for_resends(kcp))
        return false;
    flush(kcp, true);
    return true;
}

void kcp_update(KCPCB *kcp, uint32_t current)
{
    kcp->current = current;
    if (!kcp->updated) {
        kcp->updated = 1;
        kcp->ts_flush = current;
    }
    int32_t slap = diff(current, kcp->ts_flush);
    if (slap >= 10000 || slap < -10000) {
        kcp->ts_flush = current;
        slap = 0;
    }
    if (slap >= 0) {
        kcp->ts_flush += kcp->interval;
        if (diff(current, kcp->ts_flush) >= 0)
            kcp->ts_flush = current + kcp->interval;
        kcp_flush(kcp);
    }
}

uint32_t kcp_check(const KCPCB *kcp, uint32_t current)
{
    if (!kcp->updated)
        return current;
    uint32_t ts_flush = kcp->ts_flush;
    if (diff(current, ts_flush) >= 10000 || diff(current, ts_flush) < -10000)
        ts_flush = current;
    if (diff(current, ts_flush) >= 0)
        return current;
    int32_t tm_flush = diff(ts_flush, current);
    int32_t tm_packet = 0x7fffffff;
    for (const KCPSEG *s = kcp->snd_buf.first; s; s = s->next) {
        const int32_t d = diff(kcp_timeout_at(kcp, s), current);
        if (d <= 0)
            return current;
        if (d < tm_packet)
            tm_packet = d;
    }
    int32_t minimal = tm_packet < tm_flush ? tm_packet : tm_flush;
    if (minimal >= static_cast<int32_t>(kcp->interval))
        minimal = static_cast<int32_t>(kcp->interval);
    return current + static_cast<uint32_t>(minimal);
}

uint32_t kcp_timeout_at(const KCPCB *kcp, const KCPSEG *s)
{
    if (!kcp->timeout_hold || !kcp->ack_heard || s->fastack > 0)
        return s->resendts;
    const auto span = static_cast<uint32_t>(std::max<int32_t>(static_cast<int32_t>(kcp->interval), kcp->rx_srtt / 4));
    const uint32_t quiet = kcp->last_ack_at + span;  // no acknowledgement since: the hold ends
    const uint32_t latest = s->resendts + s->rto;
    if (diff(quiet, s->resendts) <= 0)
        return s->resendts;
    return diff(quiet, latest) < 0 ? quiet : latest;
}

// ---- settings ----

int kcp_set_mtu(KCPCB *kcp, int mtu)
{
    if (mtu < KCP_MTU_MIN)
        return -1;
    auto *buffer = static_cast<uint8_t *>(std::malloc((static_cast<size_t>(mtu) + KCP_OVERHEAD) * 3));
    if (!buffer)
        return -2;
    kcp->mtu = static_cast<uint32_t>(mtu);
    kcp->mss = kcp->mtu - KCP_OVERHEAD;
    std::free(kcp->buffer);
    kcp->buffer = buffer;
    return 0;
}

int kcp_set_nodelay(KCPCB *kcp, int nodelay, int interval, int resend, int nc)
{
    if (nodelay >= 0) {
        kcp->nodelay = static_cast<uint32_t>(nodelay);
        kcp->rx_minrto = nodelay ? KCP_RTO_NODELAY : KCP_RTO_MIN;
    }
    if (interval >= 0) {
        if (interval > 5000)
            interval = 5000;
        else if (interval < 10)
            interval = 10;
        kcp->interval = static_cast<uint32_t>(interval);
    }
    if (resend >= 0) {
        kcp->fastresend = resend;
        kcp->fast_hint = 1;  // counts already made may reach the new mark
    }
    if (nc >= 0)
        kcp->nocwnd = nc;
    return 0;
}

int kcp_set_wndsize(KCPCB *kcp, int sndwnd, int rcvwnd)
{
    if (sndwnd > 0)
        kcp->snd_wnd = static_cast<uint32_t>(sndwnd);
    if (rcvwnd > 0)
        kcp->rcv_wnd = umax(static_cast<uint32_t>(rcvwnd), KCP_WND_RCV);
    return 0;
}

int kcp_wait_snd(const KCPCB *kcp)
{
    return static_cast<int>(kcp->snd_buf.count + kcp->snd_queue.count);
}
