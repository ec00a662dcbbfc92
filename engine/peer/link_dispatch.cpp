// Link handlers: the handshake on both sides, the serving and downloading
// dispatchers, and the handling of buffer maps, block continuations and
// stream header updates.
#include "engine/peer/link_dispatch.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "engine/loop/accept_rest.h"
#include "engine/loop/due.h"
#include "engine/loop/read_set.h"
#include "engine/window/block_ring.h"
#include "engine/peer/block_serve.h"
#include "engine/peer/candidates.h"
#include "engine/window/channel.h"
#include "engine/peer/link.h"
#include "engine/peer/peer_msg.h"
#include "engine/peer/scheduler.h"
#include "engine/peer/block_trace.h"
#include "transport/socket.h"

namespace {

// Compared with a strict greater-than in dispatch_stream_unknown, so link_report_due asks to be
// woken at this value plus one.
constexpr uint32_t kStreamWaitMs = 15000;
constexpr int kListOnFull = 40;
constexpr int kListOnNoOutbound = 20;
constexpr int kListAfterAccept = 10;
constexpr int kListPeriodic = 40;
constexpr int kListCacheQuota = 20;

// The usual mapping of a receive result inside a handler: closes and errors
// end the link, anything else (nothing yet, a partial frame) waits.
int recv_result(int r)
{
    if (r == PSOCK_CLOSED || r == PSOCK_ERROR || r == PSOCK_NOMEM)
        return r;
    return 0;
}

// These roles skip cache_node_check and can be admitted past max_links in
// peer_handshake_accepting. Role 2 and the unknown role 0 get neither.
bool role_is_privileged(uint32_t role) { return role == 1 || role == 5 || role == 6; }

// Bits are tested from the top and the highest set one wins: 0xC0 gives 1, 0x60 gives 5, and 0x1F
// has none of the three bits and gives 2.
uint32_t role_from_flag_byte(uint8_t f)
{
    if (f & 0x80)
        return 1;
    if (f & 0x40)
        return 5;
    if (f & 0x20)
        return 6;
    return 2;
}

// A channel has one origin: while a joined link holds role 1, a claim from
// a link to another peer id is taken as a plain peer's (it neither replaces
// the origin entry nor passes the limits kept for the origin).
uint32_t claimed_role(PLINK* link, PCHANNEL* ch, uint32_t role)
{
    // link->peer must be filled before a role 1 claim comes here: its peer_id is compared with the
    // other links', and the whole entry may become origin_entry.
    if (role != 1)
        return role;
    bool taken = false;
    chan_for_each_link(ch, [&](PLINK* other) {
        // A second link from the same peer id does not count as a rival, so an origin that
        // connects again while its old link is still listed keeps role 1.
        taken = other != link && other->peer_role == 1 && link_is_joined(other->state) &&
                std::memcmp(other->peer.peer_id, link->peer.peer_id, 8) != 0;
        return !taken;
    });
    if (taken)
        return 2;
    ch->origin_entry = link->peer;
    return 1;
}

// Sends a buffer map when one is due and records what it showed.
int send_map_if_due(PLINK* link, PCHANNEL* ch)
{
    if (link_map_due(link, ch) <= 0)
        return 0;
    const int r = peer_send_buffer_map(link, ch);
    if (r < 0)
        return r;
    // The marks move only after a successful send. map_due_peek measures window movement and new
    // blocks from them.
    link->map_window = ch->window_start;
    link->map_fill = ch->fill;
    link->map_new_blocks = 0;
    return 0;
}

int send_peer_list_if_due(PLINK* link, PCHANNEL* ch)
{
    // The unsigned difference stays right when the millisecond clock wraps: a stamp of 0xFFFFFF00
    // and a now of 0x100 give 512 ms.
    if (ch->now - link->last_peer_list < ch->peer_list_ms)
        return 0;
    // Stamped before the send. link_timers_checked recognises that this timer ran by the changed
    // stamp.
    link->last_peer_list = ch->now;
    return peer_send_peer_list(link, ch, kListPeriodic);
}

// Entries of a peer list become candidates (no entries under 42 bytes).
void take_peer_list(PLINK* link, PCHANNEL* ch)
{
    const int len = link->received_length;
    if (len < int(kPeerListHeadLen + kPeerEntryLen))
        return;
    // The division drops a trailing partial entry, and the length check above makes n at least 1.
    const int n = (len - int(kPeerListHeadLen)) / int(kPeerEntryLen);
    peer_add_candidates(link, ch, link->current + kPeerListHeadLen, n);
}

// Answer to a join: stream info and a buffer map; the buffer map's result.
int answer_join(PLINK* link, PCHANNEL* ch)
{
    const int r = peer_send_stream_info(link, ch);
    if (r < 0)
        return r;
    return peer_send_buffer_map(link, ch);
}

// Block data for a slot is taken only from the link the block was requested
// from, or from any link once the slot was requested twice. The station
// (no requester table) takes no blocks from peers at all.
bool slot_accepts_data(PLINK* link, PCHANNEL* ch, uint32_t slot)
{
    if (!ch->requester)
        return false;
    return ch->requester[slot] == link || (ch->status[slot] & kBlkTwice);
}

// Takes the address in network byte order, as PPEERINFO holds it.
std::string dotted(uint32_t ip_net)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = ip_net;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The cache node's check of a plain peer after a buffer map from it.
int cache_node_check(PLINK* link, PCHANNEL* ch)
{
    // Returns 0 to keep the link. Links we dialled and privileged peers are exempt from the quota.
    if (!ch->cache_node || link->kind == kLinkOutgoing || role_is_privileged(link->peer_role))
        return 0;
    // A negative held count is taken as 0 before the unsigned comparisons, where it would
    // otherwise look like a huge one.
    const uint32_t h = uint32_t(std::max(link->peer_held, 0));
    const uint32_t age = ch->now - link->created;
    // With a quota of 100, a peer holding 50 to 99 blocks is sent other peers to try and stays
    // while it is younger than cache_link_timeout. At 100 it gets the list and the link ends. A
    // peer that reaches the timeout with fewer than 50 is ended without a list.
    if (h >= ch->cache_quota / 2)
        peer_send_peer_list(link, ch, kListCacheQuota);
    if (h < ch->cache_quota && age < ch->cache_link_timeout)
        return 0;
    if (link->sent_total > 0) {
        // Age is in milliseconds and at least 1, so the rate below cannot divide by zero. Bits per
        // millisecond equal kbit/s: 1000000 bytes sent in 4000 ms are logged as 8000000 bits at
        // 2000.
        const uint32_t a = std::max<uint32_t>(age, 1);
        const std::string when = time_local_iso();
        const std::string user = hex_from_bytes(link->peer_user_id, 8);
        const PPEERINFO p = link->peer;
        const std::string id = hex_from_bytes(p.peer_id, 8);
        log_printf("V1", "\"%s\"\t\"%s\"\t\"%s\"\t\"%s\"\t\"%u\"\t\"%llu\"\t\"%u\"\t\"%d\"\t\"%d\"\n", when.c_str(),
                   user.c_str(), id.c_str(), dotted(p.external_ip).c_str(), link->peer_version,
                   static_cast<unsigned long long>(link->sent_total * 8),
                   static_cast<unsigned>(link->sent_total * 8 / a), int(h), int(a / 1000));
    }
    // The code travels back through peer_handle_buffer_map and the dispatcher as the handler's own
    // result.
    return kLinkTimeout;
}

// The messages that serving and downloading links answer alike. Sets
// *handled when the type is one of them and returns its result.
int dispatch_shared(PLINK* link, PCHANNEL* ch, int type, bool* handled)
{
    *handled = true;
    switch (type) {
    case kMsgPeerList:
        take_peer_list(link, ch);
        return 0;
    case kMsgJoin:
        return answer_join(link, ch);
    case kMsgMapRequest:
        return peer_send_buffer_map(link, ch);
    case kMsgBufferMap:
        return peer_handle_buffer_map(link, ch);
    case kMsgStatusQuery:
        return peer_send_status(link, ch);
    case kMsgRequestMap: {
        const int r = peer_handle_request_map(link, ch);
        // A request map that was taken leads straight to the send pump, so the answer need not
        // wait for the loop's next pump run.
        return r < 0 ? r : link_send_pump(link, ch);
    }
    // The caller decides about other types: the serving dispatcher drops them, the downloading one
    // goes on to blocks and header updates.
    default:
        *handled = false;
        return 0;
    }
}

}  // namespace

