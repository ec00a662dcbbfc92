// The records that carry the whole state of the streaming engine:
//
//   PPEERINFO   the 28-byte description of a peer (a wire layout as well);
//   PSTREAMINFO the stream parameters of a channel (current and pending);
//   PBLOCK      one slot of the block ring (engine/window/block_ring.h);
//   PCHANNEL    the channel context: links, candidates, ring and window,
//               players, the station's input queues, counters, tuning and
//               the flags through which the loops stop;
//   PLOCAL      the local-peer record, one per process.
//
// Addresses and ports in these records are IPv4 values in network byte order
// unless a field says otherwise. Times are 32-bit engine-clock milliseconds
// (clock_now) unless a field says seconds; they wrap and are compared only by
// their differences.
//
// The engine thread owns PCHANNEL and everything it points to. Only the
// station's byte queues (each under its own mutex, base/mutex.h),
// PLOCAL.console_mutex and the flags of type PFLAG / PATOMIC are touched by
// other threads.
//
// The channel context owns everything a channel holds, so its set-up and
// teardown call up out of the window room (engine/window): the candidate
// lists (engine/peer/candidates.h), the players (player_free_all,
// engine/play/player.h) and the process-wide DNS cache request
// (engine/services/service_request.h).
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/buffer.h"
#include "base/list.h"
#include "base/mutex.h"

struct PLOCAL;
struct PLINK;       // engine/peer/link.h
struct PPLAYER;     // engine/play/player.h
struct PCANDIDATE;  // engine/peer/candidates.h
struct PREQUEST;    // engine/services/service_request.h
struct PCDNFETCH;   // CDN fetcher state
class PHOST;        // transport/rudp_socket.h
class KCPHost;      // the KCP host
class SendPacer;    // transport/send_pacer.h
class PSOCKET;      // transport/socket.h

// ---------------------------------------------------------------------------
// Small helpers that let the plain records below stay copyable: the client
// keeps a copy of the previous channel's context (channel_snapshot).

// A value shared between threads that the loops poll (quit, stopped,
// source_ready, ...). Reads and writes look like a plain integer; copying the
// record copies the value.
template <typename T>
struct PATOMIC {
  std::atomic<T> v{};
  PATOMIC() = default;
  PATOMIC(T x) : v(x) {}  // NOLINT: implicit on purpose
  PATOMIC(const PATOMIC& o) : v(o.v.load()) {}
  PATOMIC& operator=(const PATOMIC& o) {
    v.store(o.v.load());
    return *this;
  }
  PATOMIC& operator=(T x) {
    v.store(x);
    return *this;
  }
  operator T() const { return v.load(); }  // NOLINT: implicit on purpose
  T load() const { return v.load(); }
  void store(T x) { v.store(x); }
};
using PFLAG = PATOMIC<int32_t>;


// ---------------------------------------------------------------------------
// PPEERINFO: 28 bytes, no gaps; travels unchanged in hello messages (bytes
// 8..35) and peer lists. The record is packed: read multi-byte fields by value
// (uint32_t ip = p.external_ip), never through a pointer or reference to the
// member (that includes std::min, std::max and gtest's EXPECT_EQ).

// Link type / NAT word bits (the low nibble of PLOCAL.nat_type).
enum : uint16_t {
  kLinkTypeRudp = 0x0001,     // reachable over reliable UDP
  kLinkTypeTcpOnly = 0x0002,  // TCP only
  kLinkTypeKcp = 0x0004,      // reachable over KCP
};

#pragma pack(push, 1)
struct PPEERINFO {
  uint8_t peer_id[8];      // opaque 8-byte id
  uint32_t external_ip;    // public IPv4 (network order)
  uint16_t external_port;  // public port (network order)
  uint32_t internal_ip;    // local IPv4 (network order)
  uint16_t internal_port;  // local port (network order)
  uint16_t link_type;      // NAT and transport word, big-endian
  uint32_t relay_ip;       // relay through which the peer is reached (network order)
  uint16_t relay_port;     // relay port (network order)
};
#pragma pack(pop)
static_assert(sizeof(PPEERINFO) == 28, "PPEERINFO is a 28-byte wire layout");
static_assert(offsetof(PPEERINFO, external_ip) == 8);
static_assert(offsetof(PPEERINFO, internal_ip) == 14);
static_assert(offsetof(PPEERINFO, link_type) == 20);
static_assert(offsetof(PPEERINFO, relay_ip) == 22);
static_assert(offsetof(PPEERINFO, relay_port) == 26);

