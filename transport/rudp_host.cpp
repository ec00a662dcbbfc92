// Reliable UDP host: slots, queues, send assembly, receive handling,
// retransmission, round-trip estimate, congestion window and rate meter.
#include "transport/rudp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/trace_file.h"
#include "transport/send_pacer.h"

namespace {

// ---- byte order ------------------------------------------------------------

inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void put16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
// Addresses and ports are kept in network order; the wire carries them in
// network order too, so they are copied byte for byte.
inline uint32_t get_ip(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void put_ip(uint8_t *p, uint32_t ip) { std::memcpy(p, &ip, 4); }
inline uint16_t get_port(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void put_port(uint8_t *p, uint16_t port) { std::memcpy(p, &port, 2); }

// Minimum lengths accepted per command type (index = type).
constexpr uint16_t kMinLength[14] = {0, 20, 44, 52, 12, 12, 13, 17, 33, 20, 24, 68, 68, 24};

// ---- time ------------------------------------------------------------------

uint32_t mono_source() { return static_cast<uint32_t>(clock_mono_ms()); }

RUDP_TIME_SOURCE g_time_source = mono_source;
// Process-wide; atomic so that a host serviced on another thread (a start-up
// probe) never makes a torn or racy read.
std::atomic<uint32_t> g_service_time{0};

void refresh_time() { g_service_time = rudp_time_get(); }

// True when time t has been reached by the service time.
inline bool reached(uint32_t t) { return rudp_time_diff(g_service_time, t) >= 0; }

// ---- trace -----------------------------------------------------------------

// VESKO_RUDP_TRACE=<file>: one line per reliable data send (first or resend
// and why), acknowledgement, loss found, span head moved and send stop with
// data queued (what held it).  Nothing is written without the variable.
FILE *trace_file()
{
    static FILE *f = trace_file_open("VESKO_RUDP_TRACE");
    return f;
}
#define RUDP_TRACE(...)                                                                     \
    do {                                                                                    \
        if (FILE *tf_ = trace_file())                                                       \
            std::fprintf(tf_, __VA_ARGS__);                                                 \
    } while (0)
#define RUDP_TRACE_PEER(peer) static_cast<unsigned long long>(rudp_time_us()), ntohs((peer)->host->bound_port), \
                              static_cast<unsigned>((peer)->incoming_peer_id)

// ---- packets and commands --------------------------------------------------

void packet_release(RUDP_PACKET *p)
{
    if (p && --p->refs <= 0)
        rudp_packet_destroy(p);
}

void release_list(std::list<RUDP_OUTCMD> &l)
{
    for (auto &c : l)
        packet_release(c.packet);
    l.clear();
}

void release_channels(RUDP_PEER *peer)
{
    for (auto &ch : peer->channels) {
        for (auto &e : ch.reliable)
            rudp_packet_destroy(e.second.packet);
        for (auto &e : ch.unreliable)
            rudp_packet_destroy(e.second.packet);
    }
    peer->channels.clear();
    peer->held_bytes = 0;
}

void drop_commands(RUDP_PEER *peer)
{
    release_list(peer->sent_reliable);
    release_list(peer->sent_unreliable);
    release_list(peer->queued_reliable);
    release_list(peer->queued_unreliable);
    peer->reliable_in_transit = 0;
    peer->reliable_queued = 0;
    peer->span.clear();
    peer->span_bytes = 0;
    peer->span_pinned = false;
    peer->second_copies.clear();
}

void reset_peer(RUDP_PEER *peer)
{
    RUDP_HOST *host = peer->host;
    if (peer->state != RUDP_STATE_FREE) {
        host->slots_in_use--;
        host->live_stale = true;
    }
    peer->outgoing_peer_id = RUDP_NO_PEER;
    peer->connect_tag = 0;
    peer->ip = 0;
    peer->port = 0;
    if (!(peer->flags & RUDP_PEER_HELD)) {
        peer->observed_ip = 0;
        peer->observed_port = 0;
    }
    peer->state = RUDP_STATE_FREE;
    // A reset slot can no longer be accepted; a socket's hold stays until the
    // socket lets go.
    peer->flags &= ~RUDP_PEER_NEW;
    peer->incoming_bandwidth = peer->outgoing_bandwidth = 0;
    peer->bytes_received = peer->bytes_sent = 0;
    peer->connect_time = peer->last_send_time = peer->last_receive_time = peer->next_timeout = 0;
    peer->probe_port = 0;
    peer->probe_time = 0;
    peer->rtt = RUDP_START_RTT;
    peer->rtt_variance = 0;
    peer->rtt_sampled = false;
    peer->srtt_us = peer->rttvar_us = 0;
    peer->send_serial = peer->delivered_serial = peer->delivered_rtt_us = 0;
    peer->last_loss_cut_us = 0;
    peer->reorder_quarters = 1;
    peer->reorder_raised_us = 0;
    peer->reorder_quiet = 0;
    peer->presumed_resends = peer->needless_resends = 0;
    peer->throttle_interval = RUDP_THROTTLE_INTERVAL;
    peer->throttle_acceleration = RUDP_THROTTLE_ACCELERATION;
    peer->throttle_deceleration = RUDP_THROTTLE_DECELERATION;
    peer->mtu = static_cast<uint16_t>(host->mtu);
    peer->window = RUDP_MAX_WINDOW;
    peer->cwnd = RUDP_MAX_WINDOW;
    peer->ssthresh = RUDP_START_THRESHOLD;
    peer->control_seq = 0;
    peer->urgent_last = false;
    peer->relay_ip = 0;
    peer->relay_port = 0;
    if (host->pacer)
        host->pacer->forget(peer);
    peer->acks.clear();
    drop_commands(peer);
    release_channels(peer);
}

bool slot_free(const RUDP_PEER &p)
{
    return p.state == RUDP_STATE_FREE && !(p.flags & (RUDP_PEER_NEW | RUDP_PEER_HELD));
}

uint32_t clamp_u32(uint32_t v, uint32_t lo, uint32_t hi) { return std::min(std::max(v, lo), hi); }

uint32_t window_from_bandwidth(uint32_t bw)
{
    return clamp_u32((bw / RUDP_WINDOW_STEP_BANDWIDTH) * RUDP_MIN_WINDOW, RUDP_MIN_WINDOW, RUDP_MAX_WINDOW);
}

uint8_t random_tag_byte()
{
    uint8_t b = 0;
    if (getrandom(&b, 1, 0) != 1) {
        timeval tv;
        gettimeofday(&tv, nullptr);
        b = static_cast<uint8_t>(tv.tv_usec ^ (tv.tv_usec >> 8) ^ getpid());
    }
    return b;
}

void write_cmd_header(uint8_t *cmd, uint8_t type, uint8_t channel, uint16_t length, uint32_t seq, uint8_t flags)
{
    cmd[0] = type;
    cmd[1] = channel;
    put16(cmd + 2, length);
    put32(cmd + 4, seq);
    cmd[8] = flags;
    cmd[9] = cmd[10] = cmd[11] = 0;
}

// Queues one command.  Control commands take the next control number; data
// commands come with their numbers already written.
void queue_command(RUDP_PEER *peer, const uint8_t *cmd, uint16_t cmd_length, RUDP_PACKET *packet,
                   uint32_t offset, uint32_t length, uint32_t reliable_seq, uint32_t unreliable_seq)
{
    RUDP_OUTCMD oc;
    std::memcpy(oc.cmd, cmd, cmd_length);
    oc.cmd_length = cmd_length;
    if (cmd[1] == RUDP_CONTROL_CHANNEL) {
        reliable_seq = ++peer->control_seq;
        put32(oc.cmd + 4, reliable_seq);
    }
    oc.reliable_seq = reliable_seq;
    oc.unreliable_seq = unreliable_seq;
    oc.packet = packet;
    oc.data_offset = offset;
    oc.data_length = length;
    if (packet)
        packet->refs++;
    peer->bytes_sent += cmd_length + length;
    if (cmd[8] & RUDP_FLAG_ACKNOWLEDGE) {
        peer->reliable_queued += length;
        peer->queued_reliable.push_back(oc);
    } else {
        peer->queued_unreliable.push_back(oc);
    }
}

// The connect family's common fields (+12 .. +43).
void write_connect_fields(uint8_t *cmd, const RUDP_PEER *peer, uint32_t channel_count, uint32_t throttle_interval,
                          uint32_t acceleration, uint32_t deceleration)
{
    const RUDP_HOST *host = peer->host;
    put16(cmd + 12, peer->incoming_peer_id);
    put16(cmd + 14, peer->mtu);
    put32(cmd + 16, peer->window);
    put32(cmd + 20, channel_count);
    put32(cmd + 24, host->incoming_bandwidth);
    put32(cmd + 28, host->outgoing_bandwidth);
    put32(cmd + 32, throttle_interval);
    put32(cmd + 36, acceleration);
    put32(cmd + 40, deceleration);
}

void push_event(RUDP_HOST *host, int type, RUDP_PEER *peer)
{
    RUDP_EVENT e;
    e.type = type;
    e.peer = peer;
    host->pending_events.push_back(e);
}

// Addresses that a relay never sends to: "this network", multicast,
// reserved and broadcast; loopback only for a sender on loopback.
bool relay_target_allowed(uint32_t target_ip, uint32_t sender_ip)
{
    uint32_t t = ntohl(target_ip);
    uint8_t first = static_cast<uint8_t>(t >> 24);
    if (first == 0 || first >= 224)
        return false;
    if (first == 127 && (ntohl(sender_ip) >> 24) != 127)
        return false;
    return true;
}

RUDP_PEER *find_peer_by_address(RUDP_HOST *host, uint32_t ip, uint16_t port, int state)
{
    for (auto &p : host->peers)
        if (p.ip == ip && p.port == port && p.state != RUDP_STATE_FREE && (state < 0 || p.state == state))
            return &p;
    return nullptr;
}

int send_alone(RUDP_HOST *host, uint32_t ip, uint16_t port, uint8_t *header, const uint8_t *cmd, int cmd_length)
{
    iovec iov[2];
    iov[0].iov_base = header;
    iov[0].iov_len = RUDP_HEADER_SIZE;
    iov[1].iov_base = const_cast<uint8_t *>(cmd);
    iov[1].iov_len = static_cast<size_t>(cmd_length);
    return rudp_socket_send(host->socket, ip, port, iov, 2);
}

void write_header(uint8_t *h, uint16_t peer_id, uint8_t count, uint8_t tag, uint32_t sent_time)
{
    put16(h, peer_id);
    h[2] = count;
    h[3] = tag;
    put32(h + 4, sent_time);
}

// ---- incoming data ---------------------------------------------------------

bool channel_kept(const RUDP_HOST *host, uint8_t channel)
{
    return (host->kept_channels[channel >> 6] >> (channel & 63)) & 1;
}

// Outcome of handling one command: whether its acknowledgement may be sent.
enum class Ack { Send, Withhold };

bool in_window(const RUDP_CHANNEL &ch, uint32_t seq) { return seq - ch.in_reliable <= RUDP_RELIABLE_WINDOW; }

bool may_hold(const RUDP_PEER *peer, const RUDP_CHANNEL &ch, uint32_t seq, uint32_t bytes)
{
    // The next number in order is always taken, so that delivery can go on.
    return peer->held_bytes + bytes <= RUDP_MAX_HELD_BYTES || seq == ch.in_reliable + 1;
}

Ack file_reliable(RUDP_PEER *peer, uint8_t channel, const uint8_t *cmd, uint16_t length)
{
    RUDP_CHANNEL &ch = peer->channels[channel];
    uint32_t seq = get32(cmd + 4);
    uint32_t n = length - RUDP_CMD_HEADER_SIZE;
    if (seq <= ch.in_reliable || ch.reliable.count(seq))
        return Ack::Send;  // already delivered or held
    if (!in_window(ch, seq) || !may_hold(peer, ch, seq, n))
        return Ack::Withhold;  // sent again later
    if (!channel_kept(peer->host, channel))
        return Ack::Send;
    RUDP_INCMD in;
    in.reliable_seq = seq;
    in.packet = rudp_packet_create(cmd + RUDP_CMD_HEADER_SIZE, n, RUDP_PACKET_RELIABLE);
    ch.reliable.emplace(seq, std::move(in));
    peer->held_bytes += n;
    return Ack::Send;
}

Ack file_fragment(RUDP_PEER *peer, uint8_t channel, const uint8_t *cmd, uint16_t length)
{
    RUDP_CHANNEL &ch = peer->channels[channel];
    uint32_t start = get32(cmd + 12);
    uint32_t count = get32(cmd + 16);
    uint32_t number = get32(cmd + 20);
    uint32_t total = get32(cmd + 24);
    uint32_t offset = get32(cmd + 28);
    uint32_t n = length - 32u;
    if (total == 0 || total > RUDP_MAX_PACKET || count == 0 || count > RUDP_MAX_FRAGMENTS || count > total ||
        number >= count || offset >= total || n > total - offset || start <= ch.in_reliable)
        return Ack::Send;  // malformed or stale: dropped
    if (!in_window(ch, start))
        return Ack::Withhold;
    if (!channel_kept(peer->host, channel))
        return Ack::Send;
    auto it = ch.reliable.find(start);
    if (it == ch.reliable.end()) {
        if (!may_hold(peer, ch, start, total))
            return Ack::Withhold;
        RUDP_INCMD in;
        in.reliable_seq = start;
        in.fragment_count = count;
        in.fragments_missing = count;
        in.fragment_bits.assign((count + 7) / 8, 0);
        // Zero-filled: a packet whose fragments overlap or leave gaps never
        // shows old heap contents.
        in.packet = rudp_packet_create(nullptr, total, RUDP_PACKET_RELIABLE);
        it = ch.reliable.emplace(start, std::move(in)).first;
        peer->held_bytes += total;
    } else if (it->second.fragment_count != count || it->second.packet->length != total) {
        return Ack::Send;  // does not belong to the entry: dropped
    }
    RUDP_INCMD &e = it->second;
    uint8_t bit = static_cast<uint8_t>(1u << (number & 7));
    if (!(e.fragment_bits[number >> 3] & bit)) {
        e.fragment_bits[number >> 3] |= bit;
        e.fragments_missing--;
        std::memcpy(e.packet->data + offset, cmd + 32, n);
    }
    return Ack::Send;
}

Ack file_unreliable(RUDP_PEER *peer, uint8_t channel, const uint8_t *cmd, uint16_t length)
{
    RUDP_CHANNEL &ch = peer->channels[channel];
    uint32_t rseq = get32(cmd + 4);
    uint32_t useq = get32(cmd + 12);
    uint32_t n = length - 16u;
    if (rseq < ch.in_reliable || useq <= ch.in_unreliable || ch.unreliable.count(useq) ||
        ch.unreliable.size() >= RUDP_MAX_UNRELIABLE_HELD || !channel_kept(peer->host, channel) ||
        peer->held_bytes + n > RUDP_MAX_HELD_BYTES)
        return Ack::Send;
    RUDP_INCMD in;
    in.reliable_seq = rseq;
    in.unreliable_seq = useq;
    in.packet = rudp_packet_create(cmd + 16, n, 0);
    ch.unreliable.emplace(useq, std::move(in));
    peer->held_bytes += n;
    return Ack::Send;
}

// ---- connection set-up -----------------------------------------------------

// A connect (or a relayed connect, whose originator is given as ip:port)
// from a peer without a slot.  Returns the new peer, or null when ignored.
RUDP_PEER *handle_connect(RUDP_HOST *host, uint32_t ip, uint16_t port, uint8_t tag, const uint8_t *cmd)
{
    uint32_t channel_count = get32(cmd + 20);
    if (channel_count < 1 || channel_count > RUDP_MAX_CHANNELS)
        return nullptr;
    int half_open = 0, half_open_here = 0;
    for (auto &p : host->peers) {
        if (p.state != RUDP_STATE_FREE && p.ip == ip && p.port == port && (p.connect_tag & 0xFF) == tag)
            return nullptr;  // a repeated or doubled connect
        if (p.state == RUDP_STATE_ACK_CONNECT) {
            half_open++;
            if (p.ip == ip)
                half_open_here++;
        }
    }
    // Half-open connections may hold at most half the table, and four per
    // address, so that forged connects cannot lock everyone out.
    int limit = std::max<int>(1, static_cast<int>(host->peers.size()) / 2);
    if (half_open >= limit || half_open_here >= 4)
        return nullptr;
    RUDP_PEER *peer = nullptr;
    for (auto &p : host->peers)
        if (slot_free(p)) {
            peer = &p;
            break;
        }
    if (!peer)
        return nullptr;
    reset_peer(peer);
    peer->state = RUDP_STATE_ACK_CONNECT;
    host->slots_in_use++;
    host->live_stale = true;
    peer->ip = ip;
    peer->port = port;
    peer->connect_tag = tag;
    peer->outgoing_peer_id = get16(cmd + 12);
    peer->incoming_bandwidth = get32(cmd + 24);
    peer->outgoing_bandwidth = get32(cmd + 28);
    peer->throttle_interval = get32(cmd + 32);
    peer->throttle_acceleration = get32(cmd + 36);
    peer->throttle_deceleration = get32(cmd + 40);
    peer->channels.assign(channel_count, RUDP_CHANNEL{});
    // Never above this host's own MTU.
    peer->mtu = static_cast<uint16_t>(std::min(host->mtu, clamp_u32(get16(cmd + 14), RUDP_MIN_MTU, RUDP_MAX_MTU)));
    uint32_t H = host->outgoing_bandwidth, P = peer->incoming_bandwidth;
    if (H == 0 && P == 0)
        peer->window = RUDP_MAX_WINDOW;
    else if (H == 0 || P == 0)
        peer->window = RUDP_MIN_WINDOW;
    else
        peer->window = window_from_bandwidth(std::min(H, P));
    peer->cwnd = peer->window;
    peer->ssthresh = RUDP_START_THRESHOLD;
    peer->connect_time = g_service_time;
    peer->last_receive_time = g_service_time;

    uint8_t v[52];
    write_cmd_header(v, RUDP_CMD_VERIFY_CONNECT, RUDP_CONTROL_CHANNEL, 52, 0, RUDP_FLAG_ACKNOWLEDGE);
    write_connect_fields(v, peer, channel_count, peer->throttle_interval, peer->throttle_acceleration,
                         peer->throttle_deceleration);
    put_ip(v + 44, ip);
    put_port(v + 48, port);
    v[50] = v[51] = 0;
    queue_command(peer, v, 52, nullptr, 0, 0, 0, 0);
    return peer;
}

void handle_verify_connect(RUDP_HOST *host, RUDP_PEER *peer, const uint8_t *cmd)
{
    if (peer->state != RUDP_STATE_CONNECTING)
        return;
    if (get32(cmd + 20) != peer->channels.size() || get32(cmd + 32) != peer->throttle_interval ||
        get32(cmd + 36) != peer->throttle_acceleration || get32(cmd + 40) != peer->throttle_deceleration) {
        peer->state = RUDP_STATE_ZOMBIE;
        return;
    }
    peer->outgoing_peer_id = get16(cmd + 12);
    peer->mtu = static_cast<uint16_t>(
        std::min<uint32_t>(peer->mtu, clamp_u32(get16(cmd + 14), RUDP_MIN_MTU, RUDP_MAX_MTU)));
    peer->window = std::min(peer->window, clamp_u32(get32(cmd + 16), RUDP_MIN_WINDOW, RUDP_MAX_WINDOW));
    peer->incoming_bandwidth = get32(cmd + 24);
    peer->outgoing_bandwidth = get32(cmd + 28);
    peer->observed_ip = get_ip(cmd + 44);
    peer->observed_port = get_port(cmd + 48);
    if (host->public_ip == 0) {
        host->public_ip = peer->observed_ip;
        host->public_port = peer->observed_port;
    }
    drop_commands(peer);
    peer->state = RUDP_STATE_CONNECTED;
    peer->last_receive_time = g_service_time;
    push_event(host, RUDP_EVENT_CONNECT, peer);
}

// Forwards a relay request to its target as a relayed connect.  Only targets
// that are connected peers of this host are served: a relay reaches a target
// behind NAT only through the target's own connection to it.
void forward_relay_request(RUDP_HOST *host, uint32_t ip, uint16_t port, const uint8_t *datagram, const uint8_t *cmd)
{
    uint32_t target_ip = get_ip(cmd + 60);
    uint16_t target_port = get_port(cmd + 64);
    if (!relay_target_allowed(target_ip, ip) || !find_peer_by_address(host, target_ip, target_port, RUDP_STATE_CONNECTED))
        return;
    if (target_ip == ip && target_port == port)
        return;
    // Only for a sender that is one of our links: a relay is no open
    // forwarder for strangers.
    const bool origin_known = host->relay_allowed
                                  ? host->relay_allowed(host->relay_allowed_context, ip, port, target_ip, target_port)
                                  : find_peer_by_address(host, ip, port, RUDP_STATE_CONNECTED) != nullptr;
    if (!origin_known)
        return;
    uint8_t fwd[68];
    std::memcpy(fwd, cmd, 68);
    put16(fwd + 2, 68);
    if (get_ip(fwd + 52) == 0) {
        put_ip(fwd + 52, ip);
        put_port(fwd + 56, port);
    }
    fwd[0] = RUDP_CMD_RELAYED_CONNECT;
    uint8_t header[RUDP_HEADER_SIZE];
    std::memcpy(header, datagram, RUDP_HEADER_SIZE);
    header[2] = 1;
    send_alone(host, target_ip, target_port, header, fwd, 68);
}

// Relayed connects are taken only from an address this host already has a
// slot with (the relay), never from strangers.
RUDP_PEER *handle_relayed_connect(RUDP_HOST *host, uint32_t ip, uint16_t port, uint8_t tag, const uint8_t *cmd)
{
    if (!find_peer_by_address(host, ip, port, -1))
        return nullptr;
    uint32_t origin_ip = get_ip(cmd + 52);
    uint16_t origin_port = get_port(cmd + 56);
    if (origin_ip == 0 || !relay_target_allowed(origin_ip, ip))
        return nullptr;
    return handle_connect(host, origin_ip, origin_port, tag, cmd);
}

void answer_ping(RUDP_HOST *host, uint32_t ip, uint16_t port)
{
    uint8_t header[RUDP_HEADER_SIZE];
    write_header(header, RUDP_NO_PEER, 1, 0, g_service_time);
    uint8_t ack[20];
    write_cmd_header(ack, RUDP_CMD_ACKNOWLEDGE, RUDP_CONTROL_CHANNEL, 20, 0, 0);
    put32(ack + 12, 0);
    put32(ack + 16, 0);
    send_alone(host, ip, port, header, ack, 20);
}

void answer_clock_sync(RUDP_HOST *host, RUDP_PEER *peer, const uint8_t *cmd)
{
    uint32_t t2 = rudp_clock_ms();
    uint8_t reply[24];
    write_cmd_header(reply, RUDP_CMD_CLOCK_SYNC, 0, 24, 0, 0);
    put32(reply + 12, get32(cmd + 12));
    uint32_t t3 = rudp_clock_ms();
    if (t2 == 0) {
        t2 = 0xFFFFFFFFu;
        t3 = 1;
    }
    put32(reply + 16, t2);
    put32(reply + 20, t3);
    uint8_t header[RUDP_HEADER_SIZE];
    write_header(header, peer->outgoing_peer_id, 1, static_cast<uint8_t>(peer->connect_tag), g_service_time);
    send_alone(host, peer->ip, peer->port, header, reply, 24);
}

// ---- acknowledgements ------------------------------------------------------

// A data command that has been sent at least once was acknowledged: the
// span in flight starts after the oldest one still unacknowledged.
void span_acknowledge(RUDP_PEER *peer, uint8_t channel, uint32_t seq)
{
    for (auto &e : peer->span)
        if (e.reliable_seq == seq && e.channel == channel) {
            e.acknowledged = true;
            break;
        }
    bool moved = false;
    while (!peer->span.empty() && peer->span.front().acknowledged) {
        peer->span_bytes -= peer->span.front().bytes;
        peer->span.pop_front();
        moved = true;
    }
    if (moved && trace_file()) {
        RUDP_TRACE("%llu %u/%u H head %u span %u\n", RUDP_TRACE_PEER(peer),
                   peer->span.empty() ? 0u : peer->span.front().reliable_seq, peer->span_bytes);
        std::fflush(trace_file());  // a process that is killed keeps what came before
    }
}

bool is_data(const RUDP_OUTCMD &c) { return c.cmd[1] != RUDP_CONTROL_CHANNEL; }

// The command at `acked` was acknowledged for its last send.  The sent list
// is in the order of last sends: a command before it that was sent more
// than a reordering allowance (a quarter of the round trip, at least 1 ms)
// earlier is presumed lost and goes again at the next scan, without waiting
// for its time-out.
// The reordering allowance of a connection: reorder_quarters quarters of
// its round trip, at least 1 ms.
uint64_t reorder_allowance_us(const RUDP_PEER *peer)
{
    return std::max<uint64_t>(1000, uint64_t(peer->srtt_us) * peer->reorder_quarters / 4);
}

// An acknowledgement echoed the time of a send presumed lost by
// reordering: it had arrived, and the allowance was too short for the
// path.  When data waited for the shared limit, past its start, within the
// last round trip the resend took the uplink from it, and the allowance grows by a quarter
// of the round trip, once a round trip.
void note_needless_resend(RUDP_PEER *peer)
{
    peer->needless_resends++;
    const uint64_t now = rudp_time_us();
    if (!peer->host->pacer || now >= peer->host->paced_hold_us + peer->srtt_us)
        return;
    peer->reorder_quiet = 0;
    if (peer->reorder_quarters < RUDP_REORDER_MAX_QUARTERS && now >= peer->reorder_raised_us + peer->srtt_us) {
        peer->reorder_quarters++;
        peer->reorder_raised_us = now;
    }
}

// A command was presumed lost by reordering; after RUDP_REORDER_PERSIST of
// them with none shown needless the allowance shrinks by a quarter again.
void note_presumed_resend(RUDP_PEER *peer)
{
    peer->presumed_resends++;
    if (++peer->reorder_quiet >= RUDP_REORDER_PERSIST) {
        peer->reorder_quiet = 0;
        if (peer->reorder_quarters > 1)
            peer->reorder_quarters--;
    }
}

void mark_overtaken(RUDP_PEER *peer, std::list<RUDP_OUTCMD>::iterator acked)
{
    if (!peer->rtt_sampled)
        return;
    const uint64_t allowance = reorder_allowance_us(peer);
    bool any = false;
    for (auto it = peer->sent_reliable.begin(); it != acked; ++it)
        if (!it->presumed_lost && acked->sent_us >= it->sent_us + allowance) {
            it->presumed_lost = true;
            any = true;
        }
    if (any)
        peer->next_timeout = g_service_time;
}


// The command was acknowledged for its last send: when it went out after
// every send known delivered so far, it becomes the latest, and the commands
// sent before it are looked at again by the next scan.  Commands of one
// burst go out within a millisecond, so the send-time gap of mark_overtaken
// never shows their losses; this rule does, one round trip and an allowance
// after their send.
void note_delivered(RUDP_PEER *peer, const RUDP_OUTCMD &acked)
{
    if (acked.send_serial <= peer->delivered_serial)
        return;
    const uint64_t now = rudp_time_us();
    peer->delivered_serial = acked.send_serial;
    peer->delivered_rtt_us = now >= acked.sent_us ? now - acked.sent_us : 0;
    if (!peer->sent_reliable.empty() && peer->sent_reliable.front().send_serial < acked.send_serial)
        peer->next_timeout = g_service_time;
}

// Whether a sent command sent before the latest delivered one has waited
// that one's round trip and the allowance; else *due is lowered to when it
// will have, when that comes first.
bool overdue_behind_delivered(const RUDP_PEER *peer, const RUDP_OUTCMD &c, uint32_t *due)
{
    if (!peer->rtt_sampled || c.send_serial >= peer->delivered_serial)
        return false;
    const uint64_t wait_us = peer->delivered_rtt_us + reorder_allowance_us(peer);
    const uint64_t now = rudp_time_us();
    if (now >= c.sent_us + wait_us)
        return true;
    const uint32_t at = c.sent_time + static_cast<uint32_t>((wait_us + 999) / 1000);
    if (rudp_time_diff(at, *due) < 0)
        *due = at;
    return false;
}

// The sent command with this number on this channel, or end().
std::list<RUDP_OUTCMD>::iterator find_sent(RUDP_PEER *peer, uint32_t seq, uint8_t channel)
{
    return std::find_if(peer->sent_reliable.begin(), peer->sent_reliable.end(),
                        [&](const RUDP_OUTCMD &c) { return c.reliable_seq == seq && c.cmd[1] == channel; });
}

// Removes the acknowledged command (`sent`, from find_sent, or else one still
// queued); returns its type, or 0 when none matched.
uint8_t remove_acknowledged(RUDP_PEER *peer, std::list<RUDP_OUTCMD>::iterator sent, uint32_t seq, uint8_t channel,
                            uint32_t echoed)
{
    if (auto it = sent; it != peer->sent_reliable.end()) {
        uint8_t type = it->cmd[0];
        // An acknowledgement of the send before the last one still
        // proves the peer (a resend may have gone out meanwhile).
        if (it->sent_time == echoed || (it->previous_sent_time != 0 && it->previous_sent_time == echoed))
            peer->host->acked_in_flight = true;
        if (it->sent_time == echoed) {
            mark_overtaken(peer, it);
            note_delivered(peer, *it);
        }
        if (is_data(*it))
            span_acknowledge(peer, channel, seq);
        peer->reliable_in_transit -= it->data_length;
        packet_release(it->packet);
        peer->sent_reliable.erase(it);
        return type;
    }
    for (auto it = peer->queued_reliable.begin(); it != peer->queued_reliable.end(); ++it) {
        if (it->reliable_seq == seq && it->cmd[1] == channel) {
            uint8_t type = it->cmd[0];
            if (is_data(*it) && it->timeout_limit != 0)
                span_acknowledge(peer, channel, seq);
            peer->reliable_queued -= it->data_length;
            packet_release(it->packet);
            peer->queued_reliable.erase(it);
            return type;
        }
    }
    return 0;
}

// The retransmission time-out of a connection with a round-trip sample,
// in milliseconds (rounded up, at least RUDP_MIN_RTO_US).
uint32_t base_timeout_ms(const RUDP_PEER *peer)
{
    uint64_t us = std::max<uint64_t>(RUDP_MIN_RTO_US, uint64_t(peer->srtt_us) + 4ull * peer->rttvar_us);
    return static_cast<uint32_t>(std::min<uint64_t>((us + 999) / 1000, 60000));
}

// The microsecond round-trip estimate that the retransmission timer uses.
// The sample comes from the acknowledged command's own send time when the
// echoed sent time is that of its last send, else from the echoed time (R
// milliseconds).  A shorter time-out than before makes the next scan look
// at every command again.
void update_retransmit_estimate(RUDP_PEER *peer, const RUDP_OUTCMD *acked, uint32_t echoed, uint32_t R)
{
    uint64_t sample = uint64_t(R) * 1000;
    if (acked && acked->sent_time == echoed) {
        const uint64_t now = rudp_time_us();
        if (now >= acked->sent_us && now - acked->sent_us <= sample + 1000)
            sample = now - acked->sent_us;
    }
    const uint32_t before = peer->rtt_sampled ? base_timeout_ms(peer) : 0xFFFFFFFFu;
    const uint32_t r = static_cast<uint32_t>(std::min<uint64_t>(sample, 60000000));
    if (!peer->rtt_sampled) {
        peer->rtt_sampled = true;
        peer->srtt_us = r;
        peer->rttvar_us = r / 2;
    } else {
        uint32_t delta = r > peer->srtt_us ? r - peer->srtt_us : peer->srtt_us - r;
        peer->rttvar_us = (3 * uint64_t(peer->rttvar_us) + delta) / 4;
        peer->srtt_us = static_cast<uint32_t>((7 * uint64_t(peer->srtt_us) + r) / 8);
    }
    if (base_timeout_ms(peer) < before)
        peer->next_timeout = g_service_time;
}

// The pacer hears of every command in flight that an acknowledgement proved
// delivered: its bytes on the wire and the round trip of the send it
// acknowledges (from the microsecond send time when the echo names the last
// send).
void note_paced_ack(RUDP_HOST *host, RUDP_PEER *peer, const RUDP_OUTCMD &acked, uint32_t echoed, uint32_t R)
{
    const uint64_t now = rudp_time_us();
    uint64_t sample = uint64_t(R) * 1000;
    if (acked.sent_time == echoed && now >= acked.sent_us && now - acked.sent_us <= sample + 1000)
        sample = now - acked.sent_us;
    host->pacer->acked(peer, acked.cmd_length + acked.data_length,
                       static_cast<uint32_t>(std::min<uint64_t>(sample, 60000000)), now);
}

// Returns true when the peer's slot was reset.
bool handle_acknowledge(RUDP_HOST *host, RUDP_PEER *peer, const uint8_t *cmd)
{
    uint32_t echoed = get32(cmd + 16);
    int64_t sample = rudp_time_diff(g_service_time, echoed);
    if (sample < 0)
        return false;
    uint32_t R = static_cast<uint32_t>(sample);
    peer->last_receive_time = g_service_time;
    const uint32_t seq = get32(cmd + 12);
    const auto sent = find_sent(peer, seq, cmd[1]);
    if (cmd[1] != RUDP_CONTROL_CHANNEL)
        RUDP_TRACE("%llu %u/%u a %u echo %u %s\n", RUDP_TRACE_PEER(peer), seq, echoed,
                   sent != peer->sent_reliable.end() ? "sent" : "other");
    if (sent != peer->sent_reliable.end() && is_data(*sent))
        RUDP_TRACE("%llu %u/%u A %u %s R %u\n", RUDP_TRACE_PEER(peer), seq,
                   sent->sent_time == echoed                  ? "last"
                   : sent->previous_sent_time == echoed ? "prev"
                                                        : "older",
                   R);
    if (sent != peer->sent_reliable.end() && sent->presumed_lost_time != 0 && sent->presumed_lost_time == echoed &&
        sent->sent_time != echoed)
        note_needless_resend(peer);
    update_retransmit_estimate(peer, sent != peer->sent_reliable.end() ? &*sent : nullptr, echoed, R);
    if (host->pacer && sent != peer->sent_reliable.end())
        note_paced_ack(host, peer, *sent, echoed, R);

    peer->rtt_variance -= peer->rtt_variance / 4;
    if (R >= peer->rtt) {
        peer->rtt += (R - peer->rtt) / 8;
        peer->rtt_variance += (R - peer->rtt) / 4;
    } else {
        peer->rtt -= (peer->rtt - R) / 8;
        peer->rtt_variance += (peer->rtt - R) / 4;
    }

    uint64_t M = peer->mtu;
    if (peer->cwnd < peer->ssthresh)
        peer->cwnd += static_cast<uint32_t>(2 * M - 40);
    else
        peer->cwnd += static_cast<uint32_t>(((8 * M - 160) * (M - 20)) / (4 * static_cast<uint64_t>(peer->cwnd)));
    peer->window = peer->cwnd;

    uint8_t type = remove_acknowledged(peer, sent, seq, cmd[1], echoed);
    if (type == RUDP_CMD_VERIFY_CONNECT && peer->state == RUDP_STATE_ACK_CONNECT) {
        peer->state = RUDP_STATE_CONNECTED;
        peer->flags |= RUDP_PEER_NEW;
        push_event(host, RUDP_EVENT_CONNECT, peer);
    } else if (type == RUDP_CMD_DISCONNECT && peer->state == RUDP_STATE_DISCONNECTING) {
        push_event(host, RUDP_EVENT_DISCONNECT, peer);
        reset_peer(peer);
        return true;
    }
    return false;
}

// ---- handling a datagram from a known peer ---------------------------------

// Handles one command of a known peer; returns whether to acknowledge it.
Ack handle_peer_command(RUDP_HOST *host, RUDP_PEER *peer, uint32_t ip, uint16_t port, const uint8_t *datagram,
                        const uint8_t *cmd, uint16_t length, bool *relayed)
{
    uint8_t type = cmd[0];
    uint8_t channel = cmd[1];
    if (type == 0 || type > 13)
        return Ack::Send;  // unknown: skipped
    if (length < kMinLength[type])
        return Ack::Send;  // too short: skipped
    switch (type) {
    case RUDP_CMD_ACKNOWLEDGE:
        handle_acknowledge(host, peer, cmd);
        return Ack::Send;
    case RUDP_CMD_CONNECT:
        // From a known slot this is a repeat of the connect that made it.
        return handle_connect(host, ip, port, datagram[3], cmd) ? Ack::Send : Ack::Withhold;
    case RUDP_CMD_RELAYED_CONNECT:
        return handle_relayed_connect(host, ip, port, datagram[3], cmd) ? Ack::Send : Ack::Withhold;
    case RUDP_CMD_VERIFY_CONNECT:
        handle_verify_connect(host, peer, cmd);
        return Ack::Send;
    case RUDP_CMD_DISCONNECT:
        drop_commands(peer);
        peer->state = (cmd[8] & RUDP_FLAG_ACKNOWLEDGE) ? RUDP_STATE_ACK_DISCONNECT : RUDP_STATE_ZOMBIE;
        return Ack::Send;
    case RUDP_CMD_PING:
        return Ack::Send;
    case RUDP_CMD_SEND_RELIABLE:
    case RUDP_CMD_SEND_UNRELIABLE:
    case RUDP_CMD_SEND_FRAGMENT:
        if (channel >= peer->channels.size() ||
            (peer->state != RUDP_STATE_ACK_CONNECT && peer->state != RUDP_STATE_CONNECTED))
            return Ack::Send;
        if (type == RUDP_CMD_SEND_RELIABLE)
            return file_reliable(peer, channel, cmd, length);
        if (type == RUDP_CMD_SEND_FRAGMENT)
            return file_fragment(peer, channel, cmd, length);
        return file_unreliable(peer, channel, cmd, length);
    case RUDP_CMD_BANDWIDTH_LIMIT: {
        peer->incoming_bandwidth = get32(cmd + 12);
        peer->outgoing_bandwidth = get32(cmd + 16);
        if (peer->incoming_bandwidth != 0)
            peer->window = window_from_bandwidth(std::min(peer->incoming_bandwidth, host->outgoing_bandwidth));
        else
            peer->window = host->outgoing_bandwidth != 0 ? RUDP_MIN_WINDOW : RUDP_MAX_WINDOW;
        return Ack::Send;
    }
    case RUDP_CMD_THROTTLE_CONFIGURE:
        peer->throttle_interval = get32(cmd + 12);
        peer->throttle_acceleration = get32(cmd + 16);
        peer->throttle_deceleration = get32(cmd + 20);
        return Ack::Send;
    case RUDP_CMD_RELAY_REQUEST:
        if (!*relayed) {
            *relayed = true;
            forward_relay_request(host, ip, port, datagram, cmd);
        }
        return Ack::Send;
    case RUDP_CMD_CLOCK_SYNC:
        if (get32(cmd + 16) == 0 && get32(cmd + 20) == 0 && peer->state == RUDP_STATE_CONNECTED)
            answer_clock_sync(host, peer, cmd);
        return Ack::Send;
    default:
        return Ack::Send;
    }
}

void queue_ack(RUDP_PEER *peer, const uint8_t *cmd, uint32_t sent_time)
{
    RUDP_ACK a;
    a.sent_time = sent_time;
    a.channel = cmd[1];
    a.type = cmd[0];
    a.reliable_seq = get32(cmd + 4);
    peer->acks.push_back(a);
    peer->bytes_sent += 20;
}

// ---- sending ---------------------------------------------------------------

// How long a sent command waits for its acknowledgement.  Until the first
// round-trip sample: its own time-out, armed at its first send and doubled
// at every expiry.  From then on: the current estimate, doubled at every
// expiry up to the larger of twice the estimate and RUDP_MAX_BACKOFF_MS,
// counted from its own send time.
uint32_t retry_timeout(const RUDP_PEER *peer, const RUDP_OUTCMD &c)
{
    if (!peer->rtt_sampled)
        return c.timeout;
    const uint32_t base = base_timeout_ms(peer);
    const uint64_t doubled = uint64_t(base) << std::min<uint32_t>(c.retries, 20);
    return static_cast<uint32_t>(std::min<uint64_t>(doubled, std::max(2 * base, RUDP_MAX_BACKOFF_MS)));
}

// Starts the retransmission clock of a reliable command that goes out now:
// its time-out and limit at the first send, the peer's next time-out when
// nothing else is in flight, and its send time.
void arm_reliable(RUDP_PEER *peer, RUDP_OUTCMD &c, bool relay)
{
    if (c.timeout_limit == 0) {
        c.timeout = std::max<uint32_t>(1, peer->rtt + 4 * peer->rtt_variance);
        uint32_t factor = (peer->state == RUDP_STATE_CONNECTED && !relay) ? 1024 : 32;
        c.timeout_limit = c.timeout * factor;
    }
    uint32_t expiry = g_service_time + retry_timeout(peer, c);
    if (peer->sent_reliable.empty() || rudp_time_diff(expiry, peer->next_timeout) < 0)
        peer->next_timeout = expiry;
    if (c.sent_us != 0)
        c.previous_sent_time = c.sent_time;
    c.sent_time = g_service_time;
    c.sent_us = rudp_time_us();
    c.send_serial = ++peer->send_serial;
}

// A connected peer heard from a new source port: a ping goes there (at most
// once a second per port), so that a peer whose NAT rebound it can prove the
// port by acknowledging a command in flight even when nothing else of ours
// is.  The ping is an ordinary reliable command: unanswered, it is sent
// again to the current address.
void probe_new_port(RUDP_HOST *host, RUDP_PEER *peer, uint16_t port)
{
    if (peer->state != RUDP_STATE_CONNECTED)
        return;
    if (peer->probe_port == port && rudp_time_diff(g_service_time, peer->probe_time) < 1000)
        return;
    peer->probe_port = port;
    peer->probe_time = g_service_time;
    uint8_t ping[12];
    write_cmd_header(ping, RUDP_CMD_PING, RUDP_CONTROL_CHANNEL, 12, 0, RUDP_FLAG_ACKNOWLEDGE);
    queue_command(peer, ping, 12, nullptr, 0, 0, 0, 0);
    auto it = std::prev(peer->queued_reliable.end());
    arm_reliable(peer, *it, false);
    uint8_t header[RUDP_HEADER_SIZE];
    write_header(header, peer->outgoing_peer_id, 1, static_cast<uint8_t>(peer->connect_tag), g_service_time);
    send_alone(host, peer->ip, port, header, it->cmd, it->cmd_length);
    peer->sent_reliable.splice(peer->sent_reliable.end(), peer->queued_reliable, it);
}

void start_datagram(RUDP_HOST *host)
{
    host->datagrams_begun++;
    host->command_count = 0;
    host->buffer_count = 1;
    host->buffers[0].iov_base = host->header;
    host->buffers[0].iov_len = RUDP_HEADER_SIZE;
    host->packet_size = RUDP_HEADER_SIZE;
    host->paced_ok = true;
    host->carries_data = false;
    host->counted_bytes = 0;
    host->resent_bytes = 0;
}

uint8_t *add_command(RUDP_HOST *host, const uint8_t *cmd, uint16_t length)
{
    uint8_t *slot = host->commands[host->command_count++];
    std::memcpy(slot, cmd, length);
    host->buffers[host->buffer_count].iov_base = slot;
    host->buffers[host->buffer_count].iov_len = length;
    host->buffer_count++;
    host->packet_size += length;
    return slot;
}

inline uint32_t space_left(const RUDP_HOST *host, const RUDP_PEER *peer)
{
    return peer->mtu > host->packet_size ? peer->mtu - host->packet_size : 0;
}

// Whether the datagram under construction already acknowledges this
// command.
bool datagram_acknowledges(const RUDP_HOST *host, uint8_t channel, uint32_t seq)
{
    for (int i = 0; i < host->command_count; i++) {
        const uint8_t *c = host->commands[i];
        if (c[0] == RUDP_CMD_ACKNOWLEDGE && c[1] == channel && get32(c + 12) == seq)
            return true;
    }
    return false;
}

// A command that arrived twice (a resend and its copy, or a resend after
// an acknowledgement was lost) has its second acknowledgement in another
// datagram: in the same one it would be lost with the first.
void add_acknowledgements(RUDP_HOST *host, RUDP_PEER *peer)
{
    while (!peer->acks.empty() && host->command_count < RUDP_MAX_COMMANDS &&
           host->buffer_count < RUDP_MAX_BUFFERS && space_left(host, peer) >= 20) {
        const RUDP_ACK &a = peer->acks.front();
        if (a.channel != RUDP_CONTROL_CHANNEL && datagram_acknowledges(host, a.channel, a.reliable_seq))
            break;
        uint8_t ack[20];
        write_cmd_header(ack, RUDP_CMD_ACKNOWLEDGE, a.channel, 20, 0, 0);
        put32(ack + 12, a.reliable_seq);
        put32(ack + 16, a.sent_time);
        add_command(host, ack, 20);
        if (a.channel != RUDP_CONTROL_CHANNEL)
            RUDP_TRACE("%llu %u/%u K %u echo %u\n", RUDP_TRACE_PEER(peer), a.reliable_seq, a.sent_time);
        if (a.type == RUDP_CMD_DISCONNECT && peer->state == RUDP_STATE_ACK_DISCONNECT)
            peer->state = RUDP_STATE_ZOMBIE;
        peer->acks.pop_front();
    }
}

// Puts a timed-out command back into the queue, ahead of every command that
// was never sent, keeping the order of the timed-out ones.
void requeue(RUDP_PEER *peer, std::list<RUDP_OUTCMD>::iterator it)
{
    auto pos = peer->queued_reliable.begin();
    while (pos != peer->queued_reliable.end() && pos->timeout_limit != 0)
        ++pos;
    peer->queued_reliable.splice(pos, peer->sent_reliable, it);
}

// The time-out scan; true when the peer was dropped.  Every sent command
// is checked against its own time-out; the commands found expired in one
// scan give one cut of the congestion window.  Commands presumed lost go
// again in the same scan without a cut: on a path with random loss they
// are most of the resends, and a cut for each kept the window far below
// what the path carries.  A command at its time-out
// limit drops the peer, a connected one only once nothing has been
// acknowledged by it for RUDP_SILENCE_DROP_MS.
bool check_timeouts(RUDP_HOST *host, RUDP_PEER *peer)
{
    if (peer->sent_reliable.empty() || !reached(peer->next_timeout))
        return false;
    bool expired = false, presumed = false, have_next = false;
    uint32_t next = 0;
    for (auto it = peer->sent_reliable.begin(); it != peer->sent_reliable.end();) {
        auto cur = it++;
        const uint32_t wait = retry_timeout(peer, *cur);
        const bool timed_out = rudp_time_diff(g_service_time, cur->sent_time) >= static_cast<int64_t>(wait);
        uint32_t expiry = cur->sent_time + wait;
        if (!timed_out && !cur->presumed_lost && !overdue_behind_delivered(peer, *cur, &expiry)) {
            if (!have_next || rudp_time_diff(expiry, next) < 0)
                next = expiry;
            have_next = true;
            continue;
        }
        if (timed_out && cur->timeout >= cur->timeout_limit &&
            (peer->state != RUDP_STATE_CONNECTED ||
             rudp_time_diff(g_service_time, peer->last_receive_time) >= RUDP_SILENCE_DROP_MS)) {
            push_event(host, RUDP_EVENT_DISCONNECT, peer);
            reset_peer(peer);
            return true;
        }
        if (timed_out) {
            if (cur->timeout < cur->timeout_limit)
                cur->timeout *= 2;
            cur->retries++;
            expired = true;
            cur->resend_cause = 1;
        } else {
            presumed = true;
            cur->resend_cause = cur->presumed_lost ? 2 : 3;
            if (is_data(*cur)) {
                cur->presumed_lost_time = cur->sent_time;
                note_presumed_resend(peer);
            }
        }
        if (is_data(*cur))
            RUDP_TRACE("%llu %u/%u L %u %s age %d wait %u\n", RUDP_TRACE_PEER(peer), cur->reliable_seq,
                       cur->resend_cause == 1 ? "timeout" : cur->resend_cause == 2 ? "overtaken" : "behind",
                       static_cast<int>(rudp_time_diff(g_service_time, cur->sent_time)), wait);
        cur->presumed_lost = false;
        peer->reliable_in_transit -= cur->data_length;
        peer->reliable_queued += cur->data_length;
        requeue(peer, cur);
    }
    // A loss found without a time-out cuts the window at most once a round
    // trip: on a path with random loss a cut for each kept the window far
    // below what the path carries, and without any, connections that share
    // one thin uplink kept its queue full.
    const uint64_t now_us = rudp_time_us();
    if (presumed && !expired && now_us >= peer->last_loss_cut_us + peer->srtt_us) {
        expired = true;
    }
    if (expired)
        peer->last_loss_cut_us = now_us;
    if (expired) {
        uint32_t M = peer->mtu;
        peer->ssthresh = std::max(peer->cwnd, 2 * (M - 20));
        peer->cwnd = std::max(peer->cwnd - peer->cwnd / 12, M - 20);
        peer->window = peer->cwnd;
    }
    if (have_next)
        peer->next_timeout = next;
    return false;
}

// Puts a command already in flight into the datagram under construction
// again: a new send of it, with its own sent time (the acknowledgement of
// either send removes it).
void add_again(RUDP_HOST *host, RUDP_PEER *peer, RUDP_OUTCMD &c)
{
    const uint32_t full = c.cmd_length + c.data_length;
    arm_reliable(peer, c, false);
    RUDP_TRACE("%llu %u/%u S %u %u copy retries %u span %u transit %u window %u queued %u\n", RUDP_TRACE_PEER(peer),
               c.reliable_seq, c.data_length, c.retries, peer->span_bytes, peer->reliable_in_transit, peer->window,
               peer->reliable_queued);
    host->carries_data = true;
    host->counted_bytes += full;
    host->resent_bytes += full;
    add_command(host, c.cmd, c.cmd_length);
    host->buffers[host->buffer_count].iov_base = c.packet->data + c.data_offset;
    host->buffers[host->buffer_count].iov_len = c.data_length;
    host->buffer_count++;
    host->packet_size += c.data_length;
}

// The second copies of the resends that went out in the peer's earlier
// datagrams.  While the span is pinned, what holds it is a few commands
// lost once already: on a lossy path a resend fails again often enough,
// every failed try costs a round trip and more, and the span waits for the
// unluckiest of its commands (docs/transports.md, "Why each rule").  At
// 20 % loss each way a try fails about one time in three (its send or its
// acknowledgement lost); two copies in two datagrams make it fail about one
// time in eight, three (for a command found lost twice) one in twenty.  The
// span is pinned, so the path has room for them, and at little loss the
// span seldom is.
void add_second_copies(RUDP_HOST *host, RUDP_PEER *peer)
{
    while (!peer->second_copies.empty() && host->paced_ok && host->command_count < RUDP_MAX_COMMANDS &&
           host->buffer_count + 2 <= RUDP_MAX_BUFFERS) {
        const auto [channel, seq] = peer->second_copies.front();
        const auto it = find_sent(peer, seq, channel);
        if (it == peer->sent_reliable.end() || it->data_length == 0) {
            peer->second_copies.pop_front();  // acknowledged or resent meanwhile
            continue;
        }
        if (space_left(host, peer) < it->cmd_length + it->data_length)
            break;
        peer->second_copies.pop_front();
        add_again(host, peer, *it);
    }
}

// Returns -1 on a socket error.
int add_reliable(RUDP_HOST *host, RUDP_PEER *peer)
{
    int result = 0;
    if (peer->state == RUDP_STATE_CONNECTED)
        add_second_copies(host, peer);
    if (peer->state == RUDP_STATE_CONNECTED && peer->queued_reliable.empty() && peer->sent_reliable.empty() &&
        rudp_time_diff(g_service_time, peer->last_receive_time) >= RUDP_PING_INTERVAL &&
        space_left(host, peer) >= 12) {
        uint8_t ping[12];
        write_cmd_header(ping, RUDP_CMD_PING, RUDP_CONTROL_CHANNEL, 12, 0, RUDP_FLAG_ACKNOWLEDGE);
        queue_command(peer, ping, 12, nullptr, 0, 0, 0, 0);
    }
    const char *held = nullptr;
    while (!peer->queued_reliable.empty() && host->command_count < RUDP_MAX_COMMANDS &&
           host->buffer_count + 2 <= RUDP_MAX_BUFFERS) {
        auto it = peer->queued_reliable.begin();
        uint32_t full = it->cmd_length + it->data_length;
        bool relay = it->cmd[0] == RUDP_CMD_RELAY_REQUEST;
        if (!relay) {
            if (space_left(host, peer) < it->cmd_length)
                break;
            if (it->data_length > 0 && space_left(host, peer) < full)
                break;
            if (it->data_length > 0 && peer->reliable_in_transit + it->data_length > peer->window) {
                held = "window";
                break;
            }
        }
        if (!host->paced_ok && is_data(*it)) {
            held = "pacer";
            if (!host->pacer->starting())
                host->paced_hold_us = rudp_time_us();
            break;  // the shared limit holds data back; control goes on
        }
        const bool first_data = is_data(*it) && it->timeout_limit == 0;
        if (first_data) {
            // A first fragment reserves its whole packet; later ones nothing.
            const bool starts_packet = it->cmd[0] != RUDP_CMD_SEND_FRAGMENT || get32(it->cmd + 20) == 0;
            const uint32_t bytes = starts_packet && it->packet ? it->packet->length : 0;
            if (bytes > 0 && peer->span_bytes > 0 && peer->span_bytes + bytes > RUDP_SEND_SPAN) {
                held = "span";
                peer->span_pinned = true;
                break;
            }
            peer->span_pinned = false;
            peer->span.push_back(RUDP_SPAN_ENTRY{it->cmd[1], it->reliable_seq, bytes, false});
            peer->span_bytes += bytes;
        }
        arm_reliable(peer, *it, relay);
        if (is_data(*it))
            RUDP_TRACE("%llu %u/%u S %u %u %s retries %u span %u transit %u window %u queued %u\n",
                       RUDP_TRACE_PEER(peer), it->reliable_seq, it->data_length,
                       first_data ? "first" : it->resend_cause == 1 ? "timeout" : it->resend_cause == 2 ? "overtaken" : "behind",
                       it->retries, peer->span_bytes, peer->reliable_in_transit, peer->window, peer->reliable_queued);
        // The length is written afresh at every send: header plus this data.
        put16(it->cmd + 2, static_cast<uint16_t>(full));
        peer->reliable_queued -= it->data_length;
        peer->reliable_in_transit += it->data_length;
        host->carries_data = host->carries_data || is_data(*it);
        host->counted_bytes += full;
        if (!first_data && is_data(*it)) {
            host->resent_bytes += full;
            it->resends++;
            if (peer->span_pinned && peer->state == RUDP_STATE_CONNECTED && it->data_length > 0)
                for (uint32_t k = 0; k < (it->resends > 1 ? 2u : 1u); k++)
                    peer->second_copies.emplace_back(it->cmd[1], it->reliable_seq);
        }
        if (relay) {
            uint8_t header[RUDP_HEADER_SIZE];
            write_header(header, peer->outgoing_peer_id, 1, static_cast<uint8_t>(peer->connect_tag), g_service_time);
            if (send_alone(host, peer->relay_ip, peer->relay_port, header, it->cmd, it->cmd_length) < 0)
                result = -1;
        } else {
            add_command(host, it->cmd, it->cmd_length);
            if (it->data_length > 0) {
                host->buffers[host->buffer_count].iov_base = it->packet->data + it->data_offset;
                host->buffers[host->buffer_count].iov_len = it->data_length;
                host->buffer_count++;
                host->packet_size += it->data_length;
            }
        }
        peer->sent_reliable.splice(peer->sent_reliable.end(), peer->queued_reliable, it);
    }
    if (held && host->command_count == 0)
        RUDP_TRACE("%llu %u/%u B %s head %u span %u transit %u window %u queued %u\n", RUDP_TRACE_PEER(peer), held,
                   peer->span.empty() ? 0u : peer->span.front().reliable_seq, peer->span_bytes,
                   peer->reliable_in_transit, peer->window, peer->reliable_queued);
    return result;
}

void add_unreliable(RUDP_HOST *host, RUDP_PEER *peer)
{
    while (!peer->queued_unreliable.empty() && host->command_count < RUDP_MAX_COMMANDS &&
           host->buffer_count + 2 <= RUDP_MAX_BUFFERS) {
        auto it = peer->queued_unreliable.begin();
        uint32_t full = it->cmd_length + it->data_length;
        if (space_left(host, peer) < full)
            break;
        put16(it->cmd + 2, static_cast<uint16_t>(full));
        add_command(host, it->cmd, it->cmd_length);
        if (it->data_length > 0) {
            host->buffers[host->buffer_count].iov_base = it->packet->data + it->data_offset;
            host->buffers[host->buffer_count].iov_len = it->data_length;
            host->buffer_count++;
            host->packet_size += it->data_length;
        }
        peer->sent_unreliable.splice(peer->sent_unreliable.end(), peer->queued_unreliable, it);
    }
}

// Whether the socket can take a datagram now. Once a send would have
// blocked, every datagram asks the socket first (a datagram socket is
// writable while less than half its buffer is used), so that what the
// socket cannot take stays queued instead of being lost, until a second has
// passed without the socket being found full.  (Asking only for a second
// after each refusal lost a datagram a second behind a thin uplink, and
// each loss held the receiver's data past the gap for a round trip of the
// uplink's queue.)
bool socket_has_room(RUDP_HOST *host)
{
    if (!host->room_checked || rudp_time_diff(host->check_room_until, g_service_time) <= 0)
        return true;
    pollfd p{host->socket, POLLOUT, 0};
    const bool room = ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT);
    if (!room)
        host->check_room_until = g_service_time + 1000;
    return room;
}

void note_refused_send(RUDP_HOST *host)
{
    host->refused_sends++;
    host->room_checked = true;
    host->check_room_until = g_service_time + 1000;
}

enum class PeerSend { Nothing, Sent, NoRoom, Dropped };

// Whether the peer has acknowledgements, commands or a due time-out scan.
bool peer_busy(const RUDP_PEER &peer, bool timeouts)
{
    return !peer.acks.empty() || !peer.queued_reliable.empty() || !peer.queued_unreliable.empty() ||
           (timeouts && !peer.sent_reliable.empty() && reached(peer.next_timeout));
}

// Whether a datagram for the peer would carry anything: busy, or a second
// copy or a ping is due. Nothing else adds a command, so a peer for which
// this is false is neither begun a datagram nor visited by the send passes
// (every flush runs them; most peers have nothing).
bool peer_may_send(const RUDP_PEER &peer, bool timeouts)
{
    if (peer.state == RUDP_STATE_FREE || peer.state == RUDP_STATE_ZOMBIE)
        return false;
    if (peer_busy(peer, timeouts))
        return true;
    return peer.state == RUDP_STATE_CONNECTED &&
           (!peer.second_copies.empty() ||
            (peer.sent_reliable.empty() && rudp_time_diff(g_service_time, peer.last_receive_time) >= RUDP_PING_INTERVAL));
}

// Builds and sends one datagram for the peer: its acknowledgements, then
// what its window and the shared limit let go.  *error is set on a socket
// error.
PeerSend send_peer_datagram(RUDP_HOST *host, RUDP_PEER &peer, bool timeouts, int *error)
{
    if (!peer_may_send(peer, timeouts))
        return PeerSend::Nothing;
    // A peer with nothing queued and no time-out due sends at most a
    // ping: the socket is asked for room only for the others.
    const bool busy = peer_busy(peer, timeouts);
    if (busy && !socket_has_room(host))
        return PeerSend::NoRoom;
    start_datagram(host);
    add_acknowledgements(host, &peer);
    host->paced_ok = !host->pacer || host->pacer->may_send(rudp_time_us());
    if (host->command_count < RUDP_MAX_COMMANDS) {
        if (timeouts && check_timeouts(host, &peer))
            return PeerSend::Dropped;
        if (add_reliable(host, &peer) < 0)
            *error = -1;
        add_unreliable(host, &peer);
    }
    if (host->command_count == 0)
        return PeerSend::Nothing;
    write_header(host->header, peer.outgoing_peer_id, static_cast<uint8_t>(host->command_count),
                 static_cast<uint8_t>(peer.connect_tag), g_service_time);
    peer.last_send_time = g_service_time;
    const int sent = rudp_socket_send(host->socket, peer.ip, peer.port, host->buffers, host->buffer_count);
    if (sent < 0)
        *error = -1;
    else if (sent == 0)
        note_refused_send(host);
    if (sent <= 0)
        RUDP_TRACE("%llu %u/%u X send %d commands %d\n", RUDP_TRACE_PEER(&peer), sent, host->command_count);
    if (host->pacer && host->carries_data)
        host->pacer->spend(rudp_time_us(), host->packet_size + PACER_UDP_OVERHEAD, host->counted_bytes,
                           host->resent_bytes);
    release_list(peer.sent_unreliable);
    return PeerSend::Sent;
}

// Whether urgent data waits among the first commands the peer would send
// (a peer message queued before it goes first, in order, but must not hold
// it back from the urgent pass).
bool has_urgent_data(const RUDP_PEER &peer)
{
    if (peer.state != RUDP_STATE_CONNECTED)
        return false;
    int looked = 0;
    for (const RUDP_OUTCMD &c : peer.queued_reliable) {
        if (c.packet && (c.packet->flags & RUDP_PACKET_URGENT) && is_data(c))
            return true;
        if (++looked >= RUDP_URGENT_LOOK)
            break;
    }
    return false;
}

// The slots not FREE, in index order.
const std::vector<uint32_t> &live_slots(RUDP_HOST *host)
{
    if (host->live_stale) {
        host->live.clear();
        for (uint32_t i = 0; i < host->peers.size(); i++)
            if (host->peers[i].state != RUDP_STATE_FREE)
                host->live.push_back(i);
        host->live_stale = false;
    }
    return host->live;
}

// Whether a peer of `order` without urgent data has data waiting for the
// limit.
bool others_wait(const RUDP_HOST *host, const std::vector<uint32_t> &order)
{
    for (uint32_t i : order) {
        const RUDP_PEER &p = host->peers[i];
        if (p.state == RUDP_STATE_CONNECTED && p.reliable_queued > 0 && !has_urgent_data(p))
            return true;
    }
    return false;
}

// Builds and sends datagrams for every peer until a pass sends nothing or
// the socket has no room. 1 when a peer was dropped by the time-out scan,
// -1 on a socket error.
//
// Paced, each pass first gives the limit's tokens to the peers with urgent
// data waiting, for as long as they have such data and tokens: a fresh
// block that only this uplink holds then leaves at the uplink's whole rate
// instead of an even share of it.  While other peers have data waiting,
// urgent data takes at most RUDP_URGENT_SHARE parts in RUDP_URGENT_SHARE + 1
// of the paced bytes once its credit (RUDP_URGENT_CREDIT bytes, whole again
// whenever no other peer waits, gathered back while the others send) is
// spent: a limit that falls below what the fresh blocks need still leaves
// the others a share.  The others take turns at the first datagram of the
// call, counted over every slot, so that a call begun at a free slot falls
// to the next live peer: the first links take more of what urgent data
// leaves.  Even turns among the live peers, with the urgent pass, made the
// clients ask the station for more of what peers could give, and the
// station sent more for fewer clean players (docs/transports.md, "Why
// each rule").
int send_outgoing(RUDP_HOST *host, bool timeouts)
{
    if (host->slots_in_use == 0)
        return 0;
    const size_t n = host->peers.size();
    const size_t first = host->pacer && n > 0 ? host->send_turn++ % n : 0;
    // The slots in the order (first + k) % n, those with nothing to send
    // left out: nothing a pass does makes another peer's datagram carry
    // anything. A copy, as a pass may free a slot.
    std::vector<uint32_t> &order = host->send_order;
    order.clear();
    for (uint32_t i : live_slots(host))
        if (peer_may_send(host->peers[i], timeouts))
            order.push_back(i);
    if (order.empty()) {
        host->urgent_credit = RUDP_URGENT_CREDIT;  // as a pass finds when no other waits
        return 0;
    }
    std::rotate(order.begin(), std::lower_bound(order.begin(), order.end(), first), order.end());
    auto spend_urgent = [&](uint32_t bytes) {
        host->urgent_credit = std::max<int64_t>(host->urgent_credit - bytes, -RUDP_URGENT_CREDIT);
    };
    int result = 0;
    for (;;) {
        bool sent_any = false;
        const bool shared = host->pacer && others_wait(host, order);
        if (!shared)
            host->urgent_credit = RUDP_URGENT_CREDIT;
        for (bool urgent_sent = host->pacer != nullptr; urgent_sent;) {
            urgent_sent = false;
            for (uint32_t idx : order) {
                if (shared && host->urgent_credit <= 0)
                    break;
                RUDP_PEER &peer = host->peers[idx];
                if (!has_urgent_data(peer))
                    continue;
                const PeerSend r = send_peer_datagram(host, peer, timeouts, &result);
                if (r == PeerSend::NoRoom)
                    return result;
                if (r == PeerSend::Dropped)
                    return 1;
                if (r == PeerSend::Sent) {
                    urgent_sent = sent_any = true;
                    if (host->carries_data && shared)
                        spend_urgent(host->packet_size);
                }
            }
        }
        for (uint32_t idx : order) {
            RUDP_PEER &peer = host->peers[idx];
            const bool urgent = host->pacer && has_urgent_data(peer);
            const PeerSend r = send_peer_datagram(host, peer, timeouts, &result);
            if (r == PeerSend::NoRoom)
                return result;
            if (r == PeerSend::Dropped)
                return 1;
            if (r != PeerSend::Sent)
                continue;
            sent_any = true;
            if (!host->carries_data)
                continue;
            if (urgent && shared)
                spend_urgent(host->packet_size);
            else if (!urgent)
                host->urgent_credit = std::min<int64_t>(
                    host->urgent_credit + int64_t(RUDP_URGENT_SHARE) * host->packet_size, RUDP_URGENT_CREDIT);
        }
        if (!sent_any)
            return result;
    }
}

// Sends everything queued for one peer at once (a disconnect before the
// connection stood).
void send_peer_now(RUDP_HOST *host, RUDP_PEER *peer)
{
    for (int i = 0; i < 64; i++) {
        start_datagram(host);
        add_acknowledgements(host, peer);
        add_reliable(host, peer);
        add_unreliable(host, peer);
        if (host->command_count == 0)
            return;
        write_header(host->header, peer->outgoing_peer_id, static_cast<uint8_t>(host->command_count),
                     static_cast<uint8_t>(peer->connect_tag), g_service_time);
        rudp_socket_send(host->socket, peer->ip, peer->port, host->buffers, host->buffer_count);
        release_list(peer->sent_unreliable);
    }
}

// ---- dispatch and rate meter -----------------------------------------------

bool peer_has_data(RUDP_PEER *peer)
{
    for (size_t c = 0; c < peer->channels.size(); c++)
        if (rudp_peer_has_deliverable(peer, static_cast<uint8_t>(c)))
            return true;
    return false;
}

// Reports zombies as disconnects.  Data waiting for a socket that still
// holds the peer is left for it to read; received data never short-cuts the
// pass (sockets take it themselves), so data that nobody reads cannot hold
// the host up.  A zombie that was never accepted is reset at once.
bool dispatch(RUDP_HOST *host, RUDP_EVENT *event)
{
    if (host->slots_in_use == 0)
        return false;
    // Round the slots in use from the one after the last served (free slots
    // hold no zombie).
    const std::vector<uint32_t> &live = live_slots(host);
    const size_t n = live.size();
    const size_t start = size_t(std::upper_bound(live.begin(), live.end(), host->last_served) - live.begin());
    for (size_t i = 0; i < n; i++) {
        const size_t idx = live[(start + i) % n];
        RUDP_PEER *peer = &host->peers[idx];
        if (peer->state != RUDP_STATE_ZOMBIE)
            continue;
        if ((peer->flags & RUDP_PEER_HELD) && peer_has_data(peer))
            continue;  // its socket reads the rest first
        event->type = RUDP_EVENT_DISCONNECT;
        event->peer = peer;
        host->last_served = idx;
        reset_peer(peer);
        return true;
    }
    return false;
}

void rate_meter(RUDP_HOST *host)
{
    if (!host->rate_started) {
        host->rate_started = true;
        host->rate_epoch = g_service_time;
        for (auto &p : host->peers)
            p.bytes_received = p.bytes_sent = 0;
        return;
    }
    int64_t E = rudp_time_diff(g_service_time, host->rate_epoch);
    if (E < 1000)
        return;
    if (E >= 5000) {
        // A long quiet time: start a fresh interval (the weights would turn
        // negative).
        host->rate_epoch = g_service_time;
        for (auto &p : host->peers)
            p.bytes_received = p.bytes_sent = 0;
        return;
    }
    // No peer connected: nothing to measure (and the interval stays open, so
    // that this is asked at every pass until one is).
    if (host->slots_in_use == 0)
        return;
    uint64_t K = static_cast<uint64_t>(E) / 1000, D = static_cast<uint64_t>(E) / 10;
    uint64_t total_in = 0, total_out = 0;
    int connected = 0;
    for (auto &p : host->peers) {
        if (p.state != RUDP_STATE_CONNECTED)
            continue;
        connected++;
        if (p.incoming_bandwidth == 0) {
            p.incoming_bandwidth = p.bytes_received / 2;
            p.outgoing_bandwidth = p.bytes_sent / 2;
        } else {
            p.incoming_bandwidth = static_cast<uint32_t>((p.bytes_received * 100ull / D + p.incoming_bandwidth * (5 - K)) / 5);
            p.outgoing_bandwidth = static_cast<uint32_t>((p.bytes_sent * 100ull / D + p.outgoing_bandwidth * (5 - K)) / 5);
            total_in += p.bytes_received;
            total_out += p.bytes_sent;
        }
        p.bytes_received = p.bytes_sent = 0;
    }
    if (connected == 0)
        return;
    host->incoming_bandwidth = static_cast<uint32_t>((total_in * 100 / D + host->incoming_bandwidth * (5 - K)) / 5);
    host->outgoing_bandwidth = static_cast<uint32_t>((total_out * 100 / D + host->outgoing_bandwidth * (5 - K)) / 5);
    host->rate_epoch = g_service_time;
}

// The tag for a new connection to the peer's address, from the random byte
// drawn: the accepting side takes a second connect from one address and
// port with a tag it already holds for a doubled one, so two connections of
// this host to one address must not share a tag (with six of them, as an
// uplink test opens, two drew the same byte in about one run in eighteen,
// and the later one was never accepted).  The first tag from the drawn one
// up that no other slot holds for that address is taken.
uint8_t tag_for(const RUDP_HOST *host, const RUDP_PEER *peer, uint8_t drawn)
{
    bool held[256] = {};
    for (const auto &p : host->peers)
        if (&p != peer && p.state != RUDP_STATE_FREE && p.ip == peer->ip && p.port == peer->port)
            held[p.connect_tag & 0xFF] = true;
    for (int k = 0; k < 256; k++) {
        const auto tag = static_cast<uint8_t>(drawn + k);
        if (!held[tag])
            return tag;
    }
    return drawn;
}

RUDP_PEER *take_slot(RUDP_HOST *host, const sockaddr_in *addr, int channel_count)
{
    if (!host || !addr)
        return nullptr;
    RUDP_PEER *peer = nullptr;
    for (auto &p : host->peers)
        if (slot_free(p)) {
            peer = &p;
            break;
        }
    if (!peer)
        return nullptr;
    refresh_time();
    reset_peer(peer);
    channel_count = std::clamp(channel_count, 1, static_cast<int>(RUDP_MAX_CHANNELS));
    peer->state = RUDP_STATE_CONNECTING;
    host->slots_in_use++;
    host->live_stale = true;
    peer->flags |= RUDP_PEER_HELD;  // the connecting socket holds its slot
    peer->ip = addr->sin_addr.s_addr;
    peer->port = addr->sin_port;
    peer->connect_tag = tag_for(host, peer, random_tag_byte());
    peer->channels.assign(static_cast<size_t>(channel_count), RUDP_CHANNEL{});
    uint32_t H = host->outgoing_bandwidth;
    peer->window = H == 0 ? RUDP_MAX_WINDOW : window_from_bandwidth(H);
    peer->cwnd = peer->window;
    peer->ssthresh = RUDP_START_THRESHOLD;
    peer->connect_time = g_service_time;
    peer->last_receive_time = g_service_time;
    return peer;
}

void queue_connect(RUDP_PEER *peer, uint8_t type)
{
    uint8_t c[68] = {};
    uint16_t len = type == RUDP_CMD_CONNECT ? 44 : 68;
    write_cmd_header(c, type, RUDP_CONTROL_CHANNEL, len, 0, RUDP_FLAG_ACKNOWLEDGE);
    write_connect_fields(c, peer, static_cast<uint32_t>(peer->channels.size()), peer->throttle_interval,
                         peer->throttle_acceleration, peer->throttle_deceleration);
    if (type == RUDP_CMD_RELAY_REQUEST) {
        const RUDP_HOST *host = peer->host;
        put_ip(c + 44, peer->relay_ip);
        put_port(c + 48, peer->relay_port);
        put_ip(c + 52, host->public_ip);
        put_port(c + 56, host->public_port);
        put_ip(c + 60, peer->ip);
        put_port(c + 64, peer->port);
    }
    queue_command(peer, c, len, nullptr, 0, 0, 0, 0);
}

} // namespace

// ---- public interface ------------------------------------------------------

int rudp_initialize() { return 0; }

int64_t rudp_time_diff(uint32_t a, uint32_t b)
{
    uint32_t d = a - b;
    if (d >= RUDP_TIME_OVERFLOW)
        return -static_cast<int64_t>(b - a);
    return d;
}

uint32_t rudp_time_get() { return g_time_source(); }

uint64_t rudp_time_us()
{
    if (g_time_source != mono_source)
        return uint64_t(g_time_source()) * 1000;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

uint32_t rudp_clock_ms()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

uint32_t rudp_service_time() { return g_service_time; }

void rudp_set_time_source(RUDP_TIME_SOURCE source) { g_time_source = source ? source : mono_source; }

RUDP_HOST *rudp_host_create(const sockaddr_in *bound, const sockaddr_in *public_addr, int peer_count)
{
    if (!bound || peer_count < 1 || peer_count > 4095)
        return nullptr;
    int s = rudp_socket_create(bound);
    if (s < 0)
        return nullptr;
    auto *host = new RUDP_HOST();
    host->socket = s;
    sockaddr_in actual{};
    socklen_t al = sizeof actual;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&actual), &al) == 0) {
        host->bound_ip = actual.sin_addr.s_addr;
        host->bound_port = actual.sin_port;
    } else {
        host->bound_ip = bound->sin_addr.s_addr;
        host->bound_port = bound->sin_port;
    }
    if (public_addr) {
        host->public_ip = public_addr->sin_addr.s_addr;
        host->public_port = public_addr->sin_port;
    }
    host->mtu = RUDP_DEFAULT_MTU;
    host->peers.resize(static_cast<size_t>(peer_count));
    for (size_t i = 0; i < host->peers.size(); i++) {
        RUDP_PEER &p = host->peers[i];
        p.host = host;
        p.incoming_peer_id = static_cast<uint16_t>(i);
        p.flags = 0;
        reset_peer(&p);
    }
    host->last_served = 0;
    return host;
}