// ---- Stream parameters ----

int peer_check_stream_params(const uint8_t* msg, int len)
{
    // Has to pass before peer_read_stream_params is called, because that function subtracts the
    // head length without a check of its own.
    if (!msg || len < int(kStreamInfoHeadLen))
        return kLinkClosed;
    const uint32_t block_time = wire_get32(msg + 16);
    const uint32_t ring = wire_get16(msg + 22);
    if (ring < kRingLengthMin || ring > kRingLengthMax)
        return kLinkClosed;
    if (block_time < kBlockTimeMinMs || block_time > kBlockTimeMaxMs)
        return kLinkClosed;
    return 0;
}

// Needs a message that passed peer_check_stream_params; a shorter one would make the unsigned
// header length wrap. On failure info is left as it was, since the allocation comes before any
// change to it.
int peer_read_stream_params(const uint8_t* msg, int len, PSTREAMINFO* info)
{
    const uint32_t hl = uint32_t(len) - kStreamInfoHeadLen;
    // An empty header still gets a one-byte allocation. A non-null header pointer is the sign that
    // the stream is known, so a null one here would leave the channel waiting for stream
    // information.
    auto* header = static_cast<uint8_t*>(std::malloc(hl ? hl : 1));
    if (!header)
        return kLinkNoMemory;
    if (hl)
        std::memcpy(header, msg + kStreamInfoHeadLen, hl);
    // info must hold either null or a malloc'd header it owns. The new copy then belongs to info,
    // and its holder frees it.
    std::free(info->header);
    info->stream_info_type = wire_get32(msg + 4);
    info->bps = wire_get32(msg + 8);
    info->block_size = wire_get32(msg + 12);
    info->block_time = wire_get32(msg + 16);
    info->buffer_ratio = wire_get16(msg + 20);
    info->buffer_size = wire_get16(msg + 22);
    info->block_start = wire_get32(msg + 24);
    info->header_length = hl;
    info->header = header;
    return 0;
}

// ---- Listeners ----

