// The raw TCP push source and its external feeder process.
//
// zqso_read_stream listens on the source's address:port, accepts the
// connection of an external feeder that pushes an ASF stream and appends
// what arrives to the input queue. After each disconnection it restarts the
// feeder and resumes at the first ASF packet whose send time lies above the
// last one received.
//
// The feeder is found and started in the safe form of the station's
// conventions: the pid script is run without a shell with the port as its
// one argument; the pid file it writes is read only when it is a regular
// file of this user that nobody else may write, and a pid is signalled only
// when it names a live process of this user; the -r command's output file is
// created exclusively (mode 0600) in a directory private to this process.
#pragma once

#include <cstdint>
#include <string>

struct PCHANNEL;

inline constexpr int kFeederUrlMax = 256;

// Thread entry: waits in 500 ms steps for station_opts.source_ready, then
// runs zqso_read_stream on station_opts.source_host and source_port.
void src_tcp_receiver_thread(PCHANNEL* channel);
// How the raw TCP reader makes its listening socket on address:port: the
// descriptor, or -1. Tests put a unix-domain listener here.
extern int (*tcp_source_listen)(const char* address, int32_t port);
// The raw TCP push reader. 0.
int zqso_read_stream(PCHANNEL* channel, const char* address, int32_t port);

// The feeder's process id from the pid script's file for port, or 0 (no
// file, a file this process cannot trust, no live process of this user).
int src_helper_pid(int32_t port);
// Runs the -r command and reads the URL it prints. 0 with the URL (more than
// 8 characters, trailing line ends removed), or -1.
int src_resolve_by_command(const char* command, int32_t port, char url[kFeederUrlMax]);
// Starts the feeder for port from the source text (a URL beginning with
// "mms" or "http", else a command that prints one).
void src_start_helper(PCHANNEL* channel, int32_t port, const char* source);
// Ends the feeder named by the pid file, then (unless a flag is set and when
// a source text is given) starts it again.
void src_restart_helper(PCHANNEL* channel, int32_t port, const char* source);

// Where the feeder's outside parts live: the pid script ("/usr/local/bin/pid.sh")
// and the directory of its pid files ("/tmp"). Tests point them elsewhere.
void src_feeder_set_paths(const std::string& pid_script, const std::string& pid_dir);
