// Opening and applying a 400-peer broker reply (about 60 KB): unseal, read
// as JSON and queue the peers as candidates, as a peer_status completion
// does. The reference in the same run only reads the same plain text with
// RapidJSON, so the ratio shows what unsealing and applying add.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wclass-memaccess"
#include <rapidjson/document.h>
#pragma GCC diagnostic pop

#include "base/clock.h"
#include "base/des_seal.h"
#include "engine/services/broker.h"
#include "engine/peer/candidates.h"
#include "engine/window/channel.h"

namespace {

std::string reply_400() {
  std::string r = "{\"result_code\":\"0\",\"users\":400,\"qc\":0,\"peers\":[";
  for (int i = 0; i < 400; ++i) {
    char e[256];
    snprintf(e, sizeof e,
             "%s{\"peer_id\":\"%016x\",\"external_ip\":\"10.%d.%d.1\",\"external_port\":\"5000\","
             "\"internal_ip\":\"192.168.1.%d\",\"internal_port\":\"%d\",\"link_type\":\"81\"}",
             i ? "," : "", i + 1, i / 256, i % 256, i % 250, 6000 + i);
    r += e;
  }
  return r + "]}";
}

const uint8_t kKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};

void BM_broker_open_apply_400(benchmark::State& state) {
  clock_init();
  const std::string plain = reply_400();
  std::string sealed = plain;
  seal_encrypt(reinterpret_cast<uint8_t*>(sealed.data()), static_cast<uint32_t>(sealed.size()), kKey);
  auto local = std::make_unique<PLOCAL>();
  std::copy(kKey, kKey + 8, local->session_key);
  auto ch = std::make_unique<PCHANNEL>();
  ch->local = local.get();
  ch->candidate_limit = 150;
  ch->candidate_lifetime_ms = 60000;
  ch->now = clock_now();
  for (auto _ : state) {
    std::string r = sealed;
    benchmark::DoNotOptimize(broker_handle_reply(ch.get(), BROKER_PEER_STATUS, &r, false));
    chan_free_candidates(&ch->candidates);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sealed.size()));
}

void BM_reference_parse_only(benchmark::State& state) {
  const std::string plain = reply_400();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(plain.c_str(), plain.size());
    benchmark::DoNotOptimize(d.IsObject());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}

}  // namespace

BENCHMARK(BM_broker_open_apply_400);
BENCHMARK(BM_reference_parse_only);
BENCHMARK_MAIN();
