// The block ring of a channel: the window of numbered blocks, storing blocks,
// moving the window (with parking of blocks still being sent), segment-start
// marks, the HLS segment table and the bit maps that peers exchange.
//
// Block numbers are engine time: block n covers n x block_time .. (n + 1) x
// block_time. Block b is in the window when (uint32_t)(b - window_start) <
// ring_length; its slot is (b - window_start + ring_offset) % ring_length.
//
// A block message (type 61) is 13 bytes of header and the payload:
//   0  u16 length (13 + payload bytes in this message)
//   2  u8  version 1
//   3  u8  type 61
//   4  u32 block number (big-endian)
//   8  u32 whole payload length (big-endian): 0 empty, 0xFFFFFFFF refusal
//   12 u8  queue depth of the sender
//   13 payload
// A message handed to blk_store carries its length in host order; a stored
// whole block has it big-endian. The length field of a stored block is not
// meaningful for blocks above 65,522 bytes or rebuilt from fragments: read
// PBLOCK.payload_length instead.
//
// The window room (engine/window) sits below the peer links, yet the ring
// reads and writes what each link knows of the window, and so calls up:
//   - into engine/peer/link.h: the PLINK record (its peer map, window start,
//     queue depth and outstanding count) and link_count_received from
//     blk_store;
//   - into engine/peer/block_serve.h: link_has_block_queued, through
//     blk_queued_at_links (a block still being sent is parked, not freed);
//   - into engine/services/tsync.h: tsync_apply_peer_time, when a ring is set
//     up from a peer's stream parameters before the clock is synchronised.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/window/channel.h"

constexpr uint32_t kBlockHeaderLen = 13;
constexpr uint8_t kBlockMsgVersion = 1;
constexpr uint8_t kBlockMsgType = 61;
constexpr uint32_t kBlockRefusal = 0xFFFFFFFFu;
// Largest message blk_store accepts from a link (first pieces and whole blocks).
constexpr uint32_t kBlockLinkMsgMax = 1499;
// Ring lengths a channel accepts (the only ones whose buffer maps pass the
// receivers' length check), and the largest supported block time.
constexpr uint32_t kRingLengthMin = 72;
constexpr uint32_t kRingLengthMax = 136;

// Results.
enum : int {
  kBlkHeaderSwitched = -33,  // blk_window_advance: the pending header became current
  kBlkQueuedAtLink = -25,    // blk_queued_at_links: a link is sending the block
  kBlkNoMemory = -37,        // blk_store: no partial buffer
};

// --- Slot arithmetic
inline bool blk_in_window(const PCHANNEL* ch, uint32_t block) {
  return ch->ring_length != 0 && block - ch->window_start < ch->ring_length;
}
// Slot of a block in the window (call only when blk_in_window).
inline uint32_t blk_slot(const PCHANNEL* ch, uint32_t block) {
  return (block - ch->window_start + ch->ring_offset) % ch->ring_length;
}
// Slot of window offset k (0 <= k < ring_length).
inline uint32_t blk_slot_at(const PCHANNEL* ch, uint32_t k) {
  return (ch->ring_offset + k) % ch->ring_length;
}
inline int blk_is_have(uint8_t status) { return (status & kBlkHeld) != 0; }
inline int blk_is_segment_start(uint8_t status) { return (status & kBlkSegmentStart) != 0; }

// --- Set-up and teardown
// Station: window from stream.block_start, ring of stream.buffer_size slots.
// 0; -1 on no memory or a ring length outside kRingLengthMin..kRingLengthMax.
int blk_ring_init(PCHANNEL* ch);
// Client, on the first stream info: synchronises the clock from the stream
// when it is unsynchronised (tsync_apply_peer_time), then sets the window from
// the engine time, in the numbering of the stream's first block (see
// blk_wrap_behind). 0; -1 on no memory, a ring length outside
// kRingLengthMin..kRingLengthMax or a block time of 0. An existing ring is
// replaced (both set-ups): its blocks are freed, those a link is still sending
// parked.
int blk_ring_setup(PCHANNEL* ch);
// Frees every stored block, the ring arrays and the parked blocks; leaves
// ring_length 0 and fill 0.
void blk_ring_free(PCHANNEL* ch);

// --- Block buffers
// A block's storage is one buffer of the channel's block buffer size (the
// largest size its blocks asked for yet, in steps of kBlockBufferGrain,
// started anew by a block of less than half of it);
// when the block leaves the ring the buffer goes to the channel's spares (at
// most kSpareBlockMax) and the next block's partial buffer is taken from
// them, so that a channel carried for hours stores its blocks in the same
// buffers rather than in fresh pages each block.
constexpr uint32_t kBlockBufferGrain = 16384;
// A malloc'ed buffer of at least `size` bytes (a spare, or a new one of the
// channel's block buffer size); null without memory. Only `size` bytes of it
// may be used: stored_size stays the size asked for.
uint8_t* blk_buffer_take(PCHANNEL* ch, uint32_t size);
// Hands a malloc'ed block buffer (or null) back: kept as a spare when it has
// the channel's block buffer size and there is room, else freed.
void blk_buffer_give(PCHANNEL* ch, uint8_t* p);
// Frees the spare buffers (blk_ring_free does).
void blk_buffers_free(PCHANNEL* ch);

