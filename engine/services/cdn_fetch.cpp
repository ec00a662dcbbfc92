// CDN segment fetcher (see cdn_fetch.h).
#include "engine/services/cdn_fetch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "base/md5.h"
#include "base/text.h"
#include "engine/loop/due.h"
#include "engine/loop/read_set.h"
#include "engine/services/broker.h"
#include "engine/window/block_ring.h"
#include "engine/window/channel.h"
#include "engine/services/service_request.h"

namespace {

constexpr uint32_t kPlaylistTimeoutMs = 2000;
constexpr uint32_t kSegmentTimeoutMs = 4500;
// Compared with "greater than", so an entry may start again 1800 ms after its last start.
constexpr uint32_t kRestartSpacingMs = 1799;
// A successful answer slower than this still counts, but it ends the channel's preference for the
// CDN.
constexpr uint32_t kSlowSuccessMs = 3000;

void free_segment(PCDNSEG* seg) { delete seg; }

// libcurl holds a raw pointer to the segment it fills, so an entry may go only when its transfer
// has ended or been released.
void drop_queue_entry(PCDNFETCH* f, int32_t s) {
  auto it = f->queue.find(s);
  if (it == f->queue.end()) return;
  free_segment(it->second);
  f->queue.erase(it);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Host byte order, unlike the fields written by put_be32. memcpy allows an unaligned target.
void put_host16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Blocks more than this far past the window start only come from an engine
// clock that wrapped: 2^32 ms in blocks, less a margin of 0.3 %.
uint32_t wrap_threshold(uint32_t block_time) {
  // With 2000 ms blocks this is 2141500. A block time of 0 is treated as 1 to avoid dividing by
  // zero.
  return static_cast<uint32_t>(4283000000ull / (block_time ? block_time : 1));
}

}  // namespace

// Latches: once a fetcher with a URL has been seen, cdn_feed stays 1 and later calls return at
// once.
int cdn_feed_enabled(PCHANNEL* ch) {
  if (ch->cdn_feed) return 1;
  if (ch->cdn && !ch->cdn->url_template.empty()) {
    ch->cdn_feed = 1;
    return 1;
  }
  return 0;
}

int cdn_fetch_due(PCHANNEL* ch, uint32_t loop_start, uint32_t* elapsed) {
  // Unsigned subtraction, so the elapsed time stays right across a clock wrap. It is handed back
  // even when the answer is 0.
  const uint32_t e = ch->now - loop_start;
  if (elapsed) *elapsed = e;
  if (ch->ring_length == 0 || !ch->cdn) return 0;
  const PCDNFETCH* f = ch->cdn;
  // With a threshold of 5000 fetching begins at 5001 ms. cdn_first equal to 1 skips this wait, but
  // not the deadline below.
  if (!(e > f->threshold || ch->cdn_first == 1)) return 0;
  // A deadline of 60 ends fetching once 60000 ms have passed. The product is 64-bit because large
  // deadlines in milliseconds exceed 32 bits.
  if (f->deadline != 0 && static_cast<uint64_t>(e) >= static_cast<uint64_t>(f->deadline) * 1000u)
    return 0;
  return 1;
}

// Returns 1 when the fetch is queued, 0 when it is not wanted now, and -1 without a fetcher or
// memory. Number 0 stands for the playlist, other numbers for segments.
int cdn_queue_segment(PCHANNEL* ch, int32_t s) {
  PCDNFETCH* f = ch->cdn;
  if (!f) return -1;
  if (!f->transfer) {
    f->transfer = new (std::nothrow) PCDNXFER();
    if (!f->transfer) return -1;
  }
  if (s == 0) {
    auto it = f->queue.find(0);
    if (it != f->queue.end()) {
      // Arms the kept playlist entry again; last_start is untouched, so cdn_poll still holds to
      // the restart spacing.
      it->second->state = 0;
      return 1;
    }
  } else {
    // A segment in the history is not fetched twice, and the queue holds at most one segment
    // beside the playlist.
    if (f->history.count(s)) return 0;
    for (const auto& q : f->queue)
      if (q.first != 0) return 0;
  }
  auto* seg = new (std::nothrow) PCDNSEG();
  if (!seg) return -1;
  seg->number = s;
  f->queue[s] = seg;
  return 1;
}

void cdn_expand_url(std::string* out, uint32_t time_s, const std::string& tpl,
                    const std::string& path) {
  // The time put into the URL lies 120 seconds ahead of the given one.
  const uint32_t t = time_s + 120;
  std::string url = tpl;
  text_replace_all(url, "__TIMESTAMP__", std::to_string(t));
  char hex[16];
  snprintf(hex, sizeof hex, "%x", t);
  text_replace_all(url, "__TIMESTAMP_HEX__", hex);
  text_replace_all(url, "__RAND__", std::to_string(rand()));
  text_replace_all(url, "__PATH__", path);

  // The digest token, looked up in the template itself.
  std::string token;
  unsigned a = 0, b = 0;
  if (tpl.find("__MD5__") != std::string::npos) {
    token = "__MD5__";
  } else {
    size_t p = tpl.find("__MD5_");
    while (p != std::string::npos) {
      int used = 0;
      // %n is stored only if the closing underscores matched too, so used > 0 proves the token is
      // complete.
      if (sscanf(tpl.c_str() + p, "__MD5_%u_%u__%n", &a, &b, &used) == 2 && used > 0) {
        char buf[64];
        snprintf(buf, sizeof buf, "__MD5_%u_%u__", a, b);
        token = buf;
        break;
      }
      p = tpl.find("__MD5_", p + 1);
    }
  }
  if (!token.empty()) {
    // The token works as a pair of brackets: "u/__MD5__abc__MD5__" becomes "u/" plus the digest of
    // "abc". This runs after the other replacements, so the digest covers the real time and path.
    // A lone token, where first equals last, is left as it is.
    const size_t first = url.find(token);
    const size_t last = url.rfind(token);
    if (first != std::string::npos && last != std::string::npos && last > first + 6) {
      const std::string stretch = url.substr(first, last + token.size() - first);
      std::string plain = stretch;
      text_replace_all(plain, token, "");
      uint8_t d[16];
      md5_digest(d, plain.data(), static_cast<uint32_t>(plain.size()));
      std::string text = hex_from_bytes(d, 16);
      // a is the offset and b the length within the 32 digits: __MD5_8_16__ keeps 16 digits from
      // the ninth on. A length of 0 keeps them all, and an offset of 32 or more gives an empty
      // text.
      if (token != "__MD5__" && b != 0) text = a < text.size() ? text.substr(a, b) : std::string();
      text_replace_all(url, stretch, text);
    }
  }
  *out = std::move(url);
}

size_t cdn_write_cb(char* bytes, size_t size, size_t count, void* userdata) {
  auto* seg = static_cast<PCDNSEG*>(userdata);
  const size_t n = size * count;
  // Without a target the bytes are reported as taken, so the transfer runs on and its body is
  // dropped.
  if (!seg) return n;
  // A body past the cap fails the transfer instead of growing without end.
  if (n > kCdnBodyMax - seg->body.size()) return 0;
  try {
    seg->body.append(bytes, n);
  } catch (...) {
    return 0;  // no exception may cross libcurl: the transfer fails instead
  }
  return n;
}

void cdn_transfer_release(PCDNXFER* x) {
  if (!x) return;
  // The easy handle has to leave the multi handle before either is cleaned up. Clearing the
  // pointers makes a second call harmless, and a null easy tells cdn_poll that the transfer is
  // idle.
  if (x->multi && x->easy) curl_multi_remove_handle(x->multi, x->easy);
  if (x->easy) curl_easy_cleanup(x->easy);
  if (x->multi) curl_multi_cleanup(x->multi);
  curl_slist_free_all(x->headers);
  curl_slist_free_all(x->connect_to);
  x->easy = nullptr;
  x->multi = nullptr;
  x->headers = nullptr;
  x->connect_to = nullptr;
  x->running = 0;
}

int cdn_start_fetch(PCHANNEL* ch, int32_t s) {
  PCDNFETCH* f = ch->cdn;
  if (!f || !f->transfer) return -1;
  PCDNXFER* x = f->transfer;
  auto it = f->queue.find(s);
  if (it == f->queue.end()) return -1;
  // Segment number, start time and time-out belong to a new transfer and are set only when its
  // handles are made.
  if (!x->easy) {
    x->easy = curl_easy_init();
    x->multi = curl_multi_init();
    if (!x->easy || !x->multi) {
      cdn_transfer_release(x);
      return -1;
    }
    x->headers = nullptr;
    x->segment = s;
    x->start_ms = ch->now;
    x->timeout_ms = s != 0 ? kSegmentTimeoutMs : kPlaylistTimeoutMs;
    x->running = 0;
  }
  // Channel 42 gives "/42/index.m3u8" for the playlist and "/42/hls-seg-7.ts" for segment 7.
  std::string path(1, '/');
  path += std::to_string(ch->channel_id);
  path += '/';
  path += s == 0 ? std::string("index.m3u8") : std::string("hls-seg-") + std::to_string(s) + ".ts";
  int32_t diff = ch->local ? ch->local->tsync_local_diff : 0;
  const uint32_t t = static_cast<uint32_t>(time(nullptr)) + static_cast<uint32_t>(diff);
  std::string url;
  cdn_expand_url(&url, t, f->url_template, path);

  CURL* e = x->easy;
  // libcurl copies string options, so url and the temporary proxy text need not outlive this call.
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (ch->local && ch->local->dns_share && ch->local->dns_share->share)
    curl_easy_setopt(e, CURLOPT_SHARE, ch->local->dns_share->share);
  curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 3600L);
  // Takes effect only when the server announces a size; cdn_write_cb enforces the same cap on the
  // bytes that arrive.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kCdnBodyMax));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, cdn_write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, it->second);
  const size_t proxy_len = strnlen(ch->proxy, sizeof ch->proxy);
  if (proxy_len > 0) curl_easy_setopt(e, CURLOPT_PROXY, std::string(ch->proxy, proxy_len).c_str());
  if (service_apply_settings(e, url, &x->connect_to) != 0) {
    // A name that is never resolved: the transfer fails at once.
    cdn_transfer_release(x);
    return -1;
  }
  if (curl_multi_add_handle(x->multi, e) != CURLM_OK) {
    cdn_transfer_release(x);
    return -1;
  }
  x->running = 1;
  return 0;
}

