// Peer messages: encoders, scrambling, peer_send and peer_recv, and the
// builders that fill the messages from a link and its channel.
#include "engine/peer/peer_msg.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/settings.h"
#include "engine/window/block_ring.h"
#include "engine/peer/block_serve.h"
#include "engine/window/channel.h"
#include "engine/peer/link.h"
#include "engine/loop/read_set.h"
#include "transport/socket.h"

// ---- Peer descriptions ----

void ppeerinfo_put(uint8_t* out, const PPEERINFO& p) { std::memcpy(out, &p, kPeerEntryLen); }

// The struct's memory image is the wire form, here and in ppeerinfo_put, so reordering or resizing
// a PPEERINFO field changes the protocol. No byte order is converted on the way.
void ppeerinfo_get(const uint8_t* in, PPEERINFO& p) { std::memcpy(&p, in, kPeerEntryLen); }

// ---- Scrambling ----

namespace {

// dst[i] = src[i] ^ mask for n bytes, eight at a time (dst may be src): every
// byte of a 4 Mbit/s channel passes here once on the way in.
void xor_mask(uint8_t* dst, const uint8_t* src, size_t n, uint8_t mask)
{
    // The multiplication repeats the mask in all eight bytes: 0x5A gives 0x5A5A5A5A5A5A5A5A. No
    // byte carries into the next, since each product is at most 0xFF.
    const uint64_t wide = 0x0101010101010101ull * mask;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        // memcpy keeps the access valid at any alignment, which matters because callers pass
        // addresses two bytes into a message. The word is loaded whole before it is stored, so dst
        // equal to src works.
        std::memcpy(&w, src + i, 8);
        w ^= wide;
        std::memcpy(dst + i, &w, 8);
    }
    // The tail that does not fill a word: 13 bytes take one pass above and five here.
    for (; i < n; i++)
        dst[i] = static_cast<uint8_t>(src[i] ^ mask);
}

}  // namespace

// XOR is its own inverse, so the same call scrambles and unscrambles. The first two bytes, the
// length field, stay clear because peer_recv checks them before it removes the mask.
void peer_scramble(uint8_t* msg, size_t len, uint8_t mask)
{
    // The length test also keeps len - 2 from wrapping around to a huge count.
    if (mask == 0 || len <= 2)
        return;
    xor_mask(msg + 2, msg + 2, len - 2, mask);
}

// Unlike peer_scramble, this masks from the first byte given, so the caller steps over the length
// field itself. With mask 0 it is a plain copy.
void peer_scramble_copy(uint8_t* dst, const uint8_t* src, size_t n, uint8_t mask)
{
    xor_mask(dst, src, n, mask);
}

// The mask for sending comes from the receiver's internal port, and peer_rx_mask derives ours from
// our own internal port, so both ends reach the same value without exchanging it. The port must
// therefore be known before the first scrambled send: once a nonzero mask is cached in the link, a
// later port change has no effect.
uint8_t peer_tx_mask(PLINK* link)
{
    if (link->scramble_mode != 1)
        return 0;
    if (link->tx_mask == 0)
        link->tx_mask = settings_scramble_mask(ntohs(link->peer.internal_port));
    return uint8_t(link->tx_mask);
}

uint8_t peer_rx_mask(PLINK* link, PCHANNEL* channel)
{
    if (link->scramble_mode != 1)
        return 0;
    // Cached per channel, not per link, since every link of the channel receives under our one
    // port. Zero stands for "not computed yet".
    if (channel->rx_mask == 0)
        channel->rx_mask = settings_scramble_mask(ntohs(channel->internal_port));
    return uint8_t(channel->rx_mask);
}

// ---- Sending ----

namespace {

// Scrambles msg into a buffer and offers it to the socket. The send_msg
// result, or -23 when no buffer can be had.
int scramble_and_send(PLINK* link, const uint8_t* msg, size_t len)
{
    // Messages up to this size avoid the heap. The scrambled bytes go into a copy because
    // peer_send may have to queue the message: queued messages stay in clear and are masked when
    // they are sent, as a second masking would undo the first.
    uint8_t fixed[kScrambleFixedLen];
    uint8_t* buf = fixed;
    std::unique_ptr<uint8_t[]> heap;
    if (len > sizeof fixed) {
        heap.reset(new (std::nothrow) uint8_t[len]);
        if (!heap)
            return kErrNoMemory;
        buf = heap.get();
    }
    const uint8_t mask = peer_tx_mask(link);
    buf[0] = msg[0];
    buf[1] = msg[1];
    peer_scramble_copy(buf + 2, msg + 2, len - 2, mask);
    return link->socket->send_msg(buf, int(len), 0);
}

}  // namespace

