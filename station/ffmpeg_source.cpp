#include "station/ffmpeg_source.h"
#include "engine/loop/due.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/time_text.h"
#include "station/input_queue.h"

std::atomic<uint32_t> source_progress_ms{0};
uint32_t src_retry_delay_ms = 2000;

namespace {

constexpr int kIoBufferSize = 32768;
constexpr size_t kUrlMax = 1023;
constexpr int kNoVideo = -111;
constexpr size_t kFpsWindow = 20;
constexpr int kFpsAverageOver = 18;
// Audio-only inputs are released at their own time stamps' pace, up to this
// far ahead of real time; a jump beyond kAudioResyncUs starts a new anchor.
constexpr int64_t kAudioBurstUs = 1000000;
constexpr int64_t kAudioResyncUs = 10000000;

bool stop_asked(const PCHANNEL* ch) { return ch->stopped || ch->quit; }

uint64_t mono_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// Sleeps until monotonic time `until_us` (microseconds), in steps of at most
// kPaceStepUs so that a stop flag is seen within one step.
constexpr uint64_t kPaceStepUs = 20000;
void sleep_until_us(const PCHANNEL* ch, uint64_t until_us) {
    for (uint64_t now = mono_us(); now < until_us && !stop_asked(ch); now = mono_us())
        usleep(useconds_t(std::min<uint64_t>(until_us - now, kPaceStepUs)));
}

bool accepted_video(AVCodecID id) {
    return id == AV_CODEC_ID_MPEG2VIDEO || id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC;
}
bool accepted_audio(AVCodecID id) {
    return id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_AC3;
}

// Writes "[ffm] [<time>] <what>: <code> - <FFmpeg's text>" as the source's
// error text (and the flag unless only the text changes).
void set_error(PCHANNEL* ch, const char* what, int e, bool set_flag) {
    char text[256];
    int n = std::snprintf(text, sizeof text, "[ffm] [%s] %s: %d - ", time_local_iso().c_str(), what, e);
    if (n < 0) n = 0;
    if (size_t(n) >= sizeof text) n = int(sizeof text) - 1;
    av_strerror(e, text + n, sizeof text - size_t(n));
    PMUTEX_LOCK lock(&ch->input_mutex);
    if (set_flag) ch->stream.source_error_flag = uint32_t(e);
    std::memcpy(ch->stream.source_error_text, text, sizeof text);
    ch->stream.source_error_text[sizeof text - 1] = '\0';
}

// The output timeline across attempts, in the muxer's 90 kHz time base: an
// offset added to every packet's time stamps and the last decoding time
// written per output stream. A step back of more than 1 s (a restarted
// source, a file opened again from its start) moves the offset so that the
// output goes on from the last time written plus one frame interval.
constexpr int64_t kStepBackLimit = 90000;  // 1 s: smaller steps back are nudged
constexpr int64_t kClockModulus = int64_t(1) << 33;
struct Timeline {
    int64_t offset = 0;
    int64_t last_written = AV_NOPTS_VALUE;  // the highest dts written, any stream
    int64_t frame = 3600;                   // one frame interval
    std::vector<int64_t> last_dts;          // per output stream
};

// Everything one attempt opens; freed on every retry and at the end.
struct Attempt {
    Timeline* timeline = nullptr;
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
    AVBSFContext* bsf = nullptr;
    AVPacket* pkt = nullptr;
    std::map<int, int> stream_map;        // input index -> output index
    int video_index = kNoVideo;
    bool header_written = false;