namespace {

int accept_one(PLINK* listener, PCHANNEL* ch, PLINK_HANDLER handler, const void* set)
{
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // Out of descriptors, a TCP listener rests instead of being tried again
    // every turn.
    const bool tcp = listener->socket->protocol() == PSOCK_PROTO_TCP;
    const int fd = listener->socket->descriptor();
    if (tcp && accept_resting(fd))
        return 0;
    // The turn's wait looked at it and found no connection waiting: the
    // socket is not asked again.  (A datagram listener's peers arrive
    // through its host's service, not its socket's readiness.)
    if (tcp && set != nullptr && static_cast<const PREADSET*>(set)->idle(fd))
        return 0;
    // Cleared so that a null result from accept that sets no error is not noted with an errno left
    // by some earlier call.
    errno = 0;
    PSOCKET* s = listener->socket->accept(reinterpret_cast<sockaddr*>(&from), &len);
    if (!s) {
        if (tcp)
            accept_note_failure(fd, errno);
        return 0;
    }
    const PPEERINFO none{};
    // The peer is unknown until its hello arrives, so the link starts with an empty description
    // that peer_handshake_accepting fills in.
    PLINK* l = link_new(s, &none, kLinkAccepted, listener->scramble_mode, ch);
    if (!l) {
        // No link took ownership of the socket, so it is closed and deleted here. The listener
        // itself carries on with 0.
        s->close();
        delete s;
        return 0;
    }
    // An accepted link needs no poll_connected step; it starts active, in kLinkStateNew, waiting
    // for the hello.
    l->active = 1;
    l->handler = handler;
    link_attach(ch, l);
    return 0;
}

}  // namespace

// New links get a handler that serves them once they have joined.
int link_accept_serve(PLINK* listener, PCHANNEL* ch, const void* set)
{
    return accept_one(listener, ch, link_step_accepted, set);
}

// New links keep the handshake function as their handler. It starts with the downloading
// dispatcher, so the same handler goes on working after the join.
int link_accept_download(PLINK* listener, PCHANNEL* ch, const void* set)
{
    return accept_one(listener, ch, peer_handshake_accepting, set);
}

// ---- Step functions ----

namespace {

// Lets peer_recv see the turn's wait set while a handler runs.
struct TurnSet {
    PLINK* link;
    const void* saved;
    // Handlers nest: link_step_outgoing_serve calls link_step_download, which makes its own guard.
    // Restoring the saved value instead of null keeps the set visible to the outer call. The link
    // must outlive the guard, so a handler asks for a drop by its result and does not free the
    // link itself.
    TurnSet(PLINK* l, const void* set) : link(l), saved(l->turn_set) { l->turn_set = set; }
    ~TurnSet() { link->turn_set = saved; }
};

}  // namespace

// A result of 1 from the serving dispatcher means the link has not joined, and the handshake gets
// its turn. Anything else is final for this call.
int link_step_accepted(PLINK* link, PCHANNEL* ch, const void* set)
{
    TurnSet ts(link, set);
    const int r = peer_dispatch_serve(link, ch);
    if (r != 1)
        return r;
    return peer_handshake_accepting(link, ch, set);
}

// Before the join, link_step_download does the connecting and the hello. Once the state is joined,
// the serving dispatcher takes over and the download path is no longer reached for ordinary
// results.
int link_step_outgoing_serve(PLINK* link, PCHANNEL* ch, const void* set)
{
    TurnSet ts(link, set);
    const int r = peer_dispatch_serve(link, ch);
    if (r != 1)
        return r;
    return link_step_download(link, ch, set);
}

// Before the join, the state picks the step: New waits for the connection and sends the hello,
// HelloSent reads the answers to it.
int link_step_download(PLINK* link, PCHANNEL* ch, const void* set)
{
    TurnSet ts(link, set);
    const int r = peer_dispatch_download(link, ch);
    if (r != 1)
        return r;
    if (link->state == kLinkStateNew)
        return link_outgoing_connected(link, ch);
    if (link->state == kLinkStateHelloSent)
        return peer_handshake_outgoing(link, ch, kLinkStateJoined);
    return 0;
}

int link_outgoing_connected(PLINK* link, PCHANNEL* ch)
{
    // Negative means the connection failed, 0 that it is still being made and is asked about again
    // at the next handler call.
    const int c = link->socket->poll_connected();
    if (c < 0)
        return kLinkGone;
    if (c == 0)
        return 0;
    link->active = 1;
    const int r = peer_send_hello(link, ch);
    if (r < 0)
        return r;
    // The state moves on after the hello went out, because HelloSent makes the next call read an
    // answer instead of polling the connection.
    link->state = kLinkStateHelloSent;
    return 0;
}

// ---- Accepting side ----

