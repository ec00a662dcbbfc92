// KCPHost and PSOCKET_KCP (see kcp_host.h).
#include "transport/kcp_host.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "transport/rudp.h"
#include "transport/send_pacer.h"

namespace {

// Runs one flush of the conversation's engine under the host's shared
// sending limit: its data segments leave while the pacer has tokens, and
// what they took (with the CRC and UDP headers, about 2.5 % more) is spent.
// Acknowledgements and probes are never held.
template <class Flush>
void paced_flush(PSOCKET_KCP *s, Flush flush)
{
    SendPacer *pacer = s->kcp_host ? s->kcp_host->pacer : nullptr;
    if (!pacer || !s->engine) {
        flush();
        return;
    }
    const uint64_t now = rudp_time_us();
    (void)pacer->may_send(now);
    const bool limiting = pacer->limiting();
    const int64_t tokens = limiting ? pacer->tokens_at(now) : 0;
    s->engine->paced = limiting;
    s->engine->send_budget = tokens;
    flush();
    s->engine->paced = false;
    if (limiting && tokens > s->engine->send_budget) {
        const int64_t spent = tokens - s->engine->send_budget;
        // KCP's resends are not told as such: on a path that reorders most
        // are of segments merely late (fast resends after two later
        // acknowledgements), and counted as lost they read as more room, so
        // the uplink's queue grew (docs/transports.md).  The engine instead
        // counts the lost sends of a segment when its last send is
        // acknowledged (KCPCB::on_ack).
        pacer->spend(now, static_cast<uint32_t>(spent + spent / 40), static_cast<uint32_t>(spent));
    }
}

// A flush between interval flushes: the full one when a resend is due (a
// time-out passed, or a fast resend's acknowledgements came), else only
// what is new.  Under the shared limit a flush of new data that ran while
// a resend waited took the tokens the resend needed: a sender that writes
// whenever there is room sent new segments at every token while the head
// of its window waited, for seconds, until the peer's window filled.
void flush_between(KCPCB *kcp, uint32_t now)
{
    if (!kcp_flush_due(kcp, now))
        kcp_flush_ready(kcp, now);
}

// An acknowledgement reached the engine: the pacer hears of the bytes it
// proved delivered and of its round trip.
void tell_pacer(KCPCB *kcp, uint32_t bytes, int32_t rtt_ms)
{
    auto *s = static_cast<PSOCKET_KCP *>(kcp->user);
    SendPacer *pacer = s && s->kcp_host ? s->kcp_host->pacer : nullptr;
    if (pacer)
        pacer->acked(kcp, bytes, rtt_ms < 0 ? UINT32_MAX : static_cast<uint32_t>(rtt_ms) * 1000, rudp_time_us());
}

}  // namespace

namespace {

inline uint32_t now_ms() { return static_cast<uint32_t>(clock_mono_ms()); }

inline uint32_t get_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t crc_of(const uint8_t *data, size_t len)
{
    return static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(len)));
}

// A rendezvous frame may name only a unicast IPv4 destination with a port;
// a loopback one only when the asker is on this machine itself, so that no
// outside sender can make a host send to its own loopback services.
bool rendezvous_target_ok(const sockaddr_in &to, const sockaddr_in &asked_by)
{
    const uint32_t ip = ntohl(to.sin_addr.s_addr);
    if (ip == 0 || ip == 0xffffffffu || to.sin_port == 0)
        return false;
    const uint32_t first = ip >> 24;
    if (first >= 224)  // multicast and reserved
        return false;
    if (first == 127 && (ntohl(asked_by.sin_addr.s_addr) >> 24) != 127)
        return false;
    return true;
}

sockaddr_in ipv4(uint32_t ip_net, uint16_t port_net)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip_net;
    a.sin_port = port_net;
    return a;
}

bool read_ipv4(const sockaddr *addr, socklen_t len, sockaddr_in *out)
{
    if (!addr || len < static_cast<socklen_t>(sizeof(sockaddr_in)) || addr->sa_family != AF_INET)
        return false;
    std::memcpy(out, addr, sizeof *out);
    return true;
}

