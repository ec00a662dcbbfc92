// TCP transport: the base PSOCKET.
#include "transport/socket.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Tests one descriptor without waiting (timeout 0), repeating the call when a signal interrupts
// it. Returns -1 on failure, otherwise poll's count: 0 when nothing is ready, 1 when revents has
// something set.
int poll_one(int fd, short events, short *revents)
{
    // poll skips a negative descriptor and reports nothing ready, so a closed socket would look
    // merely idle without this test.
    if (fd < 0)
        return -1;
    pollfd p{fd, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    *revents = p.revents;
    return r;
}

bool set_nonblocking(int fd)
{
    // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would drop the others.
    int fl = fcntl(fd, F_GETFL, 0);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

void sleep_for(long long us)
{
    if (us <= 0)
        return;
    // 1,500,000 µs becomes 1 s and 500,000,000 ns; the nanosecond part stays below one second, as
    // nanosleep demands.
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
    // nanosleep writes the time left back into ts, so a sleep cut short by a signal goes on with
    // the remainder instead of starting over.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

// One send call; the bytes the kernel took, 0 when it would block, -1 error.
int send_some(int fd, const void *data, int len)
{
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error; without it SIGPIPE would
        // end the process by default.
        n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return static_cast<int>(n);
}

// One receive call: bytes, 0 orderly close, -1 error, -2 would block.
int recv_some(int fd, void *buf, int len)
{
    ssize_t n;
    do {
        n = ::recv(fd, buf, static_cast<size_t>(len), 0);
    } while (n < 0 && errno == EINTR);
    // Would-block needs a value of its own here, since 0 already means that the peer closed its
    // side.
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
    return static_cast<int>(n);
}

} // namespace

int psock_fd_readable(int fd)
{
    short rev = 0;
    int r = poll_one(fd, POLLIN, &rev);
    if (r < 0 || (rev & POLLNVAL))
        return -1;
    // A hang-up or an error is readable: the receive reports it.
    return (rev & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

int psock_fd_writable(int fd)
{
    short rev = 0;
    int r = poll_one(fd, POLLOUT, &rev);
    // Errors are tested before POLLOUT because a broken connection can report both; the caller
    // then gets -1 and not a writable socket.
    if (r < 0 || (rev & (POLLNVAL | POLLERR | POLLHUP)))
        return -1;
    return (rev & POLLOUT) ? 1 : 0;
}

// A link's messages are small and timely (maps, requests, a block's last
// piece): none may wait for the acknowledgement of the one before it, which
// a peer that answers requests holds back some 40 ms. The send pump already
// gathers what is ready into one call.
static void no_delay(int s)
{
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

PSOCKET::PSOCKET() = default;

PSOCKET::~PSOCKET()
{
    std::free(body);
    std::free(pending);
    std::free(ahead);
}

// Makes the object ready for a new connection: the old descriptor is closed first, and fd takes
// the new one only once it is non-blocking, so a failure leaves fd at -1.
PSOCKET *PSOCKET::open(PHOST *, int, int, uint32_t)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return nullptr;
    int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 || !set_nonblocking(s)) {
        ::close(s);
        return nullptr;
    }
    no_delay(s);
    fd = s;
    peer = nullptr;
    // Half a frame, received or still to be sent, belongs to the old stream; carried over, it
    // would shift the frame boundaries of the new one.
    recv_state = PSOCK_RECV_IDLE;
    std::free(body);
    body = nullptr;
    body_len = 0;
    received = 0;
    std::free(pending);
    pending = nullptr;
    pending_len = pending_sent = 0;
    return this;
}

int PSOCKET::bind(const sockaddr *addr, socklen_t len)
{
    return (fd >= 0 && addr && ::bind(fd, addr, len) == 0) ? 0 : -1;
}

int PSOCKET::listen(int backlog)
{
    return (fd >= 0 && ::listen(fd, backlog) == 0) ? 0 : -1;
}

PSOCKET *PSOCKET::accept(sockaddr *addr, socklen_t *len)
{
    // Tested first so that an idle listener costs one poll and gives nullptr, the same answer as a
    // failed accept.
    if (can_read() != 1)
        return nullptr;
    int s;
    do {
        // The accepted socket does not inherit O_NONBLOCK from the listener on Linux, so both
        // flags are asked for here. The caller owns the new PSOCKET.
        s = ::accept4(fd, addr, len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0)
        return nullptr;
    no_delay(s);
    auto *ns = new PSOCKET();
    ns->fd = s;
    return ns;
}

int PSOCKET::connect(const sockaddr *addr, socklen_t len)
{
    if (fd < 0 || !addr)
        return -1;
    int r;
    do {
        r = ::connect(fd, addr, len);
    } while (r < 0 && errno == EINTR);
    // On a non-blocking socket the handshake normally goes on after the call, so 0 means started,
    // not connected; poll_connected tells how it ended.
    return (r == 0 || errno == EINPROGRESS) ? 0 : -1;
}

int PSOCKET::connect_via(const sockaddr *, socklen_t, const sockaddr *, socklen_t) { return -1; }

int PSOCKET::close()
{
    // What was read ahead belongs to this connection only.
    ahead_pos = ahead_len = 0;
    if (fd < 0)
        return 0;
    int r = ::close(fd);
    // Cleared even when close reports an error: the number may already belong to another
    // descriptor, and a second close would hit that one.
    fd = -1;
    return r == 0 ? 0 : -1;
}

int PSOCKET::peer_address(sockaddr *addr, socklen_t *len)
{
    return (fd >= 0 && addr && len && ::getpeername(fd, addr, len) == 0) ? 0 : -1;
}

int PSOCKET::local_address(sockaddr *addr, socklen_t *len)
{
    return (fd >= 0 && addr && len && ::getsockname(fd, addr, len) == 0) ? 0 : -1;
}

int PSOCKET::observed_address(sockaddr *, socklen_t *) { return -1; }

int PSOCKET::shutdown(int how)
{
    return (fd >= 0 && ::shutdown(fd, how) == 0) ? 0 : -1;
}

int PSOCKET::can_write() { return psock_fd_writable(fd); }

// Bytes already read ahead have left the kernel, so poll alone would report nothing to read while
// a frame sits in the buffer.
int PSOCKET::can_read() { return has_read_ahead() ? 1 : psock_fd_readable(fd); }

// Goes straight to the kernel, past any pending tail, so it must not be used while half a frame
// waits. Would-block is also -1 here, with errno left to tell it apart.
int PSOCKET::send_raw(const void *data, int len, int flags)
{
    if (fd < 0 || len < 0 || (len > 0 && !data))
        return -1;
    ssize_t n;
    do {
        n = ::send(fd, data, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

// Sends what it can of the tail in one call. The buffer is freed only when all of it has left;
// after a partial, blocked or failed send, pending stays set, which is how callers see that the
// tail still waits.
void PSOCKET::flush_pending()
{
    if (!pending)
        return;
    int n = send_some(fd, pending + pending_sent, pending_len - pending_sent);
    if (n > 0)
        pending_sent += n;
    if (pending_sent >= pending_len) {
        std::free(pending);
        pending = nullptr;
        pending_len = pending_sent = 0;
    }
}

// Returning len means the message is taken over whole, not that all of it has left. With len 1000
// and 600 bytes accepted by the kernel, the other 400 are copied to pending and 1000 is returned;
// the caller must not send them again. 0 means the socket is not writable now.
int PSOCKET::send_msg(const void *msg, int len, int)
{
    if (!msg || len <= 0)
        return -1;
    int w = can_write();
    if (w <= 0)
        return w;
    if (pending) {
        // The tail of the last message goes first; this one waits.
        flush_pending();
        return -1;
    }
    int n = send_some(fd, msg, len);
    if (n <= 0)
        return -1;
    if (n < len) {
        int tail = len - n;
        pending = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(tail)));
        if (!pending) {
            // Half a frame is on the wire: the stream cannot go on.
            return PSOCK_NOMEM;
        }
        std::memcpy(pending, static_cast<const uint8_t *>(msg) + n, static_cast<size_t>(tail));
        pending_len = tail;
        pending_sent = 0;
    }
    return len;
}

int PSOCKET::send_gather(const PSOCKET_PIECE *pieces, int count, int flags)
{
    if (!pieces || count <= 0)
        return -1;
    // Summed in 64 bits so that many large lengths cannot overflow before the limit is tested.
    long long total = 0;
    for (int i = 0; i < count; i++) {
        if (pieces[i].length < 0 || (pieces[i].length > 0 && !pieces[i].data))
            return -1;
        total += pieces[i].length;
    }
    if (total <= 0 || total > PSOCK_MAX_FRAME)
        return -1;
    uint8_t local[PSOCK_GATHER_STACK];
    uint8_t *buf = local;
    if (total > PSOCK_GATHER_STACK) {
        buf = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(total)));
        if (!buf)
            return -1;
    }
    size_t off = 0;
    for (int i = 0; i < count; i++) {
        if (pieces[i].length > 0)
            std::memcpy(buf + off, pieces[i].data, static_cast<size_t>(pieces[i].length));
        off += static_cast<size_t>(pieces[i].length);
    }
    // One contiguous buffer lets send_msg treat the pieces as a single message with a single tail.
    // It copies any tail it keeps, so the buffer can be freed right after.
    int r = send_msg(buf, static_cast<int>(total), flags & ~PSOCK_SEND_URGENT);
    if (buf != local)
        std::free(buf);
    return r;
}

// Sends a run of whole frames in one call and returns how many bytes it took over, always ending
// at a frame boundary. With frames of 100 and 200 bytes and 150 accepted, the last 150 go to
// pending and 300 is returned; with exactly 100 accepted it returns 100 and the caller offers the
// second frame again. 0 means nothing was taken.
int PSOCKET::send_frames(const void *data, int len)
{
    const auto *run = static_cast<const uint8_t *>(data);
    if (!run || len <= 0)
        return -1;
    // The whole run is checked before any byte leaves: each length must reach the minimum and fit
    // in what remains. A lone last byte fails too, its missing second half being read as 0.
    for (int at = 0; at < len;) {
        const int frame = (run[at] << 8) | (at + 1 < len ? run[at + 1] : 0);
        if (frame < PSOCK_MIN_FRAME || frame > len - at)
            return -1;
        at += frame;
    }
    if (pending) {
        flush_pending();
        // New frames must not overtake the tail, which would put them inside an unfinished frame.
        if (pending)
            return 0;
    }
    const int n = send_some(fd, run, len);
    if (n <= 0)
        return 0;
    // The end of the frame the kernel stopped in.
    int end = 0;
    while (end < n)
        end += (run[end] << 8) | run[end + 1];
    if (end > n) {
        const int tail = end - n;
        pending = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(tail)));
        if (!pending)
            return PSOCK_NOMEM;  // half a frame is on the wire
        std::memcpy(pending, run + n, static_cast<size_t>(tail));
        pending_len = tail;
        pending_sent = 0;
    }
    return end;
}

// Serves small requests from the read-ahead buffer and large ones, or any when that buffer cannot
// be allocated, straight into the caller's memory. May return less than want; results are those of
// recv_some.
int PSOCKET::receive(uint8_t *into, int want)
{
    // Frames are a length word and a body, each asked for apart: without
    // the read-ahead a stream of small frames costs two receive calls a
    // frame.
    if (ahead_pos == ahead_len && want < kReadAhead) {
        if (!ahead)
            ahead = static_cast<uint8_t *>(std::malloc(kReadAhead));
        if (ahead) {
            const int n = recv_some(fd, ahead, kReadAhead);
            if (n <= 0) {
                // Close and error set the hint to 1 so that the caller comes back and receives
                // them; only would-block means no input.
                input_hint = n == -2 ? 0 : 1;
                return n;
            }
            ahead_pos = 0;
            ahead_len = n;
            // A receive that got less than it asked for emptied the kernel's queue.
            ahead_more = n < kReadAhead ? 0 : 1;
        }
    }
    if (ahead_pos < ahead_len) {
        const int n = std::min(want, ahead_len - ahead_pos);
        std::memcpy(into, ahead + ahead_pos, static_cast<size_t>(n));
        ahead_pos += n;
        if (ahead_pos == ahead_len)
            ahead_pos = ahead_len = 0;
        input_hint = ahead_pos < ahead_len ? 1 : ahead_more;
        return n;
    }
    const int n = recv_some(fd, into, want);
    // A receive that got less than it asked for emptied the kernel's queue.
    input_hint = n == -2 || (n > 0 && n < want) ? 0 : 1;
    return n;
}

// The hint of the last receive is good for one answer and spares a poll; it is then dropped, so
// that data arriving later is found by can_read.
int PSOCKET::may_have_input()
{
    const int hint = input_hint;
    input_hint = -1;
    if (has_read_ahead())
        return 1;
    return hint >= 0 ? hint : can_read();
}

// Each call makes at most one step, so the caller repeats it until a frame length or PSOCK_NOTHING
// comes back. received counts the length word too: it is 2 when the body starts, and body +
// received is always the next free byte.
int PSOCKET::recv_msg(uint8_t **msg)
{
    // No readiness test first: a receive that would block is nothing to
    // read (in any state), and a close or an error shows the same way.
    if (fd < 0)
        return PSOCK_ERROR;
    if (recv_state == PSOCK_RECV_IDLE || recv_state == PSOCK_RECV_LENGTH) {
        if (recv_state == PSOCK_RECV_IDLE)
            received = 0;
        int n = receive(len_buf + received, 2 - received);
        if (n == -2)
            return PSOCK_NOTHING;
        if (n < 0)
            return PSOCK_ERROR;
        if (n == 0)
            return PSOCK_CLOSED;
        received += n;
        if (received < 2) {
            recv_state = PSOCK_RECV_LENGTH;
            return PSOCK_LENGTH_PARTIAL;
        }
        // The length is big-endian and includes its own two bytes: 0x01 0x2C is a frame of 300, of
        // which 298 are still to come.
        int L = (len_buf[0] << 8) | len_buf[1];
        if (L < PSOCK_MIN_FRAME) {
            recv_state = PSOCK_RECV_IDLE;
            received = 0;
            return PSOCK_ERROR;
        }
        body = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(L)));
        if (!body) {
            recv_state = PSOCK_RECV_IDLE;
            return PSOCK_NOMEM;
        }
        // The frame handed out starts with its length in host byte order, not as it came over the
        // wire.
        uint16_t host_len = static_cast<uint16_t>(L);
        std::memcpy(body, &host_len, 2);
        body_len = L;
        if (L == 2)
            return complete_frame(msg);
        recv_state = PSOCK_RECV_BODY;
        return PSOCK_BODY_PARTIAL;
    }

    // Body in progress.
    int n = receive(body + received, body_len - received);
    if (n == -2)
        return PSOCK_NOTHING;
    if (n < 0)
        return PSOCK_ERROR;
    if (n == 0)
        return PSOCK_CLOSED;
    received += n;
    if (received < body_len)
        return PSOCK_BODY_PARTIAL;
    return complete_frame(msg);
}

