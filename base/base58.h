// Base58 decoding in the Bitcoin alphabet ('1' is 0, 'z' is 57).
#pragma once

#include <cstdint>

// Decodes the zero-terminated text into destination: order 1 most significant
// byte first (the usual Base58 bytes), order 0 least significant first. Each
// leading '1' gives one leading zero byte. Returns the byte count, or 0 with
// the destination untouched for an empty text, a text of more than 256
// characters, a character outside the alphabet, or a value larger than
// destination_size.
uint32_t b58_decode_bytes(const char* text, uint8_t* destination, uint32_t destination_size,
                          int order);
