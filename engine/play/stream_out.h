// Stream outputs of the play port: the HTTP heads per stream type, the
// plain stream writer (one HTTP chunk per block for MPEG-TS, bare payloads
// otherwise) and the HLS server (playlist, segments, the whole-segment
// download of the CDN path and the cross-domain policy).
#pragma once

#include <cstdint>
#include <string>

#include "engine/play/player.h"

struct PCHANNEL;

// Exact texts of the outputs.
extern const char kTsHead[];          // chunked MPEG-TS head (140 bytes)
extern const char kTsHeadHttp10[];    // MPEG-TS head for HTTP/1.0 players
extern const char kCrossDomainReply[];  // 184 bytes

int player_send_ts_head(PPLAYER* player);
int player_send_ps_head(PPLAYER* player, PCHANNEL* channel);
int player_send_raw_head(PPLAYER* player, PCHANNEL* channel);
int player_write_stream(PPLAYER* player, PCHANNEL* channel);
int player_seek_block(PPLAYER* player, PCHANNEL* channel);
// True when the plain stream writer has sent every block it may and its next
// call would send nothing: no block half sent, no framing waiting, and its
// next block at the read-ahead limit or not yet held. It then waits for a
// window step or a block, which come with turns of their own.
bool player_stream_caught_up(const PPLAYER* player, const PCHANNEL* channel);

// A player begins at a segment start this many blocks or more into the
// window, and no further in than kPlayerStartLast.
constexpr uint32_t kPlayerStartFirst = 8;
constexpr uint32_t kPlayerStartLast = 39;
// The writer sends a player no block this far or further ahead of the
// window start: it waits for the window to move.
constexpr uint32_t kPlayerReadAhead = 48;
// A player begins only where this much stream past the read-ahead limit is
// held too.
constexpr uint32_t kStartHeldMs = 3000;
// A channel that has found no such start this long after it began, and
// that for kStartStillMs has neither held more blocks past the limit nor
// grown its fill by kStartFillStep, asks no stream past the limit: behind
// an uplink that carries little more than the stream, a client may never
// hold the newest blocks that far ahead, and its player would never begin.
// While it still gathers its window it waits: over one lossy link the
// stretch past the limit grows a block at a time in the scheduler's random
// order, and a player begun with nothing past the limit pauses again and
// again while the blocks after its start come in (docs/swarm.md).
constexpr uint32_t kStartHeldUntilMs = 15000;
constexpr uint32_t kStartStillMs = 10000;
constexpr uint32_t kStartFillStep = 2;

// The start rule of the plain stream writer: the block where an unlocked
// player begins (and where one that fell behind the window starts again).
// True with *block set, or false when no block qualifies yet.
bool player_find_start(const PCHANNEL* channel, uint32_t* block);
// Notes how far past the read-ahead limit the blocks after a start are held
// and the window's fill, for the rule above: the writer calls it while a
// player waits for its start, the scheduler at each quick-start tick.
void player_note_start_margin(PCHANNEL* channel);
int player_step_hls(PPLAYER* player, PCHANNEL* channel, const PREADSET* set);
int player_send_hls_segment(PPLAYER* player, PCHANNEL* channel);
// Byte length of the HTTP body of the segment that starts at first_block;
// 0 when the segment is not whole in the ring (no later segment start, or
// a block of it not held).
uint32_t hls_segment_size(PCHANNEL* channel, uint32_t first_block);
// A playlist lists at most this many segments.
// An HLS answer not finished this long after its request is given up.
inline constexpr uint32_t kHlsTimeLimitMs = 10000;
inline constexpr uint32_t kHlsPlaylistEntries = 13;
// Room for the largest playlist body (13 entries with 10-digit numbers and
// a discontinuity tag before each) and for the whole answer with its head.
inline constexpr int kHlsPlaylistBodyMax = 1536;
inline constexpr int kHlsPlaylistAnswerMax = kHlsPlaylistBodyMax + 512;
static_assert(kHlsPlaylistAnswerMax <= static_cast<int>(kPlayerPendingMax));
// A playlist for players lists segments whose first block lies at least
// this many blocks into the window (ring 112: 54 for 1 s segments, 55 for
// 2 s ones), the newest 13 of them.  A segment leaves the list no earlier
// than a window step before that offset and stays in the ring that many
// blocks more: the list reaches at most to window offset 100, so that is
// longer than the segment's duration and that of any list it was in, with
// kHlsSpareBlocks to spare.  longest_blocks: the longest segment the table
// holds.
inline constexpr uint32_t kHlsSpareBlocks = 4;
uint32_t hls_list_from(const PCHANNEL* channel, uint32_t longest_blocks);
// Until a playlist can list this many segments it has an empty body.
inline constexpr uint32_t kHlsFirstListed = 3;
// True once a playlist lists segments (a player may be given its address).
bool hls_playlist_ready(const PCHANNEL* channel);
// Builds the playlist answer (head and body) into out from the channel's HLS
// numbering; returns its length or -1 when it does not fit.  Sets the
// target duration when the first segments are listed and raises it when a
// listed segment would not fit it.  In chunked-segment mode (a CDN's feed)
// it lists the first 13 segments of the table instead.
int hls_build_playlist(PCHANNEL* channel, char* out, int room);
// The answer to an HLS request for something the channel does not have
// (another channel, a segment not or no longer whole in the ring, a playlist
// or segment on a channel that is not MPEG-TS and feeds no CDN): never kept by
// a cache, since the segment may exist soon.
extern const char kHlsNotFound[];
int sock_peer_closed(int fd);

// The address a local player opens for the channel's stream on play port
// `port` (host order), as the "[Prepared]" lines offer it: for an MPEG-TS
// channel the HLS playlist (hls true) or the chunked stream at
// /mpegts_live; for every other stream type the root path, where the plain
// stream carries the container header (no HLS address: "" with hls true).
std::string player_play_address(const PCHANNEL* channel, int port, bool hls);
