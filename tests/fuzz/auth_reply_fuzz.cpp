// The authentication reply parser on arbitrary bodies: a result code always,
// and the identity left as it was on every failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/services/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PAUTH a;
  a.init();
  memset(a.user_id, 0x5a, 8);
  memset(a.peer_id, 0x5a, 8);
  memset(a.session_key, 0x5a, 8);
  a.response.assign(reinterpret_cast<const char*>(data), size);
  const int r = auth_parse_response(&a);
  if (r != 0 && r != -204 && r != -205) abort();
  if (r != 0) {
    for (int i = 0; i < 8; ++i)
      if (a.user_id[i] != 0x5a || a.peer_id[i] != 0x5a || a.session_key[i] != 0x5a) abort();
  }
  a.release();
  return 0;
}
