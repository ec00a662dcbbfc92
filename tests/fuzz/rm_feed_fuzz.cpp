// The RealMedia feed of the station's file source: a file's bytes as read,
// in pieces, played three times through one clock (the header marked as
// live, the time stamps shifted on the later plays). Whatever the bytes,
// the feed only ever passes on as many bytes as it was given, and every
// play of the same bytes passes on as many as the first.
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
  PRMCLOCK clock;
  size_t first = 0;
  for (int play = 0; play < 3; ++play) {
    PRMFEED feed(&clock);
    std::vector<uint8_t> out;
    for (size_t at = 0; at < n; at += piece) feed.feed(file + at, piece < n - at ? piece : n - at, &out);
    if (out.size() > n) abort();
    if (play == 0) first = out.size();
    if (out.size() != first) abort();
  }
  return 0;
}
