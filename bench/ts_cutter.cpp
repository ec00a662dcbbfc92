// Throughput of the transport-stream packet parser, the segmenter scan and
// the whole block cutter on a generated 100 MB transport stream (10 Mbit/s,
// a segment point every 2 s), against memcpy of the same bytes in the same
// run. Prints MB/s and each ratio (memcpy time / our time). The goal: the
// parser above 1 GB/s, so a station spends well under 1% of a core on a
// 10 Mbit/s channel.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "base/clock.h"
#include "base/list.h"
#include "base/mutex.h"
#include "engine/window/block_ring.h"
#include "engine/window/channel.h"
#include "engine/media/ts_packet.h"
#include "station/block_cutter.h"
#include "station/station.h"

namespace {

// Rounded down to whole 188-byte packets: 531,914 of them, 99,999,832 bytes. The loops that step
// by 188 rely on this, as they never check for a short last packet.
constexpr size_t kBytes = 100u * 1000u * 1000u / 188u * 188u;
constexpr size_t kPacketsPerSecond = 10'000'000 / 8 / 188;  // 10 Mbit/s

// Fills the whole packet with 0xFF before writing the four header bytes, so whatever a caller
// leaves unwritten stays stuffing. It must therefore run before put_pcr or any payload copy. pid
// has to fit in 13 bits, or it would spill into the flag bits of p[1].
void header(uint8_t* p, uint32_t pid, bool pusi, uint32_t afc, uint8_t cc) {
    std::memset(p, 0xFF, 188);
    p[0] = 0x47;
    p[1] = uint8_t((pusi ? 0x40 : 0) | (pid >> 8));
    p[2] = uint8_t(pid);
    p[3] = uint8_t((afc << 4) | (cc & 15));
}

// Writes an adaptation field of length 7: one flag byte and six PCR bytes, so payload starts at
// p[12]. The 33-bit base is spread over p[6] to p[9], with its lowest bit on top of p[10]; the 27
// MHz extension stays 0. The header needs afc 3 for a parser to look here.
void put_pcr(uint8_t* p, uint64_t base, bool random_access) {
    p[4] = 7;
    p[5] = uint8_t((random_access ? 0x40 : 0) | 0x10);
    p[6] = uint8_t(base >> 25);
    p[7] = uint8_t(base >> 17);
    p[8] = uint8_t(base >> 9);
    p[9] = uint8_t(base >> 1);
    p[10] = uint8_t(((base & 1) << 7) | 0x7E);
    p[11] = 0;
}

// A stream like a remuxed H.264 source: PAT, PMT and a random-access PCR
// packet at every 2-s keyframe, a PCR every 40 ms, PES payload between.
const std::vector<uint8_t>& stream() {
    static const std::vector<uint8_t> ts = [] {
        std::vector<uint8_t> b(kBytes);
        const size_t n = kBytes / 188;
        // With 6648 packets a second this gives 13,296 packets per keyframe interval and a PCR
        // every 265 packets, a little under 40 ms.
        const size_t gop = 2 * kPacketsPerSecond, pcr_every = kPacketsPerSecond / 25;
        for (size_t i = 0; i < n; ++i) {
            uint8_t* p = b.data() + i * 188;
            // 90 kHz ticks starting at one second: packet 0 gets 90000 and packet 13,296, two
            // seconds on, gets 270000. The 80 s stream stays far below the 33-bit wrap.
            const uint64_t base = 90000 + uint64_t(i) * 90000 / kPacketsPerSecond;
            const size_t k = i % gop;
            if (k == 0) {
                header(p, 0, true, 1, uint8_t(i));
                const uint8_t pat[] = {0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00};
                std::memcpy(p + 4, pat, sizeof pat);
            } else if (k == 1) {
                header(p, 0x1000, true, 1, uint8_t(i));
                const uint8_t pmt[] = {0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00,
                                       0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00};
                std::memcpy(p + 4, pmt, sizeof pmt);
            } else if (k == 2 || k % pcr_every == 0) {
                header(p, 0x100, k == 2, 3, uint8_t(i));
                put_pcr(p, base, k == 2);
            } else {
                // By stream index, each ninth of these packets goes to a second PID, so the parser
                // and the scan do not see a single PID throughout.
                header(p, (i % 9) ? 0x100 : 0x101, false, 1, uint8_t(i));
                for (size_t j = 4; j < 188; ++j) p[j] = uint8_t(i * 7 + j);
            }
        }
        return b;
    }();
    return ts;
}


void record(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes)); }

