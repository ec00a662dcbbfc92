// Time synchronisation from a peer's stream parameters (stand-in until the
// time-sync client lands).
#pragma once

#include <cstdint>

struct PCHANNEL;

// Sets the engine clock's offset so that the stream time (ms) lies 400 ms in
// the past, records it in PLOCAL.tsync_offset and clears the unsynchronised
// state. 0.
int tsync_apply_peer_time(uint32_t stream_time, PCHANNEL* channel);
