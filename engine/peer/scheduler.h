// The download scheduler of a client: once per tick it ages the outstanding
// requests, adjusts the back-off, refreshes every link's limits and rates,
// hands missing blocks to links and sends each link that got blocks a
// request map. The station never schedules; it serves (block_serve.h).
//
// Model. A slot is a candidate when it is neither held nor asked for; a
// request lives in the slot's age, which the tick lowers once a second until
// the block comes or the request times out. Each link has a limit of
// requests in flight from its measured receive rate; a link without a rate
// takes one block at a time, in the head pass.
//
// Order, as each tick runs it:
// - Quick start (the first 5 s, then until 8 s or 50 blocks held, and never
//   longer): the scan starts at the head segment and takes one slot per
//   call, so the blocks a starting player needs are asked for in the order
//   it plays them. It is not held on for a player that has not begun: it
//   reaches a far block only when every nearer one is asked for, and behind
//   a capped station, whose link is always at its limit, clients kept in it
//   would hold nothing past the station's one-copy offset, which is what a
//   start needs. The start-up policy is stated in engine/play/stream_out.h.
// - Otherwise rarest first: among the candidates, the blocks the fewest
//   linked peers hold go first (a random one of them, so that the clients
//   behind one station ask it for different blocks), each to the link
//   expected to deliver it soonest, and only when that is well before the
//   block is due. A block whose every holder is at its limit is left out of
//   the call, so that blocks only a full link holds do not use up the
//   attempts meant for blocks other peers can give.
// - A near block (window offset 50 or less) whose request waits at a link
//   that needs twice as long as another holder with room is asked of that
//   holder too: a capped station's queue can hold a request for seconds.
// - A peer that refused a block is not asked for it again for
//   kRefusalHoldMs: a station refuses a second copy of a far block while the
//   first is under way (block_serve.h), and the block should go to the peer
//   that got that copy as soon as its map shows it.
//
// All state lives in PCHANNEL (the scheduler fields and tuning values) and in
// each PLINK (request_map, assigned, outstanding, limits, rates, peer map).
// Times are the loop turn's engine time, channel->now.
#pragma once

#include <cstdint>

struct PCHANNEL;
struct PLINK;

constexpr int kSchedNoMemory = -23;

// A peer that refused a block is not asked for it again for this long.
constexpr uint32_t kRefusalHoldMs = 1000;
void sched_note_refusal(PLINK* link, uint32_t block, uint32_t now);
bool sched_refused_lately(const PLINK* link, uint32_t block, uint32_t now);

// One tick. 0, or kSchedNoMemory when a per-link map cannot be made.
int sched_tick(PCHANNEL* channel);

// One assignment call over the scan that starts at window offset `start`.
// Adds to *unrated_holders the holders skipped for lack of a rate and to
// *unplaced the blocks no link could take. Returns where the next call
// starts; outside 0 .. ring_length - 1 ends the scan.
int sched_assign(PCHANNEL* channel, int start, int* unrated_holders, int* unplaced);

// Parts of the above.
int sched_scan_length(int start, PCHANNEL* channel);
int sched_round_offset(int n, int limit);
int sched_scan_start(PCHANNEL* channel);
int sched_head_start(PCHANNEL* channel);
int sched_quick_start(PCHANNEL* channel);
// The quick start's state as sched_quick_start would set it, without its
// bookkeeping: the first 5 s of the channel, then until quick_start_ms after
// it began or until quick_start_fill blocks are held.
bool sched_quick_start_due(const PCHANNEL* channel);
void sched_link_limit(PCHANNEL* channel, PLINK* link);

// The random source of the scheduler, rand() by default. Tests pin it.
using SchedRandomFn = int (*)();
void sched_set_random(SchedRandomFn fn);
