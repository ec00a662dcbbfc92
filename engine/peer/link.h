// Peer links: one connection of the engine to another peer or a service over
// TCP, reliable UDP or KCP. Listening sockets are links too. Every link lives
// in its channel's `links` list; the run loops drive each link's handler and
// its send pump once per turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "engine/loop/due.h"
#include "engine/window/channel.h"

class PSOCKET;
struct PLINK;
struct PCHANNEL;

// A link handler: run once per loop turn; 0 carry on, above 0 "not joined /
// nothing done" (the loop goes on to the send pump), below 0 drop the link.
// The last argument is the turn's wait set (a PREADSET, engine/loop/read_set.h, or
// null): a TCP link that the turn's poll gathered and found idle is not asked
// for a message again in that turn.
using PLINK_HANDLER = int (*)(PLINK* link, PCHANNEL* channel, const void* set);

// One queued block request of a link (served by the send pump).
struct PBLKREQ {
  uint32_t block = 0;
  uint32_t payload_length = 0;
  int32_t bytes_sent = 0;          // 13 + payload bytes sent; 0 before the first piece
  const uint8_t* stored = nullptr; // the stored block message (not owned)
};

// Link kinds and states.
enum : uint32_t { kLinkListening = 0, kLinkAccepted = 1, kLinkOutgoing = 2 };
enum : uint32_t {
  kLinkStateNew = 0,
  kLinkStateHelloSent = 2,
  kLinkStateTimeSync = 4,
  kLinkStateJoined = 9,
  kLinkStateAwaitStream = 10,
};
inline bool link_is_joined(uint32_t state) { return state > 8; }

struct PLINK {
  PSOCKET* socket = nullptr;         // owned
  uint32_t active = 0;               // 1 once connected
  uint32_t created = 0;              // engine ms; reset when an accept arrives
  uint32_t last_send = 0;            // engine ms of the last peer_send call
  uint32_t last_status_query = 0;
  PCHANNEL* channel = nullptr;
  uint32_t scramble_mode = 0;        // 0 plain, 1 one-byte mask
  uint32_t tx_mask = 0;              // cached send mask, 0 until derived
  PPEERINFO peer{};                  // the peer's description
  uint32_t peer_version = 0;
  uint32_t last_peer_list = 0;
  uint32_t peer_role = 0;            // 1 origin, 2 peer, 5 qvcache, 6 cache; 0 unknown
  uint32_t kind = 0;                 // kLinkListening / kLinkAccepted / kLinkOutgoing
  uint32_t state = 0;
  uint32_t accept_seen = 0;          // outgoing: the peer's accept arrived on this link
  uint32_t send_rate = 0;            // bytes/s, smoothed
  uint32_t recv_rate = 0;            // bytes/s, smoothed; 0 = not measured
  uint64_t sent_total = 0, received_total = 0;
  uint64_t sent_mark = 0, received_mark = 0;
  uint32_t send_rate_time = 0, recv_rate_time = 0;
  uint32_t send_rate_started = 0;    // the first link_count_sent call happened
  uint32_t recv_rate_started = 0;    // set by the first request map sent
  std::deque<std::vector<uint8_t>> send_queue;  // plain messages waiting
  int32_t send_queue_limit = 49;
  std::deque<PBLKREQ> request_queue;
  int32_t request_queue_limit = 50;
  int32_t peer_held = 0;
  uint32_t peer_window_start = 0;
  std::vector<uint8_t> peer_map;     // peer's ring status, one byte per slot; empty = none
  uint32_t peer_map_length = 0;
  uint32_t map_window = 0, map_fill = 0;
  int32_t map_new_blocks = 0;
  uint32_t request_base = 0;
  std::vector<uint8_t> request_bits; // the peer's last request map, one byte per slot
  uint32_t assign_base = 0;
  std::vector<uint8_t> request_map;  // our requests to this link (0x80), by window offset
  uint32_t last_queue_depth = 0;
  int32_t outstanding = 0;
  int32_t assigned = 0;
  int32_t assigned_pass = 0;
  uint32_t last_progress = 0;
  // The blocks this peer refused lately, with when (a station holds a far
  // block back while its one copy is under way): none is asked of it again
  // for kRefusalHoldMs (engine/peer/scheduler.h).
  struct Refusal {
    uint32_t block = 0;
    uint32_t at_ms = 0;
    bool set = false;
  };
  Refusal refused[16];
  uint32_t refused_next = 0;
  // The newest of their times (valid once refused_any is set): the
  // scheduler's per-block test skips the list once it is past the hold.
  uint32_t refused_latest_ms = 0;
  bool refused_any = false;
  int32_t outstanding_limit = 0;
  PLINK_HANDLER handler = nullptr;
  uint8_t* received = nullptr;       // last message received (malloc'd), owned
  int32_t received_length = 0;
  uint8_t* current = nullptr;        // the message being handled
  int32_t idle_limit = 9;            // seconds
  uint8_t peer_user_id[8] = {};
  uint32_t peer_bandwidth = 0;       // bits/s from the peer's format-2 map
  uint32_t peer_rate = 0;            // bits/s from the peer's format-2 map
  // The loop turn's wait set (a PREADSET, engine/loop/read_set.h) while the link's
  // handler runs: a TCP link whose descriptor the turn's poll found idle is
  // not asked again. Null outside a handler call.
  const void* turn_set = nullptr;
  // The status-query and peer-list timers as link_report_due reported them
  // before the loop's wait (their stamps then): the checking mode tests
  // only the work of timers that ran unchanged since.
  PDUE_KEY status_query_due;
  PDUE_KEY peer_list_due;
};

