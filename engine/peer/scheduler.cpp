#include "engine/peer/scheduler.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "engine/window/block_ring.h"
#include "engine/peer/block_serve.h"
#include "engine/peer/block_trace.h"
#include "engine/window/channel.h"
#include "engine/peer/link.h"
#include "engine/peer/peer_msg.h"
#include "engine/play/stream_out.h"

namespace {

SchedRandomFn g_random = nullptr;

// A uniform value in 0 .. n - 1 from the C generator's 31 bits.
uint32_t random_below(uint32_t n) {
  const uint32_t r = static_cast<uint32_t>(g_random ? g_random() : rand()) & 0x7FFFFFFFu;
  return static_cast<uint32_t>((static_cast<uint64_t>(r) * n) >> 31);
}

constexpr uint32_t kNoDelivery = 400000000u;  // ms: a delivery estimate this late is none
constexpr int kMaxAssignCalls = 802;
constexpr int kMaxKept = 120;
constexpr int kMaxAttempts = 10;
constexpr int kCacheRole = 5;
constexpr uint32_t kNearOffset = 50;  // window offsets up to here are near: short request ages

bool is_peer_link(const PLINK* link) { return link->kind != kLinkListening; }
bool is_unrated(const PLINK* link) { return link->recv_rate == 0; }

// A slot is a candidate when it is neither held nor requested.
bool is_candidate(uint8_t status) { return (status & kBlkHeld) == 0 && (status & kBlkAgeMask) == 0; }

bool link_holds(const PCHANNEL* ch, const PLINK* link, uint32_t k) {
  const uint32_t u = ch->window_start + k - link->peer_window_start;
  return u < link->peer_map_length && u < link->peer_map.size() && (link->peer_map[u] & kBlkHeld);
}

// Whether any refusal of the link may still hold: none does once the newest
// is past the hold (a newest one ahead of the clock may: the list decides).
inline bool refusals_hold(const PLINK* link, uint32_t now) {
  return link->refused_any &&
         static_cast<int32_t>(now - link->refused_latest_ms) < static_cast<int32_t>(kRefusalHoldMs);
}

// Whether the link may be asked for window offset k: it holds it and has not
// refused it lately.
inline bool link_offers(const PCHANNEL* ch, const PLINK* link, uint32_t k) {
  return link_holds(ch, link, k) &&
         !(refusals_hold(link, ch->now) && sched_refused_lately(link, ch->window_start + k, ch->now));
}

bool link_at_limit(const PCHANNEL* ch, const PLINK* link) {
  return (is_unrated(link) && link->outstanding >= static_cast<int64_t>(ch->unrated_link_limit)) ||
         link->outstanding >= link->outstanding_limit;
}

// Requests of the link still queued at the peer plus those given it this tick.
int64_t pending(const PLINK* link) { return static_cast<int64_t>(link->outstanding) + link->assigned; }

// Whether an assignment call may consider the link for one more block: a
// rated link below its limit, or an unrated one (the head pass decides those).
bool may_take_more(const PLINK* link) {
  return link->peer_version != 0 && (is_unrated(link) || pending(link) < link->outstanding_limit);
}

void set_age(PCHANNEL* ch, uint32_t slot, uint32_t age) {
  ch->status[slot] = static_cast<uint8_t>((ch->status[slot] & ~kBlkAgeMask) | (age & kBlkAgeMask));
}

// Records one assignment of window offset k to the link.
void assign_to(PCHANNEL* ch, PLINK* link, uint32_t k, uint32_t age) {
  const uint32_t slot = blk_slot_at(ch, k);
  if (link->request_map.size() < ch->ring_length)
    link->request_map.resize(ch->ring_length, 0);
  link->assign_base = ch->window_start;
  link->request_map[k] = 0x80;
  link->assigned++;
  set_age(ch, slot, age);
  if (ch->requester) {
    if (ch->requester[slot] && ch->requester[slot] != link)
      ch->status[slot] |= kBlkTwice;
    ch->requester[slot] = link;
  }
}

int32_t play_offset(const PCHANNEL* ch) {
  return static_cast<int32_t>(ch->play_start - ch->window_start);
}

}  // namespace

void sched_set_random(SchedRandomFn fn) { g_random = fn; }

