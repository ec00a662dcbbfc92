// The block ring: window arithmetic, storing blocks, moving the window with
// parking, segment marks and the HLS segment table, the buffer-map packings.
#include "engine/window/block_ring.h"
#include "engine/loop/due.h"

#include <arpa/inet.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "engine/peer/block_serve.h"
#include "engine/peer/link.h"
#include "engine/services/tsync.h"
#include "engine/peer/block_trace.h"

namespace {

uint32_t get_be32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return ntohl(v);
}

uint16_t get_host16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

bool ring_length_valid(uint32_t n) { return n >= kRingLengthMin && n <= kRingLengthMax; }

// Allocates the zeroed ring arrays for n slots (requester only when asked).
int ring_alloc(PCHANNEL* ch, uint32_t n, bool with_requester) {
  ch->status = static_cast<uint8_t*>(calloc(n, 1));
  ch->blocks = static_cast<PBLOCK*>(calloc(n, sizeof(PBLOCK)));
  if (with_requester) ch->requester = static_cast<PLINK**>(calloc(n, sizeof(PLINK*)));
  if (!ch->status || !ch->blocks || (with_requester && !ch->requester)) {
    free(ch->status);
    free(ch->blocks);
    free(ch->requester);
    ch->status = nullptr;
    ch->blocks = nullptr;
    ch->requester = nullptr;
    ch->ring_length = 0;
    return -1;
  }
  return 0;
}

void slot_clear(PCHANNEL* ch, PBLOCK* blk) {
  blk_buffer_give(ch, blk->stored);
  blk->stored = nullptr;
  blk->stored_size = 0;
  blk->payload_length = 0;
  blk->received_offset = 0;
  blk->copies = 0;
  blk->copy_began_ms = 0;
  blk->copies_sent = 0;
  blk->copy_arrived = false;
  blk->copy_arrived_ms = 0;
}

bool is_station(const PCHANNEL* ch) { return ch->role == kRoleOrigin; }

