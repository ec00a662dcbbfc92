/*
 * Recognises five stream formats in raw buffers and pulls out what is needed to handle them: bit
 * rates, stream types, packet sizes and time stamps. Finders locate a byte pattern through
 * mem_find or a scan, a validity test or length check rejects chance matches, and only then are
 * fields read at fixed or computed offsets. The TS and PS probes condense their findings into
 * big-endian records that the load functions and header accessors read back, so the word order
 * must agree on both sides. Nothing is kept between calls, except the RealMedia time stamp that
 * the caller holds.
 */
#include "engine/media/stream_probe.h"

#include <algorithm>
#include <cstring>

#include "engine/media/ts_packet.h"

namespace {

inline uint32_t be16(const uint8_t* b) { return (uint32_t(b[0]) << 8) | b[1]; }
inline uint32_t be32(const uint8_t* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
inline uint32_t le32(const uint8_t* b) {
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}
inline void put_be32(uint8_t* b, uint32_t v) {
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}

// Six leading bytes of each 16-byte identifier are compared. The header, data and content
// description prefixes differ only in their first byte, so a search must include it.
constexpr uint8_t kAsfHeaderGuid[6] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66};
constexpr uint8_t kAsfDataGuid[6] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66};
constexpr uint8_t kAsfContentDescGuid[6] = {0x33, 0x26, 0xB2, 0x75, 0x8E, 0x66};
constexpr uint8_t kAsfFilePropsGuid[6] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9};
constexpr uint8_t kAsfVideoMediaGuid[6] = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B};
constexpr size_t kAsfDataObjectHeader = 50;  // GUID, size, file id, packet count, reserved
constexpr size_t kAsfFilePropsNeeded = 104;  // fields read up to the max bit rate word

// Four 188-byte packets. The minimum also covers byte 408, which the probe reads when it tests
// 204-byte spacing.
constexpr size_t kTsProbeMin = 752;
// In 27 MHz ticks 2 s is 54,000,000, so with the strict comparison a pair exactly 2 s apart
// already counts.
constexpr uint64_t kPcrPairTicks = 53999999;  // a pair must lie more than 2 s apart
constexpr size_t kPsProbeMin = 50000;
constexpr size_t kPsFindPackMin = 1000;
constexpr int64_t kPsRateSpanTicks = 450090;  // 5 s of 90 kHz SCR
constexpr size_t kPsPackHeader = 14;

// -------------------------------------------------------------------------
// Transport stream helpers
// -------------------------------------------------------------------------

// The PMT PID of a PAT packet, or 0 when it names no program.
uint32_t pat_program_map_pid(const uint8_t* p) {
    PTSPACKET pk;
    int r = ts_parse_packet(p, &pk);
    // The parser also returns a positive value, the PCR PID, for a PMT packet. The PID test keeps
    // that from being taken for a program map PID.
    if (r <= 0 || pk.pid != 0) return 0;
    return uint32_t(r);
}

// Reads a PMT packet into h; true when it was one (table id 2).
bool read_pmt(const uint8_t* p, PTSHEADER* h) {
    PTSPACKET pk;
    // A section header can only be read where a section starts, so continuation packets and
    // packets without payload are refused. h is not touched until all the checks have passed.
    if (ts_parse_packet(p, &pk) < 0 || !pk.payload_unit_start || !(pk.adaptation_control & 1)) return false;
    size_t pos = 4;
    if (pk.adaptation_control & 2) pos = 5 + pk.adaptation_length;
    // adaptation_length comes from one byte and can be 255, which would put pos at 260, outside
    // the packet.
    if (pos >= TS_PACKET_SIZE) return false;
    PTSSECTION sec;
    if (ts_parse_si_header(p, &pos, &sec) < 0 || sec.table_id != 2) return false;
    const size_t section_end = sec.section_start + sec.section_length;
    if (section_end < 4) return false;
    // Entries stop before the CRC and at the packet end, so a map spread over several packets
    // yields only what its first packet holds. Example: with no adaptation field and pointer 0,
    // section_start is 8 and pos is 13. A section_length of 23 gives limit 27, and without
    // descriptors the entries lie at 17 and 22.
    size_t limit = section_end - 4;  // the CRC
    if (limit > TS_PACKET_SIZE) limit = TS_PACKET_SIZE;
    if (pos + 4 > limit) return false;
    h->pcr_pid = be16(p + pos) & 0x1FFF;
    const size_t program_info = be16(p + pos + 2) & 0x0FFF;
    size_t e = pos + 4 + program_info;
    bool have_video = false, have_audio = false;
    while (e + 5 <= limit) {
        const uint32_t type = p[e];
        const uint32_t pid = be16(p + e + 1) & 0x1FFF;
        const size_t info = be16(p + e + 3) & 0x0FFF;
        // The first video and the first audio entry win; later ones of the same kind are passed
        // over.
        if (!have_video && encap_is_video_type(type)) {
            h->video_type = type;
            h->video_pid = pid;
            have_video = true;
        } else if (!have_audio && encap_is_audio_type(type)) {
            h->audio_type = type;
            h->audio_pid = pid;
            have_audio = true;
        }
        // The step is at least 5 bytes, so the walk ends even when the descriptor length is 0.
        e += 5 + info;
    }
    return true;
}

