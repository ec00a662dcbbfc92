// Play port: listening, accepting, routing new connections by their first
// bytes, the plain HTTP stream handler and its HTTP head.
#include "engine/play/player.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "base/clock.h"
#include "base/list.h"
#include "engine/loop/accept_rest.h"
#include "engine/window/block_ring.h"
#include "engine/window/channel.h"
#include "engine/loop/due.h"
#include "engine/play/console.h"
#include "engine/play/mms_out.h"
#include "engine/play/stream_out.h"
#include "engine/media/stream_probe.h"

uint32_t player_mono_ms() { return static_cast<uint32_t>(clock_mono_ms()); }

namespace {

// What the running handler asked of its socket this turn (player_run_all
// clears it before each handler and keeps it in the player after).
struct TurnAsk {
  bool read = false;      // a readability test
  bool blocked = false;   // a writability test or a send found no room
  bool moved = false;     // a send took bytes
};
thread_local TurnAsk g_ask;

// The readiness test's answer from what poll found: 1 ready, 0 not, -1 error.
int ready_from(short revents, short events) {
  if (revents & (POLLERR | POLLNVAL)) return -1;
  if (events == POLLIN && (revents & (POLLIN | POLLHUP))) return 1;
  if (events == POLLOUT && (revents & POLLHUP)) return -1;
  return (revents & events) ? 1 : 0;
}

int poll_one(int fd, short events) {
  if (fd <= 0) return -1;
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    return ready_from(p.revents, events);
  }
}

std::string_view request_view(const PPLAYER* p) {
  return std::string_view(p->request, p->request_length);
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The channel-id test of an HLS request: the text before the first "HTTP"
// cut at every "/"; the next-to-last piece read as a decimal number must be
// the channel id.
bool hls_request_names_channel(std::string_view req, uint32_t channel_id) {
  size_t http = req.find("HTTP");
  std::string_view head = req.substr(0, http);
  // Pieces are separated by "/"; count them and remember the last two.
  size_t pieces = 1;
  size_t last_slash = std::string_view::npos, prev_slash = std::string_view::npos;
  for (size_t i = 0; i < head.size(); i++) {
    if (head[i] == '/') {
      pieces++;
      prev_slash = last_slash;
      last_slash = i;
    }
  }
  if (pieces < 2) return false;
  size_t begin = prev_slash == std::string_view::npos ? 0 : prev_slash + 1;
  std::string_view piece = head.substr(begin, last_slash - begin);
  // Read as strtoul reads a decimal number: blanks, an optional sign, digits.
  size_t i = 0;
  while (i < piece.size() && (piece[i] == ' ' || piece[i] == '\t')) i++;
  bool negative = false;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
  uint64_t v = 0;
  bool any = false;
  for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; i++) {
    any = true;
    v = v * 10 + static_cast<uint64_t>(piece[i] - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  if (!any) v = 0;
  uint32_t value = static_cast<uint32_t>(v);
  if (negative) value = 0u - value;
  return value == channel_id;
}

bool looks_like_http_method(std::string_view req);
bool head_complete(const PPLAYER* p);
int player_read_request_head(PPLAYER* player, PCHANNEL* channel, const PREADSET*);
void route_request(PPLAYER* player, PCHANNEL* channel);

bool request_line_is_http10(std::string_view req) {
  size_t eol = req.find("\r\n");
  std::string_view line = req.substr(0, eol == std::string_view::npos ? req.size() : eol);
  return contains(line, "HTTP/1.0");
}

}  // namespace

// ---------------------------------------------------------------------------
// Socket helpers
// ---------------------------------------------------------------------------

int sock_wait_readable(int fd) {
  g_ask.read = true;
  return poll_one(fd, POLLIN);
}

int sock_wait_writable(int fd) {
  const int r = poll_one(fd, POLLOUT);
  if (r == 0) g_ask.blocked = true;
  return r;
}

int player_ready(PPLAYER* player, short event) {
  const uint8_t bit = event == POLLIN ? 1 : 2;
  int r;
  if (player->polled & bit) {
    player->polled &= static_cast<uint8_t>(~bit);
    r = ready_from(player->revents, event);
  } else {
    r = poll_one(player->descriptor, event);
  }
  if (event == POLLIN) g_ask.read = true;
  if (event == POLLOUT && r == 0) g_ask.blocked = true;
  return r;
}

long sock_send_nb(int fd, const void* data, size_t n) {
  if (n == 0) return 0;
  const iovec one{const_cast<void*>(data), n};
  return sock_sendv_nb(fd, &one, 1);
}

long sock_sendv_nb(int fd, const struct iovec* iov, int count) {
  if (count <= 0) return 0;
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(iov);
  m.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    ssize_t r = sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      g_ask.moved = true;
      return static_cast<long>(r);
    }
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      g_ask.blocked = true;
      return 0;
    }
    return -1;
  }
}

