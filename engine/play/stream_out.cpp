// Stream outputs: the HTTP heads per stream type, the plain stream writer
// and the HLS server.
//
// Framing bytes (HTTP heads, chunk heads and trailers, playlists) go through
// the player's pending buffer: what a non-blocking send does not take stays
// there and goes out first on a later turn, so a full socket buffer never
// closes a healthy player and no byte is sent twice or lost.
#include "engine/play/stream_out.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "engine/window/block_ring.h"
#include "engine/window/channel.h"
#include "engine/media/stream_probe.h"
#include "engine/peer/block_trace.h"

const char kTsHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nPragma: no-cache\r\n"
    "Cache-Control: no-cache\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n";
const char kTsHeadHttp10[] =
    "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\nPragma: no-cache\r\n"
    "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
const char kHlsNotFound[] =
    "HTTP/1.1 404 Not Found\r\nServer: nginx/1.2.4\r\nConnection: close\r\n"
    "Cache-Control: no-store\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n"
    "Content-Length: 10\r\n\r\nNot Found\n";
const char kCrossDomainReply[] =
    "HTTP/1.1 200 OK\r\nServer: nginx/1.2.4\r\nConnection: close\r\nContent-Type: text/xml\r\n\r\n"
    "<?xml version=\"1.0\" ?>\n<cross-domain-policy>\n<allow-access-from domain=\"*\" />\n"
    "</cross-domain-policy>\n";

namespace {

// Window offset of block b (unsigned difference), and whether it lies in the
// window.
inline uint32_t win_off(const PCHANNEL* ch, uint32_t b) { return b - ch->window_start; }
inline bool in_window(const PCHANNEL* ch, uint32_t b) {
  return ch->ring_length != 0 && win_off(ch, b) < ch->ring_length;
}
inline uint32_t slot_of(const PCHANNEL* ch, uint32_t b) {
  return (b - ch->window_start + ch->ring_offset) % ch->ring_length;
}
inline uint8_t status_of(const PCHANNEL* ch, uint32_t b) { return ch->status[slot_of(ch, b)]; }
inline bool held(const PCHANNEL* ch, uint32_t b) {
  return in_window(ch, b) && (status_of(ch, b) & 0x80) != 0;
}
inline bool seg_start(const PCHANNEL* ch, uint32_t b) {
  return in_window(ch, b) && (status_of(ch, b) & 0x40) != 0;
}
inline const PBLOCK& block_at(const PCHANNEL* ch, uint32_t b) { return ch->blocks[slot_of(ch, b)]; }

// The payload bytes of a held block, null when it has none stored.
inline const uint8_t* payload_of(const PBLOCK& blk) {
  if (blk.stored == nullptr || blk.payload_length == 0) return nullptr;
  return static_cast<const uint8_t*>(blk.stored) + 13;
}

uint32_t wall_ms32() { return static_cast<uint32_t>(clock_wall_ms()); }

bool chunked_mode(const PCHANNEL* ch) { return ch->chunked_segments == 1; }

int hex_digits(uint32_t v) {
  int d = 1;
  while (v >= 16) {
    v >>= 4;
    d++;
  }
  return d;
}

}  // namespace

