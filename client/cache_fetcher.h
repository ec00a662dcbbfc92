// Cache-list fetcher: a process-wide object with a thread of its own that asks
// the cache broker which cache server serves which channel, at start and then
// every few minutes, and answers the cache server of a channel address.
#ifndef VESKO_CLIENT_CACHE_FETCHER_H
#define VESKO_CLIENT_CACHE_FETCHER_H

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// The sealing constant of the cache broker and the channel-key constant.
inline constexpr const char kCacheSealConstant[] = "3f07e19c5b2d80f4e6a1c97d0b3e5f28";
inline constexpr const char kCacheKeyConstant[] = "9c2e70d4f1a8b36e05d9f2c7a4e18b0d";
// The link type of a cache server that names none: reliable UDP (0x01) and
// bit 0x10.
inline constexpr int kCacheListDefaultLinkType = 17;
// Most bytes an inflated reply may grow to.
inline constexpr size_t kCacheInflateMax = 16u << 20;

class CCacheFetcher {
public:
    // The one fetcher of the process (never destroyed: its thread never ends).
    static CCacheFetcher* instance();
    // A separate fetcher (tests); the object must outlive its thread.
    CCacheFetcher();
    CCacheFetcher(const CCacheFetcher&) = delete;
    CCacheFetcher& operator=(const CCacheFetcher&) = delete;

    // Stores the cache broker URL (copied under the fetcher's lock).
    void set_broker_url(const std::string& url);
    // No URL: first_answer 0. Else starts the thread once (next_fetch = now).
    void start();
    // The cache server text ("address:port:link_type") for a channel address,
    // or empty.
    std::string find_cache(const std::string& channel_address);

    // One exchange with the cache broker: 0 or -182.
    int post_request();
    // Makes request_seed and the sealed request_body.
    void build_request();
    // Opens (and inflates, when marked) reply_body.
    void decode_reply();
    // 0, or -1 when reply_body is not a JSON object.
    int parse_reply();
    // libcurl header callback (userdata: the fetcher).
    static size_t on_header(char* line, size_t size, size_t count, void* fetcher);

    // The unsealed request text for a wall time in ms (low 32 bits used).
    static std::string request_text(uint64_t wall_ms);
    // The key for a channel address: lowercase hex MD5(address + constant).
    static std::string channel_key(const std::string& channel_address);

    // 1 until the first exchange ended; then 0 or its failure code.
    std::atomic<int> first_answer{1};

    // Fetcher-thread fields (public for the tests' direct use of the steps).
    std::string reply_body;
    std::string reply_seed;
    std::string reply_encoding;
    std::string request_body;
    std::string request_seed;
    std::atomic<int64_t> next_fetch{0};  // seconds (wall clock)

    // A copy of the list, taken under the lock.
    std::map<std::string, std::string> caches_copy();

private:
    void thread_main();
    std::string broker_url();

    CURL* curl_handle_ = nullptr;
    std::map<std::string, std::string> caches_;
    std::mutex caches_mutex_;  // guards caches_ and cache_broker_url_
    std::string cache_broker_url_;
    std::thread fetch_thread_;
    bool started_ = false;
};

#endif