int peer_handshake_accepting(PLINK* link, PCHANNEL* ch, const void* set)
{
    TurnSet ts(link, set);
    // On a joined link this call does the whole job. Only a link that has not joined gets past it
    // to the hello.
    const int d = peer_dispatch_download(link, ch);
    if (d != 1)
        return d;
    if (link->state != kLinkStateNew)
        return 0;

    const int t = peer_recv(link, ch);
    if (t < 0)
        return recv_result(t);
    if (t != kMsgHello) {
        // These two older message types are given other peers to try, and then the link ends as it
        // does for any other unexpected message.
        if (t == kMsgLegacy20 || t == kMsgLegacy21) {
            const int r = peer_send_peer_list(link, ch, kListOnFull);
            if (r < 0)
                return r;
        }
        return kLinkUnexpected;
    }
    const uint8_t* m = link->current;
    if (link->received_length < int(kHelloMinLen))
        return kLinkClosed;

    ppeerinfo_get(m + 8, link->peer);
    link->tx_mask = 0;  // the peer's internal port is known only now
    // The version decides which later fields are read. A hello too old for both gates leaves
    // peer_role at 0, which the no_outbound test below does not turn away.
    const uint32_t v = wire_get16(m + 36);
    if (v > kGateHelloRole) {
        std::memcpy(link->peer_user_id, m + 38, 8);
        // A zero role byte means a plain peer.
        link->peer_role = m[46] ? m[46] : 2;
    }
    // The flag byte overrides the role byte just read. A claim of role 1 goes through
    // claimed_role, which needs the peer id taken from the hello above.
    if (v > kGateFlagByte)
        link->peer_role = claimed_role(link, ch, role_from_flag_byte(m[47]));

    if (ch->no_outbound && link->peer_role == 2) {
        const int r = peer_send_peer_list(link, ch, kListOnNoOutbound);
        // The link ends either way; a failed send just passes on its own error code.
        return r < 0 ? r : kLinkRefused;
    }
    if (wire_get32(m + 4) != ch->channel_id) {
        const int r = peer_send_refusal(link, 2);
        return r < 0 ? r : kLinkRefused;
    }
    // accept_one has already put this link in the channel's list when the count is taken. A count
    // equal to the limit passes: with max_links at 100, a count of 100 is admitted and 101 is not.
    if (uint32_t(chan_link_count(ch)) > ch->max_links) {
        const bool takes_privileged = ch->role == kRoleOrigin || ch->cache_node ||
                                      (ch->local && (ch->local->flags & kLocalCacheKind));
        // Over the limit, just the origin, a cache node or an engine with the kLocalCacheKind flag
        // makes room, and then only for a privileged peer.
        if (!(takes_privileged && role_is_privileged(link->peer_role))) {
            const int r = peer_send_peer_list(link, ch, kListOnFull);
            return r < 0 ? r : kLinkFull;
        }
    }

    link->peer_version = v;
    // The accept word carries the low 24 bits of the channel id with a flag byte on top. Channel
    // 0x12345678 with 0x40 in bits 8 to 15 of the local flags gives 0x40345678, which the other
    // side reads as role 5.
    uint32_t word = ch->channel_id & 0xFFFFFFu;
    if (v > kGateFlagByte)
        word |= uint32_t((ch->local->flags >> 8) & 0xFF) << 24;
    else if (ch->cache_node)
        word |= 0x80u << 24;
    int r = peer_send_accept(link, word);
    if (r < 0)
        return r;
    r = send_map_if_due(link, ch);
    if (r < 0)
        return r;
    // This list must follow the accept. A dialling peer that gets a list before any accept takes
    // it to mean that we are full and normally drops the link.
    if (ch->role == kRoleClient)
        peer_send_peer_list(link, ch, kListAfterAccept);
    // Set last, so a failed accept or map send returns with the link still not joined.
    link->state = kLinkStateJoined;
    return 0;
}

// ---- Outgoing side ----

int peer_handshake_outgoing(PLINK* link, PCHANNEL* ch, uint32_t joined_state)
{
    // Handles one message per call. The state stays at kLinkStateHelloSent until a buffer map
    // arrives, so an accept, a list and a join can each take a turn of their own.
    const int t = peer_recv(link, ch);
    if (t < 0)
        return recv_result(t);
    const uint8_t* m = link->current;
    const int len = link->received_length;
    switch (t) {
    case kMsgAccept: {
        if (len < int(kAcceptShortLen))
            return kLinkClosed;
        const uint32_t w = wire_get32(m + 8);
        // A zero word skips the channel check. Otherwise the low 24 bits must match, since the top
        // byte carries flags.
        if (w != 0 && (w & 0xFFFFFFu) != (ch->channel_id & 0xFFFFFFu))
            return kLinkWrongChannel;
        // A short accept has no version, so peer_version keeps its earlier value, 0 on a new link,
        // and the older flag rule below applies.
        if (len > int(kAcceptShortLen)) {
            link->peer_version = wire_get16(m + 4);
            // The peer id has to be in place before claimed_role below, which compares it with
            // those of the other links.
            if (len >= int(kAcceptLen))
                std::memcpy(link->peer.peer_id, m + 12, 8);
        }
        if (link->peer_version > kGateFlagByte) {
            link->peer_role = claimed_role(link, ch, role_from_flag_byte(uint8_t(w >> 24)));
        } else if (w & 0x80000000u) {
            link->peer_role = 5;
        }
        // Age is counted from the accept on, so the time spent connecting is left out.
        link->created = ch->now;
        if (ch->role == kRoleOrigin && ch->no_outbound && link->peer_role == 2)
            return kLinkRefused;
        link->accept_seen = 1;
        return 0;
    }
    case kMsgRefusal:
        return kLinkRefused;
    case kMsgPeerList: {
        if (len >= 8 && wire_get32(m + 4) != ch->channel_id)
            return kLinkWrongChannel;
        // The entries are taken before the decision below, so a peer that is full still supplies
        // candidates although its link ends.
        take_peer_list(link, ch);
        // After an accept this is the accepting client's list of its other
        // peers (its buffer map waits until it knows the stream); in place
        // of an accept it means the peer is full.
        if (link->accept_seen)
            return 0;
        // An origin whose public and local addresses differ keeps waiting on the link even without
        // an accept.
        if (ch->role == kRoleOrigin && ch->local && ch->local->public_ip != ch->local->local_ip)
            return 0;
        return kLinkRefused;
    }
    case kMsgJoin:
        return answer_join(link, ch);
    case kMsgBufferMap:
        peer_handle_buffer_map(link, ch);
        // The buffer map is what completes the join; the accept alone does not change the state.
        link->state = joined_state;
        return 0;
    default:
        return kLinkUnexpected;
    }
}