// Start rule of the writer: the first segment start at window offsets 8 to
// 39, not below the play-start block, where the player can be kept fed: its
// segment is held (blk_segment_ready) and so is every block after it up to
// kStartHeldMs of stream past the writer's read-ahead limit (window offset
// kPlayerReadAhead). A newly locked player reaches that limit at once, the
// blocks being there, and from then on needs one block per block time: the
// held stretch past the limit is what it plays while the requests for the
// blocks after it come in. A player that locked on a lone held segment
// start, as a joining client holds one after its first request, paused
// right after its first byte for blocks nobody had been asked for; one that
// locked with the blocks at the limit only asked for paused for a request
// queued behind others at a capped station.
namespace {

// The first start of the rule with every block after it held up to window
// offset fed_to (not included).
bool start_fed_to(const PCHANNEL* ch, uint32_t fed_to, uint32_t* out) {
  // The window offset just past the last block before fed_to that is not held.
  uint32_t gap_end = 0;
  for (uint32_t k = kPlayerStartFirst; k < fed_to; k++)
    if (!(status_of(ch, ch->window_start + k) & 0x80)) gap_end = k + 1;
  for (uint32_t k = std::max<uint32_t>(kPlayerStartFirst, gap_end); k <= kPlayerStartLast && k < ch->ring_length; k++) {
    uint32_t b = ch->window_start + k;
    uint8_t st = status_of(ch, b);
    if ((st & 0x80) && (st & 0x40) && static_cast<int32_t>(b - ch->play_start) >= 0 && blk_segment_ready(ch, b)) {
      *out = b;
      return true;
    }
  }
  return false;
}

// How far past the read-ahead limit the blocks after a start fed to the
// limit are held, in blocks (at most the stretch the rule asks); -1 when no
// start is fed to the limit.
int32_t start_margin_now(const PCHANNEL* ch, uint32_t past) {
  const uint32_t limit = std::min<uint32_t>(kPlayerReadAhead, ch->ring_length);
  uint32_t b = 0;
  if (!start_fed_to(ch, limit, &b)) return -1;
  uint32_t margin = 0;
  while (margin < past && limit + margin < ch->ring_length && (status_of(ch, ch->window_start + limit + margin) & 0x80))
    margin++;
  return static_cast<int32_t>(margin);
}

uint32_t start_past(const PCHANNEL* ch) {
  const uint32_t bt = ch->stream.block_time ? ch->stream.block_time : 1;
  return (kStartHeldMs + bt - 1) / bt;
}

}  // namespace

bool player_find_start(const PCHANNEL* ch, uint32_t* out) {
  const uint32_t limit = std::min<uint32_t>(kPlayerReadAhead, ch->ring_length);
  if (start_fed_to(ch, std::min<uint32_t>(limit + start_past(ch), ch->ring_length), out)) return true;
  // Fed to the limit only: once the channel has waited long enough and has
  // stopped gathering.
  const bool waited = ch->now - ch->start_time >= kStartHeldUntilMs && ch->start_margin >= 0 &&
                      ch->now - ch->start_margin_grew >= kStartStillMs;
  return waited && start_fed_to(ch, limit, out);
}

void player_note_start_margin(PCHANNEL* ch) {
  if (ch->status == nullptr || ch->ring_length == 0) return;
  const int32_t margin = start_margin_now(ch, start_past(ch));
  if (margin > ch->start_margin) {
    ch->start_margin = margin;
    ch->start_margin_grew = ch->now;
  }
  if (ch->fill >= ch->start_fill_mark + kStartFillStep) {
    ch->start_fill_mark = ch->fill;
    ch->start_margin_grew = ch->now;
  }
}

namespace {

void write_feed_text(PCHANNEL* ch, const char* kind) {
  if (ch->player_feed_text[0] != 0) return;
  double secs = static_cast<double>(ch->now - ch->start_time) / 1000.0;
  snprintf(ch->player_feed_text, sizeof ch->player_feed_text, "%s:%.3f", kind, secs);
}

bool ts_chunked(const PPLAYER* p, const PCHANNEL* ch) {
  return ch->stream.stream_info_type == 11 && !p->http10;
}

std::string_view request_view(const PPLAYER* p) {
  return std::string_view(p->request, p->request_length);
}

}  // namespace

// ---------------------------------------------------------------------------
// Heads
// ---------------------------------------------------------------------------

int player_send_ts_head(PPLAYER* player) {
  if (!player->head_sent) {
    // HTTP/1.0 has no chunked transfer coding: such a player gets the bare
    // packets and the end of the connection ends the body.
    const char* head = player->http10 ? kTsHeadHttp10 : kTsHead;
    player_pending_put(player, head, strlen(head));
    player->head_sent = 1;
  }
  if (player_pending_flush(player) < 0) return -17;
  player->sent = -1;
  player->open_length = -1;
  player->next_block = 0;
  return 0;
}

