// Link handlers: the handshake on both sides, the serving dispatch of the
// station, the downloading dispatch of the client, and the handling of buffer
// maps, block continuations and stream header updates.
//
// A handler returns 0 to carry on, 1 when the dispatcher found the link not
// joined (the loop goes on to the send pump), or a negative code; any negative
// code makes the run loop free the link:
//   -9  fatal transport error, or the ring cannot be set up
//   -13 the peer closed, a message was malformed, or a buffer map does not
//       fit our window or channel
//   -14 time-out, or a cache node drops a plain peer
//   -15 an accept or peer list names another channel
//   -17 the connection failed or the peer is gone
//   -19 unexpected message during the handshake
//   -22 the link's send queue is full
//   -23 no memory
//   -26 a map has a bad length or version
//   -30 refused (by the peer, or by us)
//   -44 we are full; the peer got a peer list instead
#pragma once

#include <cstdint>

struct PLINK;
struct PCHANNEL;
struct PSTREAMINFO;
struct PDUE;
struct PREADSET;

enum : int {
  kLinkFatal = -9,
  kLinkClosed = -13,
  kLinkTimeout = -14,
  kLinkWrongChannel = -15,
  kLinkGone = -17,
  kLinkUnexpected = -19,
  kLinkQueueFull = -22,
  kLinkNoMemory = -23,
  kLinkBadMap = -26,
  kLinkRefused = -30,
  kLinkFull = -44,
};

// Handlers (the last argument is the loop's wait set, a PREADSET or null).
int link_accept_serve(PLINK* listener, PCHANNEL* channel, const void* set);
int link_accept_download(PLINK* listener, PCHANNEL* channel, const void* set);
int link_step_accepted(PLINK* link, PCHANNEL* channel, const void* set);
int link_step_outgoing_serve(PLINK* link, PCHANNEL* channel, const void* set);
int link_step_download(PLINK* link, PCHANNEL* channel, const void* set);
int peer_handshake_accepting(PLINK* link, PCHANNEL* channel, const void* set);

// When the link's handler and send pump next have work, for the loop's
// wait: its buffer-map, status-query and peer-list sends and its stream
// wait go into `due`; a TCP link asks `set` for writability while bytes wait
// for its send pump or its connect is under way (never else, so that a peer
// that stops reading cannot make the wait return at once). A datagram link
// with input its host has taken in is due at once; one still connecting,
// or with bytes waiting while its host has room, within 1 ms (its host's
// state moves in the service calls, which no descriptor reports).
void link_report_due(PLINK* link, PCHANNEL* channel, PDUE* due, PREADSET* set);
// True when a joined datagram link's handler and send pump would do nothing
// in this turn: no message waits in its transport, none in its queues, no
// buffer map, status query or peer list is due. The loops skip such a link
// (what a turn does then follows what arrived or fell due, not the number of
// links); a TCP link, one not yet joined and one of a channel whose stream
// is not known yet always run.
bool link_turn_idle(PLINK* link, PCHANNEL* channel);
// The link's timer stamps before its handler runs, and the checking mode's
// test after it: a status query or peer list sent while the link's timer ran
// unchanged since the wait counts as timed work at the channel's now.
struct PLINK_STAMPS {
  uint32_t status_query = 0;
  uint32_t peer_list = 0;
};
PLINK_STAMPS link_timer_stamps(const PLINK* link);
void link_timers_checked(const PLINK* link, PCHANNEL* channel, PDUE* due, const PLINK_STAMPS& before);

int link_outgoing_connected(PLINK* link, PCHANNEL* channel);
int peer_handshake_outgoing(PLINK* link, PCHANNEL* channel, uint32_t joined_state);
int peer_dispatch_serve(PLINK* link, PCHANNEL* channel);
int peer_dispatch_download(PLINK* link, PCHANNEL* channel);

int peer_handle_buffer_map(PLINK* link, PCHANNEL* channel);
int peer_handle_block_fragment(PLINK* link, PCHANNEL* channel);
int peer_handle_header_update(PLINK* link, PCHANNEL* channel);

// Checks stream parameters from a peer (types 29 and 45) before any use: the
// message holds its 28-byte head, the ring length lies in 72..136 and the
// block time in 20..10,000 ms. 0, or -13.
int peer_check_stream_params(const uint8_t* msg, int len);
// Reads stream parameters from a checked type-29/45 message into info (the
// header copied to the heap). 0, or -23 without memory.
int peer_read_stream_params(const uint8_t* msg, int len, PSTREAMINFO* info);
