// DNS over HTTPS (RFC 8484): resolves the service host table with one POST
// per name, all at once on one libcurl multi handle, each carrying a DNS query
// for the name's IPv4 address (type A, RFC 1035 wire format). The first
// address of each name goes into its table entry. At most about 8 s.
#pragma once

#include <cstddef>
#include <cstdint>

struct PSVCHOST;

constexpr int kDohQueryMax = 512;
constexpr int kDohAddressMax = 8;
constexpr size_t kDohResponseMax = 65535;  // the largest DNS message

// The addresses that one response gave for its name.
struct PDOHRESULT {
  int count = 0;
  uint32_t ip[kDohAddressMax] = {};  // host order
};

// Resolves the names of hosts[0..count) through the endpoint (a URL, or the
// word "default" for the built-in endpoint). Entries whose name got an
// address receive it (network order); the others keep their value. Names under
// the reserved ".invalid" domain are not asked, and an endpoint under it is not
// contacted (RFC 6761). 0 when the batch ran, -101 when setting up a query
// failed (everything made until then is released).
int doh_resolve(const char* endpoint, PSVCHOST* hosts, int count);

// Encodes the A query for name into out (kDohQueryMax bytes): its length, or 0
// when the name cannot be asked (too long, an empty label or one over 63
// characters; one trailing dot is allowed).
int doh_encode_query(const char* name, uint8_t* out);

// Decodes one response to an A query. 0 when it decoded completely (with at
// least one A or CNAME answer; the A addresses in *result), else -1.
int doh_decode_response(const uint8_t* message, size_t length, PDOHRESULT* result);

// 0 and *position after the name; 1 for a label byte in 0x40..0xBF; 2 when the
// name runs past the end.
int doh_skip_name(const uint8_t* message, size_t length, size_t* position);
// The big-endian 32-bit value at position (the caller checked the bounds).
uint32_t doh_read_u32(const uint8_t* message, size_t position);

// True for a host name under the reserved ".invalid" domain, which is never
// resolved.
bool doh_name_is_reserved(const char* name);
