// Peer messages: the framed messages that stations, clients and cache nodes
// exchange over every transport, their one-byte scrambling, and the sending
// and receiving functions of a link.
//
// Every message starts with a 4-byte head: a 16-bit total length (big-endian
// on the wire, host order once a transport has delivered it), a version byte
// and a type byte. All other multi-byte fields are big-endian; addresses and
// ports are carried in network byte order exactly as the records hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct PLINK;
struct PCHANNEL;
struct PSTREAMINFO;
struct PPEERINFO;

// Message types.
enum : uint8_t {
  kMsgAccept = 1,
  kMsgRefusal = 2,
  kMsgHello = 5,
  kMsgLegacy20 = 20,
  kMsgLegacy21 = 21,
  kMsgPeerList = 22,
  kMsgJoin = 28,
  kMsgStreamInfo = 29,
  kMsgMapRequest = 40,
  kMsgBufferMap = 41,
  kMsgStatusQuery = 42,
  kMsgStatusReply = 43,
  kMsgHeaderUpdate = 45,
  kMsgRequestMap = 60,
  kMsgBlock = 61,
  kMsgBlockMore = 62,
};

// The protocol version this engine speaks and the gates by peer version.
constexpr uint16_t kPeerProtocolVersion = 655;
constexpr uint32_t kGateHelloRole = 502;   // above: user id and role byte
constexpr uint32_t kGateFlagByte = 505;    // above: flag byte; below: byte maps
constexpr uint32_t kGateMapFormat2 = 521;  // above: format-2 buffer maps

// Fixed message lengths and head sizes.
constexpr size_t kMsgHeadLen = 4;
constexpr size_t kAcceptLen = 20;
constexpr size_t kAcceptShortLen = 12;
constexpr size_t kRefusalLen = 12;
constexpr size_t kHelloLen = 54;
constexpr size_t kHelloMinLen = 48;  // shortest hello whose fields we read
constexpr size_t kJoinLen = 54;
constexpr size_t kPeerListHeadLen = 14;
constexpr size_t kPeerEntryLen = 28;
constexpr size_t kStreamInfoHeadLen = 28;
constexpr size_t kBufferMap1HeadLen = 8;
constexpr size_t kBufferMap2HeadLen = 34;
constexpr size_t kStatusQueryLen = 4;
constexpr size_t kStatusReplyLen = 44;
constexpr size_t kRequestMapHeadLen = 12;
constexpr size_t kBlockHeadLen = 13;
constexpr size_t kBlockMoreHeadLen = 12;
constexpr size_t kMaxMessageLen = 65535;   // 16-bit length field
constexpr size_t kPeerMsgMaxBlockPiece = 1499;  // longest type 61/62 we take

// Buffers: a scrambled send of up to this many bytes uses a fixed buffer.
constexpr size_t kScrambleFixedLen = 1548;
// Buffer maps are built in a buffer of this size.
constexpr size_t kMapMessageLen = 1024;

// Block times accepted from a peer's stream parameters (ms).
constexpr uint32_t kBlockTimeMinMs = 20;
constexpr uint32_t kBlockTimeMaxMs = 10000;

// Send result codes.
constexpr int kErrQueueFull = -22;
constexpr int kErrPeerGone = -17;
constexpr int kErrNoMemory = -23;

// ---- Byte helpers (big-endian) ----
inline void wire_put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void wire_put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline uint16_t wire_get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t wire_get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// Writes the 4-byte head with the length big-endian.
inline void wire_put_head(uint8_t* p, size_t len, uint8_t version, uint8_t type) {
  wire_put16(p, uint16_t(len));
  p[2] = version;
  p[3] = type;
}

// A peer description in its 28-byte wire form (fields copied as stored: the
// record keeps addresses, ports and the link type in wire order).
void ppeerinfo_put(uint8_t* out, const PPEERINFO& peer);
void ppeerinfo_get(const uint8_t* in, PPEERINFO& peer);

