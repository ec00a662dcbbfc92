// Reliable UDP: the wire format and the host that runs it over one UDP
// socket.
//
// A datagram is an 8-byte header (u16 peer id, u8 command count, u8
// connection tag, u32 sent time) followed by up to 32 commands, each with a
// 12-byte header (u8 type, u8 channel, u16 length, u32 reliable sequence
// number, u8 flags, 3 zero bytes).  Every multi-byte field is big-endian.
//
// The host keeps a fixed table of peer slots, the queues of each connection,
// the round-trip estimate and congestion window of each connection, and runs
// the service pass that sends, receives, retransmits and reports events.
// Hosts take no locks: PHOST (transport/rudp_socket.h) serialises socket
// operations, and all hosts of a process are serviced from one thread at a
// time (the service time is process-wide).
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <vector>

// ---- Wire constants --------------------------------------------------------

enum : uint8_t {
    RUDP_CMD_ACKNOWLEDGE = 1,
    RUDP_CMD_CONNECT = 2,
    RUDP_CMD_VERIFY_CONNECT = 3,
    RUDP_CMD_DISCONNECT = 4,
    RUDP_CMD_PING = 5,
    RUDP_CMD_SEND_RELIABLE = 6,
    RUDP_CMD_SEND_UNRELIABLE = 7,
    RUDP_CMD_SEND_FRAGMENT = 8,
    RUDP_CMD_BANDWIDTH_LIMIT = 9,
    RUDP_CMD_THROTTLE_CONFIGURE = 10,
    RUDP_CMD_RELAYED_CONNECT = 11,
    RUDP_CMD_RELAY_REQUEST = 12,
    RUDP_CMD_CLOCK_SYNC = 13,
};

constexpr int RUDP_HEADER_SIZE = 8;
constexpr int RUDP_CMD_HEADER_SIZE = 12;
constexpr int RUDP_MAX_DATAGRAM = 4096;
constexpr int RUDP_MAX_COMMANDS = 32;
constexpr int RUDP_MAX_COMMAND_SIZE = 68;    // relay request, the longest
constexpr int RUDP_MAX_BUFFERS = 65;         // header + 2 per command
constexpr uint16_t RUDP_NO_PEER = 0xFFFF;
constexpr uint8_t RUDP_CONTROL_CHANNEL = 0xFF;
constexpr uint8_t RUDP_FLAG_ACKNOWLEDGE = 0x01;

constexpr uint32_t RUDP_DEFAULT_MTU = 1320;
constexpr uint32_t RUDP_MIN_MTU = 576;
constexpr uint32_t RUDP_MAX_MTU = 4096;
constexpr uint32_t RUDP_MIN_WINDOW = 6144;
constexpr uint32_t RUDP_MAX_WINDOW = 49152;
constexpr uint32_t RUDP_WINDOW_STEP_BANDWIDTH = 65536;
constexpr uint32_t RUDP_START_THRESHOLD = 98304;
constexpr uint32_t RUDP_THROTTLE_INTERVAL = 5000;
constexpr uint32_t RUDP_THROTTLE_ACCELERATION = 2;
constexpr uint32_t RUDP_THROTTLE_DECELERATION = 2;
constexpr uint32_t RUDP_START_RTT = 300;
constexpr uint32_t RUDP_PING_INTERVAL = 15000;
constexpr uint32_t RUDP_TIME_OVERFLOW = 86400000;  // a larger difference is negative
constexpr uint32_t RUDP_MAX_CHANNELS = 255;

// Limits on what a peer may make this host hold.
constexpr uint32_t RUDP_MAX_PACKET = 65535;           // largest reassembled packet
constexpr uint32_t RUDP_MAX_FRAGMENTS = 128;          // 65,535 / (576 - 40) rounded up, with slack
constexpr uint32_t RUDP_RELIABLE_WINDOW = 8192;       // accepted ahead of the last delivered number
constexpr uint32_t RUDP_MAX_HELD_BYTES = 256u << 10;   // incoming data held per peer
constexpr size_t RUDP_MAX_UNRELIABLE_HELD = 64;       // unreliable commands held per channel
constexpr int RUDP_MAX_RECEIVES_PER_PASS = 256;

