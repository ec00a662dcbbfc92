#include "station/channel_list.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/url.h"
#include "engine/channel.h"
#include "engine/netenv.h"

PCHANNELLIST::PCHANNELLIST(PCHANNEL* channel) : channel_(channel), thread_([this] { run(); }) {}

PCHANNELLIST::~PCHANNELLIST() {
  done_ = true;
  if (thread_.joinable()) thread_.join();
}

void PCHANNELLIST::run() {
  PCHANNEL* ch = channel_;
  const std::string host = std::string("channel") + netenv_get_domain();
  const std::string agent = std::string(ch->app_name) + "/" + ch->version_text;
  uint64_t next = clock_mono_ms();
  while (!done_ && !ch->quit && !ch->stopped) {
    if (clock_mono_ms() >= next) {
      int length = 0;
      char* document = http_get_stub(host.c_str(), 80, "/zeqlist.xml", agent.c_str(), 0, &length);
      free(document);
      asks_++;
      next = clock_mono_ms() + kChannelListIntervalMs;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
