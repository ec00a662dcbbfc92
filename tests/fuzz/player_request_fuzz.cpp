// The play port's routing and outputs on arbitrary request bytes: a
// connection (one end of a socket pair) is sniffed, routed and served for a
// number of turns from a channel whose ring holds short blocks and complete
// segments, while the other end reads and discards what comes.
//
// Input: byte 0 bit 0 set: the client side closes after sending; bit 1:
// chunked-segment mode; the rest is sent as the request in two pieces, the
// split point given by byte 1.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "engine/window/block_ring.h"
#include "engine/window/channel.h"
#include "engine/play/player.h"
#include "engine/play/stream_out.h"
#include "tests/fuzz/play_channel.h"

namespace {

PCHANNEL* make_channel() {
  PCHANNEL* ch = play_channel(kRoleOrigin, kStreamTs);
  ch->stream.header = static_cast<uint8_t*>(calloc(28, 1));
  ch->stream.header[3] = 188;
  ch->stream.header_length = 28;
  blk_ring_init(ch);
  // Blocks at window offsets 0 to 99, a segment start every fourth, one
  // empty block among them.
  for (uint32_t k = 0; k < 100; k++) {
    uint32_t b = 1000 + k;
    uint32_t len = k == 50 ? 0 : 188 * (1 + k % 3);
    auto* msg = static_cast<uint8_t*>(malloc(13 + len));
    uint16_t l16 = static_cast<uint16_t>(13 + len);
    memcpy(msg, &l16, 2);
    msg[2] = 1;
    msg[3] = 61;
    uint32_t nb = htonl(b), lb = htonl(len);
    memcpy(msg + 4, &nb, 4);
    memcpy(msg + 8, &lb, 4);
    msg[12] = 0;
    for (uint32_t i = 0; i < len; i++) msg[13 + i] = i % 188 == 0 ? 0x47 : static_cast<uint8_t>(i);
    if (k % 4 == 0) ch->status[blk_slot(ch, b)] |= kBlkSegmentStart;
    blk_store(nullptr, ch, msg);
    if (len == 0) free(msg);
    if (k % 4 == 0) ch->status[blk_slot(ch, b)] |= kBlkSegmentStart;
  }
  blk_segment_table_update(ch);
  return ch;
}

void drain(int fd) {
  char buf[65536];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PCHANNEL* ch = make_channel();
  if (size < 2) return 0;
  const bool close_after = data[0] & 1;
  ch->chunked_segments = (data[0] & 2) ? 1 : 0;
  size_t split = data[1];
  data += 2;
  size -= 2;
  if (size > 8192) size = 8192;
  if (split > size) split = size;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  PPLAYER* p = player_new(sv[0], ch, "098");
  // A loopback peer, so that the built-in console word still opens the console.
  p->player_address = htonl(INADDR_LOOPBACK);
  p->handler = player_sniff;
  send(sv[1], data, split, MSG_NOSIGNAL | MSG_DONTWAIT);
  for (int turn = 0; turn < 40; turn++) {
    if (turn == 2 && size > split) send(sv[1], data + split, size - split, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (turn == 4 && close_after) shutdown(sv[1], SHUT_WR);
    ch->now = clock_now();
    if (p->handler(p, ch, nullptr) < 0) break;
    drain(sv[1]);
  }
  player_free(p);
  close(sv[1]);
  return 0;
}