// The body is a row of chunks, each a hexadecimal length, CR LF, the payload and CR LF; chunk k
// becomes block s + k. For "4", CR LF, "abcd", CR LF the payload starts at 3 and the next chunk at
// 9. Returns the number of blocks stored.
int cdn_cut_segment(PCHANNEL* ch, int32_t s, const std::string& body) {
  const char* p = body.data();
  const size_t len = body.size();
  const bool ts = ch->stream.stream_info_type == kStreamTs;
  size_t off = 0;
  int stored = 0;
  bool marks = true;
  for (uint32_t k = 0; off < len; k++) {
    // Head: hexadecimal digits, CR LF.
    size_t i = off;
    uint64_t n = 0;
    // Eight digits at most, so n fits in 32 bits; a ninth digit fails the CR LF test below.
    while (i < len && hex_value(p[i]) >= 0 && i - off < 8) {
      n = n * 16 + static_cast<uint64_t>(hex_value(p[i]));
      i++;
    }
    // A malformed or cut-off chunk ends the cutting, and the blocks stored before it stay.
    if (i == off || len - i < 2 || p[i] != '\r' || p[i + 1] != '\n') break;
    i += 2;
    // Payload and its trailing CR LF must have arrived whole.
    if (n > len - i || len - i - n < 2 || p[i + n] != '\r' || p[i + n + 1] != '\n') break;
    const uint32_t block = static_cast<uint32_t>(s) + k;
    // Never run over into the next segment the ring already knows of.
    if (k > 0 && blk_in_window(ch, block) && blk_is_segment_start(ch->status[blk_slot(ch, block)]))
      break;
    ch->blocks_from_cdn++;
    // An empty chunk does not end the body: it is stored as a block of length 0, so that the
    // chunks behind it keep their numbers.
    if (n == 0) {
      uint8_t msg[kBlockHeaderLen] = {};
      put_host16(msg, kBlockHeaderLen);
      msg[2] = kBlockMsgVersion;
      msg[3] = kBlockMsgType;
      put_be32(msg + 4, block);
      put_be32(msg + 8, 0);
      blk_store(nullptr, ch, msg);
    } else {
      auto* msg = static_cast<uint8_t*>(malloc(kBlockHeaderLen + n));
      if (!msg) {
        marks = false;
        break;
      }
      const uint64_t total = kBlockHeaderLen + n;
      // The 16-bit length stops at 0xFFFF; the field at offset 8 holds the full payload length,
      // for example 100000.
      put_host16(msg, static_cast<uint16_t>(total > 0xFFFF ? 0xFFFF : total));
      msg[2] = kBlockMsgVersion;
      msg[3] = kBlockMsgType;
      put_be32(msg + 4, block);
      put_be32(msg + 8, static_cast<uint32_t>(n));
      msg[12] = 0;
      memcpy(msg + kBlockHeaderLen, p + i, n);
      // The mirror stores MPEG-TS chunks with their sync byte replaced.
      if (ts) msg[kBlockHeaderLen] = 0x47;
      blk_store(nullptr, ch, msg);
    }
    stored++;
    off = i + n + 2;
  }
  // Left out after a failed allocation, when the segment was cut only in part.
  if (marks) blk_segment_table_update(ch);
  return stored;
}

