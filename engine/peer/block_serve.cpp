// The serving side of a link: request maps, the request queue, the send pump
// with its block pieces, and the byte counters and rates.
#include "engine/peer/block_serve.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/clock.h"
#include "engine/window/block_ring.h"
#include "engine/peer/block_trace.h"
#include "engine/window/channel.h"
#include "engine/peer/link.h"
#include "engine/peer/peer_msg.h"
#include "engine/play/stream_out.h"
#include "transport/socket.h"

namespace {

// Largest payload whose continuation offsets fit the 24-bit offset field.
constexpr uint32_t kMaxServedPayload = 0xFFFFFFu;
constexpr int kPumpMessages = 32;  // queued messages one pump call sends at most
// Bytes of block pieces one link may send in one pump call, so that a busy
// link fills its transport without taking the whole turn from the others.
constexpr size_t kPumpPieceBudget = 64 * 1024;
constexpr int kFirstPieceMinRoom = 524;
constexpr int kMorePieceMinRoom = 512;

int send_block_head(PLINK* link, uint32_t block, uint32_t payload_word)
{
    uint8_t m[kBlockHeadLen];
    wire_put_head(m, sizeof m, 1, kMsgBlock);
    wire_put32(m + 4, block);
    wire_put32(m + 8, payload_word);
    m[12] = 0;
    if (payload_word == kBlockRefusal)
        block_trace_serve(link, 'X', block);
    return peer_send(link, m, sizeof m);
}

uint8_t queue_depth(const PLINK* link)
{
    return uint8_t((link->request_queue.size() - 1) & 0xFF);
}

// Whether the peer's last buffer map shows the block held.
bool peer_holds(const PLINK* link, uint32_t block)
{
    const uint32_t u = block - link->peer_window_start;
    return u < link->peer_map_length && u < link->peer_map.size() && (link->peer_map[u] & kBlkHeld);
}

}  // namespace

// ---- Request maps ----

int peer_handle_request_map(PLINK* link, PCHANNEL* channel)
{
    const uint8_t* msg = link->current;
    const int len = link->received_length;
    const uint32_t n = channel->ring_length;
    if (!msg || n == 0)
        return 0;
    const uint32_t bits_len = (n + 7) / 8;
    if (msg[2] != 1 || uint32_t(len) < n / 8 + 4 || uint32_t(len) < kRequestMapHeadLen + bits_len)
        return kServeBadMap;
    if (link->request_bits.size() != n)
        link->request_bits.assign(n, 0);
    link->request_base = wire_get32(msg + 4);
    link_drop_stale_requests(link, channel, wire_get32(msg + 8));
    peer_map_unpack_bits(msg + kRequestMapHeadLen, link->request_bits.data(), n);
    return link_serve_request_map(link, channel);
}

int link_serve_request_map(PLINK* link, PCHANNEL* channel)
{
    if (int32_t(link->request_queue.size()) > link->request_queue_limit)
        return 0;
    const uint32_t n = std::min<uint32_t>(channel->ring_length, uint32_t(link->request_bits.size()));
    for (uint32_t i = 0; i < n; i++) {
        if (!link->request_bits[i])
            continue;
        link->request_bits[i] = 0;
        const uint32_t b = link->request_base + i;
        bool refuse = !blk_in_window(channel, b) || !(channel->status[blk_slot(channel, b)] & kBlkHeld);
        if (!refuse && channel->cache_node && uint32_t(link->peer_held) >= channel->cache_quota)
            refuse = true;
        int r = link_queue_block(link, channel, b, refuse ? 1 : 0);
        if (r == kServeQueueFull) {
            link_queue_block(link, channel, b, 1);
            return 0;
        }
        // Refusals wait in the message queue while a block is under way; a
        // burst of them that fills it must not cost the link: the rest of the
        // map stays unanswered and the requester's requests time out.
        if (r == kErrQueueFull)
            return 0;
        if (r < 0)
            return r;
    }
    return 0;
}

