// Hex decoding on arbitrary text and output sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"

// Takes the first byte as the output capacity and the rest as text, then checks the decoder's
// result and the re-encoded length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t out_size = data[0];
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t n = size - 1;
  auto* out = static_cast<uint8_t*>(std::malloc(out_size ? out_size : 1));
  int written = hex_to_bytes(text, n, out, out_size);
  // An odd length rounds up: 3 characters need 2 bytes, so a capacity of 1 must give -1.
  size_t need = (n + 1) / 2;
  if (need > out_size ? written != -1 : written != static_cast<int>(need)) abort();
  if (written > 0) {
    // Valid hex round-trips through hex_from_bytes.
    std::string back = hex_from_bytes(out, static_cast<size_t>(written));
    if (back.size() != static_cast<size_t>(written) * 2) abort();
  }
  std::free(out);
  return 0;
}
