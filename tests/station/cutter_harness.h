// A station channel for the cutter and source tests: the fields the header
// capture, the cutter and the ring use, an engine clock the test moves (or
// the real one), and the blocks read back from the ring as they are cut.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/buffer.h"
#include "base/clock.h"
#include "base/list.h"
#include "base/mutex.h"
#include "engine/window/block_ring.h"
#include "engine/window/channel.h"
#include "station/block_cutter.h"
#include "station/station.h"

namespace cutter_harness {

// The engine clock under the test's hand: wall and monotonic move together.
inline std::atomic<uint64_t> fake_ms{0};
inline uint64_t fake_source() { return fake_ms.load(); }
inline void use_fake_clock(uint64_t start_ms) {
    fake_ms = start_ms;
    clock_set_sources(fake_source, fake_source);
}
inline void use_real_clock() { clock_set_sources(nullptr, nullptr); }

struct Block {
    uint32_t number;
    bool segment_start;
    std::vector<uint8_t> payload;
};

class Station {
  public:
    PCHANNEL* ch;
    std::vector<Block> blocks;

    explicit Station(uint32_t encapsulation = kEncapFf, uint32_t period = 498) : ch(new PCHANNEL()) {
        ch->role = kRoleOrigin;
        ch->cut_period_ms = period;
        ch->block_time_ms = period;
        ch->window_step_ms = 2 * period;
        ch->ring_length_default = 112;
        ch->buffer_ratio_default = 100;
        ch->source_timeout_s = 3;
        ch->no_input_timeout_ms = 120000;
        ch->encapsulation = encapsulation;
        buf_create(&ch->input_queue, 393216, 1048576);
        mutex_init(&ch->input_mutex);
        ch->ts_segments = list_init(nullptr);
        station_reset_window(ch);
        last_pcr = 0;
        last_random_access_pcr = -1;
    }
    ~Station() {
        blk_ring_free(ch);
        buf_free(&ch->input_queue);
        while (void* e = list_pop(ch->ts_segments, nullptr, LIST_FRONT)) std::free(e);
        std::free(ch->ts_segments);
        std::free(ch->stream.header);
        std::free(ch->pending_stream.header);
        mutex_destroy(&ch->input_mutex);
        delete ch;
    }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    void append(const uint8_t* bytes, size_t n) {
        mutex_lock(&ch->input_mutex);
        buf_append(&ch->input_queue, bytes, int32_t(n));
        mutex_unlock(&ch->input_mutex);
    }
    void append(const std::vector<uint8_t>& b) { append(b.data(), b.size()); }
    int32_t queued() {
        mutex_lock(&ch->input_mutex);
        const int32_t n = ch->input_queue.length;
        mutex_unlock(&ch->input_mutex);
        return n;
    }
    std::vector<uint8_t> queue_bytes() {
        mutex_lock(&ch->input_mutex);
        std::vector<uint8_t> b(ch->input_queue.data, ch->input_queue.data + ch->input_queue.length);
        mutex_unlock(&ch->input_mutex);
        return b;
    }

    // Captures the header into `stream` as at start (sets up ring and window).
    int capture() {
        const int r = station_capture_header(ch, &ch->stream, 1);
        ch->stream_ptr = &ch->stream;
        return r;
    }

    // One run-loop turn: cut, read back the blocks just stored, move the window.
    int turn() {
        const uint32_t before = ch->next_cut_block;
        const int r = zqso_block_segment(ch);
        for (uint32_t b = before; b != ch->next_cut_block; ++b) {
            if (!blk_in_window(ch, b)) {
                ADD_FAILURE() << "block " << b << " outside the window";
                continue;
            }
            const uint32_t slot = blk_slot(ch, b);
            Block blk{b, (ch->status[slot] & kBlkSegmentStart) != 0, {}};
            EXPECT_TRUE(ch->status[slot] & kBlkHeld) << b;
            const PBLOCK& s = ch->blocks[slot];
            if (s.stored && s.payload_length) {
                EXPECT_EQ(s.number, b);
                blk.payload.assign(s.stored + kBlockHeaderLen, s.stored + kBlockHeaderLen + s.payload_length);
                // The stored message is the wire form: version 1, type 61.
                EXPECT_EQ(s.stored[2], 1);
                EXPECT_EQ(s.stored[3], 61);
                EXPECT_EQ(s.stored[12], 0);
            }
            blocks.push_back(std::move(blk));
        }
        ch->now = clock_now();
        blk_window_advance(ch);
        ch->fill_seen = ch->fill;  // as the run loop leaves it for the source
        return r;
    }

    std::vector<uint8_t> concatenated() const {
        std::vector<uint8_t> all;
        for (const auto& b : blocks) all.insert(all.end(), b.payload.begin(), b.payload.end());
        return all;
    }
};

}  // namespace cutter_harness
