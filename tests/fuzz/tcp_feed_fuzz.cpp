// The raw TCP push reader as it runs: it accepts the feeder's connections
// one after the other, appends what arrives, and after each disconnection
// resumes at the first ASF packet sent after the last one received. Here
// the listener is a unix-domain one (the listen hook) and every connection
// waits in its backlog with its bytes in records of the sizes the input
// chooses. Once the last connection has been read to its end and closed,
// the clock hook raises the channel's quit flag and a last connection wakes
// the accept wait, and the reader returns. No feeder is started. The first
// connection is not a resumption: the queue must begin with all its bytes.
//
// Input: up to eight connections, each a big-endian u16 length, a piece size
// byte p (records of (p & 0x7f) + 1 bytes, 64 times as many with bit 7) and
// that many bytes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "station/tcp_source.h"
#include "tests/fuzz/station_fuzz.h"

namespace {

using namespace station_fuzz;

std::vector<Connection> g_connections;
std::vector<int> g_clients;
sockaddr_un g_addr{};
socklen_t g_addr_len = 0;
PCHANNEL* g_channel = nullptr;
bool g_sent_all = true;

int connect_client() {
    const int c = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&g_addr), g_addr_len) != 0) abort();
    g_clients.push_back(c);
    return c;
}

// The listen hook: the listener, with every connection of the input queued.
int listen_unix(const char*, int32_t) {
    const int l = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&g_addr), g_addr_len) != 0 || listen(l, 16) != 0) abort();
    for (const Connection& c : g_connections)
        if (!send_records(connect_client(), c)) g_sent_all = false;
    return l;
}

// The clock hook: once the reader has closed the last connection, quit.
void quit_when_read() {
    if (!g_channel || g_channel->quit || g_clients.size() != g_connections.size()) return;
    pollfd p{g_clients.back(), POLLIN, 0};
    if (poll(&p, 1, 0) != 1 || !(p.revents & POLLHUP)) return;
    g_channel->quit = 1;
    connect_client();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        setup();
        tcp_source_listen = listen_unix;
        on_reading = quit_when_read;
        src_feeder_set_paths("/nonexistent/pid.sh", "/nonexistent");
        g_addr.sun_family = AF_UNIX;
        const int n = snprintf(g_addr.sun_path + 1, sizeof g_addr.sun_path - 1, "vesko-fuzz-feed-%d", int(getpid()));
        g_addr_len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(n));
        return true;
    }();
    (void)ready;
    // At most 8,192 bytes a record: the reader's receive size.
    g_connections = read_connections(data, size, 64, 8192);
    if (g_connections.empty()) return 0;
    PCHANNEL* ch = new_station(kEncapZ288);
    g_channel = ch;
    g_sent_all = true;
    if (zqso_read_stream(ch, "127.0.0.1", 9000) != 0) __builtin_trap();
    const Connection& first = g_connections.front();
    if (g_sent_all && (size_t(ch->input_queue.length) < first.size ||
                       (first.size && memcmp(ch->input_queue.data, first.bytes, first.size) != 0)))
        __builtin_trap();
    g_channel = nullptr;
    for (int c : g_clients) close(c);
    g_clients.clear();
    free_station(ch);
    return 0;
}
