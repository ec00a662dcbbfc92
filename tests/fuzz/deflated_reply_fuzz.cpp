// Deflated broker and cache-list replies with documents the fuzzer writes:
// the input's text is deflated (and sealed) here as a service does before
// the readers unseal and inflate it, so that the JSON readers behind inflate
// see varied documents rather than the rare input that inflates at all.
//
// Input: one byte (bits 0-2: the broker request kind, 6 and 7 the cache
// list; bits 4-5: the compression level; bit 7: a cache node), then the
// document.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/des_seal.h"
#include "base/log.h"
#include "base/md5.h"
#include "client/cache_fetcher.h"
#include "engine/window/block_ring.h"
#include "engine/services/broker.h"
#include "engine/peer/candidates.h"
#include "engine/services/cdn_fetch.h"
#include "engine/window/channel.h"

namespace {

std::string deflate_text(const uint8_t* data, size_t size, int level) {
    uLongf n = compressBound(uLong(size));
    std::string out(n, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, data, uLong(size), level) != Z_OK) abort();
    out.resize(n);
    return out;
}

void broker_reply(int32_t kind, bool cache_node, std::string reply) {
    static PLOCAL* local = new PLOCAL();
    static const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 8; ++i) local->session_key[i] = key[i];
    local->flags = cache_node ? uint32_t(kLocalQvCache) : 0u;
    seal_encrypt(reinterpret_cast<uint8_t*>(reply.data()), uint32_t(reply.size()), key);
    auto* ch = new PCHANNEL();
    ch->local = local;
    ch->candidate_limit = 150;
    ch->candidate_lifetime_ms = 60000;
    ch->now = 1000000000u;
    broker_handle_reply(ch, kind, &reply, true);
    chan_free_candidates(&ch->candidates);
    if (ch->ring_length) blk_ring_free(ch);
    free(ch->stream.header);
    if (ch->cdn) cdn_fetcher_destroy(ch);
    delete ch;
}

void cache_list_reply(std::string reply) {
    static CCacheFetcher* fetcher = new CCacheFetcher();
    // The cache broker's key: the first 8 bytes of MD5 (seed + constant).
    const std::string seed = "5eed";
    const std::string text = seed + kCacheSealConstant;
    uint8_t digest[16], key[8];
    md5_digest(digest, text.data(), uint32_t(text.size()));
    memcpy(key, digest, 8);
    seal_encrypt(reinterpret_cast<uint8_t*>(reply.data()), uint32_t(reply.size()), key);
    fetcher->reply_body = reply;
    fetcher->reply_seed = seed;
    fetcher->reply_encoding = "deflate";
    fetcher->decode_reply();
    fetcher->parse_reply();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int32_t kinds[] = {BROKER_NEW_CHANNEL, BROKER_NEW_PEER,    BROKER_PEER_STATUS,
                                    BROKER_DEL_PEER,    BROKER_DEL_CHANNEL, BROKER_CACHE_REPORT};
    if (size < 1) return 0;
    log_quiet = 1;
    const uint8_t mode = data[0];
    const int level = (mode >> 4 & 3) == 0 ? Z_DEFAULT_COMPRESSION : int(mode >> 4 & 3) * 3;
    const std::string reply = deflate_text(data + 1, size - 1, level);
    if ((mode & 7) < 6)
        broker_reply(kinds[mode & 7], mode & 0x80, reply);
    else
        cache_list_reply(reply);
    return 0;
}
