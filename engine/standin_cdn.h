// Stand-in for the CDN fetcher state until its owner's header exists: the
// members a broker reply's "cdn_feed" fills, and the release.
#pragma once

#include <cstdint>
#include <string>

struct PCHANNEL;

struct PCDNFETCH {
    std::string url_template;  // the "url" member of "cdn_feed"
    uint32_t threshold = 0;    // ms after the loop start (at least 1000)
    uint32_t deadline = 0;     // s after the loop start, 0 for none
    int32_t cdn_first = 0;     // the "cdn_first" member when present, else 0
};

// Releases the channel's feed and clears its pointer.
void cdn_fetcher_destroy(PCHANNEL* channel);