void sched_note_refusal(PLINK* link, uint32_t block, uint32_t now) {
  constexpr uint32_t n = sizeof link->refused / sizeof link->refused[0];
  if (!link->refused_any || static_cast<int32_t>(now - link->refused_latest_ms) > 0)
    link->refused_latest_ms = now;
  link->refused_any = true;
  for (PLINK::Refusal& r : link->refused)
    if (r.set && r.block == block) {
      r.at_ms = now;
      return;
    }
  link->refused[link->refused_next % n] = PLINK::Refusal{block, now, true};
  link->refused_next = (link->refused_next + 1) % n;
}

bool sched_refused_lately(const PLINK* link, uint32_t block, uint32_t now) {
  if (!refusals_hold(link, now))
    return false;
  for (const PLINK::Refusal& r : link->refused)
    if (r.set && r.block == block && now - r.at_ms < kRefusalHoldMs)
      return true;
  return false;
}

bool sched_quick_start_due(const PCHANNEL* ch) {
  if (ch->quick_start_since == 0)
    return true;
  const uint32_t now = ch->now;
  const int32_t since_start = static_cast<int32_t>(now - ch->start_time);
  if (since_start > 0 && since_start <= 4999)
    return true;
  if (ch->fill > ch->quick_start_fill)
    return false;
  if (now - ch->quick_start_since <= ch->quick_start_ms)
    return true;
  // Past its time, it goes on while no player has begun and the start rule
  // finds nowhere to begin yet: rarest first would scatter the requests
  // over the whole window, while the start needs the stretch from the head
  // segment on held.
  uint32_t b = 0;
  return ch->status != nullptr && ch->ring_length != 0 && ch->player_segment == 0 && !player_find_start(ch, &b);
}

int sched_quick_start(PCHANNEL* ch) {
  if (ch->player_segment == 0) player_note_start_margin(ch);
  const bool first = ch->quick_start_since == 0;
  const int on = sched_quick_start_due(ch) ? 1 : 0;
  if (first)
    ch->quick_start_since = ch->now;
  ch->quick_start = static_cast<uint32_t>(on);
  return on;
}

int sched_round_offset(int n, int limit) {
  if (n < 32)
    return n <= 0 ? 0 : 32;
  int v = 32 + (n - 32 + 39) / 40 * 40;
  while (v >= limit && v >= 40)
    v -= 40;
  return v;
}

int sched_scan_length(int start, PCHANNEL* ch) {
  if (ch->quick_start)
    return 1;
  if (ch->catchup)
    return 48;
  if (ch->blocks_requested <= 0)
    return 30;
  const uint32_t r = random_below(100);
  if (r <= 59)
    return static_cast<int>(ch->ring_length);
  return start != 0 ? 40 : 32;
}

int sched_scan_start(PCHANNEL* ch) {
  const int ring = static_cast<int>(ch->ring_length);
  if (ch->fill > ch->jump_fill) {
    ch->catchup_since = 0;
    ch->catchup = 0;
    const uint32_t r = random_below(100);
    const uint32_t threshold = ch->fill >= 85 ? 70 : 60;
    if (ch->blocks_requested <= 0 || r < threshold)
      return std::max<int32_t>(4, play_offset(ch));
    const int v = static_cast<int>(random_below(ch->ring_length));
    return std::max(4, sched_round_offset(v, ring));
  }
  const int32_t from_play = play_offset(ch) >= 4 ? play_offset(ch) : 4;
  if (ch->catchup_since == 0) {
    ch->catchup_since = ch->now;
    return from_play;
  }
  if (ch->now - ch->catchup_since >= ch->catchup_after_ms) {
    ch->catchup = 1;
    return ring - 32;
  }
  if (ch->blocks_requested <= 0)
    return 0;
  if (random_below(100) > 89)
    return sched_round_offset(10, ring);
  return from_play;
}

int sched_head_start(PCHANNEL* ch) {
  if (ch->head_offset != 0)
    return static_cast<int>(ch->head_offset);
  uint32_t h = 16;
  for (uint32_t k = 16; k <= 31 && k < ch->ring_length; k++) {
    if (blk_is_segment_start(ch->status[blk_slot_at(ch, k)])) {
      h = k;
      break;
    }
  }
  ch->head_offset = h;
  return static_cast<int>(h);
}

