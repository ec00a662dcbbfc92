// The DNS-over-HTTPS response decoder on arbitrary messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/services/doh.h"

// Aborts unless the decoder returns 0 or -1, a successful count lies within 0 to kDohAddressMax,
// and a skipped name ends inside the message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PDOHRESULT r;
  const int d = doh_decode_response(data, size, &r);
  if (d != 0 && d != -1) abort();
  if (d == 0 && (r.count < 0 || r.count > kDohAddressMax)) abort();
  size_t p = 0;
  if (doh_skip_name(data, size, &p) == 0 && p > size) abort();
  return 0;
}