// The link type word in host order, and setting it from a host-order value.
inline uint16_t peerinfo_link_type(const PPEERINFO& p) { return ntohs(p.link_type); }
inline void peerinfo_set_link_type(PPEERINFO& p, uint16_t host_order) {
  p.link_type = htons(host_order);
}

// ---------------------------------------------------------------------------
// PSTREAMINFO: the stream parameters. Copied whole when a pending header
// becomes current; `header` is owned by the record that holds it.

enum : uint32_t {
  kStreamAsf1 = 1,
  kStreamAsf2 = 2,
  kStreamRm1 = 3,
  kStreamRm2 = 4,
  kStreamOther = 7,  // MPEG audio or other
  kStreamTs = 11,
  kStreamPs = 12,
  kStreamRaw = 13,   // raw stream with a stored header
};

// One segment offered in HLS playlists: its blocks [first, end), its media
// sequence number (never given to another segment) and the discontinuity
// tags up to and including the one before it.
struct PHLSENTRY {
  uint32_t first = 0;
  uint32_t end = 0;
  uint32_t sequence = 0;
  uint32_t discontinuities = 0;
  uint32_t discontinuity = 0;  // 1: a discontinuity tag comes before it
};

inline constexpr uint32_t kHlsListSize = 64;

// The numbering of HLS playlists, kept beside the segment table
// (blk_hls_update) and read by the playlist writer.
struct PHLSLIST {
  PHLSENTRY entries[kHlsListSize] = {};
  uint32_t count = 0;
  uint32_t next_sequence = 0;
  uint32_t discontinuities = 0;   // tags given out so far
  uint32_t have_last = 0;         // 1 once a segment was offered
  uint32_t last_first = 0;        // the last segment offered
  uint32_t last_end = 0;
  uint32_t switch_armed = 0;      // a stream-header switch is announced
  uint32_t switch_block = 0;      // its first block
  uint32_t target = 0;            // target duration (s); 0 until first listed
  uint32_t target_raised = 0;     // raises logged so far
  uint32_t have_front = 0;        // 1 once a playlist listed a segment
  uint32_t front = 0;             // media sequence of the oldest segment
                                  // listed last: never listed again below it
};

struct PSTREAMINFO {
  uint32_t stream_info_type = 0;  // kStream*
  uint32_t bps = 0;               // bit rate, bits per second
  uint32_t block_size = 0;        // nominal payload bytes of one block
  uint32_t block_time = 0;        // ms per block; 0 while the stream is unknown
  uint16_t buffer_ratio = 0;      // percent (100 by default)
  uint16_t buffer_size = 0;       // ring length in blocks (112 by default)
  uint32_t block_start = 0;       // first block this record applies to
  uint32_t header_length = 0;     // bytes in `header`
  uint8_t* header = nullptr;      // stream header payload (malloc'ed, owned)
  uint32_t packet_size = 0;       // ASF data packet size
  int32_t video_stream = 0;       // source state (FFmpeg source)
  int32_t audio_stream = 0;
  uint32_t source_progress_time = 0;
  uint32_t source_error_flag = 0;
  char source_error_text[256] = {};
  char source_fps_text[256] = {};
};

// ---------------------------------------------------------------------------
// PBLOCK: one ring slot (engine/window/block_ring.h has the operations).

struct PBLOCK {
  uint32_t number = 0;           // block number (set when payload arrives; on parking)
  uint32_t payload_length = 0;   // whole payload length; 0 empty slot or empty block
  uint32_t received_offset = 0;  // payload offset of the last continuation stored
  uint8_t* stored = nullptr;     // the block message (malloc'ed, owned), or the
                                 // partial buffer while fragments arrive
  uint32_t stored_size = 0;      // bytes allocated at `stored`: 13 + payload_length
                                 // for a partial buffer. Every continuation copy
                                 // must stay within it.
  // A station's record of the copies it sends to peers (block_serve.cpp).
  uint32_t copies = 0;           // copies begun
  uint32_t copy_began_ms = 0;    // engine time the last one began
  uint32_t copies_sent = 0;      // copies whose last piece the transport took
  bool copy_arrived = false;     // a peer's buffer map has shown the block held,
  uint32_t copy_arrived_ms = 0;  // first at this engine time
};

// Slot status bits (PCHANNEL.status).
enum : uint8_t {
  kBlkHeld = 0x80,          // the whole block is in the slot
  kBlkSegmentStart = 0x40,  // a player / an HLS segment may begin here
  kBlkTwice = 0x20,         // requested from a second link, or received twice
  kBlkAgeMask = 0x1F,       // seconds left before the request times out
};

