/*
 * Gathers the due times reported by the steps of a loop turn and turns them into one poll timeout.
 * After begin, steps report through engine, mono, in_ms, now or the after tests, and wait_ms then
 * picks the nearest time. The next begin turns those reports into the bounds against which
 * did_work and did_work_mono measure early work. The early-turn counters, the trace and the wake
 * descriptor belong to the process, not to one PDUE.
 */
#include "engine/loop/due.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"

namespace {

std::atomic<uint64_t> g_early_turns{0};
std::atomic<const char*> g_first_early{nullptr};

int make_wake_fd() {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd == 0) {  // descriptor 0 means "none" to the engine
    const int other = dup(fd);
    close(fd);
    fd = other;
  }
  return fd;
}

// Made before main runs, so that a signal handler never races its creation.
const int g_wake_fd = make_wake_fd();

// Orders 32-bit times that wrap: the difference, read as signed, is negative when t is earlier.
// With t = 0xFFFFFFF0 and bound = 0x10 it is -32, so t comes before although its number is larger.
// This holds while the two are less than 2^31 apart.
bool before(uint32_t t, uint32_t bound) { return static_cast<int32_t>(t - bound) < 0; }

void early_work(PDUE* d, const char* who, int32_t by) {
  if (d->early) return;
  d->early = true;
  const uint64_t n = g_early_turns.fetch_add(1) + 1;
  const char* none = nullptr;
  // Succeeds only while the slot is still null, so the first step stays named. The pointer itself
  // is stored, so who must stay valid long after the call, as a string literal does.
  g_first_early.compare_exchange_strong(none, who);
  // One line per early turn on standard error names the step.
  char line[160];
  const int len = snprintf(line, sizeof line, "[Check]: %s did work %d ms before the earliest due time (%llu)\n",
                           who, static_cast<int>(by), static_cast<unsigned long long>(n));
  if (len > 0) (void)!write(2, line, static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1);
}

}  // namespace

bool loop_check_enabled() {
#ifdef VESKO_LOOP_CHECK
  return true;
#else
  static const bool on = [] {
    const char* v = getenv("VESKO_LOOP_CHECK");
    return v != nullptr && v[0] != '\0' && strcmp(v, "0") != 0;
  }();
  return on;
#endif
}

namespace {

struct TurnTrace {
  FILE* out = nullptr;
  uint64_t since = 0, turns = 0;
  const char* reasons[16] = {};
  uint64_t counts[16] = {};
};

TurnTrace* turn_trace() {
  static TurnTrace* t = [] () -> TurnTrace* {
    const char* v = getenv("VESKO_LOOP_TRACE");
    if (v == nullptr || v[0] == '\0') return nullptr;
    char path[512];
    snprintf(path, sizeof path, "%s.%d", v, static_cast<int>(getpid()));
    auto* tt = new TurnTrace();
    tt->out = fopen(path, "a");
    return tt;
  }();
  // The environment is read and the file opened once; a failed open leaves out null, and tracing
  // then stays off for the rest of the process.
  return t != nullptr && t->out != nullptr ? t : nullptr;
}

}  // namespace

void loop_trace_turn(const PDUE& due, int wait_ms) {
  TurnTrace* t = turn_trace();
  if (t == nullptr) return;
  t->turns++;
  if (wait_ms < 2) {
    const char* who = due.first[0] != '\0' ? due.first : "(none)";
    for (size_t i = 0; i < 16; i++) {
      // Names claim free slots from the front. Once 16 different names are held, a further name
      // matches no slot and goes uncounted until the table is reset with the next line.
      if (t->reasons[i] == nullptr) t->reasons[i] = who;
      if (t->reasons[i] == who || strcmp(t->reasons[i], who) == 0) {
        t->counts[i]++;
        break;
      }
    }
  }
  const uint64_t now = clock_mono_ms();
  if (t->since == 0) t->since = now;
  if (now - t->since < 1000) return;
  fprintf(t->out, "%llu turns %llu;", static_cast<unsigned long long>(now), static_cast<unsigned long long>(t->turns));
  for (size_t i = 0; i < 16 && t->reasons[i] != nullptr; i++)
    fprintf(t->out, " %s %llu;", t->reasons[i], static_cast<unsigned long long>(t->counts[i]));
  fprintf(t->out, "\n");
  fflush(t->out);
  *t = TurnTrace{t->out, now, 0, {}, {}};
}

