// Store-and-advance throughput of the default ring (112 slots, 498 ms): each
// iteration makes one block message as the cutter does, stores it 107 slots
// ahead of the window start and runs the window step of the loop turn one
// block time later. The reference in the same run makes and frees the same
// message without the ring, so the ratio shows what the ring adds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/window/block_ring.h"

namespace {

uint8_t* make_block(uint32_t number, uint32_t payload) {
  auto* m = static_cast<uint8_t*>(malloc(kBlockHeaderLen + payload));
  const auto len16 = static_cast<uint16_t>(kBlockHeaderLen + payload);
  memcpy(m, &len16, 2);
  m[2] = 1;
  m[3] = kBlockMsgType;
  const uint32_t b = htonl(number), a = htonl(payload);
  memcpy(m + 4, &b, 4);
  memcpy(m + 8, &a, 4);
  m[12] = 0;
  return m;
}

void BM_ring_store_advance(benchmark::State& state) {
  const auto payload = static_cast<uint32_t>(state.range(0));
  auto ch = std::make_unique<PCHANNEL>();
  ch->role = kRoleOrigin;
  ch->stream.block_time = 498;
  ch->stream.buffer_size = 112;
  ch->stream.block_start = 1000000;
  ch->window_step_ms = 996;
  ch->window_started = 9;
  if (blk_ring_init(ch.get()) != 0) {
    state.SkipWithError("no ring");
    return;
  }
  ch->now = 498u * 1000000u;
  ch->last_window_step = ch->now;
  for (auto _ : state) {
    blk_store(nullptr, ch.get(), make_block(ch->window_start + 107, payload));
    ch->now += 498;
    blk_window_advance(ch.get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  blk_ring_free(ch.get());
}

void BM_reference_make_free(benchmark::State& state) {
  const auto payload = static_cast<uint32_t>(state.range(0));
  uint32_t n = 0;
  for (auto _ : state) {
    uint8_t* m = make_block(n++, payload);
    benchmark::DoNotOptimize(m);
    free(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_ring_store_advance)->Arg(1024)->Arg(65536)->Arg(262144);
BENCHMARK(BM_reference_make_free)->Arg(1024)->Arg(65536)->Arg(262144);
BENCHMARK_MAIN();
