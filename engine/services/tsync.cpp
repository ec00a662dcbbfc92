// Time synchronisation against the daytime servers.
#include "engine/services/tsync.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "base/clock.h"
#include "base/des_seal.h"
#include "base/settings.h"
#include "engine/loop/due.h"
#include "engine/loop/read_set.h"
#include "engine/window/channel.h"
#include "engine/peer/link.h"
#include "engine/peer/link_dispatch.h"
#include "engine/services/netenv.h"
#include "transport/rudp_socket.h"
#include "transport/socket.h"

namespace {

// Kept in host byte order; make_addr swaps it. Each query or session loads it anew, so a change
// applies from the next one on.
std::atomic<uint16_t> g_port{kTsyncDefaultPort};

// The sealed request, built once before the engine loop runs.
uint8_t g_request[256];
// Stays 0 until tsync_build_request has run; tsync_open_session refuses its UDP path while it is
// 0.
int g_request_length = 0;

constexpr uint32_t kUdpPortBase = 34299;
// Ports run from 34299 to 44298, which fits 16 bits: a rand() of 12345 gives 34299 + 2345 = 36644.
constexpr uint32_t kUdpPortSpan = 10000;
constexpr int kUdpWaitMs = 2000;

// Keeps the low 32 bits, which wrap about every 49.7 days, so results may only be used in
// modulo-2^32 differences.
uint32_t wall32() { return static_cast<uint32_t>(clock_wall_ms()); }

sockaddr_in make_addr(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = htons(port);
  return a;
}

// A UDP socket bound to any address at a random port of the range; -1.
int open_bound_udp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in a =
      make_addr(htonl(INADDR_ANY), static_cast<uint16_t>(kUdpPortBase + static_cast<uint32_t>(rand()) % kUdpPortSpan));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // Differs from the -1 of a missing socket: query_udp gives up on -1, but on -2 tries once more
    // with another random port.
    return -2;
  }
  return fd;
}

// Parses a received reply (1..127 bytes) and stores the measurement.
bool take_reply(PLOCAL* local, char* text, int n, uint32_t wall, int32_t* offset) {
  // The buffer must hold n + 1 bytes, because the terminator goes to text[n]. A failed read
  // (negative n) ends here too, and no output is touched unless the text parses.
  if (n < 1 || n > kTsyncReplyMax) return false;
  text[n] = '\0';
  uint32_t seconds = 0, advance = 0;
  if (tsync_parse_daytime(text, n, &seconds, &advance) != 0) return false;
  *offset = tsync_offset_of(seconds, advance, wall);
  local->tsync_server_time = seconds;
  // Server minus system clock in whole seconds, kept beside the millisecond offset.
  local->tsync_local_diff = static_cast<int32_t>(seconds - static_cast<uint32_t>(time(nullptr)));
  return true;
}

