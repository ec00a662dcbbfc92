#include "station/ffmpeg_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "station/block_cutter.h"
#include "station/cutter_harness.h"
#include "support/media_fixture.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using cutter_harness::Station;
namespace mf = media_fixture;
using namespace std::chrono_literals;

// A background process started through the shell (exec'ed, so the pid is ffmpeg's).
class Process {
  public:
    explicit Process(const std::string& cmd) {
        const std::string line = "exec " + cmd;
        const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
        if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    }
    ~Process() { stop(); }
    bool running() {
        if (pid_ <= 0) return false;
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = 0;
            return false;
        }
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int st;
        waitpid(pid_, &st, 0);
        pid_ = 0;
    }

  private:
    pid_t pid_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago.
int free_port(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// (size, md5) of every video packet, timestamps aside.
std::vector<std::string> video_hashes(const std::string& path) {
    const std::string out =
        mf::capture("ffmpeg -hide_banner -v error -i '" + path + "' -map 0:v -c copy -f framemd5 - 2>/dev/null");
    std::vector<std::string> v;
    size_t p = 0;
    while (p < out.size()) {
        size_t nl = out.find('\n', p);
        const std::string line = out.substr(p, nl - p);
        p = nl == std::string::npos ? out.size() : nl + 1;
        if (line.empty() || line[0] == '#') continue;
        // stream, dts, pts, duration, size, hash[, side data]: keep size and hash.
        std::vector<std::string> f;
        for (size_t a = 0; a <= line.size();) {
            size_t c = line.find(',', a);
            if (c == std::string::npos) c = line.size();
            f.push_back(line.substr(a, c - a));
            a = c + 1;
        }
        if (f.size() >= 6) v.push_back(f[4] + "," + f[5]);
    }
    return v;
}

// Runs the source on `url` with a harness thread doing capture and cutter
// until `done` says so (or 40 s pass); then stops the source.
struct SourceRun {
    Station s;
    int capture_result = 1;
    int source_result = -99;
    std::string fps_text, error_text;
    int32_t health = -1;
    int32_t video_stream = -1, audio_stream = -1;

    template <typename Done>
    void go(const std::string& url, Done done) {
        cutter_harness::use_real_clock();
        std::thread source([&] { source_result = src_ffmpeg_remux(s.ch, url.c_str()); });
        const auto deadline = std::chrono::steady_clock::now() + 40s;
        while (s.queued() == 0 && !s.ch->stopped && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        if (!s.ch->stopped) capture_result = s.capture();
        while (capture_result == 0 && !s.ch->stopped && std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(s.turn(), 0);
            mutex_lock(&s.ch->input_mutex);
            const bool flagged = s.ch->stream.source_error_flag != 0;
            mutex_unlock(&s.ch->input_mutex);
            if (done(flagged)) break;
            std::this_thread::sleep_for(5ms);
        }
        mutex_lock(&s.ch->input_mutex);
        fps_text = s.ch->stream.source_fps_text;
        error_text = s.ch->stream.source_error_text;
        health = s.ch->source_health;
        mutex_unlock(&s.ch->input_mutex);
        video_stream = s.ch->stream.video_stream;
        audio_stream = s.ch->stream.audio_stream;
        s.ch->quit = 1;
        source.join();
    }

    // The video packets of the cut blocks are one contiguous run of the reference's.
    // looped: a file source that reopened at its end (the run may hold it twice).
    void expect_contiguous_video(const std::string& reference, size_t min_frames, bool looped = false) {
        const std::string out = mf::work_dir() + "/run-" + std::to_string(getpid()) + "-" +
                                std::to_string(reinterpret_cast<uintptr_t>(this)) + ".ts";
        mf::write_file(out, s.concatenated());
        auto got = video_hashes(out);
        // The run may end inside a segment: its last video packet can be cut short.
        if (!got.empty()) got.pop_back();
        auto ref = video_hashes(reference);
        if (looped) {
            const auto once = ref;
            ref.insert(ref.end(), once.begin(), once.end());
        }
        ASSERT_GE(got.size(), min_frames) << s.concatenated().size() << " bytes in " << s.blocks.size() << " blocks";
        auto at = std::search(ref.begin(), ref.end(), got.begin(), got.end());
        EXPECT_NE(at, ref.end()) << "the blocks' " << got.size() << " video packets are not a contiguous run of the "
                                 << ref.size() << " of the source";
        // Blocks are numbered one by one, from the window start + 107.
        for (size_t i = 1; i < s.blocks.size(); ++i) EXPECT_EQ(s.blocks[i].number, s.blocks[0].number + i);
        // Each segment start begins with PAT, PMT and a random-access packet.
        size_t marks = 0;
        for (const auto& b : s.blocks) {
            if (!b.segment_start) continue;
            ++marks;
            ASSERT_GE(b.payload.size(), 564u);
            EXPECT_GT(ts_check_packet_start(s.ch, b.payload.data(), b.payload.data() + 188, b.payload.data() + 376), 0);
        }
        EXPECT_GE(marks, 1u);
    }
};

// Done once the source has flagged its end and then run 3 s more (the file,
// reopened after 0.5 s, closes the last segment with its first segment point).
auto after_end() {
    return [since = std::chrono::steady_clock::time_point{}](bool flagged) mutable {
        if (!flagged) return false;
        if (since == std::chrono::steady_clock::time_point{}) since = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - since > 3s;
    };
}

class FfmpegSource : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!mf::have_tool("ffmpeg") || !mf::have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
        src_retry_delay_ms = 2000;
    }
    // The reference: the source remuxed by ffmpeg itself.
    static std::string reference(const std::string& src, const std::string& name, const std::string& extra = "") {
        return mf::make(name, "-i '" + src + "' -c copy " + extra + " -f mpegts");
    }
};