// Bytes of the peer map that hold slots.
uint32_t peer_map_slots(const PLINK* link) {
  const uint32_t size = static_cast<uint32_t>(link->peer_map.size());
  if (link->peer_map_length != 0 && link->peer_map_length < size) return link->peer_map_length;
  return size;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and teardown

static void ring_drop(PCHANNEL* ch, bool park);

int blk_ring_init(PCHANNEL* ch) {
  const uint32_t n = ch->stream.buffer_size;
  if (!ring_length_valid(n) || ch->stream.block_time == 0) return -1;
  ring_drop(ch, true);
  ch->window_start = ch->stream.block_start;
  ch->ring_length = n;
  ch->ring_offset = ch->window_start % n;
  ch->last_window_step = clock_now();
  ch->fill = 0;
  return ring_alloc(ch, n, false);
}

int blk_ring_setup(PCHANNEL* ch) {
  const uint32_t n = ch->stream.buffer_size;
  const uint32_t bt = ch->stream.block_time;
  if (!ring_length_valid(n) || bt == 0) return -1;
  ring_drop(ch, true);
  if (clock_is_unsynced()) {
    tsync_apply_peer_time(bt * ch->stream.block_start, ch);
    // The offset just changed the engine time (possibly backwards): the
    // window must start from the new time, or the next step would see a
    // huge difference and leap millions of blocks ahead.
    ch->now = clock_now();
  }
  ch->ring_length = n;
  ch->window_start = ch->now / bt;
  // The first buffer map goes out with this window start, before the
  // peer's own map could re-anchor it: past the clock's wrap it must already
  // be in the stream's numbering, or the peer finds no overlap and drops the
  // link (and a station was then held as a dropped peer).
  if (blk_wrap_behind(ch->window_start, ch->stream.block_start, bt))
    ch->window_start = blk_number_past_wrap(ch->now, bt);
  ch->last_window_step = ch->now;
  ch->fill = 0;
  ch->play_start = 0;
  ch->ring_offset = ch->window_start % n;
  return ring_alloc(ch, n, true);
}

// Drops the ring arrays and their blocks. With `park`, a block that a link is
// still sending is parked instead of freed (a ring replaced while links run).
static void ring_drop(PCHANNEL* ch, bool park) {
  if (ch->blocks) {
    for (uint32_t i = 0; i < ch->ring_length; ++i) {
      PBLOCK* blk = &ch->blocks[i];
      if (park && blk->stored && (ch->status[i] & kBlkHeld) &&
          blk_queued_at_links(ch, blk->number) == kBlkQueuedAtLink) {
        list_push(&ch->parked, blk, sizeof *blk, LIST_COPY | LIST_BACK);
        blk->stored = nullptr;  // the parked copy owns it (let go without memory)
      }
      slot_clear(ch, blk);
    }
  }
  free(ch->blocks);
  free(ch->status);
  free(ch->requester);
  ch->blocks = nullptr;
  ch->status = nullptr;
  ch->requester = nullptr;
  ch->ring_length = 0;
  ch->fill = 0;
}

void blk_ring_free(PCHANNEL* ch) {
  ring_drop(ch, false);
  int32_t size = 0;
  while (void* p = list_pop(&ch->parked, &size, LIST_FRONT)) {
    auto* blk = static_cast<PBLOCK*>(p);
    free(blk->stored);
    free(blk);
  }
  blk_buffers_free(ch);
}

// ---------------------------------------------------------------------------
// Block buffers

uint8_t* blk_buffer_take(PCHANNEL* ch, uint32_t size) {
  // Every buffer is made at the largest size a block of the channel asked
  // for yet, so that any spare holds the next block; a block of less than
  // half of it starts the size anew (one outsized block does not make every
  // later buffer as large).
  const uint64_t rounded = (static_cast<uint64_t>(size) + kBlockBufferGrain - 1) / kBlockBufferGrain * kBlockBufferGrain;
  if (rounded > ch->block_buffer_size || 2 * rounded < ch->block_buffer_size)
    ch->block_buffer_size = static_cast<uint32_t>(rounded);
  for (uint32_t i = ch->spare_block_count; i-- > 0;) {
    if (malloc_usable_size(ch->spare_blocks[i]) < size) continue;
    uint8_t* p = ch->spare_blocks[i];
    ch->spare_blocks[i] = ch->spare_blocks[--ch->spare_block_count];
    ch->spare_blocks[ch->spare_block_count] = nullptr;
    return p;
  }
  return static_cast<uint8_t*>(malloc(ch->block_buffer_size));
}

void blk_buffer_give(PCHANNEL* ch, uint8_t* p) {
  if (!p) return;
  // A buffer of a smaller size than the channel's (a small whole block, or
  // one made before a larger block came) is not kept.
  if (ch->spare_block_count < kSpareBlockMax && ch->block_buffer_size != 0 &&
      malloc_usable_size(p) >= ch->block_buffer_size) {
    ch->spare_blocks[ch->spare_block_count++] = p;
    return;
  }
  free(p);
}

void blk_buffers_free(PCHANNEL* ch) {
  for (uint32_t i = 0; i < ch->spare_block_count; ++i) {
    free(ch->spare_blocks[i]);
    ch->spare_blocks[i] = nullptr;
  }
  ch->spare_block_count = 0;
  ch->block_buffer_size = 0;
}

// ---------------------------------------------------------------------------
// Storing

int blk_store(PLINK* link, PCHANNEL* ch, uint8_t* msg) {
  const uint32_t length = get_host16(msg);
  if (link) {
    if (msg[2] != kBlockMsgVersion || length < kBlockHeaderLen || length > kBlockLinkMsgMax)
      return 0;
    // The length field must be what arrived: every copy below trusts it.
    if (msg == link->received && link->received_length != static_cast<int32_t>(length)) return 0;
    // The sender's queue depth keeps our estimate of what is still queued there.
    const uint32_t q = msg[12];
    if (static_cast<int32_t>(q) >= link->outstanding)
      link->outstanding = static_cast<int32_t>(q);
    else if (q != 0 || link->last_queue_depth != 0)
      link->outstanding -= 1;
    else
      link->outstanding = 0;
    link->last_queue_depth = q;
  }
  const uint32_t b = get_be32(msg + 4);
  const uint32_t a = get_be32(msg + 8);
  const bool carries_payload = a != 0 && a != kBlockRefusal;
  if (link) {
    link_count_received(link, length);
    chan_count_received(ch, length);
  } else {
    // A cut or fetched block may be longer than its 16-bit length field.
    const uint64_t whole = kBlockHeaderLen + (carries_payload ? a : 0u);
    chan_count_received(ch, static_cast<uint32_t>(std::min<uint64_t>(whole, 0xFFFFFFFEu)));
  }
  // Only a local block passes to the ring when it is not kept.
  auto drop_local = [&] {
    if (!link && carries_payload) free(msg);
  };

  if (!ch->blocks || !blk_in_window(ch, b)) {
    ch->stores_outside_window++;
    drop_local();
    return 0;
  }
  const uint32_t slot = blk_slot(ch, b);
  uint8_t& st = ch->status[slot];
  PBLOCK* blk = &ch->blocks[slot];
  if (st & kBlkHeld) {
    drop_local();
    ch->stores_duplicate++;
    return 0;
  }
  if (a == 0) {  // an empty block
    st = static_cast<uint8_t>((st & (kBlkSegmentStart | kBlkTwice)) | kBlkHeld);
    slot_clear(ch, blk);
    blk->number = b;
    if (!is_station(ch)) ch->fill++;
    blk_count_for_peers(ch, b);
    ch->stores_empty++;
    return 0;
  }
  if (a == kBlockRefusal) {
    if (link && ch->requester && ch->requester[slot] == link)
      st = static_cast<uint8_t>(st & ~kBlkAgeMask);
    ch->stores_refused++;
    return 0;
  }
  // No larger block can be carried (the continuation offset is 24 bits), and
  // no peer may make us reserve more.
  if (a > SETTINGS_BLOCK_PAYLOAD_MAX) {
    ch->stores_malformed++;
    drop_local();
    return 0;
  }
  const uint32_t whole = kBlockHeaderLen + a;
  if (link && length != whole) {
    // A first fragment: the continuations fill the rest of the partial buffer.
    if (length > whole) return 0;
    if (blk->stored && ch->requester && ch->requester[slot] == link) {
      // The link the block is asked from now starts it anew: whatever an
      // earlier sender left half done (perhaps for another length) goes.
      slot_clear(ch, blk);
    } else if (blk->stored && blk->payload_length != a) {
      // A partial buffer for another payload length is being filled: a copy
      // into it would not fit what it was made for.
      ch->stores_malformed++;
      return 0;
    }
    if (!blk->stored) {
      auto* partial = blk_buffer_take(ch, whole);
      if (!partial) return kBlkNoMemory;
      blk->stored = partial;
      blk->stored_size = whole;
      blk->received_offset = 0;
    }
    blk->number = b;
    blk->payload_length = a;
    memcpy(blk->stored, msg, length);
    uint8_t age = st & kBlkAgeMask;
    if (age <= 3) age = ch->quick_start == 1 ? 3 : static_cast<uint8_t>(age + 4);
    st = static_cast<uint8_t>((st & ~kBlkAgeMask) | age);
    ch->stores_first_fragment++;
    return 0;
  }
  // A whole block: the message itself becomes the slot's.
  st = static_cast<uint8_t>((st & ~kBlkAgeMask) | kBlkHeld);
  slot_clear(ch, blk);
  blk->number = b;
  blk->payload_length = a;
  blk->stored = msg;
  blk->stored_size = whole;
  if (link) {
    if (link->received == msg) {
      link->received = nullptr;
      link->received_length = 0;
    }
    if (link->current == msg) link->current = nullptr;
  }
  ch->fill++;
  blk_count_for_peers(ch, b);
  blk_segment_table_update(ch);
  const uint16_t be = htons(static_cast<uint16_t>(length));
  memcpy(msg, &be, 2);
  ch->blocks_done++;
  if (link) block_trace_got(link, b);
  return 0;
}

// ---------------------------------------------------------------------------
// Moving the window and parking

int blk_queued_at_links(PCHANNEL* ch, uint32_t block) {
  int result = 0;
  // Every link is asked: each also drops an untouched head request for it.
  for (PLISTNODE* n = ch->links.first; n; n = n->next) {
    if (link_has_block_queued(static_cast<PLINK*>(n->data), block) == kBlkQueuedAtLink)
      result = kBlkQueuedAtLink;
  }
  return result;
}

void blk_release_parked(PCHANNEL* ch) {
  for (PLISTNODE* n = ch->parked.first; n;) {
    PLISTNODE* next = n->next;
    auto* blk = static_cast<PBLOCK*>(n->data);
    if (blk_queued_at_links(ch, blk->number) == 0) {
      blk_buffer_give(ch, blk->stored);
      free(blk);
      list_remove(&ch->parked, n);
    }
    n = next;
  }
}

namespace {

// The blocks at window offsets 0 .. count - 1 leave the ring: held ones
// still being sent are parked, everything else is freed; the slots are
// emptied (the window start itself does not move here).
void leave_slots(PCHANNEL* ch, uint32_t count) {
  const uint32_t n = ch->ring_length;
  const uint32_t leaving = (ch->blocks && n) ? std::min(count, n) : 0;
  for (uint32_t off = 0; off < leaving; ++off) {
    const uint32_t slot = blk_slot_at(ch, off);
    PBLOCK* blk = &ch->blocks[slot];
    if (ch->status[slot] & kBlkHeld) {
      if (!(is_station(ch) && blk->payload_length == 0) && ch->fill > 0) ch->fill--;
      const uint32_t b = ch->window_start + off;
      if (blk->stored && blk_queued_at_links(ch, b) == kBlkQueuedAtLink) {
        PBLOCK copy = *blk;
        copy.number = b;
        // The parked copy owns the message now. Without memory for the copy
        // the message is let go rather than freed under its sender.
        list_push(&ch->parked, &copy, sizeof copy, LIST_COPY | LIST_BACK);
        blk->stored = nullptr;
        blk->stored_size = 0;
        blk->payload_length = 0;
        blk->received_offset = 0;
      } else {
        slot_clear(ch, blk);
      }
    } else {
      slot_clear(ch, blk);
    }
    ch->status[slot] = 0;
    if (ch->requester) ch->requester[slot] = nullptr;
  }
}

}  // namespace

bool blk_wrap_behind(uint32_t w, uint32_t p, uint32_t block_time) {
  if (block_time == 0) return false;
  const uint64_t wrap_gap = (uint64_t(1) << 32) / block_time;
  return int64_t(p) - int64_t(w) > int64_t(wrap_gap - wrap_gap / 256);
}

uint32_t blk_number_past_wrap(uint32_t now, uint32_t block_time) {
  return block_time ? uint32_t((uint64_t(now) + (uint64_t(1) << 32)) / block_time) : 0;
}

void blk_window_jump(PCHANNEL* ch, uint32_t new_start) {
  if (ch->parked.count != 0) blk_release_parked(ch);
  leave_slots(ch, ch->ring_length);
  ch->head_offset = 0;
  ch->window_start = new_start;
  blk_segment_table_update(ch);
}

uint32_t blk_window_due(const PCHANNEL* ch, bool* due, uint32_t* raw) {
  *due = true;
  if (ch->window_started == 0) {
    if (raw) *raw = ch->last_window_step + ch->start_delay_ms;
    return due_after(ch->now, ch->last_window_step, ch->start_delay_ms);
  }
  const uint32_t bt = ch->stream.block_time;
  *due = bt != 0;
  // Parked blocks are looked at every step period; the window itself moves
  // by whole block times.
  const uint32_t step = ch->window_step_ms;
  const uint32_t span = ch->parked.count != 0 || bt < step ? step : bt;
  if (raw) *raw = ch->last_window_step + span;
  return due_after(ch->now, ch->last_window_step, span);
}

int blk_window_advance(PCHANNEL* ch) {
  const uint32_t now = ch->now;
  if (ch->window_started == 0) {
    if (now - ch->last_window_step >= ch->start_delay_ms) {
      ch->last_window_step = now;
      ch->window_started = 9;
    }
    return 0;
  }
  const uint32_t bt = ch->stream.block_time;
  if (bt == 0) {
    ch->last_window_step = now;
    return 0;
  }
  if (static_cast<int32_t>(now - ch->last_window_step) < 0) {
    // The engine time was set back: count the next step from here.
    ch->last_window_step = now;
    return 0;
  }
  if (now - ch->last_window_step < ch->window_step_ms) return 0;
  if (ch->parked.count != 0) blk_release_parked(ch);

  const uint32_t k = (now - ch->last_window_step) / bt;
  ch->last_window_step += k * bt;
  const uint32_t n = ch->ring_length;
  // After a large clock step at most the whole ring leaves.
  leave_slots(ch, std::min(k, n));
  if (ch->head_offset > 0) ch->head_offset = ch->head_offset > k ? ch->head_offset - k : 0;
  ch->window_start += k;
  if (n) ch->ring_offset = (ch->ring_offset + k % n) % n;

  if (ch->restart_pending && static_cast<int32_t>(ch->window_start - ch->restart_block) >= 0)
    ch->restart_pending = 0;
  if (ch->pending_stream.header &&
      static_cast<int32_t>(ch->window_start - ch->pending_stream.block_start) >= 0) {
    free(ch->stream.header);
    blk_hls_arm_switch(ch, ch->pending_stream.block_start);
    ch->stream = ch->pending_stream;
    ch->pending_stream = PSTREAMINFO{};
    if (ch->pending_channel_name) {
      ch->channel_name = ch->pending_channel_name;
      ch->pending_channel_name = nullptr;
    }
    return kBlkHeaderSwitched;
  }
  blk_segment_table_update(ch);
  return 0;
}

// ---------------------------------------------------------------------------
// Segments

int blk_segment_ready(const PCHANNEL* ch, uint32_t block) {
  if (!ch->status || !blk_in_window(ch, block)) return 0;
  const uint8_t first = ch->status[blk_slot(ch, block)];
  if (!blk_is_have(first) || !blk_is_segment_start(first)) return 0;
  for (uint32_t j = 1; j <= 39; ++j) {
    const uint32_t b = block + j;
    if (!blk_in_window(ch, b)) return 0;
    const uint8_t st = ch->status[blk_slot(ch, b)];
    if (blk_is_segment_start(st)) return 1;
    if (!blk_is_have(st)) return 0;
  }
  return 1;
}

void blk_segment_table_update(PCHANNEL* ch) {
  const uint32_t n = ch->ring_length;
  if (!ch->status || n < 4) {
    ch->segment_count = 0;
    return;
  }
  // Offsets beyond the ring would wrap onto the oldest slots.
  const uint32_t s_last = std::min<uint32_t>(98, n - 3);
  const uint32_t m_last = std::min<uint32_t>(100, n - 1);
  const uint32_t w = ch->window_start;
  auto at = [&](uint32_t off) { return ch->status[blk_slot_at(ch, off)]; };

  uint32_t list[kSegmentTableSize + 1];
  uint32_t i = 0;
  for (uint32_t s = 10; s <= s_last; ++s) {
    const uint8_t st = at(s);
    if (blk_is_have(st) && blk_is_segment_start(st) && blk_is_have(at(s + 1))) {
      uint32_t m = 0;
      for (uint32_t x = s + 2; x <= m_last; ++x) {
        const uint8_t sx = at(x);
        if (blk_is_segment_start(sx)) {
          m = x;
          break;
        }
        if (!blk_is_have(sx)) break;
      }
      const bool after_table =
          ch->segment_table[0] == 0 || static_cast<int32_t>(w + s - ch->segment_table[0]) >= 0;
      if (m != 0 && after_table && i + 1 < kSegmentTableSize) {
        list[i] = w + s;
        list[i + 1] = w + m;
        ++i;
      }
    } else if (i > 0 && !blk_is_have(st)) {
      break;
    }
  }
  if (i == 0) {
    ch->segment_count = 0;
    return;
  }
  if (ch->media_sequence == -1) {
    ch->media_sequence = 1;
  } else {
    uint32_t h = 0;
    if (ch->segment_count != 0) {
      if (ch->segment_table[0] != list[0]) {
        h = ch->segment_count;
        for (uint32_t j = 1; j < ch->segment_count; ++j) {
          if (ch->segment_table[j] == list[0]) {
            h = j;
            break;
          }
        }
      } else if (ch->segment_count == i) {
        return;
      }
    }
    ch->media_sequence += static_cast<int32_t>(h);
  }
  for (uint32_t j = 0; j <= i; ++j) ch->segment_table[j] = list[j];
  ch->segment_count = i;
  for (uint32_t j = 0; j < i; ++j) {
    if (ch->segments_seen < 10 && list[j] > ch->last_segment_seen) {
      ch->last_segment_seen = list[j];
      ch->segments_seen++;
    }
  }
  blk_hls_update(ch);
}

void blk_hls_arm_switch(PCHANNEL* ch, uint32_t block) {
  PHLSLIST& h = ch->hls;
  if (h.switch_block == block && h.switch_armed == 0 && h.have_last &&
      static_cast<int32_t>(h.last_first - block) >= 0)
    return;  // this switch already marked its segment
  h.switch_block = block;
  h.switch_armed = 1;
}

void blk_hls_update(PCHANNEL* ch) {
  PHLSLIST& h = ch->hls;
  const uint32_t n = std::min<uint32_t>(ch->segment_count, kSegmentTableSize - 1);
  if (n == 0) return;
  if (ch->pending_stream.header) blk_hls_arm_switch(ch, ch->pending_stream.block_start);
  const uint32_t* t = ch->segment_table;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t first = t[k], end = t[k + 1];
    // Only segments after the last one offered: numbers go one way.
    if (h.have_last && static_cast<int32_t>(first - h.last_first) <= 0) continue;
    uint32_t mark = h.have_last && first != h.last_end ? 1 : 0;
    if (h.switch_armed && static_cast<int32_t>(first - h.switch_block) >= 0) {
      mark = h.have_last ? 1 : 0;
      h.switch_armed = 0;
    }
    if (h.count == kHlsListSize) {
      std::copy(h.entries + 1, h.entries + h.count, h.entries);
      h.count--;
    }
    h.discontinuities += mark;
    h.entries[h.count++] = PHLSENTRY{first, end, h.next_sequence++, h.discontinuities, mark};
    h.have_last = 1;
    h.last_first = first;
    h.last_end = end;
  }
  // Offered segments the table no longer holds are never listed again.
  uint32_t gone = 0;
  while (gone < h.count && static_cast<int32_t>(h.entries[gone].first - t[0]) < 0) gone++;
  if (gone > 0) {
    std::copy(h.entries + gone, h.entries + h.count, h.entries);
    h.count -= gone;
  }
}