void fill_addr(sockaddr *addr, socklen_t *len, const sockaddr_in &a)
{
    if (!addr || !len)
        return;
    const socklen_t n = *len < static_cast<socklen_t>(sizeof a) ? *len : static_cast<socklen_t>(sizeof a);
    std::memcpy(addr, &a, n);
    *len = sizeof a;
}

}  // namespace

// ---- datagram helpers ----

void kcp_rendezvous_frame(uint8_t out[KCP_RENDEZVOUS_BYTES], uint32_t tag, uint32_t ip_net, uint16_t port_net)
{
    put_le32(out, tag);
    out[4] = 1;
    out[5] = 4;
    std::memcpy(out + 6, &ip_net, 4);
    std::memcpy(out + 10, &port_net, 2);
    put_le32(out + 12, tag);
}

void kcp_crc_stamp(uint8_t *data, size_t len)
{
    put_le32(data, crc_of(data + KCP_CRC_BYTES, len - KCP_CRC_BYTES));
}

bool kcp_crc_check(const uint8_t *data, size_t len)
{
    return len >= static_cast<size_t>(KCP_CRC_BYTES) &&
           get_le32(data) == crc_of(data + KCP_CRC_BYTES, len - KCP_CRC_BYTES);
}

// ---- KCPHost ----

KCPHost::KCPHost() = default;

KCPHost::~KCPHost()
{
    // Pending conversations belong to the host until accepted.
    std::vector<PSOCKET_KCP *> orphans;
    for (auto &e : pending)
        orphans.push_back(e.second);
    pending.clear();
    for (PSOCKET_KCP *s : orphans) {
        forget(s);
        delete s;
    }
    conversations.clear();
    for (PSOCKET_KCP *s : attached) {
        s->kcp_host = nullptr;
        s->host = nullptr;
    }
    attached.clear();
    if (sock >= 0)
        ::close(sock);
}

int KCPHost::count_peer_states()
{
    for (int &c : state_counts)
        c = 0;
    return 0;
}

int KCPHost::open(const sockaddr *addr, socklen_t len, int peer_count)
{
    (void)peer_count;
    if (sock >= 0)
        close();
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        ::close(fd);
        return -2;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        ::close(fd);
        return -3;
    }
    if (::bind(fd, addr, len) != 0) {
        ::close(fd);
        return -4;
    }
    // One flush may put a whole window (512 segments, about 700 KB) on the
    // wire; the default buffers would drop most of it.  Best effort: the
    // kernel caps the sizes.
    const int buffer_bytes = KCP_SOCKET_BUFFER;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    sock = fd;
    return 0;
}

int KCPHost::close()
{
    backlog.clear();
    backlog_bytes = 0;
    if (sock >= 0)
        ::close(sock);
    sock = -1;
    return 0;
}

int KCPHost::pump() { return service(now_ms()); }

int64_t KCPHost::due_in(uint32_t now) const
{
    if (conversations.empty() && pending.empty())
        return -1;
    // The pump runs once KCP_PUMP_MS have passed since the last one.
    const int32_t to_pump = static_cast<int32_t>(last_pump + KCP_PUMP_MS - now);
    int64_t due = to_pump < 0 ? 0 : to_pump;
    // While the shared limit has no tokens, the data it holds back cannot
    // go before they come back: no resend is due sooner than that.
    int64_t earliest = 0;
    if (pacer != nullptr && pacer->limiting()) {
        const int64_t tokens = pacer->tokens_at(rudp_time_us());
        if (tokens <= 0 && pacer->rate() > 0)
            earliest = static_cast<int64_t>((static_cast<double>(1 - tokens) * 1000.0 / pacer->rate())) + 1;
    }
    const auto at_least = [&](int64_t d) { return std::max(d, std::min(earliest, int64_t(KCP_PUMP_MS))); };
    for (const auto &e : conversations) {
        const PSOCKET_KCP *s = e.second;
        if (s->state == KCP_STATE_CLOSED || s->engine == nullptr || !s->engine->updated)
            continue;
        // A segment whose resend time has come goes at the next call; the
        // interval flush waits for the pump (counted above).
        if (s->engine->fast_hint && s->engine->snd_buf.first)
            return at_least(0);
        for (const KCPSEG *g = s->engine->snd_buf.first; g; g = g->next) {
            const int32_t d = static_cast<int32_t>(kcp_timeout_at(s->engine, g) - now);
            if (d < due)
                due = at_least(d < 0 ? 0 : d);
        }
        const int32_t c = static_cast<int32_t>(kcp_check(s->engine, now) - now);
        if (c > 0 && c < due)
            due = c;
    }
    return due;
}