// Returns 0 when the message was sent and also when it was only queued, so 0 does not mean that it
// has left. The caller keeps ownership of msg, as queueing copies it.
int peer_send(PLINK* link, const uint8_t* msg, size_t len)
{
    if (!link || !link->socket || len < kMsgHeadLen || len > kMaxMessageLen)
        return -1;
    // The test is "greater than", so the queue can reach limit + 1: with a limit of 10, an
    // eleventh message is still taken and the next one is refused.
    if (int32_t(link->send_queue.size()) > link->send_queue_limit)
        return kErrQueueFull;
    // Stamped before the outcome is known, so a message that is merely queued counts as a send
    // too.
    if (link->channel)
        link->last_send = link->channel->now;

    // Nothing may be offered to the socket in this state, not even the front of the queue; the
    // message just joins the back.
    if (link_block_in_progress(link)) {
        link->send_queue.emplace_back(msg, msg + len);
        return 0;
    }

    // Keep the order: with messages waiting, this one goes to the back and
    // the front one is sent in its place.
    std::vector<uint8_t> front;
    bool from_queue = false;
    // With A and B waiting and C new, the queue becomes A, B, C and A is offered. If A goes out, B
    // and C remain, so a successful call leaves the queue as long as it was. msg then points into
    // front, which has to outlive the send.
    if (!link->send_queue.empty()) {
        link->send_queue.emplace_back(msg, msg + len);
        front = std::move(link->send_queue.front());
        link->send_queue.pop_front();
        from_queue = true;
        msg = front.data();
        len = front.size();
    }

    const int r = scramble_and_send(link, msg, len);
    if (r > 0)
        return 0;
    // A message taken from the queue returns to its front, which restores the order, before the
    // error is reported.
    if (r == kErrNoMemory || r == PSOCK_NOMEM) {
        if (from_queue)
            link->send_queue.push_front(std::move(front));
        return r == PSOCK_NOMEM ? PSOCK_NOMEM : kErrNoMemory;
    }
    if (r == PSOCK_CLOSED)
        return kErrPeerGone;
    // Any other result means "not now": the message is kept and the call succeeds. In the else
    // branch the queue was empty, so the back is also the front.
    if (from_queue)
        link->send_queue.push_front(std::move(front));
    else
        link->send_queue.emplace_back(msg, msg + len);
    return 0;
}

// ---- Receiving ----

namespace {

// True when the turn's poll looked at the link's TCP descriptor and found
// nothing, and nothing was read ahead of it: no need to ask the socket again
// in this turn.
bool idle_in_turn_set(const PLINK* link)
{
    // Without a wait set the answer is false, and peer_recv asks the socket.
    const auto* set = static_cast<const PREADSET*>(link->turn_set);
    return set && link->socket->protocol() == PSOCK_PROTO_TCP && set->idle(link->socket->descriptor()) &&
           !link->socket->has_read_ahead();
}

}  // namespace

// Returns the message type (0 to 255) or a negative code. The link owns the message through
// received, and current points into the same buffer. Both are released by the next call, even if
// nothing arrives, so no handler may keep a pointer into a message beyond that.
int peer_recv(PLINK* link, PCHANNEL* channel)
{
    std::free(link->received);
    link->received = nullptr;
    link->received_length = 0;
    link->current = nullptr;
    if (idle_in_turn_set(link))
        return PSOCK_NOTHING;

    uint8_t* msg = nullptr;
    const int r = link->socket->recv_msg(&msg);
    if (r < 0) {
        std::free(msg);
        return r;
    }
    if (r == 0 || !msg) {
        std::free(msg);
        return PSOCK_CLOSED;
    }
    uint16_t field;
    std::memcpy(&field, msg, 2);
    // The length field must equal the number of bytes received. A mismatch is reported like a
    // closed connection, because the message boundaries can no longer be relied on.
    if (r < int(kMsgHeadLen) || field != r) {
        std::free(msg);
        return PSOCK_CLOSED;
    }
    // This has to come before the type is read, since byte 3 lies in the scrambled part.
    peer_scramble(msg, size_t(r), peer_rx_mask(link, channel));
    link->received = msg;
    link->received_length = r;
    link->current = msg;
    return msg[3];
}