// Limits this host keeps as a sender, so that a receiver that holds at most
// RUDP_MAX_HELD_BYTES never has to refuse data in its window: the sequence
// span in flight past the oldest unacknowledged command (whole packet
// lengths) stays at or below RUDP_SEND_SPAN, which leaves room for one such
// span received but not yet read, one span past a gap and one largest packet
// (2 x 98,304 + 65,535 < 262,144), and also below the 262,144-byte receive
// buffer of every host.
constexpr uint32_t RUDP_SEND_SPAN = 96u << 10;
// What a peer sending urgent data may hold queued ahead of the shared
// limit, in MTUs: enough that it does not run dry between two pumps while
// it has the whole uplink.
constexpr uint32_t RUDP_URGENT_ROOM_MTUS = 8;
// The paced send pass serves peers with urgent data first: a peer counts as
// such when one of its first RUDP_URGENT_LOOK queued commands is urgent.
// While other peers have data waiting, urgent data takes at most
// RUDP_URGENT_SHARE parts of RUDP_URGENT_SHARE + 1 of the paced bytes once
// its credit of RUDP_URGENT_CREDIT bytes is spent.
constexpr int RUDP_URGENT_LOOK = 16;
constexpr uint32_t RUDP_URGENT_SHARE = 3;
constexpr int64_t RUDP_URGENT_CREDIT = 24 << 10;
// Retransmission timing once a connection has a round-trip sample: the
// time-out never goes below RUDP_MIN_RTO_US, and its doubling stops at twice
// the estimate or RUDP_MAX_BACKOFF_MS, whichever is longer.
constexpr uint32_t RUDP_MIN_RTO_US = 2000;
constexpr uint32_t RUDP_MAX_BACKOFF_MS = 200;
// A command sent before one already acknowledged is presumed lost once it
// has waited that one's round trip and a reordering allowance, a quarter of
// the smoothed round trip to begin with: on a path that reorders more, a
// short allowance resends needlessly, and behind a capped uplink those
// resends take a share of it.  While the shared limit holds data back the
// allowance follows the reordering the acknowledgements show, up to the
// whole round trip (RUDP_REORDER_MAX_QUARTERS); while it does not, a
// needless resend costs the uplink nothing and a longer allowance would
// only hold the span longer at every loss.  The limit holds data back only
// once it has left its start: in the start its rate is twice the delivery,
// and data that waits for its tokens waits for the bucket's burst, not for
// the uplink.  Counted then, the allowance grows on a lossy path, more
// losses are found by time-out, each scan of them a cut of the congestion
// window, and a whole channel's one connection moved too little for its
// client to gather the stretch its player begins with.  The measurements:
// docs/transports.md, "Why each rule".
constexpr uint32_t RUDP_REORDER_MAX_QUARTERS = 4;
constexpr uint32_t RUDP_REORDER_PERSIST = 16;
// A connected peer is dropped only after this long without an
// acknowledgement, whatever its time-outs.
constexpr uint32_t RUDP_SILENCE_DROP_MS = 10000;

// Peer states.
enum : int {
    RUDP_STATE_FREE = 0,
    RUDP_STATE_CONNECTING = 1,
    RUDP_STATE_ACK_CONNECT = 2,
    RUDP_STATE_CONNECTED = 3,
    RUDP_STATE_DISCONNECTING = 4,
    RUDP_STATE_ACK_DISCONNECT = 5,
    RUDP_STATE_ZOMBIE = 6,
};

// Peer flags.
enum : int {
    RUDP_PEER_NEW = 0x10,   // newly connected, not yet accepted
    RUDP_PEER_HELD = 0x20,  // held by a socket
};

// Packet flags.  An urgent packet (reliable data that the sender's uplink
// alone can give, such as a station's first copy of a fresh block) goes
// ahead of other peers' data in the paced send pass.
enum : uint32_t { RUDP_PACKET_RELIABLE = 1, RUDP_PACKET_URGENT = 2 };

// Event types.
enum : int { RUDP_EVENT_NONE = 0, RUDP_EVENT_CONNECT = 1, RUDP_EVENT_DISCONNECT = 2, RUDP_EVENT_RECEIVE = 3 };