void cdn_apply_playlist(PCHANNEL* ch, const std::string& body) {
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    // The last line counts even without a line feed.
    if (end == std::string::npos) end = body.size();
    // Lines are short; a long one is not a segment line.
    if (end - pos < 64) {
      char line[64];
      memcpy(line, body.data() + pos, end - pos);
      line[end - pos] = 0;
      unsigned id = 0, n = 0;
      int used = 0;
      if (line[0] == '/' && sscanf(line, "/%u/hls-seg-%u.ts%n", &id, &n, &used) == 2 && used > 0 &&
          id == ch->channel_id && n != 0 && ch->ring_length != 0 && ch->status) {
        // Unsigned distance from the window start 1000: segment 1005 gives 5 and is marked, while
        // 990 gives 4294967286 and is ignored by the upper bound below.
        const uint32_t rel = n - ch->window_start;
        if (rel < ch->ring_length) {
          ch->status[blk_slot(ch, n)] |= kBlkSegmentStart;
        } else if (ch->stream.block_time != 0 && rel > wrap_threshold(ch->stream.block_time) &&
                   rel < 0x80000000u) {
          // Moves the window to the block number the clock would have reached without wrapping: at
          // 10000 ms with 2000 ms blocks that is 2147488. The sum needs 64 bits.
          blk_window_jump(ch, static_cast<uint32_t>(
              (static_cast<uint64_t>(ch->now) + 4294967295ull) / ch->stream.block_time));
        }
      }
    }
    pos = end + 1;
  }
}