// ---- Encoders ----

size_t peer_encode_accept(uint8_t* out, uint32_t channel_word, const uint8_t peer_id[8])
{
    // The fixed-size encoders take no capacity: out must have room for the whole message, here
    // kAcceptLen bytes.
    wire_put_head(out, kAcceptLen, 1, kMsgAccept);
    wire_put16(out + 4, kPeerProtocolVersion);
    wire_put16(out + 6, 9);
    wire_put32(out + 8, channel_word);
    std::memcpy(out + 12, peer_id, 8);
    return kAcceptLen;
}

size_t peer_encode_refusal(uint8_t* out, uint32_t reason)
{
    wire_put_head(out, kRefusalLen, 1, kMsgRefusal);
    wire_put32(out + 4, reason);
    std::memset(out + 8, 0, 4);
    return kRefusalLen;
}

namespace {

// Fills the first 38 bytes, which hello and join share: head, channel id at 4, peer entry from 8
// up to 30, zeros up to 36, then the version. f.self must not be null.
void encode_hello_head(uint8_t* out, size_t len, uint8_t type, const PeerHelloFields& f)
{
    wire_put_head(out, len, 1, type);
    wire_put32(out + 4, f.channel_id);
    ppeerinfo_put(out + 8, *f.self);
    std::memset(out + 30, 0, 6);  // relay address and padding: zero
    wire_put16(out + 36, kPeerProtocolVersion);
}

}  // namespace

size_t peer_encode_hello(uint8_t* out, const PeerHelloFields& f)
{
    encode_hello_head(out, kHelloLen, kMsgHello, f);
    std::memcpy(out + 38, f.user_id, 8);
    out[46] = f.role;
    out[47] = f.flag_byte;
    // The builder's buffer is not initialised, so without this stray stack bytes would go out.
    std::memset(out + 48, 0, 6);
    return kHelloLen;
}

size_t peer_encode_join(uint8_t* out, const PeerHelloFields& f)
{
    encode_hello_head(out, kJoinLen, kMsgJoin, f);
    std::memcpy(out + 38, SETTINGS_JOIN_VALUE.data(), SETTINGS_JOIN_VALUE.size());
    return kJoinLen;
}

// Returns 0 and writes nothing if the message does not fit. Without a header only the fixed head
// is encoded. The builders differ in start_word: stream info passes the window start, a header
// update the info's own block_start.
size_t peer_encode_stream_info(uint8_t* out, size_t cap, uint8_t type, const PSTREAMINFO& info,
                               uint32_t start_word)
{
    const size_t hl = info.header ? info.header_length : 0;
    const size_t len = kStreamInfoHeadLen + hl;
    if (len > cap || len > kMaxMessageLen)
        return 0;
    wire_put_head(out, len, 1, type);
    wire_put32(out + 4, info.stream_info_type);
    wire_put32(out + 8, info.bps);
    wire_put32(out + 12, info.block_size);
    wire_put32(out + 16, info.block_time);
    wire_put16(out + 20, info.buffer_ratio);
    wire_put16(out + 22, info.buffer_size);
    wire_put32(out + 24, start_word);
    if (hl)
        std::memcpy(out + 28, info.header, hl);
    return len;
}

size_t peer_encode_buffer_map1(uint8_t* out, size_t cap, uint32_t window_start,
                               const uint8_t* map, size_t map_len)
{
    const size_t len = kBufferMap1HeadLen + map_len;
    if (len > cap)
        return 0;
    wire_put_head(out, len, 1, kMsgBufferMap);
    wire_put32(out + 4, window_start);
    // peer_send_buffer_map packs the map straight into its place in out, and then there is nothing
    // to copy. memmove also allows a map that overlaps out.
    if (map_len && map != out + kBufferMap1HeadLen)
        std::memmove(out + kBufferMap1HeadLen, map, map_len);
    return len;
}

