// The station's source readers (stand-ins until the readers land).
#pragma once

#include <cstdint>

struct PCHANNEL;

// HTTP pull readers: MPEG-TS, MPEG-PS and any other stream.
int zqso_connect_read_stream_ts(PCHANNEL* channel, const char* host, const char* port,
                                const char* path);
int zqso_read_stream_ts(PCHANNEL* channel, const char* host, const char* port, const char* path);
int load_http_stream(PCHANNEL* channel, const char* host, const char* port, const char* path);
// Raw TCP push source: thread entry.
void src_tcp_receiver_thread(PCHANNEL* channel);
// The external feeder's process id for a source port, 0 when unknown.
int src_helper_pid(int32_t port);
// A local file or playlist.
void src_load_source_file(PCHANNEL* channel, const char* name, int32_t repeat);
