/*
 * Turns Base58 text into bytes in two passes: the first rejects text that is empty, too long or
 * holds a foreign character, the second builds the value in a local array. The destination is
 * written only after the size check, so a failed call leaves it as it was. Leading '1' characters
 * add nothing to the value and are counted apart as zero bytes.
 */
#include "base/base58.h"

#include <cstring>

namespace {

// Digit value of each character, -1 outside the alphabet.
struct Digits {
  int8_t value[256];
  constexpr Digits() : value{} {
    const char* alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    for (int i = 0; i < 256; i++) value[i] = -1;
    for (int i = 0; i < 58; i++) value[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr Digits kDigits;

constexpr uint32_t kMaxBytes = 256;

}  // namespace

uint32_t b58_decode_bytes(const char* text, uint8_t* destination, uint32_t destination_size,
                          int order) {
  if (!text) return 0;
  // Looking one character past the limit is enough to tell a text of 256 characters from a longer
  // one.
  size_t length = strnlen(text, kMaxBytes + 1);
  if (length == 0 || length > kMaxBytes) return 0;
  for (size_t i = 0; i < length; i++)
    if (kDigits.value[static_cast<uint8_t>(text[i])] < 0) return 0;

  size_t zeros = 0;
  while (zeros < length && text[zeros] == '1') zeros++;

  // The value, least significant byte first: Horner's rule over the digits
  // gives the same number as summing d * 58^p.
  uint8_t number[kMaxBytes];
  uint32_t used = 0;
  for (size_t i = zeros; i < length; i++) {
    uint32_t carry = static_cast<uint32_t>(kDigits.value[static_cast<uint8_t>(text[i])]);
    for (uint32_t j = 0; j < used; j++) {
      carry += static_cast<uint32_t>(number[j]) * 58;
      number[j] = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    // The carry is at most 57 here, so a digit adds at most one byte. "zz" gives 57 * 58 + 57 =
    // 3363: number[0] = 0x23, then the carry 13 becomes number[1].
    while (carry) {
      if (used == kMaxBytes) return 0;
      number[used++] = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
  }
  if (zeros + used > kMaxBytes || zeros + used > destination_size) return 0;
  uint32_t total = static_cast<uint32_t>(zeros + used);
  if (order == 1) {
    std::memset(destination, 0, zeros);
    for (uint32_t j = 0; j < used; j++) destination[zeros + j] = number[used - 1 - j];
  } else {
    std::memcpy(destination, number, used);
    std::memset(destination + used, 0, zeros);
  }
  return total;
}
