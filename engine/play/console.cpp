// Console and status query of the play port: the byte-per-turn handlers,
// the command and status-letter interpreters, the field writers and the
// pages (statistics, buffer maps, peer list, status and quality lines).
#include "engine/play/console.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/list.h"
#include "base/settings.h"
#include "engine/window/block_ring.h"
#include "engine/window/channel.h"
#include "engine/peer/link.h"
#include "engine/play/player.h"
#include "transport/kcp_host.h"
#include "transport/rudp_socket.h"
#include "transport/socket.h"

// ---------------------------------------------------------------------------
// Field writers
// ---------------------------------------------------------------------------

void PCONSOLEPAGE::put(const char* s, size_t n, size_t width) {
  // A full page takes nothing more. The early return also keeps the subtraction below from
  // wrapping round, since text.size() can't exceed the limit there.
  if (text.size() >= kConsolePageMax) return;
  size_t room = kConsolePageMax - text.size();
  // The field is cut to the room left first and the text to the field second, so width - n below
  // can't go negative. With 5 bytes of room, a width of 8 and 6 bytes of text, both become 5 and
  // no padding follows.
  if (width > room) width = room;
  if (n > width) n = width;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Control bytes become dots, so a line break or an escape inside a field can't break up the
    // page. Bytes from 0x80 up pass unchanged. The pages write their own line breaks through
    // raw().
    text.push_back(c < 0x20 || c == 0x7F ? '.' : static_cast<char>(c));
  }
  text.append(width - n, ' ');
}

// Appends text as it is, without padding or the control byte filter, which is why line ends go
// through here. It is still cut at the page limit.
void PCONSOLEPAGE::raw(const char* s) {
  size_t n = strlen(s);
  if (text.size() >= kConsolePageMax) return;
  n = std::min(n, kConsolePageMax - text.size());
  text.append(s, n);
}

// Left-aligned. A number wider than its field loses its last digits: 1234567 in a width of 5 shows
// as 12345, so choose the width for the largest value that must be readable. Any base but 16
// prints as decimal.
void console_put_number(PCONSOLEPAGE* page, uint32_t value, size_t width, int base) {
  char b[16];
  int n = snprintf(b, sizeof b, base == 16 ? "%x" : "%u", value);
  page->put(b, static_cast<size_t>(n), width);
}

// Null prints as a blank field. strnlen looks at no more than width bytes, so a text without a
// terminating zero needs only that many readable bytes. Fields are limited to 120 columns, padding
// included.
void console_put_text(PCONSOLEPAGE* page, const char* text, size_t width) {
  if (width > 120) width = 120;
  const char* t = text != nullptr ? text : "";
  page->put(t, strnlen(t, width), width);
}

// The address is in network order, so its bytes in memory are already in printing order on any
// host and need no swap. The longest form has 15 characters, which leaves one blank in the 16
// columns.
void console_put_ipv4(PCONSOLEPAGE* page, uint32_t address_net) {
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&address_net);
  char b[20];
  int n = snprintf(b, sizeof b, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  page->put(b, static_cast<size_t>(n), 16);
}

// Takes the port in network order; a caller that holds one in host order must convert it first.
// Five digits at most leave one blank in the 6 columns.
void console_put_port(PCONSOLEPAGE* page, uint16_t port_net) {
  char b[8];
  int n = snprintf(b, sizeof b, "%d", ntohs(port_net));
  page->put(b, static_cast<size_t>(n), 6);
}

// Prints thousands with one decimal, cut off after 59 is added: 1940 becomes 1999 and shows 1.9,
// 1941 becomes 2000 and shows 2.0. The sum is made in 64 bits so that a value near the 32-bit
// limit doesn't wrap.
void console_put_rate(PCONSOLEPAGE* page, uint32_t value, size_t width) {
  uint64_t v = static_cast<uint64_t>(value) + 59;
  char b[32];
  int n = snprintf(b, sizeof b, "%u.%u", static_cast<unsigned>(v / 1000),
                   static_cast<unsigned>((v % 1000) / 100));
  page->put(b, static_cast<size_t>(n), width);
}

// Writes both digits of a byte or neither: the loop ends as soon as a pair no longer fits, so a
// full page doesn't end in half a byte.
void console_put_hex(PCONSOLEPAGE* page, const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < count && page->text.size() + 2 <= kConsolePageMax; i++) {
    page->text.push_back(kDigits[bytes[i] >> 4]);
    page->text.push_back(kDigits[bytes[i] & 15]);
  }
}

// One letter and a blank, two columns in all. A role without a letter of its own shows as N.
void console_put_role(PCONSOLEPAGE* page, uint32_t role) {
  const char* r = role == 1 ? "O" : role == 2 ? "P" : role == 5 ? "M" : role == 6 ? "C" : "N";
  page->put(r, 1, 1);
  page->put(" ", 1, 1);
}

