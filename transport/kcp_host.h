// KCPHost: the one UDP socket that carries every KCP conversation of a
// channel context.  It stamps each datagram with a CRC-32, routes received
// datagrams to their conversation, accepts new conversations that open with
// the open message, pumps the KCP engines of all its conversations every
// 10 ms, closes conversations that have been silent for 10 s, and answers
// the 16-byte rendezvous frames that let two peers behind NAT reach each
// other through a third one.
//
// PSOCKET_KCP: the PSOCKET for one conversation.  Each peer message travels
// as one KCP message behind a two-byte inner header.
//
// Datagram on the KCP socket:
//   0  u32 CRC-32 (zlib crc32, initial 0) of bytes 4.., little-endian
//   4  one KCP datagram (transport/kcp_engine.h), at most 1,350 bytes
// Inner message (the payload of one KCP message):
//   0  u8 1
//   1  u8 type: 0 open, 1 close, 2 data
//   2  data only: one whole peer message, its length word big-endian
// Rendezvous frame (16 bytes, no CRC):
//   0  u32 tag, little-endian (request / reply, base/settings.h)
//   4  u8 1, u8 4
//   6  IPv4 address, network order: request the target, reply the requester
//  10  u16 port of that address, network order
//  12  u32 the tag again
//
// Conversations are told apart by their id together with the peer's
// address and port: a datagram counts for a conversation only when it comes
// from that conversation's peer.  Time is CLOCK_MONOTONIC milliseconds
// (clock_mono_ms), never the engine clock, which may step.
//
// Only the thread that owns the channel context touches a KCPHost and its
// sockets; no lock is taken.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "transport/kcp_engine.h"
#include "transport/rudp_socket.h"
#include "transport/socket.h"

class PSOCKET_KCP;

constexpr int KCP_HOST_RECV_BUFFER = 2048;
constexpr int KCP_SCRATCH = 2048;
constexpr int KCP_CRC_BYTES = 4;
constexpr int KCP_RENDEZVOUS_BYTES = 16;
constexpr uint8_t KCP_INNER_VERSION = 1;
constexpr uint8_t KCP_INNER_OPEN = 0;
constexpr uint8_t KCP_INNER_CLOSE = 1;
constexpr uint8_t KCP_INNER_DATA = 2;
// The datagram that opens a conversation: CRC, one push header, {1, 0}.
constexpr int KCP_OPEN_DATAGRAM = KCP_CRC_BYTES + KCP_OVERHEAD + 2;
// Largest peer message one send takes (the inner header fills the scratch).
constexpr int KCP_MAX_SEND = KCP_SCRATCH - 2;
// max_message and send_room of a KCP socket: always one segment.
constexpr int KCP_MAX_MESSAGE = 1300;
constexpr uint32_t KCP_PUMP_MS = 10;          // engines are updated at most this often
constexpr uint32_t KCP_SILENCE_MS = 10000;    // a conversation silent longer is closed
constexpr int KCP_INTERVAL_MS = 10;
constexpr int KCP_FAST_RESEND = 2;
// The host looks for time-outs at every service call, so an RTO is the
// smoothed round trip plus its variation (at least one interval), down to
// this floor: on a fast path a lost segment goes again within milliseconds.
constexpr int KCP_MIN_RTO_MS = 10;
// A lost segment goes again after one RTO this many times before its RTO
// grows: a segment lost a few times in a row on a lossy path then costs a
// few RTOs, not their growing sum.
constexpr uint32_t KCP_STEADY_RESENDS = 4;
// The RTO covers the largest round trip seen over the last one to two
// spans of this length, so that a peer's held acknowledgements (a literal
// KCP peer acknowledges only at its 40 ms flush) do not read as losses.
constexpr uint32_t KCP_RTO_PEAK_SPAN_MS = 1000;
// A peer that told a window of 0 is asked again after this long (then
// longer each time): its one window update may have been lost.
constexpr uint32_t KCP_ZERO_WINDOW_PROBE_MS = 200;
constexpr uint32_t KCP_LINK_STATUS = 0x11223344u;
constexpr uint32_t KCP_LISTENER_CONV = 1;     // the listening socket's id; never registered
// Bounds that keep a flood from taking the engine thread or its memory.
constexpr int KCP_RECV_PER_SERVICE = 256;     // datagrams read per service call
constexpr int KCP_PENDING_MAX = 32;           // accepted conversations not yet taken
constexpr int KCP_RENDEZVOUS_PER_SECOND = 32; // rendezvous frames sent per second
constexpr uint32_t KCP_RENDEZVOUS_RESEND_MS = 1000;
// Receive and send buffer asked for on the host's socket (bytes).
constexpr int KCP_SOCKET_BUFFER = 2 * 1024 * 1024;
// Datagrams refused by the socket are held up to this many bytes.
constexpr size_t KCP_BACKLOG_BYTES = 1024 * 1024;