uint16_t KCPHost::local_port() const
{
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (sock < 0 || getsockname(sock, reinterpret_cast<sockaddr *>(&a), &l) != 0)
        return 0;
    return ntohs(a.sin_port);
}

void KCPHost::send_to(const void *data, size_t len, const sockaddr_in &to)
{
    if (sock < 0)
        return;
    auto hold = [&] {
        if (backlog_bytes + len > KCP_BACKLOG_BYTES) {
            lost_sends++;  // KCP sends it again after its time-out
            return;
        }
        const auto *p = static_cast<const uint8_t *>(data);
        backlog.push_back(HeldDatagram{std::vector<uint8_t>(p, p + len), to});
        backlog_bytes += len;
    };
    if (!backlog.empty() && !drain_backlog()) {
        hold();
        return;
    }
    if (::sendto(sock, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to), sizeof to) >= 0)
        return;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        refused_sends++;
        hold();
    } else {
        lost_sends++;  // other errors are left to KCP's resends
    }
}

bool KCPHost::drain_backlog()
{
    while (!backlog.empty()) {
        const HeldDatagram &d = backlog.front();
        if (sock >= 0 && ::sendto(sock, d.data.data(), d.data.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&d.to), sizeof d.to) < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
                return false;
            lost_sends++;
        }
        backlog_bytes -= d.data.size();
        backlog.pop_front();
    }
    return true;
}

bool KCPHost::send_rendezvous(const void *data, size_t len, const sockaddr_in &to, const sockaddr_in &asked_by,
                              uint32_t now)
{
    if (!rendezvous_target_ok(to, asked_by))
        return false;
    if (now - budget_start >= 1000u) {
        budget_start = now;
        budget_used = 0;
    }
    if (budget_used >= KCP_RENDEZVOUS_PER_SECOND)
        return false;
    budget_used++;
    send_to(data, len, to);
    return true;
}

uint32_t KCPHost::fresh_conv()
{
    for (;;) {
        uint32_t id = 0;
        if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id))
            id = static_cast<uint32_t>(std::rand()) ^ (static_cast<uint32_t>(std::rand()) << 16);
        if (id == 0 || id == KCP_LISTENER_CONV)
            continue;
        auto it = conversations.lower_bound(KCP_CONV_KEY{id, 0, 0});
        if (it != conversations.end() && it->first.conv == id)
            continue;
        return id;
    }
}

void KCPHost::forget(PSOCKET_KCP *s)
{
    for (auto *m : {&conversations, &pending}) {
        for (auto it = m->begin(); it != m->end();) {
            if (it->second == s)
                it = m->erase(it);
            else
                ++it;
        }
    }
}

