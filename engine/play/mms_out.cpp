// Windows Media (MMS-over-HTTP) stream output: request reading, the framed
// head with the $H header packet, and the ASF packet writer that frames
// each data packet of the held blocks as a $D packet, packets running
// across block ends included.
#include "engine/play/mms_out.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "engine/window/block_ring.h"
#include "engine/window/channel.h"
#include "engine/play/player.h"
#include "engine/media/stream_probe.h"

const char kMmsHead[] =
    "HTTP/1.0 200 OK\r\n"
    "Server: Cougar 4.1.0.3921\r\n"
    "Content-type: application/x-mms-framed\r\n"
    "Cache-Control: no-cache\r\n"
    "Pragma: no-cache\r\n"
    "Pragma: client-id=90987\r\n"
    "Pragma: features=\"broadcast\"\r\n"
    "\r\n";
static_assert(sizeof kMmsHead - 1 == 184, "the framed stream head is 184 bytes");

namespace {

// Send passes per call.
constexpr int kMmsPasses = 6;

void put_le16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int32_t diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

bool held(const PCHANNEL* ch, uint32_t block) {
  return blk_in_window(ch, block) && (ch->status[blk_slot(ch, block)] & kBlkHeld);
}

// Payload of a held block (nullptr when empty) and its length.
const uint8_t* payload(const PCHANNEL* ch, uint32_t block, uint32_t* length) {
  const PBLOCK& b = ch->blocks[blk_slot(ch, block)];
  *length = b.stored != nullptr ? b.payload_length : 0;
  return *length > 0 ? b.stored + kBlockHeaderLen : nullptr;
}

// The continuation test after a packet's end: an ASF packet begins there
// (0x82 and the two zero error-correction bytes).
bool packet_follows(const uint8_t* p, uint32_t left) {
  return left <= 3 || (p[0] == 0x82 && p[1] == 0 && p[2] == 0);
}

// The clock of the player records' accept times.
uint32_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// Prints a request head to standard error as one write, control bytes
// other than line ends shown as '.'.
void log_request(const char* prefix, std::string_view text) {
  std::string line(prefix);
  for (char c : text.substr(0, kPlayerRequestMax)) {
    unsigned char u = static_cast<unsigned char>(c);
    line.push_back((u < 0x20 && c != '\r' && c != '\n' && c != '\t') || u == 0x7F ? '.' : c);
  }
  line.push_back('\n');
  ssize_t w = write(2, line.data(), line.size());
  (void)w;
}

// Step 3 of the writer: a player behind the start it chose.  1 when it
// moved, 0 when not, -27 when it fell behind inside a packet.
int catch_up(PPLAYER* p, const PCHANNEL* ch) {
  uint32_t start = ch->window_start + p->mms_start_offset;
  if (diff(p->next_block, start) >= 0) return 0;
  if (p->open_length > 0) return -27;
  p->next_block = start;
  p->sent = -1;
  p->open_length = -1;
  return 1;
}

}  // namespace

void mms_frame_header(uint8_t* out, char kind, uint32_t payload_length, uint32_t location,
                      uint8_t flags) {
  out[0] = '$';
  out[1] = static_cast<uint8_t>(kind);
  put_le16(out + 2, payload_length + 8);
  put_le32(out + 4, location);
  out[8] = 0;
  out[9] = flags;
  put_le16(out + 10, payload_length + 8);
}

// ---------------------------------------------------------------------------
// Connection handler
// ---------------------------------------------------------------------------