// Asks a single server per call; trying another one is left to the caller, whose next tsync_query
// rotates the list.
int query_tcp(PLOCAL* local, const uint32_t* list, int32_t* offset) {
  // The first place that holds a server (an empty first place would fail the
  // query although other servers are known).
  uint32_t server = 0;
  for (int k = 0; k < kTimeServerCount && server == 0; ++k) server = list[k];
  if (server == 0) return -1;
  PSOCKET s;
  if (!s.open(nullptr, AF_INET, SOCK_STREAM, 0)) return -1;
  const sockaddr_in a = make_addr(server, g_port.load());
  int result = -1;
  if (s.connect(reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    char text[kTsyncReplyMax + 1];
    int have = 0;
    // The bound counts reads and waits together, so a server that stays silent or sends tiny
    // pieces cannot hold the caller endlessly.
    for (int i = 0; i < 200; ++i) {
      const int n = s.recv_raw(text + have, kTsyncReplyMax - have, 0);
      if (n == 0) break;  // the server closed
      if (n < 0) {
        // A negative read may just mean that the connection or the data is not there yet; only a
        // negative poll_connected ends the query.
        if (s.poll_connected() < 0) break;
        s.wait(10);
        continue;
      }
      have += n;
      // Taken right after the read and before parsing, so that the offset refers to the arrival of
      // the latest piece.
      const uint32_t wall = wall32();
      sockaddr_in la{};
      socklen_t ll = sizeof la;
      // The connected socket knows which local address the route to the server uses, so local_ip
      // is refreshed here even if the text does not parse yet.
      if (s.local_address(reinterpret_cast<sockaddr*>(&la), &ll) == 0) local->local_ip = la.sin_addr.s_addr;
      // The terminator take_reply writes at text[have] lies where the next
      // piece would go: no copy is needed.
      if (take_reply(local, text, have, wall, offset)) {
        result = 0;
        break;
      }
      if (have >= kTsyncReplyMax) break;
    }
  }
  s.close();
  return result;
}

// Blocks the caller: two attempts over four servers at 2000 ms each can take about 16 seconds when
// nobody answers. The request must have been built before.
int query_udp(PLOCAL* local, const uint32_t* list, int32_t* offset) {
  int length = 0;
  const uint8_t* request = tsync_request(&length);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = open_bound_udp();
    if (fd == -1) return -1;
    if (fd < 0) continue;  // not bound: the next socket
    for (int k = 0; k < kTimeServerCount; ++k) {
      if (list[k] == 0) continue;
      // Connected to the server, so that only its answers are read.
      const sockaddr_in a = make_addr(list[k], g_port.load());
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) continue;
      if (::send(fd, request, static_cast<size_t>(length), 0) != length) continue;
      const uint64_t begin = clock_mono_ms();
      for (;;) {
        // Recomputed on every round so that a signal does not restart the wait: interrupted after
        // 700 ms, poll gets the remaining 1300. The check below also keeps the unsigned
        // subtraction from wrapping.
        const uint64_t spent = clock_mono_ms() - begin;
        if (spent >= static_cast<uint64_t>(kUdpWaitMs)) break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(kUdpWaitMs - spent));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const uint32_t wall = wall32();
        // One byte more than the longest valid reply is read, so an oversized datagram shows up as
        // too long and take_reply rejects it instead of parsing a cut text.
        char text[kTsyncReplyMax + 2];
        const ssize_t n = ::recv(fd, text, sizeof text - 1, 0);
        if (n < 0) break;  // refused: nobody listens there
        if (take_reply(local, text, static_cast<int>(n), wall, offset)) {
          ::close(fd);
          return 0;
        }
        break;  // an answer that does not parse: the next server
      }
    }
    ::close(fd);
  }
  return -1;
}

uint32_t magnitude(int32_t d) {
  // Negating as unsigned keeps INT32_MIN defined; it yields 2147483648.
  return d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d);
}

// The smaller of two values (by their signed difference) plus half of it.
int32_t midpoint(int32_t t0, int32_t t1) {
  // Offsets 1000 and 1300 give d = -300 and the result 1000 + 150 = 1150. The wrapped difference
  // also works across the sign change: 2147483600 and -2147483600 count as 96 apart, not as nearly
  // 2^32.
  const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(t0) - static_cast<uint32_t>(t1));
  const int32_t smaller = d <= 0 ? t0 : t1;
  return static_cast<int32_t>(static_cast<uint32_t>(smaller) + magnitude(d) / 2);
}

int take_value(PLOCAL* local, int udp, int32_t* value, int32_t* rotation) {
  // A failed UDP query has already advanced the rotation, so the TCP query starts from a different
  // place in the table.
  if (udp && tsync_query(local, kTsyncProtoUdp, value, rotation) == 0) return 0;
  return tsync_query(local, kTsyncProtoTcp, value, rotation);
}

}  // namespace

void tsync_set_port(uint16_t port) { g_port.store(port); }
uint16_t tsync_port() { return g_port.load(); }

int tsync_parse_daytime(char* text, int length, uint32_t* seconds, uint32_t* advance) {
  // The caller's buffer needs room for text[length], which is overwritten with the terminator.
  if (!text || length < 32) return -1;
  text[length] = '\0';
  long day = 0;
  int year = 0, month = 0, mday = 0, hours = 0, minutes = 0, secs = 0, tt = 0, l = 0, h = 0;
  unsigned adv = 0;
  // The time comes from the day number and the clock fields; the calendar date is only checked for
  // zeros. For "60000 23-02-25 12:34:56 00 0 0 50.0" the result is (60000 - 40587) * 86400 + 45296
  // = 1677328496 seconds and an advance of 50, its fraction dropped. Day 40587 is 1970-01-01.
  const int n = sscanf(text, " %ld %2d-%2d-%2d %2d:%2d:%2d %d %d %d %u.", &day, &year, &month, &mday,
                       &hours, &minutes, &secs, &tt, &l, &h, &adv);
  if (n < 11) return -2;
  if (day > 90000) return -3;
  if (year == 0 && month == 0) return -4;
  // 32-bit arithmetic, wrapping like the engine clock.
  const uint32_t s = static_cast<uint32_t>(hours) * 3600u + static_cast<uint32_t>(minutes) * 60u +
                     static_cast<uint32_t>(secs) + (static_cast<uint32_t>(day) - 40587u) * 86400u;
  *seconds = s;
  *advance = adv;
  return 0;
}