// ---- Dispatchers ----

int peer_dispatch_serve(PLINK* link, PCHANNEL* ch)
{
    // The 1 tells the step functions to run the handshake. The timers below come before the
    // receive, so they are served even when the peer sends nothing.
    if (!link_is_joined(link->state))
        return 1;
    int r = send_map_if_due(link, ch);
    if (r < 0)
        return r;
    // Strictly greater, unlike the peer-list timer: with an interval of 5000 ms the query goes out
    // at 5001. link_report_due and link_turn_idle repeat this test and have to change with it.
    if (ch->now - link->last_status_query > ch->status_query_ms) {
        r = peer_send_status_query(link);
        if (r < 0)
            return r;
        link->last_status_query = ch->now;
    }
    r = send_peer_list_if_due(link, ch);
    if (r < 0)
        return r;

    const int t = peer_recv(link, ch);
    if (t < 0)
        return recv_result(t);
    bool handled = false;
    r = dispatch_shared(link, ch, t, &handled);
    // Types that dispatch_shared does not know are dropped, so a serving link takes in no block
    // data.
    return handled ? r : 0;
}

namespace {

// Downloading dispatch while the stream is still unknown.
int dispatch_stream_unknown(PLINK* link, PCHANNEL* ch)
{
    // The join is sent once: kLinkStateAwaitStream is also above 8 and so still counts as joined,
    // but it does not come back here.
    if (link->state == kLinkStateJoined) {
        const int r = peer_send_join(link, ch);
        if (r < 0)
            return r;
        link->state = kLinkStateAwaitStream;
    }
    const int t = peer_recv(link, ch);
    if (t < 0) {
        if (t != PSOCK_CLOSED && t != PSOCK_ERROR && t != PSOCK_NOMEM) {
            // last_send was set by the join or a later send, so this is silence since we last sent
            // something.
            if (ch->now - link->last_send > kStreamWaitMs)
                return kLinkTimeout;
            return 0;
        }
        return t;
    }
    if (t != kMsgStreamInfo) {
        // Other messages are dropped, and they are held to the shorter idle limit. With the
        // default of 9, an unrelated message 10 seconds after the last send ends the link, while
        // plain silence is allowed 15.
        if (ch->now - link->last_send > uint32_t(link->idle_limit) * 1000u)
            return kLinkTimeout;
        return 0;
    }
    const int len = link->received_length;
    if (peer_check_stream_params(link->current, len) != 0)
        return kLinkClosed;
    // Starts zeroed because peer_read_stream_params frees the header it finds in info.
    PSTREAMINFO info{};
    if (peer_read_stream_params(link->current, len, &info) != 0)
        return kLinkNoMemory;
    std::free(ch->stream.header);
    ch->stream.stream_info_type = info.stream_info_type;
    ch->stream.bps = info.bps;
    ch->stream.block_size = info.block_size;
    ch->stream.block_time = info.block_time;
    ch->stream.buffer_ratio = info.buffer_ratio;
    ch->stream.buffer_size = info.buffer_size;
    ch->stream.block_start = info.block_start;
    ch->stream.header_length = info.header_length;
    ch->stream.header = info.header;
    // The ring is set up from the channel's stream fields, so they are filled in first. On failure
    // the header is cleared again, which returns the channel to the stream-unknown state.
    if (blk_ring_setup(ch) != 0) {
        std::free(ch->stream.header);
        ch->stream.header = nullptr;
        ch->stream.header_length = 0;
        return kLinkFatal;
    }
    sched_set_block_time(ch);
    return 0;
}

}  // namespace

// Returns 1 for a link that has not joined. The stream header belongs to the channel, so once one
// link has brought it, others still in kLinkStateAwaitStream pass straight to the normal path.
int peer_dispatch_download(PLINK* link, PCHANNEL* ch)
{
    if (!link_is_joined(link->state))
        return 1;
    if (!ch->stream.header)
        return dispatch_stream_unknown(link, ch);

    int r = send_map_if_due(link, ch);
    if (r < 0)
        return r;
    r = send_peer_list_if_due(link, ch);
    if (r < 0)
        return r;

    const int t = peer_recv(link, ch);
    if (t < 0)
        return recv_result(t);
    bool handled = false;
    r = dispatch_shared(link, ch, t, &handled);
    if (handled)
        return r;
    switch (t) {
    case kMsgHeaderUpdate:
        return peer_handle_header_update(link, ch);
    case kMsgBlock: {
        const uint8_t* m = link->current;
        const int len = link->received_length;
        // Data (not refusals, which blk_store checks itself) only from the
        // link the block was asked from.
        if (len >= int(kBlockHeadLen) && m[2] == 1 && wire_get32(m + 8) != kBlockRefusal) {
            const uint32_t b = wire_get32(m + 4);
            // Drops unrequested data for a block in the window that is still lacking. Blocks
            // already held or outside the window go on to blk_store.
            if (blk_in_window(ch, b) && !(ch->status[blk_slot(ch, b)] & kBlkHeld) &&
                !slot_accepts_data(link, ch, blk_slot(ch, b)))
                return 0;
        }
        // A refusal of what we asked of this link: not asked of it again for
        // a while (engine/peer/scheduler.h).
        if (len >= int(kBlockHeadLen) && m[2] == 1 && wire_get32(m + 8) == kBlockRefusal) {
            const uint32_t b = wire_get32(m + 4);
            // A refusal is noted only if this link is the slot's current requester, so a late one
            // does not count once the block has been asked of another link.
            if (blk_in_window(ch, b) && ch->requester && ch->requester[blk_slot(ch, b)] == link)
                sched_note_refusal(link, b, ch->now);
        }
        return blk_store(link, ch, link->current);
    }
    case kMsgBlockMore:
        return peer_handle_block_fragment(link, ch);
    default:
        return 0;
    }
}