int link_queue_block(PLINK* link, PCHANNEL* channel, uint32_t block, int refuse)
{
    if (refuse)
        return send_block_head(link, block, kBlockRefusal);
    if (!blk_in_window(channel, block))
        return send_block_head(link, block, kBlockRefusal);
    const PBLOCK& slot = channel->blocks[blk_slot(channel, block)];
    if (slot.payload_length == 0)
        return send_block_head(link, block, 0);
    // A block without its stored message, or too long for the continuation
    // offset field, cannot be served.
    if (!slot.stored || slot.payload_length > kMaxServedPayload)
        return send_block_head(link, block, kBlockRefusal);
    // A block asked for again while its request waits or is under way: that
    // request answers both, or the block would go out twice on this link.
    for (const PBLKREQ& r : link->request_queue)
        if (r.block == block)
            return 0;
    if (int32_t(link->request_queue.size()) > link->request_queue_limit)
        return kServeQueueFull;
    link->request_queue.push_back(PBLKREQ{block, slot.payload_length, 0, slot.stored});
    block_trace_serve(link, 'Q', block, int64_t(link->request_queue.size()));
    return 0;
}

namespace {

// Removes the requests for which drop(request) holds; one refusal for the
// last one removed.
template <typename Pred>
void drop_requests(PLINK* link, Pred drop)
{
    bool any = false;
    uint32_t last = 0;
    for (auto it = link->request_queue.begin(); it != link->request_queue.end();) {
        if (drop(*it)) {
            any = true;
            last = it->block;
            it = link->request_queue.erase(it);
        } else {
            ++it;
        }
    }
    if (any)
        send_block_head(link, last, kBlockRefusal);
}

}  // namespace

void link_drop_stale_requests(PLINK* link, PCHANNEL* channel, uint32_t window_start)
{
    const uint64_t limit = 256ull * channel->ring_length;
    drop_requests(link, [&](const PBLKREQ& r) { return uint64_t(r.block - window_start) >= limit; });
}

void link_drop_unwanted_requests(PLINK* link, PCHANNEL* channel)
{
    drop_requests(link, [&](const PBLKREQ& r) {
        const uint32_t u = r.block - link->peer_window_start;
        return u >= link->peer_map_length || peer_holds(link, r.block);
    });
}

void link_note_copies_arrived(PLINK* link, PCHANNEL* channel)
{
    if (channel->copy_spacing_ms == 0 || !channel->blocks)
        return;
    const uint32_t n = std::min<uint32_t>(link->peer_map_length, uint32_t(link->peer_map.size()));
    for (uint32_t u = 0; u < n; u++) {
        if (!(link->peer_map[u] & kBlkHeld))
            continue;
        const uint32_t b = link->peer_window_start + u;
        if (!blk_in_window(channel, b))
            continue;
        const uint32_t i = blk_slot(channel, b);
        PBLOCK& slot = channel->blocks[i];
        if ((channel->status[i] & kBlkHeld) && slot.number == b && slot.copies > 0 && !slot.copy_arrived) {
            slot.copy_arrived = true;
            slot.copy_arrived_ms = channel->now;
        }
    }
}

int link_block_in_progress(const PLINK* link)
{
    return !link->request_queue.empty() && link->request_queue.front().bytes_sent > 0 ? 1 : 0;
}

int link_has_block_queued(PLINK* link, uint32_t block)
{
    if (link->request_queue.empty() || link->request_queue.front().block != block)
        return 0;
    if (link->request_queue.front().bytes_sent > 0)
        return kServeRetry;
    link->request_queue.pop_front();
    return 0;
}

// ---- Sending blocks ----