void rudp_host_destroy(RUDP_HOST *host)
{
    if (!host)
        return;
    rudp_socket_close(host->socket);
    for (auto &p : host->peers) {
        p.flags = 0;
        reset_peer(&p);
    }
    delete host;
}

RUDP_PEER *rudp_host_connect(RUDP_HOST *host, const sockaddr_in *addr, int channel_count)
{
    RUDP_PEER *peer = take_slot(host, addr, channel_count);
    if (peer)
        queue_connect(peer, RUDP_CMD_CONNECT);
    return peer;
}

RUDP_PEER *rudp_host_connect_via(RUDP_HOST *host, const sockaddr_in *target, int channel_count,
                                 const sockaddr_in *relay)
{
    if (!relay)
        return nullptr;
    RUDP_PEER *peer = take_slot(host, target, channel_count);
    if (!peer)
        return nullptr;
    peer->window = peer->cwnd = peer->mtu;
    peer->relay_ip = relay->sin_addr.s_addr;
    peer->relay_port = relay->sin_port;
    queue_connect(peer, RUDP_CMD_RELAY_REQUEST);
    queue_connect(peer, RUDP_CMD_CONNECT);
    return peer;
}

const std::vector<uint32_t> &rudp_host_live_slots(RUDP_HOST *host) { return live_slots(host); }

