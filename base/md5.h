// MD5 message digest (RFC 1321).
#pragma once

#include <cstdint>

// The 16-byte digest of n bytes of data. Its text form is
// hex_from_bytes(digest, 16).
void md5_digest(uint8_t digest[16], const void* data, uint32_t n);
