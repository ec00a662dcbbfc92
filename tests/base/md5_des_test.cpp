// MD5 against RFC 1321 and OpenSSL; DES against FIPS 81 and OpenSSL; sealing.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/des_seal.h"
#include "base/md5.h"
#include "base/settings.h"
#include "base/text.h"

namespace {

// Checks the MD5, single-DES and sealing routines against known digests and blocks, and against
// OpenSSL run on the same input. Expected values are kept as lower-case hex, so a failed
// comparison prints readable text: table entries are turned into bytes to feed the routines, and
// results are turned back before they are compared. Random inputs come from generators with
// constant seeds, so a failing case repeats on the next run. The sealing tests build the expected
// buffer from OpenSSL's DES blocks plus an XOR over the remaining bytes, then undo the seal in
// place.
std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> bytes(text.size() / 2);
  // A fatal ASSERT needs a function returning void, so a bad table entry is only reported here and
  // the test goes on. An odd number of digits fails this check: 15 digits need 8 bytes and the
  // vector has 7.
  EXPECT_EQ(hex_to_bytes(text.data(), text.size(), bytes.data(), bytes.size()),
            static_cast<int>(bytes.size()));
  return bytes;
}

std::string md5_text(const void* data, size_t n) {
  uint8_t digest[16];
  md5_digest(digest, data, static_cast<uint32_t>(n));
  return hex_from_bytes(digest, 16);
}

std::string openssl_md5_text(const void* data, size_t n) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data, n, digest, &len, EVP_md5(), nullptr), 1);
  return hex_from_bytes(digest, len);
}

// Single DES through OpenSSL's default provider: three-key DES with the key
// repeated three times is single DES.
std::vector<uint8_t> openssl_des_ecb(const uint8_t key[8], const uint8_t* in, size_t n, bool encrypt) {
  uint8_t key3[24];
  // With three equal keys the middle decryption of encrypt-decrypt-encrypt undoes the first step,
  // which leaves one DES pass.
  for (int i = 0; i < 3; i++) std::memcpy(key3 + 8 * i, key, 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key3, nullptr, encrypt ? 1 : 0), 1);
  // Padding is on by default and would turn 8 bytes into 16 when encrypting. With it off, n must
  // be a multiple of 8 or the final call fails.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // The extra 8 bytes keep out.data() a real address when n is 0, as it is for seals shorter than
  // one block; the resize below cuts them off.
  std::vector<uint8_t> out(n + 8);
  int len = 0, fin = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &len, in, static_cast<int>(n)), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + len, &fin), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

TEST(Md5, Rfc1321Suite) {
  struct Row {
    std::string text;
    const char* digest;
  } rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The 62-character row leaves no room in its 64-byte block for the 9 bytes of padding mark and
  // length, so it needs a second block; the 80-character row needs two for its data alone.
  for (const Row& row : rows) EXPECT_EQ(md5_text(row.text.data(), row.text.size()), row.digest) << row.text;
}

