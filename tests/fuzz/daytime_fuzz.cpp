// The daytime reply parser on arbitrary bytes (what a time server or anyone
// on the path may send), and the offset arithmetic on what it gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/services/tsync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  // Room for the terminator at length, as the receivers provide.
  std::vector<char> text(size + 1);
  if (size) memcpy(text.data(), data, size);
  uint32_t seconds = 0, advance = 0;
  const int r = tsync_parse_daytime(text.data(), static_cast<int>(size), &seconds, &advance);
  if (r > 0 || r < -4) abort();
  if (size < 32 && r != -1) abort();
  if (r == 0) (void)tsync_offset_of(seconds, advance, 123456789u);
  return 0;
}
