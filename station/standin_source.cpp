// Stand-ins for the station's source readers: each waits until the channel
// is told to quit or its loop stopped, reading nothing.
#include "station/standin_source.h"

#include <chrono>
#include <thread>

#include "engine/channel.h"

namespace {
// Blocks the calling thread, checking both flags about every 20 ms; if either is already set, it
// returns without sleeping.
void wait_for_end(PCHANNEL* channel) {
  while (!channel->quit && !channel->stopped)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
}  // namespace

int zqso_connect_read_stream_ts(PCHANNEL* channel, const char* host, const char* port,
                                const char* path) {
  (void)host;
  (void)port;
  (void)path;
  wait_for_end(channel);
  // Reached only once a flag is set, so 0 reports a stop.
  return 0;
}

int zqso_read_stream_ts(PCHANNEL* channel, const char* host, const char* port, const char* path) {
  (void)host;
  (void)port;
  (void)path;
  wait_for_end(channel);
  return 0;
}

int load_http_stream(PCHANNEL* channel, const char* host, const char* port, const char* path) {
  (void)host;
  (void)port;
  (void)path;
  wait_for_end(channel);
  return 0;
}

void src_tcp_receiver_thread(PCHANNEL* channel) { wait_for_end(channel); }

int src_helper_pid(int32_t port) {
  (void)port;
  // The same answer for every port, given at once without waiting on a channel.
  return 0;
}

void src_load_source_file(PCHANNEL* channel, const char* name, int32_t repeat) {
  (void)name;
  (void)repeat;
  // Waits once whatever repeat holds, then returns to the caller.
  wait_for_end(channel);
}