// Calls fn(link) for every link of the channel in list order while fn returns
// true. fn must not add or remove links.
template <typename Fn>
void chan_for_each_link(PCHANNEL* channel, Fn&& fn) {
  for (PLISTNODE* n = channel->links.first; n;) {
    PLISTNODE* next = n->next;
    if (!fn(static_cast<PLINK*>(n->data)))
      return;
    n = next;
  }
}
int chan_link_count(PCHANNEL* channel);

// ---- Making and freeing links ----
PLINK* link_new(PSOCKET* socket, const PPEERINFO* peer, uint32_t kind, uint32_t mode,
                PCHANNEL* channel);
PLINK* link_connect_tcp(PCHANNEL* channel, const PPEERINFO* peer, uint32_t mode);
PLINK* link_connect_udp_direct(PCHANNEL* channel, const PPEERINFO* peer, uint32_t mode);
PLINK* link_connect_udp(PCHANNEL* channel, const PPEERINFO* peer, uint32_t relay_ip,
                        uint16_t relay_port, uint32_t mode);
PLINK* link_connect_kcp(PCHANNEL* channel, const PPEERINFO* peer, uint32_t relay_ip,
                        uint16_t relay_port, uint32_t mode);
PLINK* link_listen_tcp(PCHANNEL* channel, const char* ipv4, uint16_t port, uint32_t mode);
PLINK* link_listen_udp(PCHANNEL* channel, const char* ipv4, uint16_t port, uint32_t mode);
PLINK* link_listen_kcp(PCHANNEL* channel, const char* ipv4, uint16_t port, uint32_t mode);
// Relay requests that the channel's reliable-UDP host receives are
// forwarded only when both ends are current links of the channel: the
// sender on any transport (matched by its IPv4 address, since its TCP or
// KCP link has other ports), the target at exactly the requested address.
// link_guard_relay installs link_relay_allowed on the opened host.
bool link_relay_allowed(void* channel, uint32_t origin_ip, uint16_t origin_port, uint32_t target_ip,
                        uint16_t target_port);
void link_guard_relay(PCHANNEL* channel);
// Closes and destroys the socket and frees everything the link owns; ring
// slots whose requester is the link forget it. The caller removes it from
// `links` first. Null is ignored.
void link_free(PLINK* link);
// Client: gives the link's outstanding requests back to the ring (and clears
// every `requester` entry naming it), then link_free.
void link_release(PLINK* link, PCHANNEL* channel);
// Runs each listening link's handler once (it accepts what is waiting); a
// listener whose handler fails is freed and its pointer cleared.
void link_step_listeners(PCHANNEL* channel, PLINK** const* listeners, int count, const void* set);
// Appends the link to the channel's link list (at the back).
void link_attach(PCHANNEL* channel, PLINK* link);
// Removes the link from the channel's link list (does not free it).
void link_detach(PCHANNEL* channel, PLINK* link);

// The address to dial for a peer: its internal one when it shares our public
// address, else its external one (both in network order).
void link_dial_address(PCHANNEL* channel, const PPEERINFO* peer, uint32_t* ip, uint16_t* port);

// ---- Lookups ----
PLINK* link_find(PCHANNEL* channel, const PPEERINFO* peer);
int peer_is_self(PCHANNEL* channel, const PPEERINFO* peer);
int link_nothing_to_read(PLINK* link);
// Whether a link's handler runs again in the same turn while messages wait:
// a TCP link when its descriptor was readable in the turn's wait or its socket
// holds bytes read ahead, a reliable-UDP or KCP link always (its host was
// pumped this turn).
int link_drains_on_receive(PLINK* link, int readable);
int link_observed_address(PLINK* link, uint32_t* ip, uint16_t* port);

// Link rate meters: a byte count of 0 or 0xFFFFFFFF counts nothing and only
// updates the rate.
void link_count_sent(PLINK* link, uint32_t bytes);
void link_count_received(PLINK* link, uint32_t bytes);