// ---- Records ---------------------------------------------------------------

struct RUDP_HOST;
class SendPacer;  // transport/send_pacer.h

// One packet, shared by every command that carries part of it.  The data is
// malloc'd: a packet handed to a receiver can give its data away.
struct RUDP_PACKET {
    int refs = 0;
    uint32_t flags = 0;
    uint8_t *data = nullptr;
    uint32_t length = 0;
};

// One command to send.
struct RUDP_OUTCMD {
    uint32_t reliable_seq = 0;
    uint32_t unreliable_seq = 0;
    uint32_t sent_time = 0;
    uint32_t previous_sent_time = 0;  // of the send before the last; 0 before a resend
    uint32_t timeout = 0;
    uint32_t timeout_limit = 0;  // 0 until the first send
    uint32_t retries = 0;        // expiries so far
    uint64_t sent_us = 0;        // transport clock in microseconds at the last send
    bool presumed_lost = false;  // a command sent well after it was acknowledged first
    uint32_t resends = 0;        // times it went again after being found lost
    uint8_t resend_cause = 0;    // for the trace: 1 time-out, 2 overtaken, 3 behind a delivered send
    // The sent time of the last send presumed lost by reordering (causes 2
    // and 3), 0 when none: an acknowledgement that echoes it shows that the
    // resend was needless.
    uint32_t presumed_lost_time = 0;
    uint64_t send_serial = 0;    // the peer's count of reliable sends at the last send
    uint32_t data_offset = 0;
    uint32_t data_length = 0;
    uint8_t cmd[RUDP_MAX_COMMAND_SIZE] = {};
    uint16_t cmd_length = 0;     // header and fields, without the data
    RUDP_PACKET *packet = nullptr;
};

// One received reliable or unreliable command held for delivery.
struct RUDP_INCMD {
    uint32_t reliable_seq = 0;
    uint32_t unreliable_seq = 0;
    uint32_t fragment_count = 0;     // 0: not fragmented
    uint32_t fragments_missing = 0;
    std::vector<uint8_t> fragment_bits;
    RUDP_PACKET *packet = nullptr;
};

// One acknowledgement to send.
struct RUDP_ACK {
    uint32_t sent_time = 0;
    uint8_t channel = 0;
    uint8_t type = 0;                // the acknowledged command's type
    uint32_t reliable_seq = 0;
};

struct RUDP_CHANNEL {
    uint32_t out_reliable = 0;
    uint32_t out_unreliable = 0;
    uint32_t in_reliable = 0;        // last delivered reliable number
    uint32_t in_unreliable = 0;      // last delivered unreliable number
    std::map<uint32_t, RUDP_INCMD> reliable;    // by reliable number
    std::map<uint32_t, RUDP_INCMD> unreliable;  // by unreliable number
};

// One data command sent at least once, in first-send order, while it is in
// the span that the receiver may have to hold (see RUDP_SEND_SPAN).
struct RUDP_SPAN_ENTRY {
    uint8_t channel = 0;
    uint32_t reliable_seq = 0;
    uint32_t bytes = 0;              // the whole packet for a first fragment, else 0
    bool acknowledged = false;
};

