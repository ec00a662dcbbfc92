// The console and the status query on arbitrary bytes: a connection (one
// end of a socket pair) opened as a console or a status query runs its
// handler for a number of turns over a channel with a ring, peer maps and
// links, while the other end sends the input and discards the pages.
//
// Input: byte 0 bit 0 clear: console, set: status query; bit 1: the
// sending side closes after the input; the rest is the input.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/list.h"
#include "engine/window/block_ring.h"
#include "engine/window/channel.h"
#include "tests/fuzz/play_channel.h"
#include "engine/play/console.h"
#include "engine/peer/link.h"
#include "engine/play/player.h"

namespace {

PCHANNEL* make_channel() {
  PCHANNEL* ch = play_channel(kRoleClient, kStreamTs);
  ch->stream.block_size = 0;  // a peer's stream parameters may say 0
  blk_ring_init(ch);
  for (uint32_t k = 0; k < 60; k++) {
    uint32_t b = 1000 + k, len = k % 7 == 0 ? 0 : 188;
    auto* msg = static_cast<uint8_t*>(malloc(13 + len));
    uint16_t l16 = static_cast<uint16_t>(13 + len);
    memcpy(msg, &l16, 2);
    msg[2] = 1;
    msg[3] = 61;
    uint32_t nb = htonl(b), lb = htonl(len);
    memcpy(msg + 4, &nb, 4);
    memcpy(msg + 8, &lb, 4);
    msg[12] = 0;
    memset(msg + 13, 0x47, len);
    if (k % 5 == 0) ch->status[blk_slot(ch, b)] |= kBlkSegmentStart;
    blk_store(nullptr, ch, msg);
    if (len == 0) free(msg);
  }
  return ch;
}

// Links whose peer maps start before, at and after our window, one of them
// far away; ids 00..07, 10..17, 20..27.
void add_links(PCHANNEL* ch) {
  const int32_t offsets[] = {-30, 0, 5, 100000};
  for (int i = 0; i < 4; i++) {
    auto* l = new PLINK();
    for (int k = 0; k < 8; k++) l->peer.peer_id[k] = static_cast<uint8_t>(i * 16 + k);
    l->peer_window_start = ch->window_start + static_cast<uint32_t>(offsets[i]);
    l->peer_map.assign(112, 0);
    for (size_t k = 0; k < l->peer_map.size(); k += 3) l->peer_map[k] = 0x80 | (k % 9 == 0 ? 0x40 : 0);
    l->peer_map_length = i == 3 ? 500 : 112;  // a length beyond the map held
    l->peer_version = 655;
    l->kind = kLinkAccepted;
    l->channel = ch;
    link_attach(ch, l);
  }
}

void drain(int fd) {
  char buf[65536];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PCHANNEL* ch = make_channel();
  if (size < 1) return 0;
  if (list_count(&ch->links) < 4) {
    // Put back the links an earlier input killed.
    while (ch->links.first != nullptr) {
      auto* l = static_cast<PLINK*>(ch->links.first->data);
      link_detach(ch, l);
      link_free(l);
    }
    add_links(ch);
  }
  const bool status = data[0] & 1;
  const bool close_after = data[0] & 2;
  data++;
  size--;
  if (size > 4096) size = 4096;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  PPLAYER* p = player_new(sv[0], ch, "098");
  p->handler = status ? console_status_step : console_step;
  list_push(&ch->players, p, sizeof(PPLAYER), LIST_BACK);
  send(sv[1], data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (close_after) shutdown(sv[1], SHUT_WR);
  for (size_t turn = 0; turn < size + 2; turn++) {
    ch->now = clock_now();
    if (p->handler(p, ch, nullptr) < 0) break;
    drain(sv[1]);
  }
  ch->stopped = 0;
  player_free_all(ch);
  close(sv[1]);
  return 0;
}