// -------------------------------------------------------------------------
// Program stream helpers
// -------------------------------------------------------------------------

bool is_mpeg2_pack(const uint8_t* p, size_t avail) {
    // The mask on byte 4 requires the leading bits 01 of an MPEG-2 pack plus a marker bit, which
    // turns away MPEG-1 packs. The length test comes first because pack_scr and pack_mux_rate read
    // up to byte 12 unchecked.
    return avail >= kPsPackHeader && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA &&
           (p[4] & 0xC4) == 0x44 && (p[6] & 0x04) && (p[8] & 0x04);
}

// Joins the 33-bit clock base from pieces separated by marker bits, and leaves out the extension.
// Example: bytes 4 to 8 of 44 00 16 FC 84 give 65536 + 16384 + 8064 + 16 = 90000, one second.
int64_t pack_scr(const uint8_t* p) {
    return (int64_t((p[4] >> 3) & 7) << 30) | (int64_t(p[4] & 3) << 28) | (int64_t(p[5]) << 20) |
           (int64_t((p[6] >> 3) & 0x1F) << 15) | (int64_t(p[6] & 3) << 13) | (int64_t(p[7]) << 5) |
           int64_t((p[8] >> 3) & 0x1F);
}

// The 22-bit rate counts units of 50 bytes per second; the two low bits of byte 12 are markers and
// are shifted out.
uint32_t pack_mux_rate(const uint8_t* p) {
    return (uint32_t(p[10]) << 14) | (uint32_t(p[11]) << 6) | (uint32_t(p[12]) >> 2);
}

const uint8_t* find_start_code(const uint8_t* buf, size_t len, uint8_t code) {
    const uint8_t pat[4] = {0, 0, 1, code};
    return mem_find(buf, len, pat, 4);
}

// Reads the first valid program stream map into h. True when it held a video
// or an audio entry.
bool read_psm(const uint8_t* buf, size_t len, PPSHEADER* h) {
    // Offsets from buf throughout: a length field never moves a pointer past the buffer.
    size_t from = 0;
    while (const uint8_t* m = find_start_code(buf + from, len - from, 0xBC)) {
        const size_t at = size_t(m - buf);
        // Moved on before the checks, so that each continue below resumes behind this start code
        // instead of finding it again.
        from = at + 4;
        if (len - at < 12) break;
        const size_t length = be16(m + 4);
        if (length < 12 || length > 1018 || !(m[6] & 0x80) || !(m[7] & 0x01)) continue;
        // The length counts from byte 6 of the map. Example: length 18 ends the entries at offset
        // 20; with no program descriptors the map length sits at 10, and two bare entries at 12
        // and 16 fill the rest.
        const size_t psm_end = std::min(at + 6 + length - 4, len);  // the CRC excluded
        size_t e = at + 10 + be16(m + 8);                           // behind the program descriptors
        // Both bytes of the map length must lie inside the map before they are read, as the
        // descriptor length may point far beyond it.
        if (e + 2 > psm_end) continue;
        const size_t map_end = std::min(e + 2 + be16(buf + e), psm_end);
        e += 2;
        bool found = false;
        while (e + 4 <= map_end) {
            const uint32_t type = buf[e], id = buf[e + 1];
            // Unlike read_pmt, a later entry of the same kind overwrites an earlier one, so the
            // last video and the last audio entry are kept.
            if (encap_is_video_type(type)) {
                h->video_type = type;
                h->video_id = id;
                found = true;
            } else if (encap_is_audio_type(type)) {
                h->audio_type = type;
                h->audio_id = id;
                found = true;
            }
            e += 4 + be16(buf + e + 2);
        }
        // A map that passed the checks settles the result, even when it lists neither kind; later
        // maps are not tried.
        return found;
    }
    return false;
}

