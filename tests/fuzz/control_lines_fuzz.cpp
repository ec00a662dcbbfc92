// The client's command intake in "init" mode: lines on standard input and
// connections to the control socket, framed as they arrive, each command
// handed to the parser and answered. Standard input is a pipe here; the
// control socket listens on an abstract unix address of this process.
//
// Input: pieces, each a header byte h and a length byte (plus 256 with bit 2
// of h); bit 0 of h sends the piece to a new control connection (bit 1 then
// also closes the sending side), else to standard input.
#include <fcntl.h>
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

#include "base/log.h"
#include "client/vesko_impl.h"

namespace {

int g_stdin_write = -1;
sockaddr_un g_addr{};
socklen_t g_addr_len = 0;

void setup_once() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0 || dup2(p[0], 0) != 0) abort();
    close(p[0]);
    g_stdin_write = p[1];
    fcntl(g_stdin_write, F_SETFL, O_NONBLOCK);
    g_addr.sun_family = AF_UNIX;
    const int n = snprintf(g_addr.sun_path + 1, sizeof g_addr.sun_path - 1, "vesko-fuzz-control-%d", int(getpid()));
    g_addr_len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(n));
}

int listen_control() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&g_addr), g_addr_len) != 0 || listen(fd, 64) != 0) abort();
    return fd;
}

void check(int r, bool socket) {
    if (r == 0 || r == 1) return;
    if (socket && (r == -1 || r == -2)) return;
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (setup_once(), true);
    (void)ready;
    log_quiet = 1;
    static CVeskoImpl impl;
    impl.mode = 1;
    impl.run_state = int(size % 4);
    impl.pending_address.clear();
    impl.control_fd = listen_control();
    std::vector<int> clients;
    size_t at = 0;
    while (at + 2 <= size && clients.size() < 24) {
        const uint8_t h = data[at];
        size_t n = data[at + 1] + ((h & 4) ? 256u : 0u);
        at += 2;
        n = std::min(n, size - at);
        if (h & 1) {
            const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&g_addr), g_addr_len) != 0) abort();
            if (n && send(c, data + at, n, MSG_NOSIGNAL) != ssize_t(n)) abort();
            if (h & 2) shutdown(c, SHUT_WR);
            clients.push_back(c);
            check(impl.poll_control_socket(0), true);
        } else {
            if (n && write(g_stdin_write, data + at, n) != ssize_t(n)) abort();
            for (int i = 0; i < 8; i++) check(impl.poll_stdin(), false);
        }
        at += n;
    }
    // The rest of what waits: connections still pending, lines still queued.
    for (int i = 0; i < 32; i++) check(impl.poll_control_socket(0), true);
    // A partial line on standard input ends here, so that the next input
    // begins with a fresh line.
    if (write(g_stdin_write, "\n", 1) != 1) abort();
    for (int i = 0; i < 64 && impl.poll_stdin() != 0; i++) {
    }
    impl.close_control_socket();
    for (int c : clients) close(c);
    impl.quit_requested.store(0);
    return 0;
}
