// URL parsing on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // stops at the first NUL
  PURL url;
  if (url_parse(text.c_str(), &url) == 0) {
    if (!url.scheme || !url.host) abort();
    if (url.port < -1 || url.port > 65535) abort();
    size_t total = std::strlen(url.scheme) + 3 + std::strlen(url.host) + (url.path ? std::strlen(url.path) : 0);
    if (total > std::strlen(text.c_str())) abort();
    if (url.path && url.path[0] != '/') abort();
  } else if (url.scheme || url.host || url.path || url.port) {
    // A failed parse must leave the three pointers null and the port 0.
    abort();
  }
  url_free(&url);
  return 0;
}