TEST_F(FfmpegSource, FileThroughCutterMatchesSource) {
    const std::string src = mf::h264_aac_ts("src8.ts", 8, 25);
    ASSERT_FALSE(src.empty());
    src_retry_delay_ms = 500;
    SourceRun run;
    run.go(src, after_end());
    EXPECT_EQ(run.capture_result, 0);
    EXPECT_EQ(run.s.ch->stream.stream_info_type, uint32_t(kStreamTs));
    EXPECT_EQ(run.source_result, 0);
    EXPECT_EQ(run.video_stream, 0);
    EXPECT_EQ(run.audio_stream, 1);
    EXPECT_EQ(run.fps_text.rfind("[FPS]: ", 0), 0u) << run.fps_text;
    EXPECT_EQ(run.error_text.find("[ffm] ["), 0u) << run.error_text;
    EXPECT_NE(run.error_text.find("] av_read_frame: "), std::string::npos) << run.error_text;
    EXPECT_GT(run.health, 0);
    run.expect_contiguous_video(reference(src, "src8-ref.ts"), 50, true);
}

TEST_F(FfmpegSource, FlvInputUsesAnnexBFilter) {
    const std::string src = mf::make("src6.flv", mf::video_src(6) + mf::audio_src(6) +
                                                     "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 "
                                                     "-c:a aac -f flv");
    ASSERT_FALSE(src.empty());
    src_retry_delay_ms = 500;
    SourceRun run;
    run.go(src, after_end());
    EXPECT_EQ(run.capture_result, 0);
    run.expect_contiguous_video(reference(src, "src6-flv-ref.ts", "-bsf:v h264_mp4toannexb"), 40, true);
}

TEST_F(FfmpegSource, HttpServedByFfmpeg) {
    const std::string src = mf::h264_aac_ts("src8.ts", 8, 25);
    ASSERT_FALSE(src.empty());
    const int port = free_port(SOCK_STREAM);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
    Process server("ffmpeg -hide_banner -loglevel error -nostdin -re -i '" + src +
                   "' -c copy -f mpegts -listen 1 " + url);
    std::this_thread::sleep_for(700ms);  // served once: never probed for readiness
    SourceRun run;
    run.go(url, [](bool flagged) { return flagged; });  // the server ends the stream
    EXPECT_EQ(run.capture_result, 0);
    run.expect_contiguous_video(reference(src, "src8-ref.ts"), 40);
}