namespace {

// A text field filled by printf.
template <typename... A>
void put_fmt(PCONSOLEPAGE* page, size_t width, const char* fmt, A... args) {
  char b[160];
  // snprintf returns the length the whole text would need, which can exceed the buffer. The cap of
  // sizeof b - 1 below keeps put() to the characters really written; a format error gives an empty
  // field.
  int n = snprintf(b, sizeof b, fmt, args...);
  if (n < 0) n = 0;
  page->put(b, std::min(static_cast<size_t>(n), sizeof b - 1), std::min<size_t>(width, 120));
}

// One non-blocking send of the page.  What the socket does not take is
// dropped; a player that takes nothing at all is not reading and is closed.
int send_page(PPLAYER* player, std::string_view text) {
  // An empty page is a success without a send: a send of zero bytes returns 0, which the loop
  // below would take for a player that reads nothing.
  if (text.empty()) return 0;
  for (;;) {
    // MSG_DONTWAIT keeps a slow player from holding up the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return instead of a SIGPIPE, which by default ends the process.
    ssize_t r = send(player->descriptor, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // A partial send counts as success, and the rest of the page isn't kept for a later turn.
    if (r > 0) return 0;
    if (r < 0 && errno == EINTR) continue;
    return -17;
  }
}

// Builds one page of the channel and sends it.
int send_built(PPLAYER* player, PCHANNEL* channel, void (*build)(PCHANNEL*, PCONSOLEPAGE*)) {
  // The page is complete in memory before anything is sent, and it lives until send_page returns,
  // so the view passed there stays valid.
  PCONSOLEPAGE page;
  build(channel, &page);
  return send_page(player, page.text);
}

// Places the two bytes that start at link_type in the top half of the word and leaves the low half
// zero. The pages print it in narrow hex fields that keep the leading digits: bytes 0x12 and 0x34
// give 12340000, and a width of 2 shows 12.
uint32_t link_flags_word(const PLINK* link) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&link->peer.link_type);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16);
}

int link_protocol(const PLINK* link) {
  return link->socket != nullptr ? link->socket->protocol() : 0;
}

uint32_t link_age_s(const PCHANNEL* ch, const PLINK* link) { return (ch->now - link->created) / 1000; }

// -1 marks a byte that is no hex digit; console_kill_peer relies on it to turn down a malformed
// id.
int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint32_t links_count(PCHANNEL* ch) { return static_cast<uint32_t>(list_count(&ch->links)); }

}  // namespace

// ---------------------------------------------------------------------------
// Routing and the byte-per-turn handlers
// ---------------------------------------------------------------------------