// PSOCKET_KCP states.
enum : int {
    KCP_STATE_NEW = 0,
    KCP_STATE_CONNECTING = 1,
    KCP_STATE_ESTABLISHED = 2,
    KCP_STATE_CLOSED = 3,
};

// A conversation's key: its id and its peer's IPv4 address and port (both
// network order).  Ordered by id first, so that accept hands out ids in
// increasing order.
struct KCP_CONV_KEY {
    uint32_t conv;
    uint32_t ip;
    uint16_t port;
    auto operator<=>(const KCP_CONV_KEY &) const = default;
};

class KCPHost : public PHOST {
public:
    KCPHost();
    // Deletes the pending conversations that no one took; detaches the
    // others (their links still own and close them).
    ~KCPHost() override;

    // Nothing to count: the counters stay 0.  0.
    int count_peer_states() override;
    // A non-blocking IPv4 UDP socket bound to addr (the peer count is
    // ignored).  0; -1 no socket; -2 its flags cannot be read; -3 set; -4
    // the bind fails (the socket is closed again).
    int open(const sockaddr *addr, socklen_t len, int peer_count) override;
    // The pump (at most every 10 ms) and the receive loop.  `now` is
    // clock_mono_ms() truncated to 32 bits.  0.
    int service(uint32_t now) override;
    // service(clock_mono_ms()).
    int pump();
    // Closes the socket.  0.
    int close() override;
    // Milliseconds from `now` (clock_mono_ms truncated) until the host has
    // work without a datagram arriving: the next pump while a conversation
    // lives, or the earliest flush or resend as KCP's check computes it; -1
    // when nothing is due (no conversation).
    int64_t due_in(uint32_t now) const;
    // The UDP socket (-1 before open), e.g. for a run loop's poll set.
    int descriptor() const { return sock; }
    // What the run loop's wait (a poll holding the socket) found on it:
    // without a datagram the service calls until the next wait do not ask
    // the socket (one that arrives meanwhile keeps the wait from sleeping).
    void note_wait(bool readable) { wait_found_quiet = !readable; }
    bool wait_found_quiet = false;
    // The port the socket is bound to, host order (0 before open).
    uint16_t local_port() const;

    // Registry of conversations (used by PSOCKET_KCP).
    std::map<KCP_CONV_KEY, PSOCKET_KCP *> conversations;
    std::map<KCP_CONV_KEY, PSOCKET_KCP *> pending;
    // Every socket opened on this host (listeners included), so that a host
    // destroyed first leaves none of them pointing at it.
    std::set<PSOCKET_KCP *> attached;
    uint32_t last_pump = 0;
    int sock = -1;
    uint8_t recv_buffer[KCP_HOST_RECV_BUFFER] = {};

    // Sends one datagram from the host's socket; errors are ignored.  A
    // datagram the socket refuses (its send buffer full) waits in the
    // backlog, and while any waits every later one queues behind it, so
    // that the order stays; the backlog is sent first at every service call.
    void send_to(const void *data, size_t len, const sockaddr_in &to);
    // Sends what the backlog holds until the socket refuses again; true
    // when it is empty.
    bool drain_backlog();
    bool backlogged() const { return !backlog.empty(); }
    // Datagrams the socket refused, and those never sent (the backlog was
    // full, or the socket failed otherwise).
    uint64_t refused_sends = 0;
    uint64_t lost_sends = 0;
    // Rendezvous frames go out only within the per-second budget and only
    // to addresses a peer may ask for (see kcp_host.cpp).  true when sent.
    bool send_rendezvous(const void *data, size_t len, const sockaddr_in &to, const sockaddr_in &asked_by,
                         uint32_t now);
    // A conversation id not used by any conversation of this host (never 0
    // or the listener's 1), from the system's random source.
    uint32_t fresh_conv();
    // Removes every map entry that names s.
    void forget(PSOCKET_KCP *s);
    // Handles one received datagram (the receive loop calls it for each);
    // the conversation it fed, or null.
    PSOCKET_KCP *input_datagram(const uint8_t *data, int len, const sockaddr_in &from, uint32_t now);

private:
    struct HeldDatagram {
        std::vector<uint8_t> data;
        sockaddr_in to;
    };
    std::deque<HeldDatagram> backlog;
    size_t backlog_bytes = 0;
    size_t flush_turn = 0;
    void handle_rendezvous(const uint8_t *frame, const sockaddr_in &from, uint32_t now);
    uint32_t budget_start = 0;
    int budget_used = 0;
};