int KCPHost::service(uint32_t now)
{
    // 0. What the socket refused before goes first.  While some of it
    // still waits, no engine flushes (one flush may send a whole window):
    // what they would send waits in them, where a resend does not repeat a
    // datagram still queued here.
    drain_backlog();
    // The conversations, starting one further at every call, so that a
    // backlog that stops the flushes part way stops at a different one
    // each time and none starves.
    std::vector<PSOCKET_KCP *> order;
    const size_t turn = flush_turn++;
    auto take_order = [&] {
        order.clear();
        for (auto &e : conversations)
            order.push_back(e.second);
        if (!order.empty())
            std::rotate(order.begin(), order.begin() + static_cast<long>(turn % order.size()), order.end());
    };
    take_order();

    // 1. Pump the engines, at most every 10 ms.
    if (now - last_pump >= KCP_PUMP_MS) {
        last_pump = now;
        std::vector<PSOCKET_KCP *> expired;
        for (PSOCKET_KCP *s : order) {
            if (now - s->last_heard > KCP_SILENCE_MS) {
                s->state = KCP_STATE_CLOSED;
            } else if (s->state != KCP_STATE_CLOSED && backlogged()) {
                s->engine->current = now;  // the time its input reads
            } else if (s->state != KCP_STATE_CLOSED) {
                paced_flush(s, [&] { kcp_update(s->engine, now); });
                if (s->state == KCP_STATE_CONNECTING && s->has_relay &&
                         now - s->last_request >= KCP_RENDEZVOUS_RESEND_MS) {
                    // The request may have been lost: ask the relay again.
                    uint8_t frame[KCP_RENDEZVOUS_BYTES];
                    kcp_rendezvous_frame(frame, SETTINGS_KCP_RENDEZVOUS_REQUEST, s->peer_addr.sin_addr.s_addr,
                                         s->peer_addr.sin_port);
                    send_to(frame, sizeof frame, s->relay_addr);
                    s->last_request = now;
                }
            }
        }
        // A conversation that closed before anyone accepted it is dropped.
        for (auto &e : pending)
            if (e.second->state == KCP_STATE_CLOSED)
                expired.push_back(e.second);
        for (PSOCKET_KCP *s : expired) {
            forget(s);
            delete s;
        }
    }

    // 2. Receive what waits, a bounded number per call; a conversation fed
    // is marked, and what its input asks for goes out in step 3.
    if (sock < 0)
        return 0;
    for (int i = 0; i < KCP_RECV_PER_SERVICE && !wait_found_quiet; i++) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(sock, recv_buffer, sizeof recv_buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &fl);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;  // nothing more (or an error the next call sees again)
        }
        if (fl < static_cast<socklen_t>(sizeof from) || from.sin_family != AF_INET)
            continue;
        if (PSOCKET_KCP *s = input_datagram(recv_buffer, static_cast<int>(n), from, now))
            s->flush_due = true;
    }

    take_order();  // steps 1 and 2 may have removed or added some
    // 3. What a conversation's input asks for (acknowledgements, window
    // answers, segments the window now admits, fast resends) goes out at
    // once; and time-outs are looked for at every call, not only at the
    // interval flush: a lost segment goes again as soon as its RTO has
    // passed.
    for (PSOCKET_KCP *s : order) {
        if (backlogged()) {
            s->engine->current = now;
            continue;  // flush_due stays for the next call
        }
        if (s->flush_due) {
            s->flush_due = false;
            paced_flush(s, [&] { flush_between(s->engine, now); });
        } else if (s->state != KCP_STATE_CLOSED) {
            paced_flush(s, [&] { (void)kcp_flush_due(s->engine, now); });
        }
    }
    return 0;
}

void KCPHost::handle_rendezvous(const uint8_t *frame, const sockaddr_in &from, uint32_t now)
{
    const uint32_t tag = get_le32(frame);
    uint32_t ip;
    uint16_t port;
    std::memcpy(&ip, frame + 6, 4);
    std::memcpy(&port, frame + 10, 2);
    const sockaddr_in named = ipv4(ip, port);
    if (tag == SETTINGS_KCP_RENDEZVOUS_REQUEST) {
        // Tell the target where the requester is.
        uint8_t reply[KCP_RENDEZVOUS_BYTES];
        kcp_rendezvous_frame(reply, SETTINGS_KCP_RENDEZVOUS_REPLY, from.sin_addr.s_addr, from.sin_port);
        send_rendezvous(reply, sizeof reply, named, from, now);
    } else {
        // Open this side's NAT towards the requester (it ignores the bytes).
        send_rendezvous(frame, 2, named, from, now);
    }
}

