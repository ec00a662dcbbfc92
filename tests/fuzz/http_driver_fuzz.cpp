// The station's HTTP pull readers as they run: the ts, ps and generic
// reader connect (each connection is a socket pair here, made by the
// connect hook), send their request, read the response head across the
// splits the input chooses, follow redirects, undo chunked coding or
// count a Content-Length, and append the stream to the input queue. When
// the input's connections are used up the next connect fails with the
// channel's quit flag set, and the reader returns. The clock steps 5 s at
// every reading and the idle limit is 1 s, so that no back-off is waited
// out, while the 10-s send deadline still holds for a request.
//
// Input: one byte (bits 0-1: the reader ts, ps or generic), then up to
// eight connections, each a big-endian u16 length, a piece size byte p (the
// server's bytes arrive in records of (p & 0x7f) + 1 bytes, 32 times as many
// with bit 7) and that many bytes.
//
// A single plain answer to the generic reader (2xx, no length, no coding)
// is checked against the bytes after its head: the reader appends exactly
// those. A redirect may name any host: the target runs in a network
// namespace of its own, where a name lookup reaches nobody.
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "station/http_response.h"
#include "station/http_source.h"
#include "tests/fuzz/station_fuzz.h"

namespace {

using namespace station_fuzz;

std::vector<Connection> g_connections;
size_t g_next = 0;
bool g_sent_all = true;  // every record of every connection made so far went out
int g_server = -1;  // the server's end of the current connection
PCHANNEL* g_channel = nullptr;

void close_server() {
    if (g_server >= 0) close(g_server);
    g_server = -1;
}

// The connect hook: the next connection's bytes wait in records on the
// server's end, which then ends its sending side (its receiving side takes
// the request).
int connect_pair(const PCHANNEL*, uint32_t, uint16_t) {
    close_server();
    if (g_next >= g_connections.size()) {
        g_channel->quit = 1;
        return -1;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) abort();
    if (!send_records(sv[1], g_connections[g_next++])) g_sent_all = false;
    g_server = sv[1];
    return sv[0];
}

// The body of a single plain answer as the generic reader must append it:
// the bytes after the head's first terminator ("\r\n\r\n" or "\n\n",
// whichever ends first, as a byte-by-byte read finds it), when the status
// line is HTTP/1.x 2xx and the head names neither a length nor a coding.
// false for any other answer, and for a head so long that a record may
// have been cut by the head reader's room.
bool plain_body(const Connection& c, std::string_view* body) {
    const std::string_view all(reinterpret_cast<const char*>(c.bytes), c.size);
    size_t end = 0;
    for (size_t i = 1; i < all.size() && !end; i++) {
        if (all[i] == '\n' && all[i - 1] == '\n') end = i + 1;
        if (i >= 3 && all.compare(i - 3, 4, "\r\n\r\n") == 0) end = i + 1;
    }
    if (end == 0 || end > kHttpHeadMax - 4096) return false;
    std::string head(all.substr(0, end));
    for (char& ch : head) ch = char(tolower(static_cast<unsigned char>(ch)));
    if (head.find("content-length") != std::string::npos || head.find("transfer-encoding") != std::string::npos)
        return false;
    if (head.size() < 13 || (head.compare(0, 9, "http/1.1 ") != 0 && head.compare(0, 9, "http/1.0 ") != 0) ||
        head[9] != '2')
        return false;
    *body = all.substr(end);
    return true;
}

// No traffic leaves the process's own network namespace. false (with a
// message) when none can be made: the target then skips every input.
bool isolate_network() {
    if (unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) return true;
    fprintf(stderr, "fuzz_http_driver: skipped, no network namespace of its own (needs root or user namespaces)\n");
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool isolated = [] {
        if (!isolate_network()) return false;
        setup();
        http_source_connect = connect_pair;
        return true;
    }();
    if (!isolated || size < 1) return 0;
    const int kind = data[0] & 3;
    // At most 4,096 bytes a record: the head reader's receive size.
    g_connections = read_connections(data + 1, size - 1, 32, 4096);
    g_next = 0;
    g_sent_all = true;
    PCHANNEL* ch = new_station(kind == 0 ? kEncapTs : kind == 1 ? kEncapPs : kEncapZ288);
    ch->source_idle_ms = 1000;
    g_channel = ch;
    step_ms = 5000;
    int r;
    if (kind == 0)
        r = zqso_connect_read_stream_ts(ch, "127.0.0.1", "8080", "live/a.ts");
    else if (kind == 1)
        r = zqso_read_stream_ts(ch, "127.0.0.1", "8080", "live/a.ps");
    else
        r = load_http_stream(ch, "127.0.0.1", "8080", "live/a.asf");
    if (r != 0 && r != -1) __builtin_trap();
    std::string_view body;
    if (kind >= 2 && g_connections.size() == 1 && g_sent_all && ch->input_queue.length > 0 &&
        plain_body(g_connections[0], &body) &&
        std::string_view(reinterpret_cast<const char*>(ch->input_queue.data), size_t(ch->input_queue.length)) != body)
        __builtin_trap();
    close_server();
    step_ms = 0;
    g_channel = nullptr;
    free_station(ch);
    return 0;
}