TEST_F(FfmpegSource, UdpFeed) {
    const std::string src = mf::h264_aac_ts("src8.ts", 8, 25);
    ASSERT_FALSE(src.empty());
    const int port = free_port(SOCK_DGRAM);
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    SourceRun run;
    std::unique_ptr<Process> feeder;
    std::thread start_feeder([&] {
        std::this_thread::sleep_for(500ms);
        feeder = std::make_unique<Process>("ffmpeg -hide_banner -loglevel error -nostdin -re -i '" + src +
                                           "' -c copy -f mpegts '" + url + "?pkt_size=1316'");
    });
    auto quiet_since = std::chrono::steady_clock::time_point{};
    run.go(url, [&](bool) {
        // A datagram feed has no end: stop a second after the feeder is done.
        if (!feeder || feeder->running()) return false;
        if (quiet_since == std::chrono::steady_clock::time_point{}) quiet_since = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - quiet_since > 1500ms;
    });
    start_feeder.join();
    EXPECT_EQ(run.capture_result, 0);
    run.expect_contiguous_video(reference(src, "src8-ref.ts"), 40);
}

TEST_F(FfmpegSource, AudioOnlyIsPacedAndHasNoFpsText) {
    const std::string src = mf::make("aac4.ts", mf::audio_src(4) + "-c:a aac -f mpegts");
    ASSERT_FALSE(src.empty());
    SourceRun run;
    const auto start = std::chrono::steady_clock::now();
    run.go(src, [](bool flagged) { return flagged; });
    // Released at the time stamps' pace (with a 1-s allowance), not at disk speed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2800ms);
    EXPECT_EQ(run.capture_result, 0);
    EXPECT_EQ(run.fps_text, "");
    EXPECT_EQ(run.audio_stream, 0);
    EXPECT_EQ(run.health, int32_t(run.s.ch->fill));
}

TEST_F(FfmpegSource, ThreeFailedOpensStopTheChannel) {
    src_retry_delay_ms = 10;
    Station s;
    const std::string missing = mf::work_dir() + "/no-such-source.ts";
    EXPECT_EQ(src_ffmpeg_remux(s.ch, missing.c_str()), 0);
    EXPECT_EQ(s.ch->stop_code, kStopSourceFailed);
    EXPECT_EQ(s.ch->quit, 1);
    EXPECT_EQ(s.ch->stopped, 1);
    EXPECT_EQ(s.ch->source_timeout_s, 30u);
    EXPECT_EQ(s.queued(), 0);
}

TEST_F(FfmpegSource, InterruptCheck) {
    Station s;
    s.ch->source_timeout_s = 30;
    EXPECT_EQ(src_interrupt_check(nullptr), 0);
    source_progress_ms = clock_now();
    EXPECT_EQ(src_interrupt_check(s.ch), 0);
    source_progress_ms = clock_now() - 30001;
    EXPECT_EQ(src_interrupt_check(s.ch), 1);
    source_progress_ms = clock_now();
    s.ch->quit = 1;
    EXPECT_EQ(src_interrupt_check(s.ch), 1);
    s.ch->quit = 0;
    s.ch->stopped = 1;
    EXPECT_EQ(src_interrupt_check(s.ch), 1);
}

// --- Time-stamp steps in the source ------------------------------------------

// A source made of two 10-s parts joined byte for byte: the second part's
// time stamps step back, step forward, or come with other codec parameters.
// (FFmpeg's TS demuxer makes a step back to more than 60 s below the first
// time stamp into a step forward by almost 2^33, which the output carries as
// the same step back: back150 is that case, back50 a plain step back.)
struct Step {
    const char* name;
    int first_offset_s, second_offset_s;  // -output_ts_offset of each part
    const char* second_size;
    bool forward;
};

