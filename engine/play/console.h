// Console and status query of the play port.
//
// A connection that opens with the console access word, the play port's
// name digits and "c" becomes a console; one that opens with "state" a
// status query.  Both read one byte per engine turn (console_step,
// console_status_step, declared in engine/play/player.h) and answer
// single-letter commands with plain text in fixed-width columns.
//
// Every field is cut to its width, so nothing a peer sent (addresses, ids,
// maps, texts) can make a line longer than its fields; a page is built in
// a bounded buffer and sent with one non-blocking send (what the socket
// does not take is dropped).  No command names a path, runs a program or
// allocates by a received length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct PCHANNEL;
struct PPLAYER;

// Largest page the console builds; a page beyond it is cut.
inline constexpr size_t kConsolePageMax = 64 * 1024;
// Unread console or status input beyond this many bytes closes the
// connection (the handlers read one byte per turn).
inline constexpr int kConsoleBacklogMax = 4096;
// Longest console access word that opens the console (longer settings
// never match).
inline constexpr size_t kConsoleWordMax = 64;

// A page under construction.  The writers append one field each: the
// value's text, left-aligned, padded with spaces to the width and cut to
// it.
struct PCONSOLEPAGE {
  std::string text;
  void put(const char* s, size_t n, size_t width);
  void raw(const char* s);
};

void console_put_number(PCONSOLEPAGE* page, uint32_t value, size_t width, int base);
// Widths above 120 count as 120.  Control bytes show as '.'.
void console_put_text(PCONSOLEPAGE* page, const char* text, size_t width);
void console_put_ipv4(PCONSOLEPAGE* page, uint32_t address_net);
void console_put_port(PCONSOLEPAGE* page, uint16_t port_net);
// A rate in bit/s shown in kbit/s with one decimal.
void console_put_rate(PCONSOLEPAGE* page, uint32_t value, size_t width);
void console_put_hex(PCONSOLEPAGE* page, const uint8_t* bytes, size_t count);
void console_put_role(PCONSOLEPAGE* page, uint32_t role);

// Routing helper of player_sniff: 1 when the connection's first bytes are
// the access word (settings_console_word), the player's name digits and
// "c" (compared in constant time; then consumed), 0 when they are not or
// have not all arrived, -1 on a receive error.
int console_sniff_access(PPLAYER* player);

// Interpreters (one byte each): 0 stay, -13 closed by the user, -17 close.
int console_command(PPLAYER* player, PCHANNEL* channel, uint8_t byte);
int console_status_letter(PPLAYER* player, PCHANNEL* channel, uint8_t byte);

// Pages and lines, built and sent: 0, or -17 when the player takes nothing
// (not reading) or the send fails.  console_kill_peer: -17 as well when
// its 16 hexadecimal digits are not already waiting.
int console_stats_page(PPLAYER* player, PCHANNEL* channel);
int console_bufmaps(PPLAYER* player, PCHANNEL* channel);
int console_peer_list(PPLAYER* player, PCHANNEL* channel);
int console_kill_peer(PPLAYER* player, PCHANNEL* channel);
int console_status_line(PPLAYER* player, PCHANNEL* channel);
int console_quality_line(PPLAYER* player, PCHANNEL* channel);

// Builders of the same pages (for the senders above and for tests).
void console_build_stats_page(PCHANNEL* channel, PCONSOLEPAGE* page);
void console_build_bufmaps(PCHANNEL* channel, PCONSOLEPAGE* page);
void console_build_peer_list(PCHANNEL* channel, PCONSOLEPAGE* page);
void console_build_status_line(PCHANNEL* channel, PCONSOLEPAGE* page);
void console_build_quality_line(PCHANNEL* channel, PCONSOLEPAGE* page);

// Fullness and density of the held blocks at the window's front: 0, or -1
// with both -1 when the fill is below 10.  Fullness is 0 when the stream's
// block size is 0.
int chan_fill_quality(PCHANNEL* channel, int32_t* fullness, int32_t* density);
