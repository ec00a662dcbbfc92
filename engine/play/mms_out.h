// Windows Media stream output of the play port: for an ASF channel (stream
// types 1 and 2) the MMS-over-HTTP framed stream: a fixed HTTP head, the
// stored stream header as one $H packet, then every ASF data packet in a $D
// packet.  Frame headers are 12 bytes, little-endian:
//
//   0 '$'  1 'H' or 'D'  2 u16 length + 8  4 u32 location id  8 u8 incarnation 0
//   9 u8 flags (0x0C for $H, 0 for $D)  10 u16 length + 8
//
// The location id of a $D packet is the channel-wide MMS sequence (from
// 5280; a later player continues it).  Frame headers go through the
// player's pending buffer, so a short send never splits a frame.
//
// player_step_mms is declared in engine/play/player.h.
#pragma once

#include <cstddef>
#include <cstdint>

struct PCHANNEL;
struct PPLAYER;

// The HTTP head of the framed stream (184 bytes).
extern const char kMmsHead[];
// First location id given out on a channel.
inline constexpr uint32_t kMmsFirstSequence = 5280;
// A connection routed to MMS whose request head has not come whole within
// this time of its accept is closed.
inline constexpr uint32_t kMmsRequestWaitMs = 5000;
// Length of a frame header.
inline constexpr size_t kMmsFrameHeader = 12;

// Writes a 12-byte frame header: kind 'H' or 'D', payload length (the
// frame's length fields carry it + 8), location id and flags.
void mms_frame_header(uint8_t* out, char kind, uint32_t payload_length, uint32_t location,
                      uint8_t flags);

// Sends the head, the $H frame header and the stored stream header: 0 done,
// -10 header partly sent, -16 would block, -17 failure (no header, packet
// size 0, a header or packet too long for the 16-bit frame length).
int player_send_wms_head(PPLAYER* player, PCHANNEL* channel);
// The ASF packet writer, one call per turn: 0 go on, -17 failure, -27 fell
// out of the window, -32 the player must reconnect.
int player_send_asf(PPLAYER* player, PCHANNEL* channel);