int player_send_ps_head(PPLAYER* player, PCHANNEL* channel) {
  if (!player->head_sent) {
    PPSHEADER h{};
    const uint8_t* hdr = static_cast<const uint8_t*>(channel->stream.header);
    if (hdr == nullptr || ps_header_load(hdr, channel->stream.header_length, &h) != 0) return -17;
    char head[300];
    int n = snprintf(head, sizeof head,
                     "HTTP/1.0 200 OK\r\nContent-type: application/x-mpeg-ps\r\n"
                     "Content-Length: 40000000000\r\n"
                     "Pragma: vtype=%x,vpid=%x,atype=%x,apid=%x,pcrpid=%x\r\n\r\n",
                     h.video_type, h.video_id, h.audio_type, h.audio_id, 0u);
    if (n <= 0 || n >= static_cast<int>(sizeof head)) return -17;
    player_pending_put(player, head, static_cast<size_t>(n));
    player->head_sent = 1;
  }
  if (player_pending_flush(player) < 0) return -17;
  player->sent = -1;
  player->open_length = -1;
  player->next_block = 0;
  return 0;
}

int player_send_raw_head(PPLAYER* player, PCHANNEL* channel) {
  // The stored header is the whole head; it may be longer than the pending
  // buffer, so it is sent from the header itself with the sent count.
  const uint8_t* hdr = static_cast<const uint8_t*>(channel->stream.header);
  uint32_t len = channel->stream.header_length;
  if (!player->head_sent) {
    player->head_sent = 1;
    player->sent = 0;
  }
  while (player->sent >= 0 && static_cast<uint32_t>(player->sent) < len) {
    long r = sock_send_nb(player->descriptor, hdr + player->sent, len - player->sent);
    if (r < 0) return -17;
    if (r == 0) return -10;
    player->sent += static_cast<int>(r);
  }
  player->sent = -1;
  player->open_length = -1;
  player->next_block = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Plain stream writer
// ---------------------------------------------------------------------------

int player_seek_block(PPLAYER* player, PCHANNEL* channel) {
  player->sent = -1;
  player->open_length = -1;
  if (channel->ring_length == 0) return -27;
  uint32_t start = player->next_block;
  if (static_cast<int32_t>(start - channel->window_start) < 0) start = channel->window_start;
  for (uint32_t b = start; in_window(channel, b); b++) {
    if (held(channel, b) && block_at(channel, b).payload_length > 0) {
      player->next_block = b;
      player->sent = 0;
      return 0;
    }
  }
  return -27;
}

namespace {

// A block being written this close to the window start may leave the ring
// at the next window step: its payload is copied so that its chunk can be
// finished whenever the player reads on.
constexpr uint32_t kRescueOffset = 4;

// The payload of the open block: the player's copy once one was taken,
// else the ring's; null when neither holds it any more.
const uint8_t* open_payload(const PPLAYER* player, const PCHANNEL* channel) {
  if (player->rescue != nullptr) return player->rescue;
  if (!held(channel, player->open_block)) return nullptr;
  const PBLOCK& blk = block_at(channel, player->open_block);
  if (blk.payload_length != static_cast<uint32_t>(player->open_length)) return nullptr;
  return payload_of(blk);
}

// Copies the open block's payload when it is about to leave the window.
// -1 when memory is short.
int rescue_open_block(PPLAYER* player, const PCHANNEL* channel) {
  if (player->open_length <= 0 || player->rescue != nullptr) return 0;
  if (!in_window(channel, player->open_block) ||
      win_off(channel, player->open_block) >= kRescueOffset)
    return 0;
  const uint8_t* data = open_payload(player, channel);
  if (data == nullptr) return 0;
  player->rescue = static_cast<uint8_t*>(malloc(static_cast<size_t>(player->open_length)));
  if (player->rescue == nullptr) return -1;
  memcpy(player->rescue, data, static_cast<size_t>(player->open_length));
  return 0;
}

}  // namespace

int player_write_stream(PPLAYER* player, PCHANNEL* channel) {
  if (channel->ring_length == 0 || channel->status == nullptr) return 0;
  if (player_stalled(player)) return -27;
  if (rescue_open_block(player, channel) < 0) return -27;
  // Framing left over from an earlier turn goes first.
  int f = player_pending_flush(player);
  if (f < 0) return -17;
  if (f == 0) return 0;

  if (!player->locked) {
    write_feed_text(channel, "ts");
    player_note_start_margin(channel);
    uint32_t b;
    if (player_find_start(channel, &b)) {
      player->next_block = b;
      player->locked = 1;
    }
  }
  // A copied block is finished wherever the window is.
  const bool open_copy = player->open_length > 0 && player->rescue != nullptr;
  int32_t ahead = static_cast<int32_t>(player->next_block - channel->window_start);
  if (!open_copy && ahead >= static_cast<int32_t>(kPlayerReadAhead)) return 0;
  if (!open_copy && ahead < 0) {
    // Fell behind the window: between blocks it re-synchronises to a later
    // segment start; in the middle of a block not copied the stream is
    // broken.
    if (player->open_length > 0) return -27;
    uint32_t b;
    if (!player_find_start(channel, &b)) return 0;
    player->next_block = b;
    if (player->sent > 0) player->sent = 0;
  }
  const bool chunked = ts_chunked(player, channel);
  for (int pass = 0; pass < 6; pass++) {
    if (channel->pending_stream.header != nullptr &&
        static_cast<int32_t>(player->next_block - channel->pending_stream.block_start) >= 0 &&
        !(player->pending_head && player->head_start == channel->pending_stream.block_start))
      return -32;
    const bool open = player->open_length > 0;
    if (!open) {
      if (player->sent < 0 && player_seek_block(player, channel) != 0) return 0;
      if (!held(channel, player->next_block)) return 0;
    }
    // The writability test comes once there is something to write: a player
    // waiting for the next block costs no system call here.
    int w = player_ready(player, POLLOUT);
    if (w < 0) return -17;
    if (w == 0) return 0;
    channel->player_active_time = clock_now();
    if (!open) {
      const PBLOCK& blk = block_at(channel, player->next_block);
      if (blk.payload_length == 0) {
        player->next_block++;
        player->sent = 0;
        return 0;
      }
      player->open_length = static_cast<int>(blk.payload_length);
      player->open_block = player->next_block;
      player->sent = 0;
      block_trace_play(player->next_block, channel->window_start);
      if (seg_start(channel, player->next_block)) channel->player_segment = player->next_block;
      if (chunked) {
        // The chunk head goes out with the payload below.
        char head[16];
        int n = snprintf(head, sizeof head, "%x\r\n", blk.payload_length);
        player_pending_put(player, head, static_cast<size_t>(n));
      }
    }
    const uint8_t* data = open_payload(player, channel);
    if (data == nullptr) return -27;
    const uint32_t total = static_cast<uint32_t>(player->open_length);
    // Framing still pending, the rest of the payload and the chunk trailer
    // in one send.
    static const char kTrailer[] = "\r\n";
    iovec iov[3];
    int parts = 0;
    const size_t pending = player->pending_length - player->pending_offset;
    const size_t rest = total - static_cast<uint32_t>(player->sent);
    if (pending > 0) iov[parts++] = {player->pending + player->pending_offset, pending};
    if (rest > 0) iov[parts++] = {const_cast<uint8_t*>(data) + player->sent, rest};
    if (chunked) iov[parts++] = {const_cast<char*>(kTrailer), 2};
    long r = sock_sendv_nb(player->descriptor, iov, parts);
    if (r < 0) return -17;
    if (r == 0) return 0;
    size_t moved = static_cast<size_t>(r);
    const size_t from_pending = std::min(moved, pending);
    player->pending_offset += from_pending;
    if (player->pending_offset == player->pending_length) player->pending_offset = player->pending_length = 0;
    moved -= from_pending;
    const size_t from_payload = std::min(moved, rest);
    player->sent += static_cast<int>(from_payload);
    moved -= from_payload;
    if (static_cast<uint32_t>(player->sent) >= total) {
      player->next_block++;
      player->sent = 0;
      player->open_length = -1;
      free(player->rescue);
      player->rescue = nullptr;
      // A trailer the send did not take waits in front of the next block.
      if (chunked && moved < 2) player_pending_put(player, kTrailer + moved, 2 - moved);
      return 0;
    }
  }
  return 0;
}

bool player_stream_caught_up(const PPLAYER* player, const PCHANNEL* channel) {
  if (!player->locked || player->open_length > 0 || player->sent < 0 || player->rescue != nullptr ||
      player->pending_offset < player->pending_length || channel->ring_length == 0 || channel->status == nullptr)
    return false;
  // A header switch at the next block ends the stream in the next call.
  if (channel->pending_stream.header != nullptr &&
      static_cast<int32_t>(player->next_block - channel->pending_stream.block_start) >= 0)
    return false;
  const int32_t ahead = static_cast<int32_t>(player->next_block - channel->window_start);
  if (ahead < 0) return false;
  return ahead >= static_cast<int32_t>(kPlayerReadAhead) || !held(channel, player->next_block);
}

// ---------------------------------------------------------------------------
// HLS
// ---------------------------------------------------------------------------

int sock_peer_closed(int fd) {
  if (sock_wait_readable(fd) <= 0) return 0;
  char c;
  ssize_t r = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r == 0) return 1;
  if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 1;
  return 0;
}