struct RUDP_PEER {
    RUDP_HOST *host = nullptr;
    uint16_t outgoing_peer_id = RUDP_NO_PEER;
    uint16_t incoming_peer_id = 0;
    uint32_t connect_tag = 0;        // only the low byte goes on the wire
    uint32_t ip = 0;                 // network order
    uint16_t port = 0;               // network order
    uint32_t observed_ip = 0;        // network order
    uint16_t observed_port = 0;      // network order
    int state = RUDP_STATE_FREE;
    int flags = 0;
    std::vector<RUDP_CHANNEL> channels;
    uint32_t incoming_bandwidth = 0;
    uint32_t outgoing_bandwidth = 0;
    uint32_t bytes_received = 0;
    uint32_t bytes_sent = 0;
    uint32_t connect_time = 0;
    uint32_t last_send_time = 0;
    uint32_t last_receive_time = 0;
    // The last new source port seen from the peer's address, and when a
    // ping went there to let it prove itself (see rudp_host_handle_datagram).
    uint16_t probe_port = 0;         // network order
    uint32_t probe_time = 0;
    uint32_t next_timeout = 0;
    uint32_t rtt = RUDP_START_RTT;
    uint32_t rtt_variance = 0;
    // The estimate the retransmission timer runs on, in microseconds, from
    // the first acknowledgement on (rtt_sampled).
    bool rtt_sampled = false;
    uint32_t srtt_us = 0;
    uint32_t rttvar_us = 0;
    uint32_t throttle_interval = RUDP_THROTTLE_INTERVAL;
    uint32_t throttle_acceleration = RUDP_THROTTLE_ACCELERATION;
    uint32_t throttle_deceleration = RUDP_THROTTLE_DECELERATION;
    uint16_t mtu = RUDP_DEFAULT_MTU;
    uint32_t window = RUDP_MAX_WINDOW;
    uint32_t cwnd = RUDP_MAX_WINDOW;
    uint32_t ssthresh = RUDP_START_THRESHOLD;
    uint32_t reliable_in_transit = 0;
    uint32_t reliable_queued = 0;
    uint32_t control_seq = 0;
    uint32_t held_bytes = 0;         // incoming data held in the channels
    uint32_t relay_ip = 0;           // where a relay request goes (network order)
    uint16_t relay_port = 0;
    // Loss by overtaking: every reliable send takes the next serial; the
    // latest send that an acknowledgement proved delivered, and its round
    // trip.  A command sent before it that stays unacknowledged for that
    // round trip and a reordering allowance is presumed lost.
    uint64_t send_serial = 0;
    uint64_t delivered_serial = 0;
    uint64_t delivered_rtt_us = 0;
    // When a loss found without a time-out last cut the congestion window
    // (transport clock, microseconds).
    uint64_t last_loss_cut_us = 0;
    // The reordering allowance is this many quarters of the smoothed round
    // trip (1 to RUDP_REORDER_MAX_QUARTERS).  It grows by one, at most once
    // a round trip, when an acknowledgement shows that a send presumed lost
    // by reordering had arrived while data waited for the shared limit
    // (the needless resend took the uplink from data), and shrinks by one
    // after RUDP_REORDER_PERSIST such presumed losses with none of that.
    uint32_t reorder_quarters = 1;
    uint64_t reorder_raised_us = 0;
    uint32_t reorder_quiet = 0;
    // Resends of commands presumed lost by reordering, and those of them an
    // acknowledgement showed needless.
    uint64_t presumed_resends = 0;
    uint64_t needless_resends = 0;
    std::deque<RUDP_ACK> acks;
    std::deque<RUDP_SPAN_ENTRY> span;
    uint32_t span_bytes = 0;         // sum of span[].bytes
    bool urgent_last = false;        // the last packet queued was urgent
    // Set when a first send waited for the span (cleared when one passes):
    // while it is, every resend of data goes out twice, in two datagrams.
    bool span_pinned = false;
    // Resends whose second copy goes in the peer's next datagram (channel,
    // reliable number).
    std::deque<std::pair<uint8_t, uint32_t>> second_copies;
    std::list<RUDP_OUTCMD> sent_reliable;
    std::list<RUDP_OUTCMD> sent_unreliable;
    std::list<RUDP_OUTCMD> queued_reliable;
    std::list<RUDP_OUTCMD> queued_unreliable;
};

struct RUDP_EVENT {
    int type = RUDP_EVENT_NONE;
    RUDP_PEER *peer = nullptr;
    uint8_t channel = 0;
    RUDP_PACKET *packet = nullptr;
};

