// Peer links: making, freeing and finding links, and the small network
// functions that the engine and both programs use.
#include "engine/peer/link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/clock.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/url.h"
#include "engine/window/block_ring.h"
#include "transport/kcp_host.h"
#include "transport/rudp.h"
#include "transport/rudp_socket.h"
#include "transport/socket.h"

namespace {

// Both arguments are already in network order; a host-order port must go through htons first, as
// in link_listen_tcp.
sockaddr_in make_addr(uint32_t ip_net, uint16_t port_net)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip_net;
    a.sin_port = port_net;
    return a;
}

void destroy_socket(PSOCKET* s)
{
    if (!s)
        return;
    s->close();
    delete s;
}

// Wraps a ready socket in a link; destroys the socket when no record can be made.
PLINK* wrap(PSOCKET* s, const PPEERINFO* peer, uint32_t kind, uint32_t mode, PCHANNEL* channel)
{
    PLINK* l = link_new(s, peer, kind, mode, channel);
    if (!l)
        destroy_socket(s);
    return l;
}

// An all-zero id stands for "not known", and link_find must not match on it.
bool zero_id(const uint8_t id[8])
{
    for (int i = 0; i < 8; i++)
        if (id[i])
            return false;
    return true;
}

}  // namespace

int chan_link_count(PCHANNEL* channel) { return list_count(&channel->links); }

// ---- Making links ----

PLINK* link_new(PSOCKET* socket, const PPEERINFO* peer, uint32_t kind, uint32_t mode,
                PCHANNEL* channel)
{
    PLINK* l = new (std::nothrow) PLINK();
    if (!l)
        return nullptr;
    l->socket = socket;
    l->channel = channel;
    if (peer)
        l->peer = *peer;
    l->kind = kind;
    l->scramble_mode = mode;
    // Without a channel there is no turn clock, and all the stamps start at 0.
    const uint32_t now = channel ? channel->now : 0;
    const uint32_t interval = channel ? channel->peer_list_ms : 0;
    l->created = now;
    l->last_progress = now;
    l->last_send = now;
    // The stamp is set back so that one full interval after it falls soon. With an interval of
    // 20000 ms that point is 2000 ms away for an accepted link and 5000 ms, a quarter of the
    // interval, for the others. Unsigned wrap below zero does no harm as long as ages are taken as
    // differences.
    if (kind == kLinkAccepted)
        l->last_peer_list = now + 2000 - interval;
    else
        l->last_peer_list = now - interval * 3 / 4;
    return l;
}

void link_dial_address(PCHANNEL* channel, const PPEERINFO* peer, uint32_t* ip, uint16_t* port)
{
    const PPEERINFO p = *peer;
    // A peer with our own public address is behind the same NAT and is dialled at its internal
    // address, since many routers do not pass traffic from inside back to their public address.
    // Without a local description the external address is used.
    if (channel->local && p.external_ip == channel->local->public_ip) {
        *ip = p.internal_ip;
        *port = p.internal_port;
    } else {
        *ip = p.external_ip;
        *port = p.external_port;
    }
}

