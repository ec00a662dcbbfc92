// Channel address decoding: any text, and any byte string written as the
// Base58 text of a product-scheme address, must give 0 or -130 and never read
// outside the buffers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/vesko_impl.h"

namespace {

std::string b58(const uint8_t* data, size_t size) {
    static const char* alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    size_t zeros = 0;
    while (zeros < size && data[zeros] == 0) zeros++;
    std::vector<uint8_t> num(data + zeros, data + size);
    std::string digits;
    while (!num.empty()) {
        std::vector<uint8_t> q;
        unsigned rem = 0;
        for (uint8_t b : num) {
            unsigned cur = rem * 256 + b;
            rem = cur % 58;
            if (!q.empty() || cur / 58 != 0) q.push_back(static_cast<uint8_t>(cur / 58));
        }
        digits.insert(digits.begin(), alphabet[rem]);
        num.swap(q);
    }
    return std::string(zeros, '1') + digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 400) return 0;
    std::string address;
    if (data[0] & 1)
        address = "vesko://" + b58(data + 1, size - 1);  // the byte layout behind the text
    else if (data[0] & 2)
        address = "vesko://" + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    else
        address.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string decoded;
    uint8_t use_items = 0, https = 0;
    int r = CVeskoImpl::decode_address(address, decoded, use_items, https);
    if (r != 0 && r != -130) __builtin_trap();
    if (r != 0 && (use_items || https)) __builtin_trap();
    return 0;
}