namespace {

// The head of the next piece of a request whose first bytes_sent bytes
// are out, in a message of at most room bytes, scrambled with mask; the
// payload bytes it carries from offset on are the caller's to copy.
struct PieceShape {
    uint8_t head[kBlockHeadLen];
    size_t head_len = 0;
    uint32_t offset = 0;
    uint32_t count = 0;
};

// 0 shaped, kServeRetry when room is too small, 1 when nothing is left.
int shape_piece(const PBLKREQ& r, int room, uint8_t depth, uint8_t mask, PieceShape* p)
{
    if (r.bytes_sent == 0) {
        if (room <= kFirstPieceMinRoom)
            return kServeRetry;
        p->offset = 0;
        p->count = std::min<uint32_t>(r.payload_length, uint32_t(room) - kBlockHeadLen);
        std::memcpy(p->head, r.stored, kBlockHeadLen);
        wire_put16(p->head, uint16_t(kBlockHeadLen + p->count));
        p->head[2] = 1;
        p->head[3] = kMsgBlock;
        wire_put32(p->head + 8, r.payload_length);
        p->head[12] = depth;
        p->head_len = kBlockHeadLen;
    } else {
        if (room <= kMorePieceMinRoom)
            return kServeRetry;
        p->offset = uint32_t(r.bytes_sent) - kBlockHeadLen;
        if (p->offset >= r.payload_length)
            return 1;
        p->count = std::min<uint32_t>(r.payload_length - p->offset, uint32_t(room) - kBlockMoreHeadLen);
        wire_put_head(p->head, kBlockMoreHeadLen + p->count, 1, kMsgBlockMore);
        std::memcpy(p->head + 4, r.stored + 4, 4);
        wire_put32(p->head + 8, (p->offset << 8) | depth);
        p->head_len = kBlockMoreHeadLen;
    }
    peer_scramble(p->head, p->head_len, mask);
    return 0;
}

// The ring slot of a request's block while it still holds the message the
// request was queued with; null otherwise.
PBLOCK* request_slot(PCHANNEL* channel, const PBLKREQ& r)
{
    if (!channel->blocks || !blk_in_window(channel, r.block))
        return nullptr;
    PBLOCK* slot = &channel->blocks[blk_slot(channel, r.block)];
    return slot->stored == r.stored ? slot : nullptr;
}

bool piece_urgent(PLINK* link, PCHANNEL* channel, const PBLKREQ& r);

// Counts a piece of sent bytes that the transport took; 0 when it finished
// the request, kServeRetry while more is to come. A block's first piece
// begins a copy of it.
int piece_taken(PLINK* link, PCHANNEL* channel, PBLKREQ& r, const PieceShape& p, uint32_t sent)
{
    const bool first = r.bytes_sent == 0;
    if (first)
        block_trace_serve(link, 'B', r.block, int64_t(r.block - channel->window_start));
    if (PBLOCK* slot = first ? request_slot(channel, r) : nullptr) {
        slot->copies++;
        slot->copy_began_ms = channel->now;
        // On a datagram link a block once begun has the uplink before any
        // link begins one ranked after it: a second copy would only halve
        // it. So there the copy counts as handed over from its first piece.
        if (link->socket && link->socket->protocol() != PSOCK_PROTO_TCP)
            slot->copies_sent++;
    }
    r.bytes_sent += int32_t(first ? kBlockHeadLen + p.count : p.count);
    link_count_sent(link, sent);
    chan_count_sent(channel, sent);
    if (uint32_t(r.bytes_sent) < r.payload_length + kBlockHeadLen)
        return kServeRetry;
    block_trace_serve(link, 'E', r.block);
    if (PBLOCK* slot = request_slot(channel, r); slot && link->socket && link->socket->protocol() == PSOCK_PROTO_TCP)
        slot->copies_sent++;
    return 0;
}

// Sends the next piece of the head request. 0 finished, -25 try again later;
// *taken is what the transport took (0 when it took nothing).
int link_send_block(PLINK* link, PCHANNEL* channel, PBLKREQ& r, size_t* taken)
{
    *taken = 0;
    PSOCKET* s = link->socket;
    const uint8_t mask = peer_tx_mask(link);
    PieceShape p;
    const int shaped = shape_piece(r, std::min(s->max_message(), s->send_room()), queue_depth(link), mask, &p);
    if (shaped != 0)
        return shaped == 1 ? 0 : shaped;
    uint8_t fixed[kScrambleFixedLen];
    uint8_t* piece = fixed;
    std::unique_ptr<uint8_t[]> heap;
    if (p.count > sizeof fixed) {
        heap.reset(new (std::nothrow) uint8_t[p.count]);
        if (!heap)
            return kServeRetry;
        piece = heap.get();
    }
    peer_scramble_copy(piece, r.stored + kBlockHeadLen + p.offset, p.count, mask);
    const PSOCKET_PIECE pieces[2] = {{p.head, int(p.head_len)}, {piece, int(p.count)}};
    const int sent = s->send_gather(pieces, 2, piece_urgent(link, channel, r) ? PSOCK_SEND_URGENT : 0);
    if (sent <= 0)
        return kServeRetry;
    *taken = size_t(sent);
    return piece_taken(link, channel, r, p, uint32_t(sent));
}

// Behind a thin uplink, a fresh block asked for by every peer at once
// would go out once per peer at a fraction of the uplink each, and the
// copies would crowd out the blocks that no peer has yet. So while a block
// is far from the window start a station sends it to one peer, and to
// another only once the peers have had time to pass it on: a request in
// between is refused, and the requester takes the block from a peer. Only
// a peer's buffer map tells that a copy arrived (a TCP send buffer holds
// seconds of data behind a slow uplink); a copy that never arrives (its
// link went) holds the block for kCopyHoldMs. A copy still under way on a
// TCP link after copy_spacing_ms, its kernel buffer full behind that link's
// back-fill, holds it no longer: no peer can pass on what it has not got,
// and every player waits for that block, so another link carries it. (On
// datagram links, which send a first copy ahead of everything, a second
// copy of a slow one only splits the uplink: docs/swarm.md.)
constexpr uint32_t kCopyHoldMs = 10000;
// A block this close (in stream time) to the players' reach whose copies no
// peer's map yet shows arrived is held from a further copy only for
// copy_spacing_ms after the last one began, however far that copy got: a
// first copy handed whole to a backed-up link, or dribbling over a slow
// one, would keep the station refusing the block until every player had
// run dry, while the peers that asked could have had it at once.
constexpr uint32_t kCopyNearMs = 3000;

bool copy_too_soon(const PCHANNEL* channel, const PBLOCK& slot, uint32_t block)
{
    if (channel->copy_spacing_ms == 0 || slot.copies == 0 || block - channel->window_start <= channel->copy_free_offset)
        return false;
    if (slot.copy_arrived)
        return channel->now - slot.copy_arrived_ms < channel->copy_spacing_ms;
    const uint32_t bt = channel->stream.block_time != 0 ? channel->stream.block_time : channel->block_time_ms;
    if (bt != 0 && block - channel->window_start <= channel->copy_free_offset + (kCopyNearMs + bt - 1) / bt)
        return channel->now - slot.copy_began_ms < channel->copy_spacing_ms;
    if (slot.copies_sent == 0)
        return channel->now - slot.copy_began_ms < channel->copy_spacing_ms;
    return channel->now - slot.copy_began_ms < kCopyHoldMs;
}

// Whether the head request is still worth sending.
bool head_wanted(const PLINK* link, PCHANNEL* channel, const PBLKREQ& r)
{
    // A block already under way is finished even when it has left the window:
    // the ring parks it until the last piece is out.
    if (r.bytes_sent == 0) {
        // Only the message the slot still holds may be read: the ring parks
        // nothing for a request not yet begun, so a ring set up again (or a
        // slot refilled) has freed the one the request was queued with.
        const PBLOCK* slot = request_slot(channel, r);
        if (!slot || !(channel->status[blk_slot(channel, r.block)] & kBlkHeld) || slot->number != r.block ||
            slot->payload_length != r.payload_length)
            return false;
        if (copy_too_soon(channel, *slot, r.block))
            return false;
    }
    if (link->peer_map_length == 0)
        return true;
    const uint32_t u = r.block - link->peer_window_start;
    if (u < link->peer_map_length)
        return !peer_holds(link, r.block);
    return u < 2 * link->peer_map_length;
}

// TCP: the pieces of the wanted requests at the head of the queue, in
// order, up to budget bytes (the last piece may pass it), written into one
// run of frames and offered to the socket in one send. The requests the
// socket took are finished and popped as one by one sends would; *taken is
// the bytes it took. 0 when it took the whole run, -25 when it refused some
// or all of it, or a negative error.
int link_send_block_run(PLINK* link, PCHANNEL* channel, size_t budget, size_t* taken)
{
    *taken = 0;
    PSOCKET* s = link->socket;
    const int room = std::min(s->max_message(), s->send_room());
    const uint8_t mask = peer_tx_mask(link);
    struct Piece {
        size_t request;
        PieceShape shape;
    };
    constexpr size_t kRunPieces = 64;
    Piece run[kRunPieces];
    size_t pieces = 0;
    thread_local std::vector<uint8_t> bytes;
    bytes.clear();
    size_t i = 0;
    int32_t bytes_sent = link->request_queue.front().bytes_sent;
    while (i < link->request_queue.size() && pieces < kRunPieces && bytes.size() < budget) {
        PBLKREQ r = link->request_queue[i];
        r.bytes_sent = bytes_sent;
        // A later request that is no longer wanted waits for the one by one
        // path, which refuses it in its turn.
        if (i > 0 && !head_wanted(link, channel, r))
            break;
        const uint8_t depth = uint8_t((link->request_queue.size() - 1 - i) & 0xFF);
        Piece& p = run[pieces];
        const int shaped = shape_piece(r, room, depth, mask, &p.shape);
        if (shaped == kServeRetry)
            break;
        if (shaped == 1) {
            // Nothing left of the head request: it is finished.
            if (pieces > 0)
                break;
            link->request_queue.pop_front();
            return 0;
        }
        p.request = i;
        const size_t at = bytes.size();
        bytes.resize(at + p.shape.head_len + p.shape.count);
        std::memcpy(bytes.data() + at, p.shape.head, p.shape.head_len);
        peer_scramble_copy(bytes.data() + at + p.shape.head_len, r.stored + kBlockHeadLen + p.shape.offset,
                           p.shape.count, mask);
        pieces++;
        bytes_sent += int32_t(bytes_sent == 0 ? kBlockHeadLen + p.shape.count : p.shape.count);
        if (uint32_t(bytes_sent) >= r.payload_length + kBlockHeadLen) {
            i++;
            bytes_sent = 0;
            if (i < link->request_queue.size())
                bytes_sent = link->request_queue[i].bytes_sent;
        }
    }
    if (pieces == 0)
        return kServeRetry;
    const int sent = s->send_frames(bytes.data(), int(bytes.size()));
    if (sent < 0)
        return sent == PSOCK_NOMEM ? kErrNoMemory : kServeRetry;
    *taken = size_t(sent);
    size_t done = 0, popped = 0;
    for (size_t k = 0; k < pieces && done < size_t(sent); k++) {
        const uint32_t len = uint32_t(run[k].shape.head_len + run[k].shape.count);
        done += len;
        if (piece_taken(link, channel, link->request_queue[run[k].request - popped], run[k].shape, len) == 0) {
            link->request_queue.pop_front();
            popped++;
        }
    }
    return size_t(sent) < bytes.size() ? kServeRetry : 0;
}

// Whether the pump's order is the order on the wire: a datagram link's
// transport holds a window of data, a TCP link's kernel buffer seconds of
// it behind a capped uplink, whatever the pump chooses next.
bool order_reaches_the_wire(const PLINK* link)
{
    return link->socket && link->socket->protocol() != PSOCK_PROTO_TCP;
}

// Whether the station orders what its datagram links begin (block_serve.h).
bool deadline_order(const PLINK* link, const PCHANNEL* channel)
{
    return channel->copy_spacing_ms != 0 && order_reaches_the_wire(link);
}

// Ranks of the deadline order: a tier in the thousands, then the place
// within the tier.
constexpr uint32_t kRankTier = 1000;
constexpr uint32_t kRankBehindPlayers = 500;
// Blocks this near the writer's read-ahead limit (where every caught-up
// player reads) rank as due.
constexpr uint32_t kRankDueBand = 2;
// How far into a queue the order looks for the request to begin next.
constexpr size_t kRankLook = 64;

// The rank of a request in the deadline order; lower goes first. Tier 0: no
// copy of the block has begun on any link and no other peer's map shows it
// held, so only the station can give it to the swarm, or a caught-up
// player is about to be sent it; tier 1: a copy is under way or sent and
// no map shows it arrived yet; tier 2: a peer holds it and can pass it on. Within a tier, the block the players reach first
// (a lower window offset; a joining player needs the blocks from its start
// on at once), and last the blocks behind where any player starts, which
// no player will ever be sent.
uint32_t serve_rank(PCHANNEL* channel, const PLINK* link, const PBLKREQ& r)
{
    const uint32_t offset = r.block - channel->window_start;
    uint32_t place = offset < kPlayerStartFirst ? kRankBehindPlayers + offset
                                                : std::min<uint32_t>(offset, kRankBehindPlayers - 1);
    uint32_t tier = 0;
    const PBLOCK* slot = request_slot(channel, r);
    if (slot && slot->number == r.block && slot->copies > (r.bytes_sent > 0 ? 1u : 0u))
        tier = 1;
    chan_for_each_link(channel, [&](PLINK* l) {
        if (l != link && peer_holds(l, r.block))
            tier = 2;
        return tier < 2;
    });
    // A block a caught-up player is about to be sent ranks with what only
    // the station can give, whoever else holds it: its requester asked us,
    // and its request would wait behind the fresh blocks until it timed
    // out, up to 10 s, while the player ran dry (the swarm lab: one
    // client's next block waited 9.5 s so, its peers holding it).
    if (tier > 0 && offset + kRankDueBand >= kPlayerReadAhead && offset <= kPlayerReadAhead + kRankDueBand)
        tier = 0;
    return tier * kRankTier + place;
}

// Before a block begins on a station's datagram link, the request of the
// lowest rank among the first kRankLook moves to the head; the head's rank.
uint32_t lowest_rank_first(PLINK* link, PCHANNEL* channel)
{
    auto& q = link->request_queue;
    uint32_t best_rank = serve_rank(channel, link, q.front());
    if (q.front().bytes_sent > 0)
        return best_rank;
    size_t best = 0;
    for (size_t i = 1; i < q.size() && i < kRankLook; i++) {
        if (!head_wanted(link, channel, q[i]))
            continue;
        const uint32_t rank = serve_rank(channel, link, q[i]);
        if (rank < best_rank) {
            best_rank = rank;
            best = i;
        }
    }
    if (best != 0) {
        const PBLKREQ r = q[best];
        q.erase(q.begin() + ptrdiff_t(best));
        q.push_front(r);
    }
    return best_rank;
}

// Whether another datagram link of the station has a block of a lower rank
// under way or waiting to begin, and its transport would take a piece now:
// the uplink goes there first, one block at a time at its whole rate. Each
// link's head is its lowest-ranked request since its own last pump.
bool lower_rank_elsewhere(const PLINK* link, PCHANNEL* channel, uint32_t rank)
{
    bool found = false;
    chan_for_each_link(channel, [&](PLINK* l) {
        if (l == link || !order_reaches_the_wire(l) || l->request_queue.empty())
            return true;
        const PBLKREQ& h = l->request_queue.front();
        found = (h.bytes_sent > 0 || head_wanted(l, channel, h)) && serve_rank(channel, l, h) < rank &&
                l->socket->can_write() > 0 &&
                std::min(l->socket->max_message(), l->socket->send_room()) > kFirstPieceMinRoom;
        return !found;
    });
    return found;
}

// Whether the next piece of r, the head request of a station's datagram
// link, goes marked urgent (PSOCK_SEND_URGENT): the link's queue holds a
// block only the station can give and a player will need (r itself, or one
// waiting behind it: a block once begun is finished first), and no other
// link has a block of a lower rank under way. The reliable-UDP host sends urgent data ahead of
// its other connections' under the shared sending limit.
bool piece_urgent(PLINK* link, PCHANNEL* channel, const PBLKREQ& r)
{
    if (!deadline_order(link, channel))
        return false;
    // Only the station can give it, and a player will need it.
    auto urgent_rank = [](uint32_t rank) { return rank < kRankBehindPlayers; };
    const auto& q = link->request_queue;
    uint32_t rank = serve_rank(channel, link, r);
    for (size_t i = 1; i < q.size() && i < kRankLook; i++)
        if (q[i].bytes_sent == 0)
            rank = std::min(rank, serve_rank(channel, link, q[i]));
    if (!urgent_rank(rank))
        return false;
    bool lower = false;
    chan_for_each_link(channel, [&](PLINK* l) {
        if (l == link || !order_reaches_the_wire(l) || l->request_queue.empty())
            return true;
        const PBLKREQ& h = l->request_queue.front();
        lower = h.bytes_sent > 0 && serve_rank(channel, l, h) < rank;
        return !lower;
    });
    return !lower;
}

}  // namespace

