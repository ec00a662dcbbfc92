// The download scheduler of a client: once per tick it ages the outstanding
// requests, adjusts the back-off, refreshes every link's limits and rates,
// hands missing blocks to links (rarest first, each to the link expected to
// deliver it soonest and only when that is well before the block is due, then
// blocks at the head of the window to links without a measured rate) and
// sends each link that got blocks a request map. The station never schedules.
//
// All state lives in PCHANNEL (the scheduler fields and tuning values) and in
// each PLINK (request_map, assigned, outstanding, limits, rates, peer map).
// Times are the loop turn's engine time, channel->now.
#pragma once

#include <cstdint>

struct PCHANNEL;
struct PLINK;

constexpr int kSchedNoMemory = -23;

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
void sched_link_limit(PCHANNEL* channel, PLINK* link);

// The random source of the scheduler, rand() by default. Tests pin it.
using SchedRandomFn = int (*)();
void sched_set_random(SchedRandomFn fn);
