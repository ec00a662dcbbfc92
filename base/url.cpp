#include "base/url.h"

#include <cstdlib>
#include <cstring>

static char* copy_text(const char* begin, size_t n) {
  auto* text = static_cast<char*>(std::malloc(n + 1));
  if (!text) return nullptr;
  std::memcpy(text, begin, n);
  text[n] = 0;
  return text;
}

void url_free(PURL* url) {
  if (!url) return;
  std::free(url->scheme);
  std::free(url->host);
  std::free(url->path);
  std::memset(url, 0, sizeof *url);
}

int url_parse(const char* text, PURL* url) {
  std::memset(url, 0, sizeof *url);
  if (!text) return -1;
  const char* colon = std::strchr(text, ':');
  if (!colon || colon[1] != '/' || colon[2] != '/') return -1;
  const char* rest = colon + 3;
  const char* slash = std::strchr(rest, '/');
  const char* host_end = slash ? slash : rest + std::strlen(rest);
  const char* port_colon =
      static_cast<const char*>(std::memchr(rest, ':', static_cast<size_t>(host_end - rest)));
  int32_t port = 0;
  const char* name_end = host_end;
  if (port_colon) {
    name_end = port_colon;
    const char* d = port_colon + 1;
    if (*d < '0' || *d > '9') {
      port = -1;
    } else {
      // Callers keep ports in 16 bits: a larger number is refused, never wrapped.
      int64_t value = 0;
      for (; *d >= '0' && *d <= '9'; d++) {
        value = value * 10 + (*d - '0');
        if (value > 65535) return -1;
      }
      port = static_cast<int32_t>(value);
    }
  }
  url->scheme = copy_text(text, static_cast<size_t>(colon - text));
  url->host = copy_text(rest, static_cast<size_t>(name_end - rest));
  if (slash) url->path = copy_text(slash, std::strlen(slash));
  if (!url->scheme || !url->host || (slash && !url->path)) {
    url_free(url);
    return -1;
  }
  url->port = port;
  return 0;
}

char* http_get_stub(const char* host, int port, const char* path, const char* agent, int option,
                    int* length) {
  (void)host, (void)port, (void)path, (void)agent, (void)option, (void)length;
  return nullptr;
}

std::string url_redact_password(const char* text) {
  if (text == nullptr) return std::string();
  std::string url(text);
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const size_t start = scheme_end + 3;
  const size_t end = url.find_first_of("/?#", start);
  const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return url;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}
