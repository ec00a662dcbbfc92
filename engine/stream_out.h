// Stream outputs of the play port: the HTTP heads per stream type, the
// plain stream writer (one HTTP chunk per block for MPEG-TS, bare payloads
// otherwise) and the HLS server (playlist, segments, the whole-segment
// download of the CDN path and the cross-domain policy).
#pragma once

#include <cstdint>

#include "engine/player.h"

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
int player_step_hls(PPLAYER* player, PCHANNEL* channel, const PREADSET* set);
int player_send_hls_segment(PPLAYER* player, PCHANNEL* channel);
// Byte length of the HTTP body of the segment that starts at first_block;
// 0 when the segment is not whole in the ring (no later segment start, or
// a block of it not held).
uint32_t hls_segment_size(PCHANNEL* channel, uint32_t first_block);
// Builds the playlist answer (head and body) into out; returns its length
// or -1 when it does not fit.
int hls_build_playlist(PCHANNEL* channel, char* out, int room);
int sock_peer_closed(int fd);