uint32_t hls_segment_size(PCHANNEL* channel, uint32_t first_block) {
  if (channel->ring_length == 0 || channel->status == nullptr) return 0;
  const bool chunked = chunked_mode(channel);
  uint64_t sum = 0;
  for (uint32_t i = 0; i < channel->ring_length; i++) {
    uint32_t b = first_block + i;
    if (!in_window(channel, b)) return 0;
    if (i > 0 && seg_start(channel, b)) return sum > 0x7FFFFFFF ? 0 : static_cast<uint32_t>(sum);
    // Every block of the body must be here before its length is promised.
    if (!held(channel, b)) return 0;
    uint32_t len = block_at(channel, b).payload_length;
    sum += len;
    if (chunked) sum += static_cast<uint64_t>(hex_digits(len)) + 4;
  }
  return 0;
}

namespace {

// Milliseconds of a segment of `blocks` blocks.
uint64_t segment_ms(uint32_t blocks, uint32_t block_time) {
  return static_cast<uint64_t>(blocks) * block_time;
}

// Seconds rounded to the nearest integer, and rounded up.
uint64_t round_s(uint64_t ms) { return (ms + 500) / 1000; }
uint64_t ceil_s(uint64_t ms) { return (ms + 999) / 1000; }

// The playlist answer: its head and the body of len bytes.
int hls_answer(char* out, int room, const char* body, int len) {
  int total = snprintf(out, static_cast<size_t>(room),
                       "HTTP/1.1 200 OK\r\nServer: nginx/1.2.4\r\nConnection: close\r\n"
                       "Accept-Ranges: none\r\nAccess-Control-Allow-Origin: *\r\n"
                       "Access-Control-Allow-Methods: GET\r\nContent-Type: application/x-mpegURL\r\n"
                       "Content-Length: %d\r\n\r\n%.*s",
                       len, len, body);
  if (total < 0 || total >= room) return -1;
  return total;
}

// The window step in blocks (the window moves this far at a time).
uint32_t window_step_blocks(const PCHANNEL* channel) {
  const uint32_t bt = channel->stream.block_time;
  return bt == 0 ? 2 : std::max<uint32_t>(2, channel->window_step_ms / bt);
}

}  // namespace