// -------------------------------------------------------------------------
// ASF helpers
// -------------------------------------------------------------------------

// Size of a field by its 2-bit length type: none, byte, word, dword.
inline size_t asf_field_size(uint32_t type) {
    static constexpr size_t sizes[4] = {0, 1, 2, 4};
    return sizes[type & 3];
}

}  // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

void ts_header_store(const PTSHEADER& h, uint8_t out[TS_HEADER_LENGTH]) {
    // This order is the stored format. ts_header_load and the two header accessors depend on
    // packet size being word 0 and bit rate word 1.
    const uint32_t w[7] = {h.packet_size, h.bitrate, h.video_type, h.audio_type,
                           h.video_pid,   h.audio_pid, h.pcr_pid};
    for (int i = 0; i < 7; ++i) put_be32(out + 4 * i, w[i]);
}

int ts_header_load(const uint8_t* hdr, size_t len, PTSHEADER* h) {
    // Cleared before the length check, so a failed load leaves a zero record rather than old
    // values.
    std::memset(h, 0, sizeof *h);
    if (!hdr || len < size_t(TS_HEADER_LENGTH)) return -1;
    h->packet_size = be32(hdr);
    h->bitrate = be32(hdr + 4);
    h->video_type = be32(hdr + 8);
    h->audio_type = be32(hdr + 12);
    h->video_pid = be32(hdr + 16);
    h->audio_pid = be32(hdr + 20);
    h->pcr_pid = be32(hdr + 24);
    return 0;
}

void ps_header_store(const PPSHEADER& h, uint8_t out[PS_HEADER_LENGTH]) {
    // Bit rate must stay word 0, where encap_ps_header_bitrate reads it without loading the
    // record.
    const uint32_t w[5] = {h.bitrate, h.video_type, h.audio_type, h.video_id, h.audio_id};
    for (int i = 0; i < 5; ++i) put_be32(out + 4 * i, w[i]);
}

int ps_header_load(const uint8_t* hdr, size_t len, PPSHEADER* h) {
    std::memset(h, 0, sizeof *h);
    if (!hdr || len < size_t(PS_HEADER_LENGTH)) return -1;
    h->bitrate = be32(hdr);
    h->video_type = be32(hdr + 4);
    h->audio_type = be32(hdr + 8);
    h->video_id = be32(hdr + 12);
    h->audio_id = be32(hdr + 16);
    return 0;
}

// This list and the audio list share no value, so the order in which the map walks test them does
// not matter.
bool encap_is_video_type(uint32_t t) { return t == 2 || t == 16 || t == 27 || t == 234 || t == 235; }

bool encap_is_audio_type(uint32_t t) {
    return t == 3 || t == 1 || t == 15 || t == 17 || t == 129 || t == 6 || t == 134 || t == 135;
}

const uint8_t* mem_find(const uint8_t* buf, size_t len, const void* pattern, size_t pattern_len) {
    // Callers pass whatever is left of a buffer, often less than the pattern; such a tail simply
    // has no match. An empty pattern finds nothing, although memmem would match it at once.
    if (!buf || pattern_len == 0 || pattern_len > len) return nullptr;
    const void* r = memmem(buf, len, pattern, pattern_len);
    return static_cast<const uint8_t*>(r);
}

// ---------------------------------------------------------------------------
// Transport stream
// ---------------------------------------------------------------------------

