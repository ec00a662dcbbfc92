// URL parsing: scheme://host[:port][/path].
#pragma once

#include <cstdint>
#include <string>

struct PURL {
  char* scheme;  // text before "://" (may be empty)
  char* host;
  char* path;    // from the first '/' after the host, '/' included; null when none
  int32_t port;  // 0 when the host has no ':', -1 when the ':' is followed by no digit
};

// 0, or -1 (record zeroed, nothing allocated) when the text has no "://" at its
// first ':', when the port does not fit in 16 bits, or on no memory. The
// record is zeroed first. The texts are heap copies: release with url_free.
int url_parse(const char* text, PURL* url);
// Frees the texts and zeroes the record; harmless on a refused or zeroed record.
void url_free(PURL* url);

// The URL as it may be logged or shown: a password in its user part
// ("scheme://user:password@host...") becomes "***". Other texts are
// returned unchanged.
std::string url_redact_password(const char* text);

// The station's channel-list document fetch. This system fetches no document:
// always null, and *length is not written.
char* http_get_stub(const char* host, int port, const char* path, const char* agent, int option,
                    int* length);
