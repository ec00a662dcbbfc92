// PHOST and PSOCKET_UDP: reliable-UDP connections behind the PSOCKET
// interface.  Messages travel on channel 1 of a connection, always reliable,
// one message per packet.
#include "transport/rudp_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "transport/rudp.h"

namespace {

// Runs PSOCKET calls over a reliable-UDP host that several sockets share. A PHOST owns the host; a
// PSOCKET_UDP points to that PHOST and remembers a peer slot together with the host the slot came
// from. The order is PHOST::open, PSOCKET_UDP::open, then connect, or accept for incoming peers.
// Sends queue a packet on the peer and flush the host, while received packets are taken from the
// peer after service passes have brought them in. The PHOST's mutex guards the queueing, receiving
// and closing done by its sockets.
constexpr uint8_t kDataChannel = 1;
constexpr int kChannelCount = 2;

// ip and port are stored as given, so they must already be in network byte order. At most *len
// bytes are written, but *len comes back as the full size: a caller passing 8 gets 8 bytes and
// reads back 16, which tells it the address was cut.
void fill_address(sockaddr *addr, socklen_t *len, uint32_t ip, uint16_t port)
{
    if (!addr || !len)
        return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = port;
    socklen_t n = *len < sizeof a ? *len : static_cast<socklen_t>(sizeof a);
    std::memcpy(addr, &a, n);
    *len = sizeof a;
}

// Returns a view of the caller's memory, not a copy, so the result lives only as long as addr.
// Other families, IPv6 included, give null.
const sockaddr_in *as_ipv4(const sockaddr *addr, socklen_t len)
{
    if (!addr || len < static_cast<socklen_t>(sizeof(sockaddr_in)) || addr->sa_family != AF_INET)
        return nullptr;
    return reinterpret_cast<const sockaddr_in *>(addr);
}

void sleep_us_plain(long long us)
{
    if (us <= 0)
        return;
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
    // nanosleep writes the time left back into ts, so a sleep broken by a signal goes on for the
    // rest instead of starting over.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

} // namespace

// ---- PHOST -----------------------------------------------------------------

PHOST::~PHOST()
{
    if (host) {
        rudp_host_destroy(host);
        host = nullptr;
    }
}

int PHOST::count_peer_states()
{
    for (int &c : state_counts)
        c = 0;
    // Without a host the counters stay zero. The range test keeps an unexpected state from
    // indexing past the seven counters.
    if (host)
        for (const auto &p : host->peers)
            if (p.state >= 0 && p.state <= 6)
                state_counts[p.state]++;
    return 0;
}

int PHOST::open(const sockaddr *addr, socklen_t len, int peer_count)
{
    std::lock_guard<std::mutex> lock(mutex);
    const sockaddr_in *a = as_ipv4(addr, len);
    // Checked before the old host is touched: a bad address leaves a running host as it was.
    if (!a || rudp_initialize() != 0)
        return -1;
    // From here the old host is gone for good; if the create below fails, the PHOST is left
    // without one.
    if (host) {
        rudp_host_destroy(host);
        host = nullptr;
    }
    host = rudp_host_create(a, nullptr, peer_count);
    if (!host)
        return -1;
    rudp_host_keep_only_channel(host, kDataChannel);
    // Hands over a pacer set before open, and gives it to each reopened host again.
    host->pacer = pacer;
    return 0;
}

void PHOST::set_pacer(SendPacer *p)
{
    pacer = p;
    if (host)
        host->pacer = p;
}

int PHOST::service(uint32_t timeout_ms)
{
    if (!host)
        return 0;
    // The event's content is dropped: sockets learn of changes from the peer's state and its
    // receive queue.
    RUDP_EVENT event;
    return rudp_host_service(host, &event, timeout_ms);
}

int PHOST::close()
{
    if (host) {
        rudp_host_destroy(host);
        host = nullptr;
    }
    return 0;
}

int PHOST::descriptor() { return host ? host->socket : -1; }

void PHOST::note_wait(bool readable) { rudp_host_note_wait(host, readable); }

bool PHOST::busy() const
{
    if (!host)
        return false;
    if (!host->pending_events.empty())
        return true;
    if (host->slots_in_use == 0)
        return false;
    for (const RUDP_PEER &p : host->peers)
        if (p.state != RUDP_STATE_FREE)
            return true;
    return false;
}

// Finds the earliest of the deadlines that the live peers and the rate meter offer; work that is
// ready now returns 0 at once.
int64_t PHOST::due_in()
{
    if (!host)
        return -1;
    std::lock_guard<std::mutex> lock(mutex);
    if (!host->pending_events.empty())
        return 0;
    const uint32_t now = rudp_time_get();
    int64_t best = -1;
    // Keeps the nearest deadline, with best below 0 meaning none yet. With now at 1000, t = 1250
    // gives 250; a later t = 990 is overdue, counts as 0 and replaces it.
    const auto at = [&](uint32_t t) {
        int64_t d = rudp_time_diff(t, now);
        if (d < 0)
            d = 0;
        if (best < 0 || d < best)
            best = d;
    };
    if (host->slots_in_use == 0)
        return -1;
    bool connected = false;
    for (uint32_t i : rudp_host_live_slots(host)) {
        const RUDP_PEER &p = host->peers[i];
        connected = connected || p.state == RUDP_STATE_CONNECTED;
        if (p.state == RUDP_STATE_ZOMBIE) {
            // Taken by the next service, unless its socket still reads.
            if (!(p.flags & RUDP_PEER_HELD))
                return 0;
            continue;
        }
        // One ms ahead, not 0: if the last pass could not send these, a zero wait would make the
        // caller spin.
        if (!p.acks.empty() || !p.queued_unreliable.empty())
            at(now + 1);
        if (!p.queued_reliable.empty()) {
            const RUDP_OUTCMD &head = p.queued_reliable.front();
            // A head that does not fit is no timed work, as only acknowledgements can make room.
            // With 60000 in transit, a window of 61000 and a head of 1400, 61400 is too much and
            // no deadline is set here.
            if (head.data_length == 0 || p.reliable_in_transit + head.data_length <= p.window)
                at(now + 1);
        }
        // Unacknowledged data already has a time-out to wait for, so the ping time counts only for
        // a connected peer with nothing in flight or queued.
        if (!p.sent_reliable.empty())
            at(p.next_timeout);
        else if (p.state == RUDP_STATE_CONNECTED && p.queued_reliable.empty())
            at(p.last_receive_time + RUDP_PING_INTERVAL);
    }
    // The rate meter measures only while a peer is connected (its interval
    // stays open till one is): without one its time is no work, and a wait
    // cut to it would return at once for as long as none connects.
    if (connected && host->rate_started)
        at(host->rate_epoch + 1000);
    return best;
}

// ---- PSOCKET_UDP -----------------------------------------------------------

PSOCKET_UDP::PSOCKET_UDP() { proto = PSOCK_PROTO_RUDP; }

// Does no work of its own: disconnecting the peer and closing fd are left to close().
PSOCKET_UDP::~PSOCKET_UDP() = default;

// The socket's peer, or null when it has none or its host has gone (closed
// or reopened), in which case the peer counts as gone.
static RUDP_PEER *live_peer(PSOCKET_UDP *s)
{
    if (!s->peer || !s->host || s->host->host != s->rudp_host)
        return nullptr;
    return s->peer;
}

// Folds "no peer" and "host gone" into RUDP_STATE_FREE, so callers test one value for a lost
// connection.
static int peer_state(PSOCKET_UDP *s)
{
    RUDP_PEER *p = live_peer(s);
    return p ? p->state : RUDP_STATE_FREE;
}

PSOCKET *PSOCKET_UDP::open(PHOST *h, int, int, uint32_t)
{
    if (!h)
        return nullptr;
    host = h;
    // May be null if the PHOST is not open yet; connect_via takes the current host again.
    rudp_host = h->host;
    peer = nullptr;
    fd = -1;
    proto = PSOCK_PROTO_RUDP;
    return this;
}

// Succeeds without doing anything, since the address was bound for all sockets by PHOST::open.
int PSOCKET_UDP::bind(const sockaddr *, socklen_t) { return 0; }

int PSOCKET_UDP::listen(int)
{
    peer = nullptr;
    return 0;
}

// The caller owns the returned socket. It shares this socket's PHOST, and this socket's own peer
// is left alone.
PSOCKET *PSOCKET_UDP::accept(sockaddr *addr, socklen_t *len)
{
    if (!host)
        return nullptr;
    std::lock_guard<std::mutex> lock(host->mutex);
    if (!host->host)
        return nullptr;
    RUDP_PEER *p = rudp_host_accept(host->host);
    if (!p)
        return nullptr;
    fill_address(addr, len, p->ip, p->port);
    auto *s = new PSOCKET_UDP();
    s->host = host;
    s->rudp_host = host->host;
    s->peer = p;
    return s;
}

int PSOCKET_UDP::connect(const sockaddr *addr, socklen_t len)
{
    return connect_via(addr, len, nullptr, 0);
}

// 0 means only that the connect has started; poll_connected turns 1 once it is established.
int PSOCKET_UDP::connect_via(const sockaddr *target, socklen_t target_len, const sockaddr *relay,
                             socklen_t relay_len)
{
    const sockaddr_in *t = as_ipv4(target, target_len);
    // A remembered peer blocks a new connect even when its host has gone: close() must clear it
    // first.
    if (!host || !t || peer)
        return -1;
    const sockaddr_in *r = nullptr;
    if (relay) {
        r = as_ipv4(relay, relay_len);
        // A relay that was given but is unusable fails the call; it never falls back to a direct
        // connect.
        if (!r)
            return -1;
    }
    std::lock_guard<std::mutex> lock(host->mutex);
    if (!host->host)
        return -1;
    // Must match the host the new peer belongs to, or live_peer would report that peer as gone
    // after a reopen.
    rudp_host = host->host;
    RUDP_PEER *p = r ? rudp_host_connect_via(rudp_host, t, kChannelCount, r)
                     : rudp_host_connect(rudp_host, t, kChannelCount);
    if (!p)
        return -1;
    peer = p;
    RUDP_EVENT event;
    rudp_host_service(rudp_host, &event, 0);  // the connect goes out at once
    return 0;
}

int PSOCKET_UDP::close()
{
    if (peer && host) {
        std::lock_guard<std::mutex> lock(host->mutex);
        RUDP_PEER *p = live_peer(this);
        if (p) {
            rudp_peer_disconnect(p);
            // Sends the disconnect now instead of leaving it to the next service pass.
            rudp_host_flush(rudp_host);
        }
    }
    // Cleared even when the host has gone. host is kept, so the socket can connect again, and a
    // second close() does nothing.
    peer = nullptr;
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    return 0;
}

int PSOCKET_UDP::peer_address(sockaddr *addr, socklen_t *len)
{
    if (!host || !addr || !len)
        return -1;
    std::lock_guard<std::mutex> lock(host->mutex);
    RUDP_PEER *p = live_peer(this);
    if (!p)
        return -1;
    fill_address(addr, len, p->ip, p->port);
    return 0;
}

// Needs no peer: the address is the host's, the same for all its sockets.
int PSOCKET_UDP::local_address(sockaddr *addr, socklen_t *len)
{
    if (!host || !addr || !len)
        return -1;
    std::lock_guard<std::mutex> lock(host->mutex);
    if (!host->host)
        return -1;
    fill_address(addr, len, host->host->bound_ip, host->host->bound_port);
    return 0;
}

int PSOCKET_UDP::observed_address(sockaddr *addr, socklen_t *len)
{
    if (!host || !addr || !len)
        return -1;
    std::lock_guard<std::mutex> lock(host->mutex);
    RUDP_PEER *p = live_peer(this);
    if (!p)
        return -1;
    fill_address(addr, len, p->observed_ip, p->observed_port);
    return 0;
}

int PSOCKET_UDP::shutdown(int) { return 0; }

int PSOCKET_UDP::can_write()
{
    if (!host)
        return -1;
    std::lock_guard<std::mutex> lock(host->mutex);
    RUDP_PEER *p = live_peer(this);
    if (!p)
        return -1;
    rudp_host_flush(rudp_host);
    // Tested after the flush, so a peer freed by then reads as closed (-1) and not as full (0).
    if (p->state == RUDP_STATE_FREE)
        return -1;
    return rudp_peer_can_queue(p) ? 1 : 0;
}

int PSOCKET_UDP::can_read()
{
    if (!peer && fd >= 0)
        return psock_fd_readable(fd);  // a carrier of its own datagram socket
    if (!host)
        return -1;
    std::lock_guard<std::mutex> lock(host->mutex);
    RUDP_PEER *p = live_peer(this);
    if (!p || p->state == RUDP_STATE_FREE)
        return -1;
    return rudp_peer_has_deliverable(p, kDataChannel) ? 1 : 0;
}

// Queues the pieces as one packet, all or nothing. Returns the byte count, PSOCK_CLOSED when the
// peer is gone, or -1 when it is not connected, the input is bad or the queue has no room.
int PSOCKET_UDP::send_packet(const PSOCKET_PIECE *pieces, int count, bool urgent)
{
    int state = peer_state(this);
    if (state == RUDP_STATE_FREE)
        return PSOCK_CLOSED;
    if (state != RUDP_STATE_CONNECTED)
        return -1;
    // 64 bits, because 16 pieces of 2147483647 bytes add up to about 34 billion, which would wrap
    // a 32-bit sum past the size check.
    uint64_t total = 0;
    RUDP_PIECE rp[16];
    if (count < 1 || count > 16)
        return -1;
    for (int i = 0; i < count; i++) {
        // A negative length must be refused before the cast, which would turn -1 into 4294967295.
        // Null data is accepted for an empty piece.
        if (pieces[i].length < 0 || (pieces[i].length > 0 && !pieces[i].data))
            return -1;
        rp[i].data = pieces[i].data;
        rp[i].length = static_cast<uint32_t>(pieces[i].length);
        total += rp[i].length;
    }
    if (total == 0 || total > RUDP_MAX_PACKET)
        return -1;
    std::lock_guard<std::mutex> lock(host->mutex);
    // Looked up again under the lock, as the peer may have gone since the state was read above.
    RUDP_PEER *p = live_peer(this);
    if (!p || !rudp_peer_can_queue(p))
        return -1;
    RUDP_PACKET *packet = rudp_packet_create_gather(rp, count, urgent ? RUDP_PACKET_RELIABLE | RUDP_PACKET_URGENT : uint32_t(RUDP_PACKET_RELIABLE));
    if (!packet)
        return -1;
    // The packet passes to the peer only on success; on failure it is still ours to destroy, and
    // the caller has to send the message again.
    if (rudp_peer_send(p, kDataChannel, packet) != 0) {
        rudp_packet_destroy(packet);
        RUDP_EVENT event;
        rudp_host_service(rudp_host, &event, 0);
        return -1;
    }
    rudp_host_flush(rudp_host);
    return static_cast<int>(total);
}

int PSOCKET_UDP::send_raw(const void *data, int len, int)
{
    PSOCKET_PIECE piece{data, len};
    return send_packet(&piece, 1, false);
}

int PSOCKET_UDP::send_msg(const void *msg, int len, int)
{
    PSOCKET_PIECE piece{msg, len};
    return send_packet(&piece, 1, false);
}

int PSOCKET_UDP::send_gather(const PSOCKET_PIECE *pieces, int count, int flags)
{
    if (!pieces)
        return -1;
    return send_packet(pieces, count, (flags & PSOCK_SEND_URGENT) != 0);
}

// Returns the packet's length, 0 when the connection is gone or closing, PSOCK_NOTHING when no
// packet waits, or PSOCK_ERROR for one below the minimum frame, which is dropped. *msg then
// belongs to the caller, to be released with free.
int PSOCKET_UDP::recv_msg(uint8_t **msg)
{
    if (!host)
        return 0;
    std::lock_guard<std::mutex> lock(host->mutex);
    RUDP_PEER *p = live_peer(this);
    if (!p || p->state == RUDP_STATE_FREE || p->state == RUDP_STATE_DISCONNECTING)
        return 0;
    RUDP_PACKET *packet = rudp_peer_receive(p, kDataChannel);
    if (!packet)
        return PSOCK_NOTHING;
    if (packet->length < static_cast<uint32_t>(PSOCK_MIN_FRAME)) {
        rudp_packet_destroy(packet);
        return PSOCK_ERROR;
    }
    int n = static_cast<int>(packet->length);
    uint8_t *data = packet->data;
    // Detaches the buffer, so that destroying the packet does not free the bytes about to be
    // handed out.
    packet->data = nullptr;
    rudp_packet_destroy(packet);
    // The first two bytes arrive high byte first and are rewritten in host order: 0x01 0x2C
    // becomes 300. The returned length comes from the packet, not from this field.
    uint16_t host_len = static_cast<uint16_t>((data[0] << 8) | data[1]);
    std::memcpy(data, &host_len, 2);
    if (msg)
        *msg = data;
    else
        std::free(data);
    return n;
}

// -1 when the peer is gone, 1 when connected, 0 for the states between, so a caller can poll until
// it is not 0.
int PSOCKET_UDP::poll_connected()
{
    int state = peer_state(this);
    if (state == RUDP_STATE_FREE)
        return -1;
    return state == RUDP_STATE_CONNECTED ? 1 : 0;
}

// On a connection, -1 means nothing waits and 0 means the peer is gone. On the socket's own fd, -1
// is a failed receive and 0 an empty datagram.
int PSOCKET_UDP::recv_raw(void *buf, int size, int flags)
{
    if (!peer && fd >= 0) {
        if (!buf || size < 0)
            return -1;
        ssize_t n;
        do {
            n = ::recv(fd, buf, static_cast<size_t>(size), flags);
        } while (n < 0 && errno == EINTR);
        return n < 0 ? -1 : static_cast<int>(n);
    }
    if (!host)
        return 0;
    std::lock_guard<std::mutex> lock(host->mutex);
    RUDP_PEER *p = live_peer(this);
    if (!p || p->state == RUDP_STATE_FREE)
        return 0;
    RUDP_PACKET *packet = rudp_peer_receive(p, kDataChannel);
    if (!packet)
        return -1;
    // The bytes copied, never more than the buffer holds.
    uint32_t n = size > 0 ? std::min<uint32_t>(packet->length, static_cast<uint32_t>(size)) : 0;
    if (n && buf)
        std::memcpy(buf, packet->data, n);
    // The packet goes whole: reading 1000 bytes into a buffer of 600 returns 600 and loses the
    // other 400.
    rudp_packet_destroy(packet);
    return static_cast<int>(n);
}

int PSOCKET_UDP::protocol() { return PSOCK_PROTO_RUDP; }

uint32_t PSOCKET_UDP::link_status()
{
    RUDP_PEER *p = live_peer(this);
    if (!p)
        return 0;
    // One byte per field below the fixed top byte. Peer id 259, state 5 and flags 0x102 give
    // 0x0F030502, as id and flags keep only their low 8 bits.
    return 0x0F000000u + (static_cast<uint32_t>(p->incoming_peer_id) % 256) * 65536u +
           static_cast<uint32_t>(p->state) * 256u + (static_cast<uint32_t>(p->flags) & 0xFF);
}

int PSOCKET_UDP::descriptor()
{
    if (!peer && fd >= 0)
        return fd;
    // The host's socket is shared, so data on it may be for another connection.
    return host ? host->descriptor() : -1;
}

// With a host, the wait is a service pass, so traffic is handled meanwhile. The mutex is held
// throughout, which keeps the PHOST's other sockets waiting too.
void PSOCKET_UDP::wait(int ms)
{
    if (host && host->host) {
        std::lock_guard<std::mutex> lock(host->mutex);
        if (host->host) {
            RUDP_EVENT event;
            rudp_host_service(host->host, &event, ms > 0 ? static_cast<uint32_t>(ms) : 0);
            return;
        }
    }
    // Widened before multiplying: 3000000 ms times 1000 would overflow an int.
    sleep_us_plain(static_cast<long long>(ms) * 1000);
}

void PSOCKET_UDP::sleep_us(long long us) { sleep_us_plain(us); }

// For an mtu of 1400 this gives 1380. send_packet does not enforce it; its own limit is
// RUDP_MAX_PACKET.
int PSOCKET_UDP::max_message()
{
    RUDP_PEER *p = live_peer(this);
    return p ? p->mtu - 20 : 0;
}

// 0 may mean a full queue or no peer; can_write tells them apart.
int PSOCKET_UDP::send_room()
{
    RUDP_PEER *p = live_peer(this);
    return p ? static_cast<int>(rudp_peer_send_room(p)) : 0;
}
