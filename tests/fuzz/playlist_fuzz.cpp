// The station's file sources as they run: a playlist (its lines, labels,
// quoted fields and comments) or a single file, each entry typed by its name
// or its first bytes and read by the ASF, RealMedia or MPEG-audio loader at
// the pace of the stream header it was given. The files live in a directory
// of this process's own; the playlist may name anything, and names of no
// known kind are skipped. The clock steps far at every reading (no pace or
// wait is slept out); the clock hook plays the run loop's part, taking each
// file's header as captured once bytes are queued, and raises the quit flag
// after a bounded number of readings (a repeated playlist ends).
//
// Input: one byte (bit 0: repeat; bit 1: play "a" as a single file, else the
// playlist "list.zql"; bits 2-4: the stream header's type), a big-endian u32
// bit rate, then big-endian u16 lengths each followed by that many bytes:
// the stream header, the playlist, and the files "a", "b.mp3" and "c.rm".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "station/file_source.h"
#include "tests/fuzz/station_fuzz.h"

namespace {

using namespace station_fuzz;

constexpr int kReadingsMax = 400;
PCHANNEL* g_channel = nullptr;
int g_readings = 0;
int g_home = -1;   // the directory of the files, the current one while an input plays
int g_start = -1;  // the directory the fuzzer runs in

void write_file(const char* name, const uint8_t* bytes, size_t n) {
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (n && write(fd, bytes, n) != ssize_t(n))) abort();
    close(fd);
}

// The run loop's part: a queued first piece counts as the captured header.
void run_loop_part() {
    PCHANNEL* ch = g_channel;
    if (!ch) return;
    if (ch->recapture_header == 1 && ch->input_queue.length > 0) ch->recapture_header = 0;
    if (++g_readings > kReadingsMax) ch->quit = 1;
}

struct Reader {
    const uint8_t* p;
    size_t left;
    size_t field(const uint8_t** out) {
        size_t n = 0;
        if (left >= 2) {
            n = std::min(size_t(p[0]) << 8 | p[1], left - 2);
            p += 2;
            left -= 2;
        }
        *out = p;
        p += n;
        left -= n;
        return n;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint32_t kTypes[] = {kStreamAsf1, kStreamAsf2, kStreamRm1, kStreamRm2,
                                      kStreamOther, kStreamTs, kStreamPs, kStreamOther};
    static const bool ready = [] {
        setup();
        on_reading = run_loop_part;
        char dir[] = "/tmp/vesko-fuzz-playlist-XXXXXX";
        g_start = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (g_start < 0 || !mkdtemp(dir)) abort();
        g_home = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (g_home < 0) abort();
        return true;
    }();
    (void)ready;
    if (size < 5) return 0;
    const uint8_t mode = data[0];
    const uint32_t bps = uint32_t(data[1]) << 24 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 8 | data[4];
    if (fchdir(g_home) != 0) abort();
    Reader in{data + 5, size - 5};
    const uint8_t* header;
    const size_t header_len = in.field(&header);
    const uint8_t* bytes;
    size_t n = in.field(&bytes);
    write_file("list.zql", bytes, n);
    n = in.field(&bytes);
    write_file("a", bytes, n);
    n = in.field(&bytes);
    write_file("b.mp3", bytes, n);
    n = in.field(&bytes);
    write_file("c.rm", bytes, n);

    PCHANNEL* ch = new_station(kEncapZ288);
    ch->stream.stream_info_type = kTypes[mode >> 2 & 7];
    ch->stream.bps = bps;
    if (header_len) {
        ch->stream.header = static_cast<uint8_t*>(malloc(header_len));
        memcpy(ch->stream.header, header, header_len);
        ch->stream.header_length = uint32_t(header_len);
    }
    ch->stream_ptr = &ch->stream;
    g_channel = ch;
    g_readings = 0;
    step_ms = kLongStep;
    src_load_source_file(ch, (mode & 2) ? "a" : "list.zql", mode & 1);
    step_ms = 0;
    g_channel = nullptr;
    free_station(ch);
    if (fchdir(g_start) != 0) abort();
    return 0;
}
