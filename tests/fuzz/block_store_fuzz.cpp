// blk_store, the window step and the segment bookkeeping on random message
// sequences from a peer link, with cut blocks and clock steps mixed in.
//
// Input: a sequence of records, each one op byte then its bytes:
//   op % 5 == 0: a link message: u16 size n (<= 1600), then n bytes (the
//                message; its length field is whatever the bytes say)
//   op % 5 == 1: a clock step of (next byte) x 50 ms, then the window step
//   op % 5 == 2: a cut block: window offset byte, payload length u16
//   op % 5 == 3: a peer map: window offset byte, then 28 bytes of 2-bit map
//   op % 5 == 4: quick start on or off, and whether a map is due
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "engine/window/block_ring.h"
#include "engine/peer/link.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  bool take(void* out, size_t k) {
    if (k > n) return false;
    memcpy(out, p, k);
    p += k;
    n -= k;
    return true;
  }
  int byte() {
    uint8_t b;
    return take(&b, 1) ? b : -1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ch = std::make_unique<PCHANNEL>();
  std::map<uint32_t, int32_t> starts;
  ch->role = kRoleClient;
  ch->stream.block_time = 498;
  ch->stream.buffer_size = 112;
  ch->window_step_ms = 996;
  ch->window_started = 9;
  ch->map_spacing_fast = 2;
  ch->map_spacing_slow = 1;
  ch->first_map_delay = 10;
  ch->segment_starts = &starts;
  ch->now = 498u * 5000u;
  if (blk_ring_setup(ch.get()) != 0) return 0;
  auto link = std::make_unique<PLINK>();
  link->channel = ch.get();
  list_push(&ch->links, link.get(), 0, LIST_BACK);

  Reader in{data, size};
  for (int op; (op = in.byte()) >= 0;) {
    switch (op % 5) {
      case 0: {
        uint16_t n;
        if (!in.take(&n, 2)) break;
        n = static_cast<uint16_t>(n % 1601);
        auto* msg = static_cast<uint8_t*>(malloc(n ? n : 1));
        if (!in.take(msg, n)) {
          free(msg);
          break;
        }
        // Aim most messages at the window.
        if (n >= 8 && (msg[4] & 0x80)) {
          const uint32_t b = htonl(ch->window_start + msg[5] % 120);
          memcpy(msg + 4, &b, 4);
        }
        free(link->received);
        link->received = msg;
        link->current = msg;
        link->received_length = n;
        if (n >= kBlockHeaderLen) blk_store(link.get(), ch.get(), msg);
        break;
      }
      case 1: {
        const int step = in.byte();
        if (step < 0) break;
        ch->now += static_cast<uint32_t>(step) * 50u;
        blk_window_advance(ch.get());
        break;
      }
      case 2: {
        const int off = in.byte();
        uint16_t a;
        if (off < 0 || !in.take(&a, 2)) break;
        const uint32_t total = kBlockHeaderLen + a;
        auto* msg = static_cast<uint8_t*>(calloc(total, 1));
        const auto len16 = static_cast<uint16_t>(total);
        memcpy(msg, &len16, 2);
        msg[2] = 1;
        msg[3] = kBlockMsgType;
        const uint32_t b = htonl(ch->window_start + static_cast<uint32_t>(off) % 120);
        const uint32_t be_a = htonl(a);
        memcpy(msg + 4, &b, 4);
        memcpy(msg + 8, &be_a, 4);
        blk_store(nullptr, ch.get(), msg);
        if (a == 0) free(msg);  // an empty block stays the caller's
        if (ch->status && (off & 1)) ch->status[static_cast<uint32_t>(off) % 112] |= kBlkSegmentStart;
        break;
      }
      case 3: {
        const int off = in.byte();
        uint8_t packed[28];
        if (off < 0 || !in.take(packed, sizeof packed)) break;
        link->peer_window_start = ch->window_start + static_cast<uint32_t>(off) - 128u;
        link->peer_map.assign(112, 0);
        link->peer_map_length = 112;
        peer_map_unpack_2bit(packed, link->peer_map.data(), 112);
        blk_merge_segment_marks(link.get(), ch.get());
        break;
      }
      case 4: {
        const int v = in.byte();
        if (v < 0) break;
        ch->quick_start = static_cast<uint32_t>(v & 1);
        if (link_map_due(link.get(), ch.get()) > 0) {
          link->map_window = ch->window_start;
          link->map_new_blocks = 0;
        }
        break;
      }
    }
    // Invariants: fill never exceeds the ring; every partial buffer fits its claim.
    if (ch->fill > ch->ring_length) abort();
    for (uint32_t i = 0; i < ch->ring_length; ++i) {
      const PBLOCK& blk = ch->blocks[i];
      if (blk.stored && !(ch->status[i] & kBlkHeld) &&
          blk.stored_size != kBlockHeaderLen + blk.payload_length)
        abort();
    }
    if (ch->segment_count >= kSegmentTableSize) abort();
  }
  list_clear(&ch->links);
  free(link->received);
  blk_ring_free(ch.get());
  return 0;
}
