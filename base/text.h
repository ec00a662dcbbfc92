// Decimal, hexadecimal and string helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

std::string to_string_u32(uint32_t v);
std::string to_string_u16(uint16_t v);
std::string to_string_i32(int32_t v);
std::string to_string_u64(uint64_t v);
// A whole decimal number (an optional sign, digits, nothing else) from lo to
// hi: true with the value in *out; false for any other text (out untouched).
bool text_to_decimal(std::string_view text, long lo, long hi, long* out);

// 2n lowercase hexadecimal digits, high nibble first.
std::string hex_from_bytes(const void* bytes, size_t n);

// Turns n hexadecimal characters into (n + 1) / 2 bytes at out. With odd n the
// first character alone makes the first byte; each following pair makes one
// byte, read as hex digits up to the first character that is not one ("zz"
// gives 0x00, "az" 0x0a). Returns the number of bytes written, or -1 (nothing
// written) when out_size is smaller than (n + 1) / 2.
int hex_to_bytes(const char* text, size_t n, uint8_t* out, size_t out_size);

// Replaces every occurrence of from by to, left to right, never rescanning
// inserted text. 1 when something was replaced, else 0 (also for an empty from).
int text_replace_all(std::string& text, std::string_view from, std::string_view to);

// Appends the pieces of text between separators to fields. Empty pieces count,
// except after a trailing separator; an empty text adds nothing.
void text_tokenize(std::string_view text, char separator, std::vector<std::string>& fields);

// The bytes that b58_decode_bytes(text, 256-byte buffer, 256, order 1) writes,
// as a string (it may hold NUL bytes); empty when nothing decodes.
std::string b58_decode_string(const char* text);
