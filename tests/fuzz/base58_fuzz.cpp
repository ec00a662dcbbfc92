// Base58 decoding on arbitrary text and destination sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/base58.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t dest_size = data[0];  // 0 to 255; 255 means the full 256
  if (dest_size == 255) dest_size = 256;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The destination is exactly dest_size bytes on the heap, so that ASan sees
  // any write past it.
  auto* out = static_cast<uint8_t*>(std::malloc(dest_size ? dest_size : 1));
  uint32_t n = b58_decode_bytes(text.c_str(), out, dest_size, 1);
  if (n > dest_size) abort();
  uint8_t reversed[256];
  uint32_t m = b58_decode_bytes(text.c_str(), reversed, 256, 0);
  if (dest_size == 256 && m != n) abort();
  for (uint32_t i = 0; i < n && m == n; i++)
    if (out[i] != reversed[n - 1 - i]) abort();
  std::string s = b58_decode_string(text.c_str());
  if (s.size() != m) abort();
  std::free(out);
  return 0;
}
