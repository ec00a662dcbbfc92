// Time re-synchronisation link (stand-in until the time-sync client lands).
#pragma once

struct PCHANNEL;
struct PLINK;

// Frees a link left in *link, then makes a new re-sync link there. 0; -120
// when the chosen time server has no address or the TCP link cannot be
// made; -121 when the UDP link cannot be set up or its request not sent.
int tsync_open_session(PCHANNEL* channel, PLINK** link);
