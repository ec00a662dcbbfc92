// Opens and applies arbitrary broker replies: the first byte picks the
// request kind and whether the reply counts as deflated; the rest is the
// sealed reply as it arrived.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/des_seal.h"
#include "base/log.h"
#include "engine/window/block_ring.h"
#include "engine/services/broker.h"
#include "engine/peer/candidates.h"
#include "engine/window/channel.h"
#include "engine/services/cdn_fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int32_t kinds[] = {BROKER_NEW_CHANNEL, BROKER_NEW_PEER, BROKER_PEER_STATUS,
                                  BROKER_DEL_PEER,    BROKER_DEL_CHANNEL, BROKER_CACHE_REPORT};
  if (size < 1) return 0;
  log_quiet = 1;
  static PLOCAL* local = new PLOCAL();
  static const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < 8; ++i) local->session_key[i] = key[i];
  local->flags = (data[0] & 0x80) ? uint32_t(kLocalQvCache) : 0u;
  auto* ch = new PCHANNEL();
  ch->local = local;
  ch->candidate_limit = 150;
  ch->candidate_lifetime_ms = 60000;
  ch->now = 1000000000u;
  const int32_t kind = kinds[(data[0] & 0x0F) % 6];
  const bool deflated = data[0] & 0x10;
  // Bit 0x20: the input is the plain reply; seal it first so that the JSON
  // reader sees the fuzzer's text.
  std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x20)
    seal_encrypt(reinterpret_cast<uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size()), key);
  broker_handle_reply(ch, kind, &reply, deflated);
  chan_free_candidates(&ch->candidates);
  if (ch->ring_length) blk_ring_free(ch);
  free(ch->stream.header);
  if (ch->cdn) cdn_fetcher_destroy(ch);
  delete ch;
  return 0;
}