PSOCKET_KCP *KCPHost::input_datagram(const uint8_t *data, int len, const sockaddr_in &from, uint32_t now)
{
    if (len <= KCP_CRC_BYTES)
        return nullptr;
    if (len == KCP_RENDEZVOUS_BYTES) {
        const uint32_t head = get_le32(data);
        if ((head == SETTINGS_KCP_RENDEZVOUS_REQUEST || head == SETTINGS_KCP_RENDEZVOUS_REPLY) &&
            get_le32(data + 12) == head) {
            handle_rendezvous(data, from, now);
            return nullptr;
        }
    }
    // A KCP datagram holds at least one whole segment header.
    if (len < KCP_CRC_BYTES + KCP_OVERHEAD || !kcp_crc_check(data, static_cast<size_t>(len)))
        return nullptr;
    const uint8_t *k = data + KCP_CRC_BYTES;
    const size_t klen = static_cast<size_t>(len - KCP_CRC_BYTES);
    const KCP_CONV_KEY key{get_le32(k), from.sin_addr.s_addr, from.sin_port};

    auto it = conversations.find(key);
    if (it != conversations.end()) {
        PSOCKET_KCP *s = it->second;
        s->last_heard = now;
        s->state = KCP_STATE_ESTABLISHED;
        (void)kcp_input(s->engine, k, klen);  // errors are ignored
        return s;
    }

    // An unknown conversation opens only with the open message alone, and
    // never with id 0 (which PSOCKET_KCP::open takes for "pick a fresh id":
    // the engine would then carry another id than its key, and drop every
    // datagram of the peer's).
    if (len != KCP_OPEN_DATAGRAM || key.conv == 0)
        return nullptr;
    KCPSEG h;
    const uint8_t *payload = kcp_decode_seg(k, &h);
    if (h.cmd != KCP_CMD_PUSH || h.frg != 0 || h.sn != 0 || h.len != 2 || payload[0] != KCP_INNER_VERSION ||
        payload[1] != KCP_INNER_OPEN)
        return nullptr;
    if (static_cast<int>(pending.size()) >= KCP_PENDING_MAX)
        return nullptr;  // the peer retries; a flood of opens stays bounded
    auto *s = new (std::nothrow) PSOCKET_KCP();
    if (!s)
        return nullptr;
    if (!s->open(this, AF_INET, SOCK_DGRAM, key.conv)) {
        delete s;
        return nullptr;
    }
    s->peer_addr = from;
    s->has_peer = true;
    s->state = KCP_STATE_ESTABLISHED;
    s->last_heard = now;
    conversations[key] = s;
    pending[key] = s;
    (void)kcp_input(s->engine, k, klen);
    uint8_t open_msg[2];
    (void)kcp_recv(s->engine, open_msg, sizeof open_msg);
    // Its engine starts now, so that the open is acknowledged at once.
    kcp_update(s->engine, now);
    return s;
}

// ---- PSOCKET_KCP ----

PSOCKET_KCP::PSOCKET_KCP()
{
    proto = PSOCK_PROTO_KCP;
}

PSOCKET_KCP::~PSOCKET_KCP()
{
    if (kcp_host) {
        if (kcp_host->pacer && engine)
            kcp_host->pacer->forget(engine);
        kcp_host->forget(this);
        kcp_host->attached.erase(this);
    }
    kcp_release(engine);
}

