// The engine clock with injected wall and monotonic sources.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace {

std::atomic<uint64_t> fake_wall{0};
std::atomic<uint64_t> fake_mono{0};
uint64_t read_wall() { return fake_wall.load(); }
uint64_t read_mono() { return fake_mono.load(); }

class Clock : public ::testing::Test {
 protected:
  // A wall time whose low 32 bits are far from the wrap.
  static constexpr uint64_t kStart = 1765000000000ull;
  void SetUp() override {
    fake_wall = kStart;
    fake_mono = 5000;  // pinned unless a test moves it
    clock_set_sources(read_wall, read_mono);
    clock_init();
  }
  void TearDown() override { clock_set_sources(nullptr, nullptr); }
  // Moves the wall clock only (the monotonic clock stays pinned).
  uint32_t step(int64_t ms) {
    fake_wall = fake_wall.load() + static_cast<uint64_t>(ms);
    return clock_now();
  }
  // Lets time pass: both clocks advance.
  uint32_t pass(uint64_t ms) {
    fake_wall = fake_wall.load() + ms;
    fake_mono = fake_mono.load() + ms;
    return clock_now();
  }
  static uint32_t low(uint64_t v) { return static_cast<uint32_t>(v); }
};

TEST_F(Clock, FirstReadingIsTheWallClockThenResetAddsTheOffset) {
  EXPECT_EQ(clock_now(), low(kStart));
  EXPECT_EQ(clock_take_jumped(), 0);
  clock_reset(5000);
  EXPECT_EQ(clock_now(), low(kStart) + 5000);
  EXPECT_EQ(clock_applied_offset(), 5000);
  EXPECT_EQ(clock_target_offset(), 5000);
  // A reset steps at once, backwards too.
  clock_reset(-3000);
  EXPECT_EQ(clock_now(), low(kStart) - 3000);
}

TEST_F(Clock, InitOnlyOnce) {
  clock_reset(700);
  clock_init();
  EXPECT_EQ(clock_now(), low(kStart) + 700);
}

TEST_F(Clock, WallStepsWithMonotonicPinned) {
  struct Row {
    int64_t step;
    int64_t advance;  // engine time after minus before
    int jumped;
  } rows[] = {
      {-100, 1, 0},
      {-255, 1, 0},
      {-256, 1, 1},
      {-100000, 1, 1},
      {-1001, 1, 1},  // behind the last mark: marks at once
      {2000, 2000, 0},
      {2001, 1, 1},
      {60000, 1, 1},
      {1, 1, 0},
      {0, 0, 0},
  };
  for (const Row& row : rows) {
    clock_set_sources(read_wall, read_mono);
    fake_wall = kStart;
    clock_init();
    clock_now();
    uint32_t first = step(1000);  // away from the last mark, which a step back would cross
    uint32_t second = step(row.step);
    EXPECT_EQ(static_cast<int64_t>(static_cast<int32_t>(second - first)), row.advance) << row.step;
    EXPECT_EQ(clock_take_jumped(), row.jumped) << row.step;
    EXPECT_EQ(clock_take_jumped(), 0);
    // The clock then runs on with the wall clock from its new base.
    EXPECT_EQ(step(10), second + 10) << row.step;
  }
}

TEST_F(Clock, HourlyMarkRaisesTheFlagOnce) {
  clock_now();
  for (int i = 0; i < 1799; i++) step(2000);  // 3,598,000 ms in steps no jump
  EXPECT_EQ(step(1999), low(kStart) + 3599999);
  EXPECT_EQ(clock_take_jumped(), 0);
  EXPECT_EQ(step(1), low(kStart) + 3600000);
  EXPECT_EQ(clock_take_jumped(), 1);
  EXPECT_EQ(clock_take_jumped(), 0);
  step(10);
  EXPECT_EQ(clock_take_jumped(), 0);
}

TEST_F(Clock, StepBackBehindTheLastMarkMarksAtOnce) {
  clock_now();
  uint32_t before = step(100);
  EXPECT_EQ(step(-200), before + 1);  // small step back, but behind the mark
  EXPECT_EQ(clock_take_jumped(), 1);
}

TEST_F(Clock, NewOffsetWaitsForTheSettleTimeAfterAJump) {
  clock_now();
  step(5000);  // jump
  ASSERT_EQ(clock_take_jumped(), 1);
  int32_t old_offset = clock_applied_offset();
  uint64_t jump_wall = fake_wall.load();
  step(50);
  clock_set_offset(old_offset + 4000);
  EXPECT_EQ(clock_target_offset(), old_offset + 4000);
  EXPECT_EQ(step(49), low(jump_wall + 99) + static_cast<uint32_t>(old_offset));
  EXPECT_EQ(clock_applied_offset(), old_offset);
  EXPECT_EQ(step(1), low(jump_wall + 100) + static_cast<uint32_t>(old_offset + 4000));
  EXPECT_EQ(clock_applied_offset(), old_offset + 4000);
}

