// Opt-in trace files of the transports.
#pragma once

#include <cstdio>

// The trace file named by environment variable `variable`: "<value>.<pid>",
// opened for writing with a 64 KiB buffer, so that a station and its clients
// may share the variable.  Null when the variable is unset or empty, or the
// file cannot be opened.  Each caller keeps what it gets for the process.
FILE *trace_file_open(const char *variable);
