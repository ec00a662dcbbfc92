// Stand-in for the station's run loop: waits for the end and marks the loop
// stopped.
#include "station/standin_run.h"

#include <chrono>
#include <thread>

#include "engine/channel.h"

int station_run(PCHANNEL* channel, const char* broker, int32_t broker_port,
                const char* channel_name, const char* bind_address, int32_t service_port,
                int32_t play_port) {
  (void)broker;
  (void)broker_port;
  (void)channel_name;
  (void)bind_address;
  (void)service_port;
  (void)play_port;
  while (!channel->quit && !channel->stopped)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  channel->stopped = 1;
  return 0;
}