// --- Storing and moving
// Stores one block message (see the layout above). `link` is the link it came
// from, or null for a block cut or fetched here; without a link the message
// (malloc'ed, 13 + payload bytes) passes to the ring whenever it carries
// payload. With a link, a whole block is taken over from link->received. 0 or
// kBlkNoMemory.
int blk_store(PLINK* link, PCHANNEL* ch, uint8_t* msg);
// Moves the window when it is due (once per loop turn, with ch->now set).
// 0 or kBlkHeaderSwitched.
int blk_window_advance(PCHANNEL* ch);
// The engine time at which blk_window_advance next moves the window (or
// starts it); *due false while it cannot (no block time yet).
// *raw (when given) is the timer's own last step + span, whether or not due.
uint32_t blk_window_due(const PCHANNEL* ch, bool* due, uint32_t* raw = nullptr);
// Puts the window start at `new_start` far from where it was (a re-anchor
// across the clock wrap): every block leaves the ring first, as if the
// window had moved past it, so that no slot keeps a block under the number
// of another.
void blk_window_jump(PCHANNEL* ch, uint32_t new_start);
// Block numbers are engine time / block time, but 2^32 ms is no whole number
// of blocks, and a running channel's numbers count on when the engine clock
// wraps to 0. So a window taken from the time just after the wrap lies one
// wrap's worth of blocks (2^32 / block time, less 1/256 for slack) behind
// those numbers: true when window start w is so far behind peer block p.
bool blk_wrap_behind(uint32_t w, uint32_t p, uint32_t block_time);
// The block of engine time `now` in the numbering that counted on past the
// wrap: (now + 2^32) / block time.
uint32_t blk_number_past_wrap(uint32_t now, uint32_t block_time);

// --- Parking
// kBlkQueuedAtLink when some link of ch->links is sending the block, else 0.
int blk_queued_at_links(PCHANNEL* ch, uint32_t block);
// Frees the parked blocks that no link is sending any more.
void blk_release_parked(PCHANNEL* ch);

// --- Segments
// 1 when the block is held, a segment start, and followed by held blocks up to
// the next segment start or for 39 blocks (whichever comes first); else 0.
int blk_segment_ready(const PCHANNEL* ch, uint32_t block);
// Rebuilds the HLS segment table from the ring.
void blk_segment_table_update(PCHANNEL* ch);
// Offers the segments of the table that follow the last one offered to the
// HLS playlist numbering (ch->hls): each gets the next media sequence
// number, and a discontinuity mark when it does not follow the last one
// offered or is the first after a stream-header switch.  Offered segments
// that left the table are dropped from the list.  Called by
// blk_segment_table_update whenever the table changed.
void blk_hls_update(PCHANNEL* ch);
// Marks the first HLS segment at or after `block` (the first block of a
// changed stream header) as following a discontinuity; once per switch.
void blk_hls_arm_switch(PCHANNEL* ch, uint32_t block);
// Counts one more report of the block as a segment start (client map, at most
// 100 entries, lowest block numbers dropped first). No map: nothing.
void blk_segment_map_add(PCHANNEL* ch, uint32_t block);
// Merges the segment starts of the link's peer map into the ring and repairs
// adjacent double marks by their report counts.
void blk_merge_segment_marks(PLINK* link, PCHANNEL* ch);
// For a block that just became held: raises each link's count of new blocks
// its peer lacks.
void blk_count_for_peers(PCHANNEL* ch, uint32_t block);
// Whether a buffer map is due to the link: 0, or the positive new-block count.
int link_map_due(PLINK* link, PCHANNEL* ch);

// --- Bit maps (window order: output slot i is status[(start + i) % n])
// One byte per slot: status & 0xC0. Returns n.
uint32_t peer_map_pack_bytes(const uint8_t* status, uint32_t start, uint8_t* out, uint32_t n);
// Two bits per slot, four per byte, first slot in the top two bits of byte 0;
// upper bit segment start, lower bit held. Zeroes the ceil(n / 4) bytes it
// fills first. Returns ceil(n / 4).
uint32_t peer_map_pack_2bit(const uint8_t* status, uint32_t start, uint8_t* out, uint32_t n);
// One bit per slot, first slot in bit 0 of byte 0; set = held (0x80). Zeroes
// ceil(n / 8) bytes first. Returns ceil(n / 8).
uint32_t peer_map_pack_bits(const uint8_t* status, uint32_t start, uint8_t* out, uint32_t n);
// Reads ceil(n / 4) bytes; one status byte per slot (0x80 held, 0x40 start).
void peer_map_unpack_2bit(const uint8_t* in, uint8_t* out, uint32_t n);
// Reads ceil(n / 8) bytes; 0x80 for a set bit, 0 otherwise.
void peer_map_unpack_bits(const uint8_t* in, uint8_t* out, uint32_t n);
