/*
 * Keeps a channel's input bytes under input_mutex: the public calls take the lock for their scope,
 * while the locked append relies on its caller holding it.
 */
#include "station/input_queue.h"
#include "engine/loop/due.h"

#include "base/buffer.h"
#include "base/settings.h"

namespace {

void stop_channel(PCHANNEL* ch, int32_t code) {
    // The first nonzero stop code stays, so a later refused append cannot overwrite it.
    if (ch->stop_code == 0) ch->stop_code = code;
    ch->stopped = 1;
    ch->quit = 1;
    loop_wake();
}

}  // namespace

int input_queue_append_locked(PCHANNEL* ch, const void* bytes, size_t n) {
    if (n == 0) return 0;
    // A negative length counts as 0; cast directly, it would become a huge unsigned value.
    const uint64_t held = uint64_t(ch->input_queue.length > 0 ? ch->input_queue.length : 0);
    if (held + n > uint64_t(SETTINGS_INPUT_QUEUE_CAP)) {
        stop_channel(ch, kStopInputQueueFull);
        return -1;
    }
    if (buf_append(&ch->input_queue, bytes, int32_t(n)) < 0) {
        stop_channel(ch, kStopInputQueueFull);
        return -1;
    }
    return int(n);
}

int input_queue_append(PCHANNEL* ch, const void* bytes, size_t n) {
    PMUTEX_LOCK lock(&ch->input_mutex);
    return input_queue_append_locked(ch, bytes, n);
}

int32_t input_queue_length(PCHANNEL* ch) {
    PMUTEX_LOCK lock(&ch->input_mutex);
    return ch->input_queue.length;
}

void input_queue_clear(PCHANNEL* ch) {
    PMUTEX_LOCK lock(&ch->input_mutex);
    buf_consume(&ch->input_queue, ch->input_queue.length);
}