void blk_segment_map_add(PCHANNEL* ch, uint32_t block) {
  if (!ch->segment_starts) return;
  auto& map = *ch->segment_starts;
  map[block] += 1;
  while (map.size() > 100) map.erase(map.begin());
}

void blk_merge_segment_marks(PLINK* link, PCHANNEL* ch) {
  const uint32_t slots = peer_map_slots(link);
  int32_t held = 0;
  for (uint32_t i = 0; i < slots; ++i)
    if (link->peer_map[i] & kBlkHeld) ++held;
  link->peer_held = held;

  const uint32_t n = ch->ring_length;
  if (!ch->status || n == 0) {
    ch->marks_merged = 1;
    return;
  }
  std::vector<uint8_t> copy(ch->status, ch->status + n);
  for (uint32_t i = 0; i < slots; ++i) {
    if (!(link->peer_map[i] & kBlkSegmentStart)) continue;
    const uint32_t b = link->peer_window_start + i;
    const uint32_t d = b - ch->window_start;
    if (d > 0 && d < n) {
      copy[blk_slot(ch, b)] |= kBlkSegmentStart;
      blk_segment_map_add(ch, b);
    }
  }
  if (!is_station(ch) && memcmp(copy.data(), ch->status, n) != 0) {
    memcpy(ch->status, copy.data(), n);
    auto count = [&](uint32_t b) -> int32_t {
      if (!ch->segment_starts) return 0;
      return (*ch->segment_starts)[b];  // a block without an entry enters with 0
    };
    for (uint32_t i = 0; i + 1 < n; ++i) {
      uint8_t& sf = ch->status[blk_slot_at(ch, i)];
      uint8_t& sg = ch->status[blk_slot_at(ch, i + 1)];
      if (!blk_is_segment_start(sf) || !blk_is_segment_start(sg)) continue;
      const uint32_t f = ch->window_start + i;
      const int32_t cf = count(f);
      const int32_t cg = count(f + 1);
      if (cf <= 20 && cg <= 20) {
        sf &= static_cast<uint8_t>(~kBlkSegmentStart);
        sg &= static_cast<uint8_t>(~kBlkSegmentStart);
      } else if (cf - cg >= 11) {
        sg &= static_cast<uint8_t>(~kBlkSegmentStart);
      } else if (cg - cf >= 11) {
        sf &= static_cast<uint8_t>(~kBlkSegmentStart);
      } else {
        sf &= static_cast<uint8_t>(~kBlkSegmentStart);
        sg &= static_cast<uint8_t>(~kBlkSegmentStart);
      }
    }
  }
  ch->marks_merged = 1;
}

