// The download scheduler of a client: once per tick it ages the outstanding
// requests, adjusts the back-off, refreshes every link's limits and rates,
// hands missing blocks to links and sends each link that got blocks a
// request map. The station never schedules; it serves (block_serve.h).
// Order, as each tick runs it, and why:
// - Quick start (the first 5 s, then until 8 s or 50 blocks held): the scan
//   starts at the head segment (the first segment start at window offsets
//   16 to 31) and takes one slot per call, so that the blocks a player needs
//   first are asked for first, in order; links without a measured rate get
//   them in the head pass, one each. Past its 8 s it goes on (below the 50
//   blocks) while no player has begun and the writer's start rule finds
//   nowhere to begin: rarest first would ask a client that only the station
//   feeds for blocks at random over the whole window.
// - Then rarest first: among the slots no request covers, the blocks the
//   fewest linked peers hold go first (a random one of them, so that the
//   clients behind one station ask it for different blocks), each to the
//   link expected to deliver it soonest, and only when that is well before
//   the block is due. A block whose every holder is at its request limit is
//   left out of the call: behind a capped station the fresh blocks only it
//   holds would otherwise take every attempt, and the blocks the peers hold
//   would never be asked for.
// - A near block (window offset 50 or less) whose request waits at a link
//   that needs twice as long as another holder with room is asked of that
//   holder too: a capped station's queue holds its requests for seconds.
// - A peer that refused a block is not asked for it again for
//   kRefusalHoldMs: a station refuses a second copy of a far block while its
//   first copy is under way, and the block should go to the peer that got
//   that copy as soon as its map shows it.
// The writer's start rule (engine/play/stream_out.h) waits for the stretch
// after a start to be held past its read-ahead limit, so that this order
// keeps a player fed from its first byte. What the order leaves to the
// serving side (a client that only the station feeds gets the blocks only
// the station holds at its pace, picked at random) is why the station's
// datagram links begin requests in deadline order (block_serve.h). Once a
// player has begun, blocks near its deadline are not asked before others of
// the same rarity. The figures behind these rules: docs/swarm.md.
//
// All state lives in PCHANNEL (the scheduler fields and tuning values) and in
// each PLINK (request_map, assigned, outstanding, limits, rates, peer map).
// Times are the loop turn's engine time, channel->now.
#pragma once

#include <cstdint>

struct PCHANNEL;
struct PLINK;

constexpr int kSchedNoMemory = -23;

// A peer that refused a block is not asked for it again for this long: the
// block goes to another holder as soon as one shows it. A station refuses a
// second copy of a far block while its first copy is under way; asked again
// at once, it refused again, every tick, and the block was never asked of
// the peer that got the first copy.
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
// it began or until quick_start_fill blocks are held, and past that time
// (below the fill limit) while no player has begun and the writer's start
// rule (engine/play/stream_out) finds nowhere to begin.
bool sched_quick_start_due(const PCHANNEL* channel);
void sched_link_limit(PCHANNEL* channel, PLINK* link);

// The random source of the scheduler, rand() by default. Tests pin it.
using SchedRandomFn = int (*)();
void sched_set_random(SchedRandomFn fn);
