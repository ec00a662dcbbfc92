// The channel's buffer-map text and the bit rate estimate it refreshes.
#include "engine/window/console_bufmap.h"

#include <cstdint>
#include <cstring>

#include "engine/window/block_ring.h"
#include "engine/window/channel.h"

// Draws the 100 slots from ring_offset on as one character each, then folds neighbouring pairs
// into 50, while the same pass sums held payloads to refresh stream.bps. console_bufmap_text
// renders into a local buffer and copies that into the channel.
int console_bufmap_render(PCHANNEL* channel, char* out) {
  out[0] = 0;
  if (channel->status == nullptr || channel->blocks == nullptr || channel->ring_length == 0)
    return -1;
  char slots[100];
  uint64_t count = 0, sum = 0;
  for (uint32_t k = 0; k < 100; k++) {
    // A ring shorter than 100 slots wraps here, so some slots are drawn and counted again.
    uint32_t slot = (channel->ring_offset + k) % channel->ring_length;
    uint8_t st = channel->status[slot];
    if (st & 0x80) {
      uint32_t len = channel->blocks[slot].payload_length;
      slots[k] = (st & 0x40) ? '#' : (len > 0 ? '1' : 'o');
      count++;
      sum += len;
    } else {
      slots[k] = (st & 0x40) ? 'K' : '0';
    }
  }
  // With no payload held, the earlier estimate stays.
  if (count > 0 && sum > 0) {
    // Payload bits per block of 500 ms, in 64 bits: a high-rate stream must
    // not wrap the estimate.
    uint64_t bps = sum * 16 / count;
    // Rounds to the nearest 100000: 1234567 becomes 1200000.
    if (bps > 100000) bps = (bps + 50000) / 100000 * 100000;
    channel->stream.bps = bps > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bps);
  }
  for (int i = 0; i < 50; i++) {
    char a = slots[2 * i], b = slots[2 * i + 1];
    char c;
    // The first match wins, so a '1' beside a '0' shows as '0'.
    if (a == '0' || b == '0')
      c = '0';
    else if (a == 'o' || b == 'o')
      c = 'o';
    else if (a == '#' || b == '#')
      c = '#';
    else
      c = '1';
    out[i] = c;
  }
  out[50] = 0;
  return static_cast<int>(channel->ring_length);
}

int console_bufmap_text(PCHANNEL* channel) {
  char text[51];
  int r = console_bufmap_render(channel, text);
  static_assert(sizeof channel->bufmap_text >= 51, "buffer-map text field too small");
  memcpy(channel->bufmap_text, text, sizeof text);
  return r;
}
