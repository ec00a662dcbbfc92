// Stand-in for the cache-list fetcher: nothing is fetched.
#include "client/standin_cache.h"

CCacheFetcher* CCacheFetcher::instance() {
    static CCacheFetcher fetcher;
    return &fetcher;
}

void CCacheFetcher::set_broker_url(const std::string& url) { cache_broker_url_ = url; }

// Leaves first_answer at 0 without a URL and at -182 with one, so its initial 1, meaning no answer
// yet, ends here.
void CCacheFetcher::start() { first_answer = cache_broker_url_.empty() ? 0 : -182; }

std::string CCacheFetcher::find_cache(const std::string& channel_address) {
    (void)channel_address;
    return std::string();
}
