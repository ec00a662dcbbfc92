/*
 * Takes one 188-byte transport packet apart and follows its section far enough to return a single
 * PID. ts_parse_packet drives the rest: it fills the record from the header and adaptation field,
 * lets ts_parse_si_header move the position past the section header, then hands that position to
 * the PAT or PMT reader. Its result is -1 without a sync byte, 0 when there is no PID to give,
 * else a program map PID or a PCR PID, which the caller tells apart by the packet's own PID. The
 * packet functions take no length, so p must point to 188 readable bytes.
 */
#include "engine/media/ts_packet.h"

#include <cstring>

namespace {

constexpr size_t kEnd = TS_PACKET_SIZE;
constexpr uint32_t kPidPat = 0;
constexpr uint32_t kPidSdt = 17;
constexpr uint32_t kTableIdPmt = 2;

inline uint32_t be16(const uint8_t* b) { return (uint32_t(b[0]) << 8) | b[1]; }

}  // namespace

// Six bytes hold the 33-bit base, six unused bits and the 9-bit extension. Example: 00 00 AF C8 00
// 00 gives 89600 + 400 = 90000, one second.
void ts_read_pcr(const uint8_t* b, uint64_t* base, uint32_t* ext) {
    // 33-bit base: every shift is done in 64 bits, so bit 32 survives.
    *base = (uint64_t(b[0]) << 25) | (uint64_t(b[1]) << 17) | (uint64_t(b[2]) << 9) |
            (uint64_t(b[3]) << 1) | (uint64_t(b[4]) >> 7);
    *ext = (uint32_t(b[4] & 1) << 8) | b[5];
}

int ts_parse_si_header(const uint8_t* p, size_t* pos, PTSSECTION* sec) {
    std::memset(sec, 0, sizeof *sec);
    size_t at = *pos;
    // On failure *pos keeps its old value; it moves only once the whole header has been read.
    if (at >= kEnd) return -1;
    sec->pointer_field = p[at];
    at += 1 + sec->pointer_field;  // the section begins behind the pointed-to bytes
    if (at + 3 > kEnd) return -1;
    sec->table_id = p[at];
    const uint32_t w = be16(p + at + 1);
    sec->syntax_indicator = (w >> 15) & 1;
    sec->section_length = w & 0x0FFF;
    at += 3;
    // section_length counts from this byte, so both table readers' section end is section_start
    // plus section_length.
    sec->section_start = at;
    if (sec->syntax_indicator) {
        if (at + 5 > kEnd) return -1;
        sec->table_id_ext = be16(p + at);
        sec->version = (p[at + 2] >> 1) & 0x1F;
        sec->current_next = p[at + 2] & 1;
        sec->section_number = p[at + 3];
        sec->last_section_number = p[at + 4];
        at += 5;
    }
    *pos = at;
    return 0;
}

int ts_parse_pat(const uint8_t* p, size_t pos, const PTSSECTION* sec) {
    // Entries end 4 bytes before the section's end (the CRC) and at the packet end.
    const size_t section_end = sec->section_start + sec->section_length;
    if (section_end < 4) return 0;
    // Example: section_start 8 and length 13 end the section at 21, so limit is 17 and a single
    // entry fits at 13.
    size_t limit = section_end - 4;
    if (limit > kEnd) limit = kEnd;
    for (size_t e = pos; e + 4 <= limit; e += 4) {
        const uint32_t program = be16(p + e);
        if (program == 0) continue;  // the network PID, not a program map
        return int(be16(p + e + 2) & 0x1FFF);
    }
    return 0;
}

int ts_parse_pmt(const uint8_t* p, size_t pos, const PTSSECTION* sec) {
    (void)sec;
    if (pos + 2 > kEnd) return 0;
    // A PMT's first field behind the section header is the PCR PID; the upper three bits are
    // reserved.
    return int(be16(p + pos) & 0x1FFF);
}

int ts_parse_packet(const uint8_t* p, PTSPACKET* rec) {
    std::memset(rec, 0, sizeof *rec);
    if (p[0] != TS_SYNC_BYTE) return -1;

    rec->transport_error = (p[1] >> 7) & 1;
    rec->payload_unit_start = (p[1] >> 6) & 1;
    rec->priority = (p[1] >> 5) & 1;
    rec->pid = (uint32_t(p[1] & 0x1F) << 8) | p[2];
    rec->scrambling = (p[3] >> 6) & 3;
    rec->adaptation_control = (p[3] >> 4) & 3;
    rec->continuity_counter = p[3] & 0x0F;

    size_t pos = 4;
    if (rec->adaptation_control & 2) {
        const size_t len = p[4];
        rec->adaptation_length = uint32_t(len);
        // The field ends at 5 + len; with len 0 there are no flags (byte 5 is payload).
        const size_t af_end = 5 + len < kEnd ? 5 + len : kEnd;
        if (len >= 1) {
            const uint8_t f = p[5];
            rec->discontinuity = (f >> 7) & 1;
            rec->random_access = (f >> 6) & 1;
            rec->es_priority = (f >> 5) & 1;
            rec->pcr_flag = (f >> 4) & 1;
            rec->opcr_flag = (f >> 3) & 1;
            rec->countdown_flag = (f >> 2) & 1;
            rec->private_data_flag = (f >> 1) & 1;
            rec->extension_flag = f & 1;
            size_t at = 6;
            if (rec->pcr_flag && at + 6 <= af_end) ts_read_pcr(p + at, &rec->pcr_base, &rec->pcr_ext);
            // The position moves on even when the field did not fit, so that a later field is
            // never read from this one's place.
            if (rec->pcr_flag) at += 6;
            if (rec->opcr_flag && at + 6 <= af_end) ts_read_pcr(p + at, &rec->opcr_base, &rec->opcr_ext);
            if (rec->opcr_flag) at += 6;
            if (rec->countdown_flag && at + 1 <= af_end) rec->countdown = p[at];
        }
        pos = 5 + len;  // the payload start, whatever the flags consumed
    }

    if (!rec->payload_unit_start) return 0;
    if (!(rec->adaptation_control & 1)) return 0;  // no payload in this packet
    if (pos >= kEnd) return 0;
    // Without this test the zero bytes of a PES start code would be read as a pointer field and a
    // table id.
    if (rec->pid > 32 && pos + 3 <= kEnd && p[pos] == 0 && p[pos + 1] == 0 && p[pos + 2] == 1)
        return 0;  // a PES packet start

    PTSSECTION sec;
    if (ts_parse_si_header(p, &pos, &sec) < 0) return 0;
    if (rec->pid == kPidPat) return ts_parse_pat(p, pos, &sec);
    if (rec->pid == kPidSdt) return 0;
    if (sec.table_id == kTableIdPmt) return ts_parse_pmt(p, pos, &sec);
    return 0;
}
