// The station's run loop (stand-in until the run loop lands).
#pragma once

#include <cstdint>

struct PCHANNEL;

// Registers the channel, serves peers and players until quit or stopped.
// Returns the last result of the loop.
int station_run(PCHANNEL* channel, const char* broker, int32_t broker_port,
                const char* channel_name, const char* bind_address, int32_t service_port,
                int32_t play_port);