int32_t tsync_offset_of(uint32_t seconds, uint32_t advance, uint32_t wall_ms) {
  // Positive when the server is ahead: 1000 s, advance 50 and wall 999000 give 950. The product
  // overflows 32 bits for present-day times, which is harmless because wall_ms is reduced the same
  // way.
  return static_cast<int32_t>(seconds * 1000u - advance - wall_ms);
}

int tsync_build_request(const PLOCAL* local) {
  char text[256];
  snprintf(text, sizeof text, "b[%d]|p[%d]|l[%x]", kLocalProtocolVersion, 30, local ? local->nat_type : 0u);
  peer_identity_fill(nullptr, text, sizeof text);
  size_t n = strnlen(text, sizeof text);
  // Sealing happens in place and the length sent is the plain length, so the text is cut to stay
  // inside g_request.
  if (n > 250) n = 250;
  memcpy(g_request, text, n);
  const std::array<uint8_t, 8> key = settings_time_sync_key();
  seal_encrypt(g_request, static_cast<uint32_t>(n), key.data());
  g_request_length = static_cast<int>(n);
  return g_request_length;
}

const uint8_t* tsync_request(int* length) {
  if (length) *length = g_request_length;
  return g_request;
}

int tsync_query(PLOCAL* local, int protocol, int32_t* offset, int32_t* rotation) {
  // A negative rotation starts a new series at a random place; otherwise each call moves on by
  // one. With rotation 0 the list begins with servers[0], with 1 it begins with servers[3], with 2
  // servers[2], so consecutive queries prefer different servers.
  if (*rotation < 0)
    *rotation = rand() % 4;
  else
    *rotation += 1;
  const uint32_t* servers = netenv_time_servers();
  uint32_t list[kTimeServerCount];
  for (int k = 0; k < kTimeServerCount; ++k)
    list[(static_cast<uint32_t>(*rotation) + static_cast<uint32_t>(k)) % kTimeServerCount] = servers[k];
  if (protocol == kTsyncProtoTcp) return query_tcp(local, list, offset);
  if (protocol == kTsyncProtoUdp) return query_udp(local, list, offset);
  return -1;
}

int tsync_sync(PLOCAL* local) {
  tsync_build_request(local);
  int32_t offset = 1;
  // The mask ignores bit 0x40, so classes 0x10 and 0x50 both pass (0x51 & 0xB0 = 0x10) and try UDP
  // first. 0x60 leaves 0x20 and uses TCP alone.
  if ((local->nat_type & 0xB0u) == 0x10u) {
    bool done = false, have_t0 = false;
    int32_t last_t0 = 1;
    // Each attempt needs two measurements that agree within kTsyncAgreeMs, and restarts from a
    // random server.
    for (int attempt = 0; attempt < 3 && !done; ++attempt) {
      int32_t rotation = -1, t0 = 0, t1 = 0;
      if (take_value(local, 1, &t0, &rotation) != 0) continue;
      have_t0 = true;
      last_t0 = t0;
      if (take_value(local, 1, &t1, &rotation) != 0) continue;
      const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(t0) - static_cast<uint32_t>(t1));
      if (magnitude(d) <= kTsyncAgreeMs) {
        offset = midpoint(t0, t1);
        done = true;
      }
    }
    if (!done) {
      // Without an agreeing pair the latest first measurement is still used, or 1 if there was
      // none, and the clock is marked unsynced. The function returns 0 either way, so that mark is
      // what tells the caller.
      offset = have_t0 ? last_t0 : 1;
      clock_set_unsynced(1);
    }
  } else {
    int32_t rotation = -1, t0 = 0, t1 = 0;
    if (tsync_query(local, kTsyncProtoTcp, &t0, &rotation) != 0) {
      offset = 1;
      clock_set_unsynced(1);
    } else if (tsync_query(local, kTsyncProtoTcp, &t1, &rotation) != 0) {
      offset = t0;
    } else {
      offset = midpoint(t0, t1);
    }
  }
  local->tsync_offset = offset;
  clock_reset(offset);
  return 0;
}

int tsync_apply_peer_time(uint32_t stream_time, PCHANNEL* channel) {
  // The wrapped difference to the wall clock: stream time 10000 at wall 9000 gives 1400.
  const int32_t offset = static_cast<int32_t>(stream_time + 400u - wall32());
  if (channel && channel->local) channel->local->tsync_offset = offset;
  clock_reset(offset);
  clock_set_unsynced(0);
  return 0;
}

