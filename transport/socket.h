// PSOCKET: the one interface through which the engine talks to a peer,
// whatever carries the bytes.  The base class is the TCP transport; the
// reliable-UDP socket (PSOCKET_UDP, transport/rudp_socket.h) and the KCP
// socket derive from it and override every operation.
//
// Over TCP every peer message travels as one frame: a 16-bit big-endian
// length that counts itself, followed by the rest of the message.  The TCP
// socket never blocks: the descriptor is non-blocking and every readiness
// test waits zero time (poll, so any descriptor value works).
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

class PHOST;
struct RUDP_HOST;
struct RUDP_PEER;

// Transport results, shared by every transport.  Successful operations give
// 0 or a byte count.
enum : int {
    PSOCK_OK = 0,
    PSOCK_FAILED = -1,         // refused or failed; a send is offered again later
    PSOCK_NOMEM = -9,          // no memory (fatal to the caller)
    PSOCK_BODY_PARTIAL = -10,  // TCP frame body incomplete
    PSOCK_LENGTH_PARTIAL = -11,// TCP length word incomplete
    PSOCK_NOTHING = -12,       // nothing to read
    PSOCK_CLOSED = -13,        // the peer closed the link or is gone
    PSOCK_ERROR = -14,         // receive error or malformed frame
};
// The datagram transports' recv_msg gives 0 when the peer or conversation is
// gone; callers treat 0 like PSOCK_CLOSED.

// Protocol numbers reported by PSOCKET::protocol().
enum : int {
    PSOCK_PROTO_TCP = 6,
    PSOCK_PROTO_RUDP = 17,
    PSOCK_PROTO_KCP = 18,
};

// TCP receive states.
enum : int {
    PSOCK_RECV_IDLE = 0,
    PSOCK_RECV_LENGTH = -11,  // one byte of the length word is in
    PSOCK_RECV_BODY = -10,    // the body is being received
};

// The smallest frame: its length word alone.  Shorter length words are
// malformed (PSOCK_ERROR); readers of a message header check its length.
constexpr int PSOCK_MIN_FRAME = 2;
// send_gather flag (see there).
constexpr int PSOCK_SEND_URGENT = 0x100;
// The largest frame (the length word is 16 bits).
constexpr int PSOCK_MAX_FRAME = 65535;
// max_message and send_room of a TCP socket.
constexpr int PSOCK_TCP_MAX_MESSAGE = 1440;
// send_gather joins up to this many bytes without touching the heap.
constexpr int PSOCK_GATHER_STACK = 4096;

// One piece of a gathered send.
struct PSOCKET_PIECE {
    const void *data;
    int length;
};

class PSOCKET {
public:
    PSOCKET();
    PSOCKET(const PSOCKET &) = delete;
    PSOCKET &operator=(const PSOCKET &) = delete;

    // Releases what the socket owns (an incomplete body, a pending send).
    // Does not close the descriptor: close() does that.
    virtual ~PSOCKET();

