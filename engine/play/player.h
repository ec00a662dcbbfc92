// Play port: the channel's door for local media players.
//
// One listening TCP socket per channel; every accepted connection becomes a
// PPLAYER whose handler the engine loop runs once per turn.  A handler
// returns 0 to stay and a negative code to be closed and freed.  Every
// socket operation is non-blocking and every readiness test waits zero time
// (poll, so descriptors of any value work).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/loop/read_set.h"

struct PCHANNEL;
struct PPLAYER;
struct PDUE;

using PPLAYER_HANDLER = int (*)(PPLAYER*, PCHANNEL*, const PREADSET*);

// Size of the per-player buffer of bytes that a send could not take yet
// (HTTP heads, chunk framing, playlists with their heads).
inline constexpr size_t kPlayerPendingMax = 2048;
// Longest request text kept (without the terminator).
inline constexpr size_t kPlayerRequestMax = 2047;

struct PPLAYER {
  int descriptor = 0;
  int state = 0;               // 0 head pending, 6/10 MMS states, 9 streaming
  uint32_t locked = 0;         // 1 once the writer found its start block
  uint32_t packet_size = 0;    // see player_new; HLS: segment body size
  uint32_t next_block = 0;
  int sent = 0;                // bytes of header/current block sent; -1 none chosen
  uint32_t open_block = 0;
  int open_length = -1;        // length of the chunk being sent; -1 none open
  uint32_t mms_start_offset = 0;
  uint32_t last_send_time = 0;
  int mms_sequence = 0;
  int mms_framing = 0;
  char name[4] = {0, 0, 0, 0};
  char request[kPlayerRequestMax + 1] = {};
  size_t request_length = 0;   // bytes held in request (may contain NULs)
  int32_t hls_block = -1;      // -1 none chosen, -404 another channel
  uint32_t hls_current_block = 0;
  int hls_sent = -1;
  int hls_total = 0;
  uint32_t request_time = 0;   // wall-clock ms (low 32 bits) when routed
  int hls_done = 0;
  uint32_t player_address = 0; // network order
  PPLAYER_HANDLER handler = nullptr;

  // Bookkeeping of this implementation.
  uint32_t accept_time = 0;    // monotonic ms when accepted (sniff time-out)
  // Monotonic ms of the last sign of life: for a console or status
  // connection the last byte received, for a player the last time it took
  // bytes (its side acknowledged more) or had none waiting.
  uint32_t last_active = 0;
  uint32_t progress_check = 0;  // monotonic ms of the last look at the socket
  uint64_t acked = 0;           // bytes the player's side acknowledged then
  // The last look found nothing waiting in the socket, and no handler call
  // has sent since: nothing can wait there now, and the next look needs no
  // system call.
  uint8_t drained = 0;
  uint8_t sent_since_look = 0;
  uint32_t looks = 0;           // looks that read the socket's state
  // Copy of the payload of the block being written, taken when that block
  // is about to leave the window with part of it still unsent; null else.
  uint8_t* rescue = nullptr;
  // Readiness found by player_run_all's one poll over every player this
  // turn; bit 1 (read) and bit 2 (write) while not yet used.
  short revents = 0;
  uint8_t polled = 0;
  // What the handler's last turn asked of the socket, for the loop's wait:
  // it tested readability (it reads again next turn), a write test or send
  // found no room (it waits for writability), it moved on (it may have more
  // to do at once).
  uint8_t want_read = 0;
  uint8_t want_write = 0;
  uint8_t progressed = 0;
  int head_sent = 0;           // the status line of the head went out
  int http10 = 0;              // the request asked for HTTP/1.0: no chunking
  int pending_head = 0;        // the head is the pending stream header (from head_start on)
  uint32_t head_start = 0;
  uint32_t body_total = 0;     // HLS: body bytes queued or sent
  uint8_t pending[kPlayerPendingMax];
  size_t pending_length = 0;
  size_t pending_offset = 0;
};

// Player slots: connections beyond this count are refused at accept unless
// one of the players makes room (see player_accept).  Console and status
// connections do not count: they have a cap of their own.
inline constexpr int kPlayerMaxConnections = 64;
// Player slots one address outside 127.0.0.0/8 may hold at a time.
inline constexpr int kPlayerMaxPerAddress = 8;
// A player that has made no progress for this long gives up its slot to a
// new connection when the slots are full.
inline constexpr uint32_t kPlayerEvictIdleMs = 10000;
// A connection that has not sent its request this long after it was
// accepted gives up its slot to a new connection when the slots are full.
inline constexpr uint32_t kPlayerEvictSilentMs = 1000;
// Console and status connections beyond this count: the longest idle one
// that has been idle at least kPlayerStatusIdleMs is closed to make room,
// otherwise the new one is refused.
inline constexpr int kPlayerMaxStatus = 16;
inline constexpr uint32_t kPlayerStatusIdleMs = 30000;
// A stream whose player has taken no byte for this long is closed (-27).
inline constexpr uint32_t kPlayerStallMs = 60000;
// How often a player's progress (what its side acknowledged) is looked at:
// at the first turn the loop makes in each span of this length on the
// monotonic clock's grid, the same for every player. The look wakes no loop:
// a loop turns at least once a second, so a look is at most that old (a
// player about to be closed to make room gets a fresh one).
inline constexpr uint32_t kPlayerProgressCheckMs = 250;
// A connection that has sent nothing routable within this time is closed.
inline constexpr uint32_t kPlayerSniffTimeoutMs = 10000;
// An HTTP request head that arrives in pieces is waited for this long
// before the connection is routed on what has come.
inline constexpr uint32_t kPlayerHeadWaitMs = 1000;