uint32_t hls_list_from(const PCHANNEL* channel, uint32_t longest_blocks) {
  if (channel->ring_length < 4) return 0;
  const uint32_t end = std::min<uint32_t>(100, channel->ring_length - 1);
  return (end + longest_blocks + window_step_blocks(channel) + kHlsSpareBlocks + 1) / 2;
}

namespace {

// The entries of the channel's HLS numbering that a playlist lists now:
// [*from, *from + *listed).  margin: for players, list only segments that
// would still be listed after the window moved this many blocks more.
void hls_listing(const PCHANNEL* channel, uint32_t margin, uint32_t* from_out, uint32_t* listed_out) {
  const PHLSLIST& h = channel->hls;
  const uint32_t n = std::min<uint32_t>(channel->segment_count, kSegmentTableSize - 1);
  const uint32_t* t = channel->segment_table;
  // The offered segments the table still holds: entries [held_from,
  // held_to) of the numbering, oldest first.
  uint32_t held_from = h.count, held_to = h.count;
  uint32_t longest_blocks = 0;
  if (n >= 1) {
    for (uint32_t k = 0; k < h.count; k++) {
      const PHLSENTRY& e = h.entries[k];
      if (static_cast<int32_t>(e.first - t[0]) < 0) continue;
      if (static_cast<int32_t>(e.first - t[n - 1]) > 0) break;
      if (held_from == h.count) held_from = k;
      held_to = k + 1;
      longest_blocks = std::max(longest_blocks, e.end - e.first);
    }
  }
  uint32_t from = held_from, listed = 0;
  if (chunked_mode(channel)) {
    // Fed to a CDN: the first 13 of the table, from which the fetcher takes
    // its segment starts.
    listed = std::min(held_to - held_from, kHlsPlaylistEntries);
  } else {
    // For players: the newest segments whose first block lies at least
    // hls_list_from blocks into the window, at most 13.  A segment leaves
    // the list there and stays in the ring, where it is still served, for
    // longer than its own duration and that of the longest list it was in.
    const uint32_t list_from = hls_list_from(channel, longest_blocks);
    auto too_old = [&](const PHLSENTRY& e) {
      const uint32_t off = win_off(channel, e.first);
      return off < list_from + margin || off >= channel->ring_length ||
             (h.have_front && static_cast<int32_t>(e.sequence - h.front) < 0);
    };
    while (from < held_to && too_old(h.entries[from])) from++;
    if (held_to - from > kHlsPlaylistEntries) from = held_to - kHlsPlaylistEntries;
    listed = held_to - from;
  }
  *from_out = from;
  *listed_out = listed;
}

}  // namespace