int encap_ts_probe(const uint8_t* buf, size_t len, uint8_t hdr_out[TS_HEADER_LENGTH], int* hdr_len) {
    // Cleared ahead of the checks, so that on failure the caller holds a zero record and length 0.
    std::memset(hdr_out, 0, TS_HEADER_LENGTH);
    if (hdr_len) *hdr_len = 0;
    if (!buf || len < kTsProbeMin) return -1;
    if (buf[0] != TS_SYNC_BYTE) return -2;

    PTSHEADER h{};
    // Three sync bytes at one spacing decide the packet size, with 188 tried first. At 204 the
    // extra 16 bytes follow the packet, which is why later steps parse only the first 188 bytes
    // and move by step.
    if (buf[188] == TS_SYNC_BYTE && buf[376] == TS_SYNC_BYTE)
        h.packet_size = 188;
    else if (buf[204] == TS_SYNC_BYTE && buf[408] == TS_SYNC_BYTE)
        h.packet_size = 204;
    else
        return -2;
    const size_t step = h.packet_size;

    // Bit rate from the first PCR and the first one more than 2 s after it.
    bool have_ref = false;
    uint64_t ref_pcr = 0;
    size_t ref_off = 0;
    for (size_t off = 0; off + TS_PACKET_SIZE < len; off += step) {
        PTSPACKET pk;
        // A length of 7 is one flags byte plus the six PCR bytes; with less, the flag is set but
        // no PCR was read.
        if (ts_parse_packet(buf + off, &pk) < 0 || !pk.pcr_flag || pk.adaptation_length < 7) continue;
        // The base runs at 90 kHz and the extension counts 0 to 299 within one base tick, giving a
        // 27 MHz clock.
        const uint64_t pcr = pk.pcr_base * 300 + pk.pcr_ext;
        if (pcr == 0) continue;
        if (!have_ref) {
            have_ref = true;
            ref_pcr = pcr;
            ref_off = off;
            continue;
        }
        // The greater-than test comes first because the subtraction is unsigned: a clock that
        // jumped back would otherwise look like a huge gap. The reference stays at the first PCR
        // until a later one is far enough away.
        if (pcr > ref_pcr && pcr - ref_pcr > kPcrPairTicks) {
            const uint64_t bits = uint64_t(off - ref_off) * 8;
            // Example: 1,000,160 bytes over 54,000,000 ticks are 8,001,280 bits in 2 s, or
            // 4,000,640 bit/s, which is rounded down to 4,000,000.
            uint64_t rate = bits * 27000000ull / (pcr - ref_pcr);
            rate -= rate % 100000;
            // Rates below 100,000 round down to 0. They get a small nonzero value, since 0 in the
            // record means not measured.
            if (rate == 0) rate = 15000;
            h.bitrate = rate > UINT32_MAX ? UINT32_MAX : uint32_t(rate);
            break;
        }
    }

    // Programs: the first PAT naming a program, then that program's PMT.
    uint32_t pmt_pid = 0;
    for (size_t off = 0; off + TS_PACKET_SIZE <= len && pmt_pid == 0; off += step) {
        const uint8_t* p = buf + off;
        if (p[0] != TS_SYNC_BYTE || (((uint32_t(p[1]) & 0x1F) << 8) | p[2]) != 0) continue;
        // A PAT without a program gives 0, which keeps the loop looking at later PAT packets.
        pmt_pid = pat_program_map_pid(p);
    }
    if (pmt_pid != 0) {
        for (size_t off = 0; off + TS_PACKET_SIZE <= len; off += step) {
            const uint8_t* p = buf + off;
            if (p[0] != TS_SYNC_BYTE || (((uint32_t(p[1]) & 0x1F) << 8) | p[2]) != pmt_pid) continue;
            PTSHEADER t = h;
            // Packets on this PID that continue a section or carry another table are refused, and
            // the search goes on to the next one.
            if (read_pmt(p, &t)) {
                h = t;
                break;
            }
        }
    }

    // Only the packet size is certain here. Without a usable PCR pair or program map the probe
    // still succeeds, with those fields at 0.
    ts_header_store(h, hdr_out);
    if (hdr_len) *hdr_len = TS_HEADER_LENGTH;
    return 0;
}

uint32_t encap_ts_header_packet_size(const uint8_t* hdr, size_t len) {
    return (hdr && len >= size_t(TS_HEADER_LENGTH)) ? be32(hdr) : 0;
}

uint32_t encap_ts_header_bitrate(const uint8_t* hdr, size_t len) {
    return (hdr && len >= size_t(TS_HEADER_LENGTH)) ? be32(hdr + 4) : 0;
}

// ---------------------------------------------------------------------------
// Program stream
// ---------------------------------------------------------------------------

const uint8_t* encap_ps_find_pack(const uint8_t* buf, size_t len) {
    if (!buf || len < kPsFindPackMin) return nullptr;
    const uint8_t* end = buf + len;
    const uint8_t* p = buf;
    while (const uint8_t* q = find_start_code(p, size_t(end - p), 0xBA)) {
        if (is_mpeg2_pack(q, size_t(end - q))) return q;
        // One byte further is enough to avoid finding the same start code again, and skips no
        // other candidate.
        p = q + 1;
    }
    return nullptr;
}

