/*
 * Derives the engine time from the wall clock plus an offset, and uses the monotonic clock to find
 * how much of a wall-clock change was a step. clock_now does the main work: it corrects the
 * offsets for a step, raises the jumped flag, switches to a requested offset and holds the result
 * when it would fall behind the last one. The state is one record under clock_mutex, which the
 * helpers ending in _locked expect their caller to hold.
 */
#include "base/clock.h"

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <ctime>

namespace {

struct PCLOCK {
  uint32_t forward_jump_ms;
  uint32_t jump_step_ms;
  uint32_t backward_flag_ms;
  uint32_t resync_period_ms;
  uint32_t settle_ms;
  int32_t initialised;
  int32_t started;
  int32_t jumped;
  int32_t unsynced;
  uint32_t last_result;
  uint32_t last_wall;
  uint32_t last_mark;
  uint32_t last_jump;
  // The offset asked for; applied_offset is the one in use until clock_now switches over.
  int32_t target_offset;
  int32_t applied_offset;
  uint64_t last_mono;  // CLOCK_MONOTONIC at the last reading: tells pauses from steps
};

pthread_mutex_t clock_mutex = PTHREAD_MUTEX_INITIALIZER;
PCLOCK clock_state{};

uint64_t system_wall_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

uint64_t system_mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Atomic because clock_wall_ms and clock_mono_ms read the pointers without the mutex. They must
// not take it: clock_now and reset_locked call them while it is held.
std::atomic<PCLOCK_SOURCE> wall_source{system_wall_ms};
std::atomic<PCLOCK_SOURCE> mono_source{system_mono_ms};

// Holds the mutex for a scope. The mutex is not recursive, so code that has a Lock must not call a
// function that takes another.
struct Lock {
  Lock() { pthread_mutex_lock(&clock_mutex); }
  ~Lock() { pthread_mutex_unlock(&clock_mutex); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

// Under the lock.
void reset_locked(int32_t offset) {
  PCLOCK& c = clock_state;
  c.forward_jump_ms = 2000;
  c.jump_step_ms = 1;
  c.backward_flag_ms = 256;
  c.resync_period_ms = 3600000;
  c.settle_ms = 100;
  uint32_t now = static_cast<uint32_t>(clock_wall_ms());
  c.applied_offset = c.target_offset = offset;
  c.last_result = now + static_cast<uint32_t>(offset);
  c.last_wall = c.last_mark = now;
  c.last_mono = clock_mono_ms();
}

void init_locked() {
  if (clock_state.initialised) return;
  reset_locked(0);
  clock_state.initialised = 1;
}

}  // namespace

uint64_t clock_wall_ms() { return wall_source.load(std::memory_order_relaxed)(); }
uint64_t clock_mono_ms() { return mono_source.load(std::memory_order_relaxed)(); }

void clock_init() {
  Lock lock;
  init_locked();
}

void clock_reset(int32_t offset) {
  Lock lock;
  reset_locked(offset);
}

uint32_t clock_now() {
  Lock lock;
  init_locked();
  PCLOCK& c = clock_state;
  uint32_t now = static_cast<uint32_t>(clock_wall_ms());
  uint64_t mono = clock_mono_ms();

  if (!c.started) {
    c.started = 1;
  } else {
    // The wall clock's change minus the time that really passed: only this
    // part is a step of the system clock. A gap between two readings (a
    // thread that did not read the clock, a stopped process) passes whole.
    int64_t wall_delta = static_cast<int32_t>(now - c.last_wall);
    int64_t elapsed = static_cast<int64_t>(mono - c.last_mono);
    int64_t step = wall_delta - elapsed;
    // Millisecond rounding of two clocks and NTP slewing (at most 500 ppm)
    // are no step.
    int64_t tolerance = 2 + elapsed / 1024;
    int64_t delta = 0;
    if (step < -tolerance) {
      if (-step >= c.backward_flag_ms) {
        c.jumped = 1;
        c.last_jump = now;
      }
      // Cancels the step and adds 1 ms. With the wall clock 300 ms back after 100 ms of real time,
      // step is -400 and delta 401, so the engine time moves on by -300 + 401 = 101 ms; 400
      // reaches the 256 ms limit, so the flag is raised too.
      delta = c.jump_step_ms - step;
    } else if (step > c.forward_jump_ms) {
      c.jumped = 1;
      c.last_jump = now;
      delta = c.jump_step_ms - step;
    }
    if (delta) {
      // Both offsets move by the same delta, so a switch still pending from clock_set_offset keeps
      // its size. The unsigned sums wrap without signed overflow.
      c.applied_offset = static_cast<int32_t>(static_cast<uint32_t>(c.applied_offset) +
                                              static_cast<uint32_t>(delta));
      c.target_offset = static_cast<int32_t>(static_cast<uint32_t>(c.target_offset) +
                                             static_cast<uint32_t>(delta));
    }
  }
  c.last_mono = mono;

  if (now - c.last_mark >= c.resync_period_ms) {
    c.jumped = 1;
    c.last_mark = c.last_jump = now;
  }

  if (c.applied_offset != c.target_offset && now - c.last_jump >= c.settle_ms) {
    c.last_jump = now;
    c.applied_offset = c.target_offset;
  }

  uint32_t result = now + static_cast<uint32_t>(c.applied_offset);
  c.last_wall = now;
  // A lower offset or a small backward drift would make the time run back; the last result is
  // repeated until the new value has caught up. The signed difference keeps this right across the
  // 32-bit wrap.
  if (static_cast<int32_t>(result - c.last_result) < 0) result = c.last_result;
  c.last_result = result;
  return result;
}

int32_t clock_take_jumped() {
  Lock lock;
  // Read and cleared under one lock, so a jump that clock_now reports in between cannot be lost.
  int32_t value = clock_state.jumped;
  clock_state.jumped = 0;
  return value;
}

void clock_set_jumped(int32_t value) {
  Lock lock;
  clock_state.jumped = value;
}

void clock_set_offset(int32_t offset) {
  Lock lock;
  clock_state.target_offset = offset;
}

int32_t clock_applied_offset() {
  Lock lock;
  return clock_state.applied_offset;
}

int32_t clock_target_offset() {
  Lock lock;
  return clock_state.target_offset;
}

void clock_set_unsynced(int32_t value) {
  Lock lock;
  clock_state.unsynced = value;
}

int32_t clock_is_unsynced() {
  Lock lock;
  return clock_state.unsynced;
}

void clock_set_sources(PCLOCK_SOURCE wall_ms, PCLOCK_SOURCE mono_ms) {
  Lock lock;
  wall_source.store(wall_ms ? wall_ms : system_wall_ms);
  mono_source.store(mono_ms ? mono_ms : system_mono_ms);
  // Clearing initialised makes the next clock_now run reset_locked, which reads its start values
  // from the new sources.
  clock_state = PCLOCK{};
}