bool hls_playlist_ready(const PCHANNEL* channel) {
  if (channel->hls.target != 0) return true;
  // Named only once three segments would still be listed two window steps
  // later: a player that opens the playlist at once, or in the turns after,
  // while the window moves on and newer segments are still coming, gets
  // them.
  uint32_t from = 0, listed = 0;
  hls_listing(channel, 2 * window_step_blocks(channel), &from, &listed);
  return listed >= kHlsFirstListed;
}

int hls_build_playlist(PCHANNEL* channel, char* out, int room) {
  PHLSLIST& h = channel->hls;
  const uint32_t bt = channel->stream.block_time;
  uint32_t from = 0, listed = 0;
  hls_listing(channel, 0, &from, &listed);
  uint64_t longest = 0;
  for (uint32_t k = from; k < from + listed; k++)
    longest = std::max(longest, segment_ms(h.entries[k].end - h.entries[k].first, bt));
  // Until three segments can be listed the answer is an empty playlist body;
  // then the target duration is set, with a block time to spare, and kept:
  // it is raised (and logged) only for a later segment that would not fit.
  if (h.target == 0 && listed < kHlsFirstListed) return hls_answer(out, room, "", 0);
  if (h.target == 0) h.target = static_cast<uint32_t>(ceil_s(longest + bt));
  if (listed > 0 && round_s(longest) > h.target) {
    const uint32_t raised = static_cast<uint32_t>(ceil_s(longest + bt));
    log_printf("V1", "hls: a segment of %llu ms raises the target duration from %u s to %u s\n",
               static_cast<unsigned long long>(longest), h.target, raised);
    h.target_raised++;
    h.target = raised;
  }
  // Once a segment left the list it is never listed again.
  h.have_front = 1;
  h.front = listed > 0 ? h.entries[from].sequence : h.next_sequence;
  const uint32_t sequence = listed > 0 ? h.entries[from].sequence : h.next_sequence;
  const uint32_t gone_tags =
      listed > 0 ? h.entries[from].discontinuities - h.entries[from].discontinuity : h.discontinuities;

  char body[kHlsPlaylistBodyMax];
  int len = snprintf(body, sizeof body,
                     "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:%u\n#EXT-X-MEDIA-SEQUENCE:%u\n",
                     h.target == 0 ? 1u : h.target, sequence);
  if (gone_tags > 0 && len > 0 && len < static_cast<int>(sizeof body))
    len += snprintf(body + len, sizeof body - len, "#EXT-X-DISCONTINUITY-SEQUENCE:%u\n", gone_tags);
  for (uint32_t k = from; k < from + listed && len > 0 && len < static_cast<int>(sizeof body); k++) {
    const PHLSENTRY& e = h.entries[k];
    const uint64_t ms = segment_ms(e.end - e.first, bt);
    len += snprintf(body + len, sizeof body - len, "%s#EXTINF:%llu.%03u,\n/%u/hls-seg-%u.ts\n",
                    e.discontinuity ? "#EXT-X-DISCONTINUITY\n" : "",
                    static_cast<unsigned long long>(ms / 1000), static_cast<unsigned>(ms % 1000),
                    channel->channel_id, e.first);
  }
  if (len < 0 || len >= static_cast<int>(sizeof body)) return -1;
  return hls_answer(out, room, body, len);
}

