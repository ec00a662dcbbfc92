// Stream header probes and byte-level finders for the stream kinds the
// station accepts: MPEG transport stream, MPEG program stream, ASF,
// RealMedia and MPEG audio. Also the two stored stream-header records.
//
// All functions read a buffer and write only their out-parameters (the one
// exception: encap_asf_find_header blanks the content description object).
// Every walk is bounded by the buffer it is given: a length field that claims
// more than arrived ends the walk there. Pointer results point into the
// buffer given; nullptr means "none".
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Stored stream-header records
// ---------------------------------------------------------------------------

// Stream types of PSTREAMINFO::stream_info_type.
inline constexpr uint32_t STREAM_TYPE_ASF_VIDEO = 1;
inline constexpr uint32_t STREAM_TYPE_ASF_AUDIO = 2;
inline constexpr uint32_t STREAM_TYPE_RM = 3;
inline constexpr uint32_t STREAM_TYPE_RM_SIMPLE = 4;
inline constexpr uint32_t STREAM_TYPE_MPEG_AUDIO = 7;
inline constexpr uint32_t STREAM_TYPE_TS = 11;
inline constexpr uint32_t STREAM_TYPE_PS = 12;

// Transport-stream header: seven big-endian 32-bit words.
inline constexpr int TS_HEADER_LENGTH = 28;
struct PTSHEADER {
    uint32_t packet_size;  // 188 or 204
    uint32_t bitrate;      // bit/s from two PCRs, 0 when not measured
    uint32_t video_type;   // PMT stream type, 0 when none
    uint32_t audio_type;
    uint32_t video_pid;
    uint32_t audio_pid;
    uint32_t pcr_pid;
};
void ts_header_store(const PTSHEADER& h, uint8_t out[TS_HEADER_LENGTH]);
// 0 and the record, or -1 when fewer than 28 bytes are given.
int ts_header_load(const uint8_t* hdr, size_t len, PTSHEADER* h);

// Program-stream header: five big-endian 32-bit words.
inline constexpr int PS_HEADER_LENGTH = 20;
struct PPSHEADER {
    uint32_t bitrate;  // from the packs' program mux rates
    uint32_t video_type;
    uint32_t audio_type;
    uint32_t video_id;
    uint32_t audio_id;
};
void ps_header_store(const PPSHEADER& h, uint8_t out[PS_HEADER_LENGTH]);
int ps_header_load(const uint8_t* hdr, size_t len, PPSHEADER* h);

// Stream types of a PMT or PSM counted as video / audio.
bool encap_is_video_type(uint32_t stream_type);
bool encap_is_audio_type(uint32_t stream_type);

// ---------------------------------------------------------------------------
// Generic
// ---------------------------------------------------------------------------

// First occurrence of pattern lying wholly in buf, or nullptr.
const uint8_t* mem_find(const uint8_t* buf, size_t len, const void* pattern, size_t pattern_len);

// ---------------------------------------------------------------------------
// MPEG transport stream
// ---------------------------------------------------------------------------

// 0 with the 28-byte header in hdr_out and 28 in *hdr_len; -1 for fewer than
// 752 bytes; -2 when buf does not start with sync bytes at 188- or 204-byte
// spacing. hdr_out is zeroed first.
int encap_ts_probe(const uint8_t* buf, size_t len, uint8_t hdr_out[TS_HEADER_LENGTH], int* hdr_len);
// Word 0 and word 1 of a stored TS header in host order; 0 for a header
// shorter than 28 bytes.
uint32_t encap_ts_header_packet_size(const uint8_t* hdr, size_t len);
uint32_t encap_ts_header_bitrate(const uint8_t* hdr, size_t len);

// ---------------------------------------------------------------------------
// MPEG program stream
// ---------------------------------------------------------------------------

// First MPEG-2 pack header start, or nullptr (always for fewer than 1,000 bytes).
const uint8_t* encap_ps_find_pack(const uint8_t* buf, size_t len);
// 0 with the 20-byte header; -1 for fewer than 50,000 bytes, no pack header,
// or no video or audio stream in a program stream map.
int encap_ps_probe(const uint8_t* buf, size_t len, uint8_t hdr_out[PS_HEADER_LENGTH], int* hdr_len);
// Word 0 of a stored PS header; 0 for a header shorter than 20 bytes.
uint32_t encap_ps_header_bitrate(const uint8_t* hdr, size_t len);

