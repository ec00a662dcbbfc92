// Channel address decoding: any text, and any byte string written as the
// Base58 text of a product-scheme address, must give 0 or -130 and never read
// outside the buffers. A plain address made into a product-scheme address as
// an issuer makes it must decode to itself; every decoded address is then
// read as the session reads it (broker host and port, channel id, the
// "token=" item).
//
// Input: one byte, then the rest. Its bit 0: the rest is the byte layout
// behind the Base58 text (only the first 187 bytes: a longer layout gives a
// text over the decoder's 256 characters); else bit 1: the rest is the text
// after "vesko://"; else bit 2: the rest is [flags] [4 key bytes] and the
// plain address after the address marker, enciphered here; else the rest is
// the whole address text.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/base58.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/url.h"
#include "client/engine_core.h"
#include "client/vesko_impl.h"
#include "tests/client/address_fixture.h"

namespace {

constexpr size_t kLayoutMax = 187;

// Base58 text of up to kLayoutMax bytes: the value in 32-bit limbs, divided
// by 58^5 a pass. Kept out of the coverage map, so that what the fuzzer
// counts is the decoder's, and linear enough not to be where the time goes.
__attribute__((no_sanitize("coverage"))) std::string b58_text(const uint8_t* data, size_t size) {
    constexpr uint32_t kFive = 58u * 58u * 58u * 58u * 58u;
    size_t zeros = 0;
    while (zeros < size && data[zeros] == 0) zeros++;
    uint32_t limbs[(kLayoutMax + 3) / 4];
    size_t n = 0;
    const uint8_t* p = data + zeros;
    const uint8_t* end = data + size;
    if (const size_t head = size_t(end - p) % 4) {
        uint32_t v = 0;
        for (size_t i = 0; i < head; i++) v = v << 8 | *p++;
        limbs[n++] = v;
    }
    for (; p < end; p += 4) limbs[n++] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    char digits[5 * (kLayoutMax + 3) / 4 * 2];
    size_t at = sizeof digits;
    for (size_t first = 0;;) {
        while (first < n && limbs[first] == 0) first++;
        if (first == n) break;
        uint64_t rem = 0;
        for (size_t i = first; i < n; i++) {
            const uint64_t cur = rem << 32 | limbs[i];
            limbs[i] = uint32_t(cur / kFive);
            rem = cur % kFive;
        }
        for (int k = 0; k < 5; k++, rem /= 58) digits[--at] = fixture::kB58Alphabet[rem % 58];
    }
    while (at < sizeof digits && digits[at] == '1') at++;
    return std::string(zeros, '1') + std::string(digits + at, sizeof digits - at);
}

// The fast text agrees with the plain encoder of the tests.
void check_encoder() {
    const std::vector<std::vector<uint8_t>> cases = {
        {}, {0}, {0x61}, {0x62, 0x62, 0x62}, {0, 0, 0x39}, {0x51, 0x6b, 0x6f, 0xcd, 0x0f},
        std::vector<uint8_t>(kLayoutMax, 0xff), std::vector<uint8_t>(33, 0x80)};
    for (const auto& c : cases)
        if (b58_text(c.data(), c.size()) != fixture::b58_encode(c)) __builtin_trap();
}

// What the session takes from a decoded address before it joins.
void read_as_session(const std::string& decoded) {
    PURL url{};
    if (url_parse(decoded.c_str(), &url) != 0) return;
    if (url.path != nullptr && url.port >= 0 && url.host != nullptr && url.host[0] != '\0') {
        const long id = strtol(url.path + 1, nullptr, 10);
        (void)id;
        uint8_t token[8];
        const bool found = client_parse_access_token(url.path, token);
        if (!found)
            for (uint8_t b : token)
                if (b != 0) __builtin_trap();
    }
    url_free(&url);
}

// Enciphers marker + text into an address as an issuer does. The expected
// decoding: each 8-byte block up to its first zero byte.
std::string issue(const uint8_t* data, size_t size, std::string* expect, bool* with_flags, uint8_t* flags) {
    fixture::AddressParts parts;
    *with_flags = size > 0 && (data[0] & 0x80) == 0;
    *flags = size > 0 ? data[0] : 0;
    for (size_t i = 0; i < 4; i++) parts.key_bytes[i] = 1 + i < size ? data[1 + i] : uint8_t(i);
    const size_t skip = size < 5 ? size : 5;
    const std::string plain = b58_decode_string(SETTINGS_ADDRESS_MARKER_B58) +
                              std::string(reinterpret_cast<const char*>(data + skip), size - skip);
    parts.plain_blocks = fixture::pad_blocks(plain);
    // D is whole blocks and the four key bytes: its length minus 4 is a
    // multiple of 8, and a flags byte in front makes B's length no multiple.
    parts.flags = *with_flags ? *flags : -1;
    expect->clear();
    for (size_t off = 0; off < parts.plain_blocks.size(); off += 8) {
        size_t len = 0;
        while (len < 8 && parts.plain_blocks[off + len] != 0) len++;
        expect->append(reinterpret_cast<const char*>(&parts.plain_blocks[off]), len);
    }
    const std::vector<uint8_t> layout = fixture::address_bytes(parts, SETTINGS_ADDRESS_KEY_POSITIONS);
    if (layout.size() > kLayoutMax) return "";
    return "vesko://" + b58_text(layout.data(), layout.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool checked = (check_encoder(), true);
    (void)checked;
    if (size == 0 || size > 400) return 0;
    const uint8_t mode = data[0];
    data++;
    size--;
    std::string address, expect;
    bool issued = false, with_flags = false;
    uint8_t flags = 0;
    if (mode & 1) {
        address = "vesko://" + b58_text(data, std::min(size, kLayoutMax));
    } else if (mode & 2) {
        address = "vesko://" + std::string(reinterpret_cast<const char*>(data), size);
    } else if (mode & 4) {
        address = issue(data, size, &expect, &with_flags, &flags);
        if (address.empty()) return 0;
        issued = true;
    } else {
        address.assign(reinterpret_cast<const char*>(data), size);
    }
    std::string decoded;
    uint8_t use_items = 0, https = 0;
    const int r = CVeskoImpl::decode_address(address, decoded, use_items, https);
    if (r != 0 && r != -130) __builtin_trap();
    if (r != 0 && (use_items || https)) __builtin_trap();
    if (issued) {
        // An address made as the issuer makes it always decodes, to its text.
        if (r != 0 || decoded != expect) __builtin_trap();
        if (use_items != (with_flags && (flags & 1)) || https != (with_flags && (flags & 2)))
            __builtin_trap();
    }
    if (r == 0) read_as_session(decoded);
    return 0;
}