int player_send_hls_segment(PPLAYER* player, PCHANNEL* channel) {
  if (sock_peer_closed(player->descriptor)) return -7;
  const bool chunked = chunked_mode(channel);
  if (player->hls_sent == -1) {
    uint32_t size = hls_segment_size(channel, static_cast<uint32_t>(player->hls_block));
    if (size == 0) return -3;
    player->hls_current_block = static_cast<uint32_t>(player->hls_block);
    player->hls_sent = 0;
    player->hls_total = 0;
    player->packet_size = size;
    char head[400];
    int n = snprintf(head, sizeof head,
                     "HTTP/1.1 200 OK\r\nServer: nginx/1.2.4\r\nAccept-Ranges: none\r\n"
                     "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n"
                     "Access-Control-Allow-Methods: GET\r\nContent-Type: video/mp2t\r\n"
                     "Content-Length: %d\r\n\r\n",
                     static_cast<int>(size));
    if (player_pending_put(player, head, static_cast<size_t>(n)) != 0) return -9;
    channel->player_segment = static_cast<uint32_t>(player->hls_block);
  }
  for (;;) {
    int f = player_pending_flush(player);
    if (f < 0) {
      player->hls_sent = -1;
      player->hls_block = -1;
      return -1;
    }
    if (f == 0) {
      if (wall_ms32() - player->request_time > kHlsTimeLimitMs) {
        player->hls_done = 1;
        return -5;
      }
      return 0;
    }
    // The body is complete once every byte of it has left the pending buffer.
    if (static_cast<uint32_t>(player->hls_total) >= player->packet_size) {
      player->hls_block = -1;
      return 1;
    }
    int w = sock_wait_writable(player->descriptor);
    if (w < 0) {
      player->hls_sent = -1;
      player->hls_block = -1;
      return -1;
    }
    if (w == 0) return 0;
    if (wall_ms32() - player->request_time > kHlsTimeLimitMs) {
      player->hls_done = 1;
      return -5;
    }
    if (channel->ring_length == 0) return 0;
    uint32_t b = player->hls_current_block;
    if (!held(channel, b)) return -4;
    const PBLOCK& blk = block_at(channel, b);
    uint32_t len = blk.payload_length;
    if (len == 0) {
      if (chunked) {
        player_pending_put(player, "0\r\n\r\n", 5);
        player->hls_total += 5;
      }
      player->hls_current_block++;
      player->hls_sent = 0;
      if (static_cast<uint32_t>(player->hls_total) >= player->packet_size) continue;
      return 0;
    }
    const uint8_t* data = payload_of(blk);
    if (data == nullptr) return -4;
    if (chunked && player->hls_sent == 0) {
      // Chunk head and a random byte in place of the payload's first byte.
      char head[16];
      int n = snprintf(head, sizeof head, "%x\r\n", len);
      head[n++] = static_cast<char>(rand() % 255);
      player_pending_put(player, head, static_cast<size_t>(n));
      player->hls_total += n;
      player->hls_sent = 1;
      continue;
    }
    if (static_cast<uint32_t>(player->hls_sent) < len) {
      long r = sock_send_nb(player->descriptor, data + player->hls_sent, len - player->hls_sent);
      if (r < 0) {
        player->hls_sent = -1;
        player->hls_block = -1;
        return -9;
      }
      if (r == 0) return 0;
      player->hls_sent += static_cast<int>(r);
      player->hls_total += static_cast<int>(r);
    }
    if (static_cast<uint32_t>(player->hls_sent) >= len) {
      if (chunked) {
        player_pending_put(player, "\r\n", 2);
        player->hls_total += 2;
      }
      player->hls_current_block++;
      player->hls_sent = 0;
    }
  }
}

namespace {

// Queues the not-found answer; the connection closes once it is out.
int hls_not_found(PPLAYER* player) {
  player_pending_put(player, kHlsNotFound, sizeof kHlsNotFound - 1);
  if (player_pending_flush(player) < 0) return -1;
  player->hls_done = 1;
  return 0;
}

// Starts the answer with the segment that begins at `first`; a segment not
// whole in the ring is not found.
int hls_start_segment(PPLAYER* player, PCHANNEL* channel, uint32_t first) {
  player->hls_sent = -1;
  player->hls_block = static_cast<int32_t>(first);
  int r = player_send_hls_segment(player, channel);
  if (r == 0) return 0;
  if (r == -3) return hls_not_found(player);
  player->hls_done = 1;
  return 0;
}

}  // namespace