// Drives the single transfer: an idle one is started for the first waiting entry, a running one is
// advanced by a step. An entry's state is 0 while waiting, 1 while fetched and 2 for a playlist
// already read.
int cdn_poll(PCHANNEL* ch) {
  PCDNFETCH* f = ch->cdn;
  if (!f || !f->transfer) return -1;
  PCDNXFER* x = f->transfer;
  if (!x->easy) {
    for (auto& q : f->queue) {
      PCDNSEG* seg = q.second;
      if (seg->state != 0 || ch->now - seg->last_start <= kRestartSpacingMs) continue;
      // Empties what an earlier attempt left, since the callback only appends.
      seg->body.clear();
      if (cdn_start_fetch(ch, q.first) != 0) {
        // Not startable (no handle, refused name): counts as a failed answer.
        ch->cdn_first = 0;
        if (q.first != 0) {
          drop_queue_entry(f, q.first);
        } else {
          // The playlist entry stays queued in state 0 and is tried again after the spacing.
          seg->last_start = ch->now;
        }
        return 0;
      }
      seg->last_start = ch->now;
      seg->state = 1;
      return 0;
    }
    return 0;
  }
  const int32_t s = x->segment;
  const uint32_t took = ch->now - x->start_ms;
  if (took > x->timeout_ms) {
    ch->cdn_first = 0;
    // Release comes first, as the handle still points into the entry dropped next.
    cdn_transfer_release(x);
    drop_queue_entry(f, s);
    return -1;
  }
  int numfds = 0;
  // A wait of 0 ms, so the engine loop is not held up.
  if (curl_multi_wait(x->multi, nullptr, 0, 0, &numfds) != CURLM_OK) {
    ch->cdn_first = 0;
    return -2;
  }
  int running = x->running;
  if (curl_multi_perform(x->multi, &running) != CURLM_OK) {
    ch->cdn_first = 0;
    return -3;
  }
  x->running = running;
  if (running != 0) return 0;

  long status = 0;
  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(x->multi, &left))
    if (m->msg == CURLMSG_DONE) result = m->data.result;
  // Has to be read before the handles are released at the end.
  curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &status);
  // A transfer that failed (cut short, over the size cap) is no answer.
  if (result != CURLE_OK) status = 0;
  auto it = f->queue.find(s);
  PCDNSEG* seg = it != f->queue.end() ? it->second : nullptr;
  const size_t body_len = seg ? seg->body.size() : 0;
  // Bytes per second: 500000 bytes in 250 ms give 2000000. A transfer finished within the same
  // millisecond gives 0 instead of a division by zero.
  const uint32_t rate =
      took ? static_cast<uint32_t>(static_cast<uint64_t>(body_len) * 1000u / took) : 0u;
  if (status == 200 && took > kSlowSuccessMs) ch->cdn_first = 0;
  if (status == 200 && seg && s != 0) {
    cdn_cut_segment(ch, s, seg->body);
    drop_queue_entry(f, s);
    // Entered however many blocks were cut, so a damaged segment is not fetched again either.
    f->history.insert(s);
    if (ch->cdn_rate == 0) ch->cdn_rate = rate;
    while (f->history.size() > kCdnHistoryMax) f->history.erase(f->history.begin());
  } else if (status == 200 && seg) {
    cdn_apply_playlist(ch, seg->body);
    seg->body.clear();
    // The entry is kept for reuse; cdn_queue_segment with 0 sets it back to waiting.
    seg->state = 2;
  } else {
    ch->cdn_first = 0;
    drop_queue_entry(f, s);
  }
  cdn_transfer_release(x);
  return 0;
}

