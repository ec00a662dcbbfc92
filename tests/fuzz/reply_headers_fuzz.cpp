// The service replies' header lines as curl hands them over, one call per
// line with its line end: the broker's (which marks a deflated reply) and the
// cache-list fetcher's (seed and encoding). Every line is taken whole.
//
// Input: header lines, each ended by '\n' (a last line without one is given
// as it stands).
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/cache_fetcher.h"
#include "engine/services/broker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CCacheFetcher* fetcher = new CCacheFetcher();
    fetcher->reply_seed.clear();
    fetcher->reply_encoding.clear();
    curl_slist* list = nullptr;
    size_t at = 0;
    while (at < size) {
        const uint8_t* nl = static_cast<const uint8_t*>(memchr(data + at, '\n', size - at));
        const size_t n = nl ? size_t(nl - (data + at)) + 1 : size - at;
        // curl's buffer is its own: a copy, so that a read past the line shows.
        char* bytes = new char[n];
        memcpy(bytes, data + at, n);
        if (broker_header_cb(bytes, 1, n, &list) != n) __builtin_trap();
        if (CCacheFetcher::on_header(bytes, 1, n, fetcher) != n) __builtin_trap();
        delete[] bytes;
        at += n;
    }
    if (!fetcher->reply_encoding.empty() && fetcher->reply_encoding != "deflate") __builtin_trap();
    curl_slist_free_all(list);
    return 0;
}
