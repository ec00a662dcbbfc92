// Time synchronisation: the offset between the local wall clock and network
// time, measured against the four time servers of the network environment
// on the daytime port (a sealed request datagram over UDP, or a plain TCP
// connection that the server answers at once, RFC 867), and handed to the
// engine clock. At start-up (tsync_sync), again through a re-sync link that
// the run loops open when the clock raises its jumped flag, and once from a
// peer's stream parameters on a client whose start-up got no agreed answer.
#pragma once

#include <cstdint>

struct PLOCAL;
struct PCHANNEL;
struct PLINK;
struct PDUE;
struct PREADSET;

constexpr int kTsyncProtoUdp = 17;
constexpr int kTsyncProtoTcp = 6;
constexpr uint16_t kTsyncDefaultPort = 13;   // daytime
constexpr int kTsyncReplyMax = 127;          // longest reply read (bytes)
constexpr uint32_t kTsyncAgreeMs = 3500;     // two values agree within this
constexpr uint32_t kTsyncSessionMs = 5000;   // a re-sync link waits this long

// The time servers' port (13 unless a deployment or a test sets another).
void tsync_set_port(uint16_t port);
uint16_t tsync_port();

// Parses a NIST daytime answer. The text must have room for a terminating
// zero at `length`. 0 with the Unix seconds and the server's advance (ms);
// -1 shorter than 32 characters; -2 fewer than all eleven fields; -3 a day
// number above 90,000; -4 year and month both 0.
int tsync_parse_daytime(char* text, int length, uint32_t* seconds, uint32_t* advance);

// The offset (ms, 32-bit wrapping) that an answer received at the wall time
// `wall_ms` (low 32 bits) gives: seconds * 1000 - advance - wall_ms.
int32_t tsync_offset_of(uint32_t seconds, uint32_t advance, uint32_t wall_ms);

// Builds and seals the process-wide time request from local->nat_type (done by
// tsync_sync; the re-sync links reuse it). The sealed length.
int tsync_build_request(const PLOCAL* local);
// The sealed request bytes and their length (0 before tsync_build_request).
const uint8_t* tsync_request(int* length);

// One measurement against the rotated list of time servers. Protocol 17 asks
// over UDP, 6 over TCP. 0 with *offset, -1 when no server answered.
int tsync_query(PLOCAL* local, int protocol, int32_t* offset, int32_t* rotation);

// The start-up measurement: ends with clock_reset(offset) and
// local->tsync_offset = offset. 0.
int tsync_sync(PLOCAL* local);

// Adopts the stream time (ms) of a peer's stream parameters: offset =
// stream_time + 400 - wall clock; clock_reset(offset); clears the
// unsynchronised state. 0.
int tsync_apply_peer_time(uint32_t stream_time, PCHANNEL* channel);

// Frees a link left in *link, then makes a new re-sync link there. 0; -120
// when the chosen time server has no address or the TCP link cannot be made;
// -121 when the UDP link cannot be set up or its request not sent.
int tsync_open_session(PCHANNEL* channel, PLINK** link);
// The re-sync link's handler: 0 while waiting, -17 the TCP connection failed,
// -13 the link is finished (with or without an answer).
int tsync_session_step(PLINK* link, PCHANNEL* channel, const void* set);
// For the loop's wait: the re-sync link's descriptor joins `set` (for
// writability while its TCP connect is under way, else for its answer) and
// its time-out (kTsyncSessionMs after it was made) goes into `due`.
void tsync_report_due(PLINK* link, PCHANNEL* channel, PDUE* due, PREADSET* set);