void BM_memcpy_reference(benchmark::State& state) {
    const auto& ts = stream();
    std::vector<uint8_t> dst(ts.size());
    for (auto _ : state) {
        // dst is allocated and zeroed before the loop, so its first page faults are not timed. The
        // two calls below keep the compiler from dropping a copy that nobody reads.
        std::memcpy(dst.data(), ts.data(), ts.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    record(state);
}
BENCHMARK(BM_memcpy_reference)->Unit(benchmark::kMillisecond);

void BM_ts_parse_packet(benchmark::State& state) {
    const auto& ts = stream();
    uint64_t sum = 0;
    for (auto _ : state) {
        PTSPACKET rec;
        for (size_t off = 0; off < ts.size(); off += 188) {
            // Summing the result and a parsed field makes each call count, so the optimiser cannot
            // remove the parsing.
            sum += uint64_t(ts_parse_packet(ts.data() + off, &rec)) + rec.pcr_base;
        }
        benchmark::DoNotOptimize(sum);
    }
    record(state);
}
BENCHMARK(BM_ts_parse_packet)->Unit(benchmark::kMillisecond);

// Owns a channel with just the settings, input queue and segment list these benchmarks need. The
// block ring is not made here: BM_block_cutter sets it up itself, while the destructor frees the
// ring in either case.
struct Channel {
    PCHANNEL* ch = new PCHANNEL();
    Channel() {
        ch->role = kRoleOrigin;
        ch->cut_period_ms = ch->block_time_ms = 498;
        ch->window_step_ms = 996;
        ch->ring_length_default = 112;
        ch->buffer_ratio_default = 100;
        ch->no_input_timeout_ms = 120000;
        ch->encapsulation = kEncapFf;
        buf_create(&ch->input_queue, 1 << 20, 0);
        mutex_init(&ch->input_mutex);
        ch->ts_segments = list_init(nullptr);
    }
    ~Channel() {
        blk_ring_free(ch);
        // Entries are released with free, so whatever fills ts_segments must allocate them with
        // malloc.
        buf_free(&ch->input_queue);
        while (void* e = list_pop(ch->ts_segments, nullptr, LIST_FRONT)) std::free(e);
        std::free(ch->ts_segments);
        delete ch;
    }
};

void BM_segmenter_scan(benchmark::State& state) {
    const auto& ts = stream();
    for (auto _ : state) {
        Channel c;
        // last_pcr lives outside the channel, so a fresh Channel does not clear it. Without this
        // reset a new pass would start at the first PCR while still remembering the last one of
        // the previous pass.
        last_pcr = 0;
        ts_segment_by_pes(c.ch, ts.data(), 0, int32_t(ts.size()));
        benchmark::DoNotOptimize(c.ch->ts_segments->count);
    }
    record(state);
}
BENCHMARK(BM_segmenter_scan)->Unit(benchmark::kMillisecond);

// Stream time in milliseconds, moved only by BM_block_cutter. It keeps rising from one iteration
// to the next and is never set back.
uint64_t fake_now = 1'700'000'000'000ull;
uint64_t fake_clock() { return fake_now; }

// The whole cutter as the station runs it: the source appends 498 ms of
// stream, the run loop cuts a block and moves the window.
void BM_block_cutter(benchmark::State& state) {
    const auto& ts = stream();
    clock_set_sources(fake_clock, fake_clock);
    // Comes to 622,412 bytes, which is not a multiple of 188, so appends end in mid-packet and the
    // cutter has to carry the remainder over. One pass takes 161 appends, the last one shorter.
    const size_t chunk = kPacketsPerSecond * 188 * 498 / 1000;
    uint64_t blocks = 0;
    for (auto _ : state) {
        Channel c;
        last_pcr = 0;
        station_reset_window(c.ch);
        c.ch->stream.stream_info_type = kStreamTs;
        c.ch->stream.block_time = 498;
        c.ch->stream.buffer_size = 112;
        // Copies the window start that the first station_reset_window set, so that call has to
        // come before this line.
        c.ch->stream.block_start = c.ch->window_start;
        blk_ring_init(c.ch);
        station_reset_window(c.ch);
        c.ch->stream_ptr = &c.ch->stream;
        for (size_t fed = 0; fed < ts.size();) {
            const size_t n = std::min(chunk, ts.size() - fed);
            buf_append(&c.ch->input_queue, ts.data() + fed, int32_t(n));
            fed += n;
            // The clock moves one block time per append before the cutter runs, so pacing follows
            // the stream and not the speed of the machine.
            fake_now += 498;
            zqso_block_segment(c.ch);
            c.ch->now = clock_now();
            blk_window_advance(c.ch);
            // Counts passes of this loop, not blocks the cutter reports.
            ++blocks;
        }
    }
    clock_set_sources(nullptr, nullptr);
    benchmark::DoNotOptimize(blocks);
    record(state);
}
BENCHMARK(BM_block_cutter)->Unit(benchmark::kMillisecond);

// Prints MB/s and the ratio to memcpy for each benchmark after the run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.iterations == 0) continue;
            // Dividing by 1e3 is right only while every benchmark is registered with kMillisecond,
            // since the adjusted time comes in the run's own unit. Repeated runs of one name
            // overwrite each other, so the last one counts.
            const double s = r.GetAdjustedRealTime() / 1e3;  // ms -> s per iteration
            times_[r.benchmark_name()] = s;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // A benchmark that was filtered out reads as 0 here, because operator[] inserts an empty
        // entry; the loop below skips such entries.
        const double ref = times_["BM_memcpy_reference"];
        if (ref <= 0) {
            std::printf("ts_cutter: the memcpy reference did not run: no ratio measured\n");
            reference_missing = true;
        }
        for (const auto& [name, s] : times_) {
            if (s <= 0) continue;
            // With memcpy at 10 ms and a benchmark at 50 ms, this prints 2000 MB/s and a ratio of
            // 0.200.
            std::printf("%-24s %8.0f MB/s  ratio to memcpy %.3f\n", name.c_str(), double(kBytes) / s / 1e6,
                        ref > 0 ? ref / s : 0.0);
        }
        const double parser = times_["BM_ts_parse_packet"];
        // The goal is met when one pass takes at most about 100 ms. A miss is only printed and
        // does not change the exit code.
        if (parser > 0)
            std::printf("parser %s the 1 GB/s goal\n", double(kBytes) / parser >= 1e9 ? "meets" : "misses");
    }

    bool reference_missing = false;

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Builds the stream before any timing starts, so the first benchmark does not pay for it.
    stream();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Fails the run when memcpy was not measured, for example under a filter that leaves it out,
    // since no ratio then exists.
    return reporter.reference_missing ? 1 : 0;
}
