// A station channel for the station's fuzz targets: the fields the readers,
// the header capture and the cutter use, and an engine clock of the
// target's own (the readers then never wait out a pause or a time-out).
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/buffer.h"
#include "base/clock.h"
#include "base/list.h"
#include "base/log.h"
#include "base/mutex.h"
#include "engine/window/block_ring.h"
#include "engine/window/channel.h"
#include "station/block_cutter.h"
#include "station/station.h"

namespace station_fuzz {

// The clock: every reading adds step_ms; a reading on the fuzzing thread
// then calls on_reading (when set), which may look at the channel and raise
// its flags. (The readers' channel-list thread reads the clock as well.)
inline std::atomic<uint64_t> now_ms{1'700'000'000'000ull};
inline std::atomic<uint64_t> step_ms{0};
inline void (*on_reading)() = nullptr;
inline std::thread::id fuzzing_thread;
inline uint64_t reading() {
    const uint64_t step = step_ms;
    const uint64_t t = now_ms.fetch_add(step) + step;
    if (on_reading && std::this_thread::get_id() == fuzzing_thread) on_reading();
    return t;
}
// A step larger than any wait of the readers: every sleep ends at once.
inline constexpr uint64_t kLongStep = 10'000'000;

inline void no_sleep(uint32_t) {}

// Once per process: quiet logs, the clock above, captures without sleep.
inline void setup() {
    log_quiet = 1;
    fuzzing_thread = std::this_thread::get_id();
    station_capture_sleep = no_sleep;
    clock_set_sources(reading, reading);
}

inline PCHANNEL* new_station(uint32_t encapsulation, uint32_t period = 498) {
    auto* ch = new PCHANNEL();
    ch->role = kRoleOrigin;
    ch->encapsulation = encapsulation;
    ch->block_time_ms = ch->cut_period_ms = period;
    ch->window_step_ms = 2 * period;
    ch->ring_length_default = 112;
    ch->buffer_ratio_default = 100;
    ch->source_timeout_s = 1;
    ch->source_idle_ms = 20000;
    ch->no_input_timeout_ms = 120000;
    buf_create(&ch->input_queue, 65536, 1 << 20);
    mutex_init(&ch->input_mutex);
    ch->ts_segments = list_init(nullptr);
    station_reset_window(ch);
    return ch;
}

inline void free_station(PCHANNEL* ch) {
    blk_ring_free(ch);
    buf_free(&ch->input_queue);
    while (void* e = list_pop(ch->ts_segments, nullptr, LIST_FRONT)) free(e);
    free(ch->ts_segments);
    free(ch->stream.header);
    free(ch->pending_stream.header);
    mutex_destroy(&ch->input_mutex);
    delete ch;
}

// One connection of a reader's input: its bytes, sent in records of piece
// bytes.
struct Connection {
    const uint8_t* bytes;
    size_t size;
    size_t piece;
};

// Up to eight connections, each a big-endian u16 length, a piece size byte
// p and that many bytes: records of (p & 0x7f) + 1 bytes, scale times as
// many with bit 7, at most record_max (what the reader takes in one receive)
// and at most 256 records a connection.
inline std::vector<Connection> read_connections(const uint8_t* data, size_t size, size_t scale,
                                                size_t record_max) {
    std::vector<Connection> out;
    for (size_t at = 0; at + 3 <= size && out.size() < 8;) {
        const size_t n = std::min(size_t(data[at]) << 8 | data[at + 1], size - at - 3);
        const uint8_t p = data[at + 2];
        at += 3;
        const size_t piece = (size_t(p & 0x7f) + 1) * ((p & 0x80) ? scale : 1);
        out.push_back({data + at, n, std::max(std::min(piece, record_max), (n + 255) / 256)});
        at += n;
    }
    return out;
}

// Sends a connection's records on a record socket (SOCK_SEQPACKET) with room
// for all of them, then ends its sending side. false when the socket took
// fewer.
inline bool send_records(int fd, const Connection& c) {
    const int buffer = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    for (size_t at = 0; at < c.size;) {
        const size_t n = std::min(c.piece, c.size - at);
        if (send(fd, c.bytes + at, n, MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(n)) {
            shutdown(fd, SHUT_WR);
            return false;
        }
        at += n;
    }
    shutdown(fd, SHUT_WR);
    return true;
}

}  // namespace station_fuzz