void blk_count_for_peers(PCHANNEL* ch, uint32_t block) {
  const uint32_t n = ch->ring_length;
  for (PLISTNODE* node = ch->links.first; node; node = node->next) {
    auto* link = static_cast<PLINK*>(node->data);
    if (link->peer_map.empty()) continue;
    const uint32_t d = block - link->peer_window_start;
    const uint32_t slots = peer_map_slots(link);
    const bool lacks_in_map = d < n && (d >= slots || !(link->peer_map[d] & kBlkHeld));
    const bool beyond_map = d >= n && d < 2 * n;
    // A link we have requests open at hears of every block we get, also
    // one it holds: its next map cancels what we no longer need from it.
    const bool asked_there = d < 2 * n && link->outstanding > 0;
    if (lacks_in_map || beyond_map || asked_there) link->map_new_blocks++;
  }
}

int link_map_due(PLINK* link, PCHANNEL* ch) {
  const bool busy = link->send_rate > 199 || link->recv_rate > 199;
  const int32_t f = static_cast<int32_t>(ch->map_spacing_fast) * (busy ? 1 : 2);
  const int32_t s = static_cast<int32_t>(ch->map_spacing_slow) * (busy ? 1 : 2);
  if (link->peer_map.empty()) {
    if (ch->ring_length == 0) return 0;
    link->peer_map.assign(ch->ring_length, 0);
    link->map_new_blocks = s + 1;
    return s + 1;
  }
  const int32_t c = link->map_new_blocks;
  if (c >= s) return c;
  const int32_t moved = static_cast<int32_t>(ch->window_start - link->map_window);
  if (c <= 0) {
    if (moved >= static_cast<int32_t>(ch->first_map_delay)) {
      link->map_new_blocks = s + 1;
      return s + 1;
    }
    return 0;
  }
  return moved >= f ? c : 0;
}

