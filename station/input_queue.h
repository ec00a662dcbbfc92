// The station's input byte queue (PCHANNEL::input_queue under input_mutex):
// the source readers append stream bytes, the header capture and the block
// cutter take them from the front.
//
// The queue is bounded by SETTINGS_INPUT_QUEUE_CAP. An append that would pass
// the cap appends nothing and stops the channel (stop code
// kStopInputQueueFull, `stopped` and `quit` set): bytes are never dropped from
// the front, so what reaches the peers stays a contiguous stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/mutex.h"
#include "engine/window/channel.h"

// Stop code of a channel whose input queue reached its cap (the memory limit).
inline constexpr int32_t kStopInputQueueFull = -114;

// Holds a PMUTEX for its scope.
class PMUTEX_LOCK {
  public:
    explicit PMUTEX_LOCK(PMUTEX* m) : m_(m) { mutex_lock(m_); }
    ~PMUTEX_LOCK() { mutex_unlock(m_); }
    PMUTEX_LOCK(const PMUTEX_LOCK&) = delete;
    PMUTEX_LOCK& operator=(const PMUTEX_LOCK&) = delete;

  private:
    PMUTEX* m_;
};

// Appends n bytes under input_mutex. n; or -1 when the cap would be passed or
// memory runs out: nothing is appended and the channel is stopped.
int input_queue_append(PCHANNEL* channel, const void* bytes, size_t n);
// The same with input_mutex already held by the caller.
int input_queue_append_locked(PCHANNEL* channel, const void* bytes, size_t n);
// Bytes queued (under input_mutex).
int32_t input_queue_length(PCHANNEL* channel);
// Drops every queued byte (under input_mutex).
void input_queue_clear(PCHANNEL* channel);