RUDP_PEER *rudp_host_accept(RUDP_HOST *host)
{
    if (!host || host->slots_in_use == 0)
        return nullptr;
    for (uint32_t i : live_slots(host)) {
        RUDP_PEER &p = host->peers[i];
        if ((p.flags & RUDP_PEER_NEW) && p.state == RUDP_STATE_CONNECTED) {
            p.flags &= ~RUDP_PEER_NEW;
            p.flags |= RUDP_PEER_HELD;
            return &p;
        }
    }
    return nullptr;
}

int rudp_peer_send(RUDP_PEER *peer, uint8_t channel, RUDP_PACKET *packet)
{
    if (!peer || !packet || packet->length == 0 || peer->state != RUDP_STATE_CONNECTED ||
        channel >= peer->channels.size())
        return -1;
    bool reliable = packet->flags & RUDP_PACKET_RELIABLE;
    if (reliable && peer->reliable_queued + peer->reliable_in_transit + 20 >= peer->window)
        return -1;
    if (reliable)
        peer->urgent_last = (packet->flags & RUDP_PACKET_URGENT) != 0;
    RUDP_CHANNEL &ch = peer->channels[channel];
    uint32_t mtu = peer->mtu;
    uint32_t single = reliable ? mtu - 20 : mtu - 24;
    if (packet->length <= single) {
        uint8_t c[16];
        if (reliable) {
            uint32_t seq = ++ch.out_reliable;
            write_cmd_header(c, RUDP_CMD_SEND_RELIABLE, channel, 0, seq, RUDP_FLAG_ACKNOWLEDGE);
            queue_command(peer, c, 12, packet, 0, packet->length, seq, 0);
        } else {
            uint32_t useq = ++ch.out_unreliable;
            write_cmd_header(c, RUDP_CMD_SEND_UNRELIABLE, channel, 0, ch.out_reliable, 0);
            put32(c + 12, useq);
            queue_command(peer, c, 16, packet, 0, packet->length, ch.out_reliable, useq);
        }
        return 0;
    }
    if (packet->length > RUDP_MAX_PACKET)
        return -1;
    uint32_t frag = mtu - 40;
    uint32_t count = (packet->length + frag - 1) / frag;
    uint32_t start = ch.out_reliable + 1;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t seq = ++ch.out_reliable;
        uint32_t off = i * frag;
        uint32_t len = std::min(frag, packet->length - off);
        uint8_t c[32];
        write_cmd_header(c, RUDP_CMD_SEND_FRAGMENT, channel, 0, seq, RUDP_FLAG_ACKNOWLEDGE);
        put32(c + 12, start);
        put32(c + 16, count);
        put32(c + 20, i);
        put32(c + 24, packet->length);
        put32(c + 28, off);
        queue_command(peer, c, 32, packet, off, len, seq, 0);
    }
    return 0;
}

