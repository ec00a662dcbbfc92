// Makes "vesko://" channel addresses the way an issuer does, independently of
// the engine's own code: DES from OpenSSL (DES-EDE3-ECB with the key written
// three times is single DES) and a Base58 encoder written from the alphabet.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fixture {

inline const char* kB58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Bitcoin Base58: each leading zero byte is one '1'; the rest is the big-endian
// value written in base 58.
inline std::string b58_encode(const std::vector<uint8_t>& bytes) {
    size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) zeros++;
    std::vector<uint8_t> num(bytes.begin() + static_cast<long>(zeros), bytes.end());
    std::string digits;
    while (!num.empty()) {
        std::vector<uint8_t> quotient;
        unsigned rem = 0;
        for (uint8_t b : num) {
            unsigned cur = rem * 256 + b;
            unsigned q = cur / 58;
            rem = cur % 58;
            if (!quotient.empty() || q != 0) quotient.push_back(static_cast<uint8_t>(q));
        }
        digits.insert(digits.begin(), kB58Alphabet[rem]);
        num.swap(quotient);
    }
    return std::string(zeros, '1') + digits;
}

inline std::vector<uint8_t> des_ecb_encrypt(const std::vector<uint8_t>& plain, const uint8_t key[8]) {
    uint8_t key3[24];
    for (int i = 0; i < 24; i++) key3[i] = key[i % 8];
    std::vector<uint8_t> out(plain.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key3, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0, m = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The DES key of an address: the four key bytes as lower-case hex, the text
// reversed, its character codes.
inline void address_key(const std::array<uint8_t, 4>& k, uint8_t key[8]) {
    char hex[9];
    snprintf(hex, sizeof hex, "%02x%02x%02x%02x", k[0], k[1], k[2], k[3]);
    for (int i = 0; i < 8; i++) key[i] = static_cast<uint8_t>(hex[7 - i]);
}

struct AddressParts {
    std::vector<uint8_t> plain_blocks;   // whole 8-byte blocks of plaintext
    std::array<uint8_t, 4> key_bytes = {0xa1, 0xb2, 0xc3, 0xd4};
    int flags = -1;                       // -1: no flags byte
    std::vector<uint8_t> trailing;        // bytes after the last whole block (ignored)
    std::array<uint8_t, 4> stored_key_xor = {};  // damage to the key bytes as stored
    uint8_t first_block_xor = 0;          // damage to byte 0 of the first ciphertext block
};

// Plaintext padded with zero bytes to whole blocks.
inline std::vector<uint8_t> pad_blocks(const std::string& text) {
    std::vector<uint8_t> p(text.begin(), text.end());
    while (p.size() % 8 != 0) p.push_back(0);
    return p;
}

// B: [flags] + D, D = ciphertext (+ trailing) with the key bytes inserted in
// reverse order at the positions, so that taking them out in order at the same
// positions gives them back.
inline std::vector<uint8_t> address_bytes(const AddressParts& a, const std::array<uint8_t, 4>& positions) {
    uint8_t key[8];
    address_key(a.key_bytes, key);
    std::vector<uint8_t> d = des_ecb_encrypt(a.plain_blocks, key);
    if (!d.empty()) d[0] ^= a.first_block_xor;
    d.insert(d.end(), a.trailing.begin(), a.trailing.end());
    for (int i = 3; i >= 0; i--) {
        size_t k = static_cast<size_t>(i);
        d.insert(d.begin() + positions[k], static_cast<uint8_t>(a.key_bytes[k] ^ a.stored_key_xor[k]));
    }
    if (a.flags >= 0) d.insert(d.begin(), static_cast<uint8_t>(a.flags));
    return d;
}

inline std::string make_address(const AddressParts& a, const std::array<uint8_t, 4>& positions) {
    return "vesko://" + b58_encode(address_bytes(a, positions));
}

inline std::string make_address(const std::string& plain, int flags,
                                const std::array<uint8_t, 4>& positions) {
    AddressParts a;
    a.plain_blocks = pad_blocks(plain);
    a.flags = flags;
    return make_address(a, positions);
}

}  // namespace fixture