PLINK* link_connect_tcp(PCHANNEL* channel, const PPEERINFO* peer, uint32_t mode)
{
    PSOCKET* s = new (std::nothrow) PSOCKET();
    if (!s)
        return nullptr;
    // A socket that failed to open is just deleted; from here on failures go through
    // destroy_socket, which closes it first. On success the link owns the socket.
    if (!s->open(nullptr, AF_INET, SOCK_STREAM, 0)) {
        delete s;
        return nullptr;
    }
    uint32_t ip;
    uint16_t port;
    link_dial_address(channel, peer, &ip, &port);
    const sockaddr_in a = make_addr(ip, port);
    if (s->connect(reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        destroy_socket(s);
        return nullptr;
    }
    return wrap(s, peer, kLinkOutgoing, mode, channel);
}

namespace {

PSOCKET* open_udp(PCHANNEL* channel)
{
    // Datagram sockets share the channel's one host, so without it no such link can be made.
    if (!channel->rudp_host)
        return nullptr;
    PSOCKET_UDP* s = new (std::nothrow) PSOCKET_UDP();
    if (!s)
        return nullptr;
    if (!s->open(channel->rudp_host, 2, 1, 0)) {
        delete s;
        return nullptr;
    }
    return s;
}

// A KCP socket on the channel's KCPHost: conversation id 1 for the listener,
// a fresh random one for an outgoing link. No KCP host: no socket.
PSOCKET* kcp_link_open_socket(PCHANNEL* channel, uint32_t listening)
{
    if (!channel->kcp_host)
        return nullptr;
    PSOCKET_KCP* s = new (std::nothrow) PSOCKET_KCP();
    if (!s)
        return nullptr;
    if (!s->open(channel->kcp_host, 2, 2, listening ? KCP_LISTENER_CONV : 0)) {
        delete s;
        return nullptr;
    }
    return s;
}

}  // namespace

PLINK* link_connect_udp_direct(PCHANNEL* channel, const PPEERINFO* peer, uint32_t mode)
{
    PSOCKET* s = open_udp(channel);
    if (!s)
        return nullptr;
    uint32_t ip;
    uint16_t port;
    link_dial_address(channel, peer, &ip, &port);
    const sockaddr_in a = make_addr(ip, port);
    if (s->connect(reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        destroy_socket(s);
        return nullptr;
    }
    return wrap(s, peer, kLinkOutgoing, mode, channel);
}

PLINK* link_connect_udp(PCHANNEL* channel, const PPEERINFO* peer, uint32_t relay_ip,
                        uint16_t relay_port, uint32_t mode)
{
    const PPEERINFO p = *peer;
    // The caller's relay comes first, then the one in the peer's description, and with neither the
    // link is dialled directly. Address and port are replaced together so that they belong to the
    // same relay.
    if (relay_ip == 0) {
        relay_ip = p.relay_ip;
        relay_port = p.relay_port;
    }
    if (relay_ip == 0)
        return link_connect_udp_direct(channel, peer, mode);
    PSOCKET* s = open_udp(channel);
    if (!s)
        return nullptr;
    uint32_t ip;
    uint16_t port;
    link_dial_address(channel, peer, &ip, &port);
    const sockaddr_in target = make_addr(ip, port);
    const sockaddr_in relay = make_addr(relay_ip, relay_port);
    // The target is still the address chosen by link_dial_address; the relay is passed beside it
    // and does not replace it.
    if (s->connect_via(reinterpret_cast<const sockaddr*>(&target), sizeof target,
                       reinterpret_cast<const sockaddr*>(&relay), sizeof relay) != 0) {
        destroy_socket(s);
        return nullptr;
    }
    return wrap(s, peer, kLinkOutgoing, mode, channel);
}

PLINK* link_connect_kcp(PCHANNEL* channel, const PPEERINFO* peer, uint32_t relay_ip,
                        uint16_t relay_port, uint32_t mode)
{
    PSOCKET* s = kcp_link_open_socket(channel, 0);
    if (!s)
        return nullptr;
    uint32_t ip;
    uint16_t port;
    link_dial_address(channel, peer, &ip, &port);
    const sockaddr_in target = make_addr(ip, port);
    int r;
    // Unlike link_connect_udp, this does not fall back on the relay in the peer's description, and
    // a relay without a port counts as none.
    if (relay_ip != 0 && relay_port != 0) {
        const sockaddr_in relay = make_addr(relay_ip, relay_port);
        r = s->connect_via(reinterpret_cast<const sockaddr*>(&target), sizeof target,
                           reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
    } else {
        r = s->connect(reinterpret_cast<const sockaddr*>(&target), sizeof target);
    }
    if (r != 0) {
        destroy_socket(s);
        return nullptr;
    }
    return wrap(s, peer, kLinkOutgoing, mode, channel);
}

PLINK* link_listen_tcp(PCHANNEL* channel, const char* ipv4, uint16_t port, uint32_t mode)
{
    in_addr addr{};
    // A null or empty address listens on all interfaces; one that does not parse fails the call
    // and does not widen to all.
    if (!ipv4 || !*ipv4)
        addr.s_addr = htonl(INADDR_ANY);
    else if (inet_pton(AF_INET, ipv4, &addr) != 1)
        return nullptr;
    PSOCKET* s = new (std::nothrow) PSOCKET();
    if (!s)
        return nullptr;
    if (!s->open(nullptr, AF_INET, SOCK_STREAM, 0)) {
        delete s;
        return nullptr;
    }
    const sockaddr_in a = make_addr(addr.s_addr, htons(port));
    // Any failure after open must close the socket, so bind and listen share one exit.
    if (s->bind(reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || s->listen(10) != 0) {
        destroy_socket(s);
        return nullptr;
    }
    const PPEERINFO none{};
    return wrap(s, &none, kLinkListening, mode, channel);
}

PLINK* link_listen_udp(PCHANNEL* channel, const char* ipv4, uint16_t port, uint32_t mode)
{
    // The listener sits on the channel's shared rudp_host, so its local address is that host's.
    PSOCKET* s = open_udp(channel);
    if (!s)
        return nullptr;
    if (s->listen(8) != 0) {
        destroy_socket(s);
        return nullptr;
    }
    const PPEERINFO none{};
    return wrap(s, &none, kLinkListening, mode, channel);
}

PLINK* link_listen_kcp(PCHANNEL* channel, const char* ipv4, uint16_t port, uint32_t mode)
{
    // The 1 opens the socket under KCP_LISTENER_CONV; no separate listen call follows.
    PSOCKET* s = kcp_link_open_socket(channel, 1);
    if (!s)
        return nullptr;
    const PPEERINFO none{};
    return wrap(s, &none, kLinkListening, mode, channel);
}

// ---- Freeing links ----

void link_free(PLINK* link)
{
    // Does not take the link off channel->links. A link that was attached must go through
    // link_detach as well, or the list keeps a pointer to freed memory.
    if (!link)
        return;
    // No ring slot may keep pointing at the freed record: the next link may
    // get the same address and would be taken for this one.
    PCHANNEL* ch = link->channel;
    if (ch && ch->requester) {
        for (uint32_t i = 0; i < ch->ring_length; i++)
            if (ch->requester[i] == link)
                ch->requester[i] = nullptr;
    }
    destroy_socket(link->socket);
    link->socket = nullptr;
    // received is released with free(), so it must come from malloc. current is only cleared, not
    // freed.
    std::free(link->received);
    link->received = nullptr;
    link->current = nullptr;
    delete link;
}

void link_release(PLINK* link, PCHANNEL* channel)
{
    if (!link)
        return;
    // Has to run before link_free, which clears the requester slots that this loop matches on.
    if (channel && channel->requester && channel->status) {
        for (uint32_t i = 0; i < channel->ring_length; i++) {
            if (channel->requester[i] != link)
                continue;
            // On a client, a block asked of this link and not yet held loses its age bits, so no
            // request age outlives the link that was to answer it. Held blocks and the other
            // status bits stay as they are.
            if (channel->role == kRoleClient && !(channel->status[i] & kBlkHeld))
                channel->status[i] &= uint8_t(~kBlkAgeMask);
        }
    }
    link_free(link);
}

// Decides whether the host may relay between two addresses: both must belong to peers this channel
// has links to. The origin is compared by address alone, the target by address and port. One link
// may satisfy both tests.
bool link_relay_allowed(void* context, uint32_t origin_ip, uint16_t, uint32_t target_ip, uint16_t target_port)
{
    const PCHANNEL* channel = static_cast<const PCHANNEL*>(context);
    bool origin = false, target = false;
    for (PLISTNODE* n = channel->links.first; n && !(origin && target); n = n->next) {
        PLINK* l = static_cast<PLINK*>(n->data);
        // Listening links have no remote end to compare.
        if (!l->socket || l->kind == kLinkListening)
            continue;
        uint32_t ip = 0;
        uint16_t port = 0;
        PSOCKET* s = l->socket;
        if (s->protocol() == PSOCK_PROTO_RUDP) {
            // Read the slot directly: this runs inside the host's service,
            // which may already hold the host's lock.
            if (!s->peer || !s->host || s->host->host != s->rudp_host || s->peer->state == RUDP_STATE_FREE)
                continue;
            ip = s->peer->ip;
            port = s->peer->port;
        } else {
            sockaddr_in a{};
            socklen_t len = sizeof a;
            if (s->peer_address(reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
                continue;
            ip = a.sin_addr.s_addr;
            port = a.sin_port;
        }
        origin = origin || ip == origin_ip;
        target = target || (ip == target_ip && port == target_port);
    }
    return origin && target;
}

void link_guard_relay(PCHANNEL* channel)
{
    // Has an effect only once the channel's host exists, so it must be called after the host is
    // made. The host keeps the bare channel pointer, which must stay valid for as long as the host
    // can call back.
    if (!channel->rudp_host || !channel->rudp_host->host)
        return;
    channel->rudp_host->host->relay_allowed = link_relay_allowed;
    channel->rudp_host->host->relay_allowed_context = channel;
}

void link_attach(PCHANNEL* channel, PLINK* link)
{
    // Without LIST_COPY the list stores the pointer itself, so the link must stay alive until it
    // is detached.
    list_push(&channel->links, link, 0, LIST_BACK);
}

// Removes only the list node; the link stays alive and the caller still has to free it. A link
// that is not in the list is ignored.
void link_detach(PCHANNEL* channel, PLINK* link)
{
    for (PLISTNODE* n = channel->links.first; n; n = n->next) {
        if (n->data == link) {
            list_remove(&channel->links, n);
            return;
        }
    }
}

// ---- Lookups ----

PLINK* link_find(PCHANNEL* channel, const PPEERINFO* peer)
{
    const PPEERINFO want = *peer;
    // Links that have not said hello have a zero id, so searching by a zero id would return the
    // first of them.
    const bool id_known = !zero_id(want.peer_id);
    PLINK* found = nullptr;
    // Returning true goes on to the next link, false stops. Each link is tested by id and then by
    // address, so the first link in list order that passes either test wins, even if a later one
    // matches by id.
    chan_for_each_link(channel, [&](PLINK* l) {
        // Listening links and links that have not said hello yet carry an
        // empty description: they match nothing.
        if (l->kind == kLinkListening)
            return true;
        const PPEERINFO have = l->peer;
        if (id_known && std::memcmp(have.peer_id, want.peer_id, 8) == 0) {
            found = l;
            return false;
        }
        // The nonzero test keeps a description without an address from matching links whose own is
        // still empty.
        if (want.external_ip != 0 && have.external_ip == want.external_ip &&
            have.external_port == want.external_port) {
            found = l;
            return false;
        }
        return true;
    });
    return found;
}

int peer_is_self(PCHANNEL* channel, const PPEERINFO* peer)
{
    const PPEERINFO p = *peer;
    // The id settles it when it matches. Otherwise address and port must both be ours, because
    // other peers behind the same NAT share the address alone.
    if (channel->local && std::memcmp(p.peer_id, channel->local->peer_id, 8) == 0)
        return 1;
    return p.external_ip == channel->public_ip && p.external_port == channel->public_port ? 1 : 0;
}

int link_nothing_to_read(PLINK* link)
{
    // A missing link or socket counts as nothing to read, so callers need no check of their own.
    if (!link || !link->socket)
        return 1;
    return link->socket->may_have_input() > 0 ? 0 : 1;
}

int link_drains_on_receive(PLINK* link, int readable)
{
    if (!link || !link->socket)
        return 0;
    const int proto = link->socket->protocol();
    // For TCP, bytes already read ahead into the socket object no longer show as readable on the
    // descriptor, so they must be asked for separately or they would wait for new traffic. RUDP
    // and KCP links return 1 whatever readable says.
    if (proto == PSOCK_PROTO_TCP)
        return readable || link->socket->has_read_ahead() ? 1 : 0;
    return proto == PSOCK_PROTO_RUDP || proto == PSOCK_PROTO_KCP ? 1 : 0;
}

int link_observed_address(PLINK* link, uint32_t* ip, uint16_t* port)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // The outputs are written only on success; on -1 they keep their old values.
    if (!link->socket || link->socket->peer_address(reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    *ip = a.sin_addr.s_addr;
    *port = a.sin_port;
    return 0;
}

void link_step_listeners(PCHANNEL* channel, PLINK** const* listeners, int count, const void* set)
{
    // The array holds the addresses of the callers' link pointers, so a listener whose handler
    // returns a negative value is freed and the owner's pointer becomes null. Later turns then
    // skip it.
    for (int i = 0; i < count; i++) {
        PLINK** l = listeners[i];
        if (*l != nullptr && (*l)->handler != nullptr && (*l)->handler(*l, channel, set) < 0) {
            link_free(*l);
            *l = nullptr;
        }
    }
}

// ---- Link rate meters ----

void link_count_sent(PLINK* link, uint32_t bytes)
{
    const uint32_t now = link->channel ? link->channel->now : clock_now();
    // The first call only starts the clock: elapsed is 0, so no sample is taken, but its bytes
    // count towards the first one.
    if (!link->send_rate_started) {
        link->send_rate_started = 1;
        link->send_rate_time = now;
    }
    if (rate_counts(bytes))
        link->sent_total += bytes;
    const uint32_t elapsed = now - link->send_rate_time;
    // The signed comparison also rejects a stamp later than now, so rate_of is never given an
    // elapsed time below 1000 ms.
    if (int32_t(elapsed) > 999) {
        const uint64_t sample = rate_of(link->sent_total - link->sent_mark, elapsed);
        // A moving average in which the new sample weighs one eighth. From 0, steady samples of
        // 8000 give 1000, then 1875, and so approach 8000 step by step.
        link->send_rate = uint32_t((sample + 7ull * link->send_rate) / 8);
        link->sent_mark = link->sent_total;
        link->send_rate_time = now;
    }
}

void link_count_received(PLINK* link, uint32_t bytes)
{
    const uint32_t now = link->channel ? link->channel->now : clock_now();
    if (rate_counts(bytes))
        link->received_total += bytes;
    // Bytes are added to the total before the meter starts, but no rate is worked out. This
    // function does not set the flag itself.
    if (!link->recv_rate_started)
        return;
    const uint32_t elapsed = now - link->recv_rate_time;
    if (int32_t(elapsed) <= 999)
        return;
    const uint64_t arrived = link->received_total - link->received_mark;
    const uint64_t sample = rate_of(arrived, elapsed);
    // The first sample seeds the average, so a sample of 800 gives 800 at once and not the 100
    // that an eighth would give.
    if (link->recv_rate == 0)
        link->recv_rate = uint32_t(sample);
    // With blocks outstanding, silence is a zero sample and cuts the rate by an eighth, 6400 to
    // 5600. With nothing asked and nothing received it says little about the link, so the rate
    // fades by only 1/64, 6400 to 6300.
    if (link->outstanding != 0 || arrived != 0)
        link->recv_rate = uint32_t((sample + 7ull * link->recv_rate) / 8);
    else
        link->recv_rate = uint32_t(uint64_t(link->recv_rate) * 63 / 64);
    // Time and mark move together, so that the next sample divides the bytes of exactly the period
    // it measures.
    link->recv_rate_time = now;
    link->received_mark = link->received_total;
}
