// When the loop has work next. Every timed step of a loop turn says when it
// is next due; the loop waits until the earliest of them (or until one of its
// descriptors is ready, or a flag raised elsewhere wakes it), never longer.
// A step that cannot say reports 1 ms (the shortest wait); a pass that
// stopped at a cap reports 0.
//
// Two clocks: engine time (clock_now, the channel's `now`) and CLOCK_MONOTONIC
// (clock_mono_ms). A step reports in the clock its timer runs on.
//
// The checking mode (environment VESKO_LOOP_CHECK=1, or the compile definition
// VESKO_LOOP_CHECK) makes the loop wake at least every 1 ms and counts the
// turns in which a timed step did work before the earliest time reported
// before the wait: work found early means a wait would have been too long.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr int64_t kDueNever = INT64_MAX;
// The longest wait, even when nothing is due (a safety net only).
inline constexpr int kDueLongestWaitMs = 1000;

struct PDUE {
  // The earliest reports of this turn, as absolute times; `*_set` false none.
  uint32_t engine_at = 0;
  uint32_t mono_at = 0;
  bool engine_set = false;
  bool mono_set = false;
  bool zero = false;         // a pass stopped at a cap: do not wait
  const char* first = "";    // the step that reported the earliest time
  // The earliest times reported before the last wait (the check's bounds).
  uint32_t check_engine = 0;
  uint32_t check_mono = 0;
  bool check_engine_set = false;
  bool check_mono_set = false;
  bool early = false;        // this turn did timed work early (counted once)

  // Begins a new collection (the old one becomes the check's bounds).
  void begin();
  // Step `who` is due at engine time `at` / at monotonic time `at`.
  void engine(uint32_t at, const char* who);
  void mono(uint32_t at, const char* who);
  // Due in `ms` milliseconds from monotonic now (<= 0: at once).
  void in_ms(int64_t ms, const char* who);
  // Cannot say: the next turn comes within 1 ms.
  void soon(const char* who) { in_ms(1, who); }
  // A pass stopped at a cap: the next turn comes at once.
  void now(const char* who);
  // The timer test `now - last > period` (engine time): true when it fires;
  // either way the next due time is reported (last + period + 1, or
  // now + period + 1 when it fired and the caller moves last to now).
  bool after(uint32_t now, uint32_t last, uint32_t period, const char* who);
  // The same on monotonic time.
  bool after_mono(uint32_t now, uint32_t last, uint32_t period, const char* who);
  // A timed step did work at engine / monotonic time t: the check counts it
  // when t lies before the earliest time reported before the wait.
  void did_work(uint32_t t, const char* who);
  void did_work_mono(uint32_t t, const char* who);
  // The wait in ms until the earliest report, from engine now and monotonic
  // now: 0..kDueLongestWaitMs; at most 1 ms in the checking mode.
  int wait_ms(uint32_t engine_now, uint32_t mono_now) const;
};

// The first engine time at which a timer tested as `now - last >= span`
// (unsigned, as the steps test it) fires: now when it holds already. A stamp
// of 0 or one from long ago is due at once, never a wrapped time ahead.
inline uint32_t due_after(uint32_t now, uint32_t last, uint32_t span) {
  return now - last >= span ? now : last + span;
}

// A timed step's due time as reported before the wait. Its work is checked
// only while the timer ran unchanged since: one that an event of the turn
// started or moved (a block time learnt, a map merged) is not the wait's.
struct PDUE_KEY {
  bool set = false;
  uint32_t at = 0;
  void keep(bool s, uint32_t a) {
    set = s;
    at = a;
  }
  bool same(bool s, uint32_t a) const { return set && s && at == a; }
};

// True in the checking mode.
bool loop_check_enabled();
// Turns counted early by the check since the process began, and the step that
// did the first early work.
uint64_t loop_check_early_turns();
const char* loop_check_first_early();
// Clears the count (tests).
void loop_check_reset();

// The turn trace (environment VESKO_LOOP_TRACE=<file prefix>; off, and
// nothing written, without it): each loop turn is counted with the wait it
// chose, and once a second a line goes to <prefix>.<pid>: the turns, and
// for the waits under 2 ms the step that reported the earliest time, with
// counts. What makes a loop turn often shows there.
void loop_trace_turn(const PDUE& due, int wait_ms);

// The wake descriptor: an eventfd that the loops wait on. A thread or signal
// handler that raises a flag a loop acts on calls loop_wake (safe in a signal
// handler). -1 when it could not be made.
int loop_wake_fd();
void loop_wake();
// Takes what the wake descriptor holds, so that it is not readable again.
void loop_wake_drain();