int player_step_mms(PPLAYER* player, PCHANNEL* channel, const PREADSET*) {
  if (player->state <= 4) {
    // The request may have come whole with the routing read: look at what
    // the request field holds first, then read on into it.
    std::string_view req(player->request, player->request_length);
    while (req.find("\r\n\r\n") == std::string_view::npos) {
      if (player->request_length >= kPlayerRequestMax) return -17;  // oversized head
      int r = sock_wait_readable(player->descriptor);
      if (r < 0) return -17;
      if (r == 0) {
        if (mono_ms() - player->accept_time > kMmsRequestWaitMs) return -17;
        return 0;
      }
      ssize_t n = recv(player->descriptor, player->request + player->request_length,
                       kPlayerRequestMax - player->request_length, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
      if (n <= 0) return -17;
      player->request_length += static_cast<size_t>(n);
      player->request[player->request_length] = 0;
      req = std::string_view(player->request, player->request_length);
    }
    log_request("", req);
    player->state = 6;
    player->sent = 0;
  }
  if (player->state == 6) {
    int r = player_send_wms_head(player, channel);
    if (r == -17) return -17;
    if (r < 0) return 0;
    player->state = 9;
    return 0;
  }
  uint32_t type = channel->stream.stream_info_type;
  if (type == kStreamAsf1 || type == kStreamAsf2) {
    int r = player_send_asf(player, channel);
    return r < 0 ? r : 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Head
// ---------------------------------------------------------------------------

int player_send_wms_head(PPLAYER* player, PCHANNEL* channel) {
  const PSTREAMINFO& s = channel->stream;
  if (s.header == nullptr || s.header_length == 0 || player->packet_size == 0) return -17;
  // Both length fields are 16 bits.
  if (s.header_length > 0xFFFFu - 8 || player->packet_size > 0xFFFFu - 8) return -17;
  if (!player->head_sent) {
    log_request("headeR:", std::string_view(kMmsHead, sizeof kMmsHead - 1));
    uint8_t h[kMmsFrameHeader];
    mms_frame_header(h, 'H', s.header_length, 0, 0x0C);
    player->pending_length = player->pending_offset = 0;
    player_pending_put(player, kMmsHead, sizeof kMmsHead - 1);
    player_pending_put(player, h, sizeof h);
    player->head_sent = 1;
    player->sent = 0;
  }
  int w = sock_wait_writable(player->descriptor);
  if (w < 0) return -17;
  if (w == 0) return -16;
  int f = player_pending_flush(player);
  if (f < 0) return -17;
  if (f == 0) return -16;
  while (static_cast<uint32_t>(player->sent) < s.header_length) {
    long r = sock_send_nb(player->descriptor, s.header + player->sent, s.header_length - player->sent);
    if (r < 0) return -17;
    if (r == 0) return -16;
    player->sent += static_cast<int>(r);
  }
  player->sent = -1;
  player->open_length = -1;
  player->next_block = channel->window_start + 2;
  return 0;
}

// ---------------------------------------------------------------------------
// ASF packet writer
// ---------------------------------------------------------------------------

int player_send_asf(PPLAYER* player, PCHANNEL* ch) {
  PPLAYER* p = player;
  const uint32_t ws = ch->window_start;
  if (ch->ring_length == 0 || ch->status == nullptr) return 0;
  // 1. A stream-header switch was reached: drain, then reconnect.
  if (p->state == 10) {
    if (diff(p->next_block, ws + 2) > 0) return 0;
    return -32;
  }
  // 2. Too few blocks.
  if (ch->fill <= 7) return 0;
  // 3. Behind the start.
  if (catch_up(p, ch) < 0) return -27;
  // 4. The start block.
  if (!p->locked) {
    uint32_t c = 0;
    bool found = false;
    for (uint32_t b = p->next_block; diff(b, ws + 40) <= 0 && blk_in_window(ch, b); b++) {
      if (held(ch, b)) {
        c = b;
        found = true;
        break;
      }
    }
    if (!found) {
      p->next_block = ws + 3;
      return 0;
    }
    int64_t span = static_cast<int64_t>(ch->fill) * 14 / 10 - 1;
    int64_t to_end = static_cast<int64_t>(ws) + ch->ring_length - 1 - c;
    if (to_end < span) span = to_end;
    uint32_t count = 0;
    for (int64_t k = 0; k <= span; k++)
      if (held(ch, c + static_cast<uint32_t>(k))) count++;
    if (count < ch->fill * 3 / 4 && ch->fill <= 19) {
      p->next_block = ws + 3;
      return 0;
    }
    p->mms_start_offset = c - ws;
    if (diff(p->next_block, c) < 0) {
      p->next_block = c;
      p->sent = -1;
      p->open_length = -1;
    }
  }
  // 5. A missing block: wait for it, or skip it when the blocks after it
  // are mostly there.
  if (!held(ch, p->next_block)) {
    if (ch->fill > 49) return 0;
    int32_t k = diff(ws + p->mms_start_offset + 29, p->next_block);
    if (k > 7) k = 7;
    int32_t have = 0;
    for (int32_t i = 1; i <= k; i++)
      if (held(ch, p->next_block + static_cast<uint32_t>(i))) have++;
    if (have < (k + 1) / 2) return 0;
    if (p->open_length > 0) return -27;  // a packet cannot skip its middle
    p->next_block++;
    p->sent = -1;
    p->open_length = -1;
    return 0;
  }
  // 6. The sequence and the lock.
  if (p->mms_sequence == 0) {
    if (ch->mms_location == 0) ch->mms_location = kMmsFirstSequence;
    p->mms_sequence = static_cast<int>(ch->mms_location);
  }
  p->locked = 1;

  // 7. Send passes.
  const uint32_t ps = p->packet_size;
  for (int pass = 0; pass < kMmsPasses; pass++) {
    int w = sock_wait_writable(p->descriptor);
    if (w < 0) return -17;
    if (w == 0) return 0;
    // A frame header that did not go out whole goes first.
    int f = player_pending_flush(p);
    if (f < 0) return -17;
    if (f == 0) return 0;
    if (catch_up(p, ch) < 0) return -27;
    uint32_t start = ch->window_start + p->mms_start_offset;
    if (diff(p->next_block, start) > 30 || !blk_in_window(ch, p->next_block)) return 0;
    if (ch->pending_stream.header != nullptr && p->open_length < 0 &&
        diff(p->next_block, ch->pending_stream.block_start) >= 0) {
      p->state = 10;
      p->next_block = ch->pending_stream.block_start;
      return 0;
    }
    // Find a packet start.
    if (p->sent < 0) {
      bool found = false;
      for (uint32_t b = p->next_block; blk_in_window(ch, b) && diff(b, start) <= 30 && !found; b++) {
        if (!held(ch, b)) continue;
        uint32_t len = 0;
        const uint8_t* pl = payload(ch, b, &len);
        if (pl == nullptr) continue;
        const uint8_t* at = encap_asf_find_packet(pl, len);
        if (at != nullptr) {
          p->next_block = b;
          p->sent = static_cast<int>(at - pl);
          found = true;
        }
      }
      if (!found) return 0;
    }
    if (!held(ch, p->next_block)) return 0;
    uint32_t len = 0;
    const uint8_t* pl = payload(ch, p->next_block, &len);
    uint32_t sent = static_cast<uint32_t>(p->sent);
    if (p->open_length < 0) {
      // Opening a packet.
      if (pl == nullptr || sent >= len) {
        p->next_block++;
        p->sent = pl == nullptr ? -1 : 0;
        p->open_length = -1;
        if (pl == nullptr) return 0;
        continue;
      }
      // A packet opens only where one begins.
      if (!encap_asf_packet_start(pl + sent, len - sent) &&
          !(len - sent < 18 && len - sent >= 3 && pl[sent] == 0x82 && pl[sent + 1] == 0 &&
            pl[sent + 2] == 0)) {
        p->sent = -1;
        continue;
      }
      if (len - sent >= ps) {
        uint32_t end = sent + ps;
        if (!packet_follows(pl + end, len - end)) {
          p->next_block++;
          p->sent = -1;
          continue;
        }
        p->open_block = p->next_block;
        p->open_length = static_cast<int>(end);
      } else {
        // The packet runs on into the following blocks, every one held.
        if (ch->ring_length <= 2) return 0;
        uint32_t remaining = ps - (len - sent);
        uint32_t b = p->next_block;
        bool done = false;
        for (uint32_t steps = 0; steps < ch->ring_length && !done; steps++) {
          b++;
          if (!held(ch, b)) return 0;
          uint32_t bl = 0;
          const uint8_t* bp = payload(ch, b, &bl);
          if (bl < remaining) {
            remaining -= bl;
            continue;
          }
          if (!packet_follows(bp + remaining, bl - remaining)) {
            p->next_block = b;
            p->sent = -1;
            p->open_length = -1;
            break;
          }
          p->open_block = b;
          p->open_length = static_cast<int>(remaining);
          done = true;
        }
        if (!done) continue;
      }
      // Send-time check on the packet being opened.
      if (len - sent >= 18) {
        int off = encap_asf_send_time_offset(pl + sent, len - sent);
        if (off >= 0 && static_cast<uint32_t>(off) + 4 <= len - sent) {
          uint32_t t = get_le32(pl + sent + off);
          if (t < p->last_send_time) {
            ch->restart_pending = 1;
            ch->restart_block = p->next_block;
            return -32;
          }
          p->last_send_time = t;
        }
      }
      if (p->mms_framing) {
        uint8_t h[kMmsFrameHeader];
        mms_frame_header(h, 'D', ps, static_cast<uint32_t>(p->mms_sequence), 0);
        p->mms_sequence++;
        ch->mms_location = static_cast<uint32_t>(p->mms_sequence);
        if (player_pending_put(p, h, sizeof h) != 0) return -17;
        int g = player_pending_flush(p);
        if (g < 0) return -17;
        if (g == 0) return 0;
      }
    }
    // Send the open packet's bytes in this block.
    uint32_t end = p->open_block == p->next_block ? static_cast<uint32_t>(p->open_length) : len;
    if (sent < end) {
      long r = sock_send_nb(p->descriptor, pl + sent, end - sent);
      if (r < 0) return -17;
      if (r == 0) return 0;
      sent += static_cast<uint32_t>(r);
      p->sent = static_cast<int>(sent);
      if (sent < end) continue;
    }
    if (p->open_block == p->next_block) {
      p->open_length = -1;  // the packet is out
      if (sent >= len) {
        p->next_block++;
        p->sent = 0;
      }
    } else {
      // The block ended before the packet: its rest follows from the next.
      p->next_block++;
      p->sent = 0;
    }
  }
  return 0;
}