int encap_ps_probe(const uint8_t* buf, size_t len, uint8_t hdr_out[PS_HEADER_LENGTH], int* hdr_len) {
    std::memset(hdr_out, 0, PS_HEADER_LENGTH);
    if (hdr_len) *hdr_len = 0;
    if (!buf || len < kPsProbeMin) return -1;
    const uint8_t* first = encap_ps_find_pack(buf, len);
    if (!first) return -1;

    PPSHEADER h{};
    const uint8_t* end = buf + len;
    const int64_t first_scr = pack_scr(first);
    // The first pack is already in the sum, so count starts at 1 and the division below can never
    // be by zero.
    uint64_t sum = pack_mux_rate(first);  // 64 bits: many packs of large rates
    uint64_t count = 1;
    bool ended = false;
    const uint8_t* p = first + 4;
    while (const uint8_t* q = find_start_code(p, size_t(end - p), 0xBA)) {
        p = q + 4;
        if (!is_mpeg2_pack(q, size_t(end - q))) continue;
        // Packs count while they lie within about 5 s of the first. The first five count whatever
        // their clock says, so a jump early in the stream cannot cut the average short.
        if (pack_scr(q) - first_scr < kPsRateSpanTicks || count <= 4) {
            sum += pack_mux_rate(q);
            ++count;
        } else {
            ended = true;
            break;
        }
    }
    // ended is set only once count is above 4, so fewer than five packs leave the bit rate at 0.
    if (ended || count > 4) {
        // Multiplying before dividing keeps the fraction of the mean. Example: five packs with a
        // sum of 126,000 give 1,260,000 bytes/s, or 10,080,000 bit/s.
        const uint64_t rate = (sum * 50 / count) * 8;
        h.bitrate = rate > UINT32_MAX ? UINT32_MAX : uint32_t(rate);
    }

    // The map is searched from the start of the buffer, not from the first pack. Without a stream
    // in it the measured rate is dropped and hdr_out stays zero.
    if (!read_psm(buf, len, &h)) return -1;
    ps_header_store(h, hdr_out);
    if (hdr_len) *hdr_len = PS_HEADER_LENGTH;
    return 0;
}

uint32_t encap_ps_header_bitrate(const uint8_t* hdr, size_t len) {
    return (hdr && len >= size_t(PS_HEADER_LENGTH)) ? be32(hdr) : 0;
}

// ---------------------------------------------------------------------------
// ASF
// ---------------------------------------------------------------------------

bool encap_asf_packet_start(const uint8_t* p, size_t len) {
    return len >= 18 && p[0] == 0x82 && p[1] == 0 && p[2] == 0 && p[4] >= 0x55 && p[4] <= 0x5E;
}

const uint8_t* encap_asf_find_packet(const uint8_t* buf, size_t len) {
    if (!buf) return nullptr;
    const uint8_t* end = buf + len;
    const uint8_t* p = buf;
    while (p < end) {
        const void* q = memchr(p, 0x82, size_t(end - p));
        if (!q) return nullptr;
        p = static_cast<const uint8_t*>(q);
        if (encap_asf_packet_start(p, size_t(end - p))) return p;
        // A 0x82 that fails the test is stepped over; otherwise memchr would return it for ever.
        ++p;
    }
    return nullptr;
}

int encap_asf_find_header(uint8_t* buf, size_t len, size_t* header_start, size_t* packet_offset) {
    const uint8_t* h = mem_find(buf, len, kAsfHeaderGuid, 6);
    if (!h) return -1;
    const size_t hoff = size_t(h - buf);
    const uint8_t* d = mem_find(h + 6, len - hoff - 6, kAsfDataGuid, 6);
    if (!d) return -1;
    const size_t doff = size_t(d - buf);
    // Checked before the search below, whose length would wrap around if the data object's header
    // were cut off.
    if (doff + kAsfDataObjectHeader > len) return -1;
    // The first data packet follows the data object's header.
    const uint8_t* pk = encap_asf_find_packet(d + kAsfDataObjectHeader, len - doff - kAsfDataObjectHeader);
    if (!pk) return -1;
    const size_t poff = size_t(pk - buf);

    // Blank the content description's text from its offset 40 on.
    if (const uint8_t* c = mem_find(h, poff - hoff, kAsfContentDescGuid, 6)) {
        const size_t coff = size_t(c - buf);
        if (coff + 24 <= len) {
            const uint64_t size = le32(c + 16);
            // Below 40 the subtraction would wrap into an enormous length. An object that runs
            // past the buffer is left as it is, not partly blanked.
            if (size >= 40 && coff + size <= len)
                std::memset(buf + coff + 40, 0, size_t(size) - 40);
        }
    }
    *header_start = hoff;
    *packet_offset = poff;
    return 0;
}

