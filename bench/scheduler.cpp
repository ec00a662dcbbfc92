// Scheduler tick cost with 50 links that hold every block of the window while
// the client holds none: the worst case for candidate collection. Reported as
// a ratio to a reference pass that only reads every link's peer map once, and
// against the 100 microsecond goal.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/window/block_ring.h"
#include "engine/window/channel.h"
#include "engine/peer/link.h"
#include "engine/peer/scheduler.h"

namespace {

constexpr uint32_t kRing = 112;
constexpr int kLinks = 50;

struct Bed {
  PCHANNEL ch;
  std::vector<uint8_t> status = std::vector<uint8_t>(kRing, 0);
  std::vector<PLINK*> requester = std::vector<PLINK*>(kRing, nullptr);

  Bed() {
    ch.role = kRoleClient;
    ch.ring_length = kRing;
    ch.window_start = 5000;
    ch.status = status.data();
    ch.requester = requester.data();
    ch.stream.block_time = 500;
    ch.stream.block_size = 50000;
    ch.marks_merged = 1;
    ch.sched_tick_ms = 150;
    ch.unrated_link_limit = 1;
    ch.jump_fill = 80;
    ch.catchup_after_ms = 25000;
    ch.catchup_margin = 30;
    ch.quick_start_fill = 50;
    ch.quick_start_ms = 8000;
    ch.link_limit_base_ms = 4000;
    ch.link_limit_max = 3;
    ch.stall_ms = 20000;
    ch.outstanding_cap = 1 << 30;  // never stop early: every call does full work
    ch.backoff = 5;
    ch.quick_start_since = 1;
    ch.blocks_requested = 1;
    ch.now = 1000000;
    for (int i = 0; i < kLinks; i++) {
      PLINK* l = new PLINK();
      l->kind = kLinkOutgoing;
      l->channel = &ch;
      l->peer_version = 655;
      l->recv_rate = 200000 + 1000 * i;
      l->peer_window_start = ch.window_start;
      l->peer_map_length = kRing;
      l->peer_map.assign(kRing, kBlkHeld);
      link_attach(&ch, l);
    }
  }
  ~Bed() {
    while (ch.links.first) {
      PLINK* l = static_cast<PLINK*>(ch.links.first->data);
      link_detach(&ch, l);
      delete l;
    }
  }
  void reset() {
    std::fill(status.begin(), status.end(), 0);
    std::fill(requester.begin(), requester.end(), nullptr);
    chan_for_each_link(&ch, [](PLINK* l) {
      l->outstanding = 0;
      return true;
    });
    ch.now += 1000;
    ch.last_sched_tick = 0;
    // The window has been this short for a second, not for as long as the
    // benchmark has run: past 25 s of it every tick would be a catch-up tick,
    // which scans only the window's two ends.
    ch.catchup = 0;
    ch.catchup_since = ch.now - 1000;
  }
};

void BM_SchedTick(benchmark::State& state) {
  Bed bed;
  for (auto _ : state) {
    state.PauseTiming();
    bed.reset();
    state.ResumeTiming();
    sched_tick(&bed.ch);
  }
}

// Reference: read each link's whole peer map once per slot.
void BM_ReferenceMapScan(benchmark::State& state) {
  Bed bed;
  for (auto _ : state) {
    int holders = 0;
    chan_for_each_link(&bed.ch, [&](PLINK* l) {
      for (uint32_t k = 0; k < kRing; k++) holders += l->peer_map[k] & kBlkHeld;
      return true;
    });
    benchmark::DoNotOptimize(holders);
  }
}

}  // namespace

BENCHMARK(BM_SchedTick);
BENCHMARK(BM_ReferenceMapScan);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Collect : benchmark::ConsoleReporter {
    double tick = 0, ref = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const Run& r : runs) {
        if (r.benchmark_name() == "BM_SchedTick") tick = r.GetAdjustedRealTime();
        if (r.benchmark_name() == "BM_ReferenceMapScan") ref = r.GetAdjustedRealTime();
      }
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.tick <= 0 || reporter.ref <= 0) {
    printf("scheduler tick: not measured (the tick or its map-scan reference did not run)\n");
    return 1;
  }
  printf("scheduler tick (50 links, %u slots): %.1f us, %.1fx the map-scan reference, %.2fx the 100 us goal\n",
         kRing, reporter.tick / 1000.0, reporter.tick / reporter.ref, reporter.tick / 100000.0);
  return 0;
}