// ---------------------------------------------------------------------------
// ASF
//
// Data packet layout (as real ASF writers produce it): error correction
// flags 0x82 and two error-correction bytes 00 00, then the length-type flags
// (offset 3), the property flags (offset 4), the optional packet length,
// sequence and padding length fields whose sizes the length-type flags give,
// then the 32-bit little-endian send time and the 16-bit duration.
// ---------------------------------------------------------------------------

// Packet start test at p (len bytes from p to the buffer end): 82 00 00, at
// least 18 bytes, property flags (offset 4) within 0x55..0x5E.
bool encap_asf_packet_start(const uint8_t* p, size_t len);
// Finds the header object, the data object after it and the first data
// packet (right behind the 50-byte data object header, else the first packet
// start after it). 0 with the header object's offset and the packet's offset
// from buf; -1 when any is missing. Blanks the content description object
// lying between them from its offset 40 on.
int encap_asf_find_header(uint8_t* buf, size_t len, size_t* header_start, size_t* packet_offset);
// The file properties object within hdr (its fields up to offset 104 inside
// the buffer), or nullptr.
const uint8_t* encap_asf_find_file_props(const uint8_t* hdr, size_t len);
// Minimum data packet size (LE word at +92) and maximum bit rate (+100) of
// the header's file properties object; 0 when there is none.
uint32_t encap_asf_packet_size(const uint8_t* hdr, size_t len);
uint32_t encap_asf_max_bitrate(const uint8_t* hdr, size_t len);
// 1 when the header holds the video media type identifier, else 2.
int encap_asf_has_video(const uint8_t* hdr, size_t len);
// First position passing the packet start test, or nullptr.
const uint8_t* encap_asf_find_packet(const uint8_t* buf, size_t len);
// 1 when buf is a run of whole packets of packet_size (a shorter tail is not
// examined), each starting 82 00 00; 0 otherwise and for a packet_size below 3.
int encap_asf_is_packets(const uint8_t* buf, size_t len, uint32_t packet_size);
// Offset of the send time within the packet at p, or -1 when it does not fit.
int encap_asf_send_time_offset(const uint8_t* p, size_t len);
// Pointer to the 4-byte send time of the first / last packet in buf, or nullptr.
const uint8_t* encap_asf_first_payload(const uint8_t* buf, size_t len);
const uint8_t* encap_asf_last_payload(const uint8_t* buf, size_t len);

// ---------------------------------------------------------------------------
// RealMedia
//
// PROP chunk fields used: average bit rate (BE32 at +14), maximum packet size
// (BE32 at +18), flags (BE16 at +48). The DATA chunk header is 18 bytes.
// Media packets: version (2), length (2), stream number (2), time stamp (BE32
// at +6), then the packet group and flags.
// ---------------------------------------------------------------------------

inline constexpr size_t RM_DATA_HEADER = 18;
// 0 with the header (".RMF" up to the end of the DATA chunk header) when a
// "PROP" chunk lies inside it; -1 otherwise.
int encap_rm_find_header(const uint8_t* buf, size_t len, size_t* start, size_t* header_len);
// The "PROP" chunk with its fields up to +50 inside the buffer, or nullptr.
const uint8_t* encap_rm_find_prop(const uint8_t* buf, size_t len);
// 4 when the PROP flags are below 2, else 3.
uint32_t encap_rm_header_kind(const uint8_t* prop);
uint32_t encap_rm_prop_bitrate(const uint8_t* prop);
uint32_t encap_rm_prop_packet_size(const uint8_t* prop);
// First 00 00 with at least 16 bytes from it to the end, or nullptr.
const uint8_t* encap_rm_find_packet(const uint8_t* buf, size_t len);
// Sum of the time-stamp steps (ms) of stream `stream` over the packets of
// buf; *last_time carries the last time stamp from call to call (-1: none yet).
uint64_t encap_rm_stream_time(const uint8_t* buf, size_t len, int64_t* last_time, uint32_t stream);

// ---------------------------------------------------------------------------
// MPEG audio (Layer III)
// ---------------------------------------------------------------------------

// b holds at least 4 bytes. True for a Layer III frame header with a bit
// rate index other than 0 (free format) and 15 and a valid sample rate.
bool encap_mp3_is_frame(const uint8_t* b);
// 0 with the first frame header's position and offset, -1 when none.
int encap_mp3_find_frame(const uint8_t* buf, size_t len, const uint8_t** frame, size_t* offset);
// Layer III bit rate in bit/s (MPEG-1 or MPEG-2 table), 0 when unknown.
uint32_t encap_mp3_bitrate(const uint8_t* hdr);
