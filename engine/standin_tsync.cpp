// Stand-in for the time-sync client's peer-time adoption.
#include "engine/standin_tsync.h"

#include "base/clock.h"
#include "engine/channel.h"

int tsync_apply_peer_time(uint32_t stream_time, PCHANNEL* channel) {
  const auto wall = static_cast<uint32_t>(clock_wall_ms());
  // Unsigned arithmetic wraps, then the cast restores the sign: stream time 10000 at wall 10900
  // gives -500.
  const auto offset = static_cast<int32_t>(stream_time + 400u - wall);
  // Without a channel only this record is skipped.
  if (channel && channel->local) channel->local->tsync_offset = offset;
  clock_reset(offset);
  clock_set_unsynced(0);
  return 0;
}
