// Test streams made on the fly with Debian's ffmpeg, and small helpers to run
// ffmpeg/ffprobe and read their output. Files live in one temporary directory
// per test process and are made once per name.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace media_fixture {

inline const std::string& work_dir() {
    static const std::string dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vesko-media-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        const char* d = mkdtemp(buf.data());
        std::string s = d ? d : std::filesystem::temp_directory_path().string();
        // Removed at exit (the directory belongs to this process only).
        static struct Cleanup {
            std::string path;
            ~Cleanup() {
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        } cleanup{s};
        return s;
    }();
    return dir;
}

inline bool have_tool(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs a shell command; true on exit status 0.
inline bool run(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Standard output of a shell command.
inline std::string capture(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Where made streams are kept between test processes (each test runs in a
// process of its own): the build tree when known, else the scratch directory.
inline std::string cache_dir() {
#ifdef VESKO_BIN_DIR
    static const std::string dir = [] {
        std::string d = std::string(VESKO_BIN_DIR) + "/../test-media";
        std::error_code ec;
        std::filesystem::create_directories(d, ec);
        return ec ? work_dir() : d;
    }();
    return dir;
#else
    return work_dir();
#endif
}

// Makes (once) the file `name` with
//   ffmpeg -hide_banner -loglevel error -y <args> <path>
// and returns its path, or "" when ffmpeg failed. The file is kept under a
// name that includes a hash of the arguments, made under a temporary name
// and renamed, so that parallel test processes share it safely.
inline std::string make(const std::string& name, const std::string& args) {
    static std::mutex mu;
    static std::map<std::string, std::string> made;
    std::lock_guard<std::mutex> lock(mu);
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    const std::string file = std::to_string(std::hash<std::string>{}(args) % 1000000007u) + "-" + name;
    const std::string path = cache_dir() + "/" + file;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        // The name keeps its extension last: ffmpeg picks the format by it unless args give -f.
        const std::string tmp = cache_dir() + "/tmp" + std::to_string(getpid()) + "-" + file;
        const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " '" + tmp + "'";
        if (!run(cmd)) {
            std::filesystem::remove(tmp, ec);
            made[name] = "";
            return "";
        }
        std::filesystem::rename(tmp, path, ec);
        if (ec) return made[name] = "";
    }
    made[name] = path;
    return path;
}

// The usual test sources: 320x240 test picture at 25 fps and a 440 Hz tone.
inline std::string video_src(int seconds, int rate = 25) {
    return "-f lavfi -i testsrc=size=320x240:rate=" + std::to_string(rate) + ":duration=" +
           std::to_string(seconds) + " ";
}
inline std::string audio_src(int seconds, int sample_rate = 48000) {
    return "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(sample_rate) +
           ":duration=" + std::to_string(seconds) + " ";
}

// H.264 + AAC in MPEG-TS with a keyframe every `gop` frames.
inline std::string h264_aac_ts(const std::string& name, int seconds, int gop = 50) {
    return make(name, video_src(seconds) + audio_src(seconds) +
                          "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g " + std::to_string(gop) +
                          " -c:a aac -b:a 64k -f mpegts");
}

}  // namespace media_fixture

#define SKIP_WITHOUT_FFMPEG()                                                        \
    do {                                                                             \
        if (!media_fixture::have_tool("ffmpeg") || !media_fixture::have_tool("ffprobe")) \
            GTEST_SKIP() << "ffmpeg/ffprobe not installed";                          \
    } while (0)