    ~Attempt() { close(); }
    void close() {
        if (in) avformat_close_input(&in);
        if (out) {
            // The packets still waiting in the muxer's interleaving queue go
            // out too: nothing read is lost between two attempts.
            if (header_written) av_write_trailer(out);
            header_written = false;
            if (out->pb) {
                // Whole TS packets out: the queue stays on a packet boundary
                // for the next attempt's bytes.
                avio_flush(out->pb);
                av_freep(&out->pb->buffer);
                avio_context_free(&out->pb);
            }
            avformat_free_context(out);
            out = nullptr;
        }
        if (bsf) av_bsf_free(&bsf);
        if (pkt) av_packet_free(&pkt);
        stream_map.clear();
        video_index = kNoVideo;
    }
};

// Puts the packet on the output timeline and keeps each output stream's
// decoding times rising, as the muxer requires.
void fix_timestamps(Attempt& a, AVPacket* p) {
    Timeline& tl = *a.timeline;
    const size_t s = size_t(p->stream_index);
    if (s >= tl.last_dts.size()) tl.last_dts.resize(s + 1, AV_NOPTS_VALUE);
    if (p->dts == AV_NOPTS_VALUE) {
        if (p->pts != AV_NOPTS_VALUE) p->pts += tl.offset;
        return;
    }
    int64_t dts = p->dts + tl.offset;
    const int64_t last = tl.last_dts[s];
    if (last != AV_NOPTS_VALUE) {
        // The step on the 33-bit clock that the stream carries: the demuxer
        // may have made a step back into one forward by almost 2^33.
        int64_t step = (dts - last) & (kClockModulus - 1);
        if (step >= kClockModulus / 2) step -= kClockModulus;
        if (step < -kStepBackLimit) {
            const int64_t shift = tl.last_written + tl.frame - dts;
            tl.offset += shift;
            dts += shift;
        } else if (step <= 0) {
            dts = last + 1;
        }
    }
    if (p->pts != AV_NOPTS_VALUE) p->pts = std::max(p->pts + tl.offset, dts);
    p->dts = dts;
    tl.last_dts[s] = dts;
    if (tl.last_written == AV_NOPTS_VALUE || dts > tl.last_written) tl.last_written = dts;
}

// Sets up output streams, filter and header. 0, or -1 to retry.
int open_output(PCHANNEL* ch, Attempt& a, uint32_t* rate) {
    if (avformat_alloc_output_context2(&a.out, nullptr, "mpegts", nullptr) < 0 || !a.out) return -1;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!buffer) return -1;
    a.out->pb = avio_alloc_context(buffer, kIoBufferSize, 1, ch, nullptr, src_queue_append, nullptr);
    if (!a.out->pb) {
        av_free(buffer);
        return -1;
    }
    a.out->flags |= AVFMT_FLAG_CUSTOM_IO;

    const char* fmt = a.in->iformat ? a.in->iformat->name : "";
    const bool flv = std::strcmp(fmt, "flv") == 0 || std::strcmp(fmt, "live_flv") == 0;
    for (unsigned i = 0; i < a.in->nb_streams; ++i) {
        AVStream* is = a.in->streams[i];
        const AVCodecID id = is->codecpar->codec_id;
        const bool video = is->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && accepted_video(id);
        const bool audio = is->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && accepted_audio(id);
        if (!video && !audio) continue;
        AVStream* os = avformat_new_stream(a.out, nullptr);
        if (!os) return -1;
        a.stream_map[int(i)] = os->index;
        bool tb_set = false;
        if (video) {
            a.video_index = int(i);
            ch->stream.video_stream = int32_t(i);
            const double fps = std::max(av_q2d(is->avg_frame_rate), av_q2d(is->r_frame_rate));
            uint32_t r = fps > 0 && fps < 1e6 ? uint32_t(fps * 100 + 10) : 0;
            if (r < 1000 || r > 6000) r = 5000;
            *rate = r;
            if (flv && id == AV_CODEC_ID_H264) {
                const AVBitStreamFilter* f = av_bsf_get_by_name("h264_mp4toannexb");
                if (!f || av_bsf_alloc(f, &a.bsf) < 0) return -1;
                if (avcodec_parameters_copy(a.bsf->par_in, is->codecpar) < 0) return -1;
                a.bsf->time_base_in = is->time_base;
                if (av_bsf_init(a.bsf) < 0) {
                    av_bsf_free(&a.bsf);
                    return -1;
                }
                if (avcodec_parameters_copy(os->codecpar, a.bsf->par_out) < 0) return -1;
                os->time_base = a.bsf->time_base_out;
                tb_set = true;
            } else if (avcodec_parameters_copy(os->codecpar, is->codecpar) < 0) {
                return -1;
            }
        } else {
            ch->stream.audio_stream = int32_t(i);
            if (avcodec_parameters_copy(os->codecpar, is->codecpar) < 0) return -1;
            av_dict_copy(&os->metadata, is->metadata, 0);
        }
        os->codecpar->codec_tag = 0;
        if (!tb_set) os->time_base = is->time_base;
    }
    av_dump_format(a.out, 0, "vesko-dst", 1);
    if (avformat_write_header(a.out, nullptr) < 0) {
        log_printf("V1", "[ffm] Error occurred when opening output file\n");
        return -1;
    }
    a.header_written = true;
    if (*rate) a.timeline->frame = int64_t(9000000) / *rate;  // r is the frame rate x 100
    return 0;
}

// The status texts once a second (video only).
struct FpsState {
    std::map<time_t, int> per_second;
    uint32_t last_update = 0;
    int64_t last_video_dts = 0;

    void ensure_now() { per_second.try_emplace(std::time(nullptr), 0); }