PSOCKET *PSOCKET_KCP::open(PHOST *h, int family, int type, uint32_t conversation)
{
    (void)family;
    (void)type;
    auto *kh = dynamic_cast<KCPHost *>(h);
    if (!kh)
        return nullptr;
    if (kcp_host) {
        kcp_host->forget(this);
        kcp_host->attached.erase(this);
    }
    kcp_release(engine);
    engine = nullptr;
    kcp_host = kh;
    host = kh;
    kh->attached.insert(this);
    conv = conversation ? conversation : kh->fresh_conv();
    state = KCP_STATE_NEW;
    proto = PSOCK_PROTO_KCP;
    has_peer = false;
    closed_locally = false;
    has_relay = false;
    last_heard = now_ms();
    engine = kcp_create(conv, this);
    if (!engine)
        return nullptr;
    if (kcp_set_mtu(engine, SETTINGS_KCP_MTU) != 0) {
        kcp_release(engine);
        engine = nullptr;
        return nullptr;
    }
    kcp_set_nodelay(engine, 0, KCP_INTERVAL_MS, KCP_FAST_RESEND, 1);
    kcp_set_wndsize(engine, SETTINGS_KCP_WINDOW, SETTINGS_KCP_WINDOW);
    engine->stream = 0;
    engine->rx_minrto = KCP_MIN_RTO_MS;  // after set_nodelay, which sets its own
    engine->steady_resends = KCP_STEADY_RESENDS;
    engine->fast_reorder = true;
    engine->rto_peak_span = KCP_RTO_PEAK_SPAN_MS;
    // Behind a queue that grows (the limit's start on a long path) the
    // round trip outruns the RTO, and most time-outs are of segments still
    // queued, each resent into the queue; held while the acknowledgements
    // of what left before them come, the time-outs are few and the cap is
    // used (the figures: docs/transports.md, "Why each rule").
    engine->timeout_hold = true;
    // On a long lossy path a segment whose first send and two resends were
    // lost holds delivery for three round trips and more; the copies of
    // later resends (kcp_engine.h) cut that about in half for a few per cent
    // more datagrams, none while the limit holds data back (the figures:
    // docs/transports.md, "Why each rule").
    engine->resend_copies = true;
    engine->probe_init = KCP_ZERO_WINDOW_PROBE_MS;
    kcp_set_output(engine, &PSOCKET_KCP::output);
    engine->on_ack = &tell_pacer;
    return this;
}

int PSOCKET_KCP::output(const uint8_t *buf, int len, KCPCB *kcp, void *user)
{
    (void)kcp;
    auto *s = static_cast<PSOCKET_KCP *>(user);
    if (!s || !s->kcp_host || !s->has_peer || len <= 0 || len > KCP_SCRATCH - KCP_CRC_BYTES)
        return 0;
    std::memcpy(s->scratch + KCP_CRC_BYTES, buf, static_cast<size_t>(len));
    kcp_crc_stamp(s->scratch, static_cast<size_t>(len) + KCP_CRC_BYTES);
    s->kcp_host->send_to(s->scratch, static_cast<size_t>(len) + KCP_CRC_BYTES, s->peer_addr);
    return 0;
}

int PSOCKET_KCP::bind(const sockaddr *, socklen_t) { return 0; }
int PSOCKET_KCP::listen(int) { return 0; }

PSOCKET *PSOCKET_KCP::accept(sockaddr *addr, socklen_t *len)
{
    if (!kcp_host || kcp_host->pending.empty())
        return nullptr;
    auto it = kcp_host->pending.begin();
    PSOCKET_KCP *s = it->second;
    kcp_host->pending.erase(it);
    fill_addr(addr, len, s->peer_addr);
    return s;
}

int PSOCKET_KCP::connect(const sockaddr *addr, socklen_t len)
{
    sockaddr_in a{};
    if (!engine || !kcp_host || !read_ipv4(addr, len, &a))
        return -1;
    kcp_host->forget(this);
    peer_addr = ipv4(a.sin_addr.s_addr, a.sin_port);
    has_peer = true;
    // Another conversation with this peer already uses the id: take a new one.
    while (conv == KCP_LISTENER_CONV || kcp_host->conversations.count(key())) {
        conv = kcp_host->fresh_conv();
        engine->conv = conv;
    }
    kcp_host->conversations[key()] = this;
    state = KCP_STATE_CONNECTING;
    last_heard = now_ms();
    const uint8_t open_msg[2] = {KCP_INNER_VERSION, KCP_INNER_OPEN};
    return kcp_send(engine, open_msg, 2) == 0 ? 0 : -1;
}