int player_pending_put(PPLAYER* player, const void* data, size_t n) {
  if (player->pending_offset > 0 && player->pending_offset == player->pending_length) {
    player->pending_offset = player->pending_length = 0;
  }
  if (n > kPlayerPendingMax - player->pending_length) {
    // Make room by moving the unsent rest to the front.
    size_t rest = player->pending_length - player->pending_offset;
    memmove(player->pending, player->pending + player->pending_offset, rest);
    player->pending_length = rest;
    player->pending_offset = 0;
    if (n > kPlayerPendingMax - rest) return -1;
  }
  memcpy(player->pending + player->pending_length, data, n);
  player->pending_length += n;
  return 0;
}

int player_pending_flush(PPLAYER* player) {
  while (player->pending_offset < player->pending_length) {
    long r = sock_send_nb(player->descriptor, player->pending + player->pending_offset,
                          player->pending_length - player->pending_offset);
    if (r < 0) return -1;
    if (r == 0) return 0;
    player->pending_offset += static_cast<size_t>(r);
  }
  player->pending_offset = player->pending_length = 0;
  return 1;
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

PPLAYER* player_listen(const char* address, uint16_t port_net) {
  in_addr addr{};
  if (address == nullptr || inet_pton(AF_INET, address, &addr) != 1) return nullptr;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (fd == 0) {
    // Descriptor 0 means "no descriptor" in these records: take another.
    int other = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    if (other < 0) return nullptr;
    fd = other;
  }
  int one = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = port_net;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 10) != 0) {
    close(fd);
    return nullptr;
  }
  unsigned port = ntohs(port_net);
  char name[4] = {static_cast<char>('0' + (port / 10) % 10),
                  static_cast<char>('0' + (port / 100) % 10),
                  static_cast<char>('0' + (port / 1000) % 10), 0};
  PPLAYER* p = player_new(fd, nullptr, name);
  if (p == nullptr) close(fd);
  return p;
}

PPLAYER* player_new(int descriptor, PCHANNEL* channel, const char* name) {
  PPLAYER* p = new (std::nothrow) PPLAYER();
  if (p == nullptr) return nullptr;
  if (channel != nullptr) {
    const PSTREAMINFO& s = channel->stream;
    const uint8_t* hdr = s.header;
    size_t hlen = s.header != nullptr ? s.header_length : 0;
    switch (s.stream_info_type) {
      case 1:
      case 2:
        p->packet_size = hdr != nullptr ? encap_asf_packet_size(hdr, hlen) : 0;
        break;
      case 11:
        // A header shorter than the record reads as packet size 0: the head
        // is then refused instead of reading past it.
        p->packet_size = hdr != nullptr ? encap_ts_header_packet_size(hdr, hlen) : 0;
        break;
      default:
        p->packet_size = 1024;
        break;
    }
  }
  int flags = fcntl(descriptor, F_GETFL, 0);
  if (flags >= 0) fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
  p->descriptor = descriptor;
  if (name != nullptr) {
    memcpy(p->name, name, 3);
    p->name[3] = 0;
  }
  p->accept_time = player_mono_ms();
  p->last_active = p->accept_time;
  return p;
}

void player_free(PPLAYER* player) {
  if (player == nullptr) return;
  if (player->descriptor > 0) close(player->descriptor);
  free(player->rescue);
  delete player;
}