    void update(PCHANNEL* ch, uint32_t now, uint32_t rate) {
        if (now - last_update <= 999) return;
        for (int dropped = 0; per_second.size() > kFpsWindow && dropped < 10; ++dropped)
            per_second.erase(per_second.begin());
        std::string text = "[FPS]: " + time_local_iso();
        char num[64];
        std::snprintf(num, sizeof num, " %.3f - ", double(last_video_dts) / 90000.0);
        text += num;
        int i = 0, sum = 0;
        for (const auto& [sec, count] : per_second) {
            std::snprintf(num, sizeof num, "%d ", count);
            text += num;
            if (i < kFpsAverageOver) sum += count;
            if (++i % 5 == 0) text += ' ';
        }
        const int avg = sum / kFpsAverageOver;
        std::snprintf(num, sizeof num, "[%d]", avg);
        text += num;
        const uint32_t per = rate / 100 ? rate / 100 : 1;
        const int health = std::min<int>(int((uint32_t(avg) + 1) * 100 / per), 100);
        PMUTEX_LOCK lock(&ch->input_mutex);
        std::snprintf(ch->stream.source_fps_text, sizeof ch->stream.source_fps_text, "%s", text.c_str());
        ch->source_health = health;
        last_update = now;
    }
};

void retry_wait(PCHANNEL* ch) {
    for (uint32_t waited = 0; waited < src_retry_delay_ms && !stop_asked(ch); waited += 50)
        usleep(50 * 1000);
}

// Writes one packet of an output stream; a negative FFmpeg result on failure.
int write_packet(Attempt& a, AVPacket* p) {
    fix_timestamps(a, p);
    return av_interleaved_write_frame(a.out, p);
}

// One attempt's packet loop. Returns 1 when a flag stopped it, 0 to retry.
int packet_loop(PCHANNEL* ch, Attempt& a, uint32_t rate) {
    const bool has_video = a.video_index != kNoVideo;
    const uint64_t interval = has_video ? 1000000u / rate : 0;
    const uint64_t burst = has_video ? (uint64_t(rate) + 200) * interval : 0;
    uint64_t next_slot = 0;
    bool audio_anchored = false;
    int64_t anchor_dts_us = 0;
    uint64_t anchor_mono_us = 0;
    FpsState fps;
    bool last_was_video = false;
    const char* fmt = a.in->iformat ? a.in->iformat->name : "";
    const bool rtsp = std::strcmp(fmt, "rtsp") == 0;

    for (;;) {
        const uint32_t now = clock_now();
        source_progress_ms = now;
        if (stop_asked(ch)) return 1;
        fps.ensure_now();
        if (!has_video) {
            PMUTEX_LOCK lock(&ch->input_mutex);
            ch->source_health = int32_t(ch->fill_seen.load());
        } else {
            fps.update(ch, now, rate);
        }
        if (has_video && last_was_video) {
            const uint64_t now_us = mono_us();
            const uint64_t base = std::max(next_slot, now_us > burst ? now_us - burst : 0);
            const uint64_t slot = base + interval * 100;
            if (now_us < slot) {
                // Asleep until the frame's slot, not in 1 ms polls.
                sleep_until_us(ch, slot);
                continue;
            }
            next_slot = slot;
            fps.per_second[std::time(nullptr)] += 1;
        }

        const int e = av_read_frame(a.in, a.pkt);
        if (e < 0) {
            set_error(ch, "av_read_frame", e, true);
            return 0;
        }
        auto it = a.stream_map.find(a.pkt->stream_index);
        if (it == a.stream_map.end()) {
            av_packet_unref(a.pkt);
            last_was_video = false;
            continue;
        }
        AVStream* is = a.in->streams[a.pkt->stream_index];
        AVStream* os = a.out->streams[it->second];
        AVPacket* p = a.pkt;
        if (p->pts != AV_NOPTS_VALUE && p->dts != AV_NOPTS_VALUE && p->dts > p->pts) p->dts = p->pts;
        const bool video = p->stream_index == a.video_index;

        // Without video nothing paces the read: a file would be read at disk
        // speed and pile up in the input queue. Follow the time stamps instead.
        if (!has_video && p->dts != AV_NOPTS_VALUE) {
            const int64_t dts_us = av_rescale_q(p->dts, is->time_base, AVRational{1, 1000000});
            auto ahead = [&] { return (dts_us - anchor_dts_us) - int64_t(mono_us() - anchor_mono_us); };
            if (!audio_anchored || ahead() > kAudioResyncUs || ahead() < -kAudioResyncUs) {
                audio_anchored = true;
                anchor_dts_us = dts_us;
                anchor_mono_us = mono_us();
            }
            while (ahead() > kAudioBurstUs && !stop_asked(ch)) {
                sleep_until_us(ch, mono_us() + uint64_t(ahead() - kAudioBurstUs));
                source_progress_ms = clock_now();
            }
            if (stop_asked(ch)) {
                av_packet_unref(p);
                return 1;
            }
        }

        if (video && a.bsf) {
            // The filter works in the input's time base; its output is rescaled.
            int r = av_bsf_send_packet(a.bsf, p);
            if (r < 0) av_packet_unref(p);
            while (r >= 0 && av_bsf_receive_packet(a.bsf, p) == 0) {
                av_packet_rescale_ts(p, a.bsf->time_base_out, os->time_base);
                p->pos = -1;
                p->stream_index = it->second;
                if (p->dts != AV_NOPTS_VALUE) fps.last_video_dts = p->dts;
                const int w = write_packet(a, p);
                if (w < 0) {
                    set_error(ch, "av_write_frame_1", w, true);
                    av_packet_unref(p);
                    return 0;
                }
            }
            av_packet_unref(p);
            last_was_video = true;
            continue;
        }

        constexpr auto kRound = AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
        p->pts = av_rescale_q_rnd(p->pts, is->time_base, os->time_base, kRound);
        p->dts = av_rescale_q_rnd(p->dts, is->time_base, os->time_base, kRound);
        p->duration = av_rescale_q(p->duration, is->time_base, os->time_base);
        p->pos = -1;
        p->stream_index = it->second;
        if (video) {
            if (p->dts != AV_NOPTS_VALUE) fps.last_video_dts = p->dts;
            const int w = write_packet(a, p);
            av_packet_unref(p);
            if (w < 0 && !rtsp) {
                set_error(ch, "av_write_frame_2", w, true);
                return 0;
            }
            last_was_video = true;
        } else {
            const int w = write_packet(a, p);
            av_packet_unref(p);
            if (w < 0) {
                char text[256];
                av_strerror(w, text, sizeof text);
                PMUTEX_LOCK lock(&ch->input_mutex);
                std::snprintf(ch->stream.source_error_text, sizeof ch->stream.source_error_text, "%s", text);
            }
            last_was_video = false;
        }
    }
}

}  // namespace