bool link_pump_has_room(PLINK* link)
{
    if (link->socket->can_write() <= 0)
        return false;
    if (!link->send_queue.empty() || link->request_queue.empty())
        return true;
    const int room = std::min(link->socket->max_message(), link->socket->send_room());
    return room > (link->request_queue.front().bytes_sent == 0 ? kFirstPieceMinRoom : kMorePieceMinRoom);
}

// Queued messages go first; then pieces of the head requests, in order,
// until the transport takes no more or the piece budget is spent.
int link_send_pump(PLINK* link, PCHANNEL* channel)
{
    int sent_messages = 0;
    size_t piece_bytes = 0;
    for (;;) {
        if (link->send_queue.empty() && link->request_queue.empty())
            return 0;
        const int w = link->socket->can_write();
        if (w < 0)
            return kErrPeerGone;
        if (w == 0)
            return 0;
        if (!link->request_queue.empty() && link->send_queue.empty()) {
            if (deadline_order(link, channel)) {
                const uint32_t rank = lowest_rank_first(link, channel);
                const PBLKREQ& h = link->request_queue.front();
                if (h.bytes_sent == 0 && head_wanted(link, channel, h) && lower_rank_elsewhere(link, channel, rank))
                    return 0;
            }
            PBLKREQ& r = link->request_queue.front();
            if (head_wanted(link, channel, r)) {
                size_t taken = 0;
                if (link->socket->protocol() == PSOCK_PROTO_TCP) {
                    const int res = link_send_block_run(link, channel, kPumpPieceBudget - piece_bytes, &taken);
                    if (res == kServeRetry)
                        return 0;
                    if (res < 0)
                        return res;
                } else {
                    const int res = link_send_block(link, channel, r, &taken);
                    if (res == 0)
                        link->request_queue.pop_front();
                    else if (res != kServeRetry)
                        return res;
                }
                piece_bytes += taken;
                if (taken == 0 || piece_bytes >= kPumpPieceBudget)
                    return 0;
                continue;
            }
            const uint32_t b = r.block;
            link->request_queue.pop_front();
            const int res = link_queue_block(link, channel, b, 1);
            if (res < 0)
                return res;
        }
        if (link->send_queue.empty())
            return 0;
        std::vector<uint8_t> msg = std::move(link->send_queue.front());
        link->send_queue.pop_front();
        uint8_t fixed[kScrambleFixedLen];
        uint8_t* buf = fixed;
        std::unique_ptr<uint8_t[]> heap;
        if (msg.size() > sizeof fixed) {
            heap.reset(new (std::nothrow) uint8_t[msg.size()]);
            if (!heap) {
                link->send_queue.push_front(std::move(msg));
                return kErrNoMemory;
            }
            buf = heap.get();
        }
        buf[0] = msg[0];
        buf[1] = msg[1];
        peer_scramble_copy(buf + 2, msg.data() + 2, msg.size() - 2, peer_tx_mask(link));
        const int r = link->socket->send_msg(buf, int(msg.size()), 0);
        if (r <= 0) {
            link->send_queue.push_front(std::move(msg));
            if (r == PSOCK_CLOSED)
                return kErrPeerGone;
            return r == PSOCK_NOMEM ? PSOCK_NOMEM : 0;
        }
        if (++sent_messages >= kPumpMessages)
            return 0;
    }
}