int tsync_open_session(PCHANNEL* channel, PLINK** link) {
  // The old session is dropped first, so *link is null after every failure below.
  if (*link) {
    link_free(*link);
    *link = nullptr;
  }
  const uint32_t server = netenv_time_servers()[rand() % kTimeServerCount];
  if (server == 0) return -120;
  PPEERINFO peer{};
  peer.external_ip = server;
  peer.internal_ip = server;
  peer.external_port = htons(g_port.load());
  peer.internal_port = peer.external_port;
  PLINK* made = nullptr;
  // Two of three sessions go over UDP, the rest over TCP.
  if (rand() % 3 != 0) {
    if (!channel->rudp_host || g_request_length <= 0) return -121;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -121;
    const sockaddr_in a = make_addr(server, g_port.load());
    // The request leaves before the link exists, so the session step only has to wait for the
    // answer.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, g_request, static_cast<size_t>(g_request_length), 0) != g_request_length) {
      ::close(fd);
      return -121;
    }
    PSOCKET_UDP* s = new (std::nothrow) PSOCKET_UDP();
    if (!s) {
      ::close(fd);
      return -121;
    }
    if (!s->open(channel->rudp_host, AF_INET, SOCK_DGRAM, 0)) {
      ::close(fd);
      delete s;
      return -121;
    }
    // From here the descriptor belongs to the socket object; the failure path below goes through
    // s->close() instead of closing fd itself.
    s->fd = fd;
    made = link_new(s, &peer, kLinkOutgoing, 0, channel);
    if (!made) {
      s->close();
      delete s;
      return -121;
    }
    made->active = 1;
  } else {
    made = link_connect_tcp(channel, &peer, 0);
    if (!made) return -120;
  }
  made->handler = tsync_session_step;
  *link = made;
  return 0;
}

// Returns 0 to keep waiting and a negative value to end the session. -13 also ends a successful
// one; success shows in the clock getting a new offset instead of the jumped mark.
int tsync_session_step(PLINK* link, PCHANNEL* channel, const void* /*set*/) {
  PSOCKET* s = link->socket;
  if (!s) return -13;
  const bool tcp = s->protocol() == PSOCK_PROTO_TCP;
  if (link->state == 0) {
    if (tcp) {
      const int c = s->poll_connected();
      if (c == 0) return 0;
      if (c < 0) return -17;
    }
    link->active = 1;
    link->state = kLinkStateTimeSync;
  }
  if (link->state != kLinkStateTimeSync) return 0;
  const int readable = s->can_read();
  if (readable < 0) {
    if (!tcp) clock_set_jumped(1);
    return -13;
  }
  if (readable > 0) {
    const uint32_t wall = wall32();
    char text[kTsyncReplyMax + 2];
    // The session reads once: a reply that is incomplete or too long in this read counts as
    // failed.
    const int n = s->recv_raw(text, kTsyncReplyMax + 1, 0);
    PLOCAL* local = channel ? channel->local : nullptr;
    int32_t offset = 0;
    if (local && take_reply(local, text, n, wall, &offset)) {
      local->tsync_offset = offset;
      clock_set_offset(offset);
      return -13;
    }
    clock_set_jumped(1);
    return -13;
  }
  const uint32_t now = channel ? channel->now : 0;
  // The signed difference stays right when the 32-bit clock wraps between creation and now.
  if (static_cast<int32_t>(now - link->created) <= static_cast<int32_t>(kTsyncSessionMs)) return 0;
  clock_set_jumped(1);
  return -13;
}

void tsync_report_due(PLINK* link, PCHANNEL* channel, PDUE* due, PREADSET* set) {
  if (link == nullptr || link->socket == nullptr || link->handler == nullptr) return;
  PSOCKET* s = link->socket;
  // A TCP connect in progress reports its completion as writability; afterwards, and for UDP from
  // the start, only the reply matters.
  if (s->protocol() == PSOCK_PROTO_TCP && link->state == 0)
    set->want(s->fd, POLLOUT);
  else
    set->want(s->fd, POLLIN);
  if (link->state == 0 || link->state == kLinkStateTimeSync) {
    // (Tested signed, as the step tests it.)
    const uint32_t now = channel != nullptr ? channel->now : 0;
    // One millisecond is added because the step ends the session only when more than
    // kTsyncSessionMs have passed; waking at exactly that age would do nothing. An overdue session
    // is reported as due now.
    const int32_t left = static_cast<int32_t>(link->created + kTsyncSessionMs + 1 - now);
    due->engine(now + static_cast<uint32_t>(left > 0 ? left : 0), "time sync");
  }
}
