// Peer upkeep of a client channel: the cache server as the first connection
// candidate, the outbound peer manager that opens new links over the
// transports a candidate allows (datagram links through the peer that told
// us about it included), the pruning of duplicate, lagging and weak links,
// and the expiry of dropped peers. Engine thread only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/window/channel.h"

struct PCHANNEL;
class CVeskoImpl;

// Turns the implementation's cache server text "address:port:link type" into
// the first connection candidate (peer id 7F 7F 7F 7F + the address) and
// marks this peer as using a cache server. A text that is not exactly three
// parts, or whose address is not a dotted IPv4 address, is ignored. 0.
int client_session_add_cache_peer(PCHANNEL* channel, CVeskoImpl* impl);
// The same from a text (the cache server text of the implementation).
int client_session_add_cache_peer_text(PCHANNEL* channel, const char* text);
// A fixed cache server given as "host:port" (-k, a command's -k word) gets
// the link type of the cache list's entries without one, 17 (reliable UDP,
// bit 0x10): "host:port:17". Any other text is returned unchanged.
std::string client_complete_cache_server(const std::string& text);
// Builds the cache server's PPEERINFO from its text; false when the text is
// not usable.
bool client_cache_peer_info(const char* text, PPEERINFO* out);

// Run every loop turn: prunes at its interval, then opens at most one new
// outgoing link. 0, or -20 when both candidate queues are empty.
int client_session_manage_outbound_peers(PCHANNEL* channel);
// Releases at most one link (a duplicate, a lagging or silent peer, or the
// weakest one when the channel has many). 1 when it released one, else 0.
int client_session_prune_duplicate_peers(PCHANNEL* channel);
// Takes a link whose handler failed with `result` out of the channel and
// releases it. Its peer is remembered in dropped_peers (not dialled again
// for dropped_hold_ms) unless it closed the link itself or the channel had 6
// links or fewer; a link to the origin is always remembered, so that a cache
// kind, which queues the origin again whenever no link goes to it, re-dials
// a lost origin only after that hold.
void client_session_drop_failed_link(PCHANNEL* channel, PLINK* link, int result);
// Forgets dropped peers older than dropped_hold_ms.
void client_session_expire_dropped(PCHANNEL* channel);