int PSOCKET_KCP::connect_via(const sockaddr *target, socklen_t target_len, const sockaddr *relay,
                             socklen_t relay_len)
{
    sockaddr_in t{}, r{};
    if (!kcp_host || !read_ipv4(target, target_len, &t) || !read_ipv4(relay, relay_len, &r))
        return -1;
    relay_addr = ipv4(r.sin_addr.s_addr, r.sin_port);
    has_relay = true;
    uint8_t frame[KCP_RENDEZVOUS_BYTES];
    kcp_rendezvous_frame(frame, SETTINGS_KCP_RENDEZVOUS_REQUEST, t.sin_addr.s_addr, t.sin_port);
    kcp_host->send_to(frame, sizeof frame, relay_addr);
    last_request = now_ms();
    return connect(target, target_len);
}

int PSOCKET_KCP::close()
{
    if (closed_locally)
        return 0;
    closed_locally = true;
    if (engine && kcp_host && has_peer) {
        const uint8_t close_msg[2] = {KCP_INNER_VERSION, KCP_INNER_CLOSE};
        if (kcp_send(engine, close_msg, 2) == 0) {
            if (engine->updated)
                kcp_flush(engine);
            else
                kcp_update(engine, now_ms());
        }
    }
    if (kcp_host)
        kcp_host->forget(this);
    state = KCP_STATE_CLOSED;
    return 0;
}

int PSOCKET_KCP::peer_address(sockaddr *addr, socklen_t *len)
{
    if (!has_peer)
        return -1;
    fill_addr(addr, len, peer_addr);
    return 0;
}

int PSOCKET_KCP::local_address(sockaddr *addr, socklen_t *len)
{
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (!kcp_host || kcp_host->sock < 0 || getsockname(kcp_host->sock, reinterpret_cast<sockaddr *>(&a), &l) != 0)
        return -1;
    fill_addr(addr, len, a);
    return 0;
}

int PSOCKET_KCP::observed_address(sockaddr *addr, socklen_t *len)
{
    fill_addr(addr, len, sockaddr_in{});
    return 0;
}

int PSOCKET_KCP::shutdown(int) { return 0; }

int PSOCKET_KCP::can_write()
{
    if (!engine || state == KCP_STATE_CLOSED)
        return -1;
    // While the host's socket is refusing datagrams, new data waits here.
    if (kcp_host && kcp_host->backlogged())
        return 0;
    // While the shared limit holds data back, at most 2 segments wait here
    // unsent; the rest waits with the sender.
    SendPacer *pacer = kcp_host ? kcp_host->pacer : nullptr;
    if (pacer && pacer->limiting() && pacer->tokens_at(rudp_time_us()) <= 0) {
        uint32_t unsent = engine->snd_queue.count;
        for (const KCPSEG *g = engine->snd_buf.last; g && g->xmit == 0; g = g->prev)
            unsent++;
        if (unsent >= 2)
            return 0;
    }
    return kcp_wait_snd(engine) <= 2 * static_cast<int>(engine->snd_wnd) ? 1 : 0;
}

int PSOCKET_KCP::can_read()
{
    return engine && kcp_peek_size(engine) >= 0 ? 1 : 0;
}

namespace {

// The checks of a send, then the pieces gathered straight behind the inner
// header in the socket's scratch and queued as one KCP message.  The data
// length, or a PSOCKET code.
int queue_data(PSOCKET_KCP *s, const PSOCKET_PIECE *pieces, int count)
{
    if (!s->engine || s->state == KCP_STATE_CLOSED)
        return PSOCK_CLOSED;
    if (s->state != KCP_STATE_ESTABLISHED)
        return PSOCK_FAILED;
    size_t total = 0;
    for (int i = 0; i < count; i++) {
        const int n = pieces[i].length;
        if (n < 0 || (n > 0 && !pieces[i].data) || static_cast<size_t>(n) > KCP_MAX_SEND - total)
            return PSOCK_FAILED;
        total += static_cast<size_t>(n);
    }
    if (kcp_wait_snd(s->engine) > 2 * static_cast<int>(s->engine->snd_wnd))
        return PSOCK_FAILED;  // offered again once the queue drains
    s->scratch[0] = KCP_INNER_VERSION;
    s->scratch[1] = KCP_INNER_DATA;
    uint8_t *at = s->scratch + 2;
    for (int i = 0; i < count; i++) {
        if (pieces[i].length > 0)
            std::memcpy(at, pieces[i].data, static_cast<size_t>(pieces[i].length));
        at += pieces[i].length;
    }
    const int len = static_cast<int>(total);
    if (kcp_send(s->engine, s->scratch, len + 2) != 0)
        return PSOCK_FAILED;
    // Leaves now when the window and the limit admit it, behind any resend
    // that is due.
    paced_flush(s, [&] { flush_between(s->engine, now_ms()); });
    return len;
}

}  // namespace

