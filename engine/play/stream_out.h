// Stream outputs of the play port: the HTTP heads per stream type, the
// plain stream writer (one HTTP chunk per block for MPEG-TS, bare payloads
// otherwise) and the HLS server (playlist, segments, the whole-segment
// download of the CDN path and the cross-domain policy).
//
// This file also owns the client's start-up policy, the one rule for where a
// plain player begins and how long it may wait:
// - Where: a held segment start at window offsets 8 to 39, not below the
//   play-start block, whose whole segment is held (blk_segment_ready). A new
//   player is sent everything from there to the read-ahead limit (offset 48)
//   at once, then one block per block time; what keeps it fed from its first
//   byte is the stream held past that limit while the requests for the
//   following blocks come in.
// - At once: the first such start whose held stretch reaches kStartAheadMs
//   of stream past the limit.
// - Waiting: otherwise the writer waits, but at most kStartWaitMs from the
//   moment a start first became possible (the scheduler notes it too, so the
//   wait may run before any player connects). Then it begins at the start
//   whose held stretch reaches furthest, the lowest such offset on ties. The
//   wait's clock is not reset by anything but a player beginning: no fill
//   level, no block lost or gained past the limit, no start that comes and
//   goes as the window moves can hold a player open. A start that cannot be
//   fed within the wait is left for the best one there is.
// - Asking: a starting client asks in quick start for the blocks from the
//   head segment on, in window order (deadline order), each of the link
//   expected to deliver it soonest, then rarest first over the whole window
//   (engine/peer/scheduler.h). Quick start keeps its own time bounds and is
//   not held on for a player that waits: scanning from the head, behind a
//   capped station, no client would ask for the far blocks a start needs.
// - The station sends a block far past the read-ahead limit to one peer at a
//   time (engine/peer/block_serve.h); the blocks past the limit this rule
//   hopes for may be among them. A refused request goes to a peer that holds
//   the block; if it does not come within the wait, the player begins with
//   less held rather than waiting for it.
// A player that falls behind the window between blocks starts again by the
// same rule.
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
// A start qualifies at once when this much stream past the read-ahead limit
// is held after it.
constexpr uint32_t kStartAheadMs = 3000;
// The longest a start is waited for once one is possible.
constexpr uint32_t kStartWaitMs = 1500;

// The start rule (above): true with *block set to where an unlocked player
// begins, or false while it waits.
bool player_find_start(const PCHANNEL* channel, uint32_t* block);
// Starts the wait's clock the first time a start is possible since a player
// last began: the writer calls it while a player looks for its start, the
// scheduler at each quick-start tick.
void player_note_start(PCHANNEL* channel);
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