bool rudp_peer_has_deliverable(RUDP_PEER *peer, uint8_t channel)
{
    if (!peer || channel >= peer->channels.size())
        return false;
    RUDP_CHANNEL &ch = peer->channels[channel];
    if (!ch.unreliable.empty() && ch.unreliable.begin()->second.reliable_seq <= ch.in_reliable)
        return true;
    for (auto it = ch.reliable.begin(); it != ch.reliable.end(); ++it) {
        if (it->first <= ch.in_reliable)
            continue;  // stale, dropped when taken
        return it->first == ch.in_reliable + 1 && (it->second.fragment_count == 0 || it->second.fragments_missing == 0);
    }
    return false;
}

RUDP_PACKET *rudp_peer_receive(RUDP_PEER *peer, uint8_t channel)
{
    if (!peer || channel >= peer->channels.size())
        return nullptr;
    RUDP_CHANNEL &ch = peer->channels[channel];
    if (!ch.unreliable.empty() && ch.unreliable.begin()->second.reliable_seq <= ch.in_reliable) {
        auto it = ch.unreliable.begin();
        RUDP_PACKET *p = it->second.packet;
        ch.in_unreliable = it->first;
        ch.unreliable.erase(it);
        peer->held_bytes -= p->length;
        return p;
    }
    while (!ch.reliable.empty() && ch.reliable.begin()->first <= ch.in_reliable) {
        auto it = ch.reliable.begin();
        peer->held_bytes -= it->second.packet->length;
        rudp_packet_destroy(it->second.packet);
        ch.reliable.erase(it);
    }
    if (ch.reliable.empty())
        return nullptr;
    auto it = ch.reliable.begin();
    RUDP_INCMD &e = it->second;
    if (it->first != ch.in_reliable + 1 || (e.fragment_count != 0 && e.fragments_missing != 0))
        return nullptr;
    RUDP_PACKET *p = e.packet;
    ch.in_reliable = e.fragment_count ? it->first + e.fragment_count - 1 : it->first;
    ch.reliable.erase(it);
    peer->held_bytes -= p->length;
    return p;
}

