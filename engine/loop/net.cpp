/*
 * Holds blocking IPv4 lookups, local address queries, a socket read that waits for a full count,
 * and a line reader for standard input. The line reader keeps state between calls: bytes go into
 * one pending buffer, complete lines are taken from its front, and a discard flag carries over
 * while an overlong line is skipped. That state has no lock, so its functions belong on one
 * thread. Addresses and ports are handed out in network byte order.
 */
#include "engine/loop/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/settings.h"
#include "base/url.h"

namespace {

// Names under the reserved .invalid domain never resolve (no query is sent).
bool host_is_invalid_tld(const char* host)
{
    size_t n = std::strlen(host);
    while (n > 0 && host[n - 1] == '.')
        n--;
    static const char kTld[] = ".invalid";
    const size_t t = sizeof kTld - 1;
    // Trailing dots are already cut, so "x.invalid." matches as well. The bare name "invalid" is
    // compared without the leading dot, while "notinvalid" fails because the dot is part of the
    // suffix.
    if (n == t - 1)
        return strncasecmp(host, kTld + 1, t - 1) == 0;
    return n >= t && strncasecmp(host + n - t, kTld, t) == 0;
}

}  // namespace


int net_resolve_ipv4(const char* host, uint32_t* out, int max)
{
    if (!host || !*host || max <= 0 || host_is_invalid_tld(host))
        return 0;
    if (max > 8)
        max = 8;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may list the same address once per type and use up the
    // few places in out.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return 0;
    int n = 0;
    for (addrinfo* a = res; a && n < max; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr)
            continue;
        out[n++] = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    }
    freeaddrinfo(res);
    return n;
}

int net_resolve_first(const char* host, uint32_t* ip)
{
    uint32_t a[8];
    if (net_resolve_ipv4(host, a, 8) <= 0)
        return 0;
    *ip = a[0];
    return 1;
}

// Answers 1 for a dotted IPv4 host and also for a URL that does not parse. A parsed URL with no
// host, or with a name as host, gives 0.
int url_host_is_ip(const char* url)
{
    PURL u{};
    if (url_parse(url, &u) != 0)
        return 1;
    in_addr a{};
    const int numeric = u.host && inet_pton(AF_INET, u.host, &a) == 1;
    url_free(&u);
    return numeric ? 1 : 0;
}

// Connecting a UDP socket sends no packet; it only makes the kernel choose a route and with it the
// source address, which is then read back. Both outputs are written only on success.
int net_local_ipv4(uint32_t* ip, uint16_t* port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(62384);
    int r = -1;
    if (inet_pton(AF_INET, SETTINGS_LOCAL_PROBE_ADDRESS, &a.sin_addr) == 1 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        uint16_t p;
        r = sock_local_address(fd, ip, &p) == 0 ? 0 : -1;
        if (r == 0)
            *port = p;
    }
    ::close(fd);
    return r;
}

int sock_local_address(int fd, uint32_t* ip, uint16_t* port)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -3;
    *ip = a.sin_addr.s_addr;
    *port = a.sin_port;
    return 0;
}