struct RUDP_HOST {
    int socket = -1;
    // Until this service time every datagram waits for room in the socket's
    // send buffer (set when a send would block): a datagram the socket
    // refuses is lost though its commands count as sent, and behind a
    // slow uplink that was a third of all sends.
    uint32_t check_room_until = 0;
    bool room_checked = false;       // a refused send was seen since the host started
    uint64_t refused_sends = 0;      // datagrams the socket refused (each one lost)
    uint32_t bound_ip = 0;           // network order
    uint16_t bound_port = 0;         // network order
    uint32_t public_ip = 0;
    uint16_t public_port = 0;
    uint32_t incoming_bandwidth = 0;
    uint32_t outgoing_bandwidth = 0;
    uint32_t rate_epoch = 0;
    bool rate_started = false;
    uint32_t mtu = RUDP_DEFAULT_MTU;
    std::vector<RUDP_PEER> peers;
    size_t last_served = 0;
    // Slots whose state is not FREE: with none, the service passes scan no
    // slot (nothing to send, dispatch or accept).
    int slots_in_use = 0;
    // The indices of those slots, in order; rebuilt after a slot is taken or
    // freed (live_stale), so that the send passes visit only live slots.
    std::vector<uint32_t> live;
    bool live_stale = true;
    std::vector<uint32_t> send_order;  // send_outgoing's visiting order
    uint64_t datagrams_begun = 0;       // datagrams begun for a peer (sent or not)
    // The owner's wait found no datagram on the socket (rudp_host_note_wait):
    // the service passes read nothing until a wait finds one.
    bool wait_found_quiet = false;
    // Channels whose incoming data is kept for a reader; data on the others is
    // acknowledged and dropped.  All by default; PHOST keeps only channel 1.
    uint64_t kept_channels[4] = {~0ull, ~0ull, ~0ull, ~0ull};
    // The datagram under construction.
    uint8_t header[RUDP_HEADER_SIZE] = {};
    uint8_t commands[RUDP_MAX_COMMANDS][RUDP_MAX_COMMAND_SIZE] = {};
    int command_count = 0;
    iovec buffers[RUDP_MAX_BUFFERS] = {};
    int buffer_count = 0;
    uint32_t packet_size = 0;
    // The last datagram received.
    uint32_t receive_ip = 0;
    uint16_t receive_port = 0;
    uint8_t receive_data[RUDP_MAX_DATAGRAM] = {};
    int receive_length = 0;
    // Events found while handling a datagram, reported after it.
    std::deque<RUDP_EVENT> pending_events;
    // Set while handling a datagram when it acknowledged a command in flight
    // (one sent and not yet acknowledged, with the echoed send time).
    bool acked_in_flight = false;
    // Whether a relay request from the sender (origin) to a connected peer
    // (target) is forwarded.  The owner that knows its links on every
    // transport sets it; without it the sender must hold a connected slot of
    // this host at that address.  Addresses in network order.
    bool (*relay_allowed)(void *context, uint32_t origin_ip, uint16_t origin_port, uint32_t target_ip,
                          uint16_t target_port) = nullptr;
    void *relay_allowed_context = nullptr;
    // The sending limit this host shares with the other datagram hosts of
    // its owner (null: none).  It gates reliable data only (first sends and
    // resends); acknowledgements and control commands are never held.  The
    // peers with urgent data queued send first (see RUDP_URGENT_SHARE), then
    // the peers take turns at the first datagram of a send pass.
    SendPacer *pacer = nullptr;
    size_t send_turn = 0;
    int64_t urgent_credit = RUDP_URGENT_CREDIT;  // see RUDP_URGENT_SHARE
    bool paced_ok = true;            // data may join the datagram under construction
    // When data last waited for the shared limit's tokens while the limit
    // held the uplink (past its start).
    uint64_t paced_hold_us = 0;
    bool carries_data = false;       // the datagram under construction holds data
    uint32_t counted_bytes = 0;      // its reliable commands with their data
    uint32_t resent_bytes = 0;       // of those, data sent before
};

// ---- Host interface --------------------------------------------------------

int rudp_initialize();
// bound: the address to bind (port 0 picks one); public_addr may be null.
RUDP_HOST *rudp_host_create(const sockaddr_in *bound, const sockaddr_in *public_addr, int peer_count);
void rudp_host_destroy(RUDP_HOST *host);
RUDP_PEER *rudp_host_connect(RUDP_HOST *host, const sockaddr_in *addr, int channel_count);
RUDP_PEER *rudp_host_connect_via(RUDP_HOST *host, const sockaddr_in *target, int channel_count,
                                 const sockaddr_in *relay);