size_t peer_encode_buffer_map2(uint8_t* out, size_t cap, const PeerBufferMap2Fields& f,
                               const uint8_t* map, size_t map_len)
{
    const size_t len = kBufferMap2HeadLen + map_len;
    if (len > cap)
        return 0;
    wire_put_head(out, len, 2, kMsgBufferMap);
    wire_put32(out + 4, f.channel_id);
    wire_put32(out + 8, f.window_start);
    wire_put16(out + 12, 0);
    wire_put16(out + 14, f.link_count);
    wire_put32(out + 16, f.bandwidth_bits);
    wire_put32(out + 20, f.rate_bits);
    wire_put32(out + 24, f.seconds_up);
    // The observed address is copied byte for byte, not through wire_put, so it goes out in the
    // order in which it is stored.
    std::memcpy(out + 28, &f.observed_ip, 4);
    std::memcpy(out + 32, &f.observed_port, 2);
    if (map_len && map != out + kBufferMap2HeadLen)
        std::memmove(out + kBufferMap2HeadLen, map, map_len);
    return len;
}

size_t peer_encode_request_map(uint8_t* out, size_t cap, uint32_t base, uint32_t window_start,
                               const uint8_t* bits, size_t bits_len)
{
    const size_t len = kRequestMapHeadLen + bits_len;
    if (len > cap)
        return 0;
    wire_put_head(out, len, 1, kMsgRequestMap);
    wire_put32(out + 4, base);
    wire_put32(out + 8, window_start);
    if (bits_len && bits != out + kRequestMapHeadLen)
        std::memmove(out + kRequestMapHeadLen, bits, bits_len);
    return len;
}

// ---- Builders ----

namespace {

// This peer as announced in hello and join.
PPEERINFO self_info(PCHANNEL* channel)
{
    PPEERINFO self{};
    std::memcpy(self.peer_id, channel->local->peer_id, 8);
    self.external_ip = channel->public_ip;
    self.external_port = channel->public_port;
    self.internal_ip = channel->internal_ip;
    self.internal_port = channel->internal_port;
    self.link_type = htons(uint16_t(channel->local->nat_type & 0xFFFF));
    return self;
}

// Bits 8 to 15 of the flags: 0x2000, which hello_fields also tests for the role, shows here as
// 0x20.
uint8_t local_flag_byte(PCHANNEL* channel) { return uint8_t((channel->local->flags >> 8) & 0xFF); }

// The result keeps the pointer self, so the caller's PPEERINFO must live until the message is
// encoded. In the role choice the first match wins: role 1, then a cache node, then the 0x2000
// flag.
PeerHelloFields hello_fields(PCHANNEL* channel, const PPEERINFO* self)
{
    PeerHelloFields f{};
    f.channel_id = channel->channel_id;
    f.self = self;
    std::memcpy(f.user_id, channel->local->user_id, 8);
    if (channel->role == 1)
        f.role = 1;
    else if (channel->cache_node)
        f.role = 5;
    else if (channel->local->flags & 0x2000)
        f.role = 6;
    else
        f.role = 2;
    f.flag_byte = local_flag_byte(channel);
    return f;
}

size_t channel_link_count(PCHANNEL* channel)
{
    size_t n = 0;
    chan_for_each_link(channel, [&](PLINK*) { n++; return true; });
    return n;
}

}  // namespace

// link->channel must be set here, although peer_send itself copes with a link that has none.
int peer_send_accept(PLINK* link, uint32_t channel_word)
{
    uint8_t m[kAcceptLen];
    peer_encode_accept(m, channel_word, link->channel->local->peer_id);
    return peer_send(link, m, sizeof m);
}

int peer_send_refusal(PLINK* link, uint32_t reason)
{
    uint8_t m[kRefusalLen];
    peer_encode_refusal(m, reason);
    return peer_send(link, m, sizeof m);
}

int peer_send_hello(PLINK* link, PCHANNEL* channel)
{
    const PPEERINFO self = self_info(channel);
    uint8_t m[kHelloLen];
    peer_encode_hello(m, hello_fields(channel, &self));
    return peer_send(link, m, sizeof m);
}

int peer_send_join(PLINK* link, PCHANNEL* channel)
{
    const PPEERINFO self = self_info(channel);
    uint8_t m[kJoinLen];
    peer_encode_join(m, hello_fields(channel, &self));
    return peer_send(link, m, sizeof m);
}

