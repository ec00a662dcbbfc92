// The engine clock and the monotonic clock.
//
// clock_now() is the engine time: a 32-bit millisecond count equal to the wall
// clock plus the network offset, so that block numbers agree across peers. It
// absorbs steps of the system clock: a step is the part of a wall-clock change
// between two readings that CLOCK_MONOTONIC did not see, so a thread that
// simply did not read the clock for a while (a pause) keeps the whole elapsed
// time, while a step back, or forward by more than 2,000 ms, makes the engine
// time continue 1 ms (plus the monotonic time elapsed) after its last reading
// and raises the jumped flag (backward steps only from 256 ms). The flag is
// also raised once an hour; the run loops answer it with a time re-sync.
//
// Engine times wrap modulo 2^32: compare them only by their signed difference.
//
// Timers that need no agreement between peers (retransmission, silence and
// HTTP time-outs, local rate meters) must use clock_mono_ms(): a clock_reset or
// a wall-clock step can move clock_now() by any amount.
//
// Every operation is serialised by the clock's own mutex.
#pragma once

#include <cstdint>

// Milliseconds since the epoch (gettimeofday: s * 1000 + us / 1000).
uint64_t clock_wall_ms();
// Milliseconds of CLOCK_MONOTONIC: for local timers and time-outs.
uint64_t clock_mono_ms();

// Once per process (later calls do nothing): clock_reset(0). The clock also
// initialises itself on first use.
void clock_init();
// Sets the limits to their defaults, reads the wall clock now and sets both
// offsets to offset and the last result to now + offset: the next reading is
// the wall clock + offset at once, even when that is behind the last reading.
void clock_reset(int32_t offset);
// The engine time.
uint32_t clock_now();
// The jumped flag, which it clears.
int32_t clock_take_jumped();
void clock_set_jumped(int32_t value);
// Asks for a new offset; clock_now switches to it once 100 ms have passed
// since the last jump, mark or switch. A lower offset is reached by holding
// the engine time until the new value passes the last reading.
void clock_set_offset(int32_t offset);
int32_t clock_applied_offset();
int32_t clock_target_offset();
// 1 when the time service gave no agreed answer.
void clock_set_unsynced(int32_t value);
int32_t clock_is_unsynced();

// Replaces the wall and monotonic sources (null restores the system's) and
// starts the clock afresh, as at process start (not initialised, not started,
// no flags). For tests, which drive the clock with their own sources.
using PCLOCK_SOURCE = uint64_t (*)();
void clock_set_sources(PCLOCK_SOURCE wall_ms, PCLOCK_SOURCE mono_ms);