namespace {

// What the shared limit lets a peer hold queued unsent in the host: the
// larger of 2 MTUs and the pacer's tokens (no bound without a limit); a
// peer sending urgent data, which the send pass serves first, more, so
// that it keeps the uplink between two pumps.
int64_t paced_room(const RUDP_PEER *peer)
{
    const SendPacer *pacer = peer->host ? peer->host->pacer : nullptr;
    if (!pacer || !pacer->limiting())
        return INT64_MAX / 2;
    const int64_t floor = int64_t(peer->urgent_last ? RUDP_URGENT_ROOM_MTUS : 2) * int64_t(peer->mtu);
    const int64_t allowed = std::max<int64_t>(floor, pacer->tokens_at(rudp_time_us()));
    return allowed - peer->reliable_queued;
}

}  // namespace

bool rudp_peer_can_queue(const RUDP_PEER *peer)
{
    return peer && static_cast<uint64_t>(peer->reliable_queued) + peer->reliable_in_transit + 20 < peer->window &&
           paced_room(peer) > 0;
}

uint32_t rudp_peer_send_room(const RUDP_PEER *peer)
{
    if (!peer)
        return 0;
    int64_t room = static_cast<int64_t>(peer->window) - 20 - peer->reliable_queued - peer->reliable_in_transit;
    room = std::min(room, paced_room(peer));
    return room > 0 ? static_cast<uint32_t>(room) : 0;
}