void sched_link_limit(PCHANNEL* ch, PLINK* link) {
  if (is_unrated(link)) {
    link->outstanding_limit = 1;
    return;
  }
  const uint64_t t = static_cast<uint64_t>(ch->stream.block_size) * 1000u / link->recv_rate;
  const uint64_t base = ch->link_limit_base_ms, max = ch->link_limit_max;
  uint64_t v;
  if (t == 0) {
    v = max;
  } else if (ch->fill >= 90) {
    v = std::min<uint64_t>(base * 3 / (4 * t), max / 2);
  } else if (ch->fill >= 80) {
    v = base / t;
    if (v >= max)
      v = max > 0 ? max - 1 : 0;
  } else {
    v = std::min<uint64_t>(base * 13 / (10 * t), max);
  }
  if (v == 1)
    v = 2;
  else if (v == 0)
    v = 1;
  link->outstanding_limit = static_cast<int32_t>(v);
}

int sched_assign(PCHANNEL* ch, int s, int* unrated_holders, int* unplaced) {
  const int ring = static_cast<int>(ch->ring_length);
  const int length = sched_scan_length(s, ch);
  const int end = std::min(s + length, ring);

  // Collect the candidates that some link holds, with their holder counts
  // (smallest: the fewest holders of any kept block). A block whose every
  // holder is already at its limit is left out: its attempt could place
  // nothing, and behind a capped station the fresh blocks that only the
  // station holds (its link full) would take every attempt of the call, so
  // that the blocks the peers hold were never asked for.
  struct Kept {
    uint32_t k;
    int holders;
    bool used;
  };
  Kept kept[kMaxKept];
  int kept_count = 0, smallest = std::numeric_limits<int>::max();
  // Holder counts of the scanned candidates, link by link (one walk of the
  // links, each reading its own map in order) rather than block by block.
  const int first_k = std::max(s, 0);
  const int span = std::max(end - first_k, 0);
  int holders_buf[kRingLengthMax];
  uint8_t takeable_buf[kRingLengthMax];
  std::vector<int> holders_big;
  std::vector<uint8_t> takeable_big;
  int* holders = holders_buf;
  uint8_t* takeable = takeable_buf;
  if (span > static_cast<int>(kRingLengthMax)) {  // a ring set up by hand
    holders_big.resize(static_cast<size_t>(span));
    takeable_big.resize(static_cast<size_t>(span));
    holders = holders_big.data();
    takeable = takeable_big.data();
  }
  bool any_candidate = false;
  for (int i = 0; i < span; i++) {
    const bool cand = is_candidate(ch->status[blk_slot_at(ch, static_cast<uint32_t>(first_k + i))]);
    holders[i] = cand ? 0 : -1;
    takeable[i] = 0;
    any_candidate = any_candidate || cand;
  }
  if (any_candidate)
    chan_for_each_link(ch, [&](PLINK* l) {
      if (!is_peer_link(l))
        return true;
      // link_offers, with what is the same for every block taken out of the loop.
      const bool more = may_take_more(l);
      const bool refusals = refusals_hold(l, ch->now);
      const uint32_t u0 = ch->window_start + static_cast<uint32_t>(first_k) - l->peer_window_start;
      const uint32_t known = static_cast<uint32_t>(std::min<size_t>(l->peer_map_length, l->peer_map.size()));
      const uint8_t* map = l->peer_map.data();
      for (int i = 0; i < span; i++) {
        const uint32_t u = u0 + static_cast<uint32_t>(i);
        if (holders[i] < 0 || u >= known || !(map[u] & kBlkHeld))
          continue;
        if (refusals && sched_refused_lately(l, ch->window_start + static_cast<uint32_t>(first_k + i), ch->now))
          continue;
        holders[i]++;
        takeable[i] |= more ? 1 : 0;
      }
      return true;
    });
  for (int i = 0; i < span && kept_count < kMaxKept; i++) {
    const int c = holders[i];
    if (c <= 0 || !takeable[i])
      continue;
    kept[kept_count++] = {static_cast<uint32_t>(first_k + i), c, false};
    smallest = std::min(smallest, c);
  }

  if (kept_count > 0) {
    int rarest[kMaxKept], rarest_count = 0;
    for (int i = 0; i < kept_count; i++)
      if (kept[i].holders == smallest)
        rarest[rarest_count++] = i;
    const int p0 = rarest_count > 1 ? static_cast<int>(random_below(static_cast<uint32_t>(rarest_count))) : 0;

    chan_for_each_link(ch, [](PLINK* l) {
      l->assigned_pass = 0;
      return true;
    });

    // The attempt order: the rarest set round-robin from p0, then every kept
    // block in scan order from just after the first one taken, round to it.
    int order[2 * kMaxKept], order_count = 0;
    for (int i = 0; i < rarest_count; i++)
      order[order_count++] = rarest[(p0 + i) % rarest_count];
    if (kept_count > 1) {
      const int first = rarest[p0];
      for (int i = 1; i < kept_count; i++)
        order[order_count++] = (first + i) % kept_count;
    }

    // Up to kMaxAttempts attempts, each block once. A block whose holders
    // have all taken a block in this call, or are at their limit, is
    // counted unplaced but uses up no attempt (nor sets the deadline):
    // otherwise the rarest blocks, held by one busy link, would take every
    // attempt of the call.
    bool deadline_set = false;
    uint64_t deadline = 0;
    const uint64_t block_size = ch->stream.block_size;
    for (int i = 0, attempts = 0;
         i < order_count && attempts < kMaxAttempts && ch->outstanding <= ch->outstanding_cap; i++) {
      Kept& b = kept[order[i]];
      if (b.used)
        continue;
      b.used = true;
      const uint64_t g = deadline_set ? deadline : static_cast<uint64_t>(ch->stream.block_time) * b.k;
      bool eligible = false;
      PLINK* best = nullptr;
      uint64_t best_o = 0;
      chan_for_each_link(ch, [&](PLINK* l) {
        if (!is_peer_link(l) || l->assigned_pass > 0 || !link_offers(ch, l, b.k) || !may_take_more(l))
          return true;
        eligible = true;
        if (is_unrated(l)) {
          (*unrated_holders)++;
          return true;
        }
        const uint64_t o = static_cast<uint64_t>(std::max<int64_t>(pending(l) + 1, 0)) * block_size * 1000u / l->recv_rate;
        if (o < g && o < kNoDelivery && (!best || o < best_o)) {
          best = l;
          best_o = o;
        }
        return true;
      });
      if (eligible) {
        attempts++;
        if (!deadline_set) {
          deadline = g;
          deadline_set = b.k != 0;
        }
      }
      if (!best) {
        (*unplaced)++;
        continue;
      }
      if (best_o + (5 * best_o) / 3 >= deadline)
        continue;
      uint32_t age = 3;
      if (b.k > kNearOffset)
        age = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(2 * (best_o / 1000) + 2,
                                                                          static_cast<uint64_t>(std::max(ch->backoff, 0))),
                                                       10));
      assign_to(ch, best, b.k, age);
      best->assigned_pass++;
      ch->outstanding++;
    }
  }

  if (ch->quick_start)
    return s + length;
  if (ch->catchup)
    return s - 47 > static_cast<int>(ch->catchup_margin) ? s - 48 : -1;
  return std::min(s + length, ring);
}