TEST(Md5, AgreesWithOpenSslOnEveryLengthUpTo1000) {
  std::mt19937 rng(1321);
  std::vector<uint8_t> data(1000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Going up byte by byte crosses the places where padding changes: 55 bytes plus 9 still fill one
  // block, 56 need another.
  for (size_t n = 0; n <= 1000; n++)
    ASSERT_EQ(md5_text(data.data(), n), openssl_md5_text(data.data(), n)) << "length " << n;
}

TEST(Des, Fips81AndWorkedExamples) {
  struct Row {
    const char* key;
    const char* plain;
    const char* cipher;
  } rows[] = {
      // FIPS 81 ECB example: "Now is the time for all ".
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
      {"0123456789abcdef", "68652074696d6520", "6a271787ab8883f9"},
      {"0123456789abcdef", "666f7220616c6c20", "893d51ec4b563b53"},
      // The same key with every parity bit flipped.
      {"0022446688aaccee", "4e6f772069732074", "3fa40e8a984d4815"},
      // The classic worked example.
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      // NBS variable-plaintext known answer, first entry.
      {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
  };
  for (const Row& row : rows) {
    PDES_SCHEDULE schedule;
    auto key = unhex(row.key), plain = unhex(row.plain), cipher = unhex(row.cipher);
    // Zero is expected even for 0101010101010101, one of the DES weak keys, so the schedule must
    // not refuse such keys.
    ASSERT_EQ(des_key_schedule(key.data(), &schedule), 0);
    uint8_t out[8];
    des_crypt_block(plain.data(), out, &schedule, 1);
    EXPECT_EQ(hex_from_bytes(out, 8), row.cipher) << row.key << " " << row.plain;
    // One schedule serves both directions; the last argument selects encryption with 1 and
    // decryption with 0.
    des_crypt_block(cipher.data(), out, &schedule, 0);
    EXPECT_EQ(hex_from_bytes(out, 8), row.plain) << row.key << " " << row.cipher;
  }
}

TEST(Des, AgreesWithOpenSslOnRandomKeysAndBlocks) {
  std::mt19937_64 rng(46);
  for (int i = 0; i < 4000; i++) {
    uint8_t key[8], block[8], out[8], back[8];
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    PDES_SCHEDULE schedule;
    des_key_schedule(key, &schedule);
    des_crypt_block(block, out, &schedule, 1);
    ASSERT_EQ(hex_from_bytes(out, 8), hex_from_bytes(openssl_des_ecb(key, block, 8, true).data(), 8))
        << "key " << hex_from_bytes(key, 8) << " block " << hex_from_bytes(block, 8);
    // Decrypts the random block itself and not the ciphertext from above, so decryption is
    // compared with OpenSSL directly and not just as the inverse of encryption.
    des_crypt_block(block, back, &schedule, 0);
    ASSERT_EQ(hex_from_bytes(back, 8), hex_from_bytes(openssl_des_ecb(key, block, 8, false).data(), 8));
    // Parity bits take no part.
    uint8_t flipped[8];
    for (int j = 0; j < 8; j++) flipped[j] = key[j] ^ static_cast<uint8_t>(rng() & 1);
    PDES_SCHEDULE other;
    des_key_schedule(flipped, &other);
    des_crypt_block(block, back, &other, 1);
    ASSERT_EQ(std::memcmp(back, out, 8), 0);
  }
}

TEST(Seal, EqualsDesEcbPlusMaskedTailForEveryLength) {
  std::mt19937 rng(104);
  for (uint32_t n = 0; n <= 64; n++) {
    uint8_t key[8];
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> plain(n);
    for (auto& b : plain) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> sealed = plain;
    ASSERT_EQ(seal_encrypt(sealed.data(), n, key), 0);
    // Rounds down to whole blocks: n = 13 gives 8, so bytes 0 to 7 are checked as DES and bytes 8
    // to 12 as masked tail.
    size_t whole = n / 8 * 8;
    std::vector<uint8_t> expect = openssl_des_ecb(key, plain.data(), whole, true);
    for (size_t i = whole; i < n; i++) expect.push_back(plain[i] ^ SETTINGS_SEAL_TAIL_MASK);
    ASSERT_EQ(sealed, expect) << "length " << n;
    ASSERT_EQ(seal_decrypt(sealed.data(), n, key), 0);
    ASSERT_EQ(sealed, plain) << "length " << n;
  }
}

TEST(Seal, EdgeCases) {
  const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t buf[24];
  std::memset(buf, 0x42, sizeof buf);
  EXPECT_EQ(seal_encrypt(buf, 0, key), 0);
  for (uint8_t b : buf) EXPECT_EQ(b, 0x42);
  seal_encrypt(buf, 7, key);  // only masked
  for (int i = 0; i < 7; i++) EXPECT_EQ(buf[i], 0x42 ^ SETTINGS_SEAL_TAIL_MASK);
  EXPECT_EQ(buf[7], 0x42);
  seal_decrypt(buf, 7, key);
  // ECB: two equal blocks seal to equal blocks.
  std::memset(buf, 0x42, sizeof buf);
  seal_encrypt(buf, 24, key);
  EXPECT_EQ(std::memcmp(buf, buf + 16, 8), 0);
  // Without this, a seal that left the buffer unchanged would also pass the equal-blocks check.
  EXPECT_NE(buf[0], 0x42);
  // Round trips to a few hundred bytes.
  std::vector<uint8_t> data(300), copy;
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13);
  // Steps of 7 reach each remainder modulo 8, since 7 and 8 share no factor. The whole copy is
  // compared, so bytes past n must come back unchanged too.
  for (uint32_t n = 0; n <= 300; n += 7) {
    copy = data;
    seal_encrypt(copy.data(), n, key);
    seal_decrypt(copy.data(), n, key);
    ASSERT_EQ(copy, data) << n;
  }
}

}  // namespace