int PSOCKET_KCP::send_raw(const void *data, int len, int flags)
{
    (void)flags;
    const PSOCKET_PIECE piece{data, len};
    return queue_data(this, &piece, 1);
}

int PSOCKET_KCP::send_msg(const void *msg, int len, int flags) { return send_raw(msg, len, flags); }

int PSOCKET_KCP::send_gather(const PSOCKET_PIECE *pieces, int count, int flags)
{
    (void)flags;
    return queue_data(this, pieces, count);
}

namespace {

// When a read opened a receive window that was full, the window is told to
// the peer at once: on leaving recv_msg, since the output reuses the
// scratch that holds the message read.
struct TellOpenedWindow {
    PSOCKET_KCP *socket;
    ~TellOpenedWindow()
    {
        if (socket->engine->probe & KCP_ASK_TELL)
            paced_flush(socket, [&] { flush_between(socket->engine, now_ms()); });
    }
};

}  // namespace

int PSOCKET_KCP::recv_msg(uint8_t **msg)
{
    if (!engine)
        return 0;
    const TellOpenedWindow tell{this};
    int n = kcp_recv(engine, scratch, sizeof scratch);
    while (n == -3) {
        // Larger than any message a peer of this build sends: dropped and
        // counted, and the conversation goes on with the next one.
        std::vector<uint8_t> discard(static_cast<size_t>(kcp_peek_size(engine)));
        (void)kcp_recv(engine, discard.data(), static_cast<int>(discard.size()));
        oversized_dropped++;
        n = kcp_recv(engine, scratch, sizeof scratch);
    }
    if (n < 0)
        return state == KCP_STATE_CLOSED ? 0 : PSOCK_NOTHING;
    if (n < 2)
        return PSOCK_ERROR;
    if (scratch[1] == KCP_INNER_CLOSE) {
        state = KCP_STATE_CLOSED;
        return 0;
    }
    if (scratch[1] != KCP_INNER_DATA)
        return 0;
    const int data_len = n - 2;
    if (data_len < 2)
        return PSOCK_ERROR;
    auto *out = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(data_len)));
    if (!out)
        return PSOCK_NOMEM;
    std::memcpy(out, scratch + 2, static_cast<size_t>(data_len));
    const uint16_t length = static_cast<uint16_t>(out[0] << 8 | out[1]);
    std::memcpy(out, &length, 2);
    *msg = out;
    return data_len;
}

int PSOCKET_KCP::poll_connected()
{
    switch (state) {
    case KCP_STATE_ESTABLISHED:
        return 1;
    case KCP_STATE_CONNECTING:
        return 0;
    default:
        return -1;
    }
}

int PSOCKET_KCP::recv_raw(void *, int, int) { return 0; }
int PSOCKET_KCP::protocol() { return PSOCK_PROTO_KCP; }
uint32_t PSOCKET_KCP::link_status() { return KCP_LINK_STATUS; }
int PSOCKET_KCP::descriptor() { return -1; }
void PSOCKET_KCP::wait(int) {}
void PSOCKET_KCP::sleep_us(long long) {}
int PSOCKET_KCP::max_message() { return KCP_MAX_MESSAGE; }
int PSOCKET_KCP::send_room() { return KCP_MAX_MESSAGE; }
