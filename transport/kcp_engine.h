// The KCP protocol engine: one endpoint of a KCP conversation, an ARQ scheme
// that turns unreliable datagrams into an ordered, reliable stream of
// messages with its own retransmission timers, fast retransmit, window
// probing and congestion window.
//
// It does no I/O of its own: the owner feeds it received datagrams
// (kcp_input), drives its clock (kcp_update, milliseconds of the owner's
// clock) and gives it an output callback for the datagrams it produces.
//
// Segment on the wire, 24-byte header, every field little-endian, then the
// data; several segments may follow one another in one datagram:
//
//   0  u32 conversation id        12 u32 sequence number
//   4  u8  command (81..84)       16 u32 una (next number the sender expects)
//   5  u8  fragments that follow  20 u32 data length
//   6  u16 free receive window    24 data (push only)
//   8  u32 timestamp
//
// Sequence numbers and times wrap modulo 2^32 and are compared by their
// signed difference.
#pragma once

#include <cstddef>
#include <cstdint>

// Segment commands.
enum : uint8_t {
    KCP_CMD_PUSH = 81,  // data
    KCP_CMD_ACK = 82,   // acknowledge
    KCP_CMD_WASK = 83,  // window probe (ask)
    KCP_CMD_WINS = 84,  // window tell
};

constexpr int KCP_OVERHEAD = 24;        // segment header bytes
constexpr int KCP_MTU_DEFAULT = 1400;
constexpr int KCP_MTU_MIN = 50;
constexpr int KCP_RTO_DEFAULT = 200;
constexpr int KCP_RTO_MIN = 100;
constexpr int KCP_RTO_NODELAY = 30;
constexpr int KCP_RTO_MAX = 60000;
constexpr int KCP_WND_SND = 32;
constexpr int KCP_WND_RCV = 128;         // also the smallest receive window
constexpr int KCP_INTERVAL = 100;
constexpr int KCP_DEADLINK = 20;
constexpr int KCP_THRESH_INIT = 2;
constexpr int KCP_THRESH_MIN = 2;
constexpr int KCP_PROBE_INIT = 7000;
constexpr int KCP_PROBE_LIMIT = 120000;
constexpr int KCP_MAX_FRAGMENTS = 128;   // a message needs fewer than this
// At most this many (number, timestamp) pairs wait between two flushes; a
// push beyond it is stored but not acknowledged until the sender resends it.
constexpr int KCP_ACK_LIST_MAX = 4096;

constexpr uint32_t KCP_ASK_SEND = 1;  // probe flag: ask the remote window
constexpr uint32_t KCP_ASK_TELL = 2;  // probe flag: tell our window

// One segment in memory; the data follows the record.
struct KCPSEG {
    KCPSEG *prev = nullptr;
    KCPSEG *next = nullptr;
    uint32_t conv = 0;
    uint32_t cmd = 0;
    uint32_t frg = 0;
    uint32_t wnd = 0;
    uint32_t ts = 0;
    uint32_t sn = 0;
    uint32_t una = 0;
    uint32_t len = 0;
    uint32_t resendts = 0;
    uint32_t rto = 0;
    uint32_t fastack = 0;
    uint32_t xmit = 0;
    bool fast_resent = false;  // its last send was a fast resend
    uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
};

// A list of segments (the control block owns every segment in its lists).
struct KCPSEGLIST {
    KCPSEG *first = nullptr;
    KCPSEG *last = nullptr;
    uint32_t count = 0;
};

struct KCPCB;
// Sends one datagram; the result is not used.
using KCP_OUTPUT = int (*)(const uint8_t *buf, int len, KCPCB *kcp, void *user);

