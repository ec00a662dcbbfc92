// DES (FIPS 46-3, single DES) and message sealing.
//
// Key and block: 8 bytes, the first byte holding bits 1 to 8 of the standard,
// most significant bit first. Parity bits take no part; weak keys are allowed.
#pragma once

#include <cstdint>

// The 16 round subkeys in the form the block operation uses.
struct PDES_SCHEDULE {
  uint32_t k[32];
};

// Fills the schedule; always 0.
int des_key_schedule(const uint8_t key[8], PDES_SCHEDULE* schedule);
// Encrypts (encrypt != 0) or decrypts one block from in to out (separate buffers).
void des_crypt_block(const uint8_t in[8], uint8_t out[8], const PDES_SCHEDULE* schedule,
                     int encrypt);

// Seals length bytes in place under key: DES-ECB over the whole 8-byte blocks,
// each byte of the tail (length mod 8 bytes) XORed with SETTINGS_SEAL_TAIL_MASK.
// The length never changes. Always 0.
int seal_encrypt(uint8_t* buffer, uint32_t length, const uint8_t key[8]);
// Opens a buffer sealed under the same key and length. Always 0.
int seal_decrypt(uint8_t* buffer, uint32_t length, const uint8_t key[8]);