// Player port functions.
PPLAYER* player_listen(const char* address, uint16_t port_net);
PPLAYER* player_new(int descriptor, PCHANNEL* channel, const char* name);
int player_accept(PPLAYER* listener, PCHANNEL* channel, const PREADSET* set);
// Runs the play-port listener's handler once; a failing listener is freed
// and its pointer cleared.
void player_step_listener(PPLAYER** listener, PCHANNEL* channel, const PREADSET* set);
// Runs every player's handler once. With the loop's wait set the first
// readiness test of each handler is answered from what the wait found on the
// events player_report_due gathered for it; without one (null), from one
// zero-time poll over every player.
int player_run_all(PCHANNEL* channel, const PREADSET* set = nullptr);
// For the loop's wait: each player's descriptor joins `set` for what its
// handler waits on (readability while it reads, writability only while a
// send found no room: a half-closed player or one that stops reading cannot
// make the wait return at once), and its time-outs (the request's sniff and
// head waits, the MMS request wait, the HLS answer's time limit, the
// stream writer's stall close) go into `due`; a player that moved on last
// turn is due at once.
void player_report_due(PCHANNEL* channel, PDUE* due, PREADSET* set);
void player_free(PPLAYER* player);
// Closes and frees every player on the channel's list (channel teardown).
void player_free_all(PCHANNEL* channel);
int player_sniff(PPLAYER* player, PCHANNEL* channel, const PREADSET* set);
int player_step_stream(PPLAYER* player, PCHANNEL* channel, const PREADSET* set);
int player_send_head(PPLAYER* player, PCHANNEL* channel);

// Handlers of the console and status routes (engine/play/console.cpp) and of
// the MMS route (engine/play/mms_out.cpp).
int console_step(PPLAYER* player, PCHANNEL* channel, const PREADSET* set);
int console_status_step(PPLAYER* player, PCHANNEL* channel, const PREADSET* set);
int player_step_mms(PPLAYER* player, PCHANNEL* channel, const PREADSET* set);

// Looks at what the player's side has acknowledged (at most every
// kPlayerProgressCheckMs) and moves last_active on when it took bytes or has
// none waiting. A player that had none waiting at the last look and was sent
// nothing since has none now: its socket is not asked again.
void player_note_progress(PPLAYER* player, uint32_t now);
// The look itself, now, whatever the span.
void player_look_at_progress(PPLAYER* player, uint32_t now);
// True once the player has taken no byte of what waits in its socket for
// kPlayerStallMs; the socket's close is then a reset (SO_LINGER 0), which
// frees both ends and what is queued at once.
bool player_stalled(PPLAYER* player);
// Milliseconds the connection has gone without progress at `now`: since it
// was accepted while its request has not come, else since last_active.
uint32_t player_idle_ms(const PPLAYER* player, uint32_t now);
// The connection whose slot a new one may take: the player connection (of
// `address` only, when given) that has gone longest without progress, once
// that is at least kPlayerEvictIdleMs (kPlayerEvictSilentMs while it has
// not sent its request); null when none may give up its slot.
PPLAYER* player_pick_evictee(PCHANNEL* channel, uint32_t now, const uint32_t* address);
// 1 for a console or status connection.
bool player_is_console(const PPLAYER* player);
// Monotonic milliseconds (low 32 bits), the time base of the fields above.
uint32_t player_mono_ms();

// Zero-time readiness of the player's socket for POLLIN or POLLOUT, as
// sock_wait_readable / sock_wait_writable: the first test of a turn is
// answered from player_run_all's poll, later ones poll again.
int player_ready(PPLAYER* player, short event);

// Socket helpers shared by the outputs.
// Zero-time readiness: 1 ready, 0 not, -1 error (POLLERR/POLLNVAL or poll
// failure).  POLLHUP counts as readable for reading.
int sock_wait_readable(int fd);
int sock_wait_writable(int fd);
// Non-blocking send: bytes sent (> 0), 0 would block (or nothing taken),
// -1 failure.
long sock_send_nb(int fd, const void* data, size_t n);
// The same for a gather of `count` pieces (sendmsg).
long sock_sendv_nb(int fd, const struct iovec* iov, int count);
// Queues bytes into the player's pending buffer (appends); -1 when they do
// not fit.
int player_pending_put(PPLAYER* player, const void* data, size_t n);
// Flushes the pending buffer: 1 empty now, 0 still bytes left (would
// block), -1 failure.
int player_pending_flush(PPLAYER* player);