int peer_send_peer_list(PLINK* link, PCHANNEL* channel, int max_entries)
{
    if (max_entries < 0)
        max_entries = 0;
    // Caps the count so that the finished list stays within kMaxMessageLen, which peer_send
    // enforces.
    max_entries = std::min(max_entries, int((kMaxMessageLen - kPeerListHeadLen) / kPeerEntryLen));
    std::vector<uint8_t> m(kPeerListHeadLen + size_t(max_entries) * kPeerEntryLen, 0);
    wire_put32(m.data() + 4, channel->channel_id);
    int n = 0;
    chan_for_each_link(channel, [&](PLINK* other) {
        if (n >= max_entries)
            return false;
        // Leaves out the receiver itself, inactive links and peers whose external address is
        // unknown.
        if (other == link || !other->active || other->peer.external_ip == 0)
            return true;
        ppeerinfo_put(m.data() + kPeerListHeadLen + size_t(n) * kPeerEntryLen, other->peer);
        n++;
        return true;
    });
    // The head is written last because the length depends on the entries found. With none, the
    // list is still sent, holding just its head.
    const size_t len = kPeerListHeadLen + size_t(n) * kPeerEntryLen;
    wire_put_head(m.data(), len, 1, kMsgPeerList);
    return peer_send(link, m.data(), len);
}

int peer_send_stream_info(PLINK* link, PCHANNEL* channel)
{
    const PSTREAMINFO& s = channel->stream;
    // No header yet, an oversized one or no memory all return 0: the message is skipped and the
    // link carries on.
    if (!s.header)
        return 0;
    const size_t len = kStreamInfoHeadLen + s.header_length;
    if (len > kMaxMessageLen)
        return 0;
    std::unique_ptr<uint8_t[]> m(new (std::nothrow) uint8_t[len]);
    if (!m)
        return 0;
    peer_encode_stream_info(m.get(), len, kMsgStreamInfo, s, channel->window_start);
    return peer_send(link, m.get(), len);
}

int peer_send_header_update(PLINK* link, PCHANNEL* channel, const PSTREAMINFO* info)
{
    if (!info || !info->header)
        return 0;
    const size_t len = kStreamInfoHeadLen + info->header_length;
    if (len > kMaxMessageLen)
        return 0;
    std::unique_ptr<uint8_t[]> m(new (std::nothrow) uint8_t[len]);
    if (!m)
        return 0;
    peer_encode_stream_info(m.get(), len, kMsgHeaderUpdate, *info, info->block_start);
    return peer_send(link, m.get(), len);
}

void peer_broadcast_header_update(PCHANNEL* channel, PLINK* skip, const PSTREAMINFO* info)
{
    // Send results are ignored, so one failing link does not keep the update from the others. A
    // null skip leaves nobody out.
    chan_for_each_link(channel, [&](PLINK* l) {
        if (l != skip && l->kind != kLinkListening)
            peer_send_header_update(l, channel, info);
        return true;
    });
}

int peer_send_buffer_map(PLINK* link, PCHANNEL* channel)
{
    const uint32_t n = channel->ring_length;
    if (channel->window_start == 0 || n == 0 || !channel->status)
        return 0;
    uint8_t m[kMapMessageLen];
    // The peer's version picks one of three forms: format 2 above kGateMapFormat2, format 1 with a
    // byte map below kGateFlagByte, and format 1 with a 2-bit map between them. The room tests ask
    // for a full byte per block in each case.
    if (link->peer_version > kGateMapFormat2) {
        if (kBufferMap2HeadLen + n > sizeof m)
            return 0;
        PeerBufferMap2Fields f{};
        f.channel_id = channel->channel_id;
        f.window_start = channel->window_start;
        f.link_count = uint16_t(channel_link_count(channel));
        f.bandwidth_bits = channel->local->upload_bandwidth * 8u;
        f.rate_bits = channel->upload_rate * 8u;
        // Milliseconds to whole seconds: 90,500 becomes 90.
        f.seconds_up = (channel->now - channel->channel_start_time) / 1000u;
        // Only a datagram link whose peer has another public address than ours is told its
        // observed address; otherwise both fields stay zero.
        if (link->socket && link->socket->protocol() == PSOCK_PROTO_RUDP &&
            link->peer.external_ip != channel->public_ip) {
            uint32_t ip = 0;
            uint16_t port = 0;
            if (link_observed_address(link, &ip, &port) == 0) {
                f.observed_ip = ip;
                f.observed_port = port;
            }
        }
        const size_t map_len =
            size_t(peer_map_pack_2bit(channel->status, channel->ring_offset, m + kBufferMap2HeadLen, n));
        const size_t len = peer_encode_buffer_map2(m, sizeof m, f, m + kBufferMap2HeadLen, map_len);
        return peer_send(link, m, len);
    }
    if (kBufferMap1HeadLen + n > sizeof m)
        return 0;
    size_t map_len;
    if (link->peer_version < kGateFlagByte)
        map_len = size_t(peer_map_pack_bytes(channel->status, channel->ring_offset, m + kBufferMap1HeadLen, n));
    else
        map_len = size_t(peer_map_pack_2bit(channel->status, channel->ring_offset, m + kBufferMap1HeadLen, n));
    const size_t len = peer_encode_buffer_map1(m, sizeof m, channel->window_start, m + kBufferMap1HeadLen, map_len);
    return peer_send(link, m, len);
}