const uint8_t* encap_asf_find_file_props(const uint8_t* hdr, size_t len) {
    const uint8_t* f = mem_find(hdr, len, kAsfFilePropsGuid, 6);
    // The highest field read is the four-byte word at 100, so encap_asf_packet_size and
    // encap_asf_max_bitrate need no check of their own.
    if (!f || size_t(hdr + len - f) < kAsfFilePropsNeeded) return nullptr;
    return f;
}

uint32_t encap_asf_packet_size(const uint8_t* hdr, size_t len) {
    const uint8_t* f = encap_asf_find_file_props(hdr, len);
    return f ? le32(f + 92) : 0;
}

uint32_t encap_asf_max_bitrate(const uint8_t* hdr, size_t len) {
    const uint8_t* f = encap_asf_find_file_props(hdr, len);
    return f ? le32(f + 100) : 0;
}

int encap_asf_has_video(const uint8_t* hdr, size_t len) {
    return mem_find(hdr, len, kAsfVideoMediaGuid, 6) ? 1 : 2;
}

int encap_asf_is_packets(const uint8_t* buf, size_t len, uint32_t packet_size) {
    if (!buf || packet_size < 3 || len < packet_size) return 0;  // each packet shows 3 bytes
    // Example: with packet_size 1000 and len 2500 the starts at 0 and 1000 are tested and the last
    // 500 bytes are ignored.
    for (size_t o = 0; o + packet_size <= len; o += packet_size)
        if (buf[o] != 0x82 || buf[o + 1] != 0 || buf[o + 2] != 0) return 0;
    return 1;
}

int encap_asf_send_time_offset(const uint8_t* p, size_t len) {
    if (len < 5) return -1;
    const uint32_t f = p[3];  // length-type flags
    // The three optional fields ahead of the send time take 0, 1, 2 or 4 bytes each. Example:
    // flags 0x50 mean a two-byte packet length, no sequence and a two-byte padding length, so the
    // send time is at 5 + 2 + 0 + 2 = 9.
    const size_t off = 5 + asf_field_size(f >> 5) + asf_field_size(f >> 1) + asf_field_size(f >> 3);
    // Still needed after the packet start test: that promises 18 bytes, while the largest offset,
    // 17, needs 21.
    if (off + 4 > len) return -1;
    return int(off);
}

const uint8_t* encap_asf_first_payload(const uint8_t* buf, size_t len) {
    const uint8_t* p = encap_asf_find_packet(buf, len);
    if (!p) return nullptr;
    const int off = encap_asf_send_time_offset(p, size_t(buf + len - p));
    return off < 0 ? nullptr : p + off;
}

const uint8_t* encap_asf_last_payload(const uint8_t* buf, size_t len) {
    const uint8_t* last = nullptr;
    size_t from = 0;
    while (from < len) {
        const uint8_t* p = encap_asf_find_packet(buf + from, len - from);
        if (!p) break;
        const int off = encap_asf_send_time_offset(p, size_t(buf + len - p));
        // A last packet cut off before its send time ends the walk, and the one found before it is
        // returned.
        if (off < 0) break;
        last = p + off;
        // No packet size is known here, so the walk goes from one passing start test to the next.
        // from may land beyond len, which the loop condition catches.
        from = size_t(last - buf) + 8;  // the search resumes 8 bytes after the send time
    }
    return last;
}

// ---------------------------------------------------------------------------
// RealMedia
// ---------------------------------------------------------------------------