// ---------------------------------------------------------------------------
// PCHANNEL

// Block buffers a channel keeps after their blocks left the ring.
constexpr uint32_t kSpareBlockMax = 8;

// Roles of a channel context.
enum : uint32_t { kRoleOrigin = 1, kRoleClient = 2 };

constexpr int kSegmentTableSize = 128;
constexpr int kBrokerAddressMax = 8;
constexpr int kIdentityTextSize = 128;

struct PBROKERADDR {
  uint32_t ip = 0;        // network order
  uint32_t failures = 0;
  uint32_t time = 0;
};

// broker_https: 0 plain HTTP on broker_port; 1 HTTPS without a port (the
// address flag); 2 HTTPS on broker_port (an https:// address naming one).
enum : uint32_t { kBrokerHttpsNoPort = 1, kBrokerHttpsOnPort = 2 };

struct PCHANNEL {
  // --- Peers and transports
  PLOCAL* local = nullptr;
  PHOST* rudp_host = nullptr;         // reliable-UDP host (new PHOST)
  KCPHost* kcp_host = nullptr;        // KCP host (new KCPHost)
  SendPacer* uplink_pacer = nullptr;  // the sending limit both hosts share (new)
  PLIST links = {};                   // PLINK* items (the records themselves)
  PLIST dropped_peers = {};           // 12-byte entries {u32 time, 8-byte peer id}
  uint32_t role = 0;                  // kRoleOrigin / kRoleClient
  PLIST candidates = {};              // PCANDIDATE items
  PLIST priority_candidates = {};     // PCANDIDATE items (client)
  uint32_t internal_ip = 0;           // announced local address (network order)
  uint16_t internal_port = 0;         // also the receive-side scrambling port
  uint32_t public_ip = 0;             // announced public address
  uint16_t public_port = 0;
  uint16_t player_port = 0;           // the play port
  uint32_t rx_mask = 0;               // cached receive mask, 0 until derived
  uint32_t channel_id = 0;
  char redirect_url[128] = {};
  char* channel_name = nullptr;       // malloc'ed text
  char broker_host[128] = {};
  char access_code[16] = {};

  // --- Identity texts (peer_identity_fill)
  char app_name[kIdentityTextSize] = {};
  char app_name_1[kIdentityTextSize] = {};
  char app_name_2[kIdentityTextSize] = {};
  char version_text[kIdentityTextSize] = {};
  char hash_text[kIdentityTextSize] = {};
  char device_brand[kIdentityTextSize] = {};
  char device_model[kIdentityTextSize] = {};
  char device_id[kIdentityTextSize] = {};
  char device_os_version[kIdentityTextSize] = {};

  // --- Service settings
  char player_feed_text[128] = {};
  char proxy[72] = {};
  uint16_t broker_port = 0;           // network order (3912 when none is given)
  PPEERINFO broker_entry = {};
  uint32_t cache_node = 0;
  PPEERINFO cache_broker_entry = {};
  char cache_broker_host[256] = {};
  char cache_broker_path[64] = {};
  uint32_t cache_bandwidth = 0;
  uint32_t cache_quota = 0;
  uint32_t cache_link_timeout = 0;
  PPEERINFO origin_entry = {};

  // --- Counters
  int32_t blocks_requested = 0;
  int32_t blocks_timed_out = 0;
  int32_t stores_outside_window = 0;
  int32_t stores_duplicate = 0;
  int32_t stores_refused = 0;
  int32_t stores_empty = 0;
  int32_t stores_first_fragment = 0;
  int32_t stores_malformed = 0;       // block messages refused as malformed
  int32_t blocks_done = 0;
  int32_t blocks_from_cdn = 0;
  int32_t outstanding = 0;
  int32_t outstanding_cap = 0;

