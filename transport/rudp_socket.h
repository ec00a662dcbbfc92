// PHOST: the engine's owner of one reliable-UDP host (transport/rudp.h): it
// opens and binds it, runs its service pass when the run loop pumps it,
// counts its slots by state for the console, and holds the mutex that
// serialises every PSOCKET_UDP operation on it.  KCPHost derives from it and
// overrides open, service and close.
//
// PSOCKET_UDP: the PSOCKET for one reliable-UDP connection of a PHOST.  It
// sends and receives whole peer messages on channel 1 of the connection,
// always as reliable data, one message per packet.
#pragma once

#include <cstdint>
#include <mutex>

#include "transport/socket.h"

class SendPacer;  // transport/send_pacer.h

class PHOST {
public:
    PHOST() = default;
    PHOST(const PHOST &) = delete;
    PHOST &operator=(const PHOST &) = delete;

    // Clears the seven counters, then counts every slot of the host by its
    // peer state (0 free .. 6 zombie).  0.
    virtual int count_peer_states();
    // Creates the reliable-UDP host bound to addr with peer_count slots and no
    // public address.  0, or -1 when the host cannot be set up.
    virtual int open(const sockaddr *addr, socklen_t len, int peer_count);
    // One service pass with the given time-out in ms when a host exists; its
    // result (1 event, 0 none, -1 socket error); 0 without a host.
    // (KCPHost reads the argument as the engine's now.)
    virtual int service(uint32_t timeout_ms);
    // Destroys the host.  0.
    virtual int close();
    // Nothing to release: the host is destroyed by close().
    virtual ~PHOST();

    // True while the host has a peer in any state but free, or an event
    // waiting to be taken: its service pass has timed work (resends,
    // acknowledgements, pings, silence drops) that it cannot date yet.
    bool busy() const;
    // Milliseconds until the host's service pass next has timed work, from
    // now on the host's clock: 0 with an event or a closing peer waiting; the
    // earliest resend (a peer's next time-out, which its silence drop and
    // a connect's resends also go by), ping or rate interval; within 1 ms
    // while acknowledgements or commands that the window has room for wait
    // (the socket or a pass's caps held them). -1 when nothing is due
    // (no peer but free ones).
    int64_t due_in();
    // The datagram socket the run loop may wait on; -1 without a host.
    int descriptor();
    // What the run loop's wait found on that socket (rudp_host_note_wait):
    // with nothing, the service passes until the next wait read nothing.
    void note_wait(bool readable);

    // The sending limit shared with the owner's other datagram host (null:
    // none).  The reliable-UDP host takes it at open; KCPHost uses it for
    // its flushes.  The owner keeps it alive while the host is open.
    void set_pacer(SendPacer *p);
    SendPacer *pacer = nullptr;

    RUDP_HOST *host = nullptr;
    std::mutex mutex;           // plain, not recursive
    int state_counts[7] = {};
};

// A PSOCKET_UDP without a peer may carry a datagram socket of its own in
// `fd` (the time-sync request): then can_read, recv_raw and descriptor work
// on that socket, and close() closes it.
class PSOCKET_UDP : public PSOCKET {
public:
    PSOCKET_UDP();
    ~PSOCKET_UDP() override;

    // Attaches to the given PHOST (the other arguments are ignored).  Null
    // when host is null.
    PSOCKET *open(PHOST *host, int family, int type, uint32_t conversation) override;
    int bind(const sockaddr *addr, socklen_t len) override;
    int listen(int backlog) override;
    PSOCKET *accept(sockaddr *addr, socklen_t *len) override;
    int connect(const sockaddr *addr, socklen_t len) override;
    int connect_via(const sockaddr *target, socklen_t target_len,
                    const sockaddr *relay, socklen_t relay_len) override;
    int close() override;
    int peer_address(sockaddr *addr, socklen_t *len) override;
    int local_address(sockaddr *addr, socklen_t *len) override;
    int observed_address(sockaddr *addr, socklen_t *len) override;
    int shutdown(int how) override;
    int can_write() override;
    int can_read() override;
    int send_raw(const void *data, int len, int flags) override;
    int send_msg(const void *msg, int len, int flags) override;
    int send_gather(const PSOCKET_PIECE *pieces, int count, int flags) override;
    int recv_msg(uint8_t **msg) override;
    int poll_connected() override;
    int recv_raw(void *buf, int size, int flags) override;
    int protocol() override;
    uint32_t link_status() override;
    int descriptor() override;
    void wait(int ms) override;
    void sleep_us(long long us) override;
    int max_message() override;
    int send_room() override;

private:
    int send_packet(const PSOCKET_PIECE *pieces, int count, bool urgent);
};