// Builds a 16-byte rendezvous frame.
void kcp_rendezvous_frame(uint8_t out[KCP_RENDEZVOUS_BYTES], uint32_t tag, uint32_t ip_net, uint16_t port_net);
// Puts the CRC-32 of data[4..len) little-endian into data[0..4).
void kcp_crc_stamp(uint8_t *data, size_t len);
// True when data[0..4) holds the CRC-32 of data[4..len) (len >= 4).
bool kcp_crc_check(const uint8_t *data, size_t len);

class PSOCKET_KCP : public PSOCKET {
public:
    PSOCKET_KCP();
    // Releases the control block; leaves the host's maps.
    ~PSOCKET_KCP() override;

    // Takes the KCPHost (null or another kind of host: null).  Conversation
    // id = the given one, or a fresh random one when 0; state 0; a new
    // control block with this system's parameters.  Returns the socket.
    PSOCKET *open(PHOST *host, int family, int type, uint32_t conversation) override;
    int bind(const sockaddr *addr, socklen_t len) override;
    int listen(int backlog) override;
    // The pending conversation with the lowest id, or null; fills the
    // peer's address when asked.
    PSOCKET *accept(sockaddr *addr, socklen_t *len) override;
    // State 1; registers the conversation (a new id when the old one is
    // taken for that peer); queues the open message.  0, -1 bad address.
    int connect(const sockaddr *addr, socklen_t len) override;
    // A rendezvous request naming the target goes to the relay (again every
    // second until established), then connect(target).
    int connect_via(const sockaddr *target, socklen_t target_len,
                    const sockaddr *relay, socklen_t relay_len) override;
    // Queues the close message, flushes at once and leaves the host.  0.
    int close() override;
    int peer_address(sockaddr *addr, socklen_t *len) override;
    // The host socket's bound address.
    int local_address(sockaddr *addr, socklen_t *len) override;
    // KCP reports none: 0 with a zero address.
    int observed_address(sockaddr *addr, socklen_t *len) override;
    int shutdown(int how) override;
    // 1 while at most twice the send window of segments wait; -1 once gone.
    int can_write() override;
    // 1 when a complete message waits.
    int can_read() override;
    // State 3: -13; not established: -1; longer than 2,046 bytes or more
    // than twice the send window waiting: -1; else the length, and the
    // message leaves at once when the window admits it.  The engine's dead
    // state (a segment sent many times) ends nothing: only silence or a close
    // does.
    int send_raw(const void *data, int len, int flags) override;
    int send_msg(const void *msg, int len, int flags) override;
    int send_gather(const PSOCKET_PIECE *pieces, int count, int flags) override;
    // Data: the length with a new buffer (length word in host order); -12
    // nothing complete; 0 closed by the peer or silent; -14 a data message
    // too short.  A message too large for the scratch is dropped and counted
    // (oversized_dropped), and the next one is read.
    int recv_msg(uint8_t **msg) override;
    // 1 established, 0 connecting, -1 new or closed.
    int poll_connected() override;
    int recv_raw(void *buf, int size, int flags) override;
    int protocol() override;
    uint32_t link_status() override;
    // -1: the run loop pumps the host instead of waiting on it.
    int descriptor() override;
    void wait(int ms) override;
    void sleep_us(long long us) override;
    int max_message() override;
    int send_room() override;

    // The KCP output callback: CRC prefix, then to the peer.
    static int output(const uint8_t *buf, int len, KCPCB *kcp, void *user);

    KCPHost *kcp_host = nullptr;
    KCPCB *engine = nullptr;
    uint32_t conv = 0;
    uint32_t last_heard = 0;
    bool has_peer = false;
    sockaddr_in peer_addr{};
    int state = KCP_STATE_NEW;
    bool closed_locally = false;
    bool has_relay = false;
    sockaddr_in relay_addr{};
    uint32_t last_request = 0;
    bool flush_due = false;          // fed in this receive loop, flushed after it
    uint32_t oversized_dropped = 0;  // received messages too large to deliver
    uint8_t scratch[KCP_SCRATCH] = {};

    KCP_CONV_KEY key() const { return {conv, peer_addr.sin_addr.s_addr, peer_addr.sin_port}; }
};