// The control block of one conversation.
struct KCPCB {
    uint32_t conv = 0;
    uint32_t mtu = KCP_MTU_DEFAULT;
    uint32_t mss = KCP_MTU_DEFAULT - KCP_OVERHEAD;
    uint32_t state = 0;            // 0xFFFFFFFF once a segment was sent dead_link times
    uint32_t snd_una = 0;
    uint32_t snd_nxt = 0;
    uint32_t rcv_nxt = 0;
    uint32_t ssthresh = KCP_THRESH_INIT;
    int32_t rx_rttval = 0;
    int32_t rx_srtt = 0;
    int32_t rx_rto = KCP_RTO_DEFAULT;
    int32_t rx_minrto = KCP_RTO_MIN;
    uint32_t snd_wnd = KCP_WND_SND;
    uint32_t rcv_wnd = KCP_WND_RCV;
    uint32_t rmt_wnd = KCP_WND_RCV;
    uint32_t cwnd = 0;
    uint32_t probe = 0;
    uint32_t current = 0;
    uint32_t interval = KCP_INTERVAL;
    uint32_t ts_flush = KCP_INTERVAL;
    uint32_t nodelay = 0;
    uint32_t updated = 0;
    uint32_t ts_probe = 0;
    uint32_t probe_wait = 0;
    uint32_t dead_link = KCP_DEADLINK;
    uint32_t incr = 0;
    KCPSEGLIST snd_queue;
    KCPSEGLIST rcv_queue;
    KCPSEGLIST snd_buf;
    KCPSEGLIST rcv_buf;
    uint32_t *acklist = nullptr;   // (sn, ts) pairs
    uint32_t ackcount = 0;
    uint32_t ackblock = 0;         // capacity in pairs
    void *user = nullptr;
    uint8_t *buffer = nullptr;     // (mtu + 24) * 3 bytes
    int fastresend = 0;
    // Time-out resends of a segment that each wait one current RTO before
    // its RTO starts to grow (0: it grows from the first, KCP's own way).
    uint32_t steady_resends = 0;
    // When not 0, the RTO is never below the largest round-trip sample of
    // the last one to two such spans (ms) plus the interval.  Every
    // acknowledgement updates the smoothed round trip, so of the many a
    // peer that acknowledges only at its own flush sends at once (oldest
    // first, the longest wait first), the last and shortest pull the RTO
    // below the wait of the segments that just missed that flush; the peak
    // of the recent samples still covers it (0: KCP's own RTO alone).
    uint32_t rto_peak_span = 0;
    uint32_t rtt_peak_now = 0;   // largest sample of the current span
    uint32_t rtt_peak_prev = 0;  // largest sample of the span before
    uint32_t rtt_peak_epoch = 0;
    // The first wait before the remote window is asked for while it is 0.
    uint32_t probe_init = KCP_PROBE_INIT;
    int nocwnd = 0;
    int stream = 0;
    KCP_OUTPUT output = nullptr;
    // No sent segment's resend time is before resend_bound (it is exact
    // after a flush; acknowledgements since may have removed the segment it
    // came from), and fast_hint is set once a segment may be due for a fast
    // resend: kcp_flush_due looks at the segments only when one of them says
    // so.
    uint32_t resend_bound = 0;
    uint32_t fast_hint = 0;
    // A shared sending limit, set by the owner: while `paced`, a flush puts
    // data segments (first sends and resends, in their order) on the wire
    // only while send_budget is above 0, and takes each one's bytes from
    // it; the others wait for a later flush, unchanged.  Acknowledgements,
    // probes and window answers are never held.
    bool paced = false;
    int64_t send_budget = 0;
    // Called for every acknowledgement with a round trip (ms) and the bytes
    // of the segments it and the unas before it removed from the send
    // buffer (0 when an earlier una removed its segment); round trip -1:
    // bytes removed by a una alone.  A segment
    // acknowledged by an echo of its last send's timestamp counts its
    // earlier sends too: they were lost (or their acknowledgement was), and
    // took the path as much as the one that arrived.  One whose echo names
    // an earlier send was resent needlessly, and counts once.
    void (*on_ack)(KCPCB *kcp, uint32_t bytes, int32_t rtt_ms) = nullptr;
    uint32_t acked_pending = 0;
    // A reordering allowance for fast resends, set by the owner (off: KCP's
    // own rule, an acknowledgement of any later-sent segment counts).  On,
    // an acknowledgement counts towards a segment's fast resend only when
    // its segment left at least fast_reorder_quarters quarters of the
    // smoothed round trip after it (0 to KCP_REORDER_MAX_QUARTERS).  An
    // acknowledgement that echoes an earlier send of a segment whose last
    // send was a fast resend shows that resend needless; while data waited
    // for the shared limit within the last round trip (paced_hold_at, set
    // by the flush that stopped for the limit) the needless resend took the
    // uplink from data, and the allowance grows by a quarter, at most once a
    // round trip.  After KCP_REORDER_PERSIST fast resends with none of that
    // it shrinks by a quarter.
    bool fast_reorder = false;
    uint32_t fast_reorder_quarters = 0;
    uint32_t fast_reorder_raised = 0;
    uint32_t fast_reorder_quiet = 0;
    bool paced_held = false;  // data ever waited for the limit (paced_hold_at is set)
    uint32_t paced_hold_at = 0;
    // A hold on time-outs, set by the owner (off: KCP's own, a segment times
    // out once its resend time has passed).  On, a segment's time-out waits
    // while acknowledgements keep coming (the last one less than a quarter
    // of the smoothed round trip ago, at least an interval) and none of them
    // counted towards its fast resend, at most one more of its RTO: the
    // path still delivers what left before it, and what left after it
    // (beyond the reordering allowance) has not overtaken it.  Behind a
    // queue that grows, the round trip of a segment outgrows the samples of
    // those acknowledged before it.  Counted by its acknowledgements the
    // fast resend still finds a lost segment; a time-out goes once they
    // stop.
    bool timeout_hold = false;
    bool ack_heard = false;
    uint32_t last_ack_at = 0;  // when the last acknowledgement came
    // Copies of resends, set by the owner (0: KCP's own, one send each
    // time).  On, a resend of a segment resent before goes in two
    // datagrams, three once it was resent twice before: an earlier resend
    // was lost too (or merely late), and every try that fails costs a round
    // trip while everything behind it waits.  Not while data waited for
    // the shared limit in the last round trip, nor past send_budget: there
    // the copies would take the uplink from data; and for the first four
    // such resends of a flush only.
    bool resend_copies = false;
    // Counters (diagnostics and tests).
    uint32_t copies_sent = 0;      // copies of resends (resend_copies)
    uint32_t lost_count = 0;       // retransmissions after a time-out
    uint32_t fast_count = 0;       // fast retransmissions
    uint32_t needless_fast = 0;    // fast retransmissions an acknowledgement showed needless
};

