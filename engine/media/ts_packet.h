// MPEG transport-stream packet parser (ISO/IEC 13818-1).
//
// ts_parse_packet reads one 188-byte packet in place: its header, its
// adaptation field (random access, PCR, OPCR, splice countdown) and, in a
// packet that starts a payload unit, the first program of a program
// association table or the PCR PID of a program map table. It keeps no state,
// allocates nothing and never reads past byte 187 of the packet.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t TS_PACKET_SIZE = 188;
inline constexpr uint8_t TS_SYNC_BYTE = 0x47;

// The fields of one packet as ts_parse_packet fills them. Every field is zero
// first; a packet without an adaptation field leaves the adaptation fields 0.
struct PTSPACKET {
    uint32_t transport_error;     // bit 7 of byte 1
    uint32_t payload_unit_start;  // bit 6 of byte 1
    uint32_t priority;            // bit 5 of byte 1
    uint32_t pid;                 // 13 bits
    uint32_t scrambling;          // bits 7..6 of byte 3
    uint32_t adaptation_control;  // bits 5..4 of byte 3 (2, 3: adaptation field present)
    uint32_t continuity_counter;  // bits 3..0 of byte 3
    uint32_t adaptation_length;   // byte 4 when an adaptation field is present
    uint32_t discontinuity;       // adaptation flags, bit 7
    uint32_t random_access;       // bit 6
    uint32_t es_priority;         // bit 5
    uint32_t pcr_flag;            // bit 4
    uint32_t opcr_flag;           // bit 3
    uint32_t countdown_flag;      // bit 2
    uint32_t private_data_flag;   // bit 1
    uint32_t extension_flag;      // bit 0
    uint64_t pcr_base;            // 33-bit base, 90 kHz
    uint32_t pcr_ext;             // 9-bit extension, 27 MHz
    uint64_t opcr_base;
    uint32_t opcr_ext;
    uint32_t countdown;           // splice countdown byte
};

// A table section header as ts_parse_si_header reads it.
struct PTSSECTION {
    uint32_t pointer_field;
    uint32_t table_id;
    uint32_t syntax_indicator;
    uint32_t section_length;
    size_t section_start;  // packet offset of the first byte the length counts
    uint32_t table_id_ext;
    uint32_t version;
    uint32_t current_next;
    uint32_t section_number;
    uint32_t last_section_number;
};

// Parses the 188 bytes at p (the caller guarantees 188 readable bytes).
// Result: -1 when p[0] is not 0x47; otherwise, for a packet that starts a
// payload unit, the program-map PID of the first program (program number not
// 0) of a program association table on PID 0, or the PCR PID of a program map
// table (table id 2); 0 for everything else and for any table field that
// would lie beyond the packet.
int ts_parse_packet(const uint8_t* p, PTSPACKET* rec);

// Reads the section header at *pos (the pointer field first; the pointer is
// applied) and moves *pos behind it. -1 when the header does not fit.
int ts_parse_si_header(const uint8_t* p, size_t* pos, PTSSECTION* sec);
// The PMT PID of the first program with a non-zero number, or 0.
int ts_parse_pat(const uint8_t* p, size_t pos, const PTSSECTION* sec);
// The PCR PID of a program map table, or 0.
int ts_parse_pmt(const uint8_t* p, size_t pos, const PTSSECTION* sec);
// Reads a 6-byte clock reference: 33-bit base and 9-bit extension.
void ts_read_pcr(const uint8_t* b, uint64_t* base, uint32_t* ext);