void rudp_peer_disconnect(RUDP_PEER *peer)
{
    if (!peer)
        return;
    RUDP_HOST *host = peer->host;
    release_channels(peer);
    peer->observed_ip = 0;
    peer->observed_port = 0;
    peer->flags &= ~(RUDP_PEER_HELD | RUDP_PEER_NEW);
    int state = peer->state;
    if (state != RUDP_STATE_CONNECTING && state != RUDP_STATE_ACK_CONNECT && state != RUDP_STATE_CONNECTED)
        return;
    uint8_t d[12];
    refresh_time();
    if (state == RUDP_STATE_CONNECTED) {
        write_cmd_header(d, RUDP_CMD_DISCONNECT, RUDP_CONTROL_CHANNEL, 12, 0, RUDP_FLAG_ACKNOWLEDGE);
        queue_command(peer, d, 12, nullptr, 0, 0, 0, 0);
        peer->state = RUDP_STATE_DISCONNECTING;
    } else {
        drop_commands(peer);
        write_cmd_header(d, RUDP_CMD_DISCONNECT, RUDP_CONTROL_CHANNEL, 12, 0, 0);
        queue_command(peer, d, 12, nullptr, 0, 0, 0, 0);
        send_peer_now(host, peer);
        reset_peer(peer);
    }
}