// ---- Buffer maps ----

int peer_handle_buffer_map(PLINK* link, PCHANNEL* ch)
{
    const uint8_t* m = link->current;
    const int len = link->received_length;
    const uint32_t n = ch->ring_length;
    if (!m || m[2] != 2)
        return kLinkClosed;
    if (n == 0)
        return kLinkBadMap;
    // Two bits per slot, rounded up to whole bytes: 10 slots need 20 bits, so 3 bytes.
    const uint32_t map_len = (n + 3) / 4;
    // For a ring of 1000 the message must be 500 to 516 bytes long and also cover the head plus
    // 250 map bytes. This bounds the fixed offsets read below as well as the unpacking.
    if (uint32_t(len) < n / 2 || uint32_t(len) > n / 2 + 16 || uint32_t(len) < kBufferMap2HeadLen + map_len)
        return kLinkBadMap;

    const uint32_t p = wire_get32(m + 8);
    link->peer_window_start = p;
    if (wire_get32(m + 4) != ch->channel_id)
        return kLinkClosed;

    uint32_t seen_ip;
    uint16_t seen_port;
    std::memcpy(&seen_ip, m + 28, 4);
    std::memcpy(&seen_port, m + 32, 2);
    // The peer reports the address it sees us at. The first such report is used, while ours is
    // still kPublicIpUnknown. The port arrives in network order: local keeps it in host order, the
    // channel as it came.
    if (seen_ip != 0 && ch->local && ch->local->public_ip == kPublicIpUnknown) {
        ch->local->public_ip = seen_ip;
        ch->local->public_port = ntohs(seen_port);
        ch->public_ip = seen_ip;
        ch->public_port = seen_port;
    }
    const uint32_t bw = wire_get32(m + 16);
    const uint32_t rate = wire_get32(m + 20);
    // A map with either value at 0 leaves the earlier figures standing.
    if (bw != 0 && rate != 0) {
        link->peer_bandwidth = bw;
        link->peer_rate = rate;
    }

    // Window check.
    const uint32_t w = ch->window_start;
    const uint32_t bt = ch->stream.block_time;
    PLOCAL* local = ch->local;
    if (ch->role == kRoleClient && !ch->marks_merged && blk_wrap_behind(w, p, bt)) {
        // After a wrap of the block numbers, the client's window is worked out again from the
        // clock. It jumps there only if the new window overlaps the peer's; the 64-bit sums keep
        // that test right close to the 32-bit limit.
        const uint64_t w2 = blk_number_past_wrap(ch->now, bt);
        if (!(w2 < uint64_t(p) + n && uint64_t(p) < w2 + n))
            return kLinkClosed;
        blk_window_jump(ch, uint32_t(w2));
    } else {
        // The signed difference spans a wrap: p = 5 and w = 0xFFFFFFFE give 7. The windows must
        // overlap, so with a ring of 100 a distance of 99 passes and 100 ends the link.
        const int32_t d = int32_t(p - w);
        if (!(d > -int64_t(n) && d < int64_t(n))) {
            if (local)
                local->map_mismatch_count++;
            return kLinkClosed;
        }
    }
    // A matching map takes back one mismatch, down to 0, so the counter grows only while
    // mismatches outnumber matches.
    if (local && local->map_mismatch_count > 0)
        local->map_mismatch_count--;

    // Reallocated when the ring length differs, which includes the first map. A non-empty peer_map
    // is how map_due_peek knows that a map has arrived.
    if (link->peer_map.size() != n)
        link->peer_map.assign(n, 0);
    peer_map_unpack_2bit(m + kBufferMap2HeadLen, link->peer_map.data(), n);
    link->peer_map_length = n;

    link_drop_unwanted_requests(link, ch);
    link_note_copies_arrived(link, ch);
    blk_merge_segment_marks(link, ch);
    return cache_node_check(link, ch);
}

// ---- Block continuations ----