void link_update_bandwidth(PLINK* link, PCHANNEL* channel)
{
    const uint32_t n = channel->ring_length;
    const uint64_t slots = n > 8 ? n - 8 : n;
    const uint32_t bps = channel->stream.bps;
    if (link->recv_rate <= bps && uint64_t(link->recv_rate) * slots <= bps / 8)
        link->recv_rate = 0;
}

void link_check_window_drift(PCHANNEL* channel)
{
    const uint32_t now = channel->now;
    if (now - channel->last_drift_check < channel->drift_check_interval_ms)
        return;
    channel->last_drift_check = now;
    bool found = false;
    uint32_t best = 0;
    chan_for_each_link(channel, [&](PLINK* l) {
        if (l->peer_window_start == 0)
            return true;
        const int32_t diff = int32_t(l->peer_window_start - channel->window_start);
        const uint32_t d = diff < 0 ? uint32_t(-int64_t(diff)) : uint32_t(diff);
        if (!found || d < best) {
            best = d;
            found = true;
        }
        return true;
    });
    if (found && best < channel->ring_length &&
        uint64_t(best) * channel->stream.block_time > channel->drift_limit_ms)
        clock_set_jumped(1);
}

// ---- Interface counters ----

int net_read_proc_dev_file(const char* path, const char* name, uint64_t* received, uint64_t* sent)
{
    FILE* f = std::fopen(path, "r");
    if (!f)
        return -1;
    char line[512];
    int r = -1;
    // Two header lines.
    for (int i = 0; i < 2; i++)
        if (!std::fgets(line, sizeof line, f)) {
            std::fclose(f);
            return -1;
        }
    while (std::fgets(line, sizeof line, f)) {
        char* colon = std::strchr(line, ':');
        if (!colon)
            continue;
        *colon = '\0';
        char* n = line;
        while (*n == ' ' || *n == '\t')
            n++;
        unsigned long long rx = 0, tx = 0, skip;
        if (std::sscanf(colon + 1, "%llu %llu %llu %llu %llu %llu %llu %llu %llu", &rx, &skip, &skip, &skip,
                        &skip, &skip, &skip, &skip, &tx) != 9)
            continue;
        if (!name || !*name || std::strcmp(n, name) == 0) {
            *received = rx;
            *sent = tx;
            r = 0;
            break;
        }
    }
    std::fclose(f);
    return r;
}

int net_read_proc_dev(const char* name, uint64_t* received, uint64_t* sent)
{
    return net_read_proc_dev_file("/proc/net/dev", name, received, sent);
}

int net_dev_rates(PCHANNEL* channel)
{
    uint64_t rx = 0, tx = 0;
    if (net_read_proc_dev(channel->interface_name, &rx, &tx) != 0)
        return -1;
    const uint32_t now = channel->now;
    if (channel->iface_time != 0 && rx > channel->iface_rx && tx > channel->iface_tx) {
        const uint32_t elapsed = now - channel->iface_time;
        if (elapsed > 0) {
            channel->iface_rx_rate = uint32_t(std::min<uint64_t>((rx - channel->iface_rx) * 8000 / elapsed, 0xFFFFFFFFu));
            channel->iface_tx_rate = uint32_t(std::min<uint64_t>((tx - channel->iface_tx) * 8000 / elapsed, 0xFFFFFFFFu));
        }
    }
    channel->iface_rx = rx;
    channel->iface_tx = tx;
    channel->iface_time = now ? now : 1;
    return 0;
}