constexpr uint32_t KCP_REORDER_MAX_QUARTERS = 4;
constexpr uint32_t KCP_REORDER_PERSIST = 16;

// A control block with the defaults, or null when memory is short.
KCPCB *kcp_create(uint32_t conv, void *user);
// Frees every segment list, the work buffer, the acknowledgement list and
// the block itself.  Null is allowed.
void kcp_release(KCPCB *kcp);
void kcp_set_output(KCPCB *kcp, KCP_OUTPUT output);

// Queues one message.  0; -1 negative length; -2 when it needs 128
// fragments or more, or memory is short.
int kcp_send(KCPCB *kcp, const void *data, int len);
// Copies the next whole message into buf.  Its size; -1 receive queue
// empty; -2 no complete message; -3 buf too small (the message stays).  A
// negative len peeks (copies into a buffer of -len bytes without removing).
int kcp_recv(KCPCB *kcp, void *buf, int len);
// The size of the next complete message, -1 when none.
int kcp_peek_size(const KCPCB *kcp);
// Applies one received datagram.  0; -1 shorter than 24 bytes or a segment
// of another conversation; -2 a segment's length exceeds what remains; -3
// an unknown command.  Segments before the faulty one stay applied.
int kcp_input(KCPCB *kcp, const void *data, size_t size);
// Sets the time and flushes when due.  Nothing is sent before the first call.
void kcp_update(KCPCB *kcp, uint32_t current);
// Sends what is due (acknowledgements, probes, new and resent data).
void kcp_flush(KCPCB *kcp);
// An early flush between interval flushes, at time current (never moved
// backwards): acknowledgements, window answers and segments never sent
// before go out now; time-outs and fast resends wait for the interval
// flush.  Nothing before the first kcp_update.
void kcp_flush_ready(KCPCB *kcp, uint32_t current);
// A flush between interval flushes, at time current (never moved
// backwards), when a segment's time-out has passed or it has the duplicate
// acknowledgements of a fast resend: the full flush runs now and true is
// returned; otherwise nothing is done and false returned.  Nothing before
// the first kcp_update.
bool kcp_flush_due(KCPCB *kcp, uint32_t current);
// The earliest time kcp_update needs to be called again.
uint32_t kcp_check(const KCPCB *kcp, uint32_t current);
// When a sent segment of kcp times out: its resend time, or later while
// the time-out hold keeps it (KCPCB::timeout_hold).
uint32_t kcp_timeout_at(const KCPCB *kcp, const KCPSEG *seg);

// 0; -1 below 50; -2 no memory.  MSS = MTU - 24.
int kcp_set_mtu(KCPCB *kcp, int mtu);
// Each value applies when it is not negative.  nodelay also sets the
// minimum RTO (30 when set, 100 when 0); the interval is clamped to 10..5000.
int kcp_set_nodelay(KCPCB *kcp, int nodelay, int interval, int resend, int nc);
// Each applies when positive; the receive window is at least 128.
int kcp_set_wndsize(KCPCB *kcp, int sndwnd, int rcvwnd);
// Segments in the send buffer plus the send queue.
int kcp_wait_snd(const KCPCB *kcp);

// Segment header encoding (little-endian), for the host and the tests.
uint8_t *kcp_encode_seg(uint8_t *p, const KCPSEG *seg);
// Reads the header at p (at least 24 bytes) into seg; returns p + 24.
const uint8_t *kcp_decode_seg(const uint8_t *p, KCPSEG *seg);