// Hands the buffer to the caller, who must free it with std::free; without a msg the frame is
// discarded. The state returns to idle, so the next bytes are read as a length word.
int PSOCKET::complete_frame(uint8_t **msg)
{
    int L = body_len;
    if (msg)
        *msg = body;
    else
        std::free(body);
    body = nullptr;
    body_len = 0;
    received = 0;
    recv_state = PSOCK_RECV_IDLE;
    return L;
}

// Returns 1 when connected, 0 while the handshake runs, -1 when it failed.
int PSOCKET::poll_connected()
{
    if (fd < 0)
        return -1;
    short rev = 0;
    int r = poll_one(fd, POLLOUT, &rev);
    if (r < 0 || (rev & POLLNVAL))
        return -1;
    if (!(rev & (POLLOUT | POLLERR | POLLHUP)))
        return 0;
    // A failed connect also wakes the poll, so readiness alone proves nothing; SO_ERROR holds the
    // outcome.
    int err = 0;
    socklen_t el = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0)
        return -1;
    return 1;
}

int PSOCKET::recv_raw(void *buf, int size, int flags)
{
    if (fd < 0 || !buf || size < 0)
        return -1;
    if (has_read_ahead()) {
        // Bytes read ahead come first.
        const int n = std::min(size, ahead_len - ahead_pos);
        std::memcpy(buf, ahead + ahead_pos, static_cast<size_t>(n));
        // A peek leaves the position alone, so the next read sees the same bytes.
        if (flags & MSG_PEEK)
            return n;
        ahead_pos += n;
        if (ahead_pos == ahead_len)
            ahead_pos = ahead_len = 0;
        return n;
    }
    ssize_t n;
    do {
        n = ::recv(fd, buf, static_cast<size_t>(size), flags);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int PSOCKET::protocol() { return PSOCK_PROTO_TCP; }

uint32_t PSOCKET::link_status() { return 0; }

int PSOCKET::descriptor() { return fd; }

// Widened before multiplying: in int, anything above 2,147,483 ms would overflow.
void PSOCKET::wait(int ms) { sleep_for(static_cast<long long>(ms) * 1000); }

void PSOCKET::sleep_us(long long us) { sleep_for(us); }

int PSOCKET::max_message() { return PSOCK_TCP_MAX_MESSAGE; }

// A fixed figure that ignores how full the kernel's buffer is; can_write tells whether a send can
// start.
int PSOCKET::send_room() { return PSOCK_TCP_MAX_MESSAGE; }
