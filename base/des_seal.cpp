/*
 * Encrypts and decrypts buffers in place with DES, a block at a time, and masks the bytes left
 * over at the end. seal expands the key once through des_key_schedule, then runs crypt over each
 * whole block. The lookup tables are built at compile time by make_sp from the S-boxes and the P
 * permutation. Table layout, subkey layout and the one-bit rotation of the halves belong together:
 * make_sp, des_key_schedule, feistel and the two permutations have to change as one.
 */
#include "base/des_seal.h"

#include <array>

#include "base/settings.h"

// DES with the round function done by eight table lookups: each table holds,
// for one S-box and every 6-bit input, the S-box output already moved through
// the P permutation. The halves are kept rotated left by one bit during the
// rounds, so that the expansion E reduces to one rotation per round. The
// initial and final permutations are done with swap-and-mask steps.

namespace {

// Entry j names the input bit that becomes output bit j + 1. Like the tables below, it numbers
// bits from 1 at the most significant end, hence the 32 - kP[j] in make_sp.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// The first 28 entries fill C, the other 28 fill D. Bits 8, 16 and so on to 64 do not occur, which
// is why parity has no effect.
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                              23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, a full turn of C and D.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Each box is stored as four rows of 16 values, one row after the other.
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

using SpTable = std::array<std::array<uint32_t, 64>, 8>;

// kSP[i][x]: S-box i of the 6-bit input x, placed at output bits 4i+1..4i+4,
// through P, rotated left by one.
constexpr SpTable make_sp() {
  SpTable sp{};
  for (int i = 0; i < 8; i++) {
    for (int x = 0; x < 64; x++) {
      // The outer two bits of x choose the row, the middle four the column. For x = 27 (011011)
      // the row is 1 and the column 13, so box 0 reads entry 29, which is 5.
      int row = ((x >> 4) & 2) | (x & 1);
      int col = (x >> 1) & 15;
      // Box 0 lands in the top four bits and box 7 in the lowest four, the order in which P
      // numbers its input.
      uint32_t s = static_cast<uint32_t>(kS[i][row * 16 + col]) << (28 - 4 * i);
      uint32_t p = 0;
      for (int j = 0; j < 32; j++)
        if (s & (1u << (32 - kP[j]))) p |= 1u << (31 - j);
      sp[i][x] = rotl(p, 1);
    }
  }
  return sp;
}

constexpr SpTable kSP = make_sp();

inline uint32_t load_be(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

inline void store_be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Exchanges the bits of b under m with the bits of a under m << n. t_ holds the places where they
// differ, so XORing it into both sides swaps them, and doing the same swap twice restores both.
#define DES_SWAP(a, b, n, m)          \
  do {                                \
    uint32_t t_ = (((a) >> (n)) ^ (b)) & (m); \
    (b) ^= t_;                        \
    (a) ^= t_ << (n);                 \
  } while (0)

// Initial permutation; leaves both halves rotated left by one.
inline void initial_perm(uint32_t& l, uint32_t& r) {
  DES_SWAP(l, r, 4, 0x0f0f0f0fu);
  DES_SWAP(l, r, 16, 0x0000ffffu);
  DES_SWAP(r, l, 2, 0x33333333u);
  DES_SWAP(r, l, 8, 0x00ff00ffu);
  r = rotl(r, 1);
  // Exchanges the odd-numbered bits of l with those of the already rotated r. This joins the last
  // one-bit swap of the permutation with the rotation, which l then gets on its own.
  uint32_t t = (l ^ r) & 0xaaaaaaaau;
  l ^= t;
  r ^= t;
  l = rotl(l, 1);
}

// The inverse of initial_perm, on halves rotated left by one.
inline void final_perm(uint32_t& l, uint32_t& r) {
  l = rotr(l, 1);
  uint32_t t = (l ^ r) & 0xaaaaaaaau;
  l ^= t;
  r ^= t;
  r = rotr(r, 1);
  DES_SWAP(r, l, 8, 0x00ff00ffu);
  DES_SWAP(r, l, 2, 0x33333333u);
  DES_SWAP(l, r, 16, 0x0000ffffu);
  DES_SWAP(l, r, 4, 0x0f0f0f0fu);
}

#undef DES_SWAP

// The 6-bit groups of the expansion start 4 bits apart, so every second one falls on a byte
// boundary: the word rotated by 4 serves boxes 0, 2, 4 and 6, the plain word boxes 1, 3, 5 and 7.
// The mask 63 drops the two unused bits of each byte. The table outputs occupy separate bits, so
// OR joins them.
inline uint32_t feistel(uint32_t r, const uint32_t* k) {
  uint32_t w = rotr(r, 4) ^ k[0];
  uint32_t f = kSP[0][(w >> 24) & 63] | kSP[2][(w >> 16) & 63] | kSP[4][(w >> 8) & 63] |
               kSP[6][w & 63];
  w = r ^ k[1];
  f |= kSP[1][(w >> 24) & 63] | kSP[3][(w >> 16) & 63] | kSP[5][(w >> 8) & 63] | kSP[7][w & 63];
  return f;
}

// One block; k holds 16 pairs of subkey words, step is +2 to encrypt
// (k pointing at round 1) or -2 to decrypt (k pointing at round 16).
inline void crypt(const uint8_t* in, uint8_t* out, const uint32_t* k, int step) {
  uint32_t l = load_be(in), r = load_be(in + 4);
  initial_perm(l, r);
  // Each pass does two rounds with l and r in exchanged roles, which saves swapping the halves
  // after every round.
  for (int round = 0; round < 8; round++) {
    l ^= feistel(r, k);
    k += step;
    r ^= feistel(l, k);
    k += step;
  }
  // DES has no swap after the last round, so the halves go in as r, l. Input was loaded in full
  // before this point, which lets seal pass one address for in and out.
  final_perm(r, l);
  store_be(out, r);
  store_be(out + 4, l);
}

// Bit 1 is the top bit of key[0]; bit 57, the first entry of kPC1, is the top bit of key[7].
inline bool key_bit(const uint8_t key[8], int bit) {  // bit 1..64
  return (key[(bit - 1) / 8] >> (7 - (bit - 1) % 8)) & 1;
}

template <bool Encrypt>
void seal(uint8_t* buffer, uint32_t length, const uint8_t key[8]) {
  PDES_SCHEDULE schedule;
  des_key_schedule(key, &schedule);
  // Index 30 is the subkey pair of round 16; decryption is the same computation with the pairs
  // taken from last to first.
  const uint32_t* k = Encrypt ? schedule.k : schedule.k + 30;
  int step = Encrypt ? 2 : -2;
  uint32_t blocks = length / 8;
  for (uint32_t i = 0; i < blocks; i++) crypt(buffer + 8 * i, buffer + 8 * i, k, step);
  // XOR with a fixed mask undoes itself, so both directions share this loop. A length of 21 gives
  // two blocks and a tail of bytes 16 to 20.
  for (uint32_t i = blocks * 8; i < length; i++) buffer[i] ^= SETTINGS_SEAL_TAIL_MASK;
}

}  // namespace

int des_key_schedule(const uint8_t key[8], PDES_SCHEDULE* schedule) {
  uint32_t c = 0, d = 0;
  for (int i = 0; i < 28; i++) {
    c = (c << 1) | key_bit(key, kPC1[i]);
    d = (d << 1) | key_bit(key, kPC1[28 + i]);
  }
  for (int round = 0; round < 16; round++) {
    for (int s = 0; s < kShifts[round]; s++) {
      // Rotates within 28 bits: the bit pushed out at the top returns at the bottom, and the mask
      // clears the rest.
      c = ((c << 1) | (c >> 27)) & 0x0fffffffu;
      d = ((d << 1) | (d >> 27)) & 0x0fffffffu;
    }
    uint64_t cd = (static_cast<uint64_t>(c) << 28) | d;  // bit 1 of CD is bit 55
    uint32_t group[8] = {};
    for (int j = 0; j < 48; j++) {
      // The first entry of kPC2 is 14, so the first subkey bit is bit 56 - 14 = 42 of cd.
      uint32_t bit = (cd >> (56 - kPC2[j])) & 1;
      group[j / 6] = (group[j / 6] << 1) | bit;
    }
    // Groups 0, 2, 4 and 6 share one word and the others the next, one group per byte, to match
    // the two lookups in feistel.
    schedule->k[2 * round] = group[0] << 24 | group[2] << 16 | group[4] << 8 | group[6];
    schedule->k[2 * round + 1] = group[1] << 24 | group[3] << 16 | group[5] << 8 | group[7];
  }
  return 0;
}

void des_crypt_block(const uint8_t in[8], uint8_t out[8], const PDES_SCHEDULE* schedule,
                     int encrypt) {
  if (encrypt)
    crypt(in, out, schedule->k, 2);
  else
    crypt(in, out, schedule->k + 30, -2);
}

int seal_encrypt(uint8_t* buffer, uint32_t length, const uint8_t key[8]) {
  seal<true>(buffer, length, key);
  return 0;
}

int seal_decrypt(uint8_t* buffer, uint32_t length, const uint8_t key[8]) {
  seal<false>(buffer, length, key);
  return 0;
}
