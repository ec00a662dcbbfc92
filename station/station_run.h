// The station's engine loop: resolves the broker, captures the stream
// header, opens the peer listeners and the play port, registers the channel
// and then turns: pump the datagram hosts, cut due blocks, run every link,
// advance the window, accept links and serve players, connect to candidate
// peers, report to the broker and print the status lines once a second.
// When it ends it prints "[Stop]: %d", deregisters the channel and frees
// everything the channel holds.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "engine/play/player.h"

struct PCHANNEL;
struct PLINK;

// Resident memory above which the station stops itself (stop code -114).
inline constexpr int kStationMemoryLimitKb = 307200;

// The loop; returns its last result.  "[Stop]: %d" is printed on every way
// out.
int station_run(PCHANNEL* channel, const char* broker, int32_t broker_port,
                const char* channel_name, const char* bind_address, int32_t service_port,
                int32_t play_port);

// Gathers the descriptors of the TCP links, the listeners, the player
// listener, the datagram hosts' sockets and the wake descriptor into set and
// waits up to ms for any to become readable (poll: a descriptor of any value
// is waited on).  The result of poll; a negative ms only gathers (0).
int station_select_sockets(PCHANNEL* channel, PLINK* tcp_listener, PLINK* udp_listener,
                           PLINK* time_link, PPLAYER* player_listener, PREADSET* set, int ms);
// Reports when the timed steps of the station's turn are next due (the
// cutter, the window step, the drift check, dropped peers, the duplicate
// prune, the peer request; links, players, a time re-sync and a busy
// reliable-UDP host within 1 ms; the KCP host's own time).
struct PDUE;
void station_report_due(PCHANNEL* channel, PDUE* due, bool have_time_link);
// A line "quit\n" on standard input sets quit.
void station_stdin_quit_check(PCHANNEL* channel);
// Resident memory of the process in kB (0 when unknown); the second form
// reads the given status file.
int station_vmrss_kb();
int station_vmrss_kb_from(const char* path);
// The outbound peer manager: 0, -20 (no candidate left), -17 (no link could
// be made to the chosen one).
int station_manage_outbound_peers(PCHANNEL* channel);
int station_count_peers_in_window(PCHANNEL* channel);
void station_expire_dropped_peers(PCHANNEL* channel);
// Drops at most one duplicate or slow link: 1 when it dropped one, else 0.
int station_prune_duplicate_peers(PCHANNEL* channel);
// Frees links, candidates, dropped peers, players, headers and the ring,
// deregisters the channel (waiting up to 10 s) and closes the hosts.
void station_shutdown(PCHANNEL* channel);

// The "[Stats]" line for the given values (for the loop and its tests).
int station_format_stats(char* out, int room, const PCHANNEL* channel, uint32_t now);
// The source's "[FPS]" text as the loop prints it in the second `when`:
// its time stamp (the time the source last updated it) becomes the local
// time of `when`; any other text is returned as it is.
std::string station_stamp_fps_text(const char* text, time_t when);
// The wait before the next status lines, from a wall-clock reading taken
// after the lines of second `printed` were looked at: the time to the next
// second's edge in whole ms (rounded up), or 0 when the reading lies in a
// later second already (the edge passed after the loop's own reading, as
// when the wait ended right at it): those lines are due at once, not a
// second later.
int station_status_wait_ms(const timespec& wall, time_t printed);
