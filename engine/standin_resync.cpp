// Stand-in for the time re-synchronisation link: no time server is known,
// so no link is made. The time-sync client replaces this file.
#include "engine/standin_resync.h"

int tsync_open_session(PCHANNEL* channel, PLINK** link) {
  (void)channel;
  (void)link;
  return -120;
}