int player_step_hls(PPLAYER* player, PCHANNEL* channel, const PREADSET*) {
  if (player->hls_done) {
    // An answer still in the pending buffer goes out before the close.
    if (player->pending_offset >= player->pending_length) return -1;
    int f = player_pending_flush(player);
    if (f != 0) return -1;
    if (wall_ms32() - player->request_time > kHlsTimeLimitMs) return -1;
    return 0;
  }
  std::string_view req = request_view(player);
  if (req.find("GET /crossdomain.xml") != std::string_view::npos) {
    player_pending_put(player, kCrossDomainReply, sizeof kCrossDomainReply - 1);
    if (player_pending_flush(player) < 0) return -1;
    player->hls_done = 1;
    return 0;
  }
  if (player->hls_block == -404) return hls_not_found(player);
  if (wall_ms32() - player->request_time > kHlsTimeLimitMs) {
    player->hls_done = 1;
    return -1;
  }
  // The block numbers of the table fit in 31 bits: the markers -1 and -404
  // are told apart from a chosen segment by a signed test.
  if (player->hls_block > 0) {
    int r = player_send_hls_segment(player, channel);
    if (r == 0) return 0;
    player->hls_done = 1;
    return -1;
  }
  while (req.find("\r\n\r\n") == std::string_view::npos) {
    if (player->request_length > 2045) return -17;
    int r = sock_wait_readable(player->descriptor);
    if (r < 0) return -17;
    if (r == 0) return 0;
    ssize_t n = recv(player->descriptor, player->request + player->request_length,
                     kPlayerRequestMax - player->request_length, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    if (n <= 0) return -17;
    player->request_length += static_cast<size_t>(n);
    player->request[player->request_length] = 0;
    req = request_view(player);
  }
  if (player->request_length < 10) return 0;

  // Playlists and their segments are MPEG-TS: a channel of another stream
  // type has none, except as a CDN's feed, which carries every type.
  const bool playlists = channel->stream.stream_info_type == kStreamTs || chunked_mode(channel);
  char word[64];
  snprintf(word, sizeof word, "GET /%u/%s", channel->channel_id, "index.m3u8");
  if (req.find(word) != std::string_view::npos) {
    if (!playlists) return hls_not_found(player);
    write_feed_text(channel, "hls");
    char answer[kHlsPlaylistAnswerMax];
    int n = hls_build_playlist(channel, answer, sizeof answer);
    if (n > 0) {
      player_pending_put(player, answer, static_cast<size_t>(n));
      player_pending_flush(player);
    }
    player->hls_done = 1;
    return 0;
  }
  const uint32_t count = std::min<uint32_t>(channel->segment_count, kSegmentTableSize - 1);
  snprintf(word, sizeof word, "GET /%u/%s", channel->channel_id, "cdn-dl-segment.m3u8");
  if (req.find(word) != std::string_view::npos) {
    if (count >= 1 && channel->segment_table[count - 1] != 0)
      return hls_start_segment(player, channel, channel->segment_table[count - 1]);
    return hls_not_found(player);
  }
  snprintf(word, sizeof word, "GET /%u/%s", channel->channel_id, "hls-seg-");
  if (playlists && req.find(word) != std::string_view::npos) {
    // The block number, read from the request line with the pattern
    // "GET /<id>/hls-seg-%u.ts HTTP".
    size_t eol = req.find("\r\n");
    std::string line(req.substr(0, eol));
    char pattern[64];
    snprintf(pattern, sizeof pattern, "GET /%u/%s%%10u.ts HTTP", channel->channel_id, "hls-seg-");
    unsigned number = 0;
    // Every segment the ring still holds whole is served, also one that
    // has left the table and the playlist: a player may still ask for it.
    if (sscanf(line.c_str(), pattern, &number) == 1 && number > 0 &&
        number <= static_cast<unsigned>(INT32_MAX) && in_window(channel, number))
      return hls_start_segment(player, channel, number);
  }
  return hls_not_found(player);
}

std::string player_play_address(const PCHANNEL* channel, int port, bool hls) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (channel->stream.stream_info_type != 11) return hls ? "" : base;
  return hls ? base + std::to_string(channel->channel_id) + "/index.m3u8" : base + "mpegts_live";
}