int peer_handle_block_fragment(PLINK* link, PCHANNEL* ch)
{
    const uint8_t* m = link->current;
    const int len = link->received_length;
    // Unusable pieces are ignored with 0 here and below; they do not end the link.
    if (!m || m[2] != 1 || len < 13 || len > int(kPeerMsgMaxBlockPiece))
        return 0;
    // Counted before the checks on the block, so duplicate and late pieces still show in the
    // receive rates.
    link_count_received(link, uint32_t(len));
    chan_count_received(ch, uint32_t(len));

    const uint32_t b = wire_get32(m + 4);
    if (!blk_in_window(ch, b))
        return 0;
    const uint32_t slot = blk_slot(ch, b);
    if (ch->status[slot] & kBlkHeld) {
        ch->status[slot] |= kBlkTwice;
        return 0;
    }
    PBLOCK& blk = ch->blocks[slot];
    // The first piece must already have set up storage for this very block number, because a slot
    // is reused as the window moves.
    if (!blk.stored || blk.number != b || !slot_accepts_data(link, ch, slot))
        return 0;
    // The offset is the upper 24 bits of the word: 0x00057800 gives 0x578, which is 1400. The end
    // is then checked against both the payload length and the allocated size before the copy.
    const uint32_t off = wire_get32(m + 8) >> 8;
    const uint32_t k = uint32_t(len) - kBlockMoreHeadLen;
    const uint64_t end = uint64_t(off) + k;
    if (end > blk.payload_length || kBlockHeadLen + end > blk.stored_size)
        return 0;
    // Pieces arrive in order over every transport; a piece that does not
    // continue where the block has arrived up to would leave a gap.
    uint32_t arrived = blk.received_offset;
    // An offset of 0 means that no continuation has been stored yet, so the progress comes from
    // the first piece's own length. If that is the head plus 1400, the next piece must start at
    // 1400; a repeat or a skip is dropped.
    if (arrived == 0) {
        uint16_t first_len;
        std::memcpy(&first_len, blk.stored, 2);  // the first piece's length, host order
        arrived = first_len > kBlockHeadLen ? first_len - kBlockHeadLen : 0;
    }
    if (off != arrived)
        return 0;
    std::memcpy(blk.stored + kBlockHeadLen + off, m + kBlockMoreHeadLen, k);
    blk.received_offset = uint32_t(end);
    if (end != blk.payload_length)
        return 0;

    // Complete.
    ch->status[slot] = uint8_t((ch->status[slot] & (kBlkSegmentStart | kBlkTwice)) | kBlkHeld);
    // Counted once per block, since a slot that is already held returned further up.
    ch->fill++;
    blk_count_for_peers(ch, b);
    blk_segment_table_update(ch);
    if (ch->senders) {
        // Trimmed before the insertion, so the table can hold one entry more than the ring: with a
        // ring of 100, a size of 101 is cut to 100 and the new block makes it 101 again.
        while (ch->senders->size() > ch->ring_length && !ch->senders->empty())
            ch->senders->erase(ch->senders->begin());
        (*ch->senders)[b] = dotted(link->peer.external_ip);
    }
    ch->blocks_done++;
    block_trace_got(link, b);
    return 0;
}

// ---- Stream header updates ----

int peer_handle_header_update(PLINK* link, PCHANNEL* ch)
{
    // One update is pending at a time. This also stops the rebroadcast below from circling,
    // because the same update coming back from another peer is dropped here.
    if (ch->pending_stream.header)
        return 0;
    const uint8_t* m = link->current;
    const int len = link->received_length;
    if (peer_check_stream_params(m, len) != 0)
        return kLinkClosed;
    const uint32_t start = wire_get32(m + 24);
    // Only a later start block counts as news, and the signed difference spans a wrap: 3 after
    // 0xFFFFFFF0 is 19 ahead.
    if (int32_t(start - ch->stream.block_start) <= 0)
        return 0;
    // The ring is live: a header that changes the ring length or the block
    // time cannot be switched to.
    if (wire_get16(m + 22) != ch->ring_length || wire_get32(m + 16) != ch->stream.block_time)
        return 0;
    PSTREAMINFO info{};
    if (peer_read_stream_params(m, len, &info) != 0)
        return kLinkNoMemory;
    std::free(ch->pending_stream.header);
    ch->pending_stream.stream_info_type = info.stream_info_type;
    ch->pending_stream.bps = info.bps;
    ch->pending_stream.block_size = info.block_size;
    ch->pending_stream.block_time = info.block_time;
    ch->pending_stream.buffer_ratio = info.buffer_ratio;
    ch->pending_stream.buffer_size = info.buffer_size;
    ch->pending_stream.block_start = info.block_start;
    ch->pending_stream.header_length = info.header_length;
    // The header now belongs to pending_stream, so info must not free it.
    ch->pending_stream.header = info.header;
    peer_broadcast_header_update(ch, link, &ch->pending_stream);
    return 0;
}

// ---- Due times ----

namespace {

// link_map_due's answer without its bookkeeping: above 0 when the next
// handler call sends a buffer map.
int map_due_peek(const PLINK* link, const PCHANNEL* ch)
{
    // Must agree with link_map_due, or the loop would sleep past a due map or wake for none.
    // Traffic above 199 bytes/s in either direction halves the thresholds compared with a quiet
    // link.
    const bool busy = link->send_rate > 199 || link->recv_rate > 199;
    const int32_t f = static_cast<int32_t>(ch->map_spacing_fast) * (busy ? 1 : 2);
    const int32_t s = static_cast<int32_t>(ch->map_spacing_slow) * (busy ? 1 : 2);
    // Until the peer's first map is in, ours is due at every check, provided the ring exists.
    if (link->peer_map.empty())
        return ch->ring_length == 0 ? 0 : s + 1;
    const int32_t c = link->map_new_blocks;
    // With a fast spacing of 4 and a slow one of 10 on a busy link, 10 new blocks are due at once,
    // while 3 wait until the window has moved 4. With no new blocks, the window must move
    // first_map_delay.
    if (c >= s)
        return c;
    const int32_t moved = static_cast<int32_t>(ch->window_start - link->map_window);
    if (c <= 0)
        return moved >= static_cast<int32_t>(ch->first_map_delay) ? s + 1 : 0;
    return moved >= f ? c : 0;
}

// The handler tells the two kinds apart. Links with other handlers run the downloading dispatcher,
// which sends no status queries.
bool serves(const PLINK* link)
{
    return link->handler == link_step_accepted || link->handler == link_step_outgoing_serve;
}

}  // namespace