RUDP_PEER *rudp_host_accept(RUDP_HOST *host);
// The indices of the slots not FREE, in order (valid until a slot is taken
// or freed).
const std::vector<uint32_t> &rudp_host_live_slots(RUDP_HOST *host);
// 0 queued, -1 refused.  On 0 the peer holds a reference to the packet; a
// packet with no reference left after the call is the caller's to destroy.
int rudp_peer_send(RUDP_PEER *peer, uint8_t channel, RUDP_PACKET *packet);
// The next deliverable packet of the channel, taken (the caller destroys it);
// null when none.
RUDP_PACKET *rudp_peer_receive(RUDP_PEER *peer, uint8_t channel);
// True when a packet of the channel is deliverable now (nothing is taken).
bool rudp_peer_has_deliverable(RUDP_PEER *peer, uint8_t channel);
// Whether a packet fits the window and what the shared limit lets the peer
// hold queued unsent: the larger of 2 MTUs and the limit's tokens, while the
// peer's last queued packet was urgent RUDP_URGENT_ROOM_MTUS MTUs.
bool rudp_peer_can_queue(const RUDP_PEER *peer);
uint32_t rudp_peer_send_room(const RUDP_PEER *peer);
// With a pacer that holds data back, a peer keeps at most the larger of 2
// MTUs and the pacer's tokens queued unsent in the host; what is past that
// waits with the sender.  Both calls above include this rule.
void rudp_peer_disconnect(RUDP_PEER *peer);
void rudp_host_flush(RUDP_HOST *host);
int rudp_host_service(RUDP_HOST *host, RUDP_EVENT *event, uint32_t timeout_ms);
// Tells the host what the owner's wait (a poll holding the host's socket)
// found on its socket: without a datagram the service passes that follow do
// not ask the socket until a wait finds one (a datagram that arrives in the
// meantime keeps a level-triggered wait from sleeping).
void rudp_host_note_wait(RUDP_HOST *host, bool readable);
// Handles one received datagram as if it had arrived from ip:port (network
// order).  The service pass feeds every datagram through this.
void rudp_host_handle_datagram(RUDP_HOST *host, uint32_t ip, uint16_t port, const uint8_t *data, int length);
// Keeps incoming data only on the given channel (others are dropped).
void rudp_host_keep_only_channel(RUDP_HOST *host, uint8_t channel);

RUDP_PACKET *rudp_packet_create(const void *data, uint32_t length, uint32_t flags);
struct RUDP_PIECE {
    const void *data;
    uint32_t length;
};
RUDP_PACKET *rudp_packet_create_gather(const RUDP_PIECE *pieces, int count, uint32_t flags);
void rudp_packet_destroy(RUDP_PACKET *packet);

// ---- Platform layer --------------------------------------------------------

// The transport clock: CLOCK_MONOTONIC milliseconds modulo 2^32.  The sent
// time it stamps is only echoed by the peer, so no agreement is needed.
uint32_t rudp_time_get();
// Wall-clock milliseconds modulo 2^32, for the clock-sync replies.
uint32_t rudp_clock_ms();
// The service time shared by every host of the process.
uint32_t rudp_service_time();
// The transport clock in microseconds (CLOCK_MONOTONIC; with a replaced
// clock, its milliseconds times 1,000).
uint64_t rudp_time_us();
// Replaces the transport clock (null restores CLOCK_MONOTONIC).  For tests.
using RUDP_TIME_SOURCE = uint32_t (*)();
void rudp_set_time_source(RUDP_TIME_SOURCE source);

int rudp_socket_create(const sockaddr_in *addr);
int rudp_socket_send(int socket, uint32_t ip, uint16_t port, const iovec *buffers, int count);
// Bytes received, 0 when nothing waits, -1 on error or when the datagram did
// not fit the buffer (it is then consumed and lost).
int rudp_socket_receive(int socket, uint32_t *ip, uint16_t *port, uint8_t *buffer, int size);
enum : int { RUDP_WAIT_READ = 1, RUDP_WAIT_WRITE = 2 };
int rudp_socket_wait(int socket, int *conditions, uint32_t timeout_ms);
void rudp_socket_close(int socket);

// Signed distance a - b under the wrap rule (a difference of 86,400,000 or
// more counts as negative).
int64_t rudp_time_diff(uint32_t a, uint32_t b);
