// The station's block cutter and header capture.
//
// The header capture recognises the stream waiting in the input queue (MPEG
// transport or program stream, ASF, RealMedia, MPEG audio), fills a
// PSTREAMINFO with its type, rate, block size, packet size and stream header,
// and removes the header bytes from the queue.
//
// The cutter, called on every run-loop turn, cuts the queued bytes once per
// elapsed block time into one numbered block each and stores them in the ring
// (blk_store). ASF is cut at whole data packets; every other stream at the
// transport-stream segment points the segmenter finds: a program association
// table, its program map and a random-access packet with a PCR on the PCR PID
// in three consecutive packets. The first block of each segment is marked as
// a segment start (where players may begin).
//
// Everything here runs on the run thread; the queue is looked at only under
// input_mutex.
#pragma once

#include <cstdint>

#include "engine/window/channel.h"

// One entry of PCHANNEL::ts_segments (oldest at the front).
struct PTSSEGMENT {
    int32_t offset;         // position of the first byte in input_queue
    int32_t length;         // bytes (whole packets)
    int32_t start_time;     // segment start in ms (low 32 bits) on a segment's first entry, else 0
    int32_t segment_start;  // 1 on a segment's first entry: its first block is marked
};

// Capture and cutter results beside 0.
inline constexpr int kCutNoMemory = -23;     // or more than 200 blocks since the last segment start
inline constexpr int kCutNoInput = -1;       // nothing cut for no_input_timeout_ms
inline constexpr int32_t kStopNoHeader = -36;  // no stream header within source_timeout_s attempts
inline constexpr uint32_t kSegmentBlockLimit = 200;
// The cut period the station runs at unless -s sets another.
inline constexpr uint32_t kDefaultCutPeriodMs = 498;
// Above the default cut period a cut takes a second entry (when it starts no
// segment) while more than this many wait, so the list cannot grow without
// bound when segments come a little faster than the cuts that take them.
inline constexpr int kSegmentBacklog = 12;
// A transport stream whose PAT, PMT and PCR points carry no random-access
// flag for this long (stream time, ms) is segmented at those points.
inline constexpr int64_t kRandomAccessWaitMs = 10000;

// The last unwrapped segment-point time of the segmenter (90 kHz); the run
// loop sets it to 0 when it starts.
extern int64_t last_pcr;
// The stream time (90 kHz, not unwrapped) of the last random-access point, or
// of the first PAT + PMT + PCR point while none was seen; -1 before any.
extern int64_t last_random_access_pcr;

// The wait between capture attempts (1,000 ms); tests may replace it.
extern void (*station_capture_sleep)(uint32_t ms);

// Once per run-loop turn: 0; kCutNoMemory; kCutNoInput (and `stopped` set).
int zqso_block_segment(PCHANNEL* channel);
// The engine time at which zqso_block_segment next cuts; *due false when it
// cannot cut at all (no block time yet).
// *raw (when given) is the timer's own last cut + span, whether or not due.
uint32_t zqso_cut_due(PCHANNEL* channel, bool* due, uint32_t* raw = nullptr);

// Captures the stream header into `record` (reset 1: `stream` at start, the
// window and ring are set up; reset 0: `pending_stream` on a re-capture).
// 0, -1 (nothing found; see the capture functions for the stop code), -23.
int station_capture_header(PCHANNEL* channel, PSTREAMINFO* record, int reset);
int station_capture_header_ts(PCHANNEL* channel, PSTREAMINFO* record, int reset);
int station_capture_header_ps(PCHANNEL* channel, PSTREAMINFO* record, int reset);
int station_capture_header_asf(PCHANNEL* channel, PSTREAMINFO* record, int reset);
int station_capture_header_rm(PCHANNEL* channel, PSTREAMINFO* record, int reset);
int station_capture_header_other(PCHANNEL* channel, PSTREAMINFO* record, int reset);
// True when a re-captured header is the one already in force: the same
// stream type and packet size and byte for byte the same header (a looped
// file opened again). The bit rate is left out: the run loop keeps the
// current record's one as measured. Such a re-capture is no header switch.
bool station_header_same(const PSTREAMINFO& a, const PSTREAMINFO& b);
// True when a re-capture of `next` while `in_force` is the header is no
// header switch: the same header, of a stream whose players play on across
// the loop (ASF and RealMedia, whose file source keeps the clock rising;
// MPEG audio, which has no clock).
bool station_recapture_goes_on(const PSTREAMINFO& in_force, const PSTREAMINFO& next);

// The segmenter (input_mutex held by the caller).
void ts_cut_queued_input(PCHANNEL* channel);
// Scans data[start .. start + count) in packet steps and appends the entries
// of every segment it closes to ts_segments.
void ts_segment_by_pes(PCHANNEL* channel, const uint8_t* data, int32_t start, int32_t count);
// The first offset from `from` on (any byte offset) where a segment point
// begins, or 0 when there is none before count - 564.
int32_t ts_find_sync_start(PCHANNEL* channel, const uint8_t* data, int32_t from, int32_t count);
// Three consecutive 188-byte packets: above 0 at a segment point (the PCR
// base of the third), else 0 or a negative code (-101 no sync byte,
// -102/-105/-106 a packet that does not parse). A segment point is a PAT, its
// PMT and a random-access packet with a PCR on the PCR PID; with
// encapsulation ts, once no random-access point came for
// kRandomAccessWaitMs, any PCR on the PCR PID after the PAT and PMT.
int64_t ts_check_packet_start(PCHANNEL* channel, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3);
