// Fuzzes the transport-stream packet parser: every 188-byte window of the
// input (and the tail, padded) is parsed; nothing may read outside the packet.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/media/ts_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t off = 0; off < size; off += TS_PACKET_SIZE) {
        // An exact-size heap copy, so that the sanitizer sees any overread.
        std::vector<uint8_t> p(TS_PACKET_SIZE, 0xFF);
        std::memcpy(p.data(), data + off, size - off < TS_PACKET_SIZE ? size - off : TS_PACKET_SIZE);
        PTSPACKET rec;
        const int r = ts_parse_packet(p.data(), &rec);
        if (r > 0x1FFF) __builtin_trap();  // a PID has 13 bits
        if (rec.pcr_base >> 33 || rec.opcr_base >> 33 || rec.pcr_ext > 511) __builtin_trap();
    }
    return 0;
}
