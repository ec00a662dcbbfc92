// The channel-list thread of the generic HTTP, raw TCP and file sources: it
// asks for the provider's channel list ("channel" + the service-domain
// suffix, port 80, "/zeqlist.xml") at once and then every 100 s, and ends
// on the channel's stop or quit flag. The fetch delivers no document in this
// system, so the thread sends nothing; it frees any document it gets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

struct PCHANNEL;

inline constexpr uint32_t kChannelListIntervalMs = 100000;

// Runs the thread for the life of the object: it ends on the flags, or
// when the object goes (the reader returned).
class PCHANNELLIST {
 public:
  explicit PCHANNELLIST(PCHANNEL* channel);
  ~PCHANNELLIST();
  PCHANNELLIST(const PCHANNELLIST&) = delete;
  PCHANNELLIST& operator=(const PCHANNELLIST&) = delete;
  // Completed asks so far.
  int asks() const { return asks_; }

 private:
  void run();
  PCHANNEL* channel_;
  std::atomic<int> asks_{0};
  std::atomic<bool> done_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;  // ends the thread's wait when the object goes
  std::thread thread_;
};
