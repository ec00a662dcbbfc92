// Arbitrary CDN and cache-broker answers: the first byte picks the reader
// (0: playlist, 1: segment body, 2: cache list as plain JSON, 3: cache list
// sealed under seed "s" and deflated when bit 0x10 is set); the rest is the
// answer as it arrived.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "client/cache_fetcher.h"
#include "engine/window/block_ring.h"
#include "engine/services/cdn_fetch.h"
#include "engine/window/channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  log_quiet = 1;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  const int which = data[0] & 0x03;
  if (which <= 1) {
    auto* ch = new PCHANNEL();
    ch->role = kRoleClient;
    ch->channel_id = 7;
    ch->stream.block_time = 498;
    ch->stream.buffer_size = 112;
    ch->stream.block_start = 1000;
    ch->stream.stream_info_type = (data[0] & 0x10) ? kStreamTs : kStreamAsf1;
    ch->media_sequence = -1;
    ch->now = 500000;
    if (blk_ring_init(ch) == 0) {
      ch->requester = static_cast<PLINK**>(calloc(ch->ring_length, sizeof(PLINK*)));
      if (which == 0)
        cdn_apply_playlist(ch, body);
      else
        cdn_cut_segment(ch, 1000 + (data[0] >> 5), body);
    }
    blk_ring_free(ch);
    delete ch;
    return 0;
  }
  static CCacheFetcher* fetcher = new CCacheFetcher();
  fetcher->reply_body = body;
  fetcher->reply_seed = which == 3 ? "s" : "";
  fetcher->reply_encoding = (data[0] & 0x10) ? "deflate" : "";
  if (which == 3) fetcher->decode_reply();
  fetcher->parse_reply();
  return 0;
}