// Tells the loop, before it waits, when this link next needs its handler or send pump. The
// deadlines repeat the dispatchers' own timer tests, so the two have to change together.
void link_report_due(PLINK* link, PCHANNEL* ch, PDUE* due, PREADSET* set)
{
    // Both are cleared first, so an early return leaves no stamp from a former turn for
    // link_timers_checked to match.
    link->status_query_due.keep(false, 0);
    link->peer_list_due.keep(false, 0);
    if (!link->socket || !link->handler)
        return;
    const bool waiting = !link->send_queue.empty() || !link->request_queue.empty();
    const bool connecting = link->state == kLinkStateNew && link->kind == kLinkOutgoing;
    if (link->socket->protocol() == PSOCK_PROTO_TCP) {
        // A finished connection and room for queued data both show as the descriptor becoming
        // writable.
        if (waiting || connecting)
            set->want(link->socket->descriptor(), POLLOUT);
        // Frames read ahead wait in the socket, not in the kernel.
        if (link->socket->has_read_ahead())
            due->now("link read-ahead");
    } else {
        if (connecting)
            due->soon("datagram link connecting");
        else if (link->socket->can_read() > 0)
            due->now("datagram link input");
        // A queue that the pump has no room for is not reported, so it does not keep the loop
        // turning by itself.
        if (waiting && link_pump_has_room(link))
            due->soon("datagram link send pump");
    }
    if (!link_is_joined(link->state))
        return;
    const uint32_t now = ch->now;
    const bool serve = serves(link);
    // A serving link is left out because its dispatcher does not look at the stream header.
    if (!serve && !ch->stream.header) {
        // The join goes out in the next handler call; then the stream
        // information is waited for.
        if (link->state == kLinkStateJoined)
            due->now("join");
        else
            due->engine(due_after(now, link->last_send, kStreamWaitMs + 1), "stream wait");
        // dispatch_stream_unknown runs neither the map timer nor the peer-list timer, so reporting
        // them would wake the loop for nothing.
        return;
    }
    if (map_due_peek(link, ch) > 0)
        due->now("buffer map");
    if (serve) {
        // The extra millisecond matches the strict test in peer_dispatch_serve. With a stamp of
        // 1000 and an interval of 5000, the query is due at 6001, whereas a peer list would be due
        // at 6000.
        due->engine(due_after(now, link->last_status_query, ch->status_query_ms + 1), "status query");
        link->status_query_due.keep(true, link->last_status_query);
    }
    due->engine(due_after(now, link->last_peer_list, ch->peer_list_ms), "peer list");
    link->peer_list_due.keep(true, link->last_peer_list);
}

// True means that a handler call now would find nothing to do. False is the answer in doubt: it
// costs one needless call, while a wrong true would hold back a send or a message.
bool link_turn_idle(PLINK* link, PCHANNEL* ch)
{
    if (!link->socket || !link->handler || !link_is_joined(link->state) || !ch->stream.header)
        return false;
    const bool serve = serves(link);
    // The tests below mirror just the four known handlers, so a link with another one is not
    // judged idle.
    if (!serve && link->handler != link_step_download && link->handler != peer_handshake_accepting)
        return false;
    if (link->socket->protocol() == PSOCK_PROTO_TCP)
        return false;
    if (!link->send_queue.empty() || !link->request_queue.empty())
        return false;
    const uint32_t now = ch->now;
    if (now - link->last_peer_list >= ch->peer_list_ms)
        return false;
    if (serve && now - link->last_status_query > ch->status_query_ms)
        return false;
    if (map_due_peek(link, ch) > 0)
        return false;
    // Last, as it asks the transport: input waiting, or the peer gone.
    return link->socket->can_read() == 0;
}

// Taken before the handler runs and passed to link_timers_checked afterwards, which finds the
// timers that ran by comparing.
PLINK_STAMPS link_timer_stamps(const PLINK* link)
{
    PLINK_STAMPS s;
    s.status_query = link->last_status_query;
    s.peer_list = link->last_peer_list;
    return s;
}

void link_timers_checked(const PLINK* link, PCHANNEL* ch, PDUE* due, const PLINK_STAMPS& before)
{
    // Two things must hold: the stamp changed during the turn, and its value before the turn is
    // the one link_report_due recorded. If the stamp had moved in between, the recorded deadline
    // no longer speaks for this work.
    if (link->last_status_query != before.status_query && link->status_query_due.same(true, before.status_query))
        due->did_work(ch->now, "status query");
    if (link->last_peer_list != before.peer_list && link->peer_list_due.same(true, before.peer_list))
        due->did_work(ch->now, "peer list");
}
