// Test harness for peer links: channel contexts for a station and a client,
// a loop turn like the run loops make, and a raw TCP "scripted peer" that
// speaks the peer protocol from hand-written bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/list.h"
#include "base/settings.h"
#include "engine/window/block_ring.h"
#include "engine/peer/block_serve.h"
#include "engine/peer/candidates.h"
#include "engine/window/channel.h"
#include "engine/peer/link.h"
#include "engine/peer/link_dispatch.h"
#include "engine/peer/peer_msg.h"
#include "engine/play/player.h"
#include "transport/rudp_socket.h"
#include "transport/socket.h"

namespace links_test {

inline uint32_t ip_of(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// One peer of the test: its PLOCAL and channel context.
struct Peer {
    std::unique_ptr<PLOCAL> local{new PLOCAL()};
    PCHANNEL* ch = nullptr;
    PLINK* listener = nullptr;
    PLINK* udp_listener = nullptr;
    std::unique_ptr<PHOST> host;  // reliable-UDP host, when the test opens one
    uint16_t port = 0;  // host order

    Peer() = default;
    Peer(const Peer&) = delete;
    ~Peer() { teardown(); }

    void teardown()
    {
        if (!ch)
            return;
        while (void* l = list_pop(&ch->links, nullptr, LIST_FRONT))
            link_free(static_cast<PLINK*>(l));
        link_free(listener);
        listener = nullptr;
        link_free(udp_listener);
        udp_listener = nullptr;
        if (host) {
            host->close();
            host.reset();
            ch->rudp_host = nullptr;
        }
        chan_free_candidates(&ch->candidates);
        while (void* e = list_pop(&ch->dropped_peers, nullptr, LIST_FRONT))
            std::free(e);
        blk_ring_free(ch);
        std::free(ch->stream.header);
        ch->stream.header = nullptr;
        std::free(ch->pending_stream.header);
        ch->pending_stream.header = nullptr;
        delete ch->senders;
        ch->senders = nullptr;
        delete ch->segment_starts;
        ch->segment_starts = nullptr;
        ch = nullptr;
    }
};

// Fills the parts of a channel context that the links read.
inline void init_peer(Peer& p, uint32_t role, uint8_t id_byte, uint32_t channel_id)
{
    PLOCAL* local = p.local.get();
    for (int i = 0; i < 8; i++) {
        local->peer_id[i] = uint8_t(id_byte + i);
        local->user_id[i] = uint8_t(0xA0 + i);
    }
    local->protocol_version = 655;
    local->public_ip = ip_of("127.0.0.1");
    local->local_ip = ip_of("127.0.0.1");
    local->nat_type = 0x13;
    local->flags = role == kRoleOrigin ? uint32_t(kLocalOrigin) : 0u;
    PCHANNEL* ch = &local->channel;
    *ch = PCHANNEL{};
    ch->local = local;
    ch->role = role;
    list_init(&ch->links);
    list_init(&ch->dropped_peers);
    list_init(&ch->candidates);
    list_init(&ch->priority_candidates);
    list_init(&ch->parked);
    list_init(&ch->players);
    ch->media_sequence = -1;
    ch->channel_id = channel_id;
    ch->public_ip = local->public_ip;
    ch->internal_ip = local->local_ip;
    ch->max_links = 50;
    ch->peer_list_ms = 60000;
    ch->status_query_ms = 60000;
    ch->candidate_limit = 150;
    ch->candidate_lifetime_ms = 60000;
    ch->dropped_hold_ms = 40000;
    ch->map_spacing_fast = 2;
    ch->map_spacing_slow = 1;
    ch->first_map_delay = 10;
    ch->drift_check_interval_ms = 100000;
    ch->drift_limit_ms = 15000;
    if (role == kRoleClient) {
        ch->senders = new std::map<uint32_t, std::string>();
        ch->segment_starts = new std::map<uint32_t, int32_t>();
    }
    ch->now = clock_now();
    p.ch = ch;
}

// Opens the TCP listener on a free port of 127.0.0.1 and announces it.
inline bool listen_peer(Peer& p, PLINK_HANDLER handler)
{
    p.listener = link_listen_tcp(p.ch, "127.0.0.1", 0, 1);
    if (!p.listener)
        return false;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (p.listener->socket->local_address(reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    p.port = ntohs(a.sin_port);
    p.listener->handler = handler;
    p.ch->internal_port = a.sin_port;
    p.ch->public_port = a.sin_port;
    p.local->public_port = p.port;
    p.local->local_port = p.port;
    return true;
}

// Opens the peer's reliable-UDP host on the same port number as its TCP
// listener, with a listening link on it.
inline bool listen_peer_udp(Peer& p, PLINK_HANDLER handler)
{
    p.host = std::make_unique<PHOST>();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip_of("127.0.0.1");
    a.sin_port = htons(p.port);
    if (p.host->open(reinterpret_cast<sockaddr*>(&a), sizeof a, 16) != 0)
        return false;
    p.ch->rudp_host = p.host.get();
    p.udp_listener = link_listen_udp(p.ch, "127.0.0.1", p.port, 1);
    if (!p.udp_listener)
        return false;
    p.udp_listener->handler = handler;
    return true;
}

// A block message as the cutter makes it (length field in host order).
inline uint8_t* make_block(uint32_t number, const std::vector<uint8_t>& payload)
{
    auto* m = static_cast<uint8_t*>(std::malloc(13 + payload.size()));
    const uint16_t len = uint16_t(std::min<size_t>(13 + payload.size(), 0xFFFF));
    std::memcpy(m, &len, 2);
    m[2] = 1;
    m[3] = 61;
    wire_put32(m + 4, number);
    wire_put32(m + 8, uint32_t(payload.size()));
    m[12] = 0;
    if (!payload.empty())
        std::memcpy(m + 13, payload.data(), payload.size());
    return m;
}

inline std::vector<uint8_t> payload_for(uint32_t number, size_t size)
{
    std::vector<uint8_t> v(size);
    uint32_t x = number * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return v;
}

// Station ring: a 112-slot window starting at `start`, with a stream header.
inline void station_ring(Peer& p, uint32_t start, uint32_t block_time = 500)
{
    PCHANNEL* ch = p.ch;
    ch->stream.stream_info_type = kStreamTs;
    ch->stream.bps = 1000000;
    ch->stream.block_size = 60000;
    ch->stream.block_time = block_time;
    ch->stream.buffer_ratio = 100;
    ch->stream.buffer_size = 112;
    ch->stream.block_start = start;
    static const uint8_t kHeader[28] = {0, 0, 0, 188, 0, 0x0F, 0x42, 0x40, 0, 0, 0, 0x1B, 0, 0, 0, 0x0F,
                                        0, 0, 0x01, 0, 0, 0, 0x01, 0x01, 0, 0, 0x01, 0};
    ch->stream.header = static_cast<uint8_t*>(std::malloc(sizeof kHeader));
    std::memcpy(ch->stream.header, kHeader, sizeof kHeader);
    ch->stream.header_length = sizeof kHeader;
    blk_ring_init(ch);
    ch->next_cut_block = start + 107;
    ch->channel_start_time = ch->now;
}

// The dial description of a listening peer.
inline PPEERINFO dial_info(const Peer& p)
{
    PPEERINFO d{};
    std::memcpy(d.peer_id, p.local->peer_id, 8);
    d.external_ip = ip_of("127.0.0.1");
    d.external_port = htons(p.port);
    d.internal_ip = ip_of("127.0.0.1");
    d.internal_port = htons(p.port);
    return d;
}

// One loop turn as the run loops make it: one poll over the TCP links, then
// the handlers (repeated while the socket has more), listener, send pumps;
// negative results free the link.
inline void turn(Peer& p)
{
    PCHANNEL* ch = p.ch;
    ch->now = clock_now();
    if (ch->rudp_host)
        ch->rudp_host->service(0);
    PREADSET set;
    chan_for_each_link(ch, [&](PLINK* l) {
        if (l->socket->protocol() == PSOCK_PROTO_TCP)
            set.add(l->socket->descriptor());
        return true;
    });
    set.wait(0);
    for (PLISTNODE* n = ch->links.first; n;) {
        PLISTNODE* next = n->next;
        auto* l = static_cast<PLINK*>(n->data);
        int r = l->handler(l, ch, &set);
        if (link_drains_on_receive(l, set.readable(l->socket->descriptor()))) {
            for (int i = 0; i < 64 && r == 0 && !link_nothing_to_read(l); i++)
                r = l->handler(l, ch, &set);
        }
        if (r >= 0)
            r = link_send_pump(l, ch);
        if (r < 0) {
            list_remove(&ch->links, n);
            if (ch->role == kRoleClient)
                link_release(l, ch);
            else
                link_free(l);
        }
        n = next;
    }
    if (p.listener)
        p.listener->handler(p.listener, ch, nullptr);
    if (p.udp_listener)
        p.udp_listener->handler(p.udp_listener, ch, nullptr);
    if (ch->rudp_host)
        ch->rudp_host->service(0);
}

template <typename Cond>
bool run_until(Peer& a, Peer& b, Cond cond, int max_turns = 20000)
{
    for (int i = 0; i < max_turns; i++) {
        turn(a);
        turn(b);
        if (cond())
            return true;
        ::poll(nullptr, 0, i < 100 ? 0 : 1);
    }
    return cond();
}

inline PLINK* first_link(Peer& p)
{
    return p.ch->links.first ? static_cast<PLINK*>(p.ch->links.first->data) : nullptr;
}

// ---- The scripted peer: a raw TCP socket ----

struct RawPeer {
    int fd = -1;
    ~RawPeer()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool connect_to(uint16_t port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = ip_of("127.0.0.1");
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool send_bytes(const std::vector<uint8_t>& b)
    {
        return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
    }
    // Sends a plain message scrambled with mask (bytes 2.. XORed).
    bool send_scrambled(std::vector<uint8_t> m, uint8_t mask)
    {
        for (size_t i = 2; i < m.size(); i++)
            m[i] ^= mask;
        return send_bytes(m);
    }
    bool readable(int ms)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    // Reads one frame (as on the wire), or an empty vector on time-out/close.
    template <typename Pump>
    std::vector<uint8_t> recv_frame(Pump pump, int max_turns = 3000)
    {
        std::vector<uint8_t> out;
        auto read_exact = [&](uint8_t* dst, size_t n) {
            size_t got = 0;
            for (int i = 0; got < n && i < max_turns; i++) {
                pump();
                if (!readable(1))
                    continue;
                const ssize_t r = ::recv(fd, dst + got, n - got, 0);
                if (r <= 0)
                    return false;
                got += size_t(r);
            }
            return got == n;
        };
        uint8_t head[2];
        if (!read_exact(head, 2))
            return out;
        const size_t len = size_t(head[0]) << 8 | head[1];
        out.resize(len);
        out[0] = head[0];
        out[1] = head[1];
        if (len > 2 && !read_exact(out.data() + 2, len - 2))
            out.clear();
        return out;
    }
    // True when the other side closed the connection (EOF) within the turns.
    template <typename Pump>
    bool closed_by_peer(Pump pump, int max_turns = 3000)
    {
        for (int i = 0; i < max_turns; i++) {
            pump();
            if (!readable(1))
                continue;
            uint8_t b[4096];
            const ssize_t r = ::recv(fd, b, sizeof b, 0);
            if (r <= 0)
                return true;
        }
        return false;
    }
};

inline std::vector<uint8_t> unscramble(std::vector<uint8_t> m, uint8_t mask)
{
    for (size_t i = 2; i < m.size(); i++)
        m[i] ^= mask;
    return m;
}

}  // namespace links_test

namespace links_test {

// A socket that records what is sent and hands out queued messages.
class FakeSocket : public PSOCKET {
public:
    std::vector<std::vector<uint8_t>> sent;   // as given to the transport (scrambled)
    std::vector<int> sent_flags;              // the flags each of them was sent with
    std::deque<std::vector<uint8_t>> inbox;   // frames to deliver (length field big-endian)
    std::deque<int> send_results;             // forced results of send_msg/send_gather
    int writable = 1;
    int room = 1440;
    int recv_override = 1;                    // set <= 0 to return that code from recv_msg

    int close() override { return 0; }
    int can_write() override { return writable; }
    int can_read() override { return inbox.empty() ? 0 : 1; }
    int send_msg(const void* msg, int len, int flags) override
    {
        if (!send_results.empty()) {
            const int r = send_results.front();
            send_results.pop_front();
            if (r <= 0)
                return r;
        }
        const auto* p = static_cast<const uint8_t*>(msg);
        sent.emplace_back(p, p + len);
        sent_flags.push_back(flags);
        return len;
    }
    int send_gather(const PSOCKET_PIECE* pieces, int count, int flags) override
    {
        std::vector<uint8_t> all;
        for (int i = 0; i < count; i++) {
            const auto* p = static_cast<const uint8_t*>(pieces[i].data);
            all.insert(all.end(), p, p + pieces[i].length);
        }
        return send_msg(all.data(), int(all.size()), flags);
    }
    // A run of frames goes through send_msg frame by frame: the bytes of
    // the frames taken before the first refused one.
    int send_frames(const void* data, int len) override
    {
        const auto* p = static_cast<const uint8_t*>(data);
        int taken = 0;
        while (taken < len) {
            const int frame = p[taken] << 8 | p[taken + 1];
            if (send_msg(p + taken, frame, 0) <= 0)
                break;
            taken += frame;
        }
        return taken;
    }
    int recv_msg(uint8_t** msg) override
    {
        if (recv_override <= 0)
            return recv_override;
        if (inbox.empty())
            return PSOCK_NOTHING;
        std::vector<uint8_t> f = std::move(inbox.front());
        inbox.pop_front();
        auto* m = static_cast<uint8_t*>(std::malloc(f.size() ? f.size() : 1));
        std::memcpy(m, f.data(), f.size());
        if (f.size() >= 2) {
            const uint16_t host = uint16_t(f[0] << 8 | f[1]);
            std::memcpy(m, &host, 2);
        }
        *msg = m;
        return int(f.size());
    }
    int poll_connected() override { return 1; }
    int protocol() override { return proto; }
    int max_message() override { return 1440; }
    int send_room() override { return room; }
    int proto = PSOCK_PROTO_TCP;              // what the link takes the socket for
};

// A link on a fake socket, attached to the peer's channel.
inline PLINK* fake_link(Peer& p, FakeSocket** out, uint32_t kind = kLinkAccepted, uint16_t peer_port = 40001)
{
    auto* s = new FakeSocket();
    PPEERINFO info{};
    info.peer_id[0] = 0x77;
    info.external_ip = ip_of("127.0.0.2");
    info.external_port = htons(peer_port);
    info.internal_ip = ip_of("127.0.0.2");
    info.internal_port = htons(peer_port);
    PLINK* l = link_new(s, &info, kind, 1, p.ch);
    link_attach(p.ch, l);
    *out = s;
    return l;
}

inline uint8_t mask_for(uint16_t port_host) { return settings_scramble_mask(port_host); }

}  // namespace links_test
