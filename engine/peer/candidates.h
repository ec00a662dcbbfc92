// Connection candidates: peers learnt from broker replies and peer lists,
// queued per channel for the outbound peer managers, and the list of recently
// dropped peers.
#pragma once

#include <cstdint>

#include "engine/window/channel.h"

struct PLINK;

// Items of the candidate lists are allocated with malloc (chan_append_candidate,
// peer_add_candidates); whoever takes one off a list releases it with free().
struct PCANDIDATE {
  PPEERINFO peer{};           // the candidate's description
  uint32_t queued = 0;        // engine time queued or last seen again
  uint32_t referrer_ip = 0;   // who told us about it (network order), 0 none
  uint16_t referrer_port = 0; // network order
};

// Adds n 28-byte entries (a peer list's payload); referrer null for entries
// from the broker or elsewhere. New entries go to the front of the queue.
void peer_add_candidates(PLINK* referrer, PCHANNEL* channel, const uint8_t* entries, int n);
// Appends one candidate at the back (broker replies). 0, or -1 when full or
// no memory.
int chan_append_candidate(PCHANNEL* channel, const PPEERINFO* peer, uint32_t referrer_ip,
                          uint16_t referrer_port);
void chan_expire_candidates(PCHANNEL* channel);
// 1 when the entry is queued (its time and, with a link, its referrer are
// refreshed), else 0.
int chan_refresh_candidate(PCHANNEL* channel, const PPEERINFO* entry, PLINK* referrer);
int chan_is_dropped_peer(PCHANNEL* channel, const uint8_t peer_id[8]);
// Appends {now, peer id} to dropped_peers.
void chan_add_dropped_peer(PCHANNEL* channel, const uint8_t peer_id[8]);
// Removes dropped_peers entries older than dropped_hold_ms.
void chan_expire_dropped_peers(PCHANNEL* channel);
// Frees every candidate of a candidate list.
void chan_free_candidates(PLIST* list);