int peer_send_status_query(PLINK* link)
{
    uint8_t m[kStatusQueryLen];
    wire_put_head(m, sizeof m, 1, kMsgStatusQuery);
    return peer_send(link, m, sizeof m);
}

int peer_send_status(PLINK* link, PCHANNEL* channel)
{
    // Zeroed first because bytes 14 and 15 are not set below.
    uint8_t m[kStatusReplyLen] = {};
    wire_put_head(m, sizeof m, 1, kMsgStatusReply);
    wire_put32(m + 4, channel->channel_id);
    wire_put16(m + 8, channel->local->protocol_version);
    wire_put16(m + 10, kPeerProtocolVersion);
    wire_put16(m + 12, uint16_t(channel_link_count(channel)));
    wire_put32(m + 16, channel->upload_rate);
    wire_put32(m + 20, channel->download_rate);
    // Totals are sent in units of 64 KiB, so 10 MiB becomes 160. The rates and bandwidths here go
    // out as stored, while format 2 buffer maps multiply them by 8.
    wire_put32(m + 24, uint32_t(channel->sent_total / 65536));
    wire_put32(m + 28, uint32_t(channel->received_total / 65536));
    wire_put32(m + 32, channel->local->upload_bandwidth);
    wire_put32(m + 36, channel->local->download_bandwidth);
    uint32_t level;
    if (channel->role == 1)
        level = uint32_t(chan_station_level(channel));
    else
        level = channel->status ? std::min<uint32_t>(channel->fill, 100) : 0;
    wire_put32(m + 40, level);
    return peer_send(link, m, sizeof m);
}

int peer_send_request_map(PLINK* link, PCHANNEL* channel)
{
    const uint32_t n = channel->ring_length;
    if (n == 0 || link->request_map.size() < n)
        return 0;
    uint8_t m[kMapMessageLen];
    // Rounded up to whole bytes: 100 blocks need 13.
    const size_t bits_len = (n + 7) / 8;
    if (kRequestMapHeadLen + bits_len > sizeof m)
        return 0;
    peer_map_pack_bits(link->request_map.data(), 0, m + kRequestMapHeadLen, n);
    const size_t len = peer_encode_request_map(m, sizeof m, link->assign_base, channel->window_start,
                                               m + kRequestMapHeadLen, bits_len);
    // The first request starts the receive-rate measurement: the time and the byte total at this
    // moment become its baseline, and later requests leave them alone.
    if (!link->recv_rate_started) {
        link->recv_rate_started = 1;
        link->recv_rate_time = channel->now;
        link->received_mark = link->received_total;
    }
    return peer_send(link, m, len);
}

// Counts filled blocks, stopping at 100 even if the ring is longer. peer_send_status reports the
// result as the level when the role is 1.
int chan_station_level(PCHANNEL* channel)
{
    const uint32_t n = channel->ring_length;
    if (n == 0 || !channel->status || !channel->blocks)
        return 0;
    // The ring_length blocks that end just before next_cut_block, counted
    // only where they lie inside the window.
    const uint32_t first = channel->next_cut_block - n;
    int level = 0;
    for (uint32_t i = 0; i < n && level < 100; i++) {
        const uint32_t b = first + i;
        // Unsigned subtraction lets one test reject both sides. With a window start of 1000, 100
        // blocks and next_cut_block 1080, the loop covers 980 to 1079: blocks 980 to 999 wrap to
        // huge offsets and are skipped, the rest give 0 to 79.
        const uint32_t off = b - channel->window_start;
        if (off >= n)
            continue;
        // Offset 0 sits at ring_offset, not at slot 0: with 100 slots and ring_offset 30, offset
        // 80 is slot 10.
        const uint32_t slot = (off + channel->ring_offset) % n;
        // The limit is strict: a payload of exactly 10,000 does not count.
        if ((channel->status[slot] & 0x80) && channel->blocks[slot].payload_length > 10000)
            level++;
    }
    return level;
}