int encap_rm_find_header(const uint8_t* buf, size_t len, size_t* start, size_t* header_len) {
    const uint8_t* s = mem_find(buf, len, ".RMF", 4);
    if (!s) return -1;
    const size_t soff = size_t(s - buf);
    const uint8_t* d = mem_find(s + 4, len - soff - 4, "DATA", 4);
    if (!d) return -1;
    const size_t dend = size_t(d - buf) + RM_DATA_HEADER;
    if (dend > len) return -1;
    // Both outputs are written before the PROP test, so they may be set even when the result is
    // -1.
    if (start) *start = soff;
    if (header_len) *header_len = dend - soff;
    return encap_rm_find_prop(s, dend - soff) ? 0 : -1;
}

const uint8_t* encap_rm_find_prop(const uint8_t* buf, size_t len) {
    const uint8_t* p = mem_find(buf, len, "PROP", 4);
    // Fifty bytes reach to the end of the flags word at 48, the last field the accessors below
    // use.
    if (!p || size_t(buf + len - p) < 50) return nullptr;
    return p;
}

// This and the next two accessors take no length, so prop must be a non-null result of
// encap_rm_find_prop.
uint32_t encap_rm_header_kind(const uint8_t* prop) { return be16(prop + 48) < 2 ? 4 : 3; }
uint32_t encap_rm_prop_bitrate(const uint8_t* prop) { return be32(prop + 14); }
uint32_t encap_rm_prop_packet_size(const uint8_t* prop) { return be32(prop + 18); }

const uint8_t* encap_rm_find_packet(const uint8_t* buf, size_t len) {
    if (!buf) return nullptr;
    for (size_t i = 0; i + 16 <= len; ++i)
        if (buf[i] == 0 && buf[i + 1] == 0) return buf + i;
    return nullptr;
}

uint64_t encap_rm_stream_time(const uint8_t* buf, size_t len, int64_t* last_time, uint32_t stream) {
    uint64_t sum = 0;
    const uint8_t* p = encap_rm_find_packet(buf, len);
    if (!p) return 0;
    const uint8_t* end = buf + len;
    while (size_t(end - p) >= 10) {
        const size_t plen = be16(p + 2);
        // A length below 10 cannot hold the packet header, and 0 would stall the walk. A packet
        // that has not fully arrived is not counted.
        if (plen < 10 || plen > size_t(end - p)) break;
        if (be16(p + 4) == stream) {
            const int64_t ts = be32(p + 6);
            // A stamp that goes back adds nothing but becomes the new reference. Example: from -1,
            // the stamps 1000, 1040, 1020, 1100 add 0, 40, 0 and 80, so the sum is 120.
            if (*last_time >= 0 && ts > *last_time) sum += uint64_t(ts - *last_time);
            *last_time = ts;
        }
        p += plen;
    }
    return sum;
}

// ---------------------------------------------------------------------------
// MPEG audio
// ---------------------------------------------------------------------------

bool encap_mp3_is_frame(const uint8_t* b) {
    // The masked bits of the second byte are the layer, where binary 01 stands for Layer III.
    if (b[0] != 0xFF || b[1] < 0xF0 || (b[1] & 0x06) != 0x02) return false;
    const uint32_t index = b[2] >> 4;
    // Index 0 is free format: no bit rate to size blocks by.
    return index != 15 && index != 0 && (b[2] & 0x0C) != 0x0C;
}

int encap_mp3_find_frame(const uint8_t* buf, size_t len, const uint8_t** frame, size_t* offset) {
    if (!buf) return -1;
    // Six bytes must remain from the candidate on, though the test reads just three, so a header
    // in the last five bytes is not reported.
    for (size_t i = 0; i + 5 < len; ++i) {
        if (buf[i] != 0xFF) continue;
        if (encap_mp3_is_frame(buf + i)) {
            if (frame) *frame = buf + i;
            if (offset) *offset = i;
            return 0;
        }
    }
    return -1;
}

uint32_t encap_mp3_bitrate(const uint8_t* hdr) {
    static constexpr uint16_t mpeg1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static constexpr uint16_t mpeg2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    const uint32_t index = hdr[2] >> 4;
    // The masked bits give the MPEG version and thus the table. Example: FF FB 90 has index 9 in
    // the MPEG-1 table, 128,000 bit/s; FF F3 90 has the same index in the MPEG-2 table, 80,000
    // bit/s.
    switch (hdr[1] & 0x18) {
        case 0x18: return uint32_t(mpeg1[index]) * 1000;
        case 0x10: return uint32_t(mpeg2[index]) * 1000;
        default: return 0;
    }
}