// ---------------------------------------------------------------------------
// Bit maps

uint32_t peer_map_pack_bytes(const uint8_t* status, uint32_t start, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out[i] = status[(start + i) % n] & 0xC0;
  return n;
}

uint32_t peer_map_pack_2bit(const uint8_t* status, uint32_t start, uint8_t* out, uint32_t n) {
  const uint32_t bytes = (n + 3) / 4;
  memset(out, 0, bytes);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t st = status[(start + i) % n];
    const uint32_t v = (st & kBlkSegmentStart ? 2u : 0u) | (st & kBlkHeld ? 1u : 0u);
    out[i / 4] = static_cast<uint8_t>(out[i / 4] | (v << (6 - 2 * (i % 4))));
  }
  return bytes;
}

uint32_t peer_map_pack_bits(const uint8_t* status, uint32_t start, uint8_t* out, uint32_t n) {
  const uint32_t bytes = (n + 7) / 8;
  memset(out, 0, bytes);
  for (uint32_t i = 0; i < n; ++i) {
    if (status[(start + i) % n] & kBlkHeld)
      out[i / 8] = static_cast<uint8_t>(out[i / 8] | (1u << (i % 8)));
  }
  return bytes;
}

void peer_map_unpack_2bit(const uint8_t* in, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t v = (in[i / 4] >> (6 - 2 * (i % 4))) & 3u;
    out[i] = static_cast<uint8_t>((v & 2u ? kBlkSegmentStart : 0) | (v & 1u ? kBlkHeld : 0));
  }
}

void peer_map_unpack_bits(const uint8_t* in, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out[i] = (in[i / 8] >> (i % 8)) & 1u ? kBlkHeld : 0;
}