void player_note_progress(PPLAYER* player, uint32_t now) {
  if (now - player->progress_check < kPlayerProgressCheckMs) return;
  // Looks go by one grid of kPlayerProgressCheckMs for every player, so that
  // the players' looks fall in the same turns.
  player->progress_check = now - now % kPlayerProgressCheckMs;
  if (player->drained && !player->sent_since_look) {
    // What a look would find: nothing waiting, nothing newly acknowledged.
    player->last_active = now;
    return;
  }
  player_look_at_progress(player, now);
}

void player_look_at_progress(PPLAYER* player, uint32_t now) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  player->looks++;
  player->sent_since_look = 0;
  player->drained = 0;
  if (getsockopt(player->descriptor, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) {
    player->last_active = now;  // cannot tell: never taken for a stall
  } else if (ti.tcpi_bytes_acked != player->acked ||
             (ti.tcpi_unacked == 0 && ti.tcpi_notsent_bytes == 0)) {
    player->acked = ti.tcpi_bytes_acked;
    player->last_active = now;
    player->drained = ti.tcpi_unacked == 0 && ti.tcpi_notsent_bytes == 0 ? 1 : 0;
  }
}

bool player_stalled(PPLAYER* player) {
  const uint32_t now = player_mono_ms();
  player_note_progress(player, now);
  if (now - player->last_active < kPlayerStallMs) return false;
  // The close that follows is a reset: a graceful one would leave the
  // connection open on the player's side and the bytes queued behind its
  // zero window held here, since its FIN could never be delivered.
  const linger reset{1, 0};
  setsockopt(player->descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  return true;
}

bool player_is_console(const PPLAYER* player) {
  return player->handler == console_step || player->handler == console_status_step;
}

namespace {

// Handler of a connection closed to make room: gone at its next turn, with
// the code of a player that made no progress.
int player_step_evicted(PPLAYER*, PCHANNEL*, const PREADSET*) { return -27; }

// A connection that holds a player slot: not a console or status
// connection, and not one already closed to make room.
bool holds_slot(const PPLAYER* p) {
  return !player_is_console(p) && p->handler != player_step_evicted;
}

// A connection whose request has not come yet.
bool waits_for_request(const PPLAYER* p) {
  return p->handler == player_sniff || p->handler == player_read_request_head;
}

bool is_loopback(uint32_t address_net) { return (ntohl(address_net) >> 24) == 127; }

int count_slots(PCHANNEL* channel, const uint32_t* address) {
  int n = 0;
  for (PLISTNODE* node = channel->players.first; node != nullptr; node = node->next) {
    const PPLAYER* p = static_cast<PPLAYER*>(node->data);
    if (holds_slot(p) && (address == nullptr || p->player_address == *address)) n++;
  }
  return n;
}

// Room for a new connection from `address`: true when there is, possibly
// after closing a player that gives up its slot; false when the new one is
// to be refused.
bool admit_player(PCHANNEL* channel, uint32_t address) {
  const uint32_t now = player_mono_ms();
  const uint32_t* own = nullptr;
  if (!is_loopback(address) && count_slots(channel, &address) >= kPlayerMaxPerAddress)
    own = &address;
  else if (count_slots(channel, nullptr) < kPlayerMaxConnections)
    return true;
  // The looks ride on the loop's turns and may be a turn old: who has gone
  // longest without progress is judged on a look taken now.
  for (PLISTNODE* node = channel->players.first; node != nullptr; node = node->next) {
    PPLAYER* p = static_cast<PPLAYER*>(node->data);
    if (holds_slot(p) && !waits_for_request(p)) player_look_at_progress(p, now);
  }
  PPLAYER* evictee = player_pick_evictee(channel, now, own);
  if (evictee == nullptr) return false;
  evictee->handler = player_step_evicted;
  return true;
}

// Room for one more console or status connection: true when there is,
// possibly after closing the longest idle one that has been idle long
// enough; false when the new one is to be refused.
bool admit_console(PCHANNEL* channel) {
  int count = 0;
  PPLAYER* idlest = nullptr;
  const uint32_t now = player_mono_ms();
  for (PLISTNODE* node = channel->players.first; node != nullptr; node = node->next) {
    PPLAYER* p = static_cast<PPLAYER*>(node->data);
    if (!player_is_console(p)) continue;
    count++;
    if (idlest == nullptr || now - p->last_active > now - idlest->last_active) idlest = p;
  }
  if (count < kPlayerMaxStatus) return true;
  if (idlest == nullptr || now - idlest->last_active < kPlayerStatusIdleMs) return false;
  idlest->handler = player_step_evicted;
  return true;
}

}  // namespace

uint32_t player_idle_ms(const PPLAYER* player, uint32_t now) {
  return now - (waits_for_request(player) ? player->accept_time : player->last_active);
}

PPLAYER* player_pick_evictee(PCHANNEL* channel, uint32_t now, const uint32_t* address) {
  PPLAYER* best = nullptr;
  uint32_t best_idle = 0;
  for (PLISTNODE* node = channel->players.first; node != nullptr; node = node->next) {
    PPLAYER* p = static_cast<PPLAYER*>(node->data);
    if (!holds_slot(p) || (address != nullptr && p->player_address != *address)) continue;
    const uint32_t idle = player_idle_ms(p, now);
    const uint32_t needed = waits_for_request(p) ? kPlayerEvictSilentMs : kPlayerEvictIdleMs;
    if (idle < needed) continue;
    if (best == nullptr || idle > best_idle) {
      best = p;
      best_idle = idle;
    }
  }
  return best;
}

void player_free_all(PCHANNEL* channel) {
  for (;;) {
    int32_t size = 0;
    void* data = list_pop(&channel->players, &size, LIST_FRONT);
    if (data == nullptr) break;
    player_free(static_cast<PPLAYER*>(data));
  }
}

int player_accept(PPLAYER* listener, PCHANNEL* channel, const PREADSET* set) {
  if (listener == nullptr || listener->descriptor <= 0) return 0;
  if (set != nullptr ? !set->readable(listener->descriptor)
                     : sock_wait_readable(listener->descriptor) <= 0)
    return 0;
  sockaddr_in sa{};
  socklen_t sl = sizeof sa;
  const int fd = accept_rested(listener->descriptor, reinterpret_cast<sockaddr*>(&sa), &sl);
  if (fd < 0) return 0;
  // Players are capped: each holds a descriptor and a record, and costs
  // readiness tests every turn.  A full port, or an address that holds its
  // share, makes room only by closing a player that has stopped.
  if (!admit_player(channel, sa.sin_addr.s_addr)) {
    close(fd);
    return 0;
  }
  PPLAYER* p = player_new(fd, channel, listener->name);
  if (p == nullptr) {
    close(fd);
    return 0;
  }
  p->player_address = sa.sin_addr.s_addr;
  p->handler = player_sniff;
  if (list_push(&channel->players, p, sizeof(PPLAYER), LIST_BACK) != 0) player_free(p);
  return 0;
}

namespace {

// What a handler call may change when it moves on.
struct PlayerMarks {
  PPLAYER_HANDLER handler;
  int state, sent, open_length, hls_sent, hls_total, hls_done, head_sent, mms_sequence;
  int32_t hls_block;
  uint32_t next_block, hls_current_block, body_total, locked;
  size_t pending_length, pending_offset, request_length;
  bool operator==(const PlayerMarks&) const = default;
};

PlayerMarks marks_of(const PPLAYER* p) {
  return PlayerMarks{p->handler,        p->state,          p->sent,           p->open_length,
                     p->hls_sent,       p->hls_total,      p->hls_done,       p->head_sent,
                     p->mms_sequence,   p->hls_block,      p->next_block,     p->hls_current_block,
                     p->body_total,     p->locked,         p->pending_length, p->pending_offset,
                     p->request_length};
}

}  // namespace

int player_run_all(PCHANNEL* channel, const PREADSET* set) {
  // Without the loop's wait set, one zero-time poll over every player
  // answers the first readiness test of each handler this turn.
  thread_local std::vector<pollfd> fds;
  fds.clear();
  int polled = 0;
  if (set == nullptr) {
    for (PLISTNODE* node = channel->players.first; node != nullptr; node = node->next)
      fds.push_back(pollfd{static_cast<PPLAYER*>(node->data)->descriptor, POLLIN | POLLOUT, 0});
    polled = fds.empty() ? 0 : poll(fds.data(), fds.size(), 0);
  }
  size_t index = 0;
  PLISTNODE* node = channel->players.first;
  while (node != nullptr) {
    PLISTNODE* next = node->next;
    PPLAYER* p = static_cast<PPLAYER*>(node->data);
    if (set != nullptr) {
      // The events gathered for it before the wait (none for a player that
      // came during this turn: its tests poll).
      const pollfd* f = set->find(p->descriptor);
      p->polled = 0;
      if (f != nullptr) {
        p->revents = f->revents;
        p->polled = static_cast<uint8_t>(((f->events & POLLIN) ? 1 : 0) | ((f->events & POLLOUT) ? 2 : 0));
      }
    } else if (polled >= 0 && index < fds.size() && fds[index].fd == p->descriptor) {
      p->revents = fds[index].revents;
      p->polled = 3;
    }
    index++;
    if (holds_slot(p) && !waits_for_request(p)) player_note_progress(p, player_mono_ms());
    const PlayerMarks before = marks_of(p);
    g_ask = TurnAsk{};
    int r = p->handler != nullptr ? p->handler(p, channel, nullptr) : -17;
    p->polled = 0;
    p->want_read = g_ask.read ? 1 : 0;
    p->want_write = g_ask.blocked ? 1 : 0;
    p->progressed = (g_ask.moved || !(marks_of(p) == before)) ? 1 : 0;
    if (g_ask.moved) p->sent_since_look = 1;
    if (r < 0) {
      list_remove(&channel->players, node);
      player_free(p);
    }
    node = next;
  }
  return 0;
}

void player_report_due(PCHANNEL* channel, PDUE* due, PREADSET* set) {
  const uint32_t now = player_mono_ms();
  const uint32_t wall = static_cast<uint32_t>(clock_wall_ms());
  // A time-out that a handler tests as `now - since > span`, due at since +
  // span + 1; one already well past is no longer the handler's (it left
  // the state that tests it) and is not reported.
  const auto timeout = [&](uint32_t since, uint32_t span, uint32_t clock_now_ms, const char* who) {
    const int32_t left = static_cast<int32_t>(since + span + 1 - clock_now_ms);
    if (left > -2) due->in_ms(left, who);
  };
  for (PLISTNODE* node = channel->players.first; node != nullptr; node = node->next) {
    PPLAYER* p = static_cast<PPLAYER*>(node->data);
    if (p->handler == nullptr) {
      due->now("player");
      continue;
    }
    // One that moved on may have more to do at once (the writer completes
    // one block a call); a stream writer that has sent all it may, or that
    // waits for room (its descriptor is asked for writability), has not.
    const bool streaming = p->handler == player_step_stream && p->state >= 9;
    const bool goes_on =
        p->progressed && !(streaming && (p->want_write || player_stream_caught_up(p, channel)));
    if (goes_on) due->now("player");
    // A connection whose request has not come, or not whole, is read. A
    // stream writer that goes on at once has its writability asked too: the
    // wait is a zero-time one, and its answer is the writer's own test.
    const bool reads = p->want_read || waits_for_request(p) || p->handler == player_step_stream;
    const bool writes = p->want_write || (streaming && goes_on);
    const short events = static_cast<short>((reads ? POLLIN : 0) | (writes ? POLLOUT : 0));
    if (events != 0) set->want(p->descriptor, events);
    if (p->handler == player_sniff) timeout(p->accept_time, kPlayerSniffTimeoutMs, now, "player sniff");
    if (p->handler == player_read_request_head) timeout(p->accept_time, kPlayerHeadWaitMs, now, "player head");
    if (p->handler == player_step_mms && p->state <= 4) timeout(p->accept_time, kMmsRequestWaitMs, now, "MMS request");
    if (p->handler == player_step_hls && p->request_time != 0)
      timeout(p->request_time, kHlsTimeLimitMs, wall, "HLS time limit");
    // The look at a player's progress needs no wake of its own: it is taken
    // in the first turn of each span that the loop makes anyway (at least
    // one a second). What waits for a time is the stream writer's stall
    // close, due when the last progress a look saw is kPlayerStallMs old
    // (only where the writer gets as far as its stall test).
    if (p->handler == player_step_stream && p->state >= 9 && channel->ring_length != 0 &&
        channel->status != nullptr)
      due->in_ms(static_cast<int32_t>(p->last_active + kPlayerStallMs - now), "player stall");
  }
}

// ---------------------------------------------------------------------------
// Routing
// ---------------------------------------------------------------------------

int player_sniff(PPLAYER* player, PCHANNEL* channel, const PREADSET*) {
  int ready = player_ready(player, POLLIN);
  if (ready < 0) return -17;
  if (ready == 0) {
    // A connection that never sends a byte would hold its descriptor for
    // ever: close it after a few seconds.
    if (player_mono_ms() - player->accept_time > kPlayerSniffTimeoutMs) return -17;
    return 0;
  }
  char peek[12] = {};
  ssize_t n = recv(player->descriptor, peek, 11, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  if (n <= 0) return -17;
  peek[n] = 0;
  std::string_view pv(peek, static_cast<size_t>(n));

  // Console: the access word, the port digits and "c", all arrived.
  int console = console_sniff_access(player);
  if (console < 0) return -17;
  if (console > 0) {
    if (!admit_console(channel)) return -17;
    player->handler = console_step;
    player->last_active = player_mono_ms();
    return 0;
  }
  // Status query: consume up to and including the first line feed.
  if (n >= 5 && memcmp(peek, "state", 5) == 0) {
    if (!admit_console(channel)) return -17;
    size_t lf = pv.find('\n');
    size_t take = lf == std::string_view::npos ? static_cast<size_t>(n) : lf + 1;
    if (recv(player->descriptor, peek, take, MSG_DONTWAIT) != static_cast<ssize_t>(take))
      return -17;
    player->handler = console_status_step;
    player->last_active = player_mono_ms();
    return 0;
  }

  player->handler = player_step_stream;
  ssize_t got = recv(player->descriptor, player->request, kPlayerRequestMax, MSG_DONTWAIT);
  if (got <= 0) return 0;
  player->request_length = static_cast<size_t>(got);
  player->request[got] = 0;
  // An HTTP request whose head has not wholly arrived is routed once it has
  // (or after a short wait): a request line split across segments must not
  // turn an HLS request into a plain stream.
  if (looks_like_http_method(request_view(player)) && !head_complete(player)) {
    player->accept_time = player_mono_ms();
    player->handler = player_read_request_head;
    return 0;
  }
  route_request(player, channel);
  return 0;
}

namespace {

bool looks_like_http_method(std::string_view req) {
  size_t i = 0;
  while (i < req.size() && i < 8 && req[i] >= 'A' && req[i] <= 'Z') i++;
  return i >= 3 && i < req.size() && req[i] == ' ';
}

bool head_complete(const PPLAYER* p) {
  return request_view(p).find("\r\n\r\n") != std::string_view::npos ||
         p->request_length >= kPlayerRequestMax;
}

int player_read_request_head(PPLAYER* player, PCHANNEL* channel, const PREADSET*) {
  int ready = sock_wait_readable(player->descriptor);
  if (ready < 0) return -17;
  if (ready > 0) {
    ssize_t n = recv(player->descriptor, player->request + player->request_length,
                     kPlayerRequestMax - player->request_length, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    if (n <= 0) return -17;
    player->request_length += static_cast<size_t>(n);
    player->request[player->request_length] = 0;
  }
  if (!head_complete(player) && player_mono_ms() - player->accept_time <= kPlayerHeadWaitMs) return 0;
  player->handler = player_step_stream;
  route_request(player, channel);
  return 0;
}

// Steps 6 to 8 of the routing, on the request received so far.  The MMS
// rule reads only the first 11 bytes, as they were peeked.
void route_request(PPLAYER* player, PCHANNEL* channel) {
  std::string_view req = request_view(player);
  std::string_view pv = req.substr(0, 11);
  player->http10 = request_line_is_http10(req) ? 1 : 0;

  // MMS: the word "sm99" among the peeked bytes, or "stream" while the
  // channel holds fewer than 80 blocks.  Only an ASF channel has an MMS
  // stream: a player of any other stream asking for /stream gets the plain
  // stream instead of a head that is never followed by data.
  uint32_t type = channel->stream.stream_info_type;
  bool asf = type == 1 || type == 2;
  if (asf && (contains(pv, "sm99") || (channel->fill < 80 && contains(pv, "stream")))) {
    player->mms_framing = 1;
    player->handler = player_step_mms;
    return;
  }

  if (contains(req, "HTTP") &&
      (contains(req, "index.m3u8") || contains(req, "hls-seg-") ||
       contains(req, "cdn-dl-segment.m3u8") || contains(req, "crossdomain.xml"))) {
    if (hls_request_names_channel(req, channel->channel_id)) {
      player->hls_block = -1;
      player->hls_sent = -1;
    } else {
      player->hls_block = -404;
      player->hls_sent = -404;
    }
    player->request_time = static_cast<uint32_t>(clock_wall_ms());
    player->hls_done = 0;
    player->handler = player_step_hls;
    if (contains(req, "hls-seg-")) channel->player_active_time = clock_now();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Plain HTTP stream
// ---------------------------------------------------------------------------

int player_step_stream(PPLAYER* player, PCHANNEL* channel, const PREADSET*) {
  // Drain what the player sends; a bounded number of reads per turn so that
  // a flooding peer cannot hold the loop.
  for (int i = 0; i < 16; i++) {
    int r = player_ready(player, POLLIN);
    if (r < 0) return -17;
    if (r == 0) break;
    char sink[1020];
    ssize_t n = recv(player->descriptor, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    if (n <= 0) return -17;
  }
  if (player->state == 0) {
    int r = player_send_head(player, channel);
    if (r == -17) return -17;
    if (r < 0) return 0;
    player->state = 9;
    return 0;
  }
  return player_write_stream(player, channel);
}

// A container header waiting to become current (the next file of a file
// source): a player that connects now gets it and starts at its first block.
static bool player_takes_pending_head(const PCHANNEL* channel) {
  const PSTREAMINFO& p = channel->pending_stream;
  const auto container = [](uint32_t type) { return type != 11 && type != 12 && type != 13; };
  return p.header != nullptr && p.header_length != 0 && container(p.stream_info_type) &&
         container(channel->stream.stream_info_type);
}

int player_send_head(PPLAYER* player, PCHANNEL* channel) {
  if (!player->head_sent) player->pending_head = player_takes_pending_head(channel) ? 1 : 0;
  const PSTREAMINFO& s = player->pending_head ? channel->pending_stream : channel->stream;
  if (s.header == nullptr || s.header_length == 0 || player->packet_size == 0) return -17;
  switch (s.stream_info_type) {
    case 11:
      return player_send_ts_head(player);
    case 12:
      return player_send_ps_head(player, channel);
    case 13:
      return player_send_raw_head(player, channel);
    default:
      break;
  }
  // Every other type: a bare status line, then the stored container header.
  if (!player->head_sent) {
    static const char kLine[] = "HTTP/1.0 200 OK\r\n\r\n";
    player_pending_put(player, kLine, sizeof kLine - 1);
    player->head_sent = 1;
    player->sent = 0;
  }
  int w = sock_wait_writable(player->descriptor);
  if (w < 0) return -17;
  if (w == 0) return -16;
  int f = player_pending_flush(player);
  if (f < 0) return -17;
  if (f == 0) return -16;
  const uint8_t* hdr = static_cast<const uint8_t*>(s.header);
  while (player->sent >= 0 && static_cast<uint32_t>(player->sent) < s.header_length) {
    long r = sock_send_nb(player->descriptor, hdr + player->sent, s.header_length - player->sent);
    if (r < 0) return -17;
    if (r == 0) return -16;
    player->sent += static_cast<int>(r);
  }
  if (static_cast<uint32_t>(player->sent) < s.header_length) return -10;
  player->sent = -1;
  player->open_length = -1;
  player->next_block = channel->window_start + 2;
  if (player->pending_head) {
    player->head_start = s.block_start;
    player->next_block = s.block_start;
    player->locked = 1;
  }
  return 0;
}

void player_step_listener(PPLAYER** listener, PCHANNEL* channel, const PREADSET* set) {
  if (*listener != nullptr && (*listener)->handler(*listener, channel, set) < 0) {
    player_free(*listener);
    *listener = nullptr;
  }
}
