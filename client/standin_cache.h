// Stand-in for the cache-list fetcher until it is built: no thread and no
// list. With a broker URL the first answer is at once the transfer failure.
#ifndef VESKO_CLIENT_STANDIN_CACHE_H
#define VESKO_CLIENT_STANDIN_CACHE_H

#include <atomic>
#include <string>

class CCacheFetcher {
public:
    static CCacheFetcher* instance();
    void set_broker_url(const std::string& url);
    void start();
    std::string find_cache(const std::string& channel_address);

    std::atomic<int> first_answer{1};

private:
    std::string cache_broker_url_;
};

#endif