  // --- Times and rates
  uint32_t last_status_report = 0;
  uint32_t last_input_time = 0;
  uint32_t start_time = 0;
  uint32_t get_peers = 0;
  uint32_t authenticated = 0;
  uint32_t broker_https = 0;  // 1 https://host/v1/..., 2 the same on broker_port (kBrokerHttpsOnPort)
  uint32_t last_cache_report = 0;
  uint32_t last_drift_check = 0;
  uint32_t download_rate = 0;
  uint32_t upload_rate = 0;
  uint32_t download_rate_max = 0;
  uint32_t upload_rate_max = 0;
  uint64_t received_total = 0;
  uint64_t sent_total = 0;
  uint64_t received_mark = 0;
  uint64_t sent_mark = 0;
  uint32_t receive_rate_time = 0;
  uint32_t send_rate_time = 0;
  uint32_t cdn_rate = 0;
  uint32_t last_duplicate_prune = 0;
  uint32_t last_peer_request = 0;
  uint32_t channel_start_time = 0;
  char interface_name[32] = {};
  uint32_t server_bandwidth = 0;
  uint64_t iface_rx = 0;
  uint64_t iface_tx = 0;
  uint32_t iface_rx_rate = 0;
  uint32_t iface_tx_rate = 0;
  uint32_t iface_time = 0;

  // --- Stream and block ring (engine/window/block_ring.h)
  PSTREAMINFO stream = {};            // stream.header null while unknown
  PSTREAMINFO pending_stream = {};    // a changed header waiting for its first block
  char* pending_channel_name = nullptr;
  uint32_t registration_sent = 0;
  uint32_t window_started = 0;
  uint32_t fill = 0;                  // held blocks in the window
  uint32_t window_start = 0;          // block number of the oldest slot
  uint32_t play_start = 0;
  // The start rule's readings (engine/play/stream_out.h): the most blocks
  // seen held past the read-ahead limit, the held blocks when the window's
  // fill last counted as growing, and when either last grew.
  int32_t start_margin = -1;
  uint32_t start_fill_mark = 0;
  uint32_t start_margin_grew = 0;
  uint32_t ring_offset = 0;           // slot index of window_start
  uint8_t* status = nullptr;          // ring_length status bytes
  PLINK** requester = nullptr;        // ring_length pointers (client)
  PBLOCK* blocks = nullptr;           // ring_length slots
  uint32_t ring_length = 0;
  uint32_t last_window_step = 0;
  uint32_t last_sched_tick = 0;
  uint32_t last_ageing = 0;
  int32_t backoff = 0;
  uint32_t last_backoff_change = 0;
  uint32_t catchup_since = 0;
  uint32_t catchup = 0;
  uint32_t quick_start = 0;
  uint32_t quick_start_since = 0;
  uint32_t head_offset = 0;
  uint32_t mms_location = 0;
  PLIST parked = {};                  // PBLOCK copies (heap) still being sent
  // Block buffers that left the ring, kept for the next blocks (block_ring.h).
  uint8_t* spare_blocks[kSpareBlockMax] = {};
  uint32_t spare_block_count = 0;
  uint32_t block_buffer_size = 0;     // the size every block buffer is made at
  PLIST players = {};                 // PPLAYER* items
  uint32_t last_cut_time = 0;
  uint32_t next_cut_block = 0;
  uint32_t last_segment_block = 0;
  PBUFFER input_queue = {};           // station: source bytes waiting to be cut
  PMUTEX input_mutex = PTHREAD_MUTEX_INITIALIZER;
  PBUFFER second_queue = {};          // station: spare queue
  PMUTEX second_mutex = PTHREAD_MUTEX_INITIALIZER;
  PBUFFER side_queue = {};            // station: whole blocks handed to the cutter
  PMUTEX side_mutex = PTHREAD_MUTEX_INITIALIZER;
  PLIST* ts_segments = nullptr;       // station: the cutter's segment marks
  std::map<uint32_t, std::string>* senders = nullptr;  // client: block -> sender text
  std::map<uint32_t, int32_t>* segment_starts = nullptr;  // client: block -> reports
  PBROKERADDR broker_addresses[kBrokerAddressMax] = {};
  uint32_t broker_address_count = 0;

