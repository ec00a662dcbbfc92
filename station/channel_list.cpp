/*
 * One worker thread polls against a monotonic deadline and sleeps in short slices, so the
 * destructor can wake and join it between fetches.
 */
#include "station/channel_list.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/url.h"
#include "engine/window/channel.h"
#include "engine/services/netenv.h"

// thread_ is declared last, so run() starts with the other members already built.
PCHANNELLIST::PCHANNELLIST(PCHANNEL* channel) : channel_(channel), thread_([this] { run(); }) {}

PCHANNELLIST::~PCHANNELLIST() {
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    // Set under the mutex so the notify cannot fall between the waiter's test and its sleep.
    done_ = true;
  }
  wake_.notify_all();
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
    std::unique_lock<std::mutex> lock(wake_mutex_);
    // Only done_ ends this early; the channel's flags are noticed within about 100 ms.
    wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_.load(); });
  }
}