// ---- Scrambling ----
// XORs bytes 2 .. len-1 of a message with the mask (the length stays clear).
void peer_scramble(uint8_t* msg, size_t len, uint8_t mask);
// Copies n bytes from src to dst, XORing every byte with the mask.
void peer_scramble_copy(uint8_t* dst, const uint8_t* src, size_t n, uint8_t mask);
// The mask a link sends with: derived from the receiver's announced internal
// port and cached on the link; 0 on a plain (mode 0) link.
uint8_t peer_tx_mask(PLINK* link);
// The mask this channel receives with: derived from its own internal port and
// cached in the channel; 0 on a plain link.
uint8_t peer_rx_mask(PLINK* link, PCHANNEL* channel);

// ---- Sending and receiving ----
// Sends one message (length field big-endian, as built) or queues a copy; the
// caller keeps its message. 0, -22 queue full, -17 peer gone, -23 or -1 no
// memory.
int peer_send(PLINK* link, const uint8_t* msg, size_t len);
// Takes the next message from the link's socket into link->received (the
// previous one is freed) and returns its type, or a negative code: transport
// codes pass through; an empty message, a message under 4 bytes or one whose
// length field differs from the bytes received gives -13.
int peer_recv(PLINK* link, PCHANNEL* channel);

// ---- Message builders (each sends through peer_send) ----
int peer_send_accept(PLINK* link, uint32_t channel_word);
int peer_send_refusal(PLINK* link, uint32_t reason);
int peer_send_hello(PLINK* link, PCHANNEL* channel);
int peer_send_peer_list(PLINK* link, PCHANNEL* channel, int max_entries);
int peer_send_join(PLINK* link, PCHANNEL* channel);
int peer_send_stream_info(PLINK* link, PCHANNEL* channel);
int peer_send_header_update(PLINK* link, PCHANNEL* channel, const PSTREAMINFO* info);
void peer_broadcast_header_update(PCHANNEL* channel, PLINK* skip, const PSTREAMINFO* info);
int peer_send_buffer_map(PLINK* link, PCHANNEL* channel);
int peer_send_status_query(PLINK* link);
int peer_send_status(PLINK* link, PCHANNEL* channel);
int peer_send_request_map(PLINK* link, PCHANNEL* channel);

// Pure encoders used by the builders; each writes into out (which must hold
// the message) and returns the message length, or 0 when it does not fit.
size_t peer_encode_accept(uint8_t* out, uint32_t channel_word, const uint8_t peer_id[8]);
size_t peer_encode_refusal(uint8_t* out, uint32_t reason);
// Hello (type 5) or join (type 28): the shared 38-byte head, then the tail.
struct PeerHelloFields {
  uint32_t channel_id;        // host order
  const PPEERINFO* self;      // this peer, as announced (link type = NAT word)
  uint8_t user_id[8];
  uint8_t role;
  uint8_t flag_byte;
};
size_t peer_encode_hello(uint8_t* out, const PeerHelloFields& f);
size_t peer_encode_join(uint8_t* out, const PeerHelloFields& f);
size_t peer_encode_stream_info(uint8_t* out, size_t cap, uint8_t type, const PSTREAMINFO& info,
                               uint32_t start_word);
// Format-1 map (version 1): window start and the map bytes.
size_t peer_encode_buffer_map1(uint8_t* out, size_t cap, uint32_t window_start,
                               const uint8_t* map, size_t map_len);
struct PeerBufferMap2Fields {
  uint32_t channel_id;
  uint32_t window_start;
  uint16_t link_count;
  uint32_t bandwidth_bits;
  uint32_t rate_bits;
  uint32_t seconds_up;
  uint32_t observed_ip;    // network order as stored
  uint16_t observed_port;  // network order as stored
};
size_t peer_encode_buffer_map2(uint8_t* out, size_t cap, const PeerBufferMap2Fields& f,
                               const uint8_t* map, size_t map_len);
size_t peer_encode_request_map(uint8_t* out, size_t cap, uint32_t base, uint32_t window_start,
                               const uint8_t* bits, size_t bits_len);

// Station level: held blocks above 10,000 payload bytes, at most 100.
int chan_station_level(PCHANNEL* channel);