void cdn_fetcher_destroy(PCHANNEL* ch) {
  PCDNFETCH* f = ch->cdn;
  if (!f) return;
  if (f->transfer) {
    // Goes before the segments, because its handle may still point at one of them.
    cdn_transfer_release(f->transfer);
    delete f->transfer;
  }
  for (auto& q : f->queue) free_segment(q.second);
  delete f;
  ch->cdn = nullptr;
}

// Mirrors the tests of cdn_fetch_due and cdn_poll, so that the loop wakes when one of them would
// act. A changed limit there has to be changed here too.
void cdn_report_due(PCHANNEL* ch, PDUE* due, PREADSET* set, uint32_t loop_start, uint32_t last_scan) {
  if (!cdn_feed_enabled(ch) || ch->ring_length == 0 || !ch->cdn) return;
  PCDNFETCH* f = ch->cdn;
  const uint32_t now = ch->now;
  if (!cdn_fetch_due(ch, loop_start, nullptr)) {
    // Not yet begun (after its deadline it never begins again).
    const uint32_t e = now - loop_start;
    // One past the threshold, because cdn_fetch_due wants the elapsed time to be greater than it.
    if (e <= f->threshold && ch->cdn_first != 1) due->engine(loop_start + f->threshold + 1, "CDN fetch start");
    return;
  }
  if (ch->status != nullptr) due->engine(due_after(now, last_scan, 10), "CDN segment scan");
  PCDNXFER* x = f->transfer;
  if (x == nullptr) return;
  if (x->easy == nullptr) {
    for (auto& q : f->queue)
      if (q.second->state == 0)
        due->engine(due_after(now, q.second->last_start, kRestartSpacingMs + 1), "CDN segment start");
    return;
  }
  // The extra millisecond matches the strict comparison in cdn_poll; waking earlier would find the
  // time-out not yet reached.
  due->engine(due_after(now, x->start_ms, x->timeout_ms + 1), "CDN time-out");
  curl_multi_due(x->multi, due, set, "CDN transfer");
}
