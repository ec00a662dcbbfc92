// The ASF feed of the station's file source: a file's bytes as read, in
// pieces, played twice through one clock (the header marked as a broadcast,
// the packets' times shifted on the second play), and the packet parser on
// the bytes as one packet. Whatever the bytes, the feed only ever passes on
// as many bytes as it was given, and a packet that parses parses again after
// its shift.
//
// Input: one byte (the piece size: 1 + 13 x the byte), then the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "station/file_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + size_t(data[0]) * 13;
  const uint8_t* file = data + 1;
  const size_t n = size - 1;
  PASFCLOCK clock;
  for (int play = 0; play < 2; ++play) {
    PASFFEED feed(&clock);
    std::vector<uint8_t> out;
    for (size_t at = 0; at < n; at += piece) feed.feed(file + at, piece < n - at ? piece : n - at, &out);
    if (out.size() > n) abort();
  }
  std::vector<uint8_t> packet(file, file + n);
  PASFTIMES before, after;
  if (src_asf_packet_shift(packet.data(), packet.size(), 1000, &before)) {
    if (!src_asf_packet_shift(packet.data(), packet.size(), 0, &after)) abort();
    if (after.send != before.send + 1000 || after.duration != before.duration) abort();
  }
  return 0;
}