int src_queue_append(void* opaque, uint8_t* bytes, int count) {
    auto* ch = static_cast<PCHANNEL*>(opaque);
    if (!ch || count < 0) return AVERROR(EINVAL);
    if (input_queue_append(ch, bytes, size_t(count)) < 0) return AVERROR(ENOSPC);
    return count;
}

int src_interrupt_check(void* opaque) {
    auto* ch = static_cast<PCHANNEL*>(opaque);
    if (!ch) return 0;
    if (stop_asked(ch)) return 1;
    return clock_now() - source_progress_ms.load() > uint32_t(ch->source_timeout_s) * 1000u ? 1 : 0;
}

int src_ffmpeg_remux(PCHANNEL* ch, const char* source) {
    static std::once_flag network_once;
    std::call_once(network_once, [] { avformat_network_init(); });
    av_log_set_level(AV_LOG_PANIC);  // FFmpeg's own log output off
    const std::string url = std::string(source ? source : "").substr(0, kUrlMax);
    ch->source_timeout_s = 30;
    int failed_opens = 0;

    Timeline timeline;  // kept across reopenings: the output never steps back
    Attempt a;
    a.timeline = &timeline;
    for (;;) {
        source_progress_ms = clock_now();
        a.close();
        if (failed_opens > 2) {
            ch->stop_code = kStopSourceFailed;
            ch->quit = 1;
            ch->stopped = 1;
            loop_wake();
            return 0;
        }
        if (stop_asked(ch)) return 0;

        uint32_t rate = 0;
        bool started = false;
        a.in = avformat_alloc_context();
        if (a.in) {
            a.in->interrupt_callback.callback = src_interrupt_check;
            a.in->interrupt_callback.opaque = ch;
            // On failure FFmpeg frees the context and nulls the pointer.
            if (avformat_open_input(&a.in, url.c_str(), nullptr, nullptr) < 0) {
                ++failed_opens;
            } else if (avformat_find_stream_info(a.in, nullptr) >= 0) {
                av_dump_format(a.in, 0, url.c_str(), 0);
                a.pkt = av_packet_alloc();
                started = a.pkt && open_output(ch, a, &rate) == 0;
            }
        }
        if (started) {
            failed_opens = 0;
            {
                PMUTEX_LOCK lock(&ch->input_mutex);
                ch->stream.source_progress_time = clock_now();
            }
            if (packet_loop(ch, a, rate) == 1) return 0;
            failed_opens = 0;  // a read or write failure after a good start
        }
        a.close();
        retry_wait(ch);
    }
}