    // TCP: creates a non-blocking IPv4 stream socket with SO_REUSEADDR; the
    // four arguments are ignored.  Datagram sockets attach to the host.
    // Returns this socket, or null on failure (nothing left open).
    virtual PSOCKET *open(PHOST *host, int family, int type, uint32_t conversation);
    virtual int bind(const sockaddr *addr, socklen_t len);
    virtual int listen(int backlog);
    // A new socket owned by the caller, or null when no connection waits.
    // addr/len may be null; *len is the caller's buffer size and is updated.
    virtual PSOCKET *accept(sockaddr *addr, socklen_t *len);
    // 0 when the connection is made or under way (then poll_connected each
    // turn), -1 on failure.
    virtual int connect(const sockaddr *addr, socklen_t len);
    // Connection set-up through a relay; TCP: -1.
    virtual int connect_via(const sockaddr *target, socklen_t target_len,
                            const sockaddr *relay, socklen_t relay_len);
    virtual int close();
    virtual int peer_address(sockaddr *addr, socklen_t *len);
    virtual int local_address(sockaddr *addr, socklen_t *len);
    // This side's address as the remote side reported it; TCP: -1.
    virtual int observed_address(sockaddr *addr, socklen_t *len);
    virtual int shutdown(int how);
    // 1 a message may be sent now, 0 not now, -1 the link is broken.
    virtual int can_write();
    // 1 something waits, 0 nothing, -1 error.
    virtual int can_read();
    // Unframed send; bytes taken or -1.
    virtual int send_raw(const void *data, int len, int flags);
    // Sends one whole frame whose first two bytes already hold its length in
    // big-endian order.  The length when the message went out; 0 or -1 when
    // it did not and must be offered again; -13 the peer is gone (datagram
    // transports); -9 no memory (the link must be closed).
    virtual int send_msg(const void *msg, int len, int flags);
    // As send_msg for the concatenation of the pieces.  PSOCK_SEND_URGENT
    // in flags: what only this uplink can give (a station's first copy of a
    // fresh block); the reliable-UDP transport sends it ahead of its other
    // connections' data under the shared sending limit, the others ignore it.
    virtual int send_gather(const PSOCKET_PIECE *pieces, int count, int flags);
    // TCP only: sends a run of whole frames (each led by its length word)
    // in one system call where the kernel takes them.  The bytes up to the
    // end of the last frame the kernel took any of: a tail of that frame
    // waits as the pending tail, as in send_msg, and the frames after it
    // were not sent.  0 when nothing was taken (a pending tail still going
    // out, a full buffer or an error; can_write tells a broken link), -1
    // when the run is not whole frames, -9 no memory.  Runs are offered to
    // TCP sockets only (virtual for test doubles); the datagram sockets take
    // one message a send.
    virtual int send_frames(const void *data, int len);
    // The frame length (> 0) with a new malloc'd buffer stored in *msg (the
    // caller frees it with free()); its first two bytes hold the length in
    // host byte order.  Or one of the receive codes (-9..-14), or 0 from the
    // datagram transports when the peer is gone.
    virtual int recv_msg(uint8_t **msg);
    // Whether a receive may find something now, cheaper than can_read right
    // after a TCP receive: that receive's hint, used once (1 it got all it
    // asked for, so more may wait; 0 it found the kernel's queue empty);
    // otherwise can_read.
    int may_have_input();
    // TCP: bytes received ahead of the frame in progress and not yet taken
    // (see receive); the kernel's queue may be empty while they wait.
    bool has_read_ahead() const { return ahead_pos < ahead_len; }
    // 1 connected, 0 still connecting, -1 failed.
    virtual int poll_connected();
    // Unframed receive: bytes received, 0 at end of stream, -1 on error.
    virtual int recv_raw(void *buf, int size, int flags);
    virtual int protocol();
    // A diagnostic word printed in hexadecimal by the console; TCP: 0.
    virtual uint32_t link_status();
    // The descriptor that the run loop may wait on (-1 when none).
    virtual int descriptor();
    // Lets the transport make progress for up to ms milliseconds (TCP sleeps).
    virtual void wait(int ms);
    virtual void sleep_us(long long us);
    // The largest message one send carries, and the bytes that may be sent
    // now.  The engine sizes block messages by the smaller of the two.
    virtual int max_message();
    virtual int send_room();

    // Fields (subclasses add their own behind these).
    int fd = -1;                    // operating-system socket; -1 none
    PHOST *host = nullptr;          // reliable-UDP / KCP carrier; null for TCP
    RUDP_HOST *rudp_host = nullptr; // the carrier's protocol engine; null for TCP
    RUDP_PEER *peer = nullptr;      // remote reliable-UDP peer; null for TCP and listeners
    int proto = PSOCK_PROTO_TCP;
    int recv_state = PSOCK_RECV_IDLE;
    uint8_t len_buf[2] = {0, 0};
    int received = 0;               // bytes of the frame in progress, length word included
    uint8_t *pending = nullptr;     // unsent tail of the last message (heap)
    int pending_len = 0;
    int pending_sent = 0;
    uint8_t *body = nullptr;        // frame being received (state -10)
    int body_len = 0;

    int input_hint = -1;            // see may_have_input; -1 none
    // Read-ahead of a TCP socket: one receive takes what the kernel holds,
    // up to kReadAhead bytes, and the frames are cut from it.
    static constexpr int kReadAhead = 32768;
    uint8_t *ahead = nullptr;       // heap, made at the first receive
    int ahead_pos = 0;              // next byte not taken
    int ahead_len = 0;              // bytes held
    int ahead_more = 0;             // 1 when the receive that filled it got all it asked for

protected:
    // Up to want bytes of the stream (recv_some's results), noting the
    // hint: from the read-ahead while it holds bytes, else from one receive
    // call, into the read-ahead when want is smaller than it.
    int receive(uint8_t *into, int want);
    // Flushes as much of the pending tail as the kernel takes.
    void flush_pending();
    // Hands the completed body to the caller; the frame length.
    int complete_frame(uint8_t **msg);
};

// Zero-time readiness tests of one descriptor (poll; any descriptor value).
// 1 ready, 0 not ready, -1 error.
int psock_fd_readable(int fd);
int psock_fd_writable(int fd);
