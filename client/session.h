// The client's per-channel engine loop (client_session_run, declared in
// client/engine_core.h) and the pieces it is made of: binding the peer ports,
// the readiness wait, the broker report ticks and the channel teardown.
#pragma once

#include <cstdint>

#include "engine/play/player.h"

struct PCHANNEL;
struct PDUE;
struct PLINK;
struct PLIST;
struct PREQUEST;

// Peer ports: at most this many tries, each on a port within this range (so
// that the second datagram port, 500 higher, fits too), then -101.
inline constexpr int kSessionPortTries = 50;
inline constexpr int kSessionPortLow = 1024;
inline constexpr int kSessionPortHigh = 65035;
// A readable link is served again while it has data, at most this many times
// per turn, so that one flooding peer cannot hold the loop.
inline constexpr int kSessionLinkReruns = 64;
// The del_peer report at quit waits at most this long in all.
inline constexpr uint32_t kSessionQuitReportMs = 2500;

// Opens the TCP listening link on port p and the reliable-UDP host on p (p +
// 500 with -S), retrying on a higher random port when either fails, at most
// kSessionPortTries times within kSessionPortLow..kSessionPortHigh. Sets
// internal_port. The bound port with *tcp_listener set, or -101 with
// nothing left open.
int client_session_bind_peer_ports(PCHANNEL* channel, const char* bind_address, int first_port,
                                   PLINK** tcp_listener);

// Runs the link's handler once, and again while it returns 0 and its socket
// has more to read (a TCP link only when the wait marked it readable, a
// reliable-UDP link while data waits, a KCP link never), at most
// kSessionLinkReruns more times. The handler's last result.
// With `due`, a pass stopped at the rerun cap reports a zero wait, and the
// checking mode tests the link's timers.
int client_session_run_link(PLINK* link, PCHANNEL* channel, const PREADSET& set, PDUE* due = nullptr);

// Marks the descriptors of every TCP link of the list, of the two listening
// links and of the listening player in set and waits at most ms for one of
// them to become readable (poll: any descriptor number). The poll result;
// negative on failure.
int client_session_select(PLIST* links, PLINK* first_listener, PLINK* second_listener,
                          PPLAYER* player_listener, PREADSET* set, int ms);
// Reports when the timed steps of a channel turn are next due (the window
// step, the drift check, the scheduler tick, the peer upkeep's timers,
// dropped peers, the peer status and cache reports; links, players and a
// busy reliable-UDP host within 1 ms; the KCP host's own time).
struct PDUE;
void client_session_report_due(PCHANNEL* channel, PDUE* due, int32_t jitter, bool status_request_idle);

// peer_status when the request is idle and the status interval plus jitter
// has passed; clears origin_entry's peer id after sending.
void client_peer_status_tick(PCHANNEL* channel, PREQUEST* request, int32_t jitter);
// The cache report of a cache node (kind 80) at its interval.
void client_cache_report_tick(PCHANNEL* channel, PREQUEST* request);
// Frees every player of the channel.
void client_session_free_players(PCHANNEL* channel);
// Ends a channel: saves its report values (a value record) when it ended
// without a stop code, frees links, candidates, players, the ring and the
// maps, reports del_peer (bounded in time) when quitting, closes the hosts.
void client_session_teardown(PCHANNEL* channel, int quitting);
