// Channel addresses: "vesko://" + Base58 of [flags] D, where D holds four key
// bytes at fixed positions around whole DES blocks of the plain address.
#include <cstring>
#include <string>

#include "base/base58.h"
#include "base/des_seal.h"
#include "base/settings.h"
#include "base/text.h"
#include "client/vesko_impl.h"

namespace {

constexpr const char* kProductScheme = "vesko://";
constexpr int kAddressUnusable = -130;
constexpr size_t kAddressBytesMax = 256;
constexpr size_t kKeyBytes = 4;

}  // namespace

int CVeskoImpl::decode_address(const std::string& address, std::string& decoded,
                               uint8_t& use_items, uint8_t& https) {
    use_items = 0;
    https = 0;
    decoded.clear();
    size_t sep = address.find("://");
    if (sep == std::string::npos) return kAddressUnusable;
    if (address.compare(0, sep + 3, kProductScheme) != 0) {
        decoded = address;
        return 0;
    }
    std::string rest = address.substr(sep + 3);
    // A NUL inside the text would cut it short unseen; such a text is no Base58.
    if (rest.find('\0') != std::string::npos) return kAddressUnusable;

    uint8_t b[kAddressBytesMax];
    uint32_t n = b58_decode_bytes(rest.c_str(), b, sizeof b, 1);
    if (n < 8) return kAddressUnusable;

    const uint8_t* d = b;
    size_t dlen = n;
    uint8_t flags = 0;
    if ((n - 4) % 8 != 0) {
        flags = b[0];
        d = b + 1;
        dlen = n - 1;
    }
    // Four key bytes and at least one whole block must be there before any
    // key byte is taken out: a key position beyond a short D would read past it.
    if (dlen < kKeyBytes + 8) return kAddressUnusable;

    uint8_t work[kAddressBytesMax];
    memcpy(work, d, dlen);
    uint8_t key_bytes[kKeyBytes];
    for (size_t i = 0; i < kKeyBytes; i++) {
        size_t pos = SETTINGS_ADDRESS_KEY_POSITIONS[i];
        if (pos >= dlen) return kAddressUnusable;
        key_bytes[i] = work[pos];
        memmove(work + pos, work + pos + 1, dlen - pos - 1);
        dlen--;
    }

    std::string hex = hex_from_bytes(key_bytes, kKeyBytes);
    uint8_t key[8];
    for (size_t i = 0; i < 8; i++) key[i] = static_cast<uint8_t>(hex[7 - i]);
    PDES_SCHEDULE schedule;
    des_key_schedule(key, &schedule);

    std::string plain;
    for (size_t off = 0; off + 8 <= dlen; off += 8) {
        uint8_t out[8];
        des_crypt_block(work + off, out, &schedule, 0);
        size_t len = 0;
        while (len < 8 && out[len] != 0) len++;
        plain.append(reinterpret_cast<const char*>(out), len);
    }

    std::string marker = b58_decode_string(SETTINGS_ADDRESS_MARKER_B58);
    if (marker.empty() || plain.compare(0, marker.size(), marker) != 0) return kAddressUnusable;
    if (flags & 0x01) use_items = 1;
    if (flags & 0x02) https = 1;
    decoded = plain;
    return 0;
}
