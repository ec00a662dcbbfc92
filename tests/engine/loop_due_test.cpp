// The loop's due times: the `now - last > period` test and the time it
// reports, the wait until the earliest report, the checking mode's count of
// work found before the earliest due time, and the wake descriptor.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>

#include "base/clock.h"
#include "engine/loop/due.h"

namespace {

struct AfterCase {
  uint32_t last, period, now;
  bool fires;
  uint32_t due;  // the engine time reported
};

TEST(LoopDue, AfterReportsTheFirstTimeItWouldFire) {
  const AfterCase cases[] = {
      {1000, 999, 1999, false, 2000},      // one short: due at last + period + 1
      {1000, 999, 2000, true, 3000},       // fires; the next at now + period + 1
      {1000, 999, 2500, true, 3500},       // late: counted from now
      {0xFFFFFF00u, 255, 0xFFFFFFFFu, false, 0},  // across the wrap
      {0xFFFFFF00u, 255, 0, true, 256},
      {500, 0, 500, false, 501},
      {500, 0, 501, true, 502},
  };
  for (const AfterCase& c : cases) {
    PDUE d;
    d.begin();
    EXPECT_EQ(d.after(c.now, c.last, c.period, "t"), c.fires) << c.last << " " << c.period << " " << c.now;
    EXPECT_TRUE(d.engine_set);
    EXPECT_EQ(d.engine_at, c.due) << c.last << " " << c.period << " " << c.now;
  }
}

TEST(LoopDue, TheWaitIsTheEarliestReportInEitherClock) {
  struct Case {
    int64_t engine_in, mono_in;  // -1: none
    bool zero;
    int wait;
  };
  const Case cases[] = {
      {-1, -1, false, kDueLongestWaitMs},  // nothing due: the safety net
      {40, -1, false, 40},
      {-1, 25, false, 25},
      {40, 25, false, 25},
      {3, 25, false, 3},
      {-5, 25, false, 0},  // overdue
      {400, 25, true, 0},  // a pass stopped at a cap
      {5000, -1, false, kDueLongestWaitMs},
  };
  const uint32_t en = 777000, mn = 123000;
  for (const Case& c : cases) {
    PDUE d;
    d.begin();
    if (c.engine_in >= 0 || c.engine_in == -5) d.engine(static_cast<uint32_t>(en + c.engine_in), "e");
    if (c.mono_in >= 0) d.mono(static_cast<uint32_t>(mn + c.mono_in), "m");
    if (c.zero) d.now("z");
    const int expect = loop_check_enabled() && c.wait > 1 ? 1 : c.wait;
    EXPECT_EQ(d.wait_ms(en, mn), expect) << c.engine_in << " " << c.mono_in << " " << c.zero;
  }
}

TEST(LoopDue, TheCheckCountsWorkBeforeTheEarliestDueTime) {
  if (!loop_check_enabled()) GTEST_SKIP() << "runs in the checking mode (VESKO_LOOP_CHECK=1)";
  struct Case {
    uint32_t reported;  // earliest engine time reported before the wait
    uint32_t worked;    // when a timed step did work
    bool early;
  };
  const Case cases[] = {{2000, 1999, true}, {2000, 2000, false}, {2000, 2400, false}, {5, 0xFFFFFFFFu, true}};
  for (const Case& c : cases) {
    loop_check_reset();
    PDUE d;
    d.begin();
    d.engine(c.reported, "reported");
    d.begin();  // the wait
    d.did_work(c.worked, "worker");
    d.did_work(c.worked, "worker");  // one turn counts once
    EXPECT_EQ(loop_check_early_turns(), c.early ? 1u : 0u) << c.reported << " " << c.worked;
    if (c.early) {
      EXPECT_STREQ(loop_check_first_early(), "worker");
    }
  }
  // A pass stopped at a cap waits for nothing: nothing it does is early.
  loop_check_reset();
  PDUE d;
  d.begin();
  d.engine(5000, "reported");
  d.now("cap");
  d.begin();
  d.did_work(10, "worker");
  EXPECT_EQ(loop_check_early_turns(), 0u);
  loop_check_reset();
}

TEST(LoopDue, TheWakeDescriptorIsReadableUntilDrained) {
  const int fd = loop_wake_fd();
  ASSERT_GT(fd, 0);
  loop_wake_drain();
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  loop_wake();
  loop_wake();
  EXPECT_EQ(poll(&p, 1, 0), 1);
  loop_wake_drain();
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

}  // namespace

namespace {

TEST(LoopDue, ATimerFromLongAgoIsDueAtOnceNotAtAWrappedTime) {
  struct Case {
    uint32_t now, last, span, due;
  };
  const Case cases[] = {
      {1000, 900, 200, 1100},                 // running: its own time
      {1000, 800, 200, 1000},                 // due exactly now
      {1000, 700, 200, 1000},                 // overdue: now
      {0x90000000u, 0, 20, 0x90000000u},      // a stamp cleared to 0 half the clock away: now, not 20
      {5, 0xFFFFFFF0u, 30, 0x0000000Eu},      // running across the wrap
  };
  for (const Case& c : cases) EXPECT_EQ(due_after(c.now, c.last, c.span), c.due) << c.now << " " << c.last;
  // Reported so, the wait for a cleared stamp is none, where last + span
  // would have read as far ahead and waited the longest.
  PDUE d;
  d.begin();
  d.engine(due_after(0x90000000u, 0, 20), "tick");
  EXPECT_EQ(d.wait_ms(0x90000000u, 0), 0);
}

}  // namespace