class FfmpegSourceSteps : public FfmpegSource, public ::testing::WithParamInterface<Step> {};

// dts_time of every video packet ffprobe finds in a file.
std::vector<double> video_dts(const std::string& path) {
    const std::string out = mf::capture("ffprobe -v error -select_streams v -show_entries packet=dts_time "
                                        "-of csv=p=0 '" + path + "'");
    std::vector<double> v;
    for (size_t p = 0; p < out.size();) {
        const size_t nl = out.find('\n', p);
        const std::string line = out.substr(p, nl - p);
        if (!line.empty() && line != "N/A") v.push_back(std::stod(line));
        p = nl == std::string::npos ? out.size() : nl + 1;
    }
    return v;
}

TEST_P(FfmpegSourceSteps, OutputTimeGoesOnAndSegmentsAreStillMarked) {
    const Step& c = GetParam();
    auto part = [&](const std::string& name, int offset, const char* size) {
        return mf::make(name, "-f lavfi -i testsrc=size=" + std::string(size) + ":rate=25:duration=10 " +
                                  mf::audio_src(10) + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 "
                                  "-c:a aac -b:a 64k -output_ts_offset " + std::to_string(offset) + " -f mpegts");
    };
    const std::string a = part(std::string(c.name) + "-a.ts", c.first_offset_s, "320x240");
    const std::string b = part(std::string(c.name) + "-b.ts", c.second_offset_s, c.second_size);
    ASSERT_FALSE(a.empty() || b.empty());
    Bytes src = mf::read_file(a);
    const size_t joint = src.size();
    const Bytes second = mf::read_file(b);
    src.insert(src.end(), second.begin(), second.end());
    const std::string joined = mf::work_dir() + "/" + c.name + "-joined-" + std::to_string(getpid()) + ".ts";
    mf::write_file(joined, src);

    SourceRun run;
    run.go(joined, [](bool flagged) { return flagged; });  // up to the file's end
    EXPECT_EQ(run.capture_result, 0);
    const std::string out = mf::work_dir() + "/" + c.name + "-out-" + std::to_string(getpid()) + ".ts";
    const Bytes all = run.s.concatenated();
    mf::write_file(out, all);

    // The output's video time rises by about one frame per packet: a step
    // back goes on from the last time written, a step forward stays.
    const auto dts = video_dts(out);
    ASSERT_GE(dts.size(), 300u);
    size_t tiny = 0, jumps = 0;
    double steady = 0;  // the time covered apart from jumps
    for (size_t i = 1; i < dts.size(); ++i) {
        const double d = dts[i] - dts[i - 1];
        EXPECT_GT(d, 0) << "packet " << i;
        if (d < 0.01) ++tiny;
        if (d > 1.0) {
            ++jumps;
            printf("%s: %.3f s -> %.3f s at video packet %zu\n", c.name, dts[i - 1], dts[i], i);
        } else {
            steady += d;
        }
    }
    EXPECT_LE(tiny, 2u) << "time stamps frozen after the step";
    EXPECT_EQ(jumps, c.forward ? 1u : 0u);
    EXPECT_NEAR(steady, double(dts.size() - 1) / 25, 1.0);

    // Segment starts go on in the second part.
    size_t offset = 0, marks_after = 0;
    for (const auto& blk : run.s.blocks) {
        if (blk.segment_start && offset > joint - (joint / 10)) ++marks_after;
        offset += blk.payload.size();
    }
    printf("%s: %zu video packets, %zu segment starts after the joint\n", c.name, dts.size(), marks_after);
    EXPECT_GE(marks_after, 2u);
    unlink(joined.c_str());
    unlink(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Steps, FfmpegSourceSteps,
                         ::testing::Values(Step{"back150", 150, 0, "320x240", false},
                                           Step{"back50", 150, 100, "320x240", false},
                                           Step{"forward150", 0, 150, "320x240", true},
                                           Step{"newsize", 0, 6, "160x120", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