void rudp_host_flush(RUDP_HOST *host)
{
    if (!host)
        return;
    refresh_time();
    send_outgoing(host, false);
}

void rudp_host_keep_only_channel(RUDP_HOST *host, uint8_t channel)
{
    if (!host)
        return;
    for (auto &w : host->kept_channels)
        w = 0;
    host->kept_channels[channel >> 6] |= 1ull << (channel & 63);
}

void rudp_host_handle_datagram(RUDP_HOST *host, uint32_t ip, uint16_t port, const uint8_t *data, int length)
{
    if (!host || !data || length < RUDP_HEADER_SIZE || length > RUDP_MAX_DATAGRAM)
        return;
    uint16_t peer_id = get16(data);
    uint8_t count = data[2];
    uint8_t tag = data[3];
    uint32_t sent_time = get32(data + 4);
    RUDP_PEER *peer = nullptr;
    if (peer_id != RUDP_NO_PEER) {
        if (peer_id >= host->peers.size())
            return;
        peer = &host->peers[peer_id];
        if (peer->state == RUDP_STATE_FREE || peer->state == RUDP_STATE_ZOMBIE || peer->ip != ip ||
            (peer->connect_tag & 0xFF) != tag)
            return;
        peer->bytes_received += static_cast<uint32_t>(length);
    }
    // A known peer's datagram from another source port (its NAT rebound it,
    // or someone forged the address): its commands are handled, but the
    // connection moves to that port only when the datagram acknowledges a
    // command in flight, which a forger cannot see.
    const bool moved = peer && peer->port != port;
    host->acked_in_flight = false;
    if (count > 0 && length < RUDP_HEADER_SIZE + RUDP_CMD_HEADER_SIZE)
        return;
    bool answered_ping = false, relayed = false;
    int offset = RUDP_HEADER_SIZE;
    for (int i = 0; i < count; i++) {
        if (offset + RUDP_CMD_HEADER_SIZE > length)
            break;
        const uint8_t *cmd = data + offset;
        uint16_t cmd_length = get16(cmd + 2);
        if (cmd_length < RUDP_CMD_HEADER_SIZE || cmd_length > length - offset)
            break;
        offset += cmd_length;
        uint8_t type = cmd[0];
        if (!peer) {
            // A datagram that names no peer may only open a connection, ask
            // for a relay, or ping.
            if (type == RUDP_CMD_CONNECT && cmd_length >= 44) {
                RUDP_PEER *np = handle_connect(host, ip, port, tag, cmd);
                if (np)
                    queue_ack(np, cmd, sent_time);
            } else if (type == RUDP_CMD_RELAYED_CONNECT && cmd_length >= 68) {
                RUDP_PEER *np = handle_relayed_connect(host, ip, port, tag, cmd);
                if (np)
                    queue_ack(np, cmd, sent_time);
            } else if (type == RUDP_CMD_RELAY_REQUEST && cmd_length >= 68) {
                if (!relayed) {
                    relayed = true;
                    forward_relay_request(host, ip, port, data, cmd);
                }
            } else if (type == RUDP_CMD_PING) {
                // One answer per datagram: a forged sender gets no more than
                // it sent.
                if (!answered_ping) {
                    answered_ping = true;
                    answer_ping(host, ip, port);
                }
            } else {
                break;
            }
            continue;
        }
        Ack ack = handle_peer_command(host, peer, ip, port, data, cmd, cmd_length, &relayed);
        if ((type == RUDP_CMD_SEND_RELIABLE || type == RUDP_CMD_SEND_FRAGMENT) && peer->state != RUDP_STATE_FREE)
            RUDP_TRACE("%llu %u/%u R %u %s\n", RUDP_TRACE_PEER(peer), get32(cmd + 4),
                       ack == Ack::Send ? "taken" : "withheld");
        if (peer->state == RUDP_STATE_FREE)
            break;  // the slot was reset by this command
        if (ack == Ack::Send && (cmd[8] & RUDP_FLAG_ACKNOWLEDGE) && peer->state != RUDP_STATE_DISCONNECTING &&
            (peer->state != RUDP_STATE_ACK_DISCONNECT || type == RUDP_CMD_DISCONNECT))
            queue_ack(peer, cmd, sent_time);
        if (peer->state == RUDP_STATE_ZOMBIE)
            break;
    }
    if (moved && peer->state != RUDP_STATE_FREE && peer->state != RUDP_STATE_ZOMBIE) {
        if (host->acked_in_flight)
            peer->port = port;
        else
            probe_new_port(host, peer, port);
    }
}