namespace {

// Step 3 of a tick: once a second every open request loses a second of age.
void age_requests(PCHANNEL* ch) {
  if (ch->now - ch->last_ageing <= 999)
    return;
  ch->last_ageing = ch->now;
  bool timed_out = false;
  for (uint32_t i = 0; i < ch->ring_length; i++) {
    uint8_t& st = ch->status[i];
    if ((st & kBlkHeld) || (st & kBlkAgeMask) == 0)
      continue;
    st = static_cast<uint8_t>(st - 1);
    if ((st & kBlkAgeMask) == 0)
      ch->last_sched_tick = 0;
    // A request counts as timed out only when nothing else marks the slot.
    if (st == 0) {
      ch->blocks_timed_out++;
      ch->last_backoff_change = ch->now;
      ch->backoff = std::min(ch->backoff + 4, 20);
      timed_out = true;
    }
  }
  if (!timed_out && ch->now - ch->last_backoff_change > 2000) {
    ch->last_backoff_change = ch->now;
    ch->backoff = std::max(ch->backoff - 1, 5);
  }
}

// Step 5: per-link maps, limits, stall recovery and rates.
int refresh_link(PCHANNEL* ch, PLINK* link) {
  link->assigned = 0;
  if (link->request_map.size() < ch->ring_length) {
    try {
      link->request_map.assign(ch->ring_length, 0);
    } catch (const std::bad_alloc&) {
      return kSchedNoMemory;
    }
  }
  std::fill_n(link->request_map.begin(),
              std::min<size_t>(link->peer_map_length, link->request_map.size()), 0);
  if (link->peer_map.empty()) {
    try {
      link->peer_map.assign(ch->ring_length, 0);
    } catch (const std::bad_alloc&) {
      return kSchedNoMemory;
    }
  }
  const bool was_below = !link_at_limit(ch, link);
  sched_link_limit(ch, link);
  if (was_below && link_at_limit(ch, link))
    link->last_progress = ch->now;
  if (link_at_limit(ch, link) && ch->now - link->last_progress > ch->stall_ms) {
    if (is_unrated(link))
      link->outstanding = 0;
    link->last_progress = ch->now - ch->stall_ms / 4 * 3;
  }
  link_count_sent(link, 0);
  link_count_received(link, 0);
  link_update_bandwidth(link, ch);
  return 0;
}

// Step 8: blocks at the head of the window for links with no rate yet.
void head_pass(PCHANNEL* ch) {
  const uint32_t ring = ch->ring_length;
  const uint32_t h = static_cast<uint32_t>(sched_head_start(ch));
  const uint32_t end = ch->quick_start ? std::min(h + ch->quick_start_fill, ring) : ring;

  PLINK* first = nullptr;
  chan_for_each_link(ch, [&](PLINK* l) {
    if (!is_peer_link(l))
      return true;
    first = l;
    return false;
  });
  const bool cache_first = first && first->peer_role == kCacheRole && ch->now - ch->quick_start_since < 5000;

  bool seen_candidate = false;
  for (uint32_t k = h; k < end && ch->outstanding < ch->outstanding_cap; k++) {
    const uint32_t slot = blk_slot_at(ch, k);
    const uint8_t st = ch->status[slot];
    if (cache_first && seen_candidate && blk_is_segment_start(st))
      break;
    if (!is_candidate(st))
      continue;
    const uint32_t block = ch->window_start + k;
    if (cache_first) {
      seen_candidate = true;
      if (link_holds(ch, first, k) && is_unrated(first) && first->assigned < 6 && first->outstanding < 6) {
        assign_to(ch, first, k, 4);
        if (ch->play_start == 0)
          ch->play_start = block;
      }
      continue;
    }
    PLINK* taker = nullptr;
    chan_for_each_link(ch, [&](PLINK* l) {
      if (is_peer_link(l) && link_offers(ch, l, k) && is_unrated(l) &&
          l->assigned < static_cast<int64_t>(ch->unrated_link_limit) &&
          l->outstanding < static_cast<int64_t>(ch->unrated_link_limit)) {
        taker = l;
        return false;
      }
      return true;
    });
    if (!taker)
      continue;
    uint32_t age = 4;
    if (ch->quick_start)
      age = ch->now - ch->last_ageing <= 400 ? 1 : 2;
    assign_to(ch, taker, k, age);
    ch->outstanding++;
    if (ch->play_start == 0)
      ch->play_start = block;
  }
}

// The time in ms a link needs for `blocks` blocks at its measured rate.
uint64_t delivery_ms(const PCHANNEL* ch, const PLINK* link, int64_t blocks) {
  return static_cast<uint64_t>(std::max<int64_t>(blocks, 1)) * ch->stream.block_size * 1000u / link->recv_rate;
}

// A request stuck at a slow link: a near block whose request waits at a
// link that needs at least twice as long for it (its queue included) as
// another holder with room is asked of that holder as well. Without this the
// block stays with the slow link until its request ages out, however many
// peers hold it, and the player waits: with a capped station every client's
// link to it is slow, and blocks fetched from it early arrive late.
void resend_stuck_near_requests(PCHANNEL* ch) {
  if (!ch->requester)
    return;
  const uint32_t near = std::min(ch->ring_length, kNearOffset + 1);
  for (uint32_t k = 0; k < near && ch->outstanding < ch->outstanding_cap; k++) {
    const uint32_t slot = blk_slot_at(ch, k);
    if ((ch->status[slot] & kBlkHeld) || (ch->status[slot] & kBlkAgeMask) == 0)
      continue;
    // link_free clears the slots of a freed link: a requester is live.
    PLINK* waiting = ch->requester[slot];
    if (!waiting)
      continue;
    const uint64_t waiting_ms = is_unrated(waiting) ? kNoDelivery : delivery_ms(ch, waiting, waiting->outstanding);
    PLINK* best = nullptr;
    uint64_t best_ms = 0;
    chan_for_each_link(ch, [&](PLINK* l) {
      if (l == waiting || !is_peer_link(l) || l->peer_version == 0 || is_unrated(l) || !link_offers(ch, l, k))
        return true;
      if (!may_take_more(l))
        return true;
      const uint64_t ms = delivery_ms(ch, l, pending(l) + 1);
      if (!best || ms < best_ms) {
        best = l;
        best_ms = ms;
      }
      return true;
    });
    if (!best || 2 * best_ms >= waiting_ms)
      continue;
    assign_to(ch, best, k, 3);
    ch->outstanding++;
  }
}

// Once a second, the window as the block trace shows it.
void trace_window(const PCHANNEL* ch) {
  static uint32_t last = 0;
  if (last != 0 && ch->now - last < 1000)
    return;
  last = ch->now;
  std::string slots(ch->ring_length, '.');
  for (uint32_t k = 0; k < ch->ring_length; k++) {
    const uint8_t st = ch->status[blk_slot_at(ch, k)];
    const bool seg = blk_is_segment_start(st);
    slots[k] = (st & kBlkHeld) ? (seg ? 'S' : 'h') : seg ? 's' : (st & kBlkAgeMask) ? 'r' : '.';
  }
  block_trace_window(ch->window_start, ch->fill, static_cast<int>(ch->quick_start), slots);
}

}  // namespace

