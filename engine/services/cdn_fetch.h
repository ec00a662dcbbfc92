// CDN segment fetcher: a client channel may take blocks from a content
// delivery network that mirrors a station's chunked-segment HLS output. The
// playlist tells where segments start; a segment body is a run of HTTP-style
// chunks ("<hex>\r\n" payload "\r\n"), each of them one block of the ring.
// One libcurl multi handle, at most one transfer at a time, advanced without
// blocking once per loop turn on the engine thread.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

struct PCHANNEL;

// The one transfer of a feed.
struct PCDNXFER {
  CURL* easy = nullptr;             // both null while no transfer runs
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;    // request headers
  curl_slist* connect_to = nullptr; // host-override entry of the transfer
  int32_t segment = 0;              // segment number of the running transfer (0: playlist)
  int32_t running = 0;              // the multi handle's count of running transfers
  uint32_t start_ms = 0;            // engine ms
  uint32_t timeout_ms = 0;          // 2,000 for the playlist, 4,500 for a segment
};

// A segment waiting for or under download; number 0 is the playlist.
struct PCDNSEG {
  int32_t number = 0;               // the first block of the segment
  int32_t state = 0;                // 0 queued, 1 running, 2 done
  uint32_t last_start = 0;          // engine ms of the last start
  std::string body;                 // bytes received
};

struct PCDNFETCH {
  std::string url_template;         // the "url" member of "cdn_feed"; never logged
  uint32_t threshold = 0;           // ms after the loop start (at least 1000)
  uint32_t deadline = 0;            // s after the loop start, 0 for none
  int32_t cdn_first = 0;            // the "cdn_first" member when present, else 0
  PCDNXFER* transfer = nullptr;     // made on the first cdn_queue_segment
  std::map<int32_t, PCDNSEG*> queue;
  std::set<int32_t> history;        // segments fetched with success, at most 50
};

// Most bytes one transfer may receive; a longer body fails the transfer.
constexpr size_t kCdnBodyMax = 32u << 20;
constexpr size_t kCdnHistoryMax = 50;

// 1 when the channel's CDN-feed flag is set or a feed with a URL template
// exists (the flag is then set); else 0.
int cdn_feed_enabled(PCHANNEL* channel);
// 1 when the CDN is due: a ring exists, elapsed (= now - loop start) is above
// the threshold or the channel's cdn_first copy is 1, and the deadline is 0 or
// elapsed is below deadline x 1000. *elapsed is set in every case.
int cdn_fetch_due(PCHANNEL* channel, uint32_t loop_start, uint32_t* elapsed);
// Queues the playlist (0, always 1) or a segment (1; 0 when it is in the
// history or another segment is queued); -1 without a feed.
int cdn_queue_segment(PCHANNEL* channel, int32_t segment);
// One step per loop turn: -1 no feed / no transfer record / the running
// transfer timed out, -2 / -3 multi-handle errors, else 0.
int cdn_poll(PCHANNEL* channel);
// For the loop's wait, while the CDN feed is on: when fetching begins
// (its threshold after loop_start), then the 10 ms segment scan after
// last_scan, a queued segment's restart spacing, and the transfer's
// time-out, libcurl's sockets and its own time-out.
struct PDUE;
struct PREADSET;
void cdn_report_due(PCHANNEL* channel, PDUE* due, PREADSET* set, uint32_t loop_start, uint32_t last_scan);
// Releases the feed and everything it holds, and clears channel->cdn.
void cdn_fetcher_destroy(PCHANNEL* channel);

// Expands the URL template for `path` at `time_s` (seconds; the URL carries
// time_s + 120): __TIMESTAMP__, __TIMESTAMP_HEX__, __RAND__, __PATH__, and a
// digest stretch between the first and last __MD5__ (or __MD5_a_b__) token.
void cdn_expand_url(std::string* expanded, uint32_t time_s, const std::string& url_template,
                    const std::string& path);
// Starts the transfer of segment s (0: the playlist). 0, or -1 without a feed
// or transfer record or when a handle cannot be made.
int cdn_start_fetch(PCHANNEL* channel, int32_t segment);
// Removes and frees the handles and header lists of the transfer.
void cdn_transfer_release(PCDNXFER* transfer);
// libcurl write callback (userdata: the PCDNSEG being fetched).
size_t cdn_write_cb(char* bytes, size_t size, size_t count, void* segment);

// Cuts a segment body into blocks s, s + 1, ... and stores them. Returns the
// count of blocks stored. Stops at the first malformed chunk and before a
// block the ring already marks as the start of another segment.
int cdn_cut_segment(PCHANNEL* channel, int32_t segment, const std::string& body);
// Applies the playlist's "/<id>/hls-seg-<n>.ts" lines to the ring's marks.
void cdn_apply_playlist(PCHANNEL* channel, const std::string& body);