int rudp_host_service(RUDP_HOST *host, RUDP_EVENT *event, uint32_t timeout_ms)
{
    RUDP_EVENT scratch;
    if (!event)
        event = &scratch;
    *event = RUDP_EVENT{};
    if (!host)
        return -1;
    auto take_pending = [&]() {
        if (host->pending_events.empty())
            return false;
        *event = host->pending_events.front();
        host->pending_events.pop_front();
        return true;
    };
    if (take_pending() || dispatch(host, event))
        return 1;
    refresh_time();
    uint32_t deadline = g_service_time + timeout_ms;
    for (;;) {
        if (!host->rate_started || rudp_time_diff(g_service_time, host->rate_epoch) >= 1000)
            rate_meter(host);
        int r = send_outgoing(host, true);
        if (r == 1 && take_pending())
            return 1;
        if (r < 0)
            return -1;
        for (int i = 0; i < RUDP_MAX_RECEIVES_PER_PASS && !host->wait_found_quiet; i++) {
            uint32_t ip = 0;
            uint16_t port = 0;
            int n = rudp_socket_receive(host->socket, &ip, &port, host->receive_data, RUDP_MAX_DATAGRAM);
            if (n == 0)
                break;
            if (n < 0)
                return -1;
            host->receive_ip = ip;
            host->receive_port = port;
            host->receive_length = n;
            // The service time as the datagram is read: a round trip is
            // measured to here.  Taken once at the top of the pass, it can
            // be tens of ms old on a loaded machine (a pass held up between
            // its send and its receive), and the acknowledgements read then
            // give round trips shorter than the path's: the time-out, and
            // the sending limit's lowest round trip, which for the next 10 s
            // would read the path's own delay as a queue.
            refresh_time();
            rudp_host_handle_datagram(host, ip, port, host->receive_data, n);
            if (take_pending())
                return 1;
        }
        refresh_time();  // the sent time the datagrams carry
        r = send_outgoing(host, true);
        if (r == 1 && take_pending())
            return 1;
        if (r < 0)
            return -1;
        if (dispatch(host, event))
            return 1;
        refresh_time();
        if (reached(deadline))
            return 0;
        int cond = RUDP_WAIT_READ;
        uint32_t left = static_cast<uint32_t>(rudp_time_diff(deadline, g_service_time));
        if (rudp_socket_wait(host->socket, &cond, left) < 0)
            return -1;
        refresh_time();
        if (!(cond & RUDP_WAIT_READ))
            return 0;
        host->wait_found_quiet = false;
    }
}

void rudp_host_note_wait(RUDP_HOST *host, bool readable)
{
    if (host)
        host->wait_found_quiet = !readable;
}

RUDP_PACKET *rudp_packet_create(const void *data, uint32_t length, uint32_t flags)
{
    auto *p = new RUDP_PACKET();
    p->flags = flags;
    p->length = length;
    p->data = static_cast<uint8_t *>(length ? std::calloc(1, length) : std::malloc(1));
    if (!p->data)
        std::abort();
    if (data && length)
        std::memcpy(p->data, data, length);
    return p;
}

RUDP_PACKET *rudp_packet_create_gather(const RUDP_PIECE *pieces, int count, uint32_t flags)
{
    uint64_t total = 0;
    for (int i = 0; i < count; i++)
        total += pieces[i].length;
    if (total > 0xFFFFFFFFull)
        return nullptr;
    RUDP_PACKET *p = rudp_packet_create(nullptr, static_cast<uint32_t>(total), flags);
    uint32_t off = 0;
    for (int i = 0; i < count; i++) {
        if (pieces[i].length)
            std::memcpy(p->data + off, pieces[i].data, pieces[i].length);
        off += pieces[i].length;
    }
    return p;
}

void rudp_packet_destroy(RUDP_PACKET *packet)
{
    if (!packet)
        return;
    std::free(packet->data);
    delete packet;
}

// ---- platform layer ----------------------------------------------------------

int rudp_socket_create(const sockaddr_in *addr)
{
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int size = 262144;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::bind(s, reinterpret_cast<const sockaddr *>(addr), sizeof *addr) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

int rudp_socket_send(int socket, uint32_t ip, uint16_t port, const iovec *buffers, int count)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = port;
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = const_cast<iovec *>(buffers);
    m.msg_iovlen = static_cast<size_t>(count);
    ssize_t n;
    do {
        n = ::sendmsg(socket, &m, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) ? 0 : -1;
    return static_cast<int>(n);
}

int rudp_socket_receive(int socket, uint32_t *ip, uint16_t *port, uint8_t *buffer, int size)
{
    for (;;) {
        sockaddr_in from{};
        iovec iov{buffer, static_cast<size_t>(size)};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        ssize_t n;
        do {
            n = ::recvmsg(socket, &m, MSG_TRUNC);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        if (n > size || (m.msg_flags & MSG_TRUNC))
            return -1;  // did not fit: lost
        if (n == 0)
            continue;   // an empty datagram says nothing
        *ip = from.sin_addr.s_addr;
        *port = from.sin_port;
        return static_cast<int>(n);
    }
}

int rudp_socket_wait(int socket, int *conditions, uint32_t timeout_ms)
{
    pollfd p{socket, 0, 0};
    if (*conditions & RUDP_WAIT_READ)
        p.events |= POLLIN;
    if (*conditions & RUDP_WAIT_WRITE)
        p.events |= POLLOUT;
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(std::min<uint32_t>(timeout_ms, 1u << 30)));
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    *conditions = 0;
    if (p.revents & (POLLIN | POLLERR))
        *conditions |= RUDP_WAIT_READ;
    if (p.revents & POLLOUT)
        *conditions |= RUDP_WAIT_WRITE;
    return 0;
}

void rudp_socket_close(int socket)
{
    if (socket >= 0)
        ::close(socket);
}