  // --- Tuning values (station: station_set_defaults; client: its defaults)
  uint32_t target_peers = 0;
  uint32_t max_links = 0;
  uint32_t map_spacing_fast = 0;
  uint32_t map_spacing_slow = 0;
  uint32_t first_map_delay = 0;
  // While a block lies more than copy_free_offset blocks ahead of the
  // window start, a station sends it to one peer, and to another only
  // copy_spacing_ms after a peer's buffer map first showed it held;
  // requests for it in between are refused, and the peers take it from one
  // another. 0: every request is served.
  uint32_t copy_spacing_ms = 0;
  uint32_t copy_free_offset = 0;
  uint32_t window_step_ms = 0;
  uint32_t start_delay_ms = 0;
  PATOMIC<uint32_t> cut_period_ms;    // a network source may change it
  uint32_t block_time_ms = 0;
  uint32_t ring_length_default = 0;
  uint32_t buffer_ratio_default = 0;
  uint32_t sched_tick_ms = 0;
  PATOMIC<uint32_t> source_timeout_s; // a network source may change it
  uint32_t no_input_timeout_ms = 0;
  uint32_t source_idle_ms = 0;
  uint32_t unrated_link_limit = 0;
  uint32_t status_interval_ms = 0;
  uint32_t cache_report_interval_ms = 0;
  uint32_t drift_check_interval_ms = 0;
  uint32_t drift_limit_ms = 0;
  uint32_t fill_high = 0;
  uint32_t peer_request_fast_ms = 0;
  uint32_t peer_request_slow_ms = 0;
  uint32_t prune_interval_ms = 0;
  uint32_t dropped_hold_ms = 0;
  uint32_t jump_fill = 0;
  uint32_t catchup_after_ms = 0;
  uint32_t catchup_margin = 0;
  uint32_t quick_start_fill = 0;
  uint32_t quick_start_ms = 0;
  uint32_t starve_timeout_ms = 0;
  uint32_t link_limit_base_ms = 0;
  uint32_t link_limit_max = 0;
  uint32_t stall_ms = 0;
  uint32_t status_query_ms = 0;
  uint32_t candidate_lifetime_ms = 0;
  uint32_t peer_list_ms = 0;
  uint32_t candidate_limit = 0;

  // --- Station options and channel flags
  uint32_t verbosity = 0;
  uint32_t encapsulation = 0;
  uint32_t private_channel = 0;
  char access_tag[5] = {};
  uint32_t no_outbound = 0;
  uint32_t player_public = 0;
  uint32_t restart_pending = 0;
  uint32_t restart_block = 0;
  PFLAG stopped;                      // the station's loop has ended; readers stop
  PSTREAMINFO* stream_ptr = nullptr;  // &stream, handed to the station's readers
  PFLAG recapture_header;             // station: capture the stream header again
  PFLAG quit;                         // the channel loop is to end
  PATOMIC<int32_t> stop_code;        // written by the source and run threads
  int32_t stop_detail = 0;

  // --- HLS segment table (filled by blk_segment_table_update)
  uint32_t segment_table[kSegmentTableSize] = {};
  int32_t media_sequence = -1;
  uint32_t segment_count = 0;
  uint32_t segments_seen = 0;
  uint32_t last_segment_seen = 0;
  uint32_t marks_merged = 0;
  PHLSLIST hls;                       // playlist numbering (blk_hls_update)

  // --- Timing texts and the rest
  uint32_t player_active_time = 0;
  char* cache_server_text = nullptr;
  int32_t broker_apply_result = 0;
  uint16_t time_peer_got = 0;
  uint16_t time_hls_prepared = 0;
  uint16_t time_ts_prepared = 0;
  uint32_t time_eighty_blocks = 0;
  uint32_t now = 0;                   // engine time of this loop turn
  int32_t users = 0;
  int32_t qc = 0;
  PATOMIC<int32_t> source_health;     // station: written by the source thread
  PATOMIC<uint32_t> fill_seen;        // station: fill as the run loop last left it (read by the source)
  char bufmap_text[128] = {};
  int32_t stop_code_copy = 0;
  uint32_t chunked_segments = 0;
  int32_t cdn_feed = 0;
  uint32_t player_segment = 0;
  PCDNFETCH* cdn = nullptr;
  int32_t cdn_first = 0;
};

// ---------------------------------------------------------------------------
// PLOCAL

// PLOCAL.flags bits. The second byte is the flag byte of hello messages.
enum : uint32_t {
  kLocalOrigin = 0x8000,     // station
  kLocalQvCache = 0x4000,    // client with -K (cache node)
  kLocalCacheKind = 0x2000,  // client with -C
  kLocalSMode = 0x0004,      // -S
  kLocalTMode = 0x0002,      // -T
  kLocalUsesCache = 0x0001,  // the client uses a cache server
};

constexpr uint16_t kLocalProtocolVersion = 655;
constexpr uint32_t kPublicIpUnknown = 0xF0F0F0F0;  // 240.240.240.240

