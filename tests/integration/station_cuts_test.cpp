// A station with no peer cuts every cut period on time while its loop
// sleeps between its timed steps (tests/integration/loop_idle_test.cpp holds
// its other periods).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/player_harness.h"
#include "support/check_mode_off.h"
#include "support/child_process.h"

namespace {

using Child = test_support::ChildProcess;
using test_support::CheckModeOff;

std::string bin(const std::string& name) { return std::string(VESKO_BIN_DIR) + "/" + name; }

// A station with no peer cuts every cut period, on time, while its loop
// sleeps between its steps: each cut (timed inside the station by the
// VESKO_TRACE_CUTS trace on standard error, in CLOCK_MONOTONIC) comes at
// most 5 ms after the engine time its timer names (one cut of a run may
// be up to 50 ms late, for a busy machine), each comes a cut period +- 5 ms
// after the one before, and no period is skipped. The earliest cut of the run sets the timer-to-monotonic offset,
// so a loop that overslept its cutter shows as a late cut.
struct CutCase {
  const char* name;
  uint32_t period_ms;  // 0: the default (498 ms)
  bool stdin_closed;
};

class StationCuts : public ::testing::TestWithParam<CutCase> {};

TEST_P(StationCuts, EveryCutPeriodWithinFiveMs) {
  CheckModeOff plain;
  setenv("VESKO_TRACE_CUTS", "1", 1);
  const std::string source = player_harness::source_ts(240);
  ASSERT_FALSE(source.empty()) << "ffmpeg could not make the source";
  const uint16_t bport = test_support::free_tcp_port();
  Child broker({bin("fake-broker"), "--port=" + std::to_string(bport)});
  ASSERT_TRUE(broker.wait_for("PORT", 5000));
  const uint16_t play = test_support::free_tcp_port();
  const int service = 30000 + static_cast<int>((getpid() + 7) % 20000);
  std::vector<std::string> argv{bin("vesko-station")};
  if (GetParam().period_ms != 0) argv.insert(argv.end(), {"-s", std::to_string(GetParam().period_ms)});
  argv.insert(argv.end(), {"-i", "123", "-b", "127.0.0.1", "127.0.0.1", std::to_string(bport), std::to_string(service),
                           "cuts", source, std::to_string(play)});
  Child station(argv);
  unsetenv("VESKO_TRACE_CUTS");
  ASSERT_TRUE(station.started());
  if (GetParam().stdin_closed) station.close_stdin();
  ASSERT_TRUE(station.wait_for("[Stats]", 10000)) << station.output();
  const size_t skip = station.output().size();
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const std::string seen = station.output().substr(skip);

  struct Cut {
    uint64_t mono_us;
    uint32_t timer, count;
  };
  std::vector<Cut> cuts;
  std::istringstream lines(seen);
  for (std::string line; std::getline(lines, line);) {
    unsigned long long us = 0;
    unsigned timer = 0, count = 0;
    if (sscanf(line.c_str(), "cut: %llu %u %u", &us, &timer, &count) == 3) cuts.push_back({us, timer, count});
  }
  // The first and the last may be cut short by the span read.
  const uint32_t period = GetParam().period_ms != 0 ? GetParam().period_ms : 498;
  ASSERT_GE(cuts.size(), 12000u / period - 2) << seen;
  ASSERT_LE(cuts.size(), 12000u / period + 2) << seen;
  int64_t offset = INT64_MAX;  // monotonic ms - timer ms, at its least
  for (const Cut& c : cuts) offset = std::min(offset, static_cast<int64_t>(c.mono_us / 1000) - c.timer);
  // One cut of the run may come up to 50 ms late: a machine busy enough
  // (load 13-18 on 8 cores beside a swarm lab) once kept the station off its
  // CPU for 40 ms. A loop that oversleeps its cutter is late at every cut.
  double worst = 0;
  std::vector<size_t> late_cuts;
  for (size_t i = 0; i < cuts.size(); i++) {
    const Cut& c = cuts[i];
    EXPECT_EQ(c.count, 1u) << "cut " << i << " took several periods at once";
    if (i > 0) {
      EXPECT_EQ(c.timer - cuts[i - 1].timer, period) << "cut " << i;
    }
    const double late = static_cast<double>(c.mono_us) / 1000.0 - static_cast<double>(offset + c.timer);
    worst = std::max(worst, late);
    if (late > 5.0 + 1.0) late_cuts.push_back(i);  // (1 ms for the whole-ms offset)
  }
  EXPECT_LE(late_cuts.size(), 1u) << "cuts more than 5 ms after their time, the first: " << late_cuts[0];
  EXPECT_LE(worst, 50.0);
  auto on_time = [&](size_t i) { return std::find(late_cuts.begin(), late_cuts.end(), i) == late_cuts.end(); };
  for (size_t i = 1; i < cuts.size(); i++) {
    if (!on_time(i) || !on_time(i - 1)) continue;
    const double gap = static_cast<double>(cuts[i].mono_us - cuts[i - 1].mono_us) / 1000.0;
    EXPECT_NEAR(gap, period, 5.0) << "cut " << i;
  }
  printf("[ %s ] %zu cuts, %u ms apart on the timer, the latest %.2f ms after its time, %zu over 5 ms\n",
         GetParam().name, cuts.size(), period, worst, late_cuts.size());
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(15000), 0) << station.output();
}

INSTANTIATE_TEST_SUITE_P(Periods, StationCuts,
                         ::testing::Values(CutCase{"default-period", 0, false}, CutCase{"period-700-stdin-at-end", 700, true}),
                         [](const ::testing::TestParamInfo<CutCase>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