// Returns n, or fewer bytes when the peer closed first. On failure the result is -1 for poll, -2
// for a timeout and -3 for recv, and the count of bytes already stored is lost. The 60 seconds
// apply to each wait, so a peer that sends slowly can hold the call much longer.
int sock_recv_exact(int fd, void* buffer, int n)
{
    if (n <= 0)
        return n;
    auto* p = static_cast<uint8_t*>(buffer);
    int got = 0;
    while (got < n) {
        pollfd pf{fd, POLLIN, 0};
        int w;
        do {
            w = ::poll(&pf, 1, 60000);
        } while (w < 0 && errno == EINTR);
        if (w < 0)
            return -1;
        if (w == 0)
            return -2;
        ssize_t r;
        do {
            r = ::recv(fd, p + got, size_t(n - got), 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            // Readiness can prove false by the time recv runs, so this goes back to poll.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            log_printf("V1", "strerror: %s %d\n", std::strerror(errno), int(r));
            return -3;
        }
        if (r == 0)
            break;
        got += int(r);
    }
    return got;
}

namespace {

// Bytes read from standard input that do not yet end a line.
char g_stdin_pending[256];
size_t g_stdin_pending_len = 0;
bool g_stdin_discarding = false;  // inside an overlong line: drop up to its newline
bool g_stdin_eof = false;         // a read found the end (not at a terminal)

// Moves one complete line (newline included) out of the pending bytes.
int take_stdin_line(char* buffer, int size)
{
    void* nl = std::memchr(g_stdin_pending, '\n', g_stdin_pending_len);
    if (!nl)
        return 0;
    const size_t line = size_t(static_cast<char*>(nl) - g_stdin_pending) + 1;
    // A line too long for the caller is cut but still removed whole, so its tail is not taken for
    // another command: with size 10, a 20-byte line returns 9 bytes and removes 20.
    const size_t copy = std::min(line, size_t(size - 1));
    std::memcpy(buffer, g_stdin_pending, copy);
    buffer[copy] = '\0';
    std::memmove(g_stdin_pending, g_stdin_pending + line, g_stdin_pending_len - line);
    g_stdin_pending_len -= line;
    return int(copy);
}

}  // namespace

bool cmd_stdin_at_eof() { return g_stdin_eof; }

bool cmd_stdin_line_waiting() { return std::memchr(g_stdin_pending, '\n', g_stdin_pending_len) != nullptr; }

// Never waits for input: returns the length of one line, 0 when no complete line is there, or a
// negative value when poll or read fails.
int cmd_read_stdin(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    buffer[0] = '\0';
    if (size == 1)
        return 0;
    // A line already waiting (several arrived in one read) comes first.
    if (int n = take_stdin_line(buffer, size); n > 0)
        return n;
    pollfd pf{0, POLLIN, 0};
    const int w = ::poll(&pf, 1, 0);
    if (w < 0)
        return errno == EINTR ? 0 : -1;
    if (w == 0 || !(pf.revents & (POLLIN | POLLHUP | POLLERR)))
        return 0;
    // At this point the pending bytes hold no newline and number fewer than 255, because a full
    // buffer is emptied below. So room is at least 1, and a read of 0 bytes really means end of
    // input.
    const size_t room = sizeof g_stdin_pending - 1 - g_stdin_pending_len;
    const ssize_t r = ::read(0, g_stdin_pending + g_stdin_pending_len, std::min<size_t>(room, 255));
    if (r < 0)
        return errno == EINTR || errno == EAGAIN ? 0 : -2;
    if (r == 0) {
        // A terminal may give more after an end of file; a pipe or file not.
        if (!::isatty(0))
            g_stdin_eof = true;
        return 0;
    }
    g_stdin_pending_len += size_t(r);
    // Still inside an overlong line: everything up to its newline goes, and bytes after it are
    // kept as the start of the next line.
    if (g_stdin_discarding) {
        void* nl = std::memchr(g_stdin_pending, '\n', g_stdin_pending_len);
        if (!nl) {
            g_stdin_pending_len = 0;
            return 0;
        }
        const size_t cut = size_t(static_cast<char*>(nl) - g_stdin_pending) + 1;
        std::memmove(g_stdin_pending, g_stdin_pending + cut, g_stdin_pending_len - cut);
        g_stdin_pending_len -= cut;
        g_stdin_discarding = false;
    }
    const int n = take_stdin_line(buffer, size);
    // A partial line that fills the whole buffer can never complete: drop it
    // and the rest of it up to its newline.
    if (n == 0 && g_stdin_pending_len >= sizeof g_stdin_pending - 1) {
        g_stdin_pending_len = 0;
        g_stdin_discarding = true;
    }
    return n;
}

void net_guard_std_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open returns the lowest free number. Lower descriptors were filled in earlier rounds, so
        // n is normally fd itself, and dup2 covers the other case.
        const int n = ::open("/dev/null", O_RDWR);
        if (n >= 0 && n != fd) {
            ::dup2(n, fd);
            ::close(n);
        }
    }
}