struct PLOCAL {
  uint8_t peer_id[8] = {};            // bit 0x80 of byte 2: id given by authentication
  uint32_t auth_attempts = 0;
  uint8_t user_id[8] = {};
  uint8_t session_key[8] = {};        // seals broker messages
  uint8_t access_token[8] = {};
  uint32_t nat_type = 0;              // low 16 bits go into hello and join
  uint32_t nat_detected = 0;
  uint32_t is_public = 0;
  uint32_t tsync_server_time = 0;     // seconds
  int32_t tsync_offset = 0;           // ms
  int32_t map_mismatch_count = 0;
  int32_t tsync_local_diff = 0;       // seconds
  uint32_t public_ip = 0;             // kPublicIpUnknown while unknown
  uint32_t local_ip = 0;
  uint32_t public_port = 0;           // host order, low 16 bits
  uint32_t upload_bandwidth = 0;
  uint32_t download_bandwidth = 0;
  char bind_address[32] = {};
  int32_t local_port = 0;             // host order
  uint32_t play_port = 0;
  uint32_t channel_count = 0;
  uint32_t channel_ids = 0;
  PCHANNEL channel;                   // client: the channel that is playing
  uint32_t channel_started = 0;
  uint32_t previous_channel_pending = 0;
  PREQUEST* dns_share = nullptr;      // holds the process-wide DNS cache share
  PCHANNEL previous_channel;          // client: snapshot of the last channel
  PMUTEX console_mutex = PTHREAD_MUTEX_INITIALIZER;
  char* source_text = nullptr;        // station: the -r text
  int32_t id_vlc = 0;
  uint16_t protocol_version = 0;      // 655
  uint32_t time_init = 0;
  uint32_t flags = 0;                 // kLocal*
  PFLAG quitting;                     // client: shutting down
};

// ---------------------------------------------------------------------------
// Functions

// Zeroes the record, creates dns_share with a libcurl share handle that shares
// the DNS cache, and seeds the C random generator from the time. Called once
// per program before anything else touches the record.
void plocal_init(PLOCAL* local);

// The common part of the channel defaults of both programs, in order: the
// record zeroed, `local` set, `role` set, the random generator seeded again,
// the lists made empty, the HLS bookkeeping reset (media_sequence -1), the
// channel's PHOST created (no reliable-UDP host bound yet). The caller stores
// its tuning values and then calls peer_identity_fill (after setting
// PLOCAL.flags). 0, -1 no memory.
int channel_init_common(PCHANNEL* channel, PLOCAL* local, uint32_t role);

// Copies every value of `src` into `dst` for a later report, leaving in `dst`
// no pointer into memory that `src` owns (lists empty, ring, names, maps,
// hosts and headers null). `dst` must hold nothing of its own.
void channel_snapshot(PCHANNEL* dst, const PCHANNEL* src);

// The common part of the channel endings of both programs, once the links are
// gone: frees the connection candidates (both lists), the dropped peers, every
// player, the ring with its stored and parked blocks (fill 0) and the stream
// headers, current and pending. Hosts, maps and texts stay with the caller.
void channel_free_run_state(PCHANNEL* channel);

// Gives the channel's datagram hosts that exist (reliable UDP and KCP) the
// one sending limit they share for the uplink, made on first use; called
// whenever a run makes a host.  channel_free_run_state takes it from them and
// frees it (channel_release_uplink, also where the hosts are released).
// 0, -1 no memory.
int channel_share_uplink(PCHANNEL* channel);
void channel_release_uplink(PCHANNEL* channel);

// Fills the identity texts of the channel (when given) and, when a text is
// given, appends "|d[linux_id]|a[linux:peer]" to it within `size` bytes.
void peer_identity_fill(PCHANNEL* channel, char* text, size_t size);

// Peer type of a hello flag byte: 1 (0x80), 5 (0x40), 6 (0x20), else 2.
uint32_t peer_type_from_flags(uint8_t flag_byte);
// "originator" (1), "peer" (2), "qvcache" (5), "cache" (6), "unknown".
const char* peer_role_text(uint32_t peer_type);

// Derives the window step, buffer-map spacings and scheduler tick from
// stream.block_time (no change when the block time is 0).
void sched_set_block_time(PCHANNEL* channel);

// Rate meters: a byte count of 0 or 0xFFFFFFFF counts nothing and only
// updates the rate (the links' meters are in engine/peer/link.h).
void chan_count_sent(PCHANNEL* channel, uint32_t bytes);
void chan_count_received(PCHANNEL* channel, uint32_t bytes);
// Whether a byte count counts, and bytes over milliseconds as bytes/s
// (capped at 2^32 - 1).
bool rate_counts(uint32_t bytes);
uint32_t rate_of(uint64_t bytes, uint32_t elapsed_ms);
