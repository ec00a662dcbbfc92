// The station's HTTP pull readers: each connects to host:port with a plain
// socket, sends one GET request, reads the response head and appends the
// body (chunked coding undone) to the channel's input queue, reconnecting
// when the connection ends, until the channel's quit or stopped flag is set.
//
//  - zqso_connect_read_stream_ts (-e ts): probes the first 752 bytes as an
//    MPEG transport stream, then appends two packets at a time;
//  - zqso_read_stream_ts (-e ps): aligns to MPEG-2 pack starts and appends
//    whole packs;
//  - load_http_stream (every other code): appends the body as it comes.
//
// Results: 0 when a flag stopped the reader; -1 when the host does not
// resolve, no socket can be made, the path is too long or not fit for a
// request line, or (ts and ps) the first response head cannot be read.
//
// Only 2xx answers (and Shoutcast's "ICY 200") carry the stream; a 3xx
// answer is followed to its http:// Location at most kHttpRedirectMax times
// per connection; any other answer closes the connection. After a connection
// that gave no stream bytes the reader waits (1 s, doubling up to
// source_idle_ms) before it connects again.
#pragma once

#include <cstdint>

struct PCHANNEL;

inline constexpr int kHttpRedirectMax = 5;
inline constexpr int kHttpPathMax = 1024;

// How the readers connect to ip:port (network order): a connected
// descriptor, -1 when the connection failed, -2 when no socket could be
// made. Tests put their own end of a socket pair here.
extern int (*http_source_connect)(const PCHANNEL* channel, uint32_t ip, uint16_t port);

int zqso_connect_read_stream_ts(PCHANNEL* channel, const char* host, const char* port,
                                const char* path);
int zqso_read_stream_ts(PCHANNEL* channel, const char* host, const char* port, const char* path);
int load_http_stream(PCHANNEL* channel, const char* host, const char* port, const char* path);