int sched_tick(PCHANNEL* ch) {
  const int quick = sched_quick_start(ch);
  const uint32_t interval = quick ? 20 : ch->sched_tick_ms;
  if (ch->now - ch->last_sched_tick < interval || ch->stream.block_time == 0 || ch->ring_length == 0 ||
      !ch->status || !ch->marks_merged)
    return 0;

  ch->last_sched_tick = ch->now;
  if (block_trace_on()) trace_window(ch);
  ch->outstanding = 0;
  for (uint32_t i = 0; i < ch->ring_length; i++)
    ch->outstanding += !(ch->status[i] & kBlkHeld) && (ch->status[i] & kBlkAgeMask);

  age_requests(ch);
  chan_count_sent(ch, 0);
  chan_count_received(ch, 0);

  int rc = 0;
  chan_for_each_link(ch, [&](PLINK* l) {
    if (is_peer_link(l))
      rc = refresh_link(ch, l);
    return rc == 0;
  });
  if (rc != 0)
    return rc;

  int s = quick ? sched_head_start(ch) : sched_scan_start(ch);
  if (ch->outstanding >= ch->outstanding_cap)
    return 0;

  int unrated_holders = 0, unplaced = 0;
  for (int calls = 0; calls < kMaxAssignCalls && s >= 0 && s < static_cast<int>(ch->ring_length); calls++)
    s = sched_assign(ch, s, &unrated_holders, &unplaced);

  if (unrated_holders > 0 && unplaced > 0)
    head_pass(ch);
  if (!quick)
    resend_stuck_near_requests(ch);

  chan_for_each_link(ch, [&](PLINK* l) {
    if (!is_peer_link(l) || l->assigned <= 0)
      return true;
    if (block_trace_on()) {
      std::vector<uint32_t> asked;
      for (uint32_t k = 0; k < l->request_map.size(); k++)
        if (l->request_map[k] & 0x80)
          asked.push_back(l->assign_base + k);
      block_trace_request(l, asked.data(), static_cast<int>(asked.size()));
    }
    peer_send_request_map(l, ch);
    l->outstanding += l->assigned;
    ch->blocks_requested += l->assigned;
    if (link_at_limit(ch, l))
      l->last_progress = ch->now;
    return true;
  });
  return 0;
}