int console_sniff_access(PPLAYER* player) {
  // Anyone may know the built-in word: with it the console is for this
  // host's own peers only.
  if (settings_console_word_is_default() && (ntohl(player->player_address) >> 24) != 127) return 0;
  const std::string word = settings_console_word();
  const size_t wl = word.size();
  // An empty word switches this access off. The upper limit keeps the read below within peek,
  // which has room for the longest word and 4 bytes more.
  if (wl == 0 || wl > kConsoleWordMax) return 0;
  // The expected prefix is the word, the first three bytes of the player's name and the letter c:
  // a word of 6 characters makes 10 bytes.
  const size_t want = wl + 4;
  char peek[kConsoleWordMax + 4];
  // Only peeks: unless the whole prefix matches, the bytes stay in the socket for whichever
  // handler reads the connection next.
  ssize_t n = recv(player->descriptor, peek, want, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  if (n < 0) return -1;
  // Fewer bytes than the prefix mean no match for now. Nothing was consumed and no state is kept,
  // so a later call can look at the same bytes again.
  if (static_cast<size_t>(n) != want) return 0;
  // Constant time over the whole prefix: no early exit on the first
  // differing byte.
  unsigned diff = 0;
  for (size_t i = 0; i < wl; i++)
    diff |= static_cast<unsigned char>(peek[i]) ^ static_cast<unsigned char>(word[i]);
  for (size_t i = 0; i < 3; i++)
    diff |= static_cast<unsigned char>(peek[wl + i]) ^ static_cast<unsigned char>(player->name[i]);
  diff |= static_cast<unsigned char>(peek[wl + 3]) ^ static_cast<unsigned char>('c');
  // Reading the result through a volatile makes the compiler finish the value before the branch,
  // which supports the comparison without an early exit.
  volatile unsigned sink = diff;
  if (sink != 0) return 0;
  // Takes exactly the prefix off the socket. A command byte that came right behind it stays for
  // console_step.
  if (recv(player->descriptor, peek, want, MSG_DONTWAIT) != static_cast<ssize_t>(want)) return -1;
  return 1;
}

namespace {

// One byte per turn: -17 on an error or the player gone, 1 with the byte,
// 0 when nothing is readable.
int read_one(PPLAYER* player, uint8_t* byte) {
  int r = player_ready(player, POLLIN);
  if (r < 0) return -17;
  if (r == 0) return 0;
  // One byte a turn serves what a person types; a backlog far beyond that
  // is a flood that would hold the connection for minutes: close it.
  int backlog = 0;
  // The backlog is checked before the byte is taken. If the ioctl itself fails, the check is
  // passed over and the read goes on.
  if (ioctl(player->descriptor, FIONREAD, &backlog) == 0 && backlog > kConsoleBacklogMax) return -17;
  ssize_t n = recv(player->descriptor, byte, 1, MSG_DONTWAIT);
  // The socket can have nothing to read even after it was reported ready, so this is treated as a
  // turn without input, not as an error.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  // Zero bytes from recv mean that the other side has closed the connection.
  if (n <= 0) return -17;
  // Only a byte that really arrived counts as activity; turns that find nothing leave the time as
  // it is.
  player->last_active = player_mono_ms();
  return 1;
}

}  // namespace

// Runs at most one command byte per turn. A result of 0 or below from the read goes straight back
// to the caller, so the interpreter sees only bytes that were received.
int console_step(PPLAYER* player, PCHANNEL* channel, const PREADSET*) {
  uint8_t b = 0;
  int r = read_one(player, &b);
  if (r <= 0) return r;
  return console_command(player, channel, b);
}

// Works as console_step does, but the byte goes to the status letters, where the same letter can
// mean something else: s gives one line here and the full statistics page there.
int console_status_step(PPLAYER* player, PCHANNEL* channel, const PREADSET*) {
  uint8_t b = 0;
  int r = read_one(player, &b);
  if (r <= 0) return r;
  return console_status_letter(player, channel, b);
}

// ---------------------------------------------------------------------------
// Interpreters
// ---------------------------------------------------------------------------

int console_command(PPLAYER* player, PCHANNEL* channel, uint8_t byte) {
  // Unknown bytes are ignored, so the line end that a terminal sends after a letter does no harm.
  switch (byte) {
    case 'b':
      return console_bufmaps(player, channel);
    case 'h':
      return send_page(player, "\n\n");
    case 'k':
      // Only the k itself has been consumed here; console_kill_peer takes the digits behind it
      // from the socket in the same turn.
      return console_kill_peer(player, channel);
    case 'p':
      return console_peer_list(player, channel);
    case 'q':
      // A value of its own, so that a requested goodbye can be told from the -17 of a failed
      // connection.
      return -13;
    case 's':
      return console_stats_page(player, channel);
    default:
      return 0;
  }
}

// Case matters: P looks at the number of players while p has a fixed answer, and S gives the bare
// fill while s gives the whole line.
int console_status_letter(PPLAYER* player, PCHANNEL* channel, uint8_t byte) {
  char b[16];
  switch (byte) {
    case 'K':
    case 'k': {
      sockaddr_in sa{};
      socklen_t sl = sizeof sa;
      if (getsockname(player->descriptor, reinterpret_cast<sockaddr*>(&sa), &sl) == 0 &&
          sa.sin_family == AF_INET && sa.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
        channel->stopped = 1;
      return 0;
    }
    case 'P':
      return send_page(player, list_count(&channel->players) > 1 ? "0" : "1");
    case 'p':
      return send_page(player, "1");
    case 'Q':
      return console_quality_line(player, channel);
    case 'S':
      snprintf(b, sizeof b, "%u", channel->fill);
      return send_page(player, b);
    case 'a':
      return send_page(player, "0");
    case 'g':
      return send_page(player, "0\n");
    case 'n':
      return send_page(player, "55");
    case 'q':
      return -13;
    case 's':
      return console_status_line(player, channel);
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Status and quality lines
// ---------------------------------------------------------------------------

int chan_fill_quality(PCHANNEL* channel, int32_t* fullness, int32_t* density) {
  *fullness = -1;
  *density = -1;
  // Below 10 held blocks, or without a ring, there is no measurement: the result is -1 and both
  // values keep the -1 set above.
  if (channel->fill < 10 || channel->ring_length == 0 || channel->status == nullptr ||
      channel->blocks == nullptr)
    return -1;
  // Sets how many held blocks to sample from the start of the window. Below a quarter of the ring
  // it is all of them, otherwise half: in a ring of 100, a fill of 20 samples 20 and a fill of 80
  // samples 40.
  uint32_t count = channel->fill < channel->ring_length / 4 ? channel->fill : channel->fill / 2;
  uint64_t seen = 0, walked = 0, sum = 0;
  // Walks by window offset, not by slot number, so the sample starts at the window's beginning
  // wherever that lies in the ring. The density is the held share of the offsets passed: 40 held
  // blocks within 50 offsets give 80.
  for (uint32_t k = 0; k < channel->ring_length && seen < count; k++) {
    uint32_t slot = blk_slot_at(channel, k);
    walked++;
    if (channel->status[slot] & kBlkHeld) {
      seen++;
      sum += channel->blocks[slot].payload_length;
    }
  }
  *density = walked > 0 ? static_cast<int32_t>(seen * 100 / walked) : 0;
  // The fullness is the mean payload of the sampled blocks in percent of the block size: 40 blocks
  // of size 1000 with 30000 bytes in all give 75. The test for zero guards the division.
  uint64_t bs = channel->stream.block_size;
  if (bs == 0 || seen == 0) {
    *fullness = 0;
  } else {
    uint64_t f = sum * 100 / (seen * bs);
    *fullness = static_cast<int32_t>(std::min<uint64_t>(f, 100));
  }
  return 0;
}

void console_build_status_line(PCHANNEL* ch, PCONSOLEPAGE* page) {
  // The fill is a count of blocks, capped at 100 here although a longer ring can hold more.
  console_put_number(page, std::min<uint32_t>(ch->fill, 100), 6, 10);
  console_put_number(page, ch->upload_rate, 8, 10);
  console_put_number(page, ch->download_rate, 8, 10);
  // Both totals are shown in units of 2^20 bytes, rounded down, so the first MiB shows as 0.
  console_put_number(page, static_cast<uint32_t>(ch->sent_total >> 20), 10, 10);
  console_put_number(page, static_cast<uint32_t>(ch->received_total >> 20), 10, 10);
  console_put_number(page, links_count(ch), 6, 10);
  page->raw("\n");
}

void console_build_quality_line(PCHANNEL* ch, PCONSOLEPAGE* page) {
  int32_t full = -1, dens = -1;
  chan_fill_quality(ch, &full, &dens);
  console_put_number(page, std::min<uint32_t>(ch->fill, 100), 6, 10);
  console_put_number(page, static_cast<uint32_t>(full), 6, 10);
  console_put_number(page, static_cast<uint32_t>(dens), 6, 10);
  page->raw("\n");
}

int console_status_line(PPLAYER* player, PCHANNEL* channel) {
  return send_built(player, channel, console_build_status_line);
}

int console_quality_line(PPLAYER* player, PCHANNEL* channel) {
  return send_built(player, channel, console_build_quality_line);
}

// ---------------------------------------------------------------------------
// Statistics page
// ---------------------------------------------------------------------------

void console_build_stats_page(PCHANNEL* ch, PCONSOLEPAGE* page) {
  const bool station = ch->role == kRoleOrigin;
  const PSTREAMINFO& s = ch->stream;
  const PLOCAL* local = ch->local;
  // 1. Channel, process and build.
  {
    char host[128];
    // The precision limits the read to the size of the host field, so a name that fills it without
    // a terminating zero is not read past its end.
    snprintf(host, sizeof host, "%.*s", static_cast<int>(sizeof ch->broker_host), ch->broker_host);
    put_fmt(page, 45, "Channel: zeq://%s:%d/%d", host, ntohs(ch->broker_port),
            static_cast<int>(ch->channel_id));
    console_put_text(page, "pid:", 5);
    console_put_number(page, static_cast<uint32_t>(getpid()), 8, 10);
    console_put_text(page, "bitrate:", 9);
    console_put_number(page, s.bps / 1000, 8, 10);
    // The compiler fills in date and time when this source file is compiled; they don't tell when
    // the process started.
    console_put_text(page, __DATE__, 13);
    console_put_text(page, __TIME__, 9);
    page->raw("\n");
  }
  // 2. Time and window.
  {
    console_put_text(page, "Time:", 11);
    console_put_number(page, ch->now, 12, 10);
    console_put_number(page, static_cast<uint32_t>(clock_applied_offset()), 12, 10);
    console_put_number(page, static_cast<uint32_t>(clock_target_offset()), 12, 10);
    console_put_text(page, "bkTM:", 5);
    console_put_number(page, ch->window_start, 11, 10);
    // Without a block time the division is impossible. The field is then left out, and the later
    // ones on this line move to the left.
    if (s.block_time != 0) console_put_number(page, ch->now / s.block_time, 11, 10);
    console_put_number(page, ch->next_cut_block, 8, 10);
    // The remainder keeps the value to three digits and a blank; after 999 seconds it starts again
    // at 0.
    console_put_number(page, ((ch->now - ch->player_active_time) / 1000) % 1000, 4, 10);
    console_put_number(page, (ch->now - ch->start_time) / 1000, 8, 10);
    console_put_number(page, ch->fill, 5, 10);
    console_put_number(page, static_cast<uint32_t>(ch->source_health), 5, 10);
    page->raw("\n");
  }
  // 3. Ring, links and hosts.
  {
    console_put_text(page, "Blocks:", 11);
    console_put_number(page, ch->ring_length, 6, 10);
    console_put_number(page, s.block_size, 6, 10);
    console_put_number(page, s.block_time, 6, 10);
    console_put_text(page, "Conns:", 7);
    console_put_number(page, ch->target_peers, 2, 10);
    console_put_text(page, "/", 1);
    console_put_number(page, ch->max_links, 4, 10);
    console_put_number(page, links_count(ch), 2, 10);
    console_put_text(page, "<-", 2);
    console_put_number(page, static_cast<uint32_t>(list_count(&ch->candidates)), 5, 10);
    if (station) console_put_number(page, static_cast<uint32_t>(ch->users), 6, 10);
    console_put_text(page, "Enet:[", 6);
    char states[32] = {};
    if (ch->rudp_host != nullptr) {
      // The counts are brought up to date by this call, so it has to come before state_counts is
      // read.
      ch->rudp_host->count_peer_states();
      const int* c = ch->rudp_host->state_counts;
      snprintf(states, sizeof states, "%3d%3d%3d%3d%3d%3d%3d", c[0], c[1], c[2], c[3], c[4], c[5],
               c[6]);
    } else {
      // Prints zeros in the same layout when there is no host, so that the columns stay in place.
      snprintf(states, sizeof states, "%3d%3d%3d%3d%3d%3d%3d", 0, 0, 0, 0, 0, 0, 0);
    }
    console_put_text(page, states, 22);
    console_put_text(page, "]", 1);
    console_put_text(page, " KCP:", 5);
    uint32_t kcp = ch->kcp_host != nullptr ? static_cast<uint32_t>(ch->kcp_host->conversations.size()) : 0;
    console_put_number(page, kcp, 3, 10);
    if (station) {
      console_put_text(page, "fftime:", 8);
      // A progress time of 0 means that none has been noted yet; it shows as 0 instead of as the
      // time since the clock began.
      uint32_t since = s.source_progress_time != 0 ? (ch->now - s.source_progress_time) / 1000 : 0;
      console_put_number(page, since, 10, 10);
    } else {
      console_put_text(page, "fstart:", 8);
      console_put_number(page, ch->quick_start, 4, 10);
    }
    page->raw("\n");
  }
  // 4. Rates, totals, bandwidths and the reported timings.
  {
    console_put_text(page, "Statistic:", 11);
    // The factor 8 turns bytes into bits, and the field writer then shows thousands: 125000 bytes
    // a second appear as 1000.0.
    console_put_rate(page, ch->download_rate * 8, 8);
    console_put_rate(page, ch->upload_rate * 8, 8);
    console_put_number(page, static_cast<uint32_t>(ch->received_total >> 10), 7, 10);
    console_put_number(page, static_cast<uint32_t>(ch->sent_total >> 10), 7, 10);
    console_put_text(page, "BW:", 4);
    console_put_number(page, local != nullptr ? local->download_bandwidth * 8 : 0, 8, 10);
    console_put_number(page, local != nullptr ? local->upload_bandwidth * 8 : 0, 8, 10);
    // The mask drops the top three bits before the division, so they don't count towards the rate:
    // 12500000 in the lower bits shows as 100.
    console_put_number(page, (ch->cdn_rate & 0x1FFFFFFFu) / 125000u, 7, 10);
    // The timings are kept in milliseconds and shown as seconds with three decimals, 1234 as
    // 1.234. The brackets open in this field and close in the last of the four.
    put_fmt(page, 11, "[%.3f-%d", ch->time_peer_got / 1000.0, static_cast<int>(list_count(&ch->candidates)));
    put_fmt(page, 8, "%.3f", ch->time_ts_prepared / 1000.0);
    put_fmt(page, 8, "%.3f", ch->time_hls_prepared / 1000.0);
    put_fmt(page, 8, "%.3f]", ch->time_eighty_blocks / 1000.0);
    page->raw("\n");
  }
  // 5. Block counters.
  {
    // Each row holds a label, its width, the value and its width, and the loop below prints them
    // in this order. A new counter needs only a new row.
    struct {
      const char* tag;
      size_t tw;
      int32_t v;
      size_t w;
    } const c[] = {{"QC:", 3, ch->blocks_requested, 7},   {"QR:", 3, ch->blocks_timed_out, 5},
                   {"DS:", 3, ch->stores_first_fragment, 7}, {"DD:", 3, ch->blocks_done, 7},
                   {"DC:", 3, ch->blocks_from_cdn, 7},   {"OR:", 3, ch->stores_outside_window, 5},
                   {"DP:", 3, ch->stores_duplicate, 5},  {"UA:", 3, ch->stores_refused, 5},
                   {"ND:", 3, ch->stores_empty, 5},      {"ING:", 4, ch->outstanding, 5}};
    for (const auto& f : c) {
      console_put_text(page, f.tag, f.tw);
      console_put_number(page, static_cast<uint32_t>(f.v), f.w, 10);
    }
    page->raw("\n");
  }
  // 6. The local peer.
  {
    // Stands in for the id while there is no local peer, so the line keeps its columns.
    uint8_t zero[8] = {};
    console_put_hex(page, local != nullptr ? local->peer_id : zero, 8);
    page->raw(" ");
    console_put_ipv4(page, local != nullptr ? local->public_ip : 0);
    // The public port is held in host order and the field writer expects network order, hence the
    // htons. The internal port below is handed over as it is.
    console_put_port(page, htons(static_cast<uint16_t>(local != nullptr ? local->public_port : 0)));
    console_put_ipv4(page, local != nullptr ? local->local_ip : 0);
    console_put_port(page, ch->internal_port);
    console_put_number(page, local != nullptr ? (local->nat_type & 0xFFFF) : 0, 4, 16);
    console_put_number(page, kLocalProtocolVersion, 3, 10);
    console_put_text(page, ".281f68e1", 10);
    console_put_number(page, 1, 3, 10);
    page->raw("\n");
  }
  // 7 and 8. The source's status and its last error.
  if (station) {
    console_put_text(page, s.source_fps_text, 115);
    page->raw("\n");
  }
  // Shown for every role, and only while the flag is set, so the number of lines on the page
  // varies.
  if (s.source_error_flag != 0) {
    console_put_number(page, s.source_error_flag, 12, 10);
    console_put_text(page, s.source_error_text, 115);
    page->raw("\n");
  }
  // 9. An empty line.
  page->raw("\n");
  // 10. Sender histogram.
  if (ch->senders != nullptr) {
    std::map<std::string, uint32_t> per_text;
    // Counts blocks per sender text. Only the first 64 characters form the key, so longer texts
    // that agree that far are counted together.
    for (const auto& [block, text] : *ch->senders) per_text[text.substr(0, 64)]++;
    // Texts of equal count share one entry, showing the last in text order.
    std::map<uint32_t, std::string, std::greater<uint32_t>> by_count;
    for (const auto& [text, count] : per_text) by_count[count] = text;
    // The percentages refer to all recorded blocks: 30 of 120 give 25. As senders with equal
    // counts share an entry, the entries shown can add up to less than 100.
    uint64_t total = ch->senders->size();
    std::string line;
    int in_line = 0;
    // The map is sorted in descending order, so the senders of the most blocks come first.
    for (const auto& [count, text] : by_count) {
      char e[128];
      snprintf(e, sizeof e, "ip: %2d%% %-18s",
               total > 0 ? static_cast<int>(static_cast<uint64_t>(count) * 100 / total) : 0,
               text.c_str());
      line += e;
      // Four entries of the usual 26 characters make 104 and fit the limit of 115; longer texts
      // are cut there.
      if (++in_line == 4) {
        page->put(line.data(), std::min<size_t>(line.size(), 115), std::min<size_t>(line.size(), 115));
        page->raw("\n");
        line.clear();
        in_line = 0;
      }
    }
    // Writes the last line when it has fewer than four entries.
    if (!line.empty()) {
      page->put(line.data(), std::min<size_t>(line.size(), 115), std::min<size_t>(line.size(), 115));
      page->raw("\n");
    }
    page->raw("\n");
  }
}

int console_stats_page(PPLAYER* player, PCHANNEL* channel) {
  return send_built(player, channel, console_build_stats_page);
}

// ---------------------------------------------------------------------------
// Peer list
// ---------------------------------------------------------------------------

void console_build_peer_list(PCHANNEL* ch, PCONSOLEPAGE* page) {
  // The callback returns true to go on to the next link; a false would end the list early.
  chan_for_each_link(ch, [&](PLINK* l) {
    const PPEERINFO& p = l->peer;
    console_put_hex(page, p.peer_id, 8);
    page->raw(" ");
    console_put_number(page, l->peer_version, 4, 10);
    console_put_ipv4(page, p.external_ip);
    console_put_port(page, p.external_port);
    console_put_ipv4(page, p.internal_ip);
    console_put_port(page, p.internal_port);
    console_put_ipv4(page, p.relay_ip);
    console_put_number(page, link_flags_word(l), 2, 16);
    int proto = link_protocol(l);
    // T also covers whatever is neither RUDP nor KCP, including a link that has no socket.
    console_put_text(page, proto == PSOCK_PROTO_RUDP ? "U" : proto == PSOCK_PROTO_KCP ? "K" : "T", 1);
    console_put_text(page, l->kind == kLinkAccepted ? "i" : l->kind == kLinkOutgoing ? "o" : "L", 1);
    console_put_text(page, l->active ? "d" : "c", 1);
    console_put_number(page, l->socket != nullptr ? l->socket->link_status() : 0, 10, 16);
    console_put_number(page, l->recv_rate, 7, 10);
    console_put_number(page, l->send_rate, 7, 10);
    page->raw(" ");
    console_put_role(page, l->peer_role);
    console_put_number(page, link_age_s(ch, l), 4, 10);
    page->raw("\n");
    return true;
  });
  page->raw("\n");
}

int console_peer_list(PPLAYER* player, PCHANNEL* channel) {
  return send_built(player, channel, console_build_peer_list);
}

// ---------------------------------------------------------------------------
// Buffer maps
// ---------------------------------------------------------------------------

void console_build_bufmaps(PCHANNEL* ch, PCONSOLEPAGE* page) {
  const bool station = ch->role == kRoleOrigin;
  // A station's maps start at window offset 16, a client's at 0. The peer lines use the same
  // start, so their slots stand under those of the own line.
  const uint32_t first = station ? 16 : 0;
  const uint32_t n = ch->ring_length;
  const bool ring = n > 0 && ch->status != nullptr && ch->blocks != nullptr;
  // Own line.
  console_put_text(page, "0", 3);
  std::string own;
  // Without a ring no slots are drawn, but the columns behind them are still printed.
  for (uint32_t k = first; ring && k < n; k++) {
    if (k == 100) own.push_back(' ');
    uint32_t slot = blk_slot_at(ch, k);
    uint8_t st = ch->status[slot];
    // Held slots show o for an empty payload, # for a segment start and 1 otherwise; the empty
    // payload is tested first and hides a segment start. Slots not held show K where a segment
    // start is marked and 0 elsewhere.
    if (st & kBlkHeld)
      own.push_back(ch->blocks[slot].payload_length == 0 ? 'o' : (st & kBlkSegmentStart) ? '#' : '1');
    else
      own.push_back((st & kBlkSegmentStart) ? 'K' : '0');
  }
  page->put(own.data(), own.size(), own.size());
  console_put_text(page, " ", 1);
  console_put_number(page, ch->fill, 4, 10);
  console_put_number(page, ch->window_start % 1000, 4, 10);
  console_put_number(page, kLocalProtocolVersion, 4, 10);
  console_put_role(page, ch->role);
  console_put_text(page, "self", 8);
  page->raw("\n");

  // One line per link with a peer map.
  uint32_t number = 0;
  chan_for_each_link(ch, [&](PLINK* l) {
    // Takes the smaller of the stated length and the bytes really stored, so that slot_char can't
    // index past the end of the map.
    uint32_t len = std::min<uint32_t>(l->peer_map_length, static_cast<uint32_t>(l->peer_map.size()));
    if (len == 0 || l->peer_window_start == 0) return true;
    // Counted after the links without a map are passed over, so the numbers run on without gaps
    // and are not positions in the link list.
    number++;
    console_put_number(page, number, 3, 10);
    // The signed 32-bit difference stays right when block numbers wrap: a peer at 5 and our window
    // at 0xFFFFFFFB give 10. The wider type lets even the lowest value be negated below.
    const int64_t d = static_cast<int32_t>(l->peer_window_start - ch->window_start);
    std::string m;
    size_t written = 0;
    auto slot_char = [&](uint32_t j) {
      uint8_t st = l->peer_map[j];
      // The 0x40 bit is tested first, so a slot with both bits set shows as #.
      return (st & 0x40) ? '#' : (st & 0x80) ? '1' : '0';
    };
    size_t pad = 0;
    if (d > 0) {
      // The peer's window starts later: spaces for the difference (bounded
      // by the ring), then its slots, a '-' at our offset 100.
      size_t lead = static_cast<size_t>(std::min<int64_t>(d, n));
      m.append(lead, ' ');
      // The peer's slot j stands at our offset j + lead. With a lead of 10 and a map of 200, slots
      // up to 189 are drawn, and the mark goes in before slot 90.
      for (uint32_t j = first; j + static_cast<uint32_t>(lead) < len; j++) {
        if (static_cast<uint64_t>(j) + lead == 100) m.push_back('-');
        m.push_back(slot_char(j));
      }
      pad = 1;
    } else {
      // The peer's window starts earlier or together with ours, so its first -d slots lie before
      // our window and are skipped. With d at -5 a client starts at slot 5, which is our offset 0.
      uint64_t skip = static_cast<uint64_t>(-d) + first;
      bool any = false;
      for (uint64_t j = skip; j < len; j++) {
        m.push_back(slot_char(static_cast<uint32_t>(j)));
        any = true;
        if (++written == 100) m.push_back('-');
      }
      // The padding replaces the skipped slots so that the figures behind the maps line up. A
      // client with 200 slots and d at -5 draws 195 and the mark, then pads 6: 202 columns, the
      // same as its own line. If no slot overlaps, the whole map is padding.
      if (!any)
        pad = len + 1;
      else
        pad = static_cast<size_t>(-d) + (written > 100 ? 1 : 2);
    }
    page->put(m.data(), m.size(), m.size());
    console_put_text(page, "", std::min<size_t>(pad, 120));
    console_put_number(page, static_cast<uint32_t>(l->peer_held), 4, 10);
    console_put_number(page, l->peer_window_start % 1000, 4, 10);
    console_put_number(page, l->peer_version, 4, 10);
    console_put_role(page, l->peer_role);
    console_put_number(page, static_cast<uint32_t>(l->outstanding), 2, 10);
    console_put_number(page, static_cast<uint32_t>(l->request_queue.size()), 2, 10);
    console_put_number(page, l->last_queue_depth, 1, 10);
    console_put_number(page, static_cast<uint32_t>(l->outstanding_limit), 2, 10);
    console_put_ipv4(page, l->peer.external_ip);
    // A station's lines lack this column, so the fields after it stand 8 columns further left than
    // on a client.
    if (!station) console_put_number(page, l->recv_rate * 8, 8, 10);
    console_put_number(page, l->send_rate * 8, 8, 10);
    console_put_number(page, l->peer_rate, 8, 10);
    console_put_number(page, l->peer_bandwidth, 8, 10);
    // A width of 1 keeps only the leading hex digit of the shifted word.
    console_put_number(page, link_flags_word(l) >> 4, 1, 16);
    int proto = link_protocol(l);
    console_put_number(page, proto == PSOCK_PROTO_TCP ? 2 : proto == PSOCK_PROTO_RUDP ? 1 : proto == PSOCK_PROTO_KCP ? 4 : 0, 1, 10);
    page->raw(" ");
    console_put_number(page, static_cast<uint32_t>(l->map_new_blocks), 1, 10);
    page->raw(" ");
    console_put_number(page, link_age_s(ch, l), 4, 10);
    page->raw("\n");
    return true;
  });
  page->raw("\n");
}

int console_bufmaps(PPLAYER* player, PCHANNEL* channel) {
  return send_built(player, channel, console_build_bufmaps);
}

// ---------------------------------------------------------------------------
// Peer kill
// ---------------------------------------------------------------------------

int console_kill_peer(PPLAYER* player, PCHANNEL* channel) {
  // Exactly the 16 digits, already waiting; the byte after them stays for
  // the next turn.
  uint8_t digits[16];
  // Peeks first, so that a short or malformed id leaves the bytes unread. All 16 digits must have
  // arrived by the turn that reads the k; fewer give -17.
  ssize_t n = recv(player->descriptor, digits, sizeof digits, MSG_PEEK | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(sizeof digits)) return -17;
  uint8_t id[8];
  for (int i = 0; i < 8; i++) {
    int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return -17;
    // The first digit of each pair is the high half: 3f gives 63.
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // The digits have passed the check, so they are now taken off the socket; otherwise the next
  // turns would read them as commands.
  if (recv(player->descriptor, digits, sizeof digits, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof digits))
    return -17;
  PLINK* found = nullptr;
  chan_for_each_link(channel, [&](PLINK* l) {
    // The first link with this id ends the walk; a second one with the same id would stay.
    if (memcmp(l->peer.peer_id, id, 8) == 0) {
      found = l;
      return false;
    }
    return true;
  });
  std::string text(reinterpret_cast<const char*>(digits), sizeof digits);
  if (found != nullptr) {
    // Done after the walk has ended, so the link list isn't changed while it is being gone
    // through. The reply is built from the digits and needs nothing from the released link.
    link_detach(channel, found);
    link_release(found, channel);
    return send_page(player, "[" + text + "] killed!\n");
  }
  // For an unknown id the bare digits go back, without brackets or line end, which tells this
  // answer from a kill.
  return send_page(player, text);
}