uint64_t loop_check_early_turns() { return g_early_turns.load(); }
const char* loop_check_first_early() {
  const char* who = g_first_early.load();
  return who != nullptr ? who : "";
}
void loop_check_reset() {
  g_early_turns = 0;
  g_first_early = nullptr;
}

void PDUE::begin() {
  check_engine = engine_at;
  check_mono = mono_at;
  // A turn that asked for no wait leaves no bounds, since work that goes on at once after a cap is
  // not early.
  check_engine_set = engine_set && !zero;
  check_mono_set = mono_set && !zero;
  engine_set = mono_set = zero = early = false;
  first = "";
}

void PDUE::engine(uint32_t at, const char* who) {
  if (!engine_set || before(at, engine_at)) {
    engine_at = at;
    engine_set = true;
    first = who;
  }
}

void PDUE::mono(uint32_t at, const char* who) {
  if (!mono_set || before(at, mono_at)) {
    mono_at = at;
    mono_set = true;
    first = who;
  }
}

void PDUE::in_ms(int64_t ms, const char* who) {
  if (ms <= 0) {
    now(who);
    return;
  }
  // Limiting before the cast to 32 bits turns a huge value such as kDueNever into 1000 instead of
  // a truncated number.
  if (ms > kDueLongestWaitMs) ms = kDueLongestWaitMs;
  mono(static_cast<uint32_t>(clock_mono_ms()) + static_cast<uint32_t>(ms), who);
}

void PDUE::now(const char* who) {
  if (!zero) first = who;
  zero = true;
}

bool PDUE::after(uint32_t t, uint32_t last, uint32_t period, const char* who) {
  // The comparison is strict: with last = 1000 and period = 500, t = 1500 does not fire and
  // reports 1501, the first time that does. The unsigned difference stays right when the clock
  // wraps.
  if (t - last > period) {
    did_work(t, who);
    engine(t + period + 1, who);
    return true;
  }
  engine(last + period + 1, who);
  return false;
}

bool PDUE::after_mono(uint32_t t, uint32_t last, uint32_t period, const char* who) {
  if (t - last > period) {
    did_work_mono(t, who);
    mono(t + period + 1, who);
    return true;
  }
  mono(last + period + 1, who);
  return false;
}

void PDUE::did_work(uint32_t t, const char* who) {
  if (loop_check_enabled() && check_engine_set && before(t, check_engine))
    early_work(this, who, static_cast<int32_t>(check_engine - t));
}

void PDUE::did_work_mono(uint32_t t, const char* who) {
  if (loop_check_enabled() && check_mono_set && before(t, check_mono))
    early_work(this, who, static_cast<int32_t>(check_mono - t));
}

int PDUE::wait_ms(uint32_t engine_now, uint32_t mono_now) const {
  if (zero) return 0;
  int64_t w = kDueLongestWaitMs;
  if (engine_set) {
    // The signed distance makes an overdue time negative: engine_at = 990 at engine_now = 1000
    // gives -10, which ends up as a wait of 0 rather than a huge one.
    const int64_t d = static_cast<int32_t>(engine_at - engine_now);
    if (d < w) w = d;
  }
  if (mono_set) {
    const int64_t d = static_cast<int32_t>(mono_at - mono_now);
    if (d < w) w = d;
  }
  if (w < 0) w = 0;
  if (loop_check_enabled() && w > 1) w = 1;
  return static_cast<int>(w);
}

int loop_wake_fd() { return g_wake_fd; }

void loop_wake() {
  if (g_wake_fd < 0) return;
  const uint64_t one = 1;
  const int saved = errno;  // safe in a signal handler
  (void)!write(g_wake_fd, &one, sizeof one);
  errno = saved;
}

void loop_wake_drain() {
  if (g_wake_fd < 0) return;
  // One read takes the whole eventfd counter and resets it to zero, so several wakes before a turn
  // cost a single drain.
  uint64_t v = 0;
  (void)!read(g_wake_fd, &v, sizeof v);
}