TEST_F(Clock, LowerOffsetIsReachedByHolding) {
  clock_reset(1000);
  step(500);  // 500 ms since the reset's mark: the switch may come at once
  uint32_t last = clock_now();
  clock_set_offset(700);
  uint32_t held = step(1);
  EXPECT_EQ(held, last);  // now + 700 is behind the last reading
  EXPECT_EQ(clock_applied_offset(), 700);
  for (int i = 0; i < 298; i++) EXPECT_EQ(step(1), last);
  EXPECT_EQ(step(1), last);   // equal again
  EXPECT_EQ(step(1), last + 1);  // and past it
}

TEST_F(Clock, PendingOffsetKeepsItsDistanceAcrossAJump) {
  clock_now();
  step(50);
  clock_set_offset(300);
  clock_set_jumped(0);
  step(10000);  // a jump before the switch: both offsets move alike
  EXPECT_EQ(clock_take_jumped(), 1);
  EXPECT_EQ(clock_target_offset() - clock_applied_offset(), 300);
}

TEST_F(Clock, WrapsWithoutHolding) {
  fake_wall = 0x1FFFFFFF0ull;  // low 32 bits: 16 ms before the wrap
  clock_set_sources(read_wall, read_mono);
  clock_init();
  uint32_t r = clock_now();
  EXPECT_EQ(r, 0xFFFFFFF0u);
  for (int i = 0; i < 40; i++) {
    uint32_t next = step(1);
    EXPECT_EQ(next, r + 1);
    r = next;
  }
  EXPECT_EQ(r, 0x18u);
  EXPECT_EQ(clock_take_jumped(), 0);
}

TEST_F(Clock, PauseBetweenReadingsIsNoJump) {
  uint32_t first = clock_now();
  // A thread that did not read the clock for 10 s, then for an hour and a bit.
  EXPECT_EQ(pass(10000), first + 10000);
  EXPECT_EQ(clock_take_jumped(), 0);
  EXPECT_EQ(clock_applied_offset(), 0);
  EXPECT_EQ(pass(3700000), first + 3710000);
  EXPECT_EQ(clock_take_jumped(), 1);  // only the hourly mark
  EXPECT_EQ(clock_applied_offset(), 0);
}

TEST_F(Clock, StepsAreToldApartFromElapsedTime) {
  uint32_t first = clock_now();
  // 10 s pass and the wall clock also steps 5 s forward: the step is a jump,
  // the elapsed time is kept.
  fake_mono = fake_mono.load() + 10000;
  uint32_t second = step(15000);
  EXPECT_EQ(second, first + 10001);
  EXPECT_EQ(clock_take_jumped(), 1);
  // 100 ms pass while the wall clock steps 500 ms back.
  fake_mono = fake_mono.load() + 100;
  EXPECT_EQ(step(-400), second + 101);
  EXPECT_EQ(clock_take_jumped(), 1);
}

TEST_F(Clock, RoundingAndSlewDoNotMoveTheOffset) {
  uint32_t first = clock_now();
  // The wall clock runs 0.05 % slow and the two clocks round differently.
  uint64_t wall = fake_wall.load(), mono = fake_mono.load();
  for (int i = 1; i <= 2000; i++) {
    mono += 1000 + (i % 3 == 0 ? 1 : 0);
    wall += 1000 - (i % 2 == 0 ? 1 : 0) - (i % 3 == 0 ? 0 : 0);
    fake_mono = mono;
    fake_wall = wall;
    clock_now();
  }
  EXPECT_EQ(clock_applied_offset(), 0);
  EXPECT_EQ(clock_now(), first + static_cast<uint32_t>(wall - kStart));
}

TEST_F(Clock, FlagsAndAccessors) {
  clock_set_jumped(1);
  EXPECT_EQ(clock_take_jumped(), 1);
  EXPECT_EQ(clock_take_jumped(), 0);
  EXPECT_EQ(clock_is_unsynced(), 0);
  clock_set_unsynced(1);
  EXPECT_EQ(clock_is_unsynced(), 1);
  clock_reset(10);  // leaves unsynced and jumped alone
  EXPECT_EQ(clock_is_unsynced(), 1);
  clock_set_jumped(1);
  clock_reset(20);
  EXPECT_EQ(clock_take_jumped(), 1);
}

TEST(ClockSystem, NeverRunsBackwardsAcrossThreadsAndMonotonicAdvances) {
  clock_set_sources(nullptr, nullptr);
  clock_init();
  uint64_t mono_before = clock_mono_ms();
  std::vector<std::thread> threads;
  std::atomic<int> backwards{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      uint32_t last = clock_now();
      for (int i = 0; i < 20000; i++) {
        uint32_t now = clock_now();
        if (static_cast<int32_t>(now - last) < 0) backwards++;
        last = now;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GE(clock_mono_ms(), mono_before);
  uint64_t wall = clock_wall_ms();
  EXPECT_GT(wall, 1700000000000ull);
}

}  // namespace
