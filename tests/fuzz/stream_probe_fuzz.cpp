// Fuzzes every stream header probe and finder on the same input: the MPEG-TS
// and MPEG-PS probes, the ASF, RealMedia and MPEG-audio finders, and the
// readers of the stored header records.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/media/stream_probe.h"

namespace {

// A null p passes, since it stands for nothing found; the end is exclusive, so a pointer to buf +
// len traps.
void check_inside(const uint8_t* p, const uint8_t* buf, size_t len) {
    if (p && (p < buf || p >= buf + len)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> buf(data, data + size);  // exact size: overreads show
    const uint8_t* b = buf.data();

    uint8_t ts[TS_HEADER_LENGTH];
    int len = 0;
    if (encap_ts_probe(b, size, ts, &len) == 0) {
        PTSHEADER h;
        // Loads the record the probe just wrote, with the length it reported, so writer and reader
        // must agree on a packet size of 188 or 204.
        ts_header_load(ts, size_t(len), &h);
        if (h.packet_size != 188 && h.packet_size != 204) __builtin_trap();
    }
    // These get the raw input instead of a probe's record, so they meet arbitrary bytes and
    // lengths.
    encap_ts_header_packet_size(b, size);
    encap_ts_header_bitrate(b, size);

    uint8_t ps[PS_HEADER_LENGTH];
    check_inside(encap_ps_find_pack(b, size), b, size);
    encap_ps_probe(b, size, ps, &len);
    encap_ps_header_bitrate(b, size);

    size_t start = 0, packet = 0;
    if (encap_asf_find_header(buf.data(), size, &start, &packet) == 0) {
        // This order keeps packet - start below from wrapping round and the header slice within
        // the input.
        if (start > packet || packet > size) __builtin_trap();
        const uint8_t* h = b + start;
        const size_t hl = packet - start;
        // Checked against the header slice: a pointer past the header traps even if it is still
        // inside the input.
        check_inside(encap_asf_find_file_props(h, hl), h, hl);
        encap_asf_packet_size(h, hl);
        encap_asf_max_bitrate(h, hl);
        encap_asf_has_video(h, hl);
    }
    check_inside(encap_asf_find_packet(b, size), b, size);
    for (uint32_t psize : {0u, 1u, 18u, 3200u}) encap_asf_is_packets(b, size, psize);
    check_inside(encap_asf_first_payload(b, size), b, size);
    check_inside(encap_asf_last_payload(b, size), b, size);

    size_t rm_start = 0, rm_len = 0;
    if (encap_rm_find_header(b, size, &rm_start, &rm_len) == 0) {
        if (rm_start + rm_len > size) __builtin_trap();
        // An accepted header must hold a PROP; the three readers below take the pointer without a
        // length.
        const uint8_t* prop = encap_rm_find_prop(b + rm_start, rm_len);
        if (!prop) __builtin_trap();
        encap_rm_header_kind(prop);
        encap_rm_prop_bitrate(prop);
        encap_rm_prop_packet_size(prop);
    }
    check_inside(encap_rm_find_packet(b, size), b, size);
    int64_t last = -1;
    encap_rm_stream_time(b, size, &last, 0);
    // Shares last with the call above, so it starts from whatever that one left there.
    encap_rm_stream_time(b, size, &last, 1);

    const uint8_t* frame = nullptr;
    size_t off = 0;
    if (encap_mp3_find_frame(b, size, &frame, &off) == 0) {
        // The frame's four bytes must fit, as encap_mp3_bitrate is given no length.
        if (off + 4 > size) __builtin_trap();
        if (encap_mp3_bitrate(frame) == 0) __builtin_trap();  // accepted frames carry a rate
    }
    return 0;
}
